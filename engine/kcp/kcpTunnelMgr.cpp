/*
 * Stores the tunnel's identity values for the getters and otherwise does nothing. The tuning and
 * option arguments go unused, run and stop are empty, sends return 0, and lookups report that no
 * link is bound.
 */
#include "engine/kcp/kcpTunnelMgr.h"

#include "engine/log/nuvixLog.h"

namespace hxproxy {

KcpTunnelMgr::KcpTunnelMgr(uint32_t gameId, const KcpTuning&, const std::string& connectId, uint16_t mtu,
                           const PbOptionInfo&, const std::string& serverIp, uint16_t serverPort,
                           uint32_t tunnelCount)
    : m_gameId(gameId),
      m_connectId(connectId),
      m_mtu(mtu),
      m_serverIp(serverIp),
      m_serverPort(serverPort),
      m_tunnelCount(tunnelCount) {}

KcpTunnelMgr::~KcpTunnelMgr() = default;

void KcpTunnelMgr::run(boost::asio::io_context&) {}

void KcpTunnelMgr::stop() {}

size_t KcpTunnelMgr::sendMsgOnNewStream(const BufferPtr&, const LinkPtr&) {
    return 0;
}

size_t KcpTunnelMgr::sendMsg(const BufferPtr&, const LinkPtr&) {
    HXLOG_DEBUG("KcpTunnelMgr invalid stream id 0");
    return 0;
}

// Always returns -1, since no link is ever bound.
int32_t KcpTunnelMgr::getSessionId(const LinkPtr& link) {
    HXLOG_INFO("KcpTunnelMgr::getSessionId client:%p not found", static_cast<void*>(link.get()));
    return -1;
}

void KcpTunnelMgr::unbindClient(const LinkPtr&) {}

void KcpTunnelMgr::onKcpTunnelResPacket(const BufferPtr&, uint16_t streamId) {
    // The map text is fixed as empty, since no stream is ever bound.
    HXLOG_DEBUG("KcpTunnelMgr::onKcpTunnelResPacket, streamId %d not found in m_streamId2Client map:%s",
                int(streamId), "{}");
}

}  // namespace hxproxy
