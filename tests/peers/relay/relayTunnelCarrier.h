// The first handler of a stream that opens with the tunnel session header:
// it waits for the whole header and picks the carrier. On TLS, option 15 is
// UDP in records, option 16 or a trailing empty option 6 ICMP in records;
// anything else (and every plain TCP stream) is the TCP connect variant.
#pragma once

#include <memory>
#include <span>

#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"

namespace hxrelay {

// Whether a complete session header asks for a datagram carrier; false for
// a list that overruns (the TCP side calls it malformed).
bool asksForDatagramCarrier(std::span<const uint8_t> header);

class RelayTunnelCarrier : public StreamHandler {
public:
    // `datagrams` routes the records of a datagram carrier.
    RelayTunnelCarrier(RelayShared& shared, const RelayStreamDispatcher& datagrams)
        : m_shared(shared), m_datagrams(datagrams) {}

    void onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) override;
    bool onCommand(StreamPeer& peer, const nlohmann::json& command) override;
    void onClosed(StreamPeer& peer) override;

private:
    RelayShared& m_shared;
    const RelayStreamDispatcher& m_datagrams;
    std::shared_ptr<StreamHandler> m_chosen;
};

}  // namespace hxrelay
