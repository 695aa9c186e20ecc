/*
 * Serves local programs through a loopback TCP listener and a UDP socket on one port. A UDP bind
 * request announces a program's source and destination, and the TCP connection from that source
 * later joins the waiting entry in m_tcpInputs. Once its destination is known, the packet filter
 * or the game's dispatcher picks a tag, and an NfsSession joins it to an output from the
 * intermediary. Other UDP peers each get a UDP or ICMP relay in m_udpInputs, which builds its flow
 * through the bind callbacks. An aging tick sweeps sessions, relays and unclaimed connections, and
 * m_generation makes callbacks from before deInitial do nothing.
 */
#include "engine/rpc/rpcManager.h"

#include <rapidjson/document.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/dispatcher/deepCheckDispatcher.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/divertComponents.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/divert/cdnOptimizerDiverter.h"
#include "engine/divert/httpFilterDiverter.h"
#include "engine/divert/packetFilter.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/tunMessage.h"
#include "engine/log/nuvixLog.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcIcmp.h"
#include "engine/rpc/rpcIcmpProxy.h"
#include "engine/rpc/rpcProxyBase.h"
#include "engine/rpc/rpcTags.h"
#include "engine/rpc/rpcTcp.h"
#include "engine/rpc/rpcUdp.h"
#include "engine/rpc/rpcUdpProxy.h"
#include "engine/session/flowListener.h"
#include "engine/session/frameBufferReuse.h"
#include "engine/session/nfsSession.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/sessionSweep.h"
#include "engine/session/udpFlowDecision.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

using rpctag::kBlockTag;
using rpctag::kLocalTag;
using rpctag::kTunnelTag;
// The out tag whose received bytes getCn2DownloadRecvBytes sums, over live sessions and released
// ones alike.
constexpr char kCn2DownloadTag[] = "cn2_download";

// The configured address; only loopback is served, since a listener
// elsewhere would take flows from other hosts and forward them for anybody.
asio::ip::address rpcAddress() {
    const ClientConfig& settings = *ClientConfigure::instance();
    // make_address throws on text that is no address. initial catches that as well as the loopback
    // refusal below, and reports kRpcInputError.
    const asio::ip::address address = asio::ip::make_address(settings.m_rpcAddress);
    if (!address.is_loopback())
        throw std::invalid_argument("rpc address " + settings.m_rpcAddress + " is not a loopback address");
    return address;
}

// An any-address, port-0 endpoint that carries only a tag. It serves as the source side of route
// look-ups.
std::shared_ptr<EndPointAdapter> placeholder(const char* tag) {
    return std::make_shared<EndPointAdapter>(asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolTcp,
                                             tag, false, false);
}

// IPv6 peers count too, when they are ::1 or an IPv4-mapped loopback such as ::ffff:127.0.0.1.
bool isLoopbackPeer(const asio::ip::address& address) {
    return address.is_loopback() ||
           (address.is_v6() && address.to_v6().is_v4_mapped() &&
            asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback());
}

// Errors where accepting again at once would fail the same way. ENFILE, the full system-wide
// table, is compared by raw value.
bool descriptorsExhausted(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error.value() == ENFILE ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

}  // namespace

// The HTTP filter diverter exists from construction; the CDN diverter exists only after
// updateCdnOptimizer.
RpcManager::RpcManager(IoContextPtr io, uint32_t gameId)
    : m_ioContext(std::move(io)),
      m_gameId(gameId),
      m_httpFilterDiverter(std::make_shared<HttpFilterDiverter>()) {}

RpcManager::~RpcManager() {
    // An owner that skipped deInitial must not leave the sockets open.
    boost::system::error_code ignored;
    if (m_acceptor) m_acceptor->close(ignored);
    if (m_udpSocket) m_udpSocket->close(ignored);
}

void RpcManager::recvFromTun(BufferPtr) {
    // Packets reach this manager only through its sockets, so a tun packet is logged and dropped.
    HXLOG_ERROR("rpc will not recv from tun");
}

void RpcManager::reportInput(TunMessageType message) {
    // Without an intermediary the state change goes unreported. The buffer handed along is always
    // empty.
    if (!m_intermediary) return;
    BufferPtr none;
    m_intermediary->onTunMessage(message, none, m_gameId);
}

void RpcManager::initial(uint32_t gameId) {
    // A second initial without deInitial keeps the first game id and sockets.
    if (m_initialized) {
        HXLOG_WARN("rpc manager already initialized, game id:%d", gameId);
        return;
    }
    m_gameId = gameId;
    m_initialized = true;
    // Callbacks captured under the previous generation now ignore their completions.
    ++m_generation;
    try {
        initialFilter(gameId);
        // The acceptor must be open before the UDP socket when the configured port is 0, because
        // createUdpServer then takes the system-chosen port from tcpPort().
        openFlowListenerPair(
            ClientConfigure::instance()->m_rpcPort == 0, m_acceptor, [this] { configAcceptor(); },
            [this] { createUdpServer(); });
        startAccept();
        startAgingTimer();
    } catch (const std::exception& error) {
        // A failure leaves m_initialized set, so deInitial must run before another initial is
        // accepted.
        HXLOG_ERROR("init rpc input failed, messgae:%s", error.what());
        reportInput(TunMessageType::kRpcInputError);
        return;
    }
    reportInput(TunMessageType::kRpcInputUp);
}

// --- divert state ----------------------------------------------------------------

void RpcManager::initialFilter(uint32_t gameId) {
    // A game without divert components leaves every table untouched, so its look-ups fall back to
    // the configured game through chooseFilter.
    std::shared_ptr<const DivertComponents> divert = divertComponents::of(gameId);
    if (!divert) {
        HXLOG_INFO("divertVO is nullptr, game id:%d", gameId);
        return;
    }
    // An existing filter is kept: calling again for the same game does not replace it.
    if (m_packetFilters.count(gameId) == 0) m_packetFilters[gameId] = divert->packetFilter;
    const bool enabled = divert->hasDispatcher();
    // The flag is rewritten on every call, but a dispatcher is stored only when enabled. An older
    // dispatcher stays when the flag turns false, and counts for nothing then.
    m_dispatcherEnabled[gameId] = enabled;
    if (enabled) m_dispatchers[gameId] = divert->dispatcher;
}

bool RpcManager::initGameFilter(const std::string& divertConfig) {
    // Applies the divert text to the manager's own game and always reports success.
    ProtocolFilter::instance()->initial(m_gameId, divertConfig, m_ioContext);
    return true;
}

bool RpcManager::addDivertConfig(const std::string& divertConfig) {
    // The game comes from the text itself, not from m_gameId.
    const uint32_t gameId = divertGameIdOf(divertConfig);
    ProtocolFilter::instance()->initial(gameId, divertConfig, m_ioContext);
    initialFilter(gameId);
    return true;
}

bool RpcManager::deleteDivertConfig(const std::string& divertConfig) {
    const uint32_t gameId = divertGameIdOf(divertConfig);
    bool found = false;
    auto it = m_packetFilters.find(gameId);
    if (it != m_packetFilters.end()) {
        m_packetFilters.erase(it);
        ClientConfigure::instance()->cleanGameConfig(gameId);
        HXLOG_INFO("delete filter id:%d", gameId);
        found = true;
    } else {
        HXLOG_INFO("filter %d is not exsit", gameId);
    }
    // The dispatcher goes even when no filter was found. The enabled flag stays, but
    // isDispatcherEnabledByGameId treats it as off without a dispatcher.
    m_dispatchers.erase(gameId);
    return found;
}

