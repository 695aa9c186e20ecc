// One accepted TCP or TLS connection: buffers its bytes (at most 64 KiB),
// lets the dispatcher choose a protocol by the first bytes, then feeds the
// chosen handler. Writes go out one at a time in the order sent.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"

namespace hxrelay {

class RelayConnection : public StreamPeer, public std::enable_shared_from_this<RelayConnection> {
public:
    static constexpr size_t kMaxBuffered = 64 * 1024;
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    // (the stream, whether it is TLS, the bytes buffered after the handler's).
    using Taker = std::function<void(Stream, bool, std::vector<uint8_t>)>;

    // `tls` null for a plain TCP connection.
    RelayConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls, uint64_t id,
                    std::string listener, RelayShared& shared, const RelayStreamDispatcher& dispatcher,
                    std::function<void(uint64_t)> onGone);
    ~RelayConnection() override;

    void start();
    bool command(const nlohmann::json& command);

    uint64_t id() const override { return m_id; }
    uint16_t localPort() const override { return m_localPort; }
    bool isTls() const { return m_tls; }
    void send(std::vector<uint8_t> bytes) override;
    void sendAfter(std::chrono::milliseconds delay, std::vector<uint8_t> bytes) override;
    void closeAfterWrites() override;
    void malformed(const std::string& reason) override;
    void drop() override;
    void reset() override;
    // From a handler's onInput: the stream and what is still buffered go to
    // `taker`; this connection reads, writes and closes nothing afterwards.
    void handOver(const Taker& taker);

private:
    void read();
    void onRead(const boost::system::error_code& ec, size_t n);
    void process();
    void writeNext();
    // `abort`: no shutdown, and SO_LINGER 0 so that the close sends RST.
    void close(const std::string& why, bool abort = false);

    Stream m_stream;
    bool m_tls;
    uint64_t m_id;
    std::string m_listener;
    std::string m_peerAddress;
    uint16_t m_localPort = 0;
    RelayShared& m_shared;
    const RelayStreamDispatcher& m_dispatcher;
    std::function<void(uint64_t)> m_onGone;
    std::shared_ptr<StreamHandler> m_handler;
    std::array<uint8_t, 16384> m_readBuffer{};
    std::vector<uint8_t> m_buffered;
    std::deque<std::vector<uint8_t>> m_writes;
    bool m_writing = false;
    bool m_closeAfterWrites = false;
    bool m_closed = false;
};

}  // namespace hxrelay
