// The relay's side of hop TCP flows. A stream that opens with a hop frame
// (00 AE DB) carries a connect frame, type 1 clear or type 7 scrambled,
// around a DataOption. An option that names a destination and is not part
// of a multi-link flow (no flow_seq, not over a stream link, not ICMP) is a
// hop TCP flow: the relay connects to dst_ip:dst_port (127.0.0.1 reaches
// the relay's own services), answers with a DataAck (SEC_SUCCESS with the
// configured value_7, SEC_CONNECT_DEST_FAILED when the destination refuses,
// SEC_SERVER_DENY on command) and then splices the raw streams, both
// directions XORed by stream position with the option's session_tag when it
// has one. Every other connect frame goes to the multi-link stream handler.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"

namespace DataChannelProtocol {
class DataOption;
}

namespace hxrelay {

class RelayHopTcp {
public:
    explicit RelayHopTcp(RelayShared& shared) : m_shared(shared) {}

    // After the multi-link routes: takes their stream route over and hands
    // it the streams that are not hop TCP flows.
    void registerRoutes(RelayStreamDispatcher& dispatcher);
    // "hop-tcp-refuse" {on}: deny new flows; "hop-tcp-value7" {value}: the
    // value_7 of accepting replies.
    nlohmann::json command(const nlohmann::json& command);

    static bool isHopTcpOption(const DataChannelProtocol::DataOption& option);

    bool refusing() const { return m_refuse; }
    uint32_t value7() const { return m_value7; }
    RelayShared& shared() { return m_shared; }

private:
    RelayShared& m_shared;
    bool m_refuse = false;
    uint32_t m_value7 = 0;
};

}  // namespace hxrelay
