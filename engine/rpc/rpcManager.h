// The packet-processing component of RPC mode: no packet comes from the tun;
// another local process hands each flow over two loopback sockets at the
// configured "rpc" address and port. A TCP flow arrives as its own
// connection (an RpcTcp) that starts with the RPC header, or after a bind
// request on the UDP socket that named its source port and destination;
// datagram peers of the UDP socket get one relay each (RpcProxyBase).
//
// The manager types each flow (host override, route look-up or the game's
// dispatcher, protocol action, HTTP-filter and CDN-optimizer diversion),
// asks the intermediary for its output and files the session under the
// output's descriptor. A one-second tick advances the engine's tick counter
// and sweeps 100 sessions of each table a pass, the relays, and the
// connections that never got a flow (10 ticks).
//
// Only loopback is served: a configured address elsewhere fails initial,
// senders and peers from elsewhere are dropped.
//
// Everything runs on the engine's loop. Create it shared; deInitial ends its
// working life and breaks every reference cycle through it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/common/buffer.h"
#include "engine/rpc/rpcTcp.h"
#include "engine/session/dataProcessDelegator.h"
#include "engine/session/flowListener.h"

namespace dispatcher {
class DeepCheckDispatcher;
class DefaultDispatcher;
}  // namespace dispatcher

namespace hxproxy {

class AsioTimer;
class CdnOptimizerDiverter;
class EndPointAdapter;
class HttpFilterDiverter;
class InputTransportBase;
class OutputTransportBase;
class PacketFilter;
class RpcProxyBase;
class RpcTcp;
class Session;

class RpcManager : public DataProcessDelegator, public std::enable_shared_from_this<RpcManager> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    using EndPointPtr = std::shared_ptr<EndPointAdapter>;
    using TcpEndpoint = boost::asio::ip::tcp::endpoint;
    using UdpEndpoint = boost::asio::ip::udp::endpoint;
    // A local peer: its address and port.
    using PeerKey = std::pair<boost::asio::ip::address, uint16_t>;
    // Orders peers by port first, so that the peers of one port are neighbours.
    struct PortFirst {
        bool operator()(const PeerKey& a, const PeerKey& b) const {
            return a.second != b.second ? a.second < b.second : a.first < b.first;
        }
    };
    // Sessions are keyed by their output's descriptor; outputs without one
    // get keys above every descriptor.
    using SessionKey = uint64_t;
    using SessionTable = std::map<SessionKey, std::shared_ptr<Session>>;

    static constexpr uint32_t kAgingBatch = 100;
    static constexpr int kListenBacklog = 128;
    static constexpr int64_t kAgingTicks = 1024;
    // A connection or bind entry still without a flow this many ticks after
    // it was registered is closed.
    static constexpr uint64_t kPendingInputTicks = 10;
    // An accept that failed for want of descriptors or memory is retried
    // after about 100 ms.
    static constexpr int64_t kAcceptRetryTicks = 102;
    // Datagram peers served at once; a new peer beyond is dropped.
    static constexpr size_t kMaxUdpPeers = 4096;
    // Datagrams taken from the UDP socket per wake-up before others run.
    static constexpr int kReadBatch = 64;
    // Hosts whose tunnel answer is remembered; the oldest goes first.
    static constexpr size_t kMaxHostIps = 4096;

    // A new datagram flow: its output, its input and the deep-check
    // dispatcher the game's dispatcher chose; all empty when refused.
    struct RpcUdpFlow {
        std::shared_ptr<OutputTransportBase> output;
        std::shared_ptr<InputTransportBase> input;
        std::shared_ptr<dispatcher::DeepCheckDispatcher> deepCheck;
    };
    using TransportPair =
        std::pair<std::shared_ptr<OutputTransportBase>, std::shared_ptr<InputTransportBase>>;

    RpcManager(IoContextPtr io, uint32_t gameId);
    ~RpcManager() override;
    RpcManager(const RpcManager&) = delete;
    RpcManager& operator=(const RpcManager&) = delete;

