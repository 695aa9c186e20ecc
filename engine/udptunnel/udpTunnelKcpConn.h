// A UDP tunnel connection whose tunnel packets ride one extended-KCP
// conversation (a message per packet, on the packet's stream id) over the
// connection's socket. The connect request, the relay's answers, the close
// request and the pings still travel as plain datagrams beside KCP; on
// receipt they are told apart from KCP segments by their length. Made and
// owned by the KCP tunnel manager, on its event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/udptunnel/udpTunnelConn.h"

namespace boost::system {
class error_code;
}

namespace hxproxy {

class KcpUdpClient;

class UdpTunnelKcpConnection final : public UdpTunnelConnection {
public:
    // A received tunnel packet and its stream id.
    using ReceiveCallback = std::function<void(BufferPtr packet, uint16_t streamId)>;

    // Datagrams shorter than this are never KCP segments.
    static constexpr size_t kMinKcpDatagram = 24;
    static constexpr uint32_t kReceivePayload = 1500;

    explicit UdpTunnelKcpConnection(ReceiveCallback onPacket);
    ~UdpTunnelKcpConnection() override;

    // The first argument is the game id, whose KCP settings the client takes;
    // the conversation id is drawn here. The result is the KCP client's.
    bool init(uint32_t gameId, uint16_t mtu, const std::string& connectId, const PbOptionInfo& option,
              const std::string& serverIp, uint32_t serverPort, std::shared_ptr<Socket> socket,
              std::weak_ptr<boost::asio::io_context> io) override;
    bool readMessageCallBack(BufferPtr buffer) override;
    // On stream 0. False when the connection cannot take the packet.
    bool sendMsg(const BufferPtr& buffer) override;
    uint32_t getType() const override { return 1; }
    void close() override;
    bool sendConnectMsg() override;
    void printContent(const std::string& text) override;
    void tunningMtu(uint16_t mtu) override;

    // False when the KCP client refused the message, so that the caller can
    // try another connection.
    bool sendStreamMsg(const BufferPtr& buffer, uint16_t streamId);
    void closeStream(uint16_t streamId);
    void onKcpMessage(BufferPtr message);

    uint32_t getConversationId() const { return m_conv; }
    const std::shared_ptr<KcpUdpClient>& getKcpClient() const { return m_kcpClient; }

private:
    void postAsioReadMessage();
    void onAsioReadMessage(const boost::system::error_code& error, size_t bytes);
    bool sendOnStream(const BufferPtr& buffer, uint16_t streamId);
    void stampOption();

    ReceiveCallback m_onPacket;
    std::shared_ptr<KcpUdpClient> m_kcpClient;
    uint32_t m_conv = 0;
    BufferPtr m_readBuffer;
    size_t m_readHeadroom = 0;
};

}  // namespace hxproxy
