#include "engine/redirect/redirectManager.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/tun_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/redirect/logThrottle.h"
#include "engine/redirect/redirectTcp.h"
#include "engine/redirect/redirectUdp.h"
#include "engine/session/flowListener.h"
#include "engine/session/frameBufferReuse.h"
#include "engine/session/handleKeyedSessions.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"
#include "engine/session/sessionSweep.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr uint16_t kDnsPort = 53;
constexpr char kBlockTag[] = "block";

// A listener there would take connections from other hosts and forward them
// for anybody: only this machine's loopback and the tun's own address.
bool isListenAddressAllowed(const asio::ip::address& address) {
    if (address.is_loopback()) return true;
    if (!address.is_v4()) return false;
    std::shared_ptr<TunVO> tun = ConfigManagerAgg::instance()->getTunVO();
    const TunVO defaults;
    const TunVO& settings = tun ? *tun : defaults;
    for (const std::string* text : {&settings.m_tunIp, &settings.m_deviceIp}) {
        boost::system::error_code invalid;
        const asio::ip::address tunAddress = asio::ip::make_address(*text, invalid);
        if (!invalid && tunAddress == address) return true;
    }
    return false;
}

}  // namespace

// The UDP listener and its own loop and thread. The thread and the receive
// completions hold only this, never the manager: each datagram reaches the
// manager through the engine's loop, where the manager lives and dies.
struct RedirectManager::UdpServer : std::enable_shared_from_this<UdpServer> {
    UdpServer(IoContextPtr engineIo, std::weak_ptr<RedirectManager> owner, uint64_t runGeneration)
        : io(boost::make_shared<asio::io_context>()),
          socket(*io),
          engine(std::move(engineIo)),
          manager(std::move(owner)),
          generation(runGeneration) {}

    // Engine thread: the socket as the flows share it; it keeps this
    // server, its loop included, alive for as long as a flow holds it.
    std::shared_ptr<udp::socket> sharedSocket() { return {shared_from_this(), &socket}; }

    void postAsioReadMessage(BufferPtr buffer, std::shared_ptr<UdpEndpoint> sender) {
        if (buffer) {
            resetFrameBuffer(*buffer);
        } else {
            buffer = newFrameBuffer();
        }
        if (!sender) sender = std::make_shared<UdpEndpoint>();
        socket.async_receive_from(asio::buffer(buffer->data(), buffer->max_size()), *sender, 0,
                                  [self = shared_from_this(), buffer, sender](
                                      const boost::system::error_code& error, size_t bytes) {
                                      self->asioReadMessageCallBack(buffer, sender, error, bytes);
                                  });
    }

    // UDP thread.
    void asioReadMessageCallBack(const BufferPtr& buffer, const std::shared_ptr<UdpEndpoint>& sender,
                                 const boost::system::error_code& error, size_t bytes) {
        if (error) {
            // Closed: the loop ends here instead of failing again at once.
            if (error == asio::error::operation_aborted || !socket.is_open()) return;
            uint64_t suppressed = 0;
            if (receiveErrorLog.allow(suppressed))
                HXLOG_DEBUG("redirect udp receive failed, error:%d message:%s (%llu more)", error.value(),
                            error.message().c_str(), static_cast<unsigned long long>(suppressed));
            postAsioReadMessage({}, {});
            return;
        }
        buffer->set_size(bytes);
        asio::post(*engine, [owner = manager, run = generation, sender, buffer] {
            std::shared_ptr<RedirectManager> self = owner.lock();
            if (self && self->m_generation == run) self->onUdpPacket(sender, buffer);
        });
        // A buffer and a sender of its own for every datagram: nothing the
        // engine's loop holds is written here again.
        postAsioReadMessage({}, {});
    }

    // Body of the UDP thread. The loop stops when told to, or on its own
    // once no receive is outstanding (a closed socket, or none started).
    void running() {
        while (!io->stopped()) {
            HXLOG_INFO("redirect udp run");
            try {
                io->run();
            } catch (const std::exception& error) {
                HXLOG_ERROR("catch exception:%s", error.what());
            }
        }
        HXLOG_INFO("redirect manager running exit");
    }

    // Engine thread: stops the loop, joins the thread, then closes the
    // socket and runs out what the loop still held.
    void stop() {
        io->stop();
        if (thread.joinable()) thread.join();
        boost::system::error_code ignored;
        socket.close(ignored);
        io->restart();
        io->poll();
    }

    // Declared first: the socket and pending operations go before the loop.
    boost::shared_ptr<asio::io_context> io;
    udp::socket socket;
    IoContextPtr engine;
    std::weak_ptr<RedirectManager> manager;
    uint64_t generation;
    std::thread thread;
    LogThrottle receiveErrorLog;
};