std::shared_ptr<PacketFilter> RpcManager::filterOf(uint32_t gameId) {
    auto it = m_packetFilters.find(gameId);
    return it == m_packetFilters.end() ? nullptr : it->second;
}

std::shared_ptr<PacketFilter> RpcManager::chooseFilter(uint32_t& gameId) {
    // A game with no filter of its own is routed as the configured game, and gameId is rewritten
    // so the caller sees which game decided. Example: game 7 without a filter and a configured
    // game 3 returns game 3's filter and leaves gameId at 3.
    if (std::shared_ptr<PacketFilter> filter = filterOf(gameId)) return filter;
    gameId = ClientConfigure::instance()->m_gameId;
    return filterOf(gameId);
}

std::shared_ptr<dispatcher::DefaultDispatcher> RpcManager::dispatcherOf(uint32_t gameId) {
    auto it = m_dispatchers.find(gameId);
    return it == m_dispatchers.end() ? nullptr : it->second;
}

bool RpcManager::isDispatcherEnabledByGameId(uint32_t gameId) {
    // A flag whose dispatcher was dropped counts as none.
    auto it = m_dispatcherEnabled.find(gameId);
    return it != m_dispatcherEnabled.end() && it->second && dispatcherOf(gameId) != nullptr;
}

std::string RpcManager::checkIp(std::shared_ptr<EndPointAdapter> source,
                                std::shared_ptr<EndPointAdapter> destination, uint32_t* value, bool flag) {
    // Without an out value, the manager's game is used and the deciding game is not returned.
    uint32_t gameId = value ? *value : m_gameId;
    std::string tag = checkIp(source, destination, gameId, flag);
    if (value) *value = gameId;
    return tag;
}

std::string RpcManager::checkIp(const EndPointPtr& source, const EndPointPtr& destination, uint32_t& gameId,
                                bool flag) {
    std::shared_ptr<PacketFilter> filter = chooseFilter(gameId);
    // A missing filter or a missing destination blocks the flow.
    if (!filter || !destination) {
        HXLOG_ERROR("game %d filter is nullptr, block ip", gameId);
        return kBlockTag;
    }
    // The flag is written into the caller's destination object, so it stays set after the look-up.
    destination->m_isGame = flag;
    return filter->lookUpRoute(source, destination);
}

std::string RpcManager::checkDomain(const std::string& domain, uint32_t gameId) {
    // gameId is a copy here, so the fallback game is not returned to the caller.
    std::shared_ptr<PacketFilter> filter = chooseFilter(gameId);
    if (!filter) {
        HXLOG_ERROR("game %d filter is nullptr, dns to local", gameId);
        // A missing filter sends DNS to local, whereas the IP and DNS-packet checks block in that
        // case.
        return kLocalTag;
    }
    bool usedDefault = false;
    return filter->matchDnsDomain(domain, true, usedDefault);
}

// The port is ignored, and the packet is checked without a destination.
std::string RpcManager::checkDns(uint8_t* data, uint32_t length, uint16_t, uint32_t& gameId) {
    return checkDns(data, length, gameId, nullptr);
}

std::string RpcManager::checkDns(uint8_t* data, uint32_t length, uint32_t& gameId,
                                 const EndPointPtr& destination) {
    std::shared_ptr<PacketFilter> filter = chooseFilter(gameId);
    if (!filter) {
        HXLOG_ERROR("game %d filter is nullptr, block dns", gameId);
        return kBlockTag;
    }
    return filter->filterDnsPacket(data, length, destination);
}

void RpcManager::checkDnsResponse(uint8_t* data, uint32_t length) {
    // Every game's filter sees each response, and their results are discarded.
    for (auto& [gameId, filter] : m_packetFilters) {
        if (filter) filter->filterDnsPacket(data, length, nullptr);
    }
}

void RpcManager::specialDivert(uint32_t gameId, const std::string& host, const std::string& appProtocol,
                               const EndPointPtr& endpoint, EndPointPtr& diverted) {
    // With an empty host or no endpoint nothing is diverted, and diverted keeps what the caller
    // passed.
    if (host.empty() || !endpoint) return;
    // The HTTP filter comes first: a host it targets never reaches the CDN optimizer.
    if (m_httpFilterDiverter && m_httpFilterDiverter->isFilterTarget(host)) {
        m_httpFilterDiverter->divert(endpoint, diverted);
        return;
    }
    if (m_cdnOptimizerDiverter && m_cdnOptimizerDiverter->isAvailable(gameId, host))
        m_cdnOptimizerDiverter->divert(appProtocol, endpoint, diverted);
}

void RpcManager::updateCdnOptimizer() {
    // Replaces the diverter with one built from the current configuration.
    m_cdnOptimizerDiverter =
        std::make_shared<CdnOptimizerDiverter>(ClientConfigure::instance()->getCdnOptimizerCfgMgr());
}

std::shared_ptr<EndPointAdapter> RpcManager::getRemoteEndPoint(uint16_t localPort) {
    auto it = m_remoteEndPoints.find(localPort);
    return it == m_remoteEndPoints.end() ? nullptr : it->second;
}

void RpcManager::deleteLocalPort(uint16_t localPort, bool remove, std::shared_ptr<EndPointAdapter> remote) {
    // remove erases the port's entry. Otherwise the port maps to remote, replacing any earlier
    // mapping, which getRemoteEndPoint then returns.
    if (remove) {
        HXLOG_DEBUG("delete local port:%u to remoteEndPoint", localPort);
        m_remoteEndPoints.erase(localPort);
        return;
    }
    HXLOG_DEBUG("localPort:%u remoteEndPoint:%s", localPort, remote ? remote->toString().c_str() : "");
    m_remoteEndPoints[localPort] = std::move(remote);
}

void RpcManager::activateDeepCheck(int32_t gameId, const std::string& value) {
    if (!m_ioContext) return;
    // Posted to the loop so the dispatcher tables are read there. The shared capture keeps the
    // manager alive until the task runs.
    asio::post(*m_ioContext, [self = shared_from_this(), gameId, value] {
        const uint32_t id = static_cast<uint32_t>(gameId);
        // A game without an enabled dispatcher cannot take the check; the request is only logged.
        if (!self->isDispatcherEnabledByGameId(id)) {
            HXLOG_ERROR("rpc deep check activate gameId:%d is wrong %s", gameId, value.c_str());
            return;
        }
        HXLOG_DEBUG("rpc deep check activate gameId:%d -->%s", gameId, value.c_str());
        self->dispatcherOf(id)->ActivateDeepCheck(value);
    });
}

// --- runtime operations ----------------------------------------------------------

void RpcManager::stopSessionsWhere(const std::function<bool(const Session&)>& match) {
    for (auto& [key, session] : m_tcpSessions) {
        // Matching sessions are stopped, not erased; they leave the table at the aging sweep.
        if (session && !session->isClosed() && match(*session)) session->stop();
    }
}

