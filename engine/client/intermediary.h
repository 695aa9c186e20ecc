// Routes tun messages between the input, the packet-processing component and
// the control sessions of one run. Only its life-cycle is declared so far.
#pragma once

#include "engine/client/messagePost.h"

namespace hxproxy {

class Intermediary : public IntermediaryBase {
public:
    // Drops every component reference, so nothing posts into a stopped run.
    virtual void clear() {}
};

}  // namespace hxproxy