RedirectManager::RedirectManager(IoContextPtr io, CheckIpCallback checkIp, CheckDnsCallback checkDns)
    : m_ioContext(std::move(io)),
      m_checkIpCallback(std::move(checkIp)),
      m_checkDnsCallback(std::move(checkDns)) {}

RedirectManager::~RedirectManager() {
    // An owner that skipped deInitial still must not leave a thread behind
    // (a joinable thread ends the process) nor a listener open.
    try {
        closeFlowListener(m_acceptor);
        stopUdpServer();
    } catch (const std::exception& error) {
        HXLOG_ERROR("redirect manager destroy failed:%s", error.what());
    }
}

void RedirectManager::initial(uint32_t gameId) {
    if (m_initialized) {
        HXLOG_WARN("redirect manager already initialized, game id:%d", gameId);
        return;
    }
    m_gameId = gameId;
    m_initialized = true;
    ++m_generation;
    try {
        openFlowListenerPair(
            ClientConfigure::instance()->m_redirectPort == 0, m_acceptor, [this] { configAcceptor(); },
            [this] { createUdpServer(); }, UdpFailure::keepListener);
    } catch (const std::exception& error) {
        HXLOG_ERROR("init redirect input failed, messgae:%s", error.what());
    }
    // Whatever opened before a failure stays: a UDP port held elsewhere
    // costs the DNS listener only.
    startAccept();
}

void RedirectManager::configAcceptor() {
    const ClientConfig& settings = *ClientConfigure::instance();
    const asio::ip::address address = asio::ip::make_address(settings.m_redirectAddress);
    if (!isListenAddressAllowed(address))
        throw std::invalid_argument("redirect address " + settings.m_redirectAddress +
                                    " is neither a loopback address nor the tun's own");
    m_acceptor = openFlowListener(*m_ioContext, tcp::endpoint(address, settings.m_redirectPort), kListenBacklog);
    HXLOG_INFO("redirect tcp listen:%s:%d", settings.m_redirectAddress.c_str(),
               m_acceptor->local_endpoint().port());
}

void RedirectManager::startAccept() {
    if (!m_acceptor || !m_acceptor->is_open()) return;
    auto socket = std::make_shared<TcpSocket>(*m_ioContext);
    m_acceptor->async_accept(*socket, [weak = weak_from_this(), run = m_generation,
                                       socket](const boost::system::error_code& error) {
        std::shared_ptr<RedirectManager> self = weak.lock();
        if (!self || self->m_generation != run || !self->m_initialized) {
            boost::system::error_code ignored;
            socket->close(ignored);
            return;
        }
        self->onAccept(error, socket);
    });
    m_accepting = true;
}

void RedirectManager::onAccept(const boost::system::error_code& error,
                               const std::shared_ptr<TcpSocket>& socket) {
    m_accepting = false;
    if (error) {
        // Paused until the next sweep: a failing listener (no descriptors
        // left, say) is retried once a second, not in a tight loop.
        HXLOG_ERROR("RedirectManager accept error, error:%u message:%s", error.value(),
                    error.message().c_str());
        return;
    }
    acceptConnection(socket);
    startAccept();
}

void RedirectManager::acceptConnection(const std::shared_ptr<TcpSocket>& socket) {
    std::shared_ptr<RedirectTcp> input;
    try {
        input = std::make_shared<RedirectTcp>();
        input->initial(socket);
        std::shared_ptr<tcp::endpoint> original = input->getOutPutRemoteAddress();
        if (!original) {
            HXLOG_ERROR("tcp socket is nullptr, post read failed.");
            input->close();
            return;
        }
        if (!original->address().is_v4()) throw std::bad_cast();
        // Addressed to the listener itself: nothing redirected it, and its
        // output would only connect back here.
        boost::system::error_code localError;
        const tcp::endpoint local = socket->local_endpoint(localError);
        if (localError || *original == local) {
            HXLOG_INFO("redirect tcp connection to %s:%d was not redirected, closed",
                       original->address().to_string().c_str(), original->port());
            input->close();
            return;
        }
        auto destination =
            std::make_shared<EndPointAdapter>(original->address().to_v4(), original->port(),
                                              EndPointAdapter::kProtocolTcp, "tunnel", false, false);
        auto source = std::make_shared<EndPointAdapter>(
            asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolTcp, "tunnel", false, false);
        const std::string tag = checkIp(source, destination);
        if (tag == kBlockTag) {
            HXLOG_DEBUG("redirect tcp connection to %s blocked", destination->toString().c_str());
            input->close();
            return;
        }
        const uint32_t gameId = ClientConfigure::instance()->m_gameId;
        HXLOG_DEBUG("create RedirectManager tcp session, session type:%s, game id:%d", tag.c_str(), gameId);
        if (!createTcpSession(tag, destination, input, gameId)) {
            input->close();
            return;
        }
        input->startTransfer();
    } catch (const std::exception& error) {
        boost::system::error_code ignored;
        socket->close(ignored);
        if (input) input->close();
        HXLOG_INFO("create redirect tcp session failed, message:%s", error.what());
    }
}