bool RpcManager::setDivertOption(const std::string& operations) {
    // Every game's filter gets the same operations.
    for (auto& [gameId, filter] : m_packetFilters) {
        if (filter) filter->processOperations(operations);
    }
    // Names are resolved again under the new answers.
    if (replacesNameAnswers(operations)) {
        m_hostIps.clear();
        m_hostOrder.clear();
    }
    // For each block rule the operations add, live TCP sessions whose remote uses that protocol
    // are stopped. A rule port of 0 matches every port.
    forEachAddedBlockRule(operations, [this](uint8_t protocol, uint16_t port) {
        stopSessionsWhere([&](const Session& session) {
            const std::optional<EndPointAdapter> remote = sessionRemoteOf(session);
            if (!remote || remote->getProtocol() != protocol) return false;
            if (port != 0 && remote->getPort() != port) return false;
            HXLOG_DEBUG("stop session port:%d outtag:%s", port, kBlockTag);
            return true;
        });
    });
    return true;
}

void RpcManager::closeGameIcmpSessions(uint32_t gameId) {
    // Only the flow is stopped; the relay stays, and its peer's next echo builds a new flow.
    for (auto& [peer, proxy] : m_udpInputs) {
        auto icmp = std::dynamic_pointer_cast<RpcIcmpProxy>(proxy);
        if (!icmp || icmp->gameId() != gameId) continue;
        HXLOG_DEBUG("close icmp session of peer %s:%d", peer.first.to_string().c_str(), int(peer.second));
        icmp->stopFlow();
    }
}

void RpcManager::handleOperations(const std::string& operations) {
    rapidjson::Document doc;
    // Text that is not JSON, not an object, or lacks an operations array falls to the branch
    // below.
    const rapidjson::Value* entries =
        json::parse(doc, operations) && doc.IsObject() ? json::array(doc, "operations") : nullptr;
    if (!entries) {
        // Not an operations list: the text is a session type, compared whole.
        stopSessionsWhere([&](const Session& session) { return session.getOutTag() == operations; });
        return;
    }
    for (const rapidjson::Value& entry : entries->GetArray()) {
        // Entries of other types, or without a string value.outTag, are skipped.
        if (!json::stringEquals(json::member(entry, "type"), "closeSessions")) continue;
        std::string outTag;
        if (!json::getString(json::object(entry, "value"), "outTag", outTag)) continue;
        stopSessionsWhere([&](const Session& session) { return session.getOutTag() == outTag; });
    }
}

uint32_t RpcManager::getCn2DownloadRecvBytes() {
    // Starts from the bytes of sessions already released, then adds live ones; only m_tcpSessions
    // is counted.
    uint32_t total = m_cn2DownloadSessionBytes;
    for (const auto& [key, session] : m_tcpSessions) {
        if (session && session->getOutTag() == kCn2DownloadTag) total += session->getRecvBytes();
    }
    return total;
}

void RpcManager::switchBasicFlow(bool) {
    HXLOG_WARN("rpc does not support switch basic flow");
}

// --- TCP listener ------------------------------------------------------------------

void RpcManager::configAcceptor() {
    // Throws when the configured address is not loopback or not an address.
    const asio::ip::address address = rpcAddress();
    const tcp::endpoint endpoint(address, ClientConfigure::instance()->m_rpcPort);
    m_acceptor = openFlowListener(*m_ioContext, endpoint, kListenBacklog);
    HXLOG_INFO("rpc tcp listen:%s:%d", address.to_string().c_str(), m_acceptor->local_endpoint().port());
}

void RpcManager::startAccept() {
    // With no acceptor, or a closed one, no accept is posted and m_accepting stays as it was.
    if (!m_acceptor || !m_acceptor->is_open()) return;
    // A new socket for each accept. The completion handler holds it, so it outlives this call.
    auto socket = std::make_shared<TcpSocket>(*m_ioContext);
    m_acceptor->async_accept(*socket, [self = shared_from_this(), run = m_generation,
                                       socket](const boost::system::error_code& error) {
        // A completion from before deInitial or a new initial closes whatever it accepted.
        if (self->m_generation != run || !self->m_initialized) {
            boost::system::error_code ignored;
            socket->close(ignored);
            return;
        }
        self->onAccept(error, socket);
    });
    // Set after posting; onAccept clears it first thing.
    m_accepting = true;
}

void RpcManager::onAccept(const boost::system::error_code& error, const std::shared_ptr<TcpSocket>& socket) {
    m_accepting = false;
    // Aborted means the acceptor was closed, so nothing is restarted.
    if (error == asio::error::operation_aborted) return;
    if (error) {
        HXLOG_ERROR("rpc accept error, error:%u message:%s", error.value(), error.message().c_str());
        // Other errors accept again at once; only exhaustion, with a loop available, waits for the
        // retry timer.
        if (!descriptorsExhausted(error) || !m_ioContext) {
            startAccept();
            return;
        }
        // Out of descriptors: a retry at once would fail again at once.
        m_accepting = true;
        // m_accepting stays true while the timer waits. The timer holds the manager weakly, and a
        // run captured before deInitial does nothing.
        m_acceptRetry.schedule(*m_ioContext, [weak = weak_from_this(), run = m_generation] {
            std::shared_ptr<RpcManager> self = weak.lock();
            if (!self || self->m_generation != run || !self->m_initialized) return;
            self->m_accepting = false;
            self->startAccept();
        });
        return;
    }
    // Handled before the next accept is posted. An exception inside is caught in acceptConnection,
    // so the next accept is still posted.
    acceptConnection(socket);
    startAccept();
}

void RpcManager::acceptConnection(const std::shared_ptr<TcpSocket>& socket) {
    boost::system::error_code error;
    const tcp::endpoint peer = socket->remote_endpoint(error);
    if (error || !isLoopbackPeer(peer.address())) {
        // Gone already, or not one of this machine's programs.
        HXLOG_DEBUG("rpc tcp connection dropped, peer:%s",
                    error ? error.message().c_str() : peer.address().to_string().c_str());
        socket->close(error);
        return;
    }
    // The key is the program's own address and source port, the same pair a bind request
    // announces.
    const PeerKey key{peer.address(), peer.port()};
    try {
        // A bind announced beforehand already holds the destination, so the socket joins that
        // connection. The connection stays in m_tcpInputs until its flow is decided.
        if (std::shared_ptr<RpcTcp> input = findAnnouncedTcpInput(key)) {
            input->setReadSource(m_tcpReadSource);
            input->setSocket(socket);
            return;
        }
        // No announcement matched: the connection is registered under its peer and started with
        // the connect callback, which decides its flow.
        auto input = std::make_shared<RpcTcp>();
        insertTcpInput(key, input);
        input->setReadSource(m_tcpReadSource);
        input->initial(socket, connectCallback());
    } catch (const std::exception& failure) {
        HXLOG_ERROR("create rpc tcp connection failed, message:%s", failure.what());
        // The socket is closed either way. The table entry is removed only while it has no peer
        // endpoint.
        auto found = m_tcpInputs.find(key);
        if (found != m_tcpInputs.end() && found->second.input &&
            found->second.input->getPeerEndpoint() == nullptr) {
            found->second.input->close();
            m_tcpInputs.erase(found);
        }
        socket->close(error);
    }
}

