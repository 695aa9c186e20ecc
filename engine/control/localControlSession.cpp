/*
 * Gives the "local" verdict its direct outputs. TCP flows get a LocalTcp connected straight to the
 * destination, UDP flows get a LocalUdp tied to a DNS server from the client settings, and ICMP
 * gets none. A socket error thrown while an output is built is logged, any half-made transport is
 * closed, and the result is empty, so the manager can ask another session.
 */
#include "engine/control/localControlSession.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/publicDns.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/localTcp.h"
#include "engine/session/localUdp.h"

namespace hxproxy {

LocalControlSession::LocalControlSession(boost::shared_ptr<boost::asio::io_context> io,
                                         clientSessionDelegator* delegator)
    : m_io(std::move(io)), m_delegator(delegator) {}

LocalControlSession::~LocalControlSession() = default;

void LocalControlSession::tunConnected(const BufferPtr&) {
    // The game-id slot carries -1, and the address and document are empty.
    if (m_delegator) m_delegator->uploadEvent(0, "CONNECTED", -1, "", "");
}

std::shared_ptr<OutputTransportBase> LocalControlSession::createTcpTransport(EndPointAdapter dst,
                                                                             EndPointAdapter) {
    std::shared_ptr<LocalTcp> transport;
    try {
        // Without a loop no socket can be made; the empty result sends the manager on to its
        // fall-backs.
        if (!m_io) return nullptr;
        transport = std::make_shared<LocalTcp>(dst);
        transport->connect(*m_io, dst);
        return transport;
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("create local tcp session failed, message:%s, code:%d", e.what(), e.code().value());
        // transport is set only after make_shared succeeds, so a throw from connect closes the
        // half-open socket, while a throw from construction leaves nothing to close.
        if (transport) transport->close();
        return nullptr;
    }
}

std::shared_ptr<OutputTransportBase> LocalControlSession::createUdpTransport(EndPointAdapter dst,
                                                                             EndPointAdapter) {
    std::shared_ptr<LocalUdp> transport;
    try {
        if (!m_io) return nullptr;
        std::string dnsServer;
        if (!m_addressList.empty()) {
            // The first configured server wins; with two configured, the second is never used
            // here.
            dnsServer = m_addressList.front();
        } else {
            // The refreshed list serves the outputs after this one.
            updateConfig();
            dnsServer = getPublicDnsServer();
        }
        transport = std::make_shared<LocalUdp>(dst);
        transport->init(*m_io, dst, dnsServer);
        return transport;
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("create local udp session failed, message:%s, code:%d", e.what(), e.code().value());
        if (transport) transport->close();
        return nullptr;
    }
}

std::shared_ptr<OutputTransportBase> LocalControlSession::createIcmpTransport(EndPointAdapter,
                                                                              EndPointAdapter) {
    return nullptr;
}

void LocalControlSession::updateConfig() {
    auto* settings = ClientConfigure::instance();
    m_localAddress = settings->m_localAddress;
    m_addressList = settings->m_localDnsServers;
    // The list is never empty afterwards, which lets createUdpTransport skip the refresh next
    // time.
    if (m_addressList.empty()) m_addressList.push_back(getPublicDnsServer());
}

void LocalControlSession::clearRunning() {
    // io_context::restart lets a later run() work again after the loop was stopped or ran out of
    // work.
    if (m_io) m_io->restart();
}

}  // namespace hxproxy