std::string RedirectManager::checkIp(const EndPointPtr& source, const EndPointPtr& destination) {
    if (!m_checkIpCallback) throw std::bad_function_call();
    return m_checkIpCallback(source, destination);
}

bool RedirectManager::createTcpSession(const std::string& tag, const EndPointPtr& endpoint,
                                       const std::shared_ptr<InputTransportBase>& input, uint32_t gameId) {
    if (!endpoint || endpoint->isIpv6()) throw std::bad_cast();
    EndPointAdapter destination(*endpoint);
    destination.setEndPointType(tag);
    EndPointAdapter source(asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolTcp, tag, false, false);
    HXLOG_DEBUG("create redirect tcp session:%s:%d, type:%s", destination.getAddressString().c_str(),
                destination.getPort(), tag.c_str());
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary ? m_intermediary->onDataMessage(destination, source, gameId) : nullptr;
    if (!output || !input) {
        if (output) output->close();
        HXLOG_ERROR("[tcp]: transporter get or seesion get failed ! game_id:%d", gameId);
        return false;
    }
    auto session = std::make_shared<Session>(m_ioContext, input, output);
    input->setOutTag(tag);
    output->setSession(session);
    input->setSession(session);
    storeSession(session, *output);
    return true;
}

void RedirectManager::createUdpServer() {
    uint16_t port = ClientConfigure::instance()->m_redirectPort;
    // Port 0 lets the system choose the TCP port; both listeners share it.
    if (port == 0) port = tcpPort();
    auto server = std::make_shared<UdpServer>(m_ioContext, weak_from_this(), m_generation);
    // No address reuse: another user's socket could otherwise share the port
    // and answer the queries.
    server->socket.open(udp::v4());
    server->socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), port));
    m_udpServer = server;
    std::shared_ptr<GameFunctionSwitchVO> switches =
        ConfigManagerAgg::instance()->getGameFunctionSwitchVO(m_gameId);
    // With the transparent proxy on, the listener is bound and never read.
    if (!switches || !switches->getTproxySwitch()) server->postAsioReadMessage({}, {});
    // The manager joins the thread before it lets the server go.
    UdpServer* running = server.get();
    server->thread = std::thread([running] { running->running(); });
    HXLOG_INFO("redirect udp listen:127.0.0.1:%d", server->socket.local_endpoint().port());
}

void RedirectManager::stopUdpServer() {
    if (!m_udpServer) return;
    std::shared_ptr<UdpServer> server = std::move(m_udpServer);
    server->stop();
}

void RedirectManager::onUdpPacket(const std::shared_ptr<UdpEndpoint>& sender, const BufferPtr& buffer) {
    if (!m_initialized || !m_udpServer || !sender || !buffer) return;
    const std::string key = sender->address().to_string() + ":" + std::to_string(sender->port());
    auto found = m_udpFlows.find(key);
    if (found != m_udpFlows.end()) {
        if (!found->second->isClosed()) {
            found->second->recvMsg(buffer, {});
            return;
        }
        // The peer's flow ended: its next query starts a new one.
        m_udpFlows.erase(found);
    }
    if (m_udpFlows.size() >= kMaxUdpFlows) {
        static thread_local LogThrottle fullLog;
        uint64_t suppressed = 0;
        if (fullLog.allow(suppressed))
            HXLOG_ERROR("redirect udp flows full (%zu), datagram from %s dropped (%llu more)",
                        m_udpFlows.size(), key.c_str(), static_cast<unsigned long long>(suppressed));
        return;
    }
    auto destination = std::make_shared<EndPointAdapter>(
        asio::ip::address_v4::loopback(), kDnsPort, EndPointAdapter::kProtocolUdp, "tunnel", false, false);
    auto flow =
        std::make_shared<RedirectUdp>(m_udpServer->sharedSocket(), sender, destination, m_checkDnsCallback);
    try {
        if (!m_checkDnsCallback) throw std::bad_function_call();
        destination->setEndPointType(
            m_checkDnsCallback(buffer->c_data(), static_cast<uint32_t>(buffer->size())));
        // A peer whose session could not be made gets another try with its
        // next datagram instead of a flow that refuses it for good.
        if (createUdpSession(destination, flow, buffer)) m_udpFlows[key] = flow;
    } catch (const std::exception& error) {
        HXLOG_ERROR("create redirect udp session failed, message:%s", error.what());
        flow->close();
    }
}

