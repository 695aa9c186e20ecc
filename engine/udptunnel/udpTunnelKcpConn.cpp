/*
 * Runs one tunnel connection over a KCP conversation that shares the connection's socket. init
 * takes a conversation id from getRandom, stamps it into the option, creates the KCP client,
 * starts the receive loop and sends the connect request as a plain datagram. Each datagram read
 * goes to readMessageCallBack: in kNegotiating it is taken as the relay's answer; afterwards
 * datagrams of at least kMinKcpDatagram bytes feed the KCP client and shorter ones are checked for
 * a ping echo or a close request. Messages the KCP client delivers come back through onKcpMessage,
 * which reads the tunnel id and hands the packet to m_onPacket, while sends go into the client on
 * a stream id.
 */
#include "engine/udptunnel/udpTunnelKcpConn.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

#include "engine/common/bufferManager.h"
#include "engine/common/common.h"
#include "engine/kcp/kcpUdpClient.h"
#include "engine/log/nuvixLog.h"
#include "engine/udptunnel/udpTunnelUtils.h"

namespace hxproxy {

UdpTunnelKcpConnection::UdpTunnelKcpConnection(ReceiveCallback onPacket) : m_onPacket(std::move(onPacket)) {}

UdpTunnelKcpConnection::~UdpTunnelKcpConnection() {
    // Covers a connection destroyed without close(); after close() the client pointer is already
    // reset, so this is skipped.
    if (m_kcpClient) m_kcpClient->close();
}

bool UdpTunnelKcpConnection::init(uint32_t gameId, uint16_t mtu, const std::string& connectId,
                                  const PbOptionInfo& option, const std::string& serverIp,
                                  uint32_t serverPort, std::shared_ptr<Socket> socket,
                                  std::weak_ptr<boost::asio::io_context> io) {
    // The conversation id is drawn before the base init so that the option announced to the relay
    // carries it; the base is given the conversation id as its first argument, and gameId reaches
    // only the KCP client.
    m_conv = getRandom();
    PbOptionInfo announced = option;
    announced.setOption31WithId(true, m_conv);
    UdpTunnelConnection::init(m_conv, mtu, connectId, announced, serverIp, serverPort, socket, io);

    m_kcpClient = std::make_shared<KcpUdpClient>();
    m_kcpClient->setProxyMode(true);
    // The client lives inside this connection: a weak reference keeps the
    // two from holding each other.
    std::weak_ptr<UdpTunnelConnection> weak = shared_from_this();
    // Once the connection is gone, weak.lock() fails and messages the client still delivers are
    // dropped.
    const bool created = m_kcpClient->create(m_conv, gameId, socket, mtu, [weak](BufferPtr message) {
        if (auto self = std::static_pointer_cast<UdpTunnelKcpConnection>(weak.lock()))
            self->onKcpMessage(std::move(message));
    });
    // On failure the base init has already run but no read loop is started and no connect request
    // goes out.
    if (!created) {
        HXLOG_ERROR("UdpTunnelKcpConnection initial failed for %s server:%s:%d", connectId.c_str(),
                    serverIp.c_str(), int(serverPort));
        return false;
    }
    // The read loop is started before the connect request is sent.
    postAsioReadMessage();
    // A connect request that cannot be built or sent is only logged; init still reports success
    // and sendConnectMsg can send it again.
    try {
        BufferPtr frame = udpTunnelUtils::buildControlPacket(m_option.serialize());
        HXLOG_DEBUG("kcp tunnel conn :%u send UDP_CONTROL size:%d, %s", m_conv,
                    frame ? int(frame->size()) : 0, toString().c_str());
        sendRawUdpMsg(frame);
    } catch (const std::exception& e) {
        HXLOG_ERROR("UdpTunnelKcpConnection connect request failed: %s", e.what());
    }
    return true;
}

void UdpTunnelKcpConnection::postAsioReadMessage() {
    // The handler captures this copy of the socket, so the socket stays alive while a receive is
    // pending even if m_socket changes.
    const auto socket = m_socket;
    if (!socket) return;
    // One buffer serves every datagram: KCP input copies what it keeps, and
    // a buffer someone still holds is never written again.
    if (!m_readBuffer || m_readBuffer.use_count() > 1) {
        // The headroom of a fresh buffer is remembered so that every reuse restores it; readers
        // such as isCloseRequest advance the offset past the hop header.
        m_readBuffer = newBuffer(kReceivePayload);
        m_readHeadroom = m_readBuffer->offset();
    }
    m_readBuffer->reset_size();
    m_readBuffer->set_offset(m_readHeadroom);
    // The handler holds a strong reference, so the connection lives until the pending receive
    // completes or is aborted.
    auto self = std::static_pointer_cast<UdpTunnelKcpConnection>(shared_from_this());
    socket->async_receive(boost::asio::buffer(m_readBuffer->data(), m_readBuffer->max_size()),
                          [self, socket](const boost::system::error_code& error, size_t bytes) {
                              self->onAsioReadMessage(error, bytes);
                          });
}

void UdpTunnelKcpConnection::onAsioReadMessage(const boost::system::error_code& error, size_t bytes) {
    if (error) {
        HXLOG_DEBUG("UdpTunnelKcpConnection %s %d %s read message failed:%u. message:%s", m_randomId.c_str(),
                    int(m_serialId), m_serverIp.c_str(), unsigned(error.value()), error.message().c_str());
        // A port unreachable for one datagram (a relay restarting) is no
        // reason to go deaf while this connection may still be picked for
        // sending; only a closed socket or connection ends the loop.
        if (error == boost::asio::error::operation_aborted || m_state.load() == kClosed) return;
        postAsioReadMessage();
        return;
    }
    // Any datagram that arrives counts as received, zero-length ones included.
    updateRecvTime();
    BufferPtr buffer = m_readBuffer;
    buffer->set_size(bytes);
    // A zero-length datagram is skipped; readMessageCallBack returns false only in kClosed, which
    // ends the loop without posting another read.
    if (bytes > 0 && !readMessageCallBack(buffer)) return;
    postAsioReadMessage();
}

// Returns false only when the connection is closed; every other path, including a caught
// exception, keeps the read loop running.
bool UdpTunnelKcpConnection::readMessageCallBack(BufferPtr buffer) {
    try {
        switch (m_state.load()) {
            case kNegotiating:
                // The first datagram after the connect request decides the connection: an accepted
                // answer moves it to kEstablished, anything else shuts it down, and in both cases
                // nothing is passed to KCP.
                if (udpTunnelUtils::isConnectAccepted(buffer)) {
                    setState(kEstablished);
                    HXLOG_DEBUG("kcptunnel connection established %s", toString().c_str());
                } else {
                    setShutdown();
                    HXLOG_DEBUG("kcptunnel connection shutdown %s", toString().c_str());
                }
                return true;
            case kClosed:
                return false;
            default:
                break;
        }
        if (!buffer) return true;
        // The length alone separates KCP segments from the relay's plain datagrams: a 24-byte or
        // longer datagram goes to KCP, a 7-byte ping echo does not.
        if (buffer->size() >= kMinKcpDatagram) {
            if (m_kcpClient) m_kcpClient->input(buffer);
            return true;
        }
        uint32_t sendTime = 0;
        // A short datagram is tried as a ping echo first, then as a close request; one that is
        // neither is dropped.
        if (udpTunnelUtils::parsePingEcho(buffer, sendTime)) {
            onPingEcho(sendTime);
        } else if (udpTunnelUtils::isCloseRequest(buffer)) {
            HXLOG_DEBUG("UdpTunnelKcpConnection inputMsg server let me close this tunnel %s",
                        toString().c_str());
            setShutdown();
            buffer->set_size(0);
        }
    } catch (const std::exception& e) {
        HXLOG_ERROR("UdpTunnelKcpConnection unknow error:%s", e.what());
    }
    return true;
}

void UdpTunnelKcpConnection::onKcpMessage(BufferPtr message) {
    if (!message) return;
    uint16_t id = 0;
    bool isControl = false;
    // getID moves a data packet out of message into packet, or gives a new buffer without the
    // control header; either way m_onPacket gets the id it read.
    if (BufferPtr packet = udpTunnelUtils::getID(message, id, isControl)) {
        updateActiveTime();
        if (m_onPacket) m_onPacket(std::move(packet), id);
        return;
    }
    // Only a message without a tunnel id gets here; it is tried as the relay's close request,
    // which is read without the hop header.
    if (udpTunnelUtils::isCloseRequest(message)) {
        HXLOG_DEBUG("UdpTunnelKcpConnection::onKcpMessage server let me close this tunnel ");
        setShutdown();
        message->set_size(0);
    } else {
        HXLOG_DEBUG("UdpTunnelKcpConnection::onKcpMessage  invalid packet %s", toString().c_str());
    }
}

bool UdpTunnelKcpConnection::sendMsg(const BufferPtr& buffer) {
    return sendOnStream(buffer, 0);
}

bool UdpTunnelKcpConnection::sendStreamMsg(const BufferPtr& buffer, uint16_t streamId) {
    return sendOnStream(buffer, streamId);
}

// Active time is updated before sending, so it moves even when the send fails.
bool UdpTunnelKcpConnection::sendOnStream(const BufferPtr& buffer, uint16_t streamId) {
    if (!m_kcpClient) return false;
    try {
        updateActiveTime();
        const size_t sent = m_kcpClient->send(buffer, streamId);
        // A refusal from the client returns false without reportFailure; only an exception reports
        // a failure.
        if (sent < 1) {
            HXLOG_ERROR("UdpTunnelKcpConnection send packet error !! sz:%d", int(sent));
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        HXLOG_ERROR("UdpTunnelKcpConnection send packet error!! %s", e.what());
        reportFailure();
        return false;
    }
}

void UdpTunnelKcpConnection::closeStream(uint16_t streamId) {
    if (m_kcpClient) m_kcpClient->releaseStream(streamId);
}

void UdpTunnelKcpConnection::tunningMtu(uint16_t mtu) {
    // An unchanged MTU or a closed connection makes this a no-op; the client is reset before the
    // new value is stored.
    if (!m_kcpClient || mtu == getMtu()) return;
    m_kcpClient->resetMtu(mtu);
    setMtu(mtu);
    HXLOG_DEBUG("UdpTunnelKcpConnection::tunningMtu: %d", int(mtu));
}

void UdpTunnelKcpConnection::close() {
    // The base connection is closed first; resetting the client afterwards makes later sends
    // return false and keeps the destructor from closing it again.
    UdpTunnelConnection::close();
    if (m_kcpClient) {
        m_kcpClient->close();
        m_kcpClient.reset();
    }
}

void UdpTunnelKcpConnection::stampOption() {
    m_option.setOption31WithId(true, m_conv);
}

bool UdpTunnelKcpConnection::sendConnectMsg() {
    // The post-increment compares the count before this attempt, so calls succeed until
    // kMaxConnectAttempts requests have gone out and every later call returns false.
    if (m_connectAttempts++ >= kMaxConnectAttempts) return false;
    // The conversation id is stamped again before each retry so the option always announces it.
    stampOption();
    sendRawUdpMsg(udpTunnelUtils::buildControlPacket(m_option.serialize()));
    return true;
}

void UdpTunnelKcpConnection::printContent(const std::string& text) {
    HXLOG_INFO("content: %s", text.c_str());
}

}  // namespace hxproxy
