// One UDP socket on the sharing bridge through which the P2P tunnel talks to
// the handheld: the broadcast port on which it announces itself, or one
// session's port. Every datagram, in and out, goes through that one socket.
//
// Created shared; every call runs on the thread of its event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class UdpListener : public std::enable_shared_from_this<UdpListener> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    using Endpoint = boost::asio::ip::udp::endpoint;
    using EndpointPtr = std::shared_ptr<Endpoint>;
    using Socket = boost::asio::ip::udp::socket;
    // (listener, datagram, source, the listener's bound endpoint)
    using ReadCallback = std::function<void(const std::shared_ptr<UdpListener>&, BufferPtr,
                                            const EndpointPtr&, const EndpointPtr&)>;

    static constexpr size_t kMaxDatagram = 1500;

    UdpListener(IoContextPtr io, EndpointPtr listenEp, ReadCallback readCallback);
    virtual ~UdpListener();
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    // Opens, binds and pins the socket and starts reading. False, with no
    // socket kept, when the loop or endpoint is missing or a socket call
    // fails (a taken port among them).
    bool startListen();
    void stopListen();

    // After startListen, the bound address and port.
    EndpointPtr getListenEp() const { return m_listenEp; }
    bool isListening() const { return m_listening; }

    // Sends the buffer as one datagram; the bytes sent, 0 on failure. Also
    // restarts a read loop that an error had ended.
    int64_t asyncSendMsgBylistener(const BufferPtr& buffer, const EndpointPtr& destination);

private:
    void postAsioReadMessage();
    void asioReadMessageCallBack(BufferPtr buffer, const EndpointPtr& source,
                                 const boost::system::error_code& error, size_t length);

    IoContextPtr m_ioContext;
    bool m_listening = false;
    EndpointPtr m_listenEp;
    ReadCallback m_readCallback;
    std::shared_ptr<Socket> m_listenSocket;
    bool m_reading = false;
};

}  // namespace hxproxy
