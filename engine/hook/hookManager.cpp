/*
 * Runs hook mode's loopback listeners and carries each accepted connection to a session. An
 * accepted socket waits in m_pendingConnections under its descriptor; once HookTcp reports its
 * host, resolveHost sends a DNS query through a tunnel session, onDnsReply lets the packet filter
 * retarget the remote, and createTcpSession pairs the connection with an output in an NfsSession
 * filed in m_sessions. A waiting connection leaves by getting its session, through dropPending, or
 * through sweepPending once closed or timed out. Callbacks hold weak pointers and check
 * m_initialized, so after deInitial they do nothing; the one-second timer drives aging.
 */
#include "engine/hook/hookManager.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/dispatcher/divertComponents.h"
#include "engine/dns/dnsParser.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/tunMessage.h"
#include "engine/session/dnsUdp.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/hook/hookDnsReply.h"
#include "engine/hook/hookTcp.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/flowListener.h"
#include "engine/session/handleKeyedSessions.h"
#include "engine/session/nfsSession.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/sessionSweep.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct ListenerInfo {
    const char* name;
    const char* address;
    uint16_t port;
    bool plainHttp;
    const char* failure;
};

// Rows are in Listener order (kHttps, kHttp, kIpv6Https), so the enum value indexes the table
// directly; listener must be below kListenerCount.
const ListenerInfo& infoOf(size_t listener) {
    static const ListenerInfo infos[] = {
        {"hook https", "127.0.0.1", HookManager::kHttpsPort, false,
         "start hook accept failed, error code:%d, error msg:%s"},
        {"hook http", "127.0.0.1", HookManager::kHttpPort, true,
         "start hook accept failed, error code:%d, error msg:%s"},
        {"hook ipv6 https", "::1", HookManager::kIpv6HttpsPort, false,
         "start hook ipv6 accept failed, error code:%d, error msg:%s"},
    };
    return infos[listener];
}

EndPointAdapter anyTcpSource(const std::string& tag) {
    return EndPointAdapter(asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolTcp, tag, false, false);
}

bool isIpv4Text(const std::string& text) {
    boost::system::error_code invalid;
    asio::ip::make_address_v4(text, invalid);
    return !invalid;
}

}  // namespace

// Each listener's state sits behind a shared_ptr that is set in the constructor and never
// replaced, so references to it stay valid across closeListeners.
struct HookManager::ListenerState {
    std::shared_ptr<tcp::acceptor> acceptor;
    // Waits kAcceptRetryTicks before a failed listener accepts again; closeListeners stops it.
    AcceptRetry retry{kAcceptRetryTicks};
    // The socket of the outstanding accept.
    std::shared_ptr<tcp::socket> socket;
};

// One host's query through the tunnel, as the reply callback sees it.
struct HookManager::DnsQuery {
    // Weak, so a query still in flight never keeps the manager alive.
    std::weak_ptr<HookManager> manager;
    // Descriptor key of the waiting connection in m_pendingConnections.
    uint64_t key = 0;
    std::string host;
    // Emptied when the reply, the sweep or teardown takes the connection over, so at most one of
    // them starts its session.
    std::shared_ptr<HookTcp> connection;
    std::shared_ptr<EndPointAdapter> remote;
    // Message id and question of the query sent; classify compares a reply against them to tell
    // this query's answer from another's.
    uint16_t id = 0;
    std::string questionName;
    // Set by the first reply that counts (or the time-out): later ones do
    // nothing.
    bool answered = false;
    // Key and weak handle of the DNS session, so it can be released from m_sessions without this
    // state keeping it alive.
    SessionKey sessionKey = 0;
    std::weak_ptr<Session> session;
};

// Every slot gets a state up front; the listener code indexes m_listeners without creating one.
HookManager::HookManager(IoContextPtr io) : m_ioContext(std::move(io)) {
    for (auto& state : m_listeners) state = std::make_shared<ListenerState>();
}

HookManager::~HookManager() {
    // An owner that skipped deInitial must not leave listeners open.
    try {
        closeListeners();
        if (m_secondTimer) {
            m_secondTimer->setStopped(true);
            m_secondTimer->cancel();
        }
    } catch (const std::exception& error) {
        HXLOG_ERROR("hook manager destroy failed:%s", error.what());
    }
}

// --- set-up ------------------------------------------------------------------

