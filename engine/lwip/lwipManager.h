// The userspace stack of the usual proxy modes: the process's lwIP interface
// "ho0" that every tun packet enters, accepting TCP, UDP and ICMP for any
// destination; three catch-all pcbs turn new connections, datagram flows and
// echoes into engine flows; the interface's output goes back to the device.
// Created shared, one per run; lwIP, its callbacks and the timers all run on
// the engine's loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/session/dataProcessDelegator.h"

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
namespace boost::system {
class error_code;
}

namespace dispatcher {
class DefaultDispatcher;
class DeepCheckDispatcher;
}  // namespace dispatcher

namespace hxproxy {

class AsioTimer;
class CdnOptimizerDiverter;
class EndPointAdapter;
class HttpFilterDiverter;
class InputTransportBase;
class OutputTransportBase;
class PacketFilter;
class ProcessVO;
class RedirectManager;
class RedirectTcp;
class Session;
class TunRedirectManager;

class LwipManager : public DataProcessDelegator, public std::enable_shared_from_this<LwipManager> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;

    // Code of every failure of initial.
    static constexpr int kInitialFailed = 201004;
    // How long a TCP flow waits for the answer of its host's re-resolution
    // before it goes to the address it asked for (ticks of AsioClock).
    static constexpr int64_t kTcpResolveLimitTicks = 5 * 1024;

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
    // The stack copies each packet into a pbuf; a redirect rewrites it in place.
    bool copiesTunPackets() const override { return !m_tunRedirectManager; }

    bool isInitialized() const { return m_isInitialized.load(); }
    uint64_t getLwipTicks() const { return m_lwipTicks.load(); }

    // Decisions. checkDataHost and the dispatch below run on the loop;
    // handleDnsPacket and checkIp also on the redirect service's thread.
    //
    // The divert tag of one device packet (an IPv4 packet of `length` bytes);
    // empty for anything that is not a whole IPv4 packet. The input manager
    // owns the bytes: a DNS answer the filter rewrites is rewritten in them,
    // checksums included.
    std::string checkDataHost(const uint8_t* data, uint32_t length) override;
    // A DNS message (UDP payload) through the packet filter, which may
    // rewrite an answer in place, then the game's DNS dispatch.
    std::string handleDnsPacket(const uint8_t* data, uint32_t length) override;
    // The packet filter's route of a flow; `flag` marks the destination as
    // the game's. "tunnel" without a packet filter.
    std::string checkIp(std::shared_ptr<EndPointAdapter> source, std::shared_ptr<EndPointAdapter> destination,
                        uint32_t* value, bool flag) override;
    // The game's dispatcher; initial takes it from the divert configuration.
    void setDispatcher(std::shared_ptr<dispatcher::DefaultDispatcher> dispatcher);
    // The game dispatcher's tag of a DNS request: by `host`, or when it is
    // empty by the query in `packet` (may be null). "local" without one.
    std::string dispatchDnsRequest(const std::string& host, const BufferPtr& packet);
    // The game dispatcher's tag of a resolved host; "tunnel" without one.
    std::string dispatchDomain(const std::string& host);
    // Points a TCP flow at the HTTP-filter service or the CDN optimiser when
    // its host is theirs; `origin` then receives where it was going.
    void divertHost(uint32_t gameId, const std::string& host, const std::string& appProtocol,
                    const std::shared_ptr<EndPointAdapter>& destination,
                    std::shared_ptr<EndPointAdapter>& origin);
    void updateCdnOptimizer() override;
    void addHttpInterceptIps(const std::string& domain, const std::vector<uint32_t>& addresses,
                             const std::string& tag) override;
    // A DNS query for `domain` in a new buffer; null when none can be built.
    BufferPtr buildDnsQuery(const std::string& domain);

    // Flows' sessions, on the loop. A session under a key that is present
    // replaces the older one, which is released, unless the older flow still
    // runs with its output on another handle: it is then filed again.
    // Keys: an output's native handle (a socket, or what else names its flow)
    // as its 32-bit value; outputs without one get keys above that range.
    using SessionKey = uint64_t;
    void addSession(SessionKey key, std::shared_ptr<Session> session);
    // Stores a new flow's session under its output's native handle; an
    // output without one (-1) gets a key of its own, so it never replaces
    // another flow. Gives the key.
    SessionKey storeSession(const std::shared_ptr<Session>& session, OutputTransportBase& output);
    std::shared_ptr<Session> findSession(SessionKey key) const;

