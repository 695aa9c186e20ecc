// The engine's UDP tunnel service: one per process, with its own thread and
// event loop. A negotiation per connect id keeps sets of parallel UDP
// connections to a relay (each set picks its connection by round-trip time
// and renews itself on a one-second cycle); tunnel clients registered under
// 16-bit ids send through them and receive what the relay sends back.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/udptunnel/pbOptionInfo.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class TunnelConnections;
class UdpTunnelClient;
class UdpTunnelConnection;

// What a connection set needs of the tunnel.
class UdpTunnelBase {
public:
    virtual std::shared_ptr<boost::asio::io_context> getIoContext() = 0;
    // Arms one receive on the connection's socket.
    virtual void readMessage(const std::shared_ptr<UdpTunnelConnection>& connection) = 0;
    // Whether the set is still the registry's one for its connect id and
    // address.
    virtual bool isRegistered(const TunnelConnections& set) = 0;

protected:
    ~UdpTunnelBase() = default;
};

// The connection sets of one connect id, by relay address.
class TunnelAreas : public std::enable_shared_from_this<TunnelAreas> {
public:
    std::map<std::string, std::shared_ptr<TunnelConnections>> sets;
};

class UdpTunnel;

// One negotiation: the connections a connect id asked for, the first three
// at once and the rest paced.
class TunnelControlSession : public std::enable_shared_from_this<TunnelControlSession> {
public:
    static constexpr int kAtOnce = 3;

    TunnelControlSession(const std::string& connectId, std::shared_ptr<boost::asio::io_context> io);
    ~TunnelControlSession();

    void createConnection(UdpTunnel& tunnel, uint16_t mtu, int32_t amount, const PbOptionInfo& option,
                          const std::string& serverIp, uint32_t serverPort);
    void stopPacing();
    int32_t getCount() const { return m_count; }

private:
    std::string m_connectId;
    std::shared_ptr<AsioTimer> m_timer;
    std::shared_ptr<boost::asio::io_context> m_io;
    int32_t m_count = 0;
    int32_t m_amount = 0;
};

class UdpTunnel final : public UdpTunnelBase, public std::enable_shared_from_this<UdpTunnel> {
public:
    using ConnectionList = std::vector<std::shared_ptr<UdpTunnelConnection>>;

    static constexpr int kRoundTicks = 61;
    static constexpr uint32_t kReceivePayload = 1500;
    static constexpr uint32_t kMaxIdDraws = 65535;
    // Sends waiting for the tunnel thread; more are dropped.
    static constexpr size_t kMaxQueuedSends = 65536;

    static std::shared_ptr<UdpTunnel> getInstance();

    UdpTunnel();
    ~UdpTunnel();

    void init();
    void stop();
    void clear();
    void startNegotiation(const std::string& connectId, uint16_t mtu, uint32_t count, const std::string& area,
                          const PbOptionInfo& option, const std::string& serverIp, uint32_t serverPort);
    void removeConnection(const std::string& connectId);
    // Drops the connect id's negotiation and connection sets: at once, or,
    // with `whenUnused`, once no client is registered under the id any more.
    void releaseNegotiation(const std::string& connectId, bool whenUnused);
    // The sessions sharing the process's one tunnel: the last to leave clears
    // and stops it. Not on the tunnel thread.
    void addUser();
    void removeUser();
    // Connect ids with a negotiation (asks the tunnel thread, waits at most
    // one second).
    std::vector<std::string> getNegotiationIds();
    // Whether the pair has a connection to carry traffic now; waits at most
    // one second for the tunnel thread to answer.
    bool sendMsgAndWait(const std::string& connectId, const std::string& serverIp);
    // Queues the packet for the tunnel thread, which sends it on the client's
    // bound connection or the preferred one of each set of the client's own
    // connect id and address. False (logged once) when the tunnel is not
    // running or the queue is full.
    bool sendMsg(const std::shared_ptr<UdpTunnelClient>& client, const std::string& connectId,
                 const std::string& serverIp, uint16_t id, BufferPtr packet);
    // A non-zero id, reserved and registered at once; 0 when the tunnel is not
    // running or every id of the pair is taken.
    uint16_t allocateTunnelId(const std::string& connectId, const std::string& serverIp,
                              const std::shared_ptr<UdpTunnelClient>& client);
    void freeTunnelId(const std::string& connectId, const std::string& serverIp, uint16_t id);
    // Unregisters the id only while `client` holds it (ids restart after
    // clear) and drops the client's callback on the tunnel thread. False
    // when the tunnel is not running, so no thread can call the callback.
    bool freeTunnelId(const std::string& connectId, const std::string& serverIp, uint16_t id,
                      const std::shared_ptr<UdpTunnelClient>& client);
    uint16_t generateSessionId();
    void closeConnection(const std::string& connectId, const std::string& serverIp, uint32_t connectionId);
    std::shared_ptr<UdpTunnelClient> getClientViaSessionID(const std::string& connectId,
                                                           const std::string& serverIp, uint16_t id);
    void tunningMtu(const std::string& connectId, const std::string& serverIp, uint32_t mtu);