RpcTcp::ConnectCallback RpcManager::connectCallback() {
    // Shared: the connection keeps the manager until its flow is decided;
    // deInitial closes every connection still waiting.
    return [self = shared_from_this()](const std::shared_ptr<TcpEndpoint>& destination, uint16_t port,
                                       uint32_t gameId, uint8_t isGame,
                                       const std::shared_ptr<RpcTcp>& connection) {
        return self->asioTcpConnectCallBack(destination, port, gameId, isGame, connection);
    };
}

void RpcManager::insertTcpInput(const PeerKey& peer, const std::shared_ptr<RpcTcp>& input) {
    HXLOG_DEBUG("recv new tcp data connect remote address:%s:%d, socketType:%u",
                peer.first.to_string().c_str(), peer.second, 6u);
    auto found = m_tcpInputs.find(peer);
    // A connection still waiting for its flow under the same peer is stale:
    // the peer's port was free to be used again.
    if (found != m_tcpInputs.end() && found->second.input && found->second.input != input)
        found->second.input->close();
    // The stored tick marks when the entry started waiting; agePendingInputs closes it once
    // kPendingInputTicks have passed.
    m_tcpInputs[peer] = PendingTcp{input, tickTockCounts.load()};
}

std::shared_ptr<RpcTcp> RpcManager::findAnnouncedTcpInput(const PeerKey& peer) const {
    // An entry is waiting when a bind request announced it and no socket has joined it yet.
    auto waiting = [](const PendingTcp& pending) { return pending.input && !pending.input->hasSocket(); };
    auto exact = m_tcpInputs.find(peer);
    if (exact != m_tcpInputs.end() && waiting(exact->second)) return exact->second.input;
    // The lowest address of all: the first entry of the port.
    for (auto it = m_tcpInputs.lower_bound(PeerKey{asio::ip::address_v4::any(), peer.second});
         it != m_tcpInputs.end() && it->first.second == peer.second; ++it) {
        if (waiting(it->second)) return it->second.input;
    }
    return nullptr;
}

bool RpcManager::isBindAnnounced(const PeerKey& peer) const {
    // Any entry at exactly this peer counts, waiting or not, so a repeated request adds nothing.
    if (m_tcpInputs.count(peer) != 0) return true;
    // A connection only ever comes from loopback: two requests compete for
    // it unless both name loopback addresses, and different ones.
    for (auto it = m_tcpInputs.lower_bound(PeerKey{asio::ip::address_v4::any(), peer.second});
         it != m_tcpInputs.end() && it->first.second == peer.second; ++it) {
        if (!it->second.input || it->second.input->hasSocket()) continue;
        if (!isLoopbackPeer(it->first.first) || !isLoopbackPeer(peer.first)) return true;
    }
    return false;
}

std::shared_ptr<RpcTcp> RpcManager::findTcpTransport(const PeerKey& peer) const {
    auto found = m_tcpInputs.find(peer);
    return found == m_tcpInputs.end() ? nullptr : found->second.input;
}

// --- UDP socket --------------------------------------------------------------------

void RpcManager::createUdpServer() {
    const asio::ip::address address = rpcAddress();
    uint16_t port = ClientConfigure::instance()->m_rpcPort;
    // Port 0 lets the system choose the TCP port; both sockets share it.
    if (port == 0) port = tcpPort();
    auto socket = std::make_shared<udp::socket>(*m_ioContext);
    // No address reuse: another local program could otherwise share the
    // port and take the peers' datagrams.
    socket->open(udp::v4());
    socket->bind(udp::endpoint(address, port));
    // Non-blocking, because readDatagrams drains the socket with synchronous receive_from until
    // would_block.
    socket->non_blocking(true);
    m_udpSocket = std::move(socket);
    HXLOG_INFO("rpc udp listen:%s:%d", address.to_string().c_str(), port);
    postAsioReadMessage();
}

void RpcManager::postAsioReadMessage() {
    if (!m_udpSocket) return;
    // Readiness first, then the read: each datagram gets a buffer of its
    // own size when the frame is too small, so none is forwarded cut.
    m_udpSocket->async_wait(udp::socket::wait_read, [self = shared_from_this(), run = m_generation](
                                                        const boost::system::error_code& error) {
        // A wait that completes after deInitial or a new initial posts nothing more.
        if (self->m_generation != run || !self->m_initialized) return;
        if (error) {
            // The error goes through the callback, which waits again unless the socket was closed
            // or the wait aborted.
            self->asioReadMessageCallBack(nullptr, nullptr, error, 0);
            return;
        }
        self->readDatagrams();
    });
}

void RpcManager::readDatagrams() {
    // Checked again on each turn, because handling a datagram may end this run.
    const uint64_t run = m_generation;
    // Reused while no flow keeps what was read into it: the read that finds
    // the socket empty then costs no buffer of its own.
    BufferPtr frame;
    // At most kReadBatch datagrams per readiness. When the batch fills, the socket is waited on
    // again below.
    for (int count = 0; count < kReadBatch; ++count) {
        if (!m_udpSocket || m_generation != run || !m_initialized) return;
        boost::system::error_code error;
        // The size of the next datagram; on error the frame is used as it is.
        const size_t waiting = m_udpSocket->available(error);
        if (frame) {
            resetFrameBuffer(*frame);
        } else {
            frame = newFrameBuffer();
        }
        BufferPtr buffer = frame;
        // Example: a 9000-byte datagram arriving while the frame holds fewer bytes gets a buffer
        // of exactly 9000. The frame stays for the next read.
        if (!error && waiting > buffer->max_size()) buffer = newBuffer(static_cast<uint32_t>(waiting));
        auto sender = std::make_shared<UdpEndpoint>();
        const size_t bytes =
            m_udpSocket->receive_from(asio::buffer(buffer->data(), buffer->max_size()), *sender, 0, error);
        // Nothing left to read: the loop ends and the socket is waited on again.
        if (error == asio::error::would_block || error == asio::error::try_again) break;
        if (error) {
            // Any other error goes through the callback, which waits again unless the socket is
            // closed.
            asioReadMessageCallBack(buffer, sender, error, 0);
            return;
        }
        handleDatagram(buffer, sender, bytes);
        // A use count above 2 (frame plus buffer) means a flow kept the frame. The next turn then
        // takes a fresh frame instead of overwriting it.
        if (frame.use_count() > 2) frame.reset();
    }
    postAsioReadMessage();
}

void RpcManager::asioReadMessageCallBack(const BufferPtr& buffer, const std::shared_ptr<UdpEndpoint>& sender,
                                         const boost::system::error_code& error, size_t bytes) {
    if (error) {
        // Aborted, or the socket closed: reading ends for good.
        if (error == asio::error::operation_aborted || !m_udpSocket || !m_udpSocket->is_open()) return;
        HXLOG_DEBUG("rpc input udp read message failed, error:%u message:%s", error.value(),
                    error.message().c_str());
        postAsioReadMessage();
        return;
    }
    if (buffer && sender) handleDatagram(buffer, sender, bytes);
    postAsioReadMessage();
}

