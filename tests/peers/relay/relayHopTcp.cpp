/*
 * Routes streams that begin with the hop frame prefix either to a hop TCP splice or to the
 * multi-link handler already registered for that prefix. registerRoutes takes that earlier route
 * over and installs a factory that makes one HopStream per connection, each holding a copy of the
 * earlier factory. A HopStream buffers until the whole connect frame has arrived, unscrambles a
 * copy, and parses the DataOption. For a hop TCP option it either answers a refusal itself or
 * hands the connection's stream to a RelaySplice that carries ready-built success and failure
 * acks. The refuse switch and value_7 are set by command on RelayHopTcp and are read each time a
 * connect frame is served.
 */
#include "tests/peers/relay/relayHopTcp.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/common/scramblePayload.h"
#include "proto/dataChannel.pb.h"
#include "tests/peers/relay/relayConnection.h"
#include "tests/peers/relay/relaySplice.h"

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// Frame header layout: bytes 0–2 are the prefix, byte 3 is the type, and bytes 4–5 are the
// big-endian payload length.
constexpr size_t kHeader = 6;
constexpr uint8_t kTypeScrambled = 7;

// The DataAck gets value_7 only on SEC_SUCCESS, so denials and failures carry just the error code.
// scramblePayload runs over the whole frame for either type, which mirrors what onInput does
// before it parses.
std::vector<uint8_t> ackFrame(int code, uint32_t value7, uint8_t type) {
    DataChannelProtocol::DataAck ack;
    ack.mutable_error_message()->set_code(static_cast<DataChannelProtocol::ServerErrorCode>(code));
    if (code == DataChannelProtocol::SEC_SUCCESS) ack.mutable_data_option()->set_value_7(value7);
    const std::string payload = ack.SerializeAsString();
    std::vector<uint8_t> frame = {
        0x00, 0xAE, 0xDB, type, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    hxproxy::scramblePayload(std::span<uint8_t>(frame));
    return frame;
}

// Waits for the whole connect frame, then either serves a hop TCP flow or
// hands the stream, from its first byte, to the multi-link handler.
class HopStream : public StreamHandler {
public:
    HopStream(RelayHopTcp& owner, StreamHandlerFactory multiLink)
        : m_owner(owner), m_multiLink(std::move(multiLink)) {}

    // Once a delegate exists, every later byte goes straight to it. Until then the method consumes
    // nothing while the header or payload is incomplete. For example, length bytes 0x01 0x02 mean
    // 258 payload bytes, so nothing happens until 264 bytes are buffered.
    void onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) override {
        if (m_other) return m_other->onInput(peer, buffered);
        if (buffered.size() < kHeader) return;
        const size_t length = size_t(buffered[4]) << 8 | buffered[5];
        if (buffered.size() < kHeader + length) return;
        // Only a copy is unscrambled. `buffered` stays as received, so the multi-link handler can
        // be given the stream from its first byte.
        std::vector<uint8_t> frame(buffered.begin(), buffered.begin() + long(kHeader + length));
        hxproxy::scramblePayload(std::span<uint8_t>(frame));
        DataChannelProtocol::DataOption option;
        if (!option.ParseFromArray(frame.data() + kHeader, int(length)))
            return peer.malformed("connect frame without a DataOption");
        // A parsed option that is not hop TCP creates the delegate once and replays the same
        // untouched buffer to it. When no earlier route existed for the prefix, the stream is
        // rejected instead.
        if (!RelayHopTcp::isHopTcpOption(option)) {
            if (!m_multiLink) return peer.malformed("no multi-link handler");
            m_other = m_multiLink();
            return m_other->onInput(peer, buffered);
        }
        // The incoming type byte decides the reply type: a type 7 connect gets type 7 acks, and
        // any other type gets type 1.
        serve(peer, buffered, option, frame[3]);
    }

    bool onCommand(StreamPeer& peer, const json& command) override {
        return m_other && m_other->onCommand(peer, command);
    }
    void onClosed(StreamPeer& peer) override {
        if (m_other) m_other->onClosed(peer);
    }

private:
    void serve(StreamPeer& peer, std::vector<uint8_t>& buffered,
               const DataChannelProtocol::DataOption& option, uint8_t type) {
        RelayShared& shared = m_owner.shared();
        const size_t frameSize = kHeader + (size_t(buffered[4]) << 8 | buffered[5]);
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(option.dst_ip(), ec);
        // A destination that is not an IP literal, or a port of 0 or above 65535, cannot form a
        // TCP endpoint, so the connection is ended as malformed.
        if (ec || option.dst_port() == 0 || option.dst_port() > 0xFFFF)
            return peer.malformed("hop tcp destination " + option.dst_ip() + ":" +
                                  std::to_string(option.dst_port()));
        const std::string& tag = option.session_tag();
        // The tag is optional, but when present it must be exactly 8 bytes because it is copied
        // into the 8-byte splice key below.
        if (!tag.empty() && tag.size() != 8)
            return peer.malformed("session tag of " + std::to_string(tag.size()) + " bytes");
        const uint8_t replyType = type == kTypeScrambled ? kTypeScrambled : 1;
        json fields = {{"connection", peer.id()},
                       {"type", type},
                       {"connect_id", option.connect_id()},
                       {"destination", option.dst_ip() + ":" + std::to_string(option.dst_port())},
                       {"session_tag", tag.empty() ? std::string()
                                                   : toHex(reinterpret_cast<const uint8_t*>(tag.data()), 8)}};
        // A refusal is logged with accepted false, answered with SEC_SERVER_DENY, and closed once
        // the ack is written. The stream is never handed over.
        if (m_owner.refusing()) {
            fields["accepted"] = false;
            shared.log.write("hop_tcp_connect", fields);
            peer.send(ackFrame(DataChannelProtocol::SEC_SERVER_DENY, 0, replyType));
            return peer.closeAfterWrites();
        }
        // Handover needs the concrete RelayConnection. Because this check comes after the refusal
        // branch, a refused flow still gets its deny ack on any peer type.
        auto* connection = dynamic_cast<RelayConnection*>(&peer);
        if (!connection) return peer.malformed("hop tcp on a stream that cannot be handed over");
        fields["accepted"] = true;
        shared.log.write("hop_tcp_connect", fields);
        // The connect frame is removed so that only the bytes after it remain in the buffer.
        buffered.erase(buffered.begin(), buffered.begin() + long(frameSize));
        std::optional<RelaySplice::Key> key;
        if (!tag.empty()) {
            key.emplace();
            std::copy_n(tag.begin(), 8, key->begin());
        }
        const tcp::endpoint target(address, uint16_t(option.dst_port()));
        SpliceProtocol protocol;
        protocol.event = "hop_tcp";
        // Both acks are built here, so an accepting reply carries the value_7 configured when the
        // connect frame arrived.
        protocol.accepted = ackFrame(DataChannelProtocol::SEC_SUCCESS, m_owner.value7(), replyType);
        protocol.refused = ackFrame(DataChannelProtocol::SEC_CONNECT_DEST_FAILED, 0, replyType);
        protocol.refusedEnd = "destination refused";
        const uint64_t id = peer.id();
        // The splice is created inside the handover callback with the raw stream, its TLS flag,
        // any early bytes, the optional tag key and the prepared acks, then started toward the
        // target.
        connection->handOver([&](RelayConnection::Stream stream, bool tls, std::vector<uint8_t> early) {
            std::make_shared<RelaySplice>(std::move(stream), tls, std::move(early), key, std::move(protocol),
                                          shared, id)
                ->start(target);
        });
    }

    RelayHopTcp& m_owner;
    StreamHandlerFactory m_multiLink;
    std::shared_ptr<StreamHandler> m_other;
};

}  // namespace