void HookManager::initial(uint32_t gameId) {
    // A second call is refused without touching listeners or timer; deInitial clears the flag, so
    // initial can run again after it.
    if (m_initialized) {
        HXLOG_WARN("hook manager already initialized, game id:%d", gameId);
        return;
    }
    m_gameId = gameId;
    // Without divert components there is no packet filter: hosts are then tagged "tunnel" and DNS
    // packets "local".
    if (std::shared_ptr<const DivertComponents> divert = divertComponents::of(gameId)) {
        m_packetFilter = divert->packetFilter;
    } else {
        HXLOG_INFO("divertVO is nullptr, game id:%d", gameId);
    }
    // A listener that fails to open throws; the ones already open are closed first, so a failed
    // start leaves nothing bound and m_initialized stays false.
    try {
        createTcpServer();
    } catch (...) {
        closeListeners();
        throw;
    }
    m_initialized = true;
    m_secondTimer = std::make_shared<AsioTimer>(*m_ioContext);
    // Fires every kSecondTicks; the weak capture lets the manager be destroyed while the timer
    // still exists.
    m_secondTimer->async_cycle_wait_times(TimeType(kSecondTicks), [weak = weak_from_this()] {
        if (std::shared_ptr<HookManager> self = weak.lock()) self->sessionAging();
    });
    // Reports the hook input as up to the intermediary; the message carries no data.
    if (m_intermediary) {
        BufferPtr empty;
        m_intermediary->onTunMessage(TunMessageType::kHookInputUp, empty, m_gameId);
    }
}

void HookManager::createTcpServer() {
    // Listeners open in enum order; when configAcceptor returns false (no IPv6) only that
    // listener's accept is skipped.
    for (size_t i = 0; i < kListenerCount; ++i) {
        const auto listener = static_cast<Listener>(i);
        if (configAcceptor(listener)) startAccept(listener);
    }
}

bool HookManager::configAcceptor(Listener listener) {
    const ListenerInfo& info = infoOf(listener);
    const tcp::endpoint endpoint(asio::ip::make_address(info.address), info.port);
    auto acceptor = std::make_shared<tcp::acceptor>(*m_ioContext);
    try {
        acceptor->open(endpoint.protocol());
        acceptor->non_blocking(true);
        // Address reuse is set before bind, so a restart can rebind a port whose old connections
        // are still in TIME_WAIT.
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        // The IPv6 listener takes IPv6 only: the IPv4 one owns its port there.
        if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true));
        acceptor->bind(endpoint);
        acceptor->listen(kListenBacklog);
    } catch (const boost::system::system_error& error) {
        const int code = error.code().value();
        // Only the IPv6 listener failing with EAFNOSUPPORT or EADDRNOTAVAIL from the system
        // category counts as missing IPv6; any other failure, on any listener, is rethrown to
        // initial.
        if (endpoint.address().is_v6() && error.code().category() == boost::system::system_category() &&
            (code == EAFNOSUPPORT || code == EADDRNOTAVAIL)) {
            HXLOG_WARN("hook ipv6 listener skipped, the system has no IPv6:%s", error.what());
            boost::system::error_code ignored;
            acceptor->close(ignored);
            return false;
        }
        HXLOG_ERROR("%s listener at %s:%d failed:%s", info.name, info.address, info.port, error.what());
        throw;
    }
    // The acceptor is stored only once it is listening, so isListening and startAccept never see a
    // half-set one.
    m_listeners[listener]->acceptor = std::move(acceptor);
    return true;
}

void HookManager::startAccept(Listener listener) {
    ListenerState& state = *m_listeners[listener];
    // A listener that was skipped or closed has no open acceptor and simply stops accepting.
    if (!state.acceptor || !state.acceptor->is_open()) return;
    const ListenerInfo& info = infoOf(listener);
    HXLOG_DEBUG("start %s accept at:%s:%d.", info.name, info.address, info.port);
    // A fresh socket per accept; onAccept moves it out, so each socket carries one connection
    // only.
    state.socket = std::make_shared<tcp::socket>(*m_ioContext);
    // The socket is held by the completion too: a manager gone in between
    // leaves it to be closed there.
    state.acceptor->async_accept(*state.socket, [weak = weak_from_this(), listener, socket = state.socket](
                                                    const boost::system::error_code& error) {
        std::shared_ptr<HookManager> self = weak.lock();
        // The completion is dropped, and its socket closed, when the manager is gone or stopped,
        // or the listener's socket has since been cleared or replaced (closeListeners, a newer
        // accept).
        if (!self || !self->m_initialized || self->m_listeners[listener]->socket != socket) {
            boost::system::error_code ignored;
            socket->close(ignored);
            return;
        }
        self->onAccept(listener, error);
    });
}

