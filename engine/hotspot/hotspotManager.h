// The packet-processing component of the LAN-sharing modes: LAN devices
// behind the Mac's Internet Sharing reach it through acceptors and listeners
// on the sharing bridge, and each of their flows becomes an engine session.
// It also recognises a console on the LAN and, in manager mode 16, runs the
// process-wide userspace stack whose output goes to the control sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/flow/uploadEvent.h"
#include "engine/session/dataProcessDelegator.h"
#include "engine/session/flowListener.h"

namespace boost::asio {
class io_context;
}

namespace dispatcher {
class DefaultDispatcher;
class DeepCheckDispatcher;
}

namespace hxproxy {

class AsioTimer;
class HotspotConfigMgr;
class HotspotUdpListener;
class OutputTransportBase;
class InputTransportBase;
class P2pTunnelManager;
class PacketFilter;
class RedirectTcp;
class Session;
struct HostDnsQuery;

class HotspotManager : public DataProcessDelegator, public std::enable_shared_from_this<HotspotManager> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;

    // Scan for a game id, and the console-check tick, in 1/1024 s.
    static constexpr int64_t kScanTicks = 1024;
    static constexpr int64_t kNsCheckTicks = 1023;
    // Ticks of LAN silence after which a console counts as gone.
    static constexpr uint64_t kNsAliveTicks = 600;
    // Sessions the console-check tick examines at most.
    static constexpr uint32_t kSweepBatch = 100;

    // The upload callback is kept for the engine core's sake; reports go
    // through the process-wide event upload.
    HotspotManager(IoContextPtr io, UploadCallback uploadCallback);
    ~HotspotManager() override;
    HotspotManager(const HotspotManager&) = delete;
    HotspotManager& operator=(const HotspotManager&) = delete;

    // DataProcessDelegator
    void initial(uint32_t gameId) override;
    void deInitial() override;
    bool initGameFilter(const std::string& config) override;
    bool setDivertOption(const std::string& operations) override;
    void switchBasicFlow(bool on) override;
    std::string checkIp(std::shared_ptr<EndPointAdapter> source, std::shared_ptr<EndPointAdapter> destination,
                        uint32_t* value, bool flag) override;
    // The sharing tun is up: opens the LAN side once a game id is known.
    bool tunConnected() override;

    void startHotspot();
    void stopSessionsByDivertOption(const std::string& text);

    // Console recognition.
    void checkNsConnected(const std::string& userAgent, const std::string& hostName);
    void checkNsDisconnected();
    void refreshNsAlive();
    static std::string buildNsInfo(bool isUp, const std::string& hostName, const std::string& userAgent);

    // Flow facets; the LAN TCP and UDP flows fill them.
    void configHttpServerAcceptor();
    void config_tcp_server_acceptor();
    void configUdpListener();

    // LAN UDP side.
    using UdpEndpointPtr = std::shared_ptr<boost::asio::ip::udp::endpoint>;
    using EndPointPtr = std::shared_ptr<EndPointAdapter>;
    // Relay addresses outside the settings collected at most, and listeners
    // opened for detected relay endpoints per start: LAN devices choose
    // what they put in their STUN messages.
    static constexpr size_t kMaxUnknownRelayServers = 64;
    static constexpr uint32_t kMaxDetectedRelayListeners = 32;

    // Opens one bridge listener; false when it did not start.
    bool configUdpListener(const std::string& address, uint32_t port, bool listenTimeout);
    // The value of an XOR-PEER-ADDRESS attribute (8 bytes) and the cookie.
    void decodeRelayServer(const uint8_t* value, uint32_t magicCookie);
    void udpAcceptCallback(const std::shared_ptr<HotspotUdpListener>& listener, BufferPtr buffer,
                           const UdpEndpointPtr& source, const UdpEndpointPtr& destination);
    bool sendByListener(const UdpEndpointPtr& from, const BufferPtr& buffer, const UdpEndpointPtr& to,
                        uint64_t& sent);
    static std::string getEndpointKey(const UdpEndpointPtr& endpoint, bool isUdp);
    bool forwardToUdpSession(const BufferPtr& buffer, const UdpEndpointPtr& source,
                             const UdpEndpointPtr& destination);
    void startDispatchUdp(const std::shared_ptr<InputTransportBase>& input, const EndPointPtr& source,
                          const EndPointPtr& destination, const BufferPtr& buffer);
    void createUdpSession(const std::shared_ptr<InputTransportBase>& input, const EndPointPtr& source,
                          const EndPointPtr& destination, const BufferPtr& buffer,
                          const std::shared_ptr<dispatcher::DeepCheckDispatcher>& deepCheck);
    std::shared_ptr<OutputTransportBase> createOutputCallback(const EndPointPtr& destination);
    std::string udpDivertCallback(const EndPointPtr& source, const EndPointPtr& destination);
    bool updateNatSession(const EndPointPtr& remote, const std::shared_ptr<Session>& session);
    static std::string buildRelayServerInfo(const std::set<std::string>& addresses);

