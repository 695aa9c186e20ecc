// One game's multi-link UDP sockets carried over a small pool of KCP tunnel
// connections to one relay node: each socket gets a stream id with its
// connect message and sends every frame on it; every packet goes on the
// live connection with the lowest average round-trip time. Once a second
// the manager keeps the pool at its target size, moves silent, slow and
// failing connections out, and now and then adds a spare one to find a
// better path. Everything runs on the run context's loop; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/kcp/kcpTunnelClient.h"
#include "engine/udptunnel/pbOptionInfo.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class KcpVO;
class UdpTunnelKcpConnection;

class KcpTunnelMgr : public std::enable_shared_from_this<KcpTunnelMgr> {
public:
    using LinkPtr = std::shared_ptr<KcpTunnelClient>;
    using ConnectionPtr = std::shared_ptr<UdpTunnelKcpConnection>;
    using ConnectionList = std::vector<ConnectionPtr>;

    static constexpr size_t kMaxBoundStreams = 1000;
    static constexpr uint32_t kUnknownStream = 0xFFFFFFFF;
    static constexpr int kCycleTicks = 61;
    static constexpr uint64_t kRecreateGapMs = 1001;
    static constexpr uint32_t kRetiredSilenceMs = 30000;
    static constexpr uint32_t kPickSilenceMs = 10000;
    // Bytes of a packet for an unknown stream that reach the debug log.
    static constexpr size_t kDumpBytes = 64;

    KcpTunnelMgr(uint32_t gameId, std::shared_ptr<KcpVO> settings, const std::string& guid, int32_t mtu,
                 const PbOptionInfo& option, const std::string& nodeIp, uint32_t nodePort,
                 uint32_t tunnelConnectionCount);
    ~KcpTunnelMgr();
    KcpTunnelMgr(const KcpTunnelMgr&) = delete;
    KcpTunnelMgr& operator=(const KcpTunnelMgr&) = delete;

    void run(const std::shared_ptr<boost::asio::io_context>& context);
    void stop();
    // Stops once no link is bound to a stream any more (at once when none
    // is): the flows of a replaced manager keep it until they close.
    void stopWhenUnused();

    bool isKcpTunnelAvailable();
    // The frame's size, whatever happened.
    uint32_t sendMsgOnNewStream(const BufferPtr& frame, const LinkPtr& link);
    // The frame's size when a connection took it, else 0.
    uint32_t sendMsg(const BufferPtr& frame, const LinkPtr& link);
    // The link's stream id, or kUnknownStream (logged).
    uint32_t getSessionId(const LinkPtr& link);
    void unbindClient(const LinkPtr& link);
    // The receive callback of every connection.
    void onKcpTunnelResPacket(const BufferPtr& packet, uint16_t streamId);

    uint32_t getGameId() const { return m_gameId; }
    const std::string& getGuid() const { return m_guid; }
    int32_t getMtu() const { return m_mtu; }
    const std::string& getNodeIp() const { return m_nodeIp; }
    uint32_t getNodePort() const { return m_nodePort; }
    uint32_t getTunnelConnectionCount() const { return m_tunnelConnectionCount; }
    const ConnectionList& connections() const { return m_connectionList; }
    const ConnectionList& retired() const { return m_retiredList; }
    size_t boundStreams() const { return m_streamId2Client.size(); }
    int getTick() const { return m_tick; }
    int getCycle() const { return m_cycle; }
    bool isRunning() const { return m_runContext != nullptr; }

    // The timer's work, one call a second; public for tests in virtual time.
    void onTimer();
    uint32_t aliveCount() const;

private:
    void start();
    void createConnection();
    void checkTunnelIsEnough(bool withSpare);
    void retireHighestRttConnection();
    void cleanRetired();
    void checkTunnelIsZombie();
    ConnectionPtr pickConnectionByRtt(bool low);
    void createNewConnectionWhenSendFailed();
    uint32_t sendMsgByLowRtt(const BufferPtr& frame, uint16_t streamId);
    void bindSteamIdToClient(uint16_t streamId, const LinkPtr& link);
    uint16_t newStreamId();
    void retire(const ConnectionPtr& connection);

    uint32_t m_gameId;
    std::shared_ptr<KcpVO> m_settings;
    std::string m_guid;
    int32_t m_mtu;
    PbOptionInfo m_option;
    std::string m_nodeIp;
    uint32_t m_nodePort;
    std::shared_ptr<boost::asio::io_context> m_runContext;
    std::shared_ptr<AsioTimer> m_timer;
    int m_tick = 0;
    int m_cycle = 0;
    bool m_toggle = false;
    uint32_t m_tunnelConnectionCount;
    ConnectionList m_connectionList;
    ConnectionList m_retiredList;
    std::unordered_map<uint16_t, LinkPtr> m_streamId2Client;
    // The stream each bound link sends on, so that a send finds it at once.
    std::unordered_map<const KcpTunnelClient*, uint16_t> m_client2StreamId;
    uint64_t m_lastCreation = 0;
    bool m_createdOnFailure = false;
    bool m_stopWhenUnused = false;
};

}  // namespace hxproxy