void HookManager::onAccept(Listener listener, const boost::system::error_code& error) {
    ListenerState& state = *m_listeners[listener];
    // Moved out first so the listener holds no socket while the error path schedules its retry.
    std::shared_ptr<tcp::socket> socket = std::move(state.socket);
    if (error) {
        HXLOG_ERROR(infoOf(listener).failure, error.value(), error.message().c_str());
        // operation_aborted means the accept was cancelled, as closing the acceptor does: no retry
        // then.
        if (error == asio::error::operation_aborted) return;
        // Out of descriptors, say: the listener tries again in a second
        // instead of ending for good or spinning.
        state.retry.schedule(*m_ioContext, [weak = weak_from_this(), listener] {
            std::shared_ptr<HookManager> self = weak.lock();
            if (self && self->m_initialized) self->startAccept(listener);
        });
        return;
    }
    HXLOG_DEBUG("%s accept success.", infoOf(listener).name);
    // acceptConnection reads the socket from the listener state, so it is put back just for that
    // call and cleared after.
    state.socket = socket;
    acceptConnection(listener);
    state.socket.reset();
    // The next accept is queued only after this connection is filed, keeping one outstanding
    // accept per listener.
    startAccept(listener);
}

void HookManager::acceptConnection(Listener listener) {
    std::shared_ptr<tcp::socket> socket = m_listeners[listener]->socket;
    // The key is the descriptor, sign-extended and compared unsigned.
    const uint64_t key = static_cast<uint64_t>(static_cast<int64_t>(socket->native_handle()));
    // At kMaxPendingConnections (1024) waiting connections, closed and timed-out ones are swept
    // first; only if the map is still full is the new socket refused.
    if (m_pendingConnections.size() >= kMaxPendingConnections) sweepPending();
    if (m_pendingConnections.size() >= kMaxPendingConnections) {
        HXLOG_WARN("hook connections waiting for a session are full (%zu), connection closed",
                   m_pendingConnections.size());
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
    }
    // The listener's plainHttp flag goes to the connection; only the port 10080 listener passes
    // true.
    auto connection = std::make_shared<HookTcp>(infoOf(listener).plainHttp);
    try {
        // A connection that fails to start is closed with its socket and never filed.
        connection->initial(socket);
    } catch (const std::exception& error) {
        HXLOG_INFO("hook tcp connection gone before it started:%s", error.what());
        connection->close();
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
    }
    // The callback captures the descriptor key and a weak manager pointer, so the connection never
    // keeps the manager alive and the key leads back to its own entry.
    connection->setCreateTcpSessionCallback(
        [weak = weak_from_this(), key](const std::string& host, const std::string&,
                                       const std::shared_ptr<InputTransportBase>& input) {
            if (std::shared_ptr<HookManager> self = weak.lock())
                self->createTcpSessionCallback(key, host, input);
        });
    auto found = m_pendingConnections.find(key);
    if (found != m_pendingConnections.end() && found->second.connection != connection) {
        // The descriptor was closed and handed out again.
        if (found->second.connection) found->second.connection->close();
    }
    // The entry starts with no deadline and no query; resolveHost sets them once a query is
    // actually sent.
    m_pendingConnections[key] = Pending{connection, 0, nullptr};
    // Reading starts last, after the entry exists, so resolveHost finds the entry to attach its
    // deadline to.
    connection->asioReadResolve();
}

void HookManager::closeListeners() {
    for (auto& state : m_listeners) {
        if (!state) continue;
        // Any scheduled retry is stopped before the acceptor goes.
        state->retry.stop();
        if (state->acceptor) {
            boost::system::error_code error;
            state->acceptor->close(error);
            if (error) HXLOG_ERROR("close hook listener failed:%s", error.message().c_str());
            state->acceptor.reset();
        }
        // Closing the outstanding accept's socket and clearing it makes its completion see a
        // socket that is no longer the listener's, so that completion only closes it.
        if (state->socket) {
            boost::system::error_code ignored;
            state->socket->close(ignored);
            state->socket.reset();
        }
    }
}