    size_t udpListenerCount() const { return m_udpListeners.size(); }
    size_t udpFlowCount() const { return m_udpFlows.size(); }
    std::shared_ptr<HotspotUdpListener> getUdpListener(const std::string& key) const;
    const std::set<std::string>& unknownRelayServers() const { return m_unknownRelayServers; }
    const std::set<std::string>& startedRelayServers() const { return m_startedRelayServers; }

    // LAN TCP side. Every acceptor is tied to the bridge; an accept error
    // other than the acceptor's closing re-arms it after this long (~100 ms).
    static constexpr int64_t kAcceptRetryTicks = 102;
    static constexpr int kListenBacklog = 128;
    // Names and IP texts remembered at most; the table starts over past it.
    static constexpr size_t kMaxDomainIps = 4096;
    // A LAN connection waits this long (~5 s) for the answer to its lookup.
    static constexpr int64_t kHostDnsTimeoutTicks = 5120;
    static constexpr size_t kDnsSessionKeyLength = 10;

    void startAccept(uint32_t acceptorId);
    void EnableProxyModeDns(const EndPointPtr& source, const EndPointPtr& destination,
                            const std::shared_ptr<RedirectTcp>& input, uint32_t acceptorId);
    void createTcpSessionCallback(const EndPointPtr& destination, const EndPointPtr& source,
                                  const std::string& host, std::string applicationProtocol,
                                  const std::shared_ptr<InputTransportBase>& input);
    void startDispatchTcp(const std::shared_ptr<InputTransportBase>& input, const EndPointPtr& source,
                          const EndPointPtr& destination, const std::string& applicationProtocol,
                          std::string host);
    void createTcpSession(const std::shared_ptr<InputTransportBase>& input, const EndPointPtr& source,
                          const EndPointPtr& destination);
    void UploadEventListenAddressInfo(const std::string& address, uint16_t port);
    static std::string buildListenAddressInfo(const std::string& address, uint16_t port);

    // LAN names resolved through a query of our own.
    void resolveHostByDns(const std::shared_ptr<InputTransportBase>& input, const EndPointPtr& source,
                          const EndPointPtr& destination, const std::string& applicationProtocol,
                          const std::string& domain);
    void onHostDnsResponse(const std::shared_ptr<HostDnsQuery>& query, const BufferPtr& reply);
    BufferPtr buildDnsQuery(const std::string& domain);
    std::string dispatchDnsDomain(const std::string& domain);
    std::string matchDnsDomain(const std::string& domain);
    // Letters and digits from the system's CSPRNG.
    static std::string generateRandomKey(size_t length);

    // LAN TCP state, for tests; loop thread.
    // The port the HTTP acceptor listens on, 0 without one.
    uint16_t httpAcceptorPort() const;
    const std::string& httpServerIp() const { return m_httpServerIp; }
    size_t acceptorCount() const { return m_acceptors.size(); }
    uint16_t acceptorPort(uint32_t acceptorId) const;
    size_t pendingInputCount() const { return m_pendingInputs.size(); }
    size_t hostQueryCount() const { return m_hostQueries.size(); }
    size_t domainIpCount() const { return m_domainIps.size(); }
    // The remembered address of a name or IP text, host order; 0 when none.
    uint32_t domainIp(const std::string& domain) const;

    // Each packet the stack's interface sends (manager mode 16).
    int8_t netifOutput(const BufferPtr& buffer);

    // Files a LAN flow's session under its key; a session already filed
    // there is closed.
    void addSession(const std::string& key, std::shared_ptr<Session> session);

