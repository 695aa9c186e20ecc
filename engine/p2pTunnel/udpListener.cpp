/*
 * Owns one UDP socket bound to the listen endpoint, with address reuse and broadcast on, pinned to
 * the bridge interface and told not to route. startListen opens it and starts a read loop in which
 * only one receive is pending at a time. Each completion queues the next receive before it hands
 * the datagram to the read callback, with the bound endpoint as the local side. Sends use the same
 * socket synchronously, and stopListen closes it and drops the loop, endpoint and callback.
 */
#include "engine/p2pTunnel/udpListener.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "platform/netif/netif.h"

namespace hxproxy {

UdpListener::UdpListener(IoContextPtr io, EndpointPtr listenEp, ReadCallback readCallback)
    : m_ioContext(std::move(io)), m_listenEp(std::move(listenEp)), m_readCallback(std::move(readCallback)) {}

UdpListener::~UdpListener() {
    HXLOG_DEBUG("UdpListener::~UdpListener, this:%p", static_cast<void*>(this));
    stopListen();
}

bool UdpListener::startListen() {
    if (!m_ioContext || !m_listenEp) {
        HXLOG_ERROR("UdpListener::startListen, connext or listenEp is nullptr");
        return false;
    }
    // A second call keeps the existing socket and reports success.
    if (m_listening) return true;
    auto socket = std::make_shared<Socket>(*m_ioContext);
    try {
        socket->open(boost::asio::ip::udp::v4());
        socket->set_option(boost::asio::socket_base::reuse_address(true));
        socket->set_option(boost::asio::socket_base::broadcast(true));
        socket->bind(*m_listenEp);
        // With non-blocking mode the synchronous send_to in asyncSendMsgBylistener returns a
        // would-block error instead of waiting, and that send then reports 0.
        socket->non_blocking(true);
    } catch (const boost::system::system_error& e) {
        // Raised inside the tunnel's data callback this would end the loop;
        // the socket goes away with it.
        HXLOG_ERROR("UdpListener::startListen failed, %s:%d, error:%s, this:%p",
                    m_listenEp->address().to_string().c_str(), m_listenEp->port(), e.what(),
                    static_cast<void*>(this));
        boost::system::error_code ignored;
        socket->close(ignored);
        return false;
    }
    // The handheld is only on the bridge; a socket that cannot be pinned
    // still serves it through its own address.
    if (hxplatform::netif::bindToInterface(socket->native_handle(),
                                           ClientConfigure::instance()->m_bridgeInterface) != 0) {
        HXLOG_ERROR("IP_BOUND_IF set failed");
    }
    const int one = 1;
    if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_DONTROUTE, &one, sizeof(one)) != 0) {
        HXLOG_ERROR("SO_DONTROUTE failed");
    }
    boost::system::error_code error;
    // The bound endpoint replaces the requested one, so a request for port 0 is reported by
    // getListenEp with the port the system picked.
    const Endpoint bound = socket->local_endpoint(error);
    if (error) {
        HXLOG_ERROR("UdpListener::startListen failed, no local endpoint:%s, this:%p", error.message().c_str(),
                    static_cast<void*>(this));
        socket->close(error);
        return false;
    }
    // The socket is kept only after every step has succeeded; each earlier failure closes the
    // local socket and leaves the members untouched.
    m_listenSocket = std::move(socket);
    m_listenEp = std::make_shared<Endpoint>(bound);
    m_listening = true;
    postAsioReadMessage();
    HXLOG_DEBUG("UdpListener::startListen, listen on %s:%d, this:%p",
                m_listenEp->address().to_string().c_str(), m_listenEp->port(), static_cast<void*>(this));
    return true;
}

