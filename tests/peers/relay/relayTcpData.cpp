/*
 * Parses and serves the connect request that opens a TCP or TLS data stream.
 * parseTcpConnectRequest walks the length-flagged header record by record and fills a
 * TcpConnectRequest or names the first fault; it reports needMore until the whole header is
 * buffered. onInput then checks the token against the shared table, honours a pending refusal
 * count, logs the request and strips the header. It then asks the RelayConnection to hand its
 * stream to a RelaySplice, which connects to the destination and replies. Session ids in accepting
 * replies come from one process-wide atomic counter.
 */
#include "tests/peers/relay/relayTcpData.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/peers/relay/relayConnection.h"
#include "tests/peers/relay/relaySplice.h"

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr uint8_t kRecordToken = 1;
constexpr uint8_t kRecordRemote = 2;
constexpr uint8_t kRecordIcmp = 6;
constexpr uint8_t kRecordSessionTag = 8;
constexpr uint8_t kRecordSessionId = 9;
constexpr uint8_t kRecordUdpFlag = 15;
constexpr uint8_t kRecordIcmpFlag = 16;
// Both replies are padded with zero bytes to this size, and onAccept writes the session id into
// bytes 10 to 13.
constexpr size_t kReplySize = 14;

// Shared by every splice; the post-increment gives each accepted reply its own value until the
// counter wraps.
std::atomic<uint32_t> nextSessionId{0x51000000};

// Accepts only the 16-byte layout 00 02, a big-endian port in bytes 2 and 3, the IPv4 address in
// bytes 4 to 7 and zeros in bytes 8 to 15; the port and address themselves are not checked.
bool isSockaddrImage(std::span<const uint8_t> value) {
    if (value.size() != 16 || value[0] != 0 || value[1] != 2) return false;
    for (size_t i = 8; i < 16; ++i) {
        if (value[i] != 0) return false;
    }
    return true;
}

// The address is held in network order, so its four bytes copy straight into address_v4's byte
// array.
std::string addressText(uint32_t netOrder) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &netOrder, 4);
    return asio::ip::address_v4(bytes).to_string();
}

}  // namespace

RequestParse parseTcpConnectRequest(std::span<const uint8_t> bytes, TcpConnectRequest& out,
                                    std::string& reason) {
    // Six bytes are the four prefix bytes plus the 16-bit length field; fewer cannot be judged.
    if (bytes.size() < 6) return RequestParse::needMore;
    if (!std::equal(RelayTcpData::kPrefix.begin(), RelayTcpData::kPrefix.end(), bytes.begin())) {
        reason = "not a tunnel session header";
        return RequestParse::malformed;
    }
    // The top bit must be set and the low 15 bits give the record list's length: 0x8022 means 34
    // bytes, so the header takes 40.
    const uint16_t field = uint16_t((bytes[4] << 8) | bytes[5]);
    if ((field & 0x8000) == 0) {
        reason = "length without its flag bit";
        return RequestParse::malformed;
    }
    const size_t length = field & 0x7FFF;
    // Checked before waiting for the rest, so an oversized length fails at once instead of leaving
    // the stream waiting for bytes.
    if (6 + length > RelayTcpData::kMaxRequest) {
        reason = "request longer than " + std::to_string(RelayTcpData::kMaxRequest) + " bytes";
        return RequestParse::malformed;
    }
    if (bytes.size() < 6 + length) return RequestParse::needMore;

    std::span<const uint8_t> records = bytes.subspan(6, length);
    out = TcpConnectRequest{};
    out.headerSize = 6 + length;
    size_t index = 0;
    size_t optionsStart = 0;
    while (!records.empty()) {
        // Each record is a type byte, a length byte and the value; the length must fit in what
        // remains of the list.
        if (records.size() < 2 || records[1] > records.size() - 2) {
            reason = "record " + std::to_string(index) + " runs past the header";
            return RequestParse::malformed;
        }
        const uint8_t type = records[0];
        const std::span<const uint8_t> value = records.subspan(2, records[1]);
        const size_t consumed = 2 + value.size();
        // Fixed order: the token first, the destination second, a session id only third; every
        // other record counts as an option.
        if (index == 0) {
            if (type != kRecordToken || value.size() != 16) {
                reason = "first record is not the 16-byte token";
                return RequestParse::malformed;
            }
            std::copy(value.begin(), value.end(), out.token.begin());
        } else if (index == 1) {
            if (type != kRecordRemote || !isSockaddrImage(value)) {
                reason = "second record is not an IPv4 destination";
                return RequestParse::malformed;
            }
            out.port = uint16_t((value[2] << 8) | value[3]);
            std::memcpy(&out.address, value.data() + 4, 4);
        } else if (index == 2 && type == kRecordSessionId) {
            if (value.size() != 4) {
                reason = "session id record of length " + std::to_string(value.size());
                return RequestParse::malformed;
            }
            out.sessionId.emplace();
            std::copy(value.begin(), value.end(), out.sessionId->begin());
        } else {
            // Offsets inside the header are never below 6, so 0 marks that no option was seen yet;
            // options keep the raw bytes from the first option record to the header's end.
            if (optionsStart == 0) optionsStart = size_t(records.data() - bytes.data());
            if (type == kRecordUdpFlag || type == kRecordIcmpFlag || (type == kRecordIcmp && value.empty())) {
                reason = "carrier other than TCP connect";
                return RequestParse::malformed;
            }
            if (type == kRecordRemote && value.size() != 16) {
                reason = "endpoint record of length " + std::to_string(value.size());
                return RequestParse::malformed;
            }
            if (type == kRecordSessionId) {
                reason = "session id record out of place";
                return RequestParse::malformed;
            }
            // A tag of any other length stays among the options but is not used for scrambling.
            if (type == kRecordSessionTag && value.size() == 8) {
                out.sessionTag.emplace();
                std::copy(value.begin(), value.end(), out.sessionTag->begin());
            }
        }
        records = records.subspan(consumed);
        ++index;
    }
    // An empty record list or a token alone reaches this check.
    if (index < 2) {
        reason = "request without a destination";
        return RequestParse::malformed;
    }
    if (optionsStart != 0)
        out.options.assign(bytes.begin() + long(optionsStart), bytes.begin() + long(out.headerSize));
    return RequestParse::ok;
}

