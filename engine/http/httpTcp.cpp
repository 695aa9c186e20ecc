/*
 * Runs the header stage of a connection that the HTTP-filter service opens back to the engine.
 * initial arms a header timer and hands the socket to the RPC base, which gathers headerSize bytes
 * and then calls rpcBindRequestProcess. That method parses the header, stops the timer and asks
 * the connect callback once. On acceptance the connection relays bytes; on refusal it is closed
 * without further notice. A malformed or late header goes through drop, which is the only path
 * that calls the dropped callback.
 */
#include "engine/http/httpTcp.h"

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace asio = boost::asio;

bool HttpTcp::parseHeader(const uint8_t* data, size_t size, Header& out) {
    if (size < kHeaderSize) return false;
    // The action must end with a zero byte inside its 32-byte field, and any bytes after that zero
    // are ignored.
    const void* end = std::memchr(data, 0, kActionSize);
    if (!end) return false;
    out.action.assign(reinterpret_cast<const char*>(data), static_cast<const uint8_t*>(end) - data);
    // IPv6 form; an IPv4 address sits in its last four bytes.
    out.address =
        (uint32_t{data[44]} << 24) | (uint32_t{data[45]} << 16) | (uint32_t{data[46]} << 8) | data[47];
    // The port is big-endian: bytes 0x1F and 0x90 at offsets 50 and 51 give port 8080.
    out.port = static_cast<uint16_t>((data[50] << 8) | data[51]);
    return true;
}

HttpTcp::HttpTcp() = default;

HttpTcp::~HttpTcp() {
    m_httpConnectCallback = nullptr;
    m_droppedCallback = nullptr;
}

void HttpTcp::initial(std::shared_ptr<Socket> socket, HttpConnectCallback callback, DroppedCallback dropped) {
    m_httpConnectCallback = std::move(callback);
    m_droppedCallback = std::move(dropped);
    m_fd = socket ? socket->native_handle() : -1;
    auto& io = static_cast<asio::io_context&>(socket->get_executor().context());
    m_headerTimer = std::make_shared<AsioTimer>(io);
    RpcTcp::initial(std::move(socket), nullptr);
    // The header's action already types the flow, so the base skips first-payload classification.
    setFirstPayloadDone(true);
    // The callback holds a shared pointer to this connection, which keeps it alive until the timer
    // fires or is cancelled.
    m_headerTimer->async_wait(TimeType(kHeaderTimeoutTicks),
                              [self = std::static_pointer_cast<HttpTcp>(shared_from_this())](
                                  const boost::system::error_code& error) { self->onHeaderTimeout(error); });
}

int HttpTcp::getSocketFd() {
    return isClosed() ? -1 : m_fd;
}

void HttpTcp::onHeaderTimeout(const boost::system::error_code& error) {
    // A cancelled wait, or a header that has already been handled, leaves the connection alone.
    if (error || getState() != kHeaderAwaited) return;
    HXLOG_DEBUG("http tcp header not received in time, closed");
    drop();
}

void HttpTcp::drop() {
    setState(kRefused);
    if (m_headerTimer) {
        m_headerTimer->setStopped(true);
        m_headerTimer->cancel();
    }
    if (!isClosed()) shutdown();
    // The callback is moved out first so that it runs at most once and nothing it captured
    // outlives this call.
    DroppedCallback dropped = std::move(m_droppedCallback);
    m_droppedCallback = nullptr;
    m_httpConnectCallback = nullptr;
    const auto& peer = getPeerEndpoint();
    if (dropped) dropped(peer ? peer->port() : 0, std::static_pointer_cast<HttpTcp>(shared_from_this()));
}

void HttpTcp::rpcBindRequestProcess(const uint8_t* header, const BufferPtr& rest) {
    HXLOG_DEBUG("http tcp parse rpc header.");
    Header parsed;
    if (!parseHeader(header, kHeaderSize, parsed)) {
        HXLOG_ERROR("http tcp header action is malformed, closed");
        drop();
        return;
    }
    if (m_headerTimer) {
        m_headerTimer->setStopped(true);
        m_headerTimer->cancel();
    }
    HXLOG_DEBUG("http rcp for http service header action:%s", parsed.action.c_str());
    setGameId(ClientConfigure::instance()->m_gameId);
    setIsGame(1);
    // The destination is always built as IPv4 from the header's last four address bytes.
    auto destination = std::make_shared<TcpEndpoint>(asio::ip::address_v4(parsed.address), parsed.port);
    setDestination(destination);

    // Asked once: dropping it here also lets go of the creator.
    HttpConnectCallback callback = std::move(m_httpConnectCallback);
    m_httpConnectCallback = nullptr;
    m_droppedCallback = nullptr;
    const auto& peer = getPeerEndpoint();
    if (!callback || !peer || !callback(destination, peer->port(), getGameId(), 1, parsed.action)) {
        // Closed now: nothing else would ever end it.
        setState(kRefused);
        if (!isClosed()) shutdown();
        return;
    }
    setState(kConnectedByHeader);
    HXLOG_DEBUG("http tcp delay, gameid:%d, remote:%s:%d", getGameId(),
                destination->address().to_string().c_str(), destination->port());
    // rest holds any bytes read past the header, and they are handed over here so none are lost.
    acceptedWith(rest);
    closeIfOrphaned();
}

}  // namespace hxproxy