    // Flow operations shared by the TCP, UDP and ICMP flows.
    //
    // The output creator of a session whose flow needs an output towards a
    // further destination; empty when the intermediary has none.
    std::shared_ptr<OutputTransportBase> createOutputTransport(std::shared_ptr<EndPointAdapter> remote);
    // Hooks a new TCP flow of the game's damage meter to its mirror.
    void attachStarResonanceFlow(const std::shared_ptr<EndPointAdapter>& remote,
                                 const std::shared_ptr<Session>& session);
    // Hooks a new flow (not DNS) to the game's ping-traffic matcher.
    void attachPingTrafficMatcher(const std::shared_ptr<EndPointAdapter>& remote,
                                  const std::shared_ptr<EndPointAdapter>& local,
                                  const std::shared_ptr<Session>& session);
    size_t sessionCount() const { return m_sessions.size(); }
    // Once a second: stops timed-out sessions, and releases and forgets the
    // ones stopped earlier; at most m_sweepBatch per pass, resuming where
    // the last pass ended.
    void sweepSessions();
    // Bytes received by the "cn2_download" sessions: those the sweep removed
    // and the live ones. Wraps.
    uint32_t getCn2DownloadRecvBytes() override;
    // A UDP session's route for a further destination.
    std::string natSessionUpdate(const std::shared_ptr<EndPointAdapter>& source,
                                 const std::shared_ptr<EndPointAdapter>& destination);
    // A peer answered `asker` from an address another session of the same
    // protocol sent to: that session's input moves to `asker`. Every further
    // claimant is reported. True when an input moved.
    bool multiSessionNatUpdate(const std::shared_ptr<EndPointAdapter>& endpoint,
                               const std::shared_ptr<Session>& asker);

    // Origins of flows handed to local services, by the local port of the
    // service connection.
    std::shared_ptr<EndPointAdapter> getLocalPortEndPoint(uint32_t port);
    std::shared_ptr<EndPointAdapter> getRemoteEndPoint(uint16_t localPort) override;
    void deleteLocalPort(uint16_t localPort, bool remove, std::shared_ptr<EndPointAdapter> endpoint) override;

    // Mac share mode: only the shared device's flows are accelerated.
    using ShareDeviceAddressSource = std::function<std::string()>;
    void setMacShareMode(bool on) { m_isMacShareMode = on; }
    bool isMacShareMode() const { return m_isMacShareMode; }
    // Where the shared device's address text is read from (the tun input's
    // share settings); none means no device is configured.
    void setShareDeviceAddressSource(ShareDeviceAddressSource source) {
        m_shareDeviceSource = std::move(source);
    }
    // `source`: the packet's IPv4 source in network order.
    bool isShareDevice(uint32_t source);
    void recognizeShareDevice(const std::string& name);
    void reportShareDeviceState(bool connecting);
    void startDeviceCheck();
    const std::string& getShareDeviceType() const { return m_shareDeviceType; }

    // Runtime operations on the running flows, on the loop. The texts are
    // runtime operation messages {"operations": [{"type", "value"}]}.
    //
    // The packet filter applies the message; a new "block" rule then stops
    // the sessions of its protocol (and destination port, when given).
    bool setDivertOption(const std::string& operations) override;
    // "closeSessions" entries close by out tag, or with "ALL" by domain and
    // port; a "setDelayCamouflage" entry closes the ICMP sessions instead.
    void handleOperations(const std::string& operations) override;
    // Every ICMP flow of this manager is asked of m_gameId's sessions.
    void closeGameIcmpSessions(uint32_t gameId) override;
    // Tun messages 10 (off) and 11 (on): new flows take the flag too.
    void switchBasicFlow(bool on) override;
    // Tun message 15: every session stops; the sweep removes them later.
    void changeNetwork() override;
    // The stack keeps nothing of the specific-proxy settings.
    void updateSpecificProxy() override {}
    // Hands the text to the game's dispatcher from a posted handler; the
    // manager must be held shared. `gameId` is only logged.
    void activateDeepCheck(int32_t gameId, const std::string& value) override;

