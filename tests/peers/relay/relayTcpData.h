// The relay's TCP and TLS data side: a stream that opens with the tunnel
// session header (AE DB CB EC) in its TCP connect variant. The request is
// checked whole (length flag, token record first and known, destination
// record 00 02 + port + IPv4 + 8 zero bytes, an optional session-id record,
// every further record inside the list); anything else is "malformed". The
// relay then connects to the destination and answers with the 14-byte reply
// alone: 05 00, 8 zero bytes, the session id; or 05 03 00 07 and 10 zero
// bytes when the destination refuses. From then on the two streams are
// spliced, XOR-scrambled per direction with the session tag (option 8) on
// plain TCP only.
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

// What a well-formed connect request asks for.
struct TcpConnectRequest {
    size_t headerSize = 0;  // bytes the request took from the stream
    uint32_t address = 0;   // IPv4, network order
    uint16_t port = 0;
    std::optional<std::array<uint8_t, 4>> sessionId;
    std::optional<std::array<uint8_t, 8>> sessionTag;
    std::array<uint8_t, 16> token{};
    std::vector<uint8_t> options;  // the records after the destination (and id)
};

enum class RequestParse { needMore, ok, malformed };

// Checks the request at the front of `bytes`; on malformed `reason` says why.
RequestParse parseTcpConnectRequest(std::span<const uint8_t> bytes, TcpConnectRequest& out,
                                    std::string& reason);

class RelayTcpData : public StreamHandler {
public:
    static constexpr std::array<uint8_t, 4> kPrefix = {0xAE, 0xDB, 0xCB, 0xEC};
    // The longest request the relay accepts: header, token, two endpoints, id
    // and a full option list.
    static constexpr size_t kMaxRequest = 6 + 18 + 18 + 6 + 255;

    explicit RelayTcpData(RelayShared& shared) : m_shared(shared) {}

    void onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) override;

private:
    RelayShared& m_shared;
};

}  // namespace hxrelay
