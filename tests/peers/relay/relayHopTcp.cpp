#include "tests/peers/relay/relayHopTcp.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/common/scramblePayload.h"
#include "engine/session/streamScrambler.h"
#include "proto/dataChannel.pb.h"
#include "tests/peers/relay/relayConnection.h"

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr size_t kHeader = 6;
constexpr uint8_t kTypeScrambled = 7;
constexpr size_t kChunk = 64 * 1024;
constexpr auto kConnectLimit = std::chrono::seconds(10);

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

// One hop TCP flow after its connect frame: the client's stream (plain or
// TLS) and the connection to the destination, one read and one write per
// direction.
class HopSplice : public std::enable_shared_from_this<HopSplice> {
public:
    using Stream = RelayConnection::Stream;
    using Key = hxproxy::StreamScrambler::Key;

    HopSplice(Stream client, bool tls, std::vector<uint8_t> early, tcp::endpoint target,
              std::optional<Key> tag, std::vector<uint8_t> accepted, std::vector<uint8_t> refused,
              RelayShared& shared, uint64_t connection)
        : m_client(std::move(client)),
          m_tls(tls),
          m_destination(m_client.get_executor()),
          m_timer(m_client.get_executor()),
          m_early(std::move(early)),
          m_target(target),
          m_accepted(std::move(accepted)),
          m_refused(std::move(refused)),
          m_shared(shared),
          m_connection(connection) {
        if (tag) {
            m_up = hxproxy::StreamScrambler(*tag);
            m_down = hxproxy::StreamScrambler(*tag);
            m_scrambled = true;
        }
    }

    void start() {
        auto self = shared_from_this();
        m_timer.expires_after(kConnectLimit);
        m_timer.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) self->m_destination.close();
        });
        m_destination.async_connect(m_target, [self](const boost::system::error_code& ec) {
            self->m_timer.cancel();
            if (ec) return self->refuse(ec.message());
            self->accept();
        });
    }

private:
    void refuse(const std::string& why) {
        m_shared.log.write("hop_tcp_refused", {{"connection", m_connection}, {"why", why}});
        auto self = shared_from_this();
        writeClient(m_refused.data(), m_refused.size(),
                    [self](const boost::system::error_code&) { self->finish("destination refused"); });
    }

    void accept() {
        boost::system::error_code ignored;
        m_destination.set_option(tcp::no_delay(true), ignored);
        m_shared.log.write("hop_tcp_open", {{"connection", m_connection}, {"scrambled", m_scrambled}});
        auto self = shared_from_this();
        writeClient(m_accepted.data(), m_accepted.size(), [self](const boost::system::error_code& ec) {
            if (ec) return self->finish("reply not written: " + ec.message());
            if (!self->m_early.empty()) {
                const size_t n = self->m_early.size();
                std::copy(self->m_early.begin(), self->m_early.end(), self->m_upBuffer.begin());
                self->m_early.clear();
                self->forwardUp(n);
            } else {
                self->readClient();
            }
            self->readDestination();
        });
    }

    template <typename Handler>
    void writeClient(const uint8_t* data, size_t size, Handler handler) {
        auto done = [handler](const boost::system::error_code& ec, size_t) { handler(ec); };
        if (m_tls) {
            asio::async_write(m_client, asio::buffer(data, size), done);
        } else {
            asio::async_write(m_client.next_layer(), asio::buffer(data, size), done);
        }
    }

    void readClient() {
        if (m_done) return;
        auto done = [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
            if (ec) {
                self->m_upEnded = true;
                boost::system::error_code ignored;
                self->m_destination.shutdown(tcp::socket::shutdown_send, ignored);
                return self->checkDone(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                                           ? "client closed"
                                           : "client: " + ec.message());
            }
            self->forwardUp(n);
        };
        if (m_tls) {
            m_client.async_read_some(asio::buffer(m_upBuffer), done);
        } else {
            m_client.next_layer().async_read_some(asio::buffer(m_upBuffer), done);
        }
    }

    void forwardUp(size_t n) {
        if (m_scrambled) m_up.apply(m_upBuffer.data(), n);
        m_bytesUp += n;
        asio::async_write(m_destination, asio::buffer(m_upBuffer.data(), n),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                              if (ec) return self->finish("destination write: " + ec.message());
                              self->readClient();
                          });
    }

    void readDestination() {
        if (m_done) return;
        m_destination.async_read_some(
            asio::buffer(m_downBuffer),
            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                if (ec) {
                    self->m_downEnded = true;
                    // No half-close under TLS: the flow ends with the server.
                    if (self->m_tls) return self->finish("destination closed");
                    boost::system::error_code ignored;
                    self->m_client.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
                    return self->checkDone(ec == asio::error::eof ? "destination closed"
                                                                  : "destination: " + ec.message());
                }
                if (self->m_scrambled) self->m_down.apply(self->m_downBuffer.data(), n);
                self->m_bytesDown += n;
                self->writeClient(self->m_downBuffer.data(), n, [self](const boost::system::error_code& ec) {
                    if (ec) return self->finish("client write: " + ec.message());
                    self->readDestination();
                });
            });
    }

    void checkDone(const std::string& why) {
        if (m_upEnded && m_downEnded) finish(why);
    }

    void finish(const std::string& why) {
        if (m_done) return;
        m_done = true;
        boost::system::error_code ignored;
        m_timer.cancel();
        m_destination.shutdown(tcp::socket::shutdown_both, ignored);
        m_destination.close(ignored);
        m_client.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        m_client.next_layer().close(ignored);
        m_shared.log.write("hop_tcp_closed", {{"connection", m_connection},
                                              {"why", why},
                                              {"bytes_up", m_bytesUp},
                                              {"bytes_down", m_bytesDown}});
    }

    Stream m_client;
    bool m_tls;
    tcp::socket m_destination;
    asio::steady_timer m_timer;
    std::vector<uint8_t> m_early;
    tcp::endpoint m_target;
    std::vector<uint8_t> m_accepted;
    std::vector<uint8_t> m_refused;
    RelayShared& m_shared;
    uint64_t m_connection;
    bool m_scrambled = false;
    hxproxy::StreamScrambler m_up;
    hxproxy::StreamScrambler m_down;
    std::array<uint8_t, kChunk> m_upBuffer{};
    std::array<uint8_t, kChunk> m_downBuffer{};
    bool m_upEnded = false;
    bool m_downEnded = false;
    bool m_done = false;
    uint64_t m_bytesUp = 0;
    uint64_t m_bytesDown = 0;
};

