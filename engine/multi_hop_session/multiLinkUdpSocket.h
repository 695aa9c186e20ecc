// The datagram link of a multi-link flow: one frame per datagram, on a UDP
// socket of its own connected to the relay's port (optionally with a KCP
// session of its own on it), or through the game's KCP tunnel manager or
// the UDP tunnel, which the tunnel attaches right after init. The connect
// frame is resent at each check until the relay answers; after five checks
// without an answer the link gives up. Once accepted, a port unreachable or a
// failed send means the relay is gone: the link fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/kcp/kcpTunnelClient.h"
#include "engine/multi_hop_session/multiLinkSocketBase.h"

namespace boost::system {
class error_code;
}

namespace hxproxy {

class KcpTunnelMgr;
class KcpUdpClient;
class UdpTunnelClient;

class MultiLinkUdpSocket final : public MultiLinkSocketBase,
                                 public KcpTunnelClient,
                                 public std::enable_shared_from_this<MultiLinkUdpSocket> {
public:
    // Payload room of the receive buffer, reused for every datagram.
    static constexpr uint32_t kReceivePayload = 1500;

    MultiLinkUdpSocket();
    ~MultiLinkUdpSocket();
    MultiLinkUdpSocket(const MultiLinkUdpSocket&) = delete;
    MultiLinkUdpSocket& operator=(const MultiLinkUdpSocket&) = delete;

    void init(boost::asio::io_context& io, const std::shared_ptr<EndPointAdapter>& remote,
              ReceiveCallback onReceive, LinkErrorCallback onLinkError, bool noOwnSocket) override;
    void close() override;
    void cancel() override;
    size_t send(const BufferPtr& frame) override;
    size_t sendConnectMsg(const BufferPtr& frame) override;
    bool checkConnect() override;
    int32_t getNativeHandle() override;
    std::string getRemoteAddress() override;
    void disable() override { m_disabled = 1; }
    void enable() override { m_disabled = 0; }
    bool isDisabled() override { return m_disabled != 0; }

    void setKcpTunnelMgr(const std::shared_ptr<KcpTunnelMgr>& manager);
    void createUdpTunnelClient(const std::string& connectId, const std::shared_ptr<EndPointAdapter>& remote);
    void createKcpClient(uint32_t conv, uint16_t mtu);
    // Frames of the KCP tunnel manager and of the UDP tunnel client.
    void handleMessage(const BufferPtr& frame) override;

    bool isConnected() const { return m_connected.load(); }
    uint8_t getConnectAttempts() const { return m_connectAttempts; }
    // Datagrams the full socket buffer refused.
    uint64_t getDroppedSends() const { return m_droppedSends; }

private:
    struct Socket;

    size_t sendRaw(const BufferPtr& frame);
    size_t sendOnSocket(const uint8_t* data, size_t size);
    void startRead();
    void onReadable(const std::shared_ptr<Socket>& socket, const boost::system::error_code& error);
    // Reply handling shared by the read loop and handleMessage: true when
    // the link may go on reading.
    bool onConnectReply(const BufferPtr& frame);
    void onMessage(const BufferPtr& frame);
    void onTunnelMessage(BufferPtr frame);
    void reportError();

    std::shared_ptr<EndPointAdapter> m_remote;
    std::shared_ptr<Socket> m_socket;
    ReceiveCallback m_onReceive;
    LinkErrorCallback m_onLinkError;
    uint8_t m_disabled = 0;
    uint8_t m_connectAttempts = 0;
    std::atomic<uint8_t> m_connected{0};
    BufferPtr m_connectMsg;
    std::shared_ptr<KcpUdpClient> m_kcpClient;
    uint32_t m_kcpConv = 0;
    uint16_t m_kcpMtu = 0;
    std::shared_ptr<UdpTunnelClient> m_udpTunnelClient;
    std::shared_ptr<KcpTunnelMgr> m_kcpTunnelMgr;
    BufferPtr m_readBuffer;
    size_t m_readHeadroom = 0;
    uint64_t m_droppedSends = 0;
};

}  // namespace hxproxy