    // DataProcessDelegator.
    void recvFromTun(BufferPtr packet) override;
    // Opens the listener and the UDP socket, starts the tick and reports
    // kRpcInputUp; a failure is logged and reported as kRpcInputError, never
    // thrown.
    void initial(uint32_t gameId) override;
    void deInitial() override;
    // Ends every flow and forgets what they taught, keeping the sockets: a
    // fuzzer starts each input afresh without the cost of new ports.
    void resetFlows();
    bool initGameFilter(const std::string& divertConfig) override;
    bool addDivertConfig(const std::string& divertConfig) override;
    bool deleteDivertConfig(const std::string& divertConfig) override;
    bool setDivertOption(const std::string& operations) override;
    void handleOperations(const std::string& operations) override;
    // Ends the game's ICMP echo flows; each peer's next echo makes its flow
    // again.
    void closeGameIcmpSessions(uint32_t gameId) override;
    uint32_t getCn2DownloadRecvBytes() override;
    void switchBasicFlow(bool on) override;
    // `value`, when given, is the game id in and out.
    std::string checkIp(std::shared_ptr<EndPointAdapter> source, std::shared_ptr<EndPointAdapter> destination,
                        uint32_t* value, bool flag) override;
    std::shared_ptr<EndPointAdapter> getRemoteEndPoint(uint16_t localPort) override;
    void deleteLocalPort(uint16_t localPort, bool remove, std::shared_ptr<EndPointAdapter> remote) override;
    void updateCdnOptimizer() override;
    void activateDeepCheck(int32_t gameId, const std::string& value) override;

    // Divert tag of a flow from the game's packet filter, or the default
    // game's (then `gameId` is changed to it); "block" when neither has one.
    std::string checkIp(const EndPointPtr& source, const EndPointPtr& destination, uint32_t& gameId,
                        bool flag);
    // Divert tag of a queried domain; "local" without a filter.
    std::string checkDomain(const std::string& domain, uint32_t gameId);
    // Divert tag of a DNS message (the bytes may be rewritten in place);
    // "block" without a filter. The endpoint form lets an answer rewrite
    // the flow's destination.
    std::string checkDns(uint8_t* data, uint32_t length, uint16_t port, uint32_t& gameId);
    std::string checkDns(uint8_t* data, uint32_t length, uint32_t& gameId, const EndPointPtr& destination);
    // Offers a DNS message to every game's filter.
    void checkDnsResponse(uint8_t* data, uint32_t length);

    void initialFilter(uint32_t gameId);
    // True when the game's configuration brought a dispatcher that is there.
    bool isDispatcherEnabledByGameId(uint32_t gameId);
    // The accept decision of an RPC TCP connection. With the game's
    // proxy-mode DNS switch on, the connection sniffs its first payload and
    // calls createTcpSessionCallback.
    bool asioTcpConnectCallBack(const std::shared_ptr<TcpEndpoint>& destination, uint16_t port,
                                uint32_t gameId, uint8_t isGame, const std::shared_ptr<RpcTcp>& connection);
    // A sniffed flow: its host is typed by the game's DNS rules and, when it
    // goes through the tunnel, resolved there (once, then remembered) before
    // the flow is dispatched to the answer. A flow left without a session is
    // closed.
    void createTcpSessionCallback(const std::string& host, const std::string& appProtocol,
                                  const std::shared_ptr<RpcTcp>& input, const EndPointPtr& destination);
    // Types the flow and makes its session: false when no session could be
    // made; true with no session when the dispatcher ended the flow.
    bool startDispatchTcp(const EndPointPtr& destination, const std::shared_ptr<InputTransportBase>& input,
                          const std::string& appProtocol, std::string host);
    bool createTcpSession(const EndPointPtr& destination, const std::shared_ptr<InputTransportBase>& input,
                          const EndPointPtr& original);
    void specialDivert(uint32_t gameId, const std::string& host, const std::string& appProtocol,
                       const EndPointPtr& endpoint, EndPointPtr& diverted);
    // A UDP relay's new destination: typed by the DNS rules (port 53), the
    // route look-up or the game's dispatcher; `datagram` is the payload.
    RpcUdpFlow asioUdpBindCallBack(const BufferPtr& datagram, const std::shared_ptr<UdpEndpoint>& destination,
                                   const std::shared_ptr<UdpEndpoint>& source, uint32_t gameId,
                                   bool headerless, uint8_t isGame);
    RpcUdpFlow startDispatchUdp(const EndPointPtr& source, const EndPointPtr& destination,
                                const BufferPtr& datagram);
    TransportPair createUdpSession(const EndPointPtr& destination, const EndPointPtr& source);
    // An ICMP relay's flow (its first datagram, header included).
    TransportPair asioIcmpBindCallBack(const BufferPtr& buffer,
                                       const std::shared_ptr<UdpEndpoint>& destination,
                                       const std::shared_ptr<UdpEndpoint>& source, uint32_t gameId,
                                       uint8_t flag);
    TransportPair startDispatchIcmp(const EndPointPtr& source, const EndPointPtr& destination,
                                    const BufferPtr& packet);
    TransportPair createIcmpSession(const EndPointPtr& destination, const EndPointPtr& source);
    std::shared_ptr<RpcProxyBase> findRpcProxy(const PeerKey& peer) const;
    // One aging tick (the timer's work, callable in tests).
    void onAgingTick();
    // One datagram of `bytes` bytes from the UDP socket, as its read hands it
    // on (callable in tests, which feed the manager without the socket).
    void handleDatagram(const BufferPtr& buffer, const std::shared_ptr<UdpEndpoint>& sender, size_t bytes);
    // One connection as the listener hands it on (callable in tests, which
    // hand over sockets they connected themselves).
    void acceptConnection(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);
    // Where the connections accepted from now on read their bytes; unset,
    // from their sockets (tests feed them from memory).
    void setTcpReadSource(RpcTcp::ReadSource source) { m_tcpReadSource = std::move(source); }
    void sessionAging();

