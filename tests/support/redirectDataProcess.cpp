/*
 * Pairs TCP connections redirected from a tun device with outputs that the intermediary makes, all
 * on one io_context. recvFromTun hands each packet to TunRedirectManager::handleInput. When that
 * returns true and the packet is not empty, the packet goes back to the device through the
 * intermediary. initial binds a listener on the tun's device address, gives the manager the port
 * the kernel chose, then starts the accept chain and a 50 ms sweep. deInitial stops both and
 * releases every session. The counters are atomics and the sniffed list is guarded by m_mutex, so
 * tests may read them from other threads.
 */
#include "tests/support/redirectDataProcess.h"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <stdexcept>

#include "engine/client/intermediary.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/tun_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/redirect/redirectTcp.h"
#include "engine/redirect/tunRedirectManager.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxtest {

namespace asio = boost::asio;
using asio::ip::tcp;

// The timer is built on *m_io. This works because m_io is declared before m_sweepTimer, and
// members initialise in declaration order, not in the order written here.
RedirectDataProcess::RedirectDataProcess(boost::shared_ptr<asio::io_context> io, bool sniffing)
    : m_io(std::move(io)),
      m_sniffing(sniffing),
      m_manager(std::make_shared<hxproxy::TunRedirectManager>()),
      m_sweepTimer(*m_io) {}

RedirectDataProcess::~RedirectDataProcess() = default;

void RedirectDataProcess::setIntermediary(const std::shared_ptr<hxproxy::IntermediaryBase>& intermediary) {
    DataProcessDelegator::setIntermediary(intermediary);
    // The manager gets the same intermediary as the base class, so both sides use one control
    // object.
    m_manager->setIntermediary(intermediary);
}

void RedirectDataProcess::recvFromTun(hxproxy::BufferPtr packet) {
    // A packet the manager returns false for is dropped here. Only a taken, non-empty packet goes
    // back to the device, and only while an intermediary is set.
    if (!m_manager->handleInput(packet) || !packet || packet->size() == 0 || !m_intermediary) return;
    m_intermediary->onTunMessage(hxproxy::TunMessageType::kPacketToDevice, packet, m_gameId);
}

void RedirectDataProcess::initial(uint32_t gameId) {
    m_gameId = gameId;
    std::shared_ptr<hxproxy::TunVO> tun = hxproxy::ConfigManagerAgg::instance()->getTunVO();
    // Without a configured tun, the default TunVO's device address is used.
    const std::string address = tun ? tun->m_deviceIp : hxproxy::TunVO().m_deviceIp;
    m_acceptor = std::make_unique<tcp::acceptor>(*m_io);
    // Port 0 lets the kernel pick a free port, which is read back below.
    const tcp::endpoint at(asio::ip::make_address_v4(address), 0);
    m_acceptor->open(at.protocol());
    m_acceptor->set_option(tcp::acceptor::reuse_address(true));
    m_acceptor->bind(at);
    m_acceptor->listen(128);
    m_listenPort = m_acceptor->local_endpoint().port();
    // If the manager refuses, the throw leaves m_running false, so no accept or sweep has been
    // started.
    if (!m_manager->initial(gameId, m_listenPort))
        throw std::runtime_error("tun redirect refused its settings");
    // This must be set before acceptNext and sweep, since both return at once while it is false.
    m_running = true;
    acceptNext();
    sweep();
}

void RedirectDataProcess::deInitial() {
    // Cleared first so that handlers completing after the close and the cancel below do not
    // restart accepting or sweeping.
    m_running = false;
    m_manager->deInitial();
    boost::system::error_code ignored;
    if (m_acceptor) m_acceptor->close(ignored);
    m_sweepTimer.cancel();
    for (auto& session : m_sessions) {
        session->stop();
        session->release();
    }
    m_sessions.clear();
    m_live = 0;
    m_intermediary.reset();
}

void RedirectDataProcess::acceptNext() {
    if (!m_running) return;
    // The socket is owned by the handler's capture, so it outlives the pending accept. The
    // captured self keeps this object alive just as long.
    auto socket = std::make_shared<tcp::socket>(*m_io);
    m_acceptor->async_accept(*socket,
                             [self = shared_from_this(), socket](const boost::system::error_code& error) {
                                 self->onAccept(error, socket);
                             });
}