// Waits for the whole connect frame, then either serves a hop TCP flow or
// hands the stream, from its first byte, to the multi-link handler.
class HopStream : public StreamHandler {
public:
    HopStream(RelayHopTcp& owner, StreamHandlerFactory multiLink)
        : m_owner(owner), m_multiLink(std::move(multiLink)) {}

    void onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) override {
        if (m_other) return m_other->onInput(peer, buffered);
        if (buffered.size() < kHeader) return;
        const size_t length = size_t(buffered[4]) << 8 | buffered[5];
        if (buffered.size() < kHeader + length) return;
        std::vector<uint8_t> frame(buffered.begin(), buffered.begin() + long(kHeader + length));
        hxproxy::scramblePayload(std::span<uint8_t>(frame));
        DataChannelProtocol::DataOption option;
        if (!option.ParseFromArray(frame.data() + kHeader, int(length)))
            return peer.malformed("connect frame without a DataOption");
        if (!RelayHopTcp::isHopTcpOption(option)) {
            if (!m_multiLink) return peer.malformed("no multi-link handler");
            m_other = m_multiLink();
            return m_other->onInput(peer, buffered);
        }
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
        if (ec || option.dst_port() == 0 || option.dst_port() > 0xFFFF)
            return peer.malformed("hop tcp destination " + option.dst_ip() + ":" +
                                  std::to_string(option.dst_port()));
        const std::string& tag = option.session_tag();
        if (!tag.empty() && tag.size() != 8)
            return peer.malformed("session tag of " + std::to_string(tag.size()) + " bytes");
        const uint8_t replyType = type == kTypeScrambled ? kTypeScrambled : 1;
        json fields = {{"connection", peer.id()},
                       {"type", type},
                       {"connect_id", option.connect_id()},
                       {"destination", option.dst_ip() + ":" + std::to_string(option.dst_port())},
                       {"session_tag", tag.empty() ? std::string()
                                                   : toHex(reinterpret_cast<const uint8_t*>(tag.data()), 8)}};
        if (m_owner.refusing()) {
            fields["accepted"] = false;
            shared.log.write("hop_tcp_connect", fields);
            peer.send(ackFrame(DataChannelProtocol::SEC_SERVER_DENY, 0, replyType));
            return peer.closeAfterWrites();
        }
        auto* connection = dynamic_cast<RelayConnection*>(&peer);
        if (!connection) return peer.malformed("hop tcp on a stream that cannot be handed over");
        fields["accepted"] = true;
        shared.log.write("hop_tcp_connect", fields);
        buffered.erase(buffered.begin(), buffered.begin() + long(frameSize));
        std::optional<HopSplice::Key> key;
        if (!tag.empty()) {
            key.emplace();
            std::copy_n(tag.begin(), 8, key->begin());
        }
        const tcp::endpoint target(address, uint16_t(option.dst_port()));
        auto accepted = ackFrame(DataChannelProtocol::SEC_SUCCESS, m_owner.value7(), replyType);
        auto refused = ackFrame(DataChannelProtocol::SEC_CONNECT_DEST_FAILED, 0, replyType);
        const uint64_t id = peer.id();
        connection->handOver([&](RelayConnection::Stream stream, bool tls, std::vector<uint8_t> early) {
            std::make_shared<HopSplice>(std::move(stream), tls, std::move(early), target, key,
                                        std::move(accepted), std::move(refused), shared, id)
                ->start();
        });
    }

    RelayHopTcp& m_owner;
    StreamHandlerFactory m_multiLink;
    std::shared_ptr<StreamHandler> m_other;
};

}  // namespace

bool RelayHopTcp::isHopTcpOption(const DataChannelProtocol::DataOption& option) {
    return !option.dst_ip().empty() && option.dst_port() != 0 && option.flow_seq() == 0 &&
           !option.over_stream() && !option.is_icmp();
}

void RelayHopTcp::registerRoutes(RelayStreamDispatcher& dispatcher) {
    const std::vector<uint8_t> prefix = {0x00, 0xAE, 0xDB};
    StreamHandlerFactory multiLink = dispatcher.takeStreamRoute(prefix);
    dispatcher.addStreamRoute("hop_stream", prefix,
                              [this, multiLink] { return std::make_shared<HopStream>(*this, multiLink); });
}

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
