#include "tests/peers/relay/relayTcpData.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/session/streamScrambler.h"
#include "tests/peers/relay/relayConnection.h"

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
constexpr size_t kReplySize = 14;
constexpr size_t kChunk = 64 * 1024;
constexpr auto kConnectLimit = std::chrono::seconds(10);

std::atomic<uint32_t> nextSessionId{0x51000000};

bool isSockaddrImage(std::span<const uint8_t> value) {
    if (value.size() != 16 || value[0] != 0 || value[1] != 2) return false;
    for (size_t i = 8; i < 16; ++i) {
        if (value[i] != 0) return false;
    }
    return true;
}

std::string addressText(uint32_t netOrder) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &netOrder, 4);
    return asio::ip::address_v4(bytes).to_string();
}

// One spliced tunnel: the client's stream (plain or TLS) and the connection
// to the destination, one read and one write per direction.
class TcpSplice : public std::enable_shared_from_this<TcpSplice> {
public:
    using Stream = RelayConnection::Stream;

    TcpSplice(Stream client, bool tls, std::vector<uint8_t> early, TcpConnectRequest request,
              RelayShared& shared, uint64_t connection)
        : m_client(std::move(client)),
          m_tls(tls),
          m_destination(m_client.get_executor()),
          m_timer(m_client.get_executor()),
          m_early(std::move(early)),
          m_request(std::move(request)),
          m_shared(shared),
          m_connection(connection) {
        if (!m_tls && m_request.sessionTag) {
            m_up = hxproxy::StreamScrambler(*m_request.sessionTag);
            m_down = hxproxy::StreamScrambler(*m_request.sessionTag);
            m_scrambled = true;
        }
    }

    void start() {
        const uint32_t address = m_request.address;
        if (address == 0 || address == 0xFFFFFFFFu) return refuse("no IPv4 destination");
        tcp::endpoint target(asio::ip::make_address_v4(addressText(address)), m_request.port);
        auto self = shared_from_this();
        m_timer.expires_after(kConnectLimit);
        m_timer.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) self->m_destination.close();
        });
        m_destination.async_connect(target, [self](const boost::system::error_code& ec) {
            self->m_timer.cancel();
            if (ec) return self->refuse(ec.message());
            self->accept();
        });
    }