bool HookManager::isListening(Listener listener) const {
    const std::shared_ptr<ListenerState>& state = m_listeners[listener];
    return state && state->acceptor && state->acceptor->is_open();
}

// --- flows -------------------------------------------------------------------

void HookManager::createTcpSessionCallback(uint64_t key, const std::string& host,
                                           const std::shared_ptr<InputTransportBase>& input) {
    // Only a HookTcp input is handled; any other input, or a stopped manager, ends here without a
    // session.
    auto connection = std::dynamic_pointer_cast<HookTcp>(input);
    if (!connection || !m_initialized) return;
    HXLOG_INFO("create tcp session callback, the host may be %s.", host.c_str());
    // With an empty host this remote is used unchanged; with a host, the DNS answer may retarget
    // it first.
    std::shared_ptr<EndPointAdapter> remote = connection->remoteEndpoint(host);
    remote->setGameId(m_gameId);
    if (host.empty()) {
        HXLOG_ERROR("create tcp session callback, the host is empty, use default IP.");
        createTcpSession(key, connection, remote);
        return;
    }
    resolveHost(key, connection, host, remote);
}

std::string HookManager::dnsServer() const {
    const ClientConfigure& settings = *ClientConfigure::instance();
    const std::vector<std::string>& configured = settings.m_localDnsServers;
    if (!configured.empty() && isIpv4Text(configured.front())) return configured.front();
    if (isIpv4Text(settings.m_hookDnsServer)) return settings.m_hookDnsServer;
    return ClientConfigure::kDefaultHookDnsServer;
}

void HookManager::resolveHost(uint64_t key, const std::shared_ptr<HookTcp>& connection,
                              const std::string& host, const std::shared_ptr<EndPointAdapter>& remote) {
    // The host's divert tag becomes the DNS endpoint's type, so the query itself goes the way the
    // filter routes the host.
    const std::string tag = checkDomain(host);
    const std::vector<uint8_t> bytes = DnsParser().buildQuery(host);
    // Both the connection's remote and the DNS endpoint are marked as game traffic.
    remote->m_isGame = true;

    auto dnsEndpoint = std::make_shared<EndPointAdapter>(asio::ip::make_address_v4(dnsServer()), kDnsPort,
                                                         EndPointAdapter::kProtocolUdp, tag, false, false);
    dnsEndpoint->m_isGame = true;
    dnsEndpoint->setGameId(m_gameId);
    const EndPointAdapter local = anyTcpSource("tunnel");

    // Buffer sized to the query; an empty query or a failed allocation ends the connection below.
    BufferPtr query = newBuffer(static_cast<uint32_t>(bytes.size()));
    if (query && !bytes.empty()) query->write(bytes.data(), bytes.size());
    HXLOG_INFO("dns dst endpoint:%s, dns buffer size:%d, dns packet size:%d", dnsEndpoint->toString().c_str(),
               query ? static_cast<int>(query->size()) : 0, static_cast<int>(bytes.size()));

    auto state = std::make_shared<DnsQuery>();
    state->manager = weak_from_this();
    state->key = key;
    state->host = host;
    state->connection = connection;
    state->remote = remote;
    // Taken from the built bytes, so a reply is checked against exactly this id and question.
    state->id = HookDnsReply::messageId(bytes.data(), bytes.size());
    state->questionName = HookDnsReply::questionName(bytes.data(), bytes.size());

    // The callback holds the query's state, never the manager itself.
    auto input = std::make_shared<DnsUdp>(m_ioContext, [state](BufferPtr reply) {
        if (std::shared_ptr<HookManager> self = state->manager.lock()) self->onDnsReply(*state, reply);
    });
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary ? m_intermediary->onDataMessage(*dnsEndpoint, local, m_gameId) : nullptr;
    // Without an output or a query to send, the connection is dropped; clearing state->connection
    // first keeps any later reply from starting a session.
    if (!output || !query || query->size() == 0) {
        HXLOG_ERROR("[dns udp]: transporter get or seesion get failed !");
        if (output) output->close();
        state->connection.reset();
        dropPending(key, connection);
        return;
    }
    // The session and both transports point at each other; the session can later ask for another
    // output through createTranspoterFunc.
    auto session = std::make_shared<NfsSession>(m_ioContext, input, output);
    output->setSession(session);
    input->setSession(session);
    session->setCreateOutputCallback([weak = weak_from_this()](const std::shared_ptr<EndPointAdapter>& to) {
        std::shared_ptr<HookManager> self = weak.lock();
        return self ? self->createTranspoterFunc(to) : nullptr;
    });
    // Filed like any other session, so the aging sweep or onDnsReply's posted release ends it.
    state->sessionKey = storeSession(session, *output);
    state->session = session;
    auto pending = m_pendingConnections.find(key);
    // Deadline and query are attached only if the waiting entry is still this connection; e.g.
    // sent at tick 100, the sweep ends it from tick 105 unless a reply counts first.
    if (pending != m_pendingConnections.end() && pending->second.connection == connection) {
        pending->second.answerDeadline = tickTockCounts.load() + kDnsAnswerSeconds;
        pending->second.query = state;
    }
    session->sendUdpToOutput(query, dnsEndpoint);
}

