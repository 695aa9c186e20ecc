// The connectivity echo: frames 00 6E 5D 04 [u16 length][scrambled payload]
// on a stream or as one datagram, answered with the payload bytes exactly as
// received (still scrambled) and no header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"

namespace hxrelay {

class RelayConnectivityEcho : public StreamHandler {
public:
    static constexpr std::array<uint8_t, 4> kPrefix = {0x00, 0x6E, 0x5D, 0x04};
    static constexpr size_t kHeaderSize = 6;
    static constexpr size_t kMaxPayload = 4096;

    explicit RelayConnectivityEcho(RelayShared& shared) : m_shared(shared) {}

    void onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) override;
    // "hold-echo" turned off: the answers held on this stream go out.
    bool onCommand(StreamPeer& peer, const nlohmann::json& command) override;

    // One datagram: the reply, or nullopt with `reason` set.
    static std::optional<std::vector<uint8_t>> answerDatagram(std::span<const uint8_t> datagram,
                                                              std::string& reason);
    // The payload put back through the scrambler, for the event log.
    static std::string descrambled(std::span<const uint8_t> frame);

private:
    RelayShared& m_shared;
    std::vector<std::vector<uint8_t>> m_held;
};

}  // namespace hxrelay