    // Tunnel thread.
    void createConnection(uint16_t mtu, const std::string& connectId, const PbOptionInfo& option,
                          const std::string& serverIp, uint32_t serverPort);
    std::shared_ptr<ConnectionList> getConnections(const std::string& connectId, const std::string& serverIp,
                                                   int maxCount);
    uint32_t getCreatedCount(const std::string& connectId, const std::string& serverIp);
    uint32_t getTargetCount(const std::string& connectId, const std::string& serverIp);
    void setTargetCount(const std::string& connectId, const std::string& serverIp, uint32_t count);
    std::shared_ptr<TunnelConnections> findConnectionSet(const std::string& connectId,
                                                         const std::string& serverIp);
    int getTick() const { return m_tick; }
    int getRound() const { return m_round; }
    uint8_t getPhase() const { return m_phase; }

    std::shared_ptr<boost::asio::io_context> getIoContext() override;
    void readMessage(const std::shared_ptr<UdpTunnelConnection>& connection) override;
    bool isRegistered(const TunnelConnections& set) override;

    bool isRunning();
    bool onTunnelThread();

private:
    struct ClientKey {
        std::string connectId;
        std::string serverIp;
        uint16_t id = 0;
    };
    struct ClientKeyView {
        std::string_view connectId;
        std::string_view serverIp;
        uint16_t id = 0;
    };
    struct ClientKeyLess {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            if (a.connectId != b.connectId) return a.connectId < b.connectId;
            if (a.serverIp != b.serverIp) return a.serverIp < b.serverIp;
            return a.id < b.id;
        }
    };
    struct PendingSend {
        std::shared_ptr<UdpTunnelClient> client;
        BufferPtr packet;
    };

    static std::string keyText(std::string_view connectId, std::string_view serverIp, uint16_t id);

    // The connect id's sets, else those under the default area (m_mutex held).
    std::shared_ptr<TunnelAreas> chooseArea(const std::string& connectId);
    void runLoop(std::shared_ptr<boost::asio::io_context> io);
    void stopOnLoop();
    void clearOnLoop();
    void restartCycleTimer();
    void onTimer();
    void forEachSet(void (TunnelConnections::*operation)());
    void drainSends();
    void sendNow(const PendingSend& send);
    void onReadMessage(BufferPtr buffer, std::shared_ptr<UdpTunnelConnection> connection, size_t bytes);
    bool hasClientsOf(const std::string& connectId);
    void dropNegotiation(const std::string& connectId);

    // Guards the loop, its guard and thread, and the send queue: users reach
    // them from their own threads.
    std::mutex m_loopMutex;
    std::shared_ptr<void> m_workGuard;
    std::shared_ptr<boost::asio::io_context> m_ioContext;
    std::recursive_mutex m_mutex;
    std::shared_ptr<std::thread> m_thread;
    std::map<std::string, std::shared_ptr<TunnelAreas>> m_areas;
    std::map<ClientKey, std::shared_ptr<UdpTunnelClient>, ClientKeyLess> m_clients;
    std::shared_ptr<AsioTimer> m_cycleTimer;
    std::map<std::string, std::shared_ptr<TunnelControlSession>> m_negotiations;
    std::atomic<uint16_t> m_idCounter{0};
    int m_tick = 0;
    int m_round = 0;
    uint8_t m_phase = 0;
    std::string m_defaultArea;
    uint32_t m_defaultTargetCount = 0;
    uint32_t m_minMtu = 9999;
    std::atomic<bool> m_stopping{false};
    std::vector<PendingSend> m_sendQueue;
    std::vector<PendingSend> m_draining;
    bool m_drainPosted = false;
    std::atomic<bool> m_droppedLogged{false};
    // Released connect ids that wait for their last client (tunnel thread).
    std::set<std::string> m_retiring;
    // Held from a user's count check through the clear and stop it leads to,
    // so that a user joining meanwhile starts the tunnel afresh.
    std::mutex m_userMutex;
    int m_users = 0;
};

}  // namespace hxproxy