void RpcManager::handleDatagram(const BufferPtr& buffer, const std::shared_ptr<UdpEndpoint>& sender,
                                size_t bytes) {
    // The buffer's size becomes the datagram's length before anything reads it.
    buffer->set_size(bytes);
    // Only this machine's programs are served; any other sender is dropped with a debug line.
    if (!isLoopbackPeer(sender->address())) {
        HXLOG_DEBUG("rpc udp datagram from %s dropped", sender->address().to_string().c_str());
        return;
    }
    const PeerKey key{sender->address(), sender->port()};
    // A known peer always goes to its relay, so its later datagrams are never taken for bind
    // requests.
    if (std::shared_ptr<RpcProxyBase> proxy = findRpcProxy(key)) {
        proxy->recvMsg(buffer);
    } else if (bytes >= RpcHeader::kActionOffset + 4 &&
               readLe32(buffer->c_data() + RpcHeader::kActionOffset) == RpcHeader::kBind) {
        processTCPBindRequest(buffer, *sender);
    } else if (std::shared_ptr<RpcProxyBase> created = createProxy(buffer, sender)) {
        // The relay is stored under its peer before it takes its first datagram.
        insertUdpInput(key, created);
        created->recvMsg(buffer);
    }
}

std::shared_ptr<RpcProxyBase> RpcManager::createProxy(const BufferPtr& buffer,
                                                      const std::shared_ptr<UdpEndpoint>& sender) {
    // While kMaxUdpPeers relays are stored, every new peer is refused. The warning is written at
    // most once per aging tick.
    if (m_udpInputs.size() >= kMaxUdpPeers) {
        const uint64_t now = tickTockCounts.load();
        if (m_peerLimitLogTick != now) {
            m_peerLimitLogTick = now;
            HXLOG_WARN("rpc udp peer %s:%d dropped, %zu peers served", sender->address().to_string().c_str(),
                       sender->port(), m_udpInputs.size());
        }
        return nullptr;
    }
    // Shorter than kind and action: a UDP peer's datagram, which its relay judges.
    const bool icmp = buffer->size() >= RpcHeader::kActionOffset + 4 &&
                      buffer->c_data()[RpcHeader::kKindOffset] == RpcHeader::kKindIcmp &&
                      readLe32(buffer->c_data() + RpcHeader::kActionOffset) == RpcHeader::kIcmp;
    if (icmp) {
        // The ICMP relay builds its flow through asioIcmpBindCallBack. The shared capture keeps
        // the manager alive while the relay lives.
        return std::make_shared<RpcIcmpProxy>(
            m_ioContext, m_udpSocket, *sender,
            [self = shared_from_this()](
                const BufferPtr& first, const std::shared_ptr<UdpEndpoint>& destination,
                const std::shared_ptr<UdpEndpoint>& source, uint32_t gameId, uint8_t flag) {
                return self->asioIcmpBindCallBack(first, destination, source, gameId, flag);
            });
    }
    // Any other datagram, of any length, makes a UDP relay.
    return std::make_shared<RpcUdpProxy>(shared_from_this(), m_ioContext, m_udpSocket, *sender);
}

void RpcManager::insertUdpInput(const PeerKey& peer, const std::shared_ptr<RpcProxyBase>& proxy) {
    HXLOG_DEBUG("recv new udp data connect remote address:%s, socketType:%u", peer.first.to_string().c_str(),
                17u);
    // A later relay for the same peer replaces the stored one.
    m_udpInputs[peer] = proxy;
}

std::shared_ptr<RpcProxyBase> RpcManager::findRpcProxy(const PeerKey& peer) const {
    auto found = m_udpInputs.find(peer);
    return found == m_udpInputs.end() ? nullptr : found->second;
}

void RpcManager::processTCPBindRequest(const BufferPtr& buffer, const UdpEndpoint& sender) {
    RpcBindRequest request;
    // Fewer than 28 bytes produce neither an entry nor an answer.
    if (!RpcBindRequest::parse(buffer->c_data(), buffer->size(), request)) {
        HXLOG_ERROR("receive tcp bind connect request buffer length illegal");
        return;
    }
    const uint32_t gameId =
        request.header.gameId != 0 ? request.header.gameId : ClientConfigure::instance()->m_gameId;
    const asio::ip::address_v4 sourceAddress(request.sourceAddress);
    const asio::ip::address_v4 destinationAddress(request.destinationAddress);
    // Keyed by the source the program will connect from, which is how acceptConnection looks it
    // up.
    const PeerKey key{sourceAddress, request.sourcePort};
    // An already announced peer keeps its first entry; the answer below is sent all the same.
    if (!isBindAnnounced(key)) {
        auto input = std::make_shared<RpcTcp>(TcpEndpoint(destinationAddress, request.destinationPort),
                                              connectCallback(), gameId, request.header.isGame);
        insertTcpInput(key, input);
    }
    HXLOG_DEBUG("tcp bind message local address:%s:%d, remote address:%s send length:%u, game_id:%d",
                sourceAddress.to_string().c_str(), request.sourcePort, destinationAddress.to_string().c_str(),
                static_cast<unsigned>(buffer->size()), gameId);
    // The request goes back as the answer, rewritten in place with only the action changed to 3.
    writeLe32(buffer->data() + RpcHeader::kActionOffset, RpcHeader::kBindAnswer);
    boost::system::error_code error;
    // Sent synchronously on the non-blocking socket. A failed answer is only logged, and the entry
    // stays.
    const size_t sent =
        m_udpSocket->send_to(asio::buffer(buffer->c_data(), buffer->size()), sender, 0, error);
    if (error || sent < buffer->size()) {
        HXLOG_ERROR(
            "tcp bind message local address:%s, remote address:%s send tcp bind respone failed result:%u "
            ",length:%u",
            sourceAddress.to_string().c_str(), destinationAddress.to_string().c_str(),
            static_cast<unsigned>(error ? 0 : sent), static_cast<unsigned>(buffer->size()));
    }
}

// --- TCP dispatch ------------------------------------------------------------------

