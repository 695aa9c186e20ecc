// The game's KCP tunnel manager as the multi-link links see it. This form
// carries no tunnel yet: it is never available, sends nothing and binds no
// link, so every multi-link path opens a socket of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/buffer.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class MultiLinkUdpSocket;
class PbOptionInfo;
struct KcpTuning;

class KcpTunnelMgr : public std::enable_shared_from_this<KcpTunnelMgr> {
public:
    using LinkPtr = std::shared_ptr<MultiLinkUdpSocket>;

    KcpTunnelMgr(uint32_t gameId, const KcpTuning& settings, const std::string& connectId, uint16_t mtu,
                 const PbOptionInfo& option, const std::string& serverIp, uint16_t serverPort,
                 uint32_t tunnelCount);
    ~KcpTunnelMgr();
    KcpTunnelMgr(const KcpTunnelMgr&) = delete;
    KcpTunnelMgr& operator=(const KcpTunnelMgr&) = delete;

    void run(boost::asio::io_context& io);
    void stop();

    bool isKcpTunnelAvailable() const { return false; }
    // Both send nothing and return 0.
    size_t sendMsgOnNewStream(const BufferPtr& frame, const LinkPtr& link);
    size_t sendMsg(const BufferPtr& frame, const LinkPtr& link);
    // The stream id bound to the link; -1 (logged) without one.
    int32_t getSessionId(const LinkPtr& link);
    void unbindClient(const LinkPtr& link);
    // A frame for the link bound to `streamId`; unknown ids are dropped.
    void onKcpTunnelResPacket(const BufferPtr& frame, uint16_t streamId);

    uint32_t getGameId() const { return m_gameId; }
    const std::string& getConnectId() const { return m_connectId; }
    uint16_t getMtu() const { return m_mtu; }
    const std::string& getServerIp() const { return m_serverIp; }
    uint16_t getServerPort() const { return m_serverPort; }
    uint32_t getTunnelCount() const { return m_tunnelCount; }

private:
    uint32_t m_gameId;
    std::string m_connectId;
    uint16_t m_mtu;
    std::string m_serverIp;
    uint16_t m_serverPort;
    uint32_t m_tunnelCount;
};

}  // namespace hxproxy
