// Session type of the hook and RPC managers' TCP flows: a plain session
// under its own name, so their flows can be told apart where it matters.
#pragma once

#include "engine/session/session.h"

namespace hxproxy {

class NfsSession : public Session {
public:
    using Session::Session;
};

}  // namespace hxproxy
