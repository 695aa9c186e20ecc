// State every protocol handler of one relay process shares.
#pragma once

#include <cstdint>

#include "tests/peers/relay/relayConfig.h"
#include "tests/peers/relay/relayEchoGate.h"
#include "tests/peers/relay/relayEventLog.h"
#include "tests/peers/relay/relayTokenTable.h"

namespace hxrelay {

struct RelayShared {
    RelayConfig& config;  // switches the command socket changes live here too
    RelayEventLog& log;
    RelayTokenTable tokens;
    int refuseReconnects = 0;  // reconnects to nak regardless of their token
    int closeLogins = 0;       // fresh logins answered by closing the connection
    int unansweredLogins = 0;  // fresh logins never answered, their connection left open
    int unansweredReconnects = 0;  // token reconnects never answered, their connection left open
    int resetReconnects = 0;       // token reconnects answered by resetting the connection
    int refuseTunnels = 0;     // TCP tunnel requests refused regardless of their token
    uint16_t dnsTcpPort = 0;   // the loopback port of the resolver for TCP flows; 0: none
    RelayEchoGate echoGate{};  // echo requests held back on command ("echo-drop")

    // Takes one of the fresh logins set aside by the commands above: the
    // event to log for it, or nothing when it is to be answered.
    const char* takeUnansweredLogin(bool& close) {
        close = closeLogins > 0;
        if (close) {
            --closeLogins;
            return "login_closed";
        }
        if (unansweredLogins == 0) return nullptr;
        --unansweredLogins;
        return "login_unanswered";
    }
};

}  // namespace hxrelay