void HookManager::onDnsReply(DnsQuery& query, const BufferPtr& reply) {
    // answered lets only the first counting reply, or the time-out, act; a stopped manager ignores
    // replies.
    if (query.answered || !m_initialized) return;
    const size_t length = reply ? reply->size() : 0;
    HXLOG_INFO("The request resolved by tunnel of domain:%s has been returned, length is %d.",
               query.host.c_str(), static_cast<int>(length));
    const uint8_t* bytes = length ? reply->c_data() : nullptr;
    // Foreign returns without setting answered, so the real reply can still come; NotDns leaves
    // the remote unchanged and still leads to a session.
    switch (HookDnsReply::classify(bytes, length, query.id, query.questionName)) {
        case HookDnsReply::Kind::Foreign:
            HXLOG_WARN("a dns reply for domain:%s answers another query, ignored", query.host.c_str());
            return;
        case HookDnsReply::Kind::NotDns:
            HXLOG_ERROR("The response is not dns.");
            break;
        case HookDnsReply::Kind::Answer: {
            const std::string oldAddress = query.remote->getAddressString();
            const std::string oldType = query.remote->getEndPointType();
            // checkDns may rewrite the reply in place and change the remote's address and divert
            // type.
            checkDns(reply->data(), static_cast<uint32_t>(length), query.remote);
            HXLOG_INFO(
                "This is DNS re-analyzed, original ip:%s type:%s will be converted into new ip:%s, type:%s",
                oldAddress.c_str(), oldType.c_str(), query.remote->getAddressString().c_str(),
                query.remote->getEndPointType().c_str());
            break;
        }
    }
    query.answered = true;
    // Moved out so the state no longer holds the connection; a sweep or teardown that already took
    // it leaves null here.
    std::shared_ptr<HookTcp> connection = std::move(query.connection);
    auto pending = m_pendingConnections.find(query.key);
    // The waiting entry loses its deadline and query, so the sweep will not time it out while its
    // session is made.
    if (pending != m_pendingConnections.end() && pending->second.connection == connection) {
        pending->second.answerDeadline = 0;
        pending->second.query.reset();
    }
    // The query's session is delivering this reply: it is let go from the
    // loop, once the delivery is over.
    asio::post(*m_ioContext, [weak = weak_from_this(), key = query.sessionKey, session = query.session] {
        std::shared_ptr<HookManager> self = weak.lock();
        std::shared_ptr<Session> held = session.lock();
        if (self && held) self->releaseSession(key, held);
    });
    // A null connection gets no session; the DNS session is released all the same.
    if (connection) createTcpSession(query.key, connection, query.remote);
}