    // lwIP's callbacks; `arg` is the manager.
    static int8_t tcpAcceptCallback(void* arg, struct tcp_pcb* pcb, int8_t err);
    static void udpRecv(void* arg, struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* address,
                        uint16_t port);
    static uint8_t icmpRecv(void* arg, struct raw_pcb* pcb, struct pbuf* p, const struct ip_addr* address);
    static int8_t netifInit(struct netif* netif);
    static int8_t netifOutputV4(struct netif* netif, struct pbuf* p, const struct ip4_addr* address);
    static int8_t netifOutputV6(struct netif* netif, struct pbuf* p, const struct ip6_addr* address);

    // TCP flows, on the loop. Results are lwIP error codes: anything but
    // ERR_OK from the accept makes lwIP reset the connection.
    //
    // A connection the interface accepted, whatever its destination.
    int8_t tcpAccept(struct tcp_pcb* pcb);
    // Asks the deciders where the flow goes and creates its session; may
    // fill `host` from the names DNS answers taught.
    int8_t dispatchTcp(const std::shared_ptr<InputTransportBase>& input,
                       const std::shared_ptr<EndPointAdapter>& source,
                       const std::shared_ptr<EndPointAdapter>& destination, bool overridden,
                       const std::string& appProtocol, std::string& host);
    // ERR_OK once a session pairs the input with the intermediary's output;
    // `origin` is where a diverted flow was going.
    int8_t listenerTcpCreateSessionFunc(const std::shared_ptr<InputTransportBase>& input,
                                        const std::shared_ptr<EndPointAdapter>& destination,
                                        const std::shared_ptr<EndPointAdapter>& source,
                                        const std::shared_ptr<EndPointAdapter>& origin);
    // An input that waited for its first bytes knows the host and protocol:
    // the host may be resolved again along its DNS request's path first.
    void createTcpSessionCallback(const std::shared_ptr<EndPointAdapter>& destination,
                                  const std::shared_ptr<EndPointAdapter>& source, const std::string& host,
                                  const std::string& appProtocol,
                                  const std::shared_ptr<InputTransportBase>& input);
    size_t resolvedHostCount() const { return m_resolvedHosts.size(); }
    size_t pendingInputCount() const { return m_pendingInputs.size(); }

    // Tun redirect of TCP flows, on the loop: the flows' packets are
    // rewritten towards a listener of the system's stack and never enter
    // lwIP; each accepted connection becomes a RedirectTcp input.
    //
    // Opens the listener on the tun's second address (system-chosen port);
    // socket errors are thrown (boost::system::system_error).
    bool listenTunRedirectTcp();
    // Starts the one outstanding accept.
    void acceptTunRedirectTcp();
    // A redirected connection, decided and dispatched like a stack flow.
    void tcpAccept(const std::shared_ptr<EndPointAdapter>& source,
                   const std::shared_ptr<EndPointAdapter>& destination,
                   const std::shared_ptr<RedirectTcp>& input);
    // The listener's port (host order); 0 while there is none.
    uint16_t tunRedirectListenPort() const;
    // Failed accepts of the tun redirect listener since its last accepted
    // connection (each retried after a back-off).
    size_t tunRedirectAcceptFailures() const;
    const std::shared_ptr<TunRedirectManager>& getTunRedirectManager() const { return m_tunRedirectManager; }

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
    // Both expect m_mutex held: the teardown holds it while it drops the
    // filter and the dispatcher that the redirect service's thread uses.
    std::string handleDnsPacketLocked(const uint8_t* data, uint32_t length);
    std::string dispatchDnsRequestLocked(const std::string& host, const BufferPtr& packet);
    static std::string lookUpRoute(const std::shared_ptr<PacketFilter>& filter,
                                   const std::shared_ptr<EndPointAdapter>& source,
                                   const std::shared_ptr<EndPointAdapter>& destination, bool flag);
    // The game's records the per-packet host check reads, taken at initial.
    void readGameSwitches();
    void checkShareDeviceIdle();

    // Tun redirect.
    // The listener and the socket of its outstanding accept; the socket
    // types stay out of this header.
    struct TunRedirectAcceptor;
    // Step of initial: the listener and the redirect, unless the game's mode
    // or switches keep its TCP in lwIP. Undoes itself when it throws.
    void createTunRedirect();
    void closeTunRedirect();
    // True when the redirect took the packet (rewritten in place, or
    // emptied when dropped); it then never enters lwIP.
    bool redirectTunPacket(BufferPtr& packet);
    void onTunRedirectAccept(const boost::system::error_code& error,
                             const std::shared_ptr<TunRedirectAcceptor>& acceptor);