void UdpListener::stopListen() {
    if (!m_listening) return;
    // Cleared first so that a receive completion already queued is ignored. Closing the socket
    // makes the pending receive complete with an error. Because the loop and endpoint are dropped,
    // a later startListen returns false, so a stopped listener cannot be started again.
    m_listening = false;
    boost::system::error_code ignored;
    if (m_listenSocket) m_listenSocket->close(ignored);
    m_listenSocket.reset();
    m_reading = false;
    m_listenEp.reset();
    m_ioContext.reset();
    m_readCallback = nullptr;
}

void UdpListener::postAsioReadMessage() {
    // m_reading keeps a second receive from being queued while one is pending. It is set only
    // after async_receive_from has been queued without throwing.
    if (m_reading || !m_listenSocket || !m_listenSocket->is_open()) return;
    try {
        BufferPtr buffer = newBuffer(kMaxDatagram);
        auto source = std::make_shared<Endpoint>();
        uint8_t* data = buffer->data();
        const size_t room = buffer->max_size();
        m_listenSocket->async_receive_from(
            boost::asio::buffer(data, room), *source,
            [self = shared_from_this(), buffer = std::move(buffer), source](
                const boost::system::error_code& error, size_t length) mutable {
                self->asioReadMessageCallBack(std::move(buffer), source, error, length);
            });
        m_reading = true;
    } catch (const std::exception& e) {
        HXLOG_ERROR("UdpListener postAsioReadMessage failed message:%s, ip:%s:%d, this:%p", e.what(),
                    m_listenEp ? m_listenEp->address().to_string().c_str() : "",
                    m_listenEp ? m_listenEp->port() : 0, static_cast<void*>(this));
    }
}

void UdpListener::asioReadMessageCallBack(BufferPtr buffer, const EndpointPtr& source,
                                          const boost::system::error_code& error, size_t length) {
    // Cleared before the read below is posted; otherwise postAsioReadMessage would see a read
    // still pending and skip it.
    m_reading = false;
    if (error) {
        HXLOG_DEBUG("UdpListener asioReadMessageCallBack read message failed, error:%u message:%s, this:%p",
                    static_cast<unsigned>(error.value()), error.message().c_str(), static_cast<void*>(this));
        // The read loop ends here until asyncSendMsgBylistener posts a new read.
        return;
    }
    // A completion that was already queued when the listener stopped.
    if (!m_listening) return;
    buffer->set_size(length);
    // The next read goes first: the callback may stop the listener.
    postAsioReadMessage();
    if (m_readCallback) {
        // Copies of the endpoint and callback are taken because the callback may call stopListen,
        // which resets both members while the call is still running.
        auto local = m_listenEp;
        auto callback = m_readCallback;
        callback(shared_from_this(), std::move(buffer), source, local);
    }
}

int64_t UdpListener::asyncSendMsgBylistener(const BufferPtr& buffer, const EndpointPtr& destination) {
    if (!m_listenSocket || !m_listenSocket->is_open()) {
        HXLOG_ERROR("UdpListener::asyncSendMsgBylistener, listenSocket is nullptr or is not open, this:%p",
                    static_cast<void*>(this));
        return 0;
    }
    if (!buffer || !destination) return 0;
    boost::system::error_code error;
    const size_t sent = m_listenSocket->send_to(boost::asio::buffer(buffer->c_data(), buffer->size()),
                                                *destination, 0, error);
    if (error) {
        HXLOG_ERROR(
            "UdpListener::asyncSendMsgBylistener, listen socket send message failed, error:%s, %s:%d, "
            "this:%p",
            error.message().c_str(), destination->address().to_string().c_str(), destination->port(),
            static_cast<void*>(this));
        return 0;
    }
    // A short send is only logged; the partial count is still returned.
    if (sent != buffer->size()) {
        HXLOG_ERROR("listen socket send message failed result number %d:, need send buffer size %d this:%p",
                    static_cast<int>(sent), static_cast<int>(buffer->size()), static_cast<void*>(this));
    }
    // A read loop that an error ended starts again here; while a read is pending this call does
    // nothing.
    postAsioReadMessage();
    return static_cast<int64_t>(sent);
}

}  // namespace hxproxy