void HookManager::createTcpSession(uint64_t key, const std::shared_ptr<HookTcp>& connection,
                                   const std::shared_ptr<EndPointAdapter>& remote) {
    // A stopped manager, or a client that hung up during the lookup, gets no session: the entry is
    // dropped and the connection closed.
    if (!m_initialized || connection->isClosed()) {
        dropPending(key, connection);
        return;
    }
    const std::shared_ptr<tcp::endpoint>& peer = connection->getPeerEndpoint();
    HXLOG_DEBUG("create hoo tcp session:%s, type:%s, port:%d", remote->toString().c_str(),
                remote->getEndPointType().c_str(), peer ? peer->port() : 0);
    const EndPointAdapter local = anyTcpSource("tunnel");
    // The output is asked for with the re-analysed remote, so its address and divert type decide
    // the route.
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary ? m_intermediary->onDataMessage(*remote, local, m_gameId) : nullptr;
    if (!output) {
        HXLOG_ERROR("[hook tcp]: transporter get or seesion get failed !");
        dropPending(key, connection);
        return;
    }
    auto session = std::make_shared<NfsSession>(m_ioContext, connection, output);
    output->setSession(session);
    connection->setSession(session);
    // The connection learns its divert type from the remote, e.g. the one the DNS answer gave.
    connection->setOutTag(remote->getEndPointType());
    session->setCreateOutputCallback([weak = weak_from_this()](const std::shared_ptr<EndPointAdapter>& to) {
        std::shared_ptr<HookManager> self = weak.lock();
        return self ? self->createTranspoterFunc(to) : nullptr;
    });
    {
        // Filing the session and leaving the waiting map happen together, so the sweep never finds
        // the connection in both.
        std::lock_guard<std::mutex> lock(m_mutex);
        storeSession(session, *output);
        auto pending = m_pendingConnections.find(key);
        if (pending != m_pendingConnections.end() && pending->second.connection == connection)
            m_pendingConnections.erase(pending);
    }
    // Data flows only once the session is filed and the connection no longer counts as waiting.
    connection->startTransfer();
}

std::shared_ptr<OutputTransportBase> HookManager::createTranspoterFunc(
    const std::shared_ptr<EndPointAdapter>& remote) {
    if (!m_intermediary || !remote) return nullptr;
    const EndPointAdapter local(asio::ip::address_v4::any(), 0, remote->getProtocol(),
                                remote->getEndPointType(), false, false);
    remote->setGameId(m_gameId);
    return m_intermediary->onDataMessage(*remote, local, remote->getGameId());
}

HookManager::SessionKey HookManager::storeSession(const std::shared_ptr<Session>& session,
                                                  OutputTransportBase& output) {
    const int handle = output.getNativeHandle();
    // A descriptor of 12 gives key 12; an output without one (a negative handle) takes the next
    // key from 2^32 up, above any 32-bit descriptor.
    const SessionKey key = handle >= 0 ? SessionKey{static_cast<uint32_t>(handle)} : m_nextOwnKey++;
    auto found = m_sessions.find(key);
    if (found != m_sessions.end() && found->second && found->second != session) {
        // The descriptor was closed and handed out again while its old
        // session waited for the sweep: that one ends now. A flow whose
        // output moved to another descriptor goes on, filed under it.
        std::shared_ptr<Session> old = std::move(found->second);
        if (!refileMovedSession(m_sessions, key, old, m_nextOwnKey)) {
            old->close();
            old->release();
        }
    }
    // Storing the same session again just overwrites its own entry.
    m_sessions[key] = session;
    return key;
}

void HookManager::releaseSession(SessionKey key, const std::shared_ptr<Session>& session) {
    auto found = m_sessions.find(key);
    // Only the session still filed under the key is released; if the key now belongs to a newer
    // session, nothing happens.
    if (found == m_sessions.end() || found->second != session) return;
    m_sessions.erase(found);
    session->close();
    session->release();
}

void HookManager::dropPending(uint64_t key, const std::shared_ptr<HookTcp>& connection) {
    auto found = m_pendingConnections.find(key);
    if (found != m_pendingConnections.end() && found->second.connection == connection) {
        // Marking the query answered keeps a late reply from making a session for a closed
        // connection.
        if (found->second.query) found->second.query->answered = true;
        m_pendingConnections.erase(found);
    }
    // The connection is closed even when its entry was missing or belonged to another connection.
    if (connection) connection->close();
}