    // UDP flows.
    using LwipUdpPtr = std::shared_ptr<class LwipUdp>;
    using UdpEndPointPtr = std::shared_ptr<EndPointAdapter>;
    void udpAccept(struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* address, uint16_t port);
    // A pcb of its own for a new flow, bound to the destination lwIP left
    // in `listener` and connected to the application; null on failure.
    struct udp_pcb* allocateUdpClient(struct udp_pcb* listener, const struct ip_addr* address, uint16_t port);
    bool isNatOpenFlow(uint16_t sourcePort, uint16_t destinationPort) const;
    // (source, destination) of a new flow.
    std::pair<UdpEndPointPtr, UdpEndPointPtr> createUdpEndPoints(struct udp_pcb* pcb,
                                                                 struct udp_pcb* listener,
                                                                 const std::string& tag,
                                                                 const std::string& dnsName);
    // True when the flow's session exists.
    bool udpDispatch(const LwipUdpPtr& input, const UdpEndPointPtr& source, const UdpEndPointPtr& destination,
                     const BufferPtr& buffer);
    bool protocolFilterUdp(const LwipUdpPtr& input, const UdpEndPointPtr& source,
                           const UdpEndPointPtr& destination, const BufferPtr& buffer);
    bool listenerUdpCreateSessionFunc(const LwipUdpPtr& input, const UdpEndPointPtr& source,
                                      const UdpEndPointPtr& destination, const BufferPtr& buffer,
                                      const std::shared_ptr<dispatcher::DeepCheckDispatcher>& deepCheck);

    // TCP flows.
    // A re-resolution of a sniffed host: the query sent and the flow that
    // waits for its answer.
    struct TcpResolve;
    // Names resolved along their DNS request's path; cleared when full.
    static constexpr size_t kMaxResolvedHosts = 4096;
    int8_t acceptTcp(struct tcp_pcb* pcb, std::shared_ptr<InputTransportBase>& input);
    std::shared_ptr<InputTransportBase> makeTcpInput(struct tcp_pcb* pcb, const std::string& type,
                                                     const std::string& replacementHost);
    // A TCP input left without a session is shut down from the loop, outside
    // lwIP's callbacks; until then it waits in the pending set, where a
    // teardown finds it.
    void retireTcpInput(const std::shared_ptr<InputTransportBase>& input);
    // Forgets the waiting inputs whose connection has ended.
    void dropClosedPendingInputs();
    void dispatchResolvedTcp(const std::shared_ptr<InputTransportBase>& input,
                             const std::shared_ptr<EndPointAdapter>& source,
                             const std::shared_ptr<EndPointAdapter>& destination,
                             const std::string& appProtocol, std::string host);
    void reanalyzeTcpHost(const std::shared_ptr<InputTransportBase>& input,
                          const std::shared_ptr<EndPointAdapter>& destination,
                          const std::shared_ptr<EndPointAdapter>& source, const std::string& host,
                          const std::string& appProtocol, const std::string& tag);
    void onTcpResolveReply(TcpResolve& resolve, const BufferPtr& reply);
    void onTcpResolveTimeout(TcpResolve& resolve);
    // The end of a re-resolution, answered or not: the flow is dispatched
    // unless its connection ended meanwhile.
    void finishTcpResolve(TcpResolve& resolve, const std::shared_ptr<InputTransportBase>& input);
    void rememberResolvedHost(const std::string& host, const std::string& address);
    void recheckTcpDestination(const std::shared_ptr<EndPointAdapter>& source,
                               const std::shared_ptr<EndPointAdapter>& destination);