bool RpcManager::asioTcpConnectCallBack(const std::shared_ptr<TcpEndpoint>& destination, uint16_t port,
                                        uint32_t gameId, uint8_t isGame,
                                        const std::shared_ptr<RpcTcp>& connection) {
    std::optional<PeerKey> key;
    // A linear search, because the map is keyed by peer, not by connection.
    for (auto it = m_tcpInputs.begin(); it != m_tcpInputs.end(); ++it) {
        if (it->second.input == connection) {
            key = it->first;
            break;
        }
    }
    // port serves only the log line, which prints it as port × 65536 + 6. Example: port 443 prints
    // 29032454.
    if (!key || !connection || !destination) {
        HXLOG_ERROR("do not find intput transport, key:%u, port:%u", (static_cast<unsigned>(port) << 16) | 6u,
                    port);
        return false;
    }
    // The entry goes whatever the outcome.
    std::shared_ptr<RpcTcp> input = std::move(m_tcpInputs[*key].input);
    m_tcpInputs.erase(*key);
    // Refused when not IPv4, with the entry already erased.
    if (!destination->address().is_v4()) {
        HXLOG_ERROR("rpc tcp destination %s is not IPv4, refused",
                    destination->address().to_string().c_str());
        return false;
    }
    asio::ip::address_v4 address = destination->address().to_v4();
    // A local address the filter holds for the host replaces the destination. Text that does not
    // parse as IPv4 keeps the original address.
    if (std::shared_ptr<PacketFilter> filter = filterOf(gameId)) {
        const std::string local = filter->getHostLocalIp(address.to_string());
        boost::system::error_code invalid;
        const asio::ip::address_v4 replaced =
            local.empty() ? address : asio::ip::make_address_v4(local, invalid);
        if (!local.empty() && !invalid) {
            HXLOG_DEBUG("modify dnat session:%s:%d to %s:%d", address.to_string().c_str(),
                        destination->port(), local.c_str(), destination->port());
            address = replaced;
        }
    }
    auto endpoint = std::make_shared<EndPointAdapter>(
        address, destination->port(), EndPointAdapter::kProtocolTcp, kTunnelTag, false, false);
    endpoint->m_isGame = isGame != 0;
    endpoint->setGameId(gameId);
    HXLOG_DEBUG("asioTcpConnectCallBack dst:%s, gameId:%d, isGame:%d", endpoint->toString().c_str(), gameId,
                isGame);
    // Without an enabled dispatcher the packet filter decides the tag now; with one,
    // startDispatchTcp decides.
    if (!isDispatcherEnabledByGameId(gameId)) {
        uint32_t routeGameId = gameId;
        const std::string tag = checkIp(placeholder(kTunnelTag), endpoint, routeGameId, isGame != 0);
        endpoint->setEndPointType(tag);
        // Blocked returns false, and the connection's entry is already gone.
        if (tag == kBlockTag) return false;
        // gameId may now be the configured game, when the flow's own game had no filter. The
        // switches below are read for that game.
        gameId = routeGameId;
    }
    std::shared_ptr<GameFunctionSwitchVO> switches =
        ConfigManagerAgg::instance()->getGameFunctionSwitchVO(gameId);
    // In DNS proxy mode no session is made yet and the call returns true. Dispatch waits until the
    // connection reports its host and protocol.
    if (switches && switches->getProxyModeDNSSwitch()) {
        // The connection sniffs its first payload and comes back with the host.
        input->setcreateTcpSessionCallback(
            [self = shared_from_this(), endpoint](const std::string& host, const std::string& protocol,
                                                  const std::shared_ptr<RpcTcp>& connection) {
                self->createTcpSessionCallback(host, protocol, connection, endpoint);
            });
        return true;
    }
    return startDispatchTcp(endpoint, input, {}, {});
}

bool RpcManager::startDispatchTcp(const EndPointPtr& destination,
                                  const std::shared_ptr<InputTransportBase>& input,
                                  const std::string& appProtocol, std::string host) {
    if (!destination) return false;
    const uint32_t gameId = destination->getGameId();
    auto source = placeholder(kLocalTag);
    EndPointPtr original;
    // A known application protocol whose action is set decides the tag alone, skipping diverts and
    // the dispatcher.
    if (!appProtocol.empty()) {
        destination->setDomain(appProtocol);
        const std::string action = ProtocolFilter::instance()->getAction(appProtocol);
        if (!action.empty()) {
            HXLOG_DEBUG("tcp session applicationProtocol %s filter dest:%s divert %s, process name:%s",
                        appProtocol.c_str(), destination->toString().c_str(), action.c_str(),
                        destination->m_processName.c_str());
            destination->setEndPointType(action);
            return createTcpSession(destination, input, nullptr);
        }
    }
    // original is filled only when a diverter takes the host. The host is empty when called from
    // asioTcpConnectCallBack, so nothing is diverted on that path.
    specialDivert(gameId, host, appProtocol, destination, original);
    std::shared_ptr<dispatcher::DefaultDispatcher> dispatcher = dispatcherOf(gameId);
    // Without a dispatcher the session is made with the tag already set.
    if (!dispatcher) return createTcpSession(destination, input, original);
    if (host.empty()) {
        const EndPointPtr& named = original ? original : destination;
        // A host not given is looked up from the DNS-answer map, by the original endpoint's
        // address when there is one.
        host = DnsResIpToDomain::instance()->getDomain(named->getAddressString());
        if (!host.empty())
            HXLOG_DEBUG("start tcp dispatch,get host by map %s:%s", named->toString().c_str(), host.c_str());
    }
    // A diverted flow gets its session whatever the dispatcher answers.
    if (original) {
        if (destination->m_httpFilter) {
            original->m_isGame = destination->m_isGame;
            original->setGameId(gameId);
            // The verdict only names where the filter service sends the flow;
            // the flow itself goes to the service.
            auto routing = dispatcher::CreateRoutingContext(source, original, {}, host);
            auto outbound = std::make_shared<dispatcher::OutboundContext>();
            outbound->endpoint = original;
            if (routing) {
                dispatcher->Dispatch(routing, outbound);
                HXLOG_DEBUG("orgin tcp dispatch next step %d", static_cast<int>(outbound->nextStep));
            }
        } else if (destination->m_cdnOptimizer) {
            HXLOG_DEBUG("origin tcp dispatch %s to cdn optimizer", original->toString().c_str());
        }
        return createTcpSession(destination, input, original);
    }
    auto routing = dispatcher::CreateRoutingContext(source, destination, {}, host);
    auto outbound = std::make_shared<dispatcher::OutboundContext>();
    outbound->endpoint = destination;
    // Without a routing context the session is made with no dispatch.
    if (!routing) return createTcpSession(destination, input, nullptr);
    dispatcher->Dispatch(routing, outbound);
    HXLOG_DEBUG("tcp dispatch %s, next step %d divert %s", destination->toString().c_str(),
                static_cast<int>(outbound->nextStep),
                outbound->endpoint ? outbound->endpoint->getEndPointType().c_str() : "");
    // A block returns true without creating a session.
    if (outbound->nextStep & dispatcher::OutboundContext::kBlock) {
        HXLOG_DEBUG("dispatch end the session tcp %s", routing->dstAddr.c_str());
        return true;
    }
    return createTcpSession(destination, input, nullptr);
}

bool RpcManager::createTcpSession(const EndPointPtr& destination,
                                  const std::shared_ptr<InputTransportBase>& input,
                                  const EndPointPtr& original) {
    if (!destination) return false;
    // The destination's tag is both the input's out tag and the source's tag handed to the
    // intermediary.
    const std::string tag = destination->getEndPointType();
    EndPointAdapter source(asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolTcp, tag, false, false);
    HXLOG_DEBUG("create tcp session:%s, type:%s", destination->toString().c_str(), tag.c_str());
    // Both an intermediary and an input are needed. An output made without an input is closed
    // below.
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary && input
            ? m_intermediary->onDataMessage(*destination, source, destination->getGameId())
            : nullptr;
    if (!output || !input) {
        if (output) output->close();
        HXLOG_ERROR("[tcp]: transporter get or seesion get failed ! game_id:%d", destination->getGameId());
        return false;
    }
    auto session = std::make_shared<NfsSession>(m_ioContext, input, output);
    input->setOutTag(tag);
    output->setSession(session);
    input->setSession(session);
    // Keyed by the output's native handle when it has one; see storeSession.
    storeSession(m_tcpSessions, session, *output);
    // An HTTP-filtered flow reports its local port, so getRemoteEndPoint can return the original
    // destination. The capture is weak, so the output does not keep the manager alive.
    if (destination->m_httpFilter && original) {
        std::weak_ptr<RpcManager> weak = weak_from_this();
        output->setLocalPortCallback([weak, original](uint16_t port, bool remove, const auto&) {
            if (auto manager = weak.lock()) manager->deleteLocalPort(port, remove, original);
        });
    }
    return true;
}