// An option is hop TCP only if it names a destination and has none of the multi-link markers. For
// example, a destination with flow_seq 3 goes to the multi-link handler.
bool RelayHopTcp::isHopTcpOption(const DataChannelProtocol::DataOption& option) {
    return !option.dst_ip().empty() && option.dst_port() != 0 && option.flow_seq() == 0 &&
           !option.over_stream() && !option.is_icmp();
}

// This must run after the multi-link routes are registered. takeStreamRoute removes their factory
// for the prefix, and the new factory captures it as the fallback for each HopStream.
void RelayHopTcp::registerRoutes(RelayStreamDispatcher& dispatcher) {
    const std::vector<uint8_t> prefix = {0x00, 0xAE, 0xDB};
    StreamHandlerFactory multiLink = dispatcher.takeStreamRoute(prefix);
    dispatcher.addStreamRoute("hop_stream", prefix,
                              [this, multiLink] { return std::make_shared<HopStream>(*this, multiLink); });
}

// An unknown name answers ok false. "hop-tcp-refuse" without "on" turns refusal on, and
// "hop-tcp-value7" without "value" resets value_7 to 0.
json RelayHopTcp::command(const json& command) {
    const std::string name = command.value("command", "");
    if (name == "hop-tcp-refuse") {
        m_refuse = command.value("on", true);
        return {{"ok", true}};
    }
    if (name == "hop-tcp-value7") {
        m_value7 = command.value("value", uint32_t(0));
        return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "unknown command"}};
}

}  // namespace hxrelay
