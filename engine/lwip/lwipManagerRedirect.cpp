// Tun redirect of TCP flows: the tun's TCP is rewritten towards a listener of
// the system's own stack, which takes the connections over with real sockets;
// each accepted connection is decided and dispatched like a stack flow, with
// a RedirectTcp as its input.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/tun_vo.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/tunMessage.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipManagerConstants.h"
#include "engine/redirect/redirectTcp.h"
#include "engine/redirect/tunRedirectManager.h"
#include "engine/session/flowListener.h"
#include "engine/session/messagePost.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using lwipflow::kDnsOverTlsPort;
using lwipflow::kTcp;
constexpr int kListenBacklog = 128;

// Modes whose TCP stays in lwIP.
bool keepsTcpInLwip(uint32_t accMode) {
    return accMode == 9 || accMode == 4 || accMode == 10;
}

}  // namespace

struct LwipManager::TunRedirectAcceptor {
    explicit TunRedirectAcceptor(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    // The socket of the one outstanding accept.
    std::shared_ptr<tcp::socket> pending;
    AcceptRetry retry;
};

void LwipManager::createTunRedirect() {
    auto* registry = ConfigManagerAgg::instance();
    auto base = registry->getGameBaseE(m_gameId);
    auto switches = registry->getGameFunctionSwitchVO(m_gameId);
    if ((base && keepsTcpInLwip(base->getAccMode())) || (switches && switches->getUseLwipStackSwitch()) ||
        !ClientConfigure::instance()->m_mobileCdn.empty()) {
        HXLOG_DEBUG("do not create tcp server");
        return;
    }
    try {
        listenTunRedirectTcp();
        m_tunRedirectManager = std::make_shared<TunRedirectManager>();
        if (!m_tunRedirectManager->initial(m_gameId, tunRedirectListenPort()))
            throw std::runtime_error("tun redirect refused the tun settings");
        m_tunRedirectManager->setIntermediary(m_intermediary);
        acceptTunRedirectTcp();
    } catch (...) {
        closeTunRedirect();
        throw;
    }
}

bool LwipManager::listenTunRedirectTcp() {
    std::shared_ptr<TunVO> tun = ConfigManagerAgg::instance()->getTunVO();
    const std::string text = tun ? tun->redirectAddress() : TunVO().redirectAddress();
    const asio::ip::address address = asio::ip::make_address(text);
    auto listener = std::make_shared<TunRedirectAcceptor>(*m_ioContext);
    m_tunRedirectAcceptor = listener;
    tcp::acceptor& acceptor = listener->acceptor;
    // Only the tun's own address: redirected connections arrive there, and
    // nothing outside the machine may reach the listener.
    const tcp::endpoint at(address, 0);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(kListenBacklog);
    m_tunRedirectPort = acceptor.local_endpoint().port();
    HXLOG_INFO("tun redirect tcp listen port:%d", static_cast<int>(m_tunRedirectPort));
    return true;
}

uint16_t LwipManager::tunRedirectListenPort() const {
    return m_tunRedirectPort;
}

size_t LwipManager::tunRedirectAcceptFailures() const {
    return m_tunRedirectAcceptor ? m_tunRedirectAcceptor->retry.failures() : 0;
}

void LwipManager::closeTunRedirect() {
    if (m_tunRedirectManager) {
        m_tunRedirectManager->deInitial();
        m_tunRedirectManager.reset();
    }
    if (m_tunRedirectAcceptor) {
        m_tunRedirectAcceptor->retry.stop();
        // Ends the outstanding accept with an error, which starts no other.
        boost::system::error_code error;
        m_tunRedirectAcceptor->acceptor.close(error);
        if (error) HXLOG_ERROR("tun redirect listener close failed:%s", error.message().c_str());
        m_tunRedirectAcceptor.reset();
    }
    m_tunRedirectPort = 0;
}

bool LwipManager::redirectTunPacket(BufferPtr& packet) {
    if (!m_tunRedirectManager || !m_tunRedirectManager->handleInput(packet)) return false;
    // Rewritten in place: straight back to the device. Emptied: dropped.
    if (packet && packet->size() != 0 && m_intermediary)
        m_intermediary->onTunMessage(TunMessageType::kPacketToDevice, std::move(packet), m_gameId);
    return true;
}

void LwipManager::acceptTunRedirectTcp() {
    std::shared_ptr<TunRedirectAcceptor> listener = m_tunRedirectAcceptor;
    if (!listener) return;
    listener->pending = std::make_shared<tcp::socket>(listener->acceptor.get_executor());
    // Held weakly: the loop's queue must not keep a torn-down manager.
    std::weak_ptr<LwipManager> weak = weak_from_this();
    listener->acceptor.async_accept(*listener->pending,
                                    [weak, listener](const boost::system::error_code& error) {
                                        auto self = weak.lock();
                                        if (!self) {
                                            listener->pending.reset();
                                            return;
                                        }
                                        self->onTunRedirectAccept(error, listener);
                                    });
}

void LwipManager::onTunRedirectAccept(const boost::system::error_code& error,
                                      const std::shared_ptr<TunRedirectAcceptor>& acceptor) {
    std::shared_ptr<tcp::socket> socket = std::move(acceptor->pending);
    // Only the current listener's completions go on: one of a listener that
    // a teardown closed, arriving after the next initial, would start a
    // second accept.
    const bool current = m_isInitialized && acceptor == m_tunRedirectAcceptor;
    if (error) {
        boost::system::error_code ignored;
        if (socket) socket->close(ignored);
        if (!current) return;
        if (acceptor->retry.failed())
            HXLOG_ERROR("TunRedirectManager accept error, error:%u message:%s", error.value(),
                        error.message().c_str());
        // Both weak: the listener holds this retry.
        std::weak_ptr<LwipManager> weak = weak_from_this();
        std::weak_ptr<TunRedirectAcceptor> listener = acceptor;
        acceptor->retry.schedule(*m_ioContext, [weak, listener] {
            auto self = weak.lock();
            auto current = listener.lock();
            if (self && current && self->m_isInitialized && current == self->m_tunRedirectAcceptor)
                self->acceptTunRedirectTcp();
        });
        return;
    }
    if (const size_t failures = acceptor->retry.succeeded())
        HXLOG_INFO("TunRedirectManager accepting again after %zu failed accepts", failures);
    if (!current) {
        boost::system::error_code ignored;
        if (socket) socket->close(ignored);
        return;
    }
    try {
        auto input = std::make_shared<RedirectTcp>();
        input->initial(socket);
        const tcp::endpoint& peer = *input->getPeerEndpoint();
        const uint16_t port = peer.port();
        // Every redirected connection arrives from the tun's gateway; anyone
        // else reaching the listener has no flow of ours.
        std::shared_ptr<EndPointAdapter> recorded;
        if (peer.address().is_v4() &&
            peer.address().to_v4().to_uint() == m_tunRedirectManager->getGatewayAddress())
            recorded = m_tunRedirectManager->getEndPointBySport(port);
        if (!recorded) {
            HXLOG_ERROR("find local port:%d failed", static_cast<int>(port));
            input->close();
            acceptTunRedirectTcp();
            return;
        }
        auto destination = std::make_shared<EndPointAdapter>(*recorded);
        destination->m_isGame = true;
        destination->setGameId(m_gameId);
        destination->setIs4g(m_isBasicFlow.load());

        const tcp::endpoint local = socket->local_endpoint();
        if (!local.address().is_v4())
            throw std::runtime_error("redirected connection on a local address that is not IPv4");
        auto source =
            std::make_shared<EndPointAdapter>(local.address().to_v4(), port, kTcp, "tunnel", false, false);

        tcpAccept(source, destination, input);
    } catch (const std::exception& failure) {
        boost::system::error_code ignored;
        if (socket) socket->close(ignored);
        HXLOG_INFO("create redirect tcp session failed, message:%s", failure.what());
    }
    // The flow's own failures leave the listener accepting.
    if (acceptor == m_tunRedirectAcceptor && m_isInitialized) acceptTunRedirectTcp();
}

void LwipManager::tcpAccept(const std::shared_ptr<EndPointAdapter>& source,
                            const std::shared_ptr<EndPointAdapter>& original,
                            const std::shared_ptr<RedirectTcp>& input) {
    const bool is4g = m_isBasicFlow.load();
    std::shared_ptr<EndPointAdapter> destination = original;
    bool overridden = false;
    if (m_packetFilter) {
        const std::string address = destination->getAddressString();
        const std::string localAddress = m_packetFilter->getHostLocalIp(address);
        if (!localAddress.empty()) {
            const std::string tunnelAddress = m_packetFilter->getHostTunnelIp(localAddress);
            // Neither the game flag nor the game id: an overridden host is
            // no longer the game's destination.
            destination = std::make_shared<EndPointAdapter>(
                asio::ip::make_address_v4(localAddress), destination->getPort(), kTcp, "tunnel", is4g, false);
            HXLOG_DEBUG("modify dnat session:%s to %s, resolvedDomain:%s", address.c_str(),
                        localAddress.c_str(), tunnelAddress.c_str());
            overridden = !tunnelAddress.empty();
        }
    }

    if (destination->getPort() == kDnsOverTlsPort) {
        input->close();
        return;
    }

    if (!m_hasDispatcher) {
        uint32_t scratch = 0;
        if (checkIp(source, destination, &scratch, destination->m_isGame) == "block") {
            input->close();
            return;
        }
    }
    if (overridden) destination->setEndPointType("local");

    auto switches = ConfigManagerAgg::instance()->getGameFunctionSwitchVO(m_gameId);
    if (switches && switches->getProxyModeDNSSwitch() && !overridden) {
        HXLOG_DEBUG("EnableProxyModeDns %s-->%s, isGame:%d", source->toString().c_str(),
                    destination->toString().c_str(), destination->m_isGame);
        // Held weakly: first bytes or a time-out after the teardown find
        // nothing to call.
        std::weak_ptr<LwipManager> weak = weak_from_this();
        input->setCreateTcpSessionCallback(
            [weak, destination, source](const std::string& host, const std::string& appProtocol,
                                        const std::shared_ptr<InputTransportBase>& self) {
                if (auto manager = weak.lock())
                    manager->createTcpSessionCallback(destination, source, host, appProtocol, self);
            });
        input->asioReadResolve();
        dropClosedPendingInputs();
        m_pendingInputs.insert(input);
        return;
    }

    HXLOG_DEBUG("LwipManager tcpAccept %s-->%s, isGame:%d", source->toString().c_str(),
                destination->toString().c_str(), destination->m_isGame);
    std::string host;
    dispatchTcp(input, source, destination, overridden, {}, host);
    // Without a session (blocked, or no output) nothing would read the
    // connection: it ends here.
    if (!input->lockSession()) {
        input->close();
        return;
    }
    input->onOutputSent(0, {});
}

}  // namespace hxproxy
