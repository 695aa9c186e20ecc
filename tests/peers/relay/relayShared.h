// State every protocol handler of one relay process shares.
#pragma once

#include <cstdint>

#include "tests/peers/relay/relayConfig.h"
#include "tests/peers/relay/relayEventLog.h"
#include "tests/peers/relay/relayTokenTable.h"

namespace hxrelay {

struct RelayShared {
    RelayConfig& config;  // switches the command socket changes live here too
    RelayEventLog& log;
    RelayTokenTable tokens;
    int refuseReconnects = 0;  // reconnects to nak regardless of their token
    uint16_t dnsTcpPort = 0;   // the loopback port of the resolver for TCP flows; 0: none
};

}  // namespace hxrelay