    // ICMP flows.
    uint8_t icmpAccept(struct raw_pcb* pcb, struct pbuf* p, const struct ip_addr* source);
    // The flow's own raw pcb for the message's destination, source and
    // identifier; null, with the message freed, when none can be had.
    struct raw_pcb* allocateIcmpClient(struct raw_pcb* catchAll, struct pbuf* p,
                                       const struct ip_addr* source);
    // (source, destination): both carry the pinged address.
    std::pair<std::shared_ptr<EndPointAdapter>, std::shared_ptr<EndPointAdapter>> createIcmpEndPoints(
        struct raw_pcb* pcb, const std::string& tag);
    bool icmpDispatch(const std::shared_ptr<InputTransportBase>& input,
                      const std::shared_ptr<EndPointAdapter>& source,
                      const std::shared_ptr<EndPointAdapter>& destination, const BufferPtr& buffer);
    bool createIcmpSession(const std::shared_ptr<InputTransportBase>& input,
                           const std::shared_ptr<EndPointAdapter>& destination,
                           const std::shared_ptr<EndPointAdapter>& source, const BufferPtr& buffer);
    // The camouflage delay (ms) of an IPv4 destination, when a ruler gives one.
    bool getIcmpDelay(const std::shared_ptr<EndPointAdapter>& destination, uint32_t& delay);

    // Runtime operations.
    void stopBlockedSessions(uint8_t protocol, uint16_t port);
    void closeIcmpSessions();

    // Keys of sessions whose output has no handle: above every 32-bit one.
    static constexpr SessionKey kFirstOwnKey = SessionKey{1} << 32;
    SessionKey m_nextOwnKey = kFirstOwnKey;
    bool m_isMacShareMode = false;
    uint32_t m_shareDeviceIp = 0;
    // The mac share mode's idle check of the shared device; started by that mode.
    std::shared_ptr<AsioTimer> m_deviceCheckTimer;
    bool m_deviceCheckWaiting = false;
    // AsioClock ticks (steady, and moved by tests in manual time); the
    // minimum while the device is not seen.
    static constexpr int64_t kNeverSeen = std::numeric_limits<int64_t>::min();
    int64_t m_lastDeviceActive = kNeverSeen;
    std::string m_shareDeviceType;
    ShareDeviceAddressSource m_shareDeviceSource;
    bool m_shareAddressRefused = false;
    std::unique_ptr<struct netif> m_netif;
    bool m_netifAdded = false;
    struct tcp_pcb* m_tcpListenPcb = nullptr;
    struct udp_pcb* m_udpPcb = nullptr;
    struct raw_pcb* m_icmpPcb = nullptr;
    std::atomic<uint64_t> m_lwipTicks{0};
    std::shared_ptr<AsioTimer> m_lwipTimer;
    std::shared_ptr<AsioTimer> m_secondTimer;
    uint64_t m_sweepCursor = 0;
    uint32_t m_sweepBatch = 100;
    IoContextPtr m_ioContext;
    std::map<SessionKey, std::shared_ptr<Session>> m_sessions;
    std::shared_ptr<PacketFilter> m_packetFilter;
    std::atomic<bool> m_isBasicFlow{false};
    std::unordered_map<uint32_t, std::shared_ptr<EndPointAdapter>> m_localPortEndPoints;
    std::atomic<bool> m_isInitialized{false};
    uint32_t m_cn2DownloadBytes = 0;
    uint32_t m_gameId = 0;
    uint32_t m_accMode = 0;
    bool m_icmpOpen = false;
    std::set<std::shared_ptr<InputTransportBase>> m_pendingInputs;
    std::unordered_map<std::string, std::string> m_resolvedHosts;
    std::shared_ptr<dispatcher::DefaultDispatcher> m_dispatcher;
    bool m_hasDispatcher = false;
    std::mutex m_mutex;
    std::shared_ptr<CdnOptimizerDiverter> m_cdnOptimizerDiverter;
    std::shared_ptr<HttpFilterDiverter> m_httpFilterDiverter;
    std::map<uint32_t, std::shared_ptr<ProcessVO>> m_processVOs;

    // Local redirect service: exists once a start configuration named a
    // redirect address and port; brought up by initial, down by deInitial,
    // swept by the second timer.
    void createRedirectManager();
    std::shared_ptr<RedirectManager> m_redirectManager;
    // Tun redirect: from initial until deInitial.
    std::shared_ptr<TunRedirectAcceptor> m_tunRedirectAcceptor;
    std::shared_ptr<TunRedirectManager> m_tunRedirectManager;
    // The listener's port while it exists, 0 otherwise; the per-packet host
    // check reads it without a system call.
    uint16_t m_tunRedirectPort = 0;
};

}  // namespace hxproxy
