/*
 * Accepts TCP connections on a loopback port and holds each as an HttpTcp keyed by its client
 * port. Each connection waits there until its connect callback names the destination and action.
 * The manager then resolves the remote endpoint through the main component, decides the flow type,
 * and builds an NfsSession over an output from the intermediary, kept by native handle. A cycling
 * timer sweeps and releases sessions, and deInitial tears everything down so a later initial can
 * start over. Packet filters per game id are kept alongside for divert configuration.
 */
#include "engine/http/httpManager.h"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <utility>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/http/httpTcp.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/flowListener.h"
#include "engine/session/nfsSession.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/sessionSweep.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Out tag matched by getCn2DownloadRecvBytes; sessions receive their tag from the flow type in
// createTcpSession.
constexpr const char* kCn2DownloadTag = "cn2_download";

}  // namespace

HttpManager::HttpManager(IoContextPtr io, std::shared_ptr<DataProcessDelegator> main)
    : m_ioContext(std::move(io)), m_main(std::move(main)) {}

HttpManager::~HttpManager() = default;

void HttpManager::recvFromTun(BufferPtr) {
    HXLOG_INFO("http will recv from vpn tun");
}

// A failure is only logged. m_initialized stays true, so deInitial still tears down whatever was
// opened.
void HttpManager::initial(uint32_t gameId) {
    m_gameId = gameId;
    m_initialized = true;
    try {
        configAcceptor();
        startAccept();
        startAgingTimer();
    } catch (const std::exception& error) {
        HXLOG_ERROR("init http input failed, messgae:%s", error.what());
    }
}

// The port comes from the client configuration.
void HttpManager::configAcceptor() {
    auto* settings = ClientConfigure::instance();
    // Only the local service may hand flows back.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), settings->m_httpFilterRpcPort);
    m_acceptor = openFlowListener(*m_ioContext, endpoint, kListenBacklog);
}

// One accept is outstanding at a time; it stops once the acceptor is closed.
void HttpManager::startAccept() {
    if (!m_acceptor || !m_acceptor->is_open()) return;
    auto socket = std::make_shared<TcpSocket>(*m_ioContext);
    m_acceptor->async_accept(*socket,
                             [self = shared_from_this(), socket](const boost::system::error_code& error) {
                                 self->onAccept(error, socket);
                             });
}

// Each path that carries on ends by arming the next accept or scheduling a retry. Being stopped
// and an aborted accept both end accepting.
void HttpManager::onAccept(const boost::system::error_code& error, const std::shared_ptr<TcpSocket>& socket) {
    boost::system::error_code ignored;
    if (!m_initialized || !m_main) {
        // Stopped: nothing may take the flow any more.
        socket->close(ignored);
        return;
    }
    if (error) {
        // operation_aborted means the acceptor was closed, so accepting is not re-armed.
        if (error == asio::error::operation_aborted) return;
        HXLOG_ERROR("http manager accept error:%s", error.message().c_str());
        // A passing shortage (descriptors, memory) must not end accepting.
        m_acceptRetry.schedule(*m_ioContext, [weak = weak_from_this()] {
            if (auto self = weak.lock(); self && self->m_initialized) self->startAccept();
        });
        return;
    }
    // A peer that is already gone is dropped without ending the accept loop.
    const tcp::endpoint peer = socket->remote_endpoint(ignored);
    if (ignored) {
        socket->close(ignored);
        startAccept();
        return;
    }
    HXLOG_DEBUG("http manager rpc receiveed accept endpoint:%s : %d", peer.address().to_string().c_str(),
                peer.port());
    // Both callbacks capture a weak reference, so a waiting HttpTcp never keeps the manager alive;
    // after the manager is gone, the connect callback returns false.
    auto input = std::make_shared<HttpTcp>();
    std::weak_ptr<HttpManager> weak = weak_from_this();
    try {
        input->initial(
            socket,
            [weak](const std::shared_ptr<TcpEndpoint>& destination, uint16_t localPort, uint32_t gameId,
                   uint8_t flag, const std::string& action) {
                auto self = weak.lock();
                return self && self->asioTcpConnectCallBack(destination, localPort, gameId, flag, action);
            },
            [weak](uint16_t peerPort, const std::shared_ptr<HttpTcp>& dropped) {
                if (auto self = weak.lock()) self->onDropped(peerPort, dropped);
            });
        // Stored only after initial succeeded; on an exception the input is closed and never
        // enters the table.
        insertTcpInput(peer, input);
    } catch (const std::exception& e) {
        HXLOG_ERROR("http manager accept failed:%s", e.what());
        input->close();
    }
    startAccept();
}