    // State for tests and diagnostics.
    bool isInitialized() const { return m_initialized; }
    uint16_t tcpPort() const;
    uint16_t udpPort() const;
    bool isAccepting() const { return m_accepting; }
    size_t pendingTcpInputCount() const { return m_tcpInputs.size(); }
    size_t udpInputCount() const { return m_udpInputs.size(); }
    const SessionTable& tcpSessions() const { return m_tcpSessions; }
    const SessionTable& udpSessions() const { return m_udpSessions; }
    size_t hostIpCount() const { return m_hostIps.size(); }
    // The remembered IPv4 address (host order) of a host; 0 when none.
    uint32_t cachedHostIp(const std::string& host) const;
    size_t tunnelDnsQueryCount() const { return m_tunnelDnsQueries.size(); }
    SessionKey getAgingKey() const { return m_agingKey; }
    std::shared_ptr<RpcTcp> findTcpTransport(const PeerKey& peer) const;
    // Files a session the way the dispatch does (tests fill the tables).
    void insertTcpSession(const std::shared_ptr<Session>& session, OutputTransportBase& output) {
        storeSession(m_tcpSessions, session, output);
    }

private:
    struct TunnelDnsQuery;
    struct PendingTcp {
        std::shared_ptr<RpcTcp> input;
        uint64_t since = 0;
    };
    using TcpSocket = boost::asio::ip::tcp::socket;