bool RedirectManager::createUdpSession(const EndPointPtr& destination,
                                       const std::shared_ptr<RedirectUdp>& input, const BufferPtr& buffer) {
    const std::string tag = destination->getEndPointType();
    HXLOG_DEBUG("create udp session:%s, type:%s", destination->toString().c_str(), tag.c_str());
    EndPointAdapter source(asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolUdp, tag, false, false);
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary
            ? m_intermediary->onDataMessage(*destination, source, ClientConfigure::instance()->m_gameId)
            : nullptr;
    if (!output || !input) {
        if (output) output->close();
        static thread_local LogThrottle failedLog;
        uint64_t suppressed = 0;
        if (failedLog.allow(suppressed))
            HXLOG_ERROR("[udp]: transporter get or seesion get failed ! (%llu more)",
                        static_cast<unsigned long long>(suppressed));
        return false;
    }
    auto session = std::make_shared<Session>(m_ioContext, input, output);
    input->setOutTag(tag);
    output->setSession(session);
    input->setSession(session);
    storeSession(session, *output);
    input->recvMsg(buffer, destination);
    return true;
}

void RedirectManager::storeSession(const std::shared_ptr<Session>& session, OutputTransportBase& output) {
    const int handle = output.getNativeHandle();
    const SessionKey key = handle >= 0 ? SessionKey{static_cast<uint32_t>(handle)} : m_nextOwnKey++;
    auto found = m_sessions.find(key);
    if (found != m_sessions.end() && found->second && found->second != session) {
        // The descriptor was closed and handed out again while its old
        // session waited for the sweep: that one ends now, not lost. A flow
        // whose output moved to another descriptor goes on, filed under it.
        std::shared_ptr<Session> old = std::move(found->second);
        if (!refileMovedSession(m_sessions, key, old, m_nextOwnKey)) {
            HXLOG_DEBUG("release redirect tcp session id:%llu", static_cast<unsigned long long>(key));
            old->printStats();
            old->close();
            old->release();
        }
    }
    m_sessions[key] = session;
}

void RedirectManager::sessionAging() {
    if (!m_initialized) return;
    for (auto& [key, session] :
         sweepSessionTable(m_sessions, m_agingCursor, m_agingBatch, tickTockCounts.load())) {
        HXLOG_DEBUG("release redirect tcp session id:%llu", static_cast<unsigned long long>(key));
        if (!session) continue;
        session->printStats();
        session->release();
    }
    for (auto it = m_udpFlows.begin(); it != m_udpFlows.end();) {
        if (it->second->isClosed()) {
            it = m_udpFlows.erase(it);
        } else {
            ++it;
        }
    }
    if (!m_accepting) startAccept();
}

void RedirectManager::deInitial() {
    if (!m_initialized) return;
    m_initialized = false;
    ++m_generation;
    std::map<SessionKey, std::shared_ptr<Session>> sessions = std::move(m_sessions);
    m_sessions.clear();
    for (auto& [key, session] : sessions) {
        if (!session) continue;
        try {
            // A stopped session keeps its transports open: close them here.
            if (std::shared_ptr<InputTransportBase> input = session->getInput()) input->close();
            session->close();
            session->release();
        } catch (const std::exception& error) {
            HXLOG_ERROR("redirect session release failed:%s", error.what());
        }
    }
    for (auto& [key, flow] : m_udpFlows) flow->close();
    m_udpFlows.clear();
    m_intermediary.reset();
    closeFlowListener(m_acceptor);
    m_accepting = false;
    stopUdpServer();
    m_agingCursor = 0;
    HXLOG_INFO("redirect manager deinitial");
}

bool RedirectManager::isTcpListening() const {
    return m_acceptor && m_acceptor->is_open();
}

bool RedirectManager::isUdpListening() const {
    return m_udpServer && m_udpServer->socket.is_open();
}

bool RedirectManager::hasUdpThread() const {
    return m_udpServer && m_udpServer->thread.joinable();
}

uint16_t RedirectManager::tcpPort() const {
    return flowListenerPort(m_acceptor);
}

uint16_t RedirectManager::udpPort() const {
    if (!isUdpListening()) return 0;
    boost::system::error_code error;
    const udp::endpoint local = m_udpServer->socket.local_endpoint(error);
    return error ? 0 : local.port();
}

std::shared_ptr<RedirectUdp> RedirectManager::findUdpFlow(const std::string& key) const {
    auto found = m_udpFlows.find(key);
    return found == m_udpFlows.end() ? nullptr : found->second;
}

}  // namespace hxproxy