RpcManager::SessionKey RpcManager::storeSession(SessionTable& table, const std::shared_ptr<Session>& session,
                                                OutputTransportBase& output) {
    const int handle = output.getNativeHandle();
    // Example: handle 57 gives key 57. A handle of -1 takes m_nextOwnKey, which then advances.
    SessionKey key = handle >= 0 ? SessionKey{static_cast<uint32_t>(handle)} : m_nextOwnKey++;
    auto found = table.find(key);
    if (found != table.end() && found->second && found->second != session) {
        if (!found->second->isClosed()) {
            // Never replaced while it lives: the new one gets a key of its own.
            key = m_nextOwnKey++;
        } else {
            // The descriptor was closed and handed out again while its old
            // session waited for the sweep: that one is released now.
            std::shared_ptr<Session> old = std::move(found->second);
            old->printStats();
            // A released cn2 session's bytes are carried into the running total, so
            // getCn2DownloadRecvBytes still counts them.
            if (old->getOutTag() == kCn2DownloadTag) m_cn2DownloadSessionBytes += old->getRecvBytes();
            old->release();
        }
    }
    table[key] = session;
    return key;
}

// --- UDP and ICMP dispatch ---------------------------------------------------------

namespace {

using rpctag::kDnsPort;
// In the ICMP path the gateway always goes by tunnel, and its echoes are addressed to 127.0.0.1.
constexpr char kGatewayAddress[] = "10.10.10.1";

std::shared_ptr<EndPointAdapter> datagramEndpoint(const asio::ip::address_v4& address, uint16_t port,
                                                  uint8_t protocol) {
    // Every datagram endpoint starts with the tunnel tag.
    return std::make_shared<EndPointAdapter>(address, port, protocol, kTunnelTag, false, false);
}

}  // namespace

RpcManager::RpcUdpFlow RpcManager::asioUdpBindCallBack(const BufferPtr& datagram,
                                                       const std::shared_ptr<UdpEndpoint>& destination,
                                                       const std::shared_ptr<UdpEndpoint>&, uint32_t gameId,
                                                       bool, uint8_t isGame) {
    // An empty flow means no session: the datagram is missing, or the destination is not IPv4.
    if (!datagram || !destination || !destination->address().is_v4()) return {};
    std::string type = kTunnelTag;
    auto source = datagramEndpoint(asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolUdp);
    auto endpoint =
        datagramEndpoint(destination->address().to_v4(), destination->port(), EndPointAdapter::kProtocolUdp);
    endpoint->setGameId(gameId);
    endpoint->m_isGame = isGame != 0;
    // DNS is always judged by the DNS packet check, with or without a dispatcher; gameId may fall
    // back to the configured game there.
    if (destination->port() == kDnsPort) {
        type = checkDns(datagram->data(), static_cast<uint32_t>(datagram->size()), kDnsPort, gameId);
        endpoint->setEndPointType(type);
    } else if (!isDispatcherEnabledByGameId(gameId)) {
        type = checkIp(source, endpoint, gameId, isGame != 0);
        endpoint->setEndPointType(type);
    }
    if (type == kBlockTag) return {};
    HXLOG_DEBUG("create udp session, session type:%s, game id:%d", type.c_str(), gameId);
    return startDispatchUdp(source, endpoint, datagram);
}

RpcManager::RpcUdpFlow RpcManager::startDispatchUdp(const EndPointPtr& source, const EndPointPtr& destination,
                                                    const BufferPtr& datagram) {
    if (!destination) return {};
    const uint32_t gameId = destination->getGameId();
    // When applyUdpProtocolAction settles the flow, the session is made at once, without dispatch
    // or a deep check.
    if (applyUdpProtocolAction(*destination, datagram)) {
        auto [output, input] = createUdpSession(destination, source);
        return {output, input, nullptr};
    }
    std::shared_ptr<dispatcher::DeepCheckDispatcher> deepCheck;
    if (isDispatcherEnabledByGameId(gameId)) {
        if (std::shared_ptr<dispatcher::DefaultDispatcher> dispatcher = dispatcherOf(gameId)) {
            // A block verdict ends the flow; otherwise a deep check may come back alongside the
            // session.
            UdpDispatchVerdict verdict = dispatchUdpFlow(*dispatcher, source, destination, datagram, true);
            if (verdict.blocked) return {};
            deepCheck = std::move(verdict.deepCheck);
        }
    }
    auto [output, input] = createUdpSession(destination, source);
    if (!output || !input) return {};
    return {output, input, deepCheck};
}

RpcManager::TransportPair RpcManager::createUdpSession(const EndPointPtr& destination,
                                                       const EndPointPtr& source) {
    // A destination without an IPv4 address makes no session.
    if (!destination || !source || !destination->addressV4()) return {};
    HXLOG_DEBUG("create udp session:src %s to dst %s, type:%s", source->toString().c_str(),
                destination->toString().c_str(), destination->getEndPointType().c_str());
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary ? m_intermediary->onDataMessage(*destination, *source, destination->getGameId())
                       : nullptr;
    if (!output) return {};
    auto udpDestination = std::make_shared<UdpEndpoint>(*destination->addressV4(), destination->getPort());
    std::weak_ptr<RpcManager> weak = weak_from_this();
    // DNS answers on this flow are shown to every game's filter. The capture is weak, so the input
    // does not keep the manager alive.
    auto input = std::make_shared<RpcUdp>(udpDestination, [weak](uint8_t* data, uint32_t length) {
        if (auto self = weak.lock()) self->checkDnsResponse(data, length);
    });
    input->setOutTag(destination->getEndPointType());
    return {output, input};
}

RpcManager::TransportPair RpcManager::asioIcmpBindCallBack(const BufferPtr& buffer,
                                                           const std::shared_ptr<UdpEndpoint>& destination,
                                                           const std::shared_ptr<UdpEndpoint>&,
                                                           uint32_t gameId, uint8_t flag) {
    if (!destination || !destination->address().is_v4()) return {};
    HXLOG_DEBUG("rpc manager icmp bind callback, game id:%d, remote:%s", gameId,
                destination->address().to_string().c_str());
    auto source = datagramEndpoint(asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolIcmp);
    auto endpoint =
        datagramEndpoint(destination->address().to_v4(), destination->port(), EndPointAdapter::kProtocolIcmp);
    endpoint->setGameId(gameId);
    endpoint->m_isGame = flag != 0;
    if (!isDispatcherEnabledByGameId(gameId)) {
        uint32_t routeGameId = gameId;
        const std::string tag = checkIp(source, endpoint, routeGameId, flag != 0);
        // A local verdict still sends the echo through the tunnel; only a block refuses it.
        endpoint->setEndPointType(tag == kLocalTag ? std::string(kTunnelTag) : tag);
        // The gateway always gets the tunnel tag, overriding whatever the filter said, a block
        // included.
        if (endpoint->getAddressString() == kGatewayAddress) endpoint->setEndPointType(kTunnelTag);
        // Refused by the route look-up: no flow.
        if (endpoint->getEndPointType() == kBlockTag) return {};
    }
    return startDispatchIcmp(source, endpoint, buffer);
}