// Keyed by the client's port. asioTcpConnectCallBack finds the input only when its localPort is
// that same port.
void HttpManager::insertTcpInput(const TcpEndpoint& peer, const std::shared_ptr<HttpTcp>& input) {
    const uint32_t key = keyOf(peer.port());
    HXLOG_DEBUG("recv new http tcp data connect remote address:%s:%d, key:%u, socketType:%u",
                peer.address().to_string().c_str(), peer.port(), key, 6u);
    auto& slot = m_tcpInputs[key];
    // A new connection from the same port: the old one is stale.
    if (slot && slot != input) slot->close();
    slot = input;
}

// Erases only when the slot still holds this input, so a dropped old connection cannot remove a
// newer one from the same port.
void HttpManager::onDropped(uint16_t peerPort, const std::shared_ptr<HttpTcp>& input) {
    auto it = m_tcpInputs.find(keyOf(peerPort));
    if (it != m_tcpInputs.end() && it->second == input) m_tcpInputs.erase(it);
}

// Resolves the remote endpoint by destination port, takes the waiting input out of the table,
// settles the type, and refuses "block" and IPv6 destinations before building a session.
bool HttpManager::asioTcpConnectCallBack(const std::shared_ptr<TcpEndpoint>& destination, uint16_t localPort,
                                         uint32_t gameId, uint8_t, const std::string& action) {
    HXLOG_DEBUG("http manager connected dest port:%u", destination->port());
    const uint32_t key = keyOf(localPort);
    std::shared_ptr<EndPointAdapter> remote = getRemoteEndPoint(destination->port());
    if (!remote) {
        HXLOG_ERROR("do not find the remote port endpoint, local port:%u, remote port:%u", localPort,
                    destination->port());
        // Without a remote endpoint, the waiting input is removed from the table.
        m_tcpInputs.erase(key);
        return false;
    }
    HXLOG_DEBUG("http manager connected,local port:%d action:%s remote:%s", localPort, action.c_str(),
                remote->toString().c_str());
    auto it = m_tcpInputs.find(key);
    if (it == m_tcpInputs.end() || !it->second) {
        HXLOG_ERROR("do not find intput transport, key:%u, port:%u", key, localPort);
        return false;
    }
    std::shared_ptr<HttpTcp> input = it->second;
    // Removed before the type decision, so the input stops waiting whatever the outcome.
    m_tcpInputs.erase(it);
    std::string type;
    // A non-empty action overrides the remote's type and is stored on it; an empty one keeps the
    // remote's own type.
    if (!action.empty()) {
        type = action;
        remote->setEndPointType(action);
    } else {
        type = remote->getEndPointType();
        HXLOG_DEBUG("http filter return empty action, the result of re-filter is %s.", type.c_str());
    }
    if (type == "block") return false;
    if (remote->isIpv6()) {
        HXLOG_ERROR("http filter flow to an IPv6 destination is refused:%s", remote->toString().c_str());
        return false;
    }
    HXLOG_DEBUG("create tcp session, session type:%s, game id:%d", type.c_str(), gameId);
    return createTcpSession(type, remote->toTcpEndpoint(), input, gameId);
}

bool HttpManager::createTcpSession(const std::string& type, const TcpEndpoint& destination,
                                   const std::shared_ptr<InputTransportBase>& input, uint32_t gameId) {
    // Game id 0 falls back to the configured game. Only IPv4 destinations get a session, with an
    // any:0 source.
    if (gameId == 0) gameId = ClientConfigure::instance()->m_gameId;
    if (!destination.address().is_v4()) return false;
    EndPointAdapter remote(destination.address().to_v4(), destination.port(), EndPointAdapter::kProtocolTcp,
                           type, false, true);
    EndPointAdapter source(asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolTcp, type, false, true);
    HXLOG_DEBUG("create http tcp session:%s:%d, type:%s", destination.address().to_string().c_str(),
                destination.port(), type.c_str());
    // An output is requested only when both the intermediary and the input exist; an output
    // without an input is closed again.
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary && input ? m_intermediary->onDataMessage(remote, source, gameId) : nullptr;
    if (!output || !input) {
        if (output) output->close();
        HXLOG_ERROR("[http tcp]: transporter get or seesion get failed ! game_id:%d", gameId);
        return false;
    }
    auto session = std::make_shared<NfsSession>(m_ioContext, input, output);
    input->setOutTag(type);
    output->setSession(session);
    input->setSession(session);
    const int handle = output->getNativeHandle();
    // Keyed by the output's native handle, so a reused handle replaces the older entry.
    m_sessions[static_cast<uint32_t>(handle)] = session;
    return true;
}