    void reportInput(TunMessageType message);
    void releaseFlows();
    void configAcceptor();
    void startAccept();
    void onAccept(const boost::system::error_code& error, const std::shared_ptr<TcpSocket>& socket);
    void createUdpServer();
    void postAsioReadMessage();
    void readDatagrams();
    void asioReadMessageCallBack(const BufferPtr& buffer, const std::shared_ptr<UdpEndpoint>& sender,
                                 const boost::system::error_code& error, size_t bytes);
    void processTCPBindRequest(const BufferPtr& buffer, const UdpEndpoint& sender);
    // The relay for a new datagram peer: ICMP for action 4 with kind 1,
    // else UDP; none beyond kMaxUdpPeers.
    std::shared_ptr<RpcProxyBase> createProxy(const BufferPtr& buffer,
                                              const std::shared_ptr<UdpEndpoint>& sender);
    void insertTcpInput(const PeerKey& peer, const std::shared_ptr<RpcTcp>& input);
    // The connection a bind request prepared for the peer's port and that
    // still waits for its socket: the one filed under the peer's own address,
    // else one under another (the request may name 0.0.0.0); none otherwise.
    std::shared_ptr<RpcTcp> findAnnouncedTcpInput(const PeerKey& peer) const;
    // Whether a bind request for `peer` repeats one whose connection waits.
    bool isBindAnnounced(const PeerKey& peer) const;
    void insertUdpInput(const PeerKey& peer, const std::shared_ptr<RpcProxyBase>& proxy);
    RpcTcp::ConnectCallback connectCallback();
    void startAgingTimer();
    void agePendingInputs();
    void sweepSessions(SessionTable& table, SessionKey& cursor, const char* text);
    void releaseSessions(SessionTable& table);
    SessionKey storeSession(SessionTable& table, const std::shared_ptr<Session>& session,
                            OutputTransportBase& output);
    void resolveHostThroughTunnel(const std::string& tag, const std::string& host,
                                  const std::string& appProtocol, const std::shared_ptr<RpcTcp>& input,
                                  const EndPointPtr& destination, uint32_t gameId, bool isGame,
                                  const EndPointPtr& placeholder);
    void onTunnelDnsReply(const std::shared_ptr<TunnelDnsQuery>& query, const BufferPtr& reply);
    void onTunnelDnsTimeout(const std::shared_ptr<TunnelDnsQuery>& query);
    // The query is over: its timer stops and its session goes.
    void finishTunnelDnsQuery(TunnelDnsQuery& query);
    // Re-types the destination when there is no dispatcher, then dispatches.
    void dispatchResolvedTcp(const std::string& host, const std::string& appProtocol,
                             const std::shared_ptr<RpcTcp>& input, const EndPointPtr& destination,
                             uint32_t gameId, bool isGame, const EndPointPtr& placeholder);
    // startDispatchTcp; a flow left without a session is closed.
    void dispatchOrClose(const EndPointPtr& destination, const std::shared_ptr<RpcTcp>& input,
                         const std::string& appProtocol, const std::string& host);
    void cacheHostIp(const std::string& host, uint32_t address);
    void releaseTunnelDnsQueries();
    void stopSessionsWhere(const std::function<bool(const Session&)>& match);
    std::shared_ptr<PacketFilter> filterOf(uint32_t gameId);
    // The game's filter or the default game's; `gameId` names the one used.
    std::shared_ptr<PacketFilter> chooseFilter(uint32_t& gameId);
    std::shared_ptr<dispatcher::DefaultDispatcher> dispatcherOf(uint32_t gameId);

    IoContextPtr m_ioContext;
    uint32_t m_gameId = 0;
    bool m_initialized = false;
    bool m_accepting = false;
    uint64_t m_generation = 0;
    uint64_t m_peerLimitLogTick = ~uint64_t{0};
    std::shared_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::shared_ptr<boost::asio::ip::udp::socket> m_udpSocket;
    std::shared_ptr<AsioTimer> m_agingTimer;
    AcceptRetry m_acceptRetry{kAcceptRetryTicks};
    RpcTcp::ReadSource m_tcpReadSource;
    SessionKey m_agingKey = 0;
    SessionKey m_udpAgingKey = 0;
    uint32_t m_agingBatch = kAgingBatch;
    SessionKey m_nextOwnKey = SessionKey{1} << 32;
    std::map<uint32_t, std::shared_ptr<PacketFilter>> m_packetFilters;
    std::map<PeerKey, PendingTcp, PortFirst> m_tcpInputs;
    std::map<PeerKey, std::shared_ptr<RpcProxyBase>> m_udpInputs;
    SessionTable m_tcpSessions;
    std::unordered_map<uint16_t, EndPointPtr> m_remoteEndPoints;
    uint32_t m_cn2DownloadSessionBytes = 0;
    std::unordered_map<std::string, uint32_t> m_hostIps;
    // Insertion order of m_hostIps.
    std::deque<std::string> m_hostOrder;
    // Queries through the tunnel still waiting for their answer.
    std::map<uint64_t, std::shared_ptr<TunnelDnsQuery>> m_tunnelDnsQueries;
    uint64_t m_nextTunnelDnsQuery = 0;
    SessionTable m_udpSessions;
    std::map<uint32_t, std::shared_ptr<dispatcher::DefaultDispatcher>> m_dispatchers;
    std::map<uint32_t, bool> m_dispatcherEnabled;
    std::shared_ptr<CdnOptimizerDiverter> m_cdnOptimizerDiverter;
    std::shared_ptr<HttpFilterDiverter> m_httpFilterDiverter;
};

}  // namespace hxproxy
