// The hook mode's control session: a failing status reconnects to the same
// server instead of being reported.
#pragma once

#include "engine/control/controlSession.h"

namespace hxproxy {

class HookControlSession : public ControlSession {
public:
    using ControlSession::ControlSession;

    void reportStatus(uint32_t code, const std::string& eventName) override;
    void onConnected() override;
};

}  // namespace hxproxy