RpcManager::TransportPair RpcManager::startDispatchIcmp(const EndPointPtr& source,
                                                        const EndPointPtr& destination,
                                                        const BufferPtr& packet) {
    if (!destination) return {};
    const uint32_t gameId = destination->getGameId();
    std::shared_ptr<dispatcher::DefaultDispatcher> dispatcher =
        isDispatcherEnabledByGameId(gameId) ? dispatcherOf(gameId) : nullptr;
    if (dispatcher) {
        // With a dispatcher, the gateway skips dispatch and goes by tunnel.
        if (destination->getAddressString() == kGatewayAddress) {
            HXLOG_DEBUG("gw 10.10.10.1 default to tunnel");
            destination->setEndPointType(kTunnelTag);
        } else if (dispatchIcmpFlow(*dispatcher, source, destination, packet)) {
            return {};
        }
    }
    return createIcmpSession(destination, source);
}

RpcManager::TransportPair RpcManager::createIcmpSession(const EndPointPtr& destination,
                                                        const EndPointPtr& source) {
    if (!destination || !source) return {};
    if (destination->getAddressString() == kGatewayAddress) destination->setAddress("127.0.0.1");
    if (!destination->addressV4()) return {};
    HXLOG_DEBUG("create icmp session:%s, type:%s", destination->toString().c_str(),
                destination->getEndPointType().c_str());
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary ? m_intermediary->onDataMessage(*destination, *source, destination->getGameId())
                       : nullptr;
    if (!output) return {};
    auto input = std::make_shared<RpcIcmp>(
        std::make_shared<UdpEndpoint>(*destination->addressV4(), destination->getPort()));
    input->setOutTag(destination->getEndPointType());
    return {output, input};
}

// --- aging ---------------------------------------------------------------------------

void RpcManager::startAgingTimer() {
    if (!m_ioContext) return;
    // The timer is made once and reused across resets.
    if (!m_agingTimer) m_agingTimer = std::make_shared<AsioTimer>(*m_ioContext);
    // A stopped timer posts no further waits.
    if (m_agingTimer->isStopped()) return;
    m_agingTimer->async_wait(
        TimeType(kAgingTicks), [self = shared_from_this(), timer = m_agingTimer,
                                run = m_generation](const boost::system::error_code& error) {
            // An error, a stopped timer or an old generation ends the chain of ticks.
            if (error || timer->isStopped() || self->m_generation != run || !self->m_initialized) return;
            self->onAgingTick();
            // Re-armed only after the tick ran, so ticks never overlap.
            self->startAgingTimer();
        });
}

void RpcManager::onAgingTick() {
    // Advances the tick counter that every session, relay and pending-entry deadline compares
    // against.
    tickTockCounts.fetch_add(1);
    sessionAging();
    // Expired keys are collected first and erased after the loop, so iteration over m_udpInputs
    // stays valid.
    std::vector<PeerKey> expired;
    for (auto& [key, proxy] : m_udpInputs) {
        if (!proxy || proxy->sessionAging()) expired.push_back(key);
    }
    for (const PeerKey& key : expired) m_udpInputs.erase(key);
    agePendingInputs();
}

void RpcManager::agePendingInputs() {
    const uint64_t now = tickTockCounts.load();
    for (auto it = m_tcpInputs.begin(); it != m_tcpInputs.end();) {
        const std::shared_ptr<RpcTcp>& input = it->second.input;
        // An entry made at tick 100 stays until now − 100 reaches kPendingInputTicks. An input
        // that is null or closed goes at once.
        if (input && !input->isClosed() && now - it->second.since < kPendingInputTicks) {
            ++it;
            continue;
        }
        if (input) {
            HXLOG_DEBUG("rpc tcp connection from %s:%d got no flow, closed",
                        it->first.first.to_string().c_str(), it->first.second);
            input->close();
        }
        it = m_tcpInputs.erase(it);
    }
}

void RpcManager::sessionAging() {
    // Each table has its own cursor, passed by reference to sweepSessionTable together with
    // m_agingBatch.
    sweepSessions(m_tcpSessions, m_agingKey, "release rpc tcp session id:%llu");
    sweepSessions(m_udpSessions, m_udpAgingKey, "release rpc udp session id:%llu");
}

void RpcManager::sweepSessions(SessionTable& table, SessionKey& cursor, const char* text) {
    // Only the sessions the sweep hands back are released here; cn2 bytes are added to the total
    // first.
    for (auto& [key, session] : sweepSessionTable(table, cursor, m_agingBatch, tickTockCounts.load())) {
        HXLOG_DEBUG(text, static_cast<unsigned long long>(key));
        if (!session) continue;
        session->printStats();
        if (session->getOutTag() == kCn2DownloadTag) m_cn2DownloadSessionBytes += session->getRecvBytes();
        session->release();
    }
}

// --- teardown ------------------------------------------------------------------------

void RpcManager::releaseSessions(SessionTable& table) {
    // Moved out first, so the table is already empty while its sessions are released.
    SessionTable sessions = std::move(table);
    table.clear();
    for (auto& [key, session] : sessions) releaseFlowSession(session, "rpc");
}

void RpcManager::deInitial() {
    if (!m_initialized) return;
    // Cleared, and the generation bumped, before anything closes, so every pending callback sees
    // the end.
    m_initialized = false;
    ++m_generation;
    // Flows are released while the intermediary is still set.
    releaseFlows();
    m_intermediary.reset();
    stopFlowTimers({&m_agingTimer});
    m_acceptRetry.stop();
    if (m_udpSocket) {
        boost::system::error_code ignored;
        m_udpSocket->close(ignored);
        m_udpSocket.reset();
    }
    closeFlowListener(m_acceptor);
    m_accepting = false;
    // Divert state is forgotten; a later initial reloads it only for its own game.
    m_packetFilters.clear();
    m_dispatcherEnabled.clear();
    m_dispatchers.clear();
    m_cdnOptimizerDiverter.reset();
    HXLOG_INFO("rpc manager deinitial");
}

void RpcManager::releaseFlows() {
    releaseSessions(m_tcpSessions);
    // Each relay clears its session before the table drops the relays.
    for (auto& [key, proxy] : m_udpInputs) {
        if (proxy) proxy->clear();
    }
    m_udpInputs.clear();
    releaseSessions(m_udpSessions);
    releaseTunnelDnsQueries();
    for (auto& [key, pending] : m_tcpInputs) {
        // Connections still waiting for a flow are closed, not just forgotten.
        if (pending.input) pending.input->close();
    }
    m_tcpInputs.clear();
    m_remoteEndPoints.clear();
    m_hostIps.clear();
    m_hostOrder.clear();
    // Both cursors restart at key 0 for the emptied tables.
    m_agingKey = 0;
    m_udpAgingKey = 0;
}

void RpcManager::resetFlows() {
    if (!m_initialized) return;
    // Sockets and divert state stay; only flows go.
    releaseFlows();
    // The aging period starts again too, as after initial.
    startAgingTimer();
}

uint16_t RpcManager::tcpPort() const {
    return flowListenerPort(m_acceptor);
}

uint16_t RpcManager::udpPort() const {
    // 0 when the socket is absent or closed, or its local endpoint cannot be read.
    if (!m_udpSocket || !m_udpSocket->is_open()) return 0;
    boost::system::error_code error;
    const udp::endpoint local = m_udpSocket->local_endpoint(error);
    return error ? 0 : local.port();
}

}  // namespace hxproxy