    // State, for the engine core and tests; loop thread.
    uint32_t getGameId() const { return m_gameId; }
    uint32_t getModeType() const { return m_modeType; }
    bool getBasicFlow() const { return m_basicFlow.load(); }
    bool isNsUp() const { return m_nsIsUp; }
    uint64_t getNsDownCount() const { return m_nsDownCount; }
    size_t sessionCount() const { return m_sessions.size(); }
    bool hasSession(const std::string& key) const { return m_sessions.count(key) != 0; }
    bool hasScanTimer() const { return static_cast<bool>(m_scanTimer); }
    bool hasNsCheckTimer() const { return static_cast<bool>(m_nsCheckTimer); }
    bool hasSettings() const { return static_cast<bool>(m_hotspotConfigMgr); }
    bool hasPacketFilter() const { return static_cast<bool>(m_packetFilter); }
    bool hasP2pTunnel() const { return static_cast<bool>(m_p2pTunnelManager); }
    bool isDeInitialized() const { return m_stopped; }
    // How many times the LAN side was opened.
    uint32_t startCount() const { return m_startCount; }

private:
    void checkModeType();
    void initDivertConfig();
    void lwipStackInit();
    void startNsCheckTimer();
    void startScanTimer();
    void onNsCheckTick();
    void sweepSessions();
    // Drops the UDP flow entries of sessions that left the table.
    void forgetUdpFlows(const std::vector<std::shared_ptr<Session>>& dropped);
    void stopUdpListeners();
    std::shared_ptr<boost::asio::ip::tcp::acceptor> openAcceptor(
        const boost::asio::ip::tcp::endpoint& endpoint, uint32_t acceptorId);
    void onAccept(uint32_t acceptorId, const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor,
                  const std::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                  const boost::system::error_code& error);
    void acceptConnection(uint32_t acceptorId, const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);
    void retryAccept(uint32_t acceptorId, const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);
    bool isRefusedDestination(const EndPointAdapter& destination) const;
    void dropTcpInput(const std::shared_ptr<InputTransportBase>& input);
    // Lets go of waiting connections that ended before their first bytes.
    void dropClosedPendingInputs();
    void rememberDomainIp(const std::string& domain, uint32_t address);
    void finishHostQuery(const std::shared_ptr<HostDnsQuery>& query);
    void onHostDnsTimeout(const std::shared_ptr<HostDnsQuery>& query);
    void stopHostQueries();
    void stopTcpSide();

    UploadCallback m_uploadCallback;
    uint32_t m_gameId = 0;
    IoContextPtr m_ioContext;
    std::atomic<bool> m_basicFlow{false};
    std::shared_ptr<AsioTimer> m_scanTimer;
    std::shared_ptr<HotspotConfigMgr> m_hotspotConfigMgr;
    std::unordered_map<std::string, std::shared_ptr<Session>> m_sessions;
    std::unordered_map<uint32_t, std::shared_ptr<boost::asio::ip::tcp::acceptor>> m_acceptors;
    std::string m_httpServerIp;
    std::unordered_set<std::string> m_tcpListenerIps;
    std::unordered_set<std::string> m_udpListenerIps;
    std::unordered_map<std::string, std::shared_ptr<HotspotUdpListener>> m_udpListeners;
    // The same listeners and the LAN UDP flows by binary IPv4 address and
    // port, so that a datagram or a reply builds no key text.
    std::unordered_map<uint64_t, std::shared_ptr<HotspotUdpListener>> m_udpListenerIndex;
    std::unordered_map<uint64_t, std::weak_ptr<Session>> m_udpFlows;
    uint32_t m_detectedRelayListeners = 0;
    std::set<std::string> m_relayServerIps;
    std::set<std::string> m_startedRelayServers;
    std::set<std::string> m_unknownRelayServers;
    std::set<std::shared_ptr<InputTransportBase>> m_pendingInputs;
    std::unordered_map<std::string, uint32_t> m_domainIps;
    std::shared_ptr<PacketFilter> m_packetFilter;
    std::shared_ptr<dispatcher::DefaultDispatcher> m_dispatcher;
    bool m_hasDispatcher = false;
    uint32_t m_modeType = 16;
    bool m_nsIsUp = false;
    uint64_t m_nsDownCount = 0;
    std::shared_ptr<AsioTimer> m_nsCheckTimer;
    std::shared_ptr<P2pTunnelManager> m_p2pTunnelManager;
    // Accept re-arms after an error, by acceptor id.
    std::unordered_map<uint32_t, AcceptRetry> m_acceptRetries;
    // Lookups under way, by the key their session is filed under.
    std::unordered_map<std::string, std::shared_ptr<HostDnsQuery>> m_hostQueries;

    // Set by deInitial: late completions, tun reports and flow callbacks
    // then touch nothing.
    bool m_stopped = false;
    std::string m_sweepCursor;
    uint32_t m_startCount = 0;
};

}  // namespace hxproxy