void HookManager::sweepPending() {
    const uint64_t now = tickTockCounts.load();
    std::vector<std::pair<uint64_t, Pending>> ended;
    for (auto it = m_pendingConnections.begin(); it != m_pendingConnections.end();) {
        const Pending& pending = it->second;
        // A deadline of 0 means no query was sent, so it never times out; a deadline of 105 ends
        // the entry at tick 105 or later.
        const bool timedOut = pending.answerDeadline != 0 && now >= pending.answerDeadline;
        if (!pending.connection || pending.connection->isClosed() || timedOut) {
            // Ended entries are taken out during the walk and closed only after it, so no close or
            // release runs while the map is being walked.
            ended.emplace_back(it->first, std::move(it->second));
            it = m_pendingConnections.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [key, pending] : ended) {
        if (pending.query) {
            HXLOG_INFO("no dns answer for domain:%s, hook tcp connection closed",
                       pending.query->host.c_str());
            // The timed-out query is marked answered, loses its connection and has its DNS session
            // released, so a late reply does nothing.
            pending.query->answered = true;
            pending.query->connection.reset();
            if (std::shared_ptr<Session> session = pending.query->session.lock())
                releaseSession(pending.query->sessionKey, session);
        }
        if (pending.connection) pending.connection->close();
    }
}

// --- aging -------------------------------------------------------------------

void HookManager::sessionAging() {
    if (!m_initialized) return;
    // The tick advances before the sweeps, so this pass already counts the new second.
    ++tickTockCounts;
    // sweepSessionTable walks from m_agingCursor with batch size kAgingBatch and hands back the
    // sessions to release; a null one is skipped.
    for (auto& [key, session] :
         sweepSessionTable(m_sessions, m_agingCursor, kAgingBatch, tickTockCounts.load())) {
        HXLOG_DEBUG("release hook session id:%llu", static_cast<unsigned long long>(key));
        if (!session) continue;
        session->printStats();
        session->release();
    }
    sweepPending();
}

// --- teardown ------------------------------------------------------------------

void HookManager::deInitial() {
    if (!m_initialized) return;
    // Cleared first: completions and callbacks check it, so nothing starts a session during or
    // after teardown.
    m_initialized = false;
    if (m_secondTimer) {
        m_secondTimer->setStopped(true);
        m_secondTimer->cancel();
        m_secondTimer.reset();
    }
    m_intermediary.reset();
    // The table is moved out and cleared before any close, so code reached through a close sees an
    // empty table; each session's failure is caught so the rest still end.
    std::map<SessionKey, std::shared_ptr<Session>> sessions = std::move(m_sessions);
    m_sessions.clear();
    for (auto& [key, session] : sessions) {
        if (!session) continue;
        try {
            session->close();
            session->release();
        } catch (const std::exception& error) {
            HXLOG_ERROR("hook session release failed:%s", error.what());
        }
    }
    closeListeners();
    // Waiting connections go the same way; their queries are marked answered and lose the
    // connection so late replies do nothing.
    std::map<uint64_t, Pending> pending = std::move(m_pendingConnections);
    m_pendingConnections.clear();
    for (auto& [key, entry] : pending) {
        if (entry.query) {
            entry.query->answered = true;
            entry.query->connection.reset();
        }
        if (entry.connection) entry.connection->close();
    }
    // With the filter gone, checkDomain and handleDnsPacket fall back to their defaults.
    m_packetFilter.reset();
    m_agingCursor = 0;
    HXLOG_INFO("hook manager deinitial");
}

// --- decisions -----------------------------------------------------------------

bool HookManager::setDivertOption(const std::string& operations) {
    // Always reports success; without a filter the operations are ignored.
    if (m_packetFilter) m_packetFilter->processOperations(operations);
    return true;
}

std::string HookManager::handleDnsPacket(const uint8_t* data, uint32_t length) {
    if (!m_packetFilter || !data) return "local";
    // The filter may rewrite answers in place; the caller's bytes are not ours.
    std::vector<uint8_t> copy(data, data + length);
    return m_packetFilter->filterDnsPacket(copy.data(), length, nullptr);
}

std::string HookManager::checkIp(std::shared_ptr<EndPointAdapter> source,
                                 std::shared_ptr<EndPointAdapter> destination, uint32_t*, bool) {
    // Returns an empty tag without a filter or either endpoint; value and flag are not used.
    if (!m_packetFilter || !source || !destination) return {};
    return m_packetFilter->lookUpRoute(source, destination);
}

std::string HookManager::checkDomain(const std::string& host) {
    if (!m_packetFilter) return "tunnel";
    bool usedDefault = true;
    // usedDefault is filled by the filter but not read here.
    return m_packetFilter->matchDnsDomain(host, true, usedDefault);
}

void HookManager::checkDns(uint8_t* data, uint32_t length, const std::shared_ptr<EndPointAdapter>& remote) {
    HookDnsReply::reanalyze(data, length, m_packetFilter, remote);
}

}  // namespace hxproxy
