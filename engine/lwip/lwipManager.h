// The userspace stack of the usual proxy modes: the process's lwIP interface
// "ho0" that every tun packet enters, accepting TCP, UDP and ICMP for any
// destination; three catch-all pcbs turn new connections, datagram flows and
// echoes into engine flows; the interface's output goes back to the device.
// Created shared, one per run; lwIP, its callbacks and the timers all run on
// the engine's loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/flow/dataProcessDelegator.h"

struct netif;
struct pbuf;
struct tcp_pcb;
struct udp_pcb;
struct raw_pcb;
struct ip_addr;
struct ip4_addr;
struct ip6_addr;

namespace boost::asio {
class io_context;
}

namespace dispatcher {
class DefaultDispatcher;
}

namespace hxproxy {

class AsioTimer;
class InputTransportBase;
class PacketFilter;
class ProcessVO;
class Session;

class LwipManager : public DataProcessDelegator, public std::enable_shared_from_this<LwipManager> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;

    // Code of every failure of initial.
    static constexpr int kInitialFailed = 201004;
    // Tun message types of the packets between the device and the stack.
    static constexpr uint32_t kPacketToDevice = 1;

    explicit LwipManager(IoContextPtr io);
    ~LwipManager() override;
    LwipManager(const LwipManager&) = delete;
    LwipManager& operator=(const LwipManager&) = delete;

    // Brings the interface, the catch-all pcbs and the timers up for the
    // game. Throws ExceptionBase (kInitialFailed) after undoing what it set
    // up; the manager must be held shared.
    void initial(uint32_t gameId) override;
    // Closes every flow and takes lwIP back down, leaving no pcb behind.
    // Only logs when not initialised.
    void deInitial() override;
    void recvFromTun(BufferPtr packet) override;

    void setMacShareMode(bool on) { m_isMacShareMode = on; }
    bool isMacShareMode() const { return m_isMacShareMode; }
    bool isInitialized() const { return m_isInitialized.load(); }
    uint64_t getLwipTicks() const { return m_lwipTicks.load(); }

    // Divert tag of a DNS request; may hand back a ready reply in `reply`.
    std::string dispatchDnsRequest(void* input, BufferPtr& reply);
    // Divert tag of an already resolved host; "tunnel" when nothing matches.
    std::string dispatchDomain(void* input);

    // lwIP's callbacks; `arg` is the manager.
    static int8_t tcpAcceptCallback(void* arg, struct tcp_pcb* pcb, int8_t err);
    static void udpRecv(void* arg, struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* address,
                        uint16_t port);
    static uint8_t icmpRecv(void* arg, struct raw_pcb* pcb, struct pbuf* p, const struct ip_addr* address);
    static int8_t netifInit(struct netif* netif);
    static int8_t netifOutputV4(struct netif* netif, struct pbuf* p, const struct ip4_addr* address);
    static int8_t netifOutputV6(struct netif* netif, struct pbuf* p, const struct ip6_addr* address);

private:
    void netifSetup(const char* address = nullptr);
    void tcpListenSetup();
    void udpSetup();
    void icmpSetup();
    void startTimers();
    void onLwipTimer();
    void onSecondTimer();
    int8_t netifOutput(struct pbuf* p);
    void closeAllFlows();
    // Undoes a failed initial: only what this manager added to lwIP.
    void undoSetup();
    void removePcbs();
    void removeLeftoverPcbs();
    static void stopTimer(const std::shared_ptr<AsioTimer>& timer);

    bool m_isMacShareMode = false;
    // The mac share mode's idle check of the shared device; started by that mode.
    std::shared_ptr<AsioTimer> m_deviceCheckTimer;
    std::string m_shareDeviceType;
    std::unique_ptr<struct netif> m_netif;
    bool m_netifAdded = false;
    struct tcp_pcb* m_tcpListenPcb = nullptr;
    struct udp_pcb* m_udpPcb = nullptr;
    struct raw_pcb* m_icmpPcb = nullptr;
    std::atomic<uint64_t> m_lwipTicks{0};
    std::shared_ptr<AsioTimer> m_lwipTimer;
    std::shared_ptr<AsioTimer> m_secondTimer;
    IoContextPtr m_ioContext;
    std::map<uint32_t, std::shared_ptr<Session>> m_sessions;
    std::shared_ptr<PacketFilter> m_packetFilter;
    std::atomic<bool> m_isInitialized{false};
    uint32_t m_gameId = 0;
    std::set<std::shared_ptr<InputTransportBase>> m_pendingInputs;
    std::unordered_map<std::string, std::string> m_resolvedHosts;
    std::shared_ptr<dispatcher::DefaultDispatcher> m_dispatcher;
    bool m_hasDispatcher = false;
    std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<ProcessVO>> m_processVOs;
};

}  // namespace hxproxy