// The timer is created once, and a timer that has been stopped is not restarted here.
void HttpManager::startAgingTimer() {
    if (!m_agingTimer) m_agingTimer = std::make_shared<AsioTimer>(*m_ioContext);
    if (m_agingTimer->isStopped()) return;
    m_agingTimer->async_cycle_wait_times(TimeType(kAgingTicks), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->sessionAging();
    });
}

// Each session returned by the sweep has its stats printed and is then released.
void HttpManager::sessionAging() {
    for (auto& [key, session] :
         sweepSessionTable(m_sessions, m_agingKey, m_agingBatch, tickTockCounts.load())) {
        HXLOG_DEBUG("release http tcp session id:%u", key);
        if (session) {
            session->printStats();
            session->release();
        }
    }
}

// The argument is unused; the main game's filter is created on first use and has its HTTP
// intercept set up on every call.
bool HttpManager::initGameFilter(const std::string&) {
    auto& filter = m_packetFilters[m_gameId];
    if (!filter) filter = std::make_shared<PacketFilter>(m_gameId);
    filter->initHttpIntercept();
    return true;
}

// A filter that already exists for the game is kept and set up again.
bool HttpManager::addDivertConfig(const std::string& divertConfig) {
    const uint32_t gameId = divertGameIdOf(divertConfig);
    auto& filter = m_packetFilters[gameId];
    if (filter) {
        HXLOG_INFO("game is exsit, consolidated split table");
    } else {
        filter = std::make_shared<PacketFilter>(gameId);
    }
    filter->initHttpIntercept();
    return true;
}

bool HttpManager::deleteDivertConfig(const std::string& divertConfig) {
    const uint32_t gameId = divertGameIdOf(divertConfig);
    auto it = m_packetFilters.find(gameId);
    if (it == m_packetFilters.end()) {
        HXLOG_INFO("filter %d is not exsit", gameId);
        return false;
    }
    m_packetFilters.erase(it);
    // The main game's record is the run's own: only an added game's goes.
    if (gameId != 0 && gameId != m_gameId) ClientConfigure::instance()->cleanGameConfig(gameId);
    HXLOG_INFO("delete filter id:%d", gameId);
    return true;
}

void HttpManager::handleOperations(const std::string&) {
    HXLOG_WARN("http does not support cn2 download switch");
}

// Adds the received bytes of every session tagged with kCn2DownloadTag, in 32 bits.
uint32_t HttpManager::getCn2DownloadRecvBytes() {
    uint32_t total = 0;
    for (const auto& [key, session] : m_sessions) {
        if (session && session->getOutTag() == kCn2DownloadTag) total += session->getRecvBytes();
    }
    return total;
}

void HttpManager::switchBasicFlow(bool) {
    HXLOG_WARN("http does not support switch basic flow");
}

std::string HttpManager::checkIp(std::shared_ptr<EndPointAdapter> source,
                                 std::shared_ptr<EndPointAdapter> destination, uint32_t* value, bool flag) {
    return m_main ? m_main->checkIp(std::move(source), std::move(destination), value, flag) : std::string();
}

std::shared_ptr<EndPointAdapter> HttpManager::getRemoteEndPoint(uint16_t localPort) {
    return m_main ? m_main->getRemoteEndPoint(localPort) : nullptr;
}

void HttpManager::deInitial() {
    if (!m_initialized) return;
    m_initialized = false;
    // The tables are moved to locals first, so a call made while releasing or closing, such as
    // onDropped erasing from m_tcpInputs, works on the empty member maps instead of the maps being
    // iterated.
    std::map<uint32_t, std::shared_ptr<Session>> sessions = std::move(m_sessions);
    m_sessions.clear();
    for (auto& [key, session] : sessions) releaseFlowSession(session, "http");
    std::map<uint32_t, std::shared_ptr<HttpTcp>> waiting = std::move(m_tcpInputs);
    m_tcpInputs.clear();
    for (auto& [key, input] : waiting) {
        if (input) input->close();
    }
    m_intermediary.reset();
    stopFlowTimers({&m_agingTimer});
    m_acceptRetry.stop();
    // Closed here rather than at destruction: with the main component gone
    // nothing could take a flow, and the port must be free for the next run.
    closeFlowListener(m_acceptor);
    m_main.reset();
    m_packetFilters.clear();
    // Reset so the next run's sweeps start from key 0.
    m_agingKey = 0;
}

// The port the acceptor is listening on.
uint16_t HttpManager::tcpPort() const {
    return flowListenerPort(m_acceptor);
}

}  // namespace hxproxy
