// State every protocol handler of one relay process shares.
#pragma once

#include "tests/peers/relay/relayConfig.h"
#include "tests/peers/relay/relayEventLog.h"
#include "tests/peers/relay/relayTokenTable.h"

namespace hxrelay {

struct RelayShared {
    RelayConfig& config;  // switches the command socket changes live here too
    RelayEventLog& log;
    RelayTokenTable tokens;
    int refuseReconnects = 0;  // reconnects to nak regardless of their token
};

}  // namespace hxrelay