void RedirectDataProcess::onAccept(const boost::system::error_code& error,
                                   const std::shared_ptr<tcp::socket>& socket) {
    if (error) {
        // operation_aborted means the acceptor was closed by deInitial, which ends the chain. Any
        // other error is logged and accepting goes on while running.
        if (error != asio::error::operation_aborted)
            HXLOG_ERROR("redirect stand-in: accept failed: %s", error.message().c_str());
        if (m_running && error != asio::error::operation_aborted) acceptNext();
        return;
    }
    ++m_accepted;
    // The next accept is posted before this connection is set up, so a socket that fails below
    // does not stop the listener.
    acceptNext();
    auto input = std::make_shared<hxproxy::RedirectTcp>();
    try {
        // This throws system_error when the accepted socket cannot be used (for example, its peer
        // is already gone). That counts as refused.
        input->initial(socket);
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("redirect stand-in: accepted socket unusable: %s", e.what());
        ++m_refused;
        return;
    }
    if (!m_sniffing) {
        // Transfer starts only once the session exists, so no data arrives before there is
        // anywhere to send it.
        if (makeSession(input)) input->startTransfer();
        return;
    }
    // The callback is stored in the input, which a session in m_sessions holds. A strong pointer
    // here would keep this object alive through that chain.
    std::weak_ptr<RedirectDataProcess> weak = shared_from_this();
    input->setCreateTcpSessionCallback(
        [weak](const std::string& host, const std::string& kind,
               const std::shared_ptr<hxproxy::InputTransportBase>& connection) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                // Recorded under the lock because sniffed() may read from a test's thread.
                self->m_sniffed.emplace_back(host, kind);
            }
            self->makeSession(std::static_pointer_cast<hxproxy::RedirectTcp>(connection));
        });
    input->asioReadResolve();
}

bool RedirectDataProcess::makeSession(const std::shared_ptr<hxproxy::RedirectTcp>& input) {
    // The peer's source port is the key into the manager's table of original destinations.
    const uint16_t peerPort = input->getPeerEndpoint()->port();
    std::shared_ptr<hxproxy::EndPointAdapter> destination = m_manager->getEndPointBySport(peerPort);
    std::shared_ptr<hxproxy::OutputTransportBase> output;
    if (destination && m_intermediary) {
        // The entry is copied so that setting the game id leaves the manager's own entry
        // unchanged.
        hxproxy::EndPointAdapter remote(*destination);
        remote.setGameId(m_gameId);
        hxproxy::EndPointAdapter source(input->getPeerEndpoint()->address().to_v4(), peerPort,
                                        hxproxy::EndPointAdapter::kProtocolTcp, "tunnel", false, false);
        output = m_intermediary->onDataMessage(remote, source, m_gameId);
    }
    // Refused when the manager has no entry, no intermediary is set, or the intermediary returns
    // no output. The input is closed so the peer sees the refusal.
    if (!output) {
        HXLOG_ERROR("redirect stand-in: no output for peer port %u", peerPort);
        ++m_refused;
        input->close();
        return false;
    }
    auto session = std::make_shared<hxproxy::Session>(m_io, input, output);
    input->setSession(session);
    output->setSession(session);
    // Held here until sweep finds it closed or deInitial releases it.
    m_sessions.push_back(session);
    m_live = m_sessions.size();
    return true;
}

void RedirectDataProcess::sweep() {
    if (!m_running) return;
    // Ended flows go at once: with a short port range their sockets are
    // what the next connections need.
    std::erase_if(m_sessions, [](const std::shared_ptr<hxproxy::Session>& session) {
        if (!session->isClosed()) return false;
        session->release();
        return true;
    });
    m_live = m_sessions.size();
    m_sweepTimer.expires_after(std::chrono::milliseconds(50));
    // deInitial's cancel completes this wait with an error, which ends the 50 ms chain.
    m_sweepTimer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error) self->sweep();
    });
}

std::vector<std::pair<std::string, std::string>> RedirectDataProcess::sniffed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller reads it without holding the lock.
    return m_sniffed;
}

}  // namespace hxtest