void RelayTcpData::onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) {
    TcpConnectRequest request;
    std::string reason;
    switch (parseTcpConnectRequest(buffered, request, reason)) {
        case RequestParse::needMore:
            return;
        case RequestParse::malformed:
            return peer.malformed(reason);
        case RequestParse::ok:
            break;
    }
    // Checked only once the whole header parsed, so a request with an unknown token still waits
    // for its full length first.
    if (!m_shared.tokens.contains(request.token)) return peer.malformed("unknown token");
    // Each refusal uses up one from the count.
    if (m_shared.refuseTunnels > 0) {
        // Closed unanswered, as a relay that never saw the login does.
        --m_shared.refuseTunnels;
        m_shared.log.write("tunnel_refused", {{"connection", peer.id()}});
        return peer.drop();
    }
    // Only a RelayConnection can give its stream to the splice; any other StreamPeer is closed as
    // malformed.
    auto* connection = dynamic_cast<RelayConnection*>(&peer);
    if (!connection) return peer.malformed("tunnel on a stream that cannot be handed over");
    m_shared.log.write("tunnel_request",
                       {{"connection", peer.id()},
                        {"address", addressText(request.address)},
                        {"port", request.port},
                        {"session_tag", request.sessionTag.has_value()},
                        {"options", toHex(request.options.data(), request.options.size())}});
    // Only the header is removed; bytes the client sent after it stay in the buffer.
    buffered.erase(buffered.begin(), buffered.begin() + long(request.headerSize));
    SpliceProtocol protocol;
    protocol.event = "tunnel";
    protocol.accepted = {5, 0};
    protocol.accepted.resize(kReplySize);
    // Runs once the destination connected: the counter value is copied in host byte order into
    // reply bytes 10 to 13, and the same number goes into the open event.
    protocol.onAccept = [](std::vector<uint8_t>& reply, json& fields) {
        const uint32_t sessionId = nextSessionId++;
        std::memcpy(reply.data() + 10, &sessionId, 4);
        fields["session_id"] = sessionId;
    };
    protocol.refused = {5, 3, 0, 7};
    protocol.refused.resize(kReplySize);
    protocol.refusedEnd = "refused";
    RelayShared& shared = m_shared;
    const uint64_t id = peer.id();
    connection->handOver([&](RelayConnection::Stream stream, bool tls, std::vector<uint8_t> early) {
        // The scramble is a plain-TCP layer: TLS carries the bytes as they are.
        std::optional<RelaySplice::Key> tag;
        if (!tls) tag = request.sessionTag;
        auto splice = std::make_shared<RelaySplice>(std::move(stream), tls, std::move(early), tag,
                                                    std::move(protocol), shared, id);
        // An all-zero or all-ones address gets the refusal without a connection attempt.
        if (request.address == 0 || request.address == 0xFFFFFFFFu) return splice->refuse("no IPv4 destination");
        splice->start(tcp::endpoint(asio::ip::make_address_v4(addressText(request.address)), request.port));
    });
}

}  // namespace hxrelay