private:
    void refuse(const std::string& why) {
        m_shared.log.write("tunnel_refused", {{"connection", m_connection}, {"why", why}});
        m_reply = {5, 3, 0, 7};
        auto self = shared_from_this();
        writeClient(m_reply.data(), kReplySize,
                    [self](const boost::system::error_code&) { self->finish("refused"); });
    }

    void accept() {
        const uint32_t id = nextSessionId++;
        m_reply = {5, 0};
        std::memcpy(m_reply.data() + 10, &id, 4);
        boost::system::error_code ignored;
        m_destination.set_option(tcp::no_delay(true), ignored);
        m_shared.log.write("tunnel_open",
                           {{"connection", m_connection}, {"session_id", id}, {"scrambled", m_scrambled}});
        auto self = shared_from_this();
        writeClient(m_reply.data(), kReplySize, [self](const boost::system::error_code& ec) {
            if (ec) return self->finish("reply not written: " + ec.message());
            if (!self->m_early.empty()) {
                self->m_up.apply(self->m_early.data(), self->m_early.size());
                std::memcpy(self->m_upBuffer.data(), self->m_early.data(), self->m_early.size());
                const size_t n = self->m_early.size();
                self->m_early.clear();
                self->m_bytesUp += n;
                self->writeDestination(n);
            } else {
                self->readClient();
            }
            self->readDestination();
        });
    }

    template <typename Handler>
    void writeClient(const uint8_t* data, size_t size, Handler handler) {
        if (m_tls) {
            asio::async_write(m_client, asio::buffer(data, size),
                              [handler](const boost::system::error_code& ec, size_t) { handler(ec); });
        } else {
            asio::async_write(m_client.next_layer(), asio::buffer(data, size),
                              [handler](const boost::system::error_code& ec, size_t) { handler(ec); });
        }
    }

    template <typename Handler>
    void readClientSome(Handler handler) {
        if (m_tls) {
            m_client.async_read_some(asio::buffer(m_upBuffer), handler);
        } else {
            m_client.next_layer().async_read_some(asio::buffer(m_upBuffer), handler);
        }
    }

    // Client to destination.
    void readClient() {
        if (m_done) return;
        readClientSome([self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
            if (ec) {
                self->m_upEnded = true;
                boost::system::error_code ignored;
                self->m_destination.shutdown(tcp::socket::shutdown_send, ignored);
                return self->checkDone(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                                           ? "client closed"
                                           : "client: " + ec.message());
            }
            if (self->m_scrambled) self->m_up.apply(self->m_upBuffer.data(), n);
            self->m_bytesUp += n;
            self->writeDestination(n);
        });
    }

    void writeDestination(size_t n) {
        asio::async_write(m_destination, asio::buffer(m_upBuffer.data(), n),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                              if (ec) return self->finish("destination write: " + ec.message());
                              self->readClient();
                          });
    }

    // Destination to client.
    void readDestination() {
        if (m_done) return;
        m_destination.async_read_some(
            asio::buffer(m_downBuffer),
            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                if (ec) {
                    self->m_downEnded = true;
                    boost::system::error_code ignored;
                    if (self->m_tls) {
                        // No half-close under TLS: the flow ends with the server.
                        return self->finish("destination closed");
                    }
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
        m_shared.log.write("tunnel_closed", {{"connection", m_connection},
                                             {"why", why},
                                             {"bytes_up", m_bytesUp},
                                             {"bytes_down", m_bytesDown}});
    }

    Stream m_client;
    bool m_tls;
    tcp::socket m_destination;
    asio::steady_timer m_timer;
    std::vector<uint8_t> m_early;
    TcpConnectRequest m_request;
    RelayShared& m_shared;
    uint64_t m_connection;
    bool m_scrambled = false;
    hxproxy::StreamScrambler m_up;
    hxproxy::StreamScrambler m_down;
    std::array<uint8_t, kReplySize> m_reply{};
    std::array<uint8_t, kChunk> m_upBuffer{};
    std::array<uint8_t, kChunk> m_downBuffer{};
    bool m_upEnded = false;
    bool m_downEnded = false;
    bool m_done = false;
    uint64_t m_bytesUp = 0;
    uint64_t m_bytesDown = 0;
};

}  // namespace

RequestParse parseTcpConnectRequest(std::span<const uint8_t> bytes, TcpConnectRequest& out,
                                    std::string& reason) {
    if (bytes.size() < 6) return RequestParse::needMore;
    if (!std::equal(RelayTcpData::kPrefix.begin(), RelayTcpData::kPrefix.end(), bytes.begin())) {
        reason = "not a tunnel session header";
        return RequestParse::malformed;
    }
    const uint16_t field = uint16_t((bytes[4] << 8) | bytes[5]);
    if ((field & 0x8000) == 0) {
        reason = "length without its flag bit";
        return RequestParse::malformed;
    }
    const size_t length = field & 0x7FFF;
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
        if (records.size() < 2 || records[1] > records.size() - 2) {
            reason = "record " + std::to_string(index) + " runs past the header";
            return RequestParse::malformed;
        }
        const uint8_t type = records[0];
        const std::span<const uint8_t> value = records.subspan(2, records[1]);
        const size_t consumed = 2 + value.size();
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
            if (type == kRecordSessionTag && value.size() == 8) {
                out.sessionTag.emplace();
                std::copy(value.begin(), value.end(), out.sessionTag->begin());
            }
        }
        records = records.subspan(consumed);
        ++index;
    }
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
    if (!m_shared.tokens.contains(request.token)) return peer.malformed("unknown token");
    auto* connection = dynamic_cast<RelayConnection*>(&peer);
    if (!connection) return peer.malformed("tunnel on a stream that cannot be handed over");
    m_shared.log.write("tunnel_request",
                       {{"connection", peer.id()},
                        {"address", addressText(request.address)},
                        {"port", request.port},
                        {"session_tag", request.sessionTag.has_value()},
                        {"options", toHex(request.options.data(), request.options.size())}});
    buffered.erase(buffered.begin(), buffered.begin() + long(request.headerSize));
    RelayShared& shared = m_shared;
    const uint64_t id = peer.id();
    connection->handOver([&shared, id, &request](RelayConnection::Stream stream, bool tls,
                                                 std::vector<uint8_t> early) {
        std::make_shared<TcpSplice>(std::move(stream), tls, std::move(early), std::move(request), shared, id)
            ->start();
    });
}

}  // namespace hxrelay
