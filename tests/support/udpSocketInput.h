// An input transport over a bound UDP socket: every datagram a local program
// sends to the socket goes through Session::sendUdpToOutput towards one
// fixed remote endpoint (the flow's destination), and whatever the session
// delivers back is sent to the program that sent last. With it dig, iperf3
// or a test's own socket can drive a datagram output and the session's
// routing before the userspace stack exists.
//
// Create it shared on the loop that runs the socket, give it its session,
// then start(). Everything runs on that loop.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/inputTransportBase.h"

namespace hxtest {

class UdpSocketInput : public hxproxy::InputTransportBase,
                       public std::enable_shared_from_this<UdpSocketInput> {
public:
    using Socket = boost::asio::ip::udp::socket;

    // `remote` is the destination of every datagram; its divert tag is
    // restored before each one, since the session's routing may rewrite it.
    static std::shared_ptr<UdpSocketInput> create(Socket socket, const hxproxy::EndPointAdapter& remote,
                                                  const std::string& outTag = "local");

    // Starts receiving; call once the session is set.
    void start();

    // Sends one datagram to the program that sent last (its source address
    // cannot be `peer` here); 0 before any program sent or on an error.
    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const hxproxy::BufferPtr&) override { return 0; }
    size_t uploadUdpMessage(const hxproxy::BufferPtr& buffer,
                            const std::shared_ptr<hxproxy::EndPointAdapter>& remote) override;
    void shutdown() override;
    int getNativeHandle() override;
    void close() override;
    void cancel() override;
    std::string getName() override { return "udp socket input"; }

    size_t datagramsReceived() const { return m_received; }
    size_t datagramsSent() const { return m_sent; }

private:
    UdpSocketInput(Socket socket, const hxproxy::EndPointAdapter& remote, const std::string& outTag);

    void receiveMore();
    void onReceived(const boost::system::error_code& error, size_t bytes);

    Socket m_socket;
    std::shared_ptr<hxproxy::EndPointAdapter> m_remote;
    std::string m_remoteTag;
    hxproxy::BufferPtr m_buffer;
    size_t m_headroom = 0;
    boost::asio::ip::udp::endpoint m_from;
    boost::asio::ip::udp::endpoint m_sender;
    bool m_haveSender = false;
    size_t m_received = 0;
    size_t m_sent = 0;
};

}  // namespace hxtest
