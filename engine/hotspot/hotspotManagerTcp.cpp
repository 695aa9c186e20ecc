// The LAN-sharing manager's TCP side: the HTTP-proxy and TCP-server
// acceptors on the bridge, the host each connection names, and the dispatch
// of its flow to an output.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/common/tickTock.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/divert/hotspotConfigMgr.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/hotspot/hotspotManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/p2pTunnel/p2pTunnelManager.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/redirect/redirectTcp.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

constexpr uint8_t kTcp = EndPointAdapter::kProtocolTcp;
// Id 0 is the HTTP-proxy acceptor. config_tcp_server_acceptor numbers the TCP-server acceptors
// from 1.
constexpr uint32_t kHttpAcceptorId = 0;
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kTlsPort = 443;
// Tried in this order after the configured HTTP port.
constexpr uint16_t kFallbackHttpPorts[] = {8080, 8088, 8888};

std::string textOf(const std::shared_ptr<EndPointAdapter>& endpoint) {
    // A null endpoint prints as empty text in the logs.
    return endpoint ? endpoint->toString() : std::string();
}

// A waiting connection's close may throw from its socket: logged, not raised.
void closeWaitingInput(const std::shared_ptr<InputTransportBase>& input) {
    if (!input) return;
    try {
        input->close();
    } catch (const std::exception& e) {
        HXLOG_ERROR("hotspot tcp input close failed:%s", e.what());
    }
}

}  // namespace

// --- acceptors ---------------------------------------------------------------

std::shared_ptr<Tcp::acceptor> HotspotManager::openAcceptor(const Tcp::endpoint& endpoint,
                                                            uint32_t acceptorId) {
    // Any failure of open, set_option, bind or listen throws. Both callers catch it per port.
    auto acceptor = std::make_shared<Tcp::acceptor>(*m_ioContext);
    acceptor->open(endpoint.protocol());
    // Set before bind, so a restart can rebind a port that still has connections closing on it.
    acceptor->set_option(asio::socket_base::reuse_address(true));
    // The acceptors serve the LAN only: one that listens everywhere would be
    // an open proxy to whoever reaches the host.
    const std::string& bridge = ClientConfigure::instance()->m_bridgeInterface;
    // The nonzero error code from bindToInterface is thrown as a system error. The acceptor is
    // closed first so its descriptor is not left open.
    if (const int error = hxplatform::netif::bindToInterface(acceptor->native_handle(), bridge); error != 0) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        throw boost::system::system_error(error, boost::system::system_category(),
                                          "cannot tie the acceptor to " + bridge);
    }
    acceptor->bind(endpoint);
    acceptor->listen(kListenBacklog);
    // Storing under an existing id replaces the old acceptor. That acceptor's next callback then
    // sees it is no longer current and stops.
    m_acceptors[acceptorId] = acceptor;
    // Accepting starts before the acceptor is returned.
    startAccept(acceptorId);
    return acceptor;
}

void HotspotManager::configHttpServerAcceptor() {
    HXLOG_DEBUG("HotspotManager::configHttpServerAcceptor");
    if (!m_hotspotConfigMgr) {
        HXLOG_ERROR("config tcp server accepters hotspotConfigMgr is nullptr");
        return;
    }
    // Nothing is opened after a stop or without an io context.
    if (m_stopped || !m_ioContext) return;
    const std::string address = m_hotspotConfigMgr->getHttpServerIp();
    const uint16_t configured = m_hotspotConfigMgr->getHttpServerPort();
    std::vector<uint16_t> ports;
    // Port 0 means no HTTP server in the settings; bound, it would be any port.
    if (configured != 0) ports.push_back(configured);
    // Example: a configured port 8000 gives 8000, 8080, 8088, 8888 in turn, and the first that
    // opens wins.
    ports.insert(ports.end(), std::begin(kFallbackHttpPorts), std::end(kFallbackHttpPorts));
    for (uint16_t port : ports) {
        HXLOG_DEBUG("HotspotManager::configHttpServerAcceptor ip:%s, port:%d, index:%d", address.c_str(),
                    port, 0);
        try {
            // The acceptor listens on any address; the interface tie in openAcceptor limits it to
            // the bridge.
            openAcceptor(Tcp::endpoint(asio::ip::address_v4::any(), port), kHttpAcceptorId);
            // Set only on success. createTcpSessionCallback, startDispatchTcp and
            // onHostDnsResponse compare destinations against this address.
            m_httpServerIp = address;
            UploadEventListenAddressInfo(address, port);
            // If every port fails, nothing listens and m_httpServerIp is left as it was.
            return;
        } catch (const std::exception& e) {
            HXLOG_ERROR("configHttpServerAcceptor failed message:%s, ip:%s:%d", e.what(), address.c_str(),
                        port);
        }
    }
}

void HotspotManager::config_tcp_server_acceptor() {
    HXLOG_DEBUG("HotspotManager::config_tcp_server_acceptor");
    if (!m_hotspotConfigMgr) {
        HXLOG_ERROR("config tcp server accepters hotspotConfigMgr is nullptr");
        return;
    }
    if (m_stopped || !m_ioContext) return;
    const HotspotConfigMgr::ServerMap servers = m_hotspotConfigMgr->getTcpServers();
    // Ids start at 1 so they never clash with the HTTP acceptor's 0. An id is used up only when
    // its port opens.
    uint32_t nextId = 1;
    for (const auto& [address, ports] : servers) {
        for (int32_t port : ports) {
            HXLOG_DEBUG("HotspotManager::config_tcp_server_acceptor ip:%s, port:%d, index:%d",
                        address.c_str(), port, nextId);
            try {
                // A port the settings got wrong must not wrap onto another one.
                if (port < 1 || port > 65535) throw std::out_of_range("port out of range");
                // make_address throws on bad text and is caught below. IPv6 text is accepted here.
                const Tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<uint16_t>(port));
                openAcceptor(endpoint, nextId);
                // Recorded so isRefusedDestination lets these addresses through and
                // startDispatchTcp turns "local" into "tunnel" for them.
                m_tcpListenerIps.insert(address);
                ++nextId;
            } catch (const std::exception& e) {
                HXLOG_ERROR("config_tcp_server_acceptor failed message:%s, ip:%s:%d", e.what(),
                            address.c_str(), port);
            }
        }
    }
}

uint16_t HotspotManager::acceptorPort(uint32_t acceptorId) const {
    auto found = m_acceptors.find(acceptorId);
    if (found == m_acceptors.end() || !found->second || !found->second->is_open()) return 0;
    boost::system::error_code error;
    const Tcp::endpoint local = found->second->local_endpoint(error);
    return error ? 0 : local.port();
}

uint16_t HotspotManager::httpAcceptorPort() const {
    // Tells which of the tried ports the HTTP acceptor ended up on.
    return acceptorPort(kHttpAcceptorId);
}

void HotspotManager::startAccept(uint32_t acceptorId) {
    auto found = m_acceptors.find(acceptorId);
    if (found == m_acceptors.end() || !found->second) {
        HXLOG_ERROR("acceptor %d is nullptr", acceptorId);
        return;
    }
    // The handler holds the acceptor and the manager strongly until it runs.
    std::shared_ptr<Tcp::acceptor> acceptor = found->second;
    auto self = shared_from_this();
    // A new socket is made for each accept, on the acceptor's executor.
    auto socket = std::make_shared<Tcp::socket>(acceptor->get_executor());
    acceptor->async_accept(*socket,
                           [self, acceptor, socket, acceptorId](const boost::system::error_code& error) {
                               self->onAccept(acceptorId, acceptor, socket, error);
                           });
}

void HotspotManager::onAccept(uint32_t acceptorId, const std::shared_ptr<Tcp::acceptor>& acceptor,
                              const std::shared_ptr<Tcp::socket>& socket,
                              const boost::system::error_code& error) {
    auto found = m_acceptors.find(acceptorId);
    // An acceptor is no longer current after a stop, or once it has been removed or replaced under
    // its id.
    const bool current = !m_stopped && found != m_acceptors.end() && found->second == acceptor;
    if (error) {
        // operation_aborted comes from closing the acceptor in stopTcpSide.
        if (error == asio::error::operation_aborted || !current) {
            HXLOG_DEBUG("hotspot acceptor %d closed", acceptorId);
            return;
        }
        // Running out of descriptors or a connection reset before it was
        // taken must not end the LAN's access for good.
        HXLOG_ERROR("hotspot accept failed, acceptor:%d, error code:%d, message:%s", acceptorId,
                    error.value(), error.message().c_str());
        // The accept is re-armed after a delay instead of at once, so a lasting error does not
        // spin the loop.
        retryAccept(acceptorId, acceptor);
        return;
    }
    if (!current) {
        boost::system::error_code ignored;
        // The connection was taken by an acceptor that is no longer in use, so it is closed.
        socket->close(ignored);
        return;
    }
    acceptConnection(acceptorId, socket);
    // Re-armed only after a successful accept, so each acceptor has one accept outstanding at a
    // time.
    startAccept(acceptorId);
}

void HotspotManager::retryAccept(uint32_t acceptorId, const std::shared_ptr<Tcp::acceptor>& acceptor) {
    // One AcceptRetry is kept per acceptor. It is made on the first failure and reused after that.
    AcceptRetry& retry = m_acceptRetries.try_emplace(acceptorId, kAcceptRetryTicks).first->second;
    std::weak_ptr<Tcp::acceptor> weakAcceptor = acceptor;
    // Both references are weak, so a pending retry keeps neither the manager nor the acceptor
    // alive.
    retry.schedule(*m_ioContext, [weak = weak_from_this(), weakAcceptor, acceptorId] {
        auto self = weak.lock();
        auto acceptor = weakAcceptor.lock();
        if (!self || self->m_stopped || !acceptor) return;
        auto found = self->m_acceptors.find(acceptorId);
        // The retry is skipped if the acceptor was replaced while the retry waited.
        if (found == self->m_acceptors.end() || found->second != acceptor) return;
        self->startAccept(acceptorId);
    });
}

void HotspotManager::acceptConnection(uint32_t acceptorId, const std::shared_ptr<Tcp::socket>& socket) {
    boost::system::error_code localError;
    boost::system::error_code remoteError;
    // The local endpoint is the address and port the device dialled, and it becomes the flow's
    // first destination.
    const Tcp::endpoint local = socket->local_endpoint(localError);
    const Tcp::endpoint remote = socket->remote_endpoint(remoteError);
    // LAN flows are IPv4 only.
    if (localError || remoteError || !local.address().is_v4() || !remote.address().is_v4()) {
        HXLOG_ERROR("hotspot accept of acceptor %d closed: not an IPv4 connection", acceptorId);
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
    }
    try {
        auto input = std::make_shared<RedirectTcp>();
        input->setHttpConnectEnabled(true);
        input->initial(socket);
        const bool is4g = m_basicFlow.load();
        // The destination starts tagged "tunnel". Later steps may rewrite its address, port and
        // type.
        auto destination = std::make_shared<EndPointAdapter>(local.address().to_v4(), local.port(), kTcp,
                                                             "tunnel", is4g, false);
        HXLOG_DEBUG("HotspotManager::startAccept tcp connect to %s", destination->toString().c_str());
        destination->m_isGame = true;
        destination->setGameId(m_gameId);
        auto source = std::make_shared<EndPointAdapter>(remote.address().to_v4(), remote.port(), kTcp,
                                                        "tunnel", is4g, false);
        EnableProxyModeDns(source, destination, input, acceptorId);
    } catch (const std::exception& e) {
        HXLOG_ERROR("hotspot accept of acceptor %d failed:%s", acceptorId, e.what());
        boost::system::error_code ignored;
        socket->close(ignored);
    }
}

void HotspotManager::UploadEventListenAddressInfo(const std::string& address, uint16_t port) {
    const std::string text = buildListenAddressInfo(address, port);
    HXLOG_INFO("UploadEventListenAddressInfo, HOTSPOT_LISTEN_ADDRESS: %s", text.c_str());
    EventUpLoad::instance()->uploadMessage(0, "HOTSPOT_LISTEN_ADDRESS", text);
}

std::string HotspotManager::buildListenAddressInfo(const std::string& address, uint16_t port) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("listenAddress");
    writer.StartObject();
    writer.Key("address");
    // The length is passed, so the whole string is written.
    writer.String(address.c_str(), static_cast<rapidjson::SizeType>(address.size()));
    writer.Key("port");
    writer.Uint(port);
    writer.EndObject();
    writer.EndObject();
    return std::string(text.GetString(), text.GetSize());
}

// --- connections -------------------------------------------------------------

void HotspotManager::EnableProxyModeDns(const EndPointPtr& source, const EndPointPtr& destination,
                                        const std::shared_ptr<RedirectTcp>& input, uint32_t acceptorId) {
    std::shared_ptr<InputTransportBase> base = input;
    if (acceptorId == kHttpAcceptorId) {
        // Whatever port the HTTP acceptor got, the flow's destination port becomes 80. An
        // http-connect target may change it later.
        destination->setPort(kHttpPort);
        if (m_p2pTunnelManager) m_p2pTunnelManager->setPsportalLanIp(source->getAddressString());
    }
    HXLOG_DEBUG("HotspotManager EnableProxyModeDns %s-->%s, isGame:%d", source->toString().c_str(),
                destination->toString().c_str(), destination->m_isGame ? 1 : 0);
    // The callback holds the manager strongly. It runs once the connection has named its host and
    // protocol.
    input->setCreateTcpSessionCallback([self = shared_from_this(), destination, source](
                                           const std::string& host, const std::string& protocol,
                                           const std::shared_ptr<InputTransportBase>& connection) {
        self->createTcpSessionCallback(destination, source, host, protocol, connection);
    });
    // Reading starts before the connection is tracked as pending.
    input->asioReadResolve();
    // Pending connections that have closed are pruned each time a new one arrives.
    dropClosedPendingInputs();
    // The set keeps the waiting connection alive until the callback takes it out.
    m_pendingInputs.insert(base);
}

void HotspotManager::dropTcpInput(const std::shared_ptr<InputTransportBase>& input) {
    if (!input) return;
    // Erasing an input that is not in the set does nothing, so this is safe to call after the
    // callback has already removed it.
    m_pendingInputs.erase(input);
    closeWaitingInput(input);
}

void HotspotManager::dropClosedPendingInputs() {
    // A connection that fails before its first bytes never calls back: it
    // would wait here, descriptor and all, until sharing stops.
    std::vector<std::shared_ptr<InputTransportBase>> closed;
    for (auto it = m_pendingInputs.begin(); it != m_pendingInputs.end();) {
        // Null entries are removed along with closed ones.
        if (*it && !(*it)->isClosed()) {
            ++it;
            continue;
        }
        closed.push_back(*it);
        it = m_pendingInputs.erase(it);
    }
    // The inputs are closed after the loop, so no close runs while the set is being walked.
    for (const auto& input : closed) closeWaitingInput(input);
}

void HotspotManager::rememberDomainIp(const std::string& domain, uint32_t address) {
    // Names come from LAN devices: the table must not grow without bound.
    if (m_domainIps.size() >= kMaxDomainIps && !m_domainIps.count(domain)) m_domainIps.clear();
    m_domainIps[domain] = address;
}

uint32_t HotspotManager::domainIp(const std::string& domain) const {
    auto found = m_domainIps.find(domain);
    // 0 means the name is not known.
    return found == m_domainIps.end() ? 0 : found->second;
}

void HotspotManager::createTcpSessionCallback(const EndPointPtr& destination, const EndPointPtr& source,
                                              const std::string& host, std::string applicationProtocol,
                                              const std::shared_ptr<InputTransportBase>& input) {
    HXLOG_DEBUG("create tcp session callback, hotspot, %s,the host may be %s, applicationProtocol:%s.",
                textOf(destination).c_str(), host.c_str(), applicationProtocol.c_str());
    if (m_stopped) {
        dropTcpInput(input);
        return;
    }
    // With no host named and the HTTP server's address dialled, there is nothing to reach.
    if (host.empty() && destination->getAddressString() == m_httpServerIp) {
        HXLOG_ERROR(
            "HotspotManager createTcpSessionCallback domainAndPort is empty, dstEndPoint:%s, srcEndPoint:%s, "
            "applicationProtocol:%s",
            textOf(destination).c_str(), textOf(source).c_str(), applicationProtocol.c_str());
        dropTcpInput(input);
        return;
    }
    // From here the connection is held by a lookup or a session instead of the pending set.
    m_pendingInputs.erase(input);

    std::string domain = host;
    if (applicationProtocol == "http-connect") {
        const auto [name, portText] = splitHostPort(host);
        if (name.empty()) {
            // A bracketed or bare IPv6 literal, or no target at all: there is
            // nowhere IPv4 to take it.
            HXLOG_ERROR("HotspotManager createTcpSessionCallback connect target %s refused, src:%s",
                        host.c_str(), textOf(source).c_str());
            dropTcpInput(input);
            return;
        }
        domain = name;
        // A CONNECT target with no port defaults to 80.
        uint16_t port = kHttpPort;
        if (!portText.empty()) {
            char* end = nullptr;
            errno = 0;
            const unsigned long value = std::strtoul(portText.c_str(), &end, 10);
            // Example: "443x" stops at 'x', "0" and "70000" are out of range, and all three are
            // refused.
            if (errno != 0 || end == portText.c_str() || *end != '\0' || value == 0 || value > 65535) {
                HXLOG_ERROR("HotspotManager createTcpSessionCallback connect port %s refused, src:%s",
                            portText.c_str(), textOf(source).c_str());
                dropTcpInput(input);
                return;
            }
            port = static_cast<uint16_t>(value);
        }
        // Example: "example.com:443" becomes "tls" on port 443; any other port becomes "http".
        applicationProtocol = port == kTlsPort ? "tls" : "http";
        HXLOG_DEBUG("createTcpSessionCallback http connect host:%s, port:%d applicationProtocol:%s",
                    domain.c_str(), port, applicationProtocol.c_str());
        destination->setPort(port);
    }

    std::string userAgent;
    // Only a RedirectTcp gives a user agent; for any other input it stays empty.
    if (auto* connection = dynamic_cast<RedirectTcp*>(input.get())) userAgent = connection->getUserAgent();
    checkNsConnected(userAgent, domain);
    refreshNsAlive();

    // With no name, or for BT, the flow is dispatched on the address it already has.
    if (domain.empty() || applicationProtocol == "BT") {
        startDispatchTcp(input, source, destination, applicationProtocol, domain);
        return;
    }
    // isValidIp may accept IPv6 text. That text then fails the IPv4 parse below and the connection
    // is dropped.
    const bool isIp = isValidIp(domain);
    if (isIp) {
        boost::system::error_code error;
        const asio::ip::address_v4 literal = asio::ip::make_address_v4(domain, error);
        if (error) {
            HXLOG_ERROR("HotspotManager createTcpSessionCallback host %s is not IPv4, src:%s", domain.c_str(),
                        textOf(source).c_str());
            dropTcpInput(input);
            return;
        }
        if (destination->getAddressString() != domain) {
            HXLOG_DEBUG("The host %s is an IP, changing the dstEndPoint address to this IP.", domain.c_str());
            destination->setAddress(domain);
        }
        // The literal is stored so the lookup below finds it and no DNS query is sent.
        rememberDomainIp(domain, literal.to_uint());
    }
    auto known = m_domainIps.find(domain);
    if (known != m_domainIps.end()) {
        const std::string address = asio::ip::address_v4(known->second).to_string();
        HXLOG_DEBUG("The host %s in %s will be converted into %s, old type:%s.", domain.c_str(),
                    destination->getAddressString().c_str(), address.c_str(),
                    destination->getEndPointType().c_str());
        destination->setAddress(address);
        // For an IP literal the host is passed empty, so startDispatchTcp looks a name up in
        // DnsResIpToDomain instead.
        startDispatchTcp(input, source, destination, applicationProtocol, isIp ? std::string() : domain);
        return;
    }
    // An unknown name waits for our own query. The connection is not read until the answer comes.
    resolveHostByDns(input, source, destination, applicationProtocol, domain);
}

bool HotspotManager::isRefusedDestination(const EndPointAdapter& destination) const {
    if (destination.isIpv6()) return true;
    const uint32_t address = destination.getIpv4();
    const uint8_t first = static_cast<uint8_t>(address >> 24);
    if (first == 0 || first == 127) return true;
    // The TCP-server addresses sit on the bridge for the LAN's sake; their
    // flows leave through the tunnel.
    const std::string text = destination.getAddressString();
    if (m_tcpListenerIps.count(text)) return false;
    // Any other address found on a local interface is refused.
    return !hxplatform::netif::interfaceOfAddress(text).empty();
}

void HotspotManager::startDispatchTcp(const std::shared_ptr<InputTransportBase>& input,
                                      const EndPointPtr& source, const EndPointPtr& destination,
                                      const std::string& applicationProtocol, std::string host) {
    // A device that went away while its host was resolved gets nothing.
    if (m_stopped || !input || !destination || input->isClosed()) {
        dropTcpInput(input);
        return;
    }
    // A LAN device must not reach this host's own services through us.
    if (isRefusedDestination(*destination)) {
        HXLOG_ERROR("hotspot tcp flow refused, %s-->%s, host:%s", textOf(source).c_str(),
                    textOf(destination).c_str(), host.c_str());
        dropTcpInput(input);
        return;
    }
    bool decided = false;
    if (!applicationProtocol.empty()) {
        // The protocol is stored as the destination's domain, whether or not a filter action
        // exists for it.
        destination->setDomain(applicationProtocol);
        const std::string action = ProtocolFilter::instance()->getAction(applicationProtocol);
        // A protocol filter action, when present, sets the endpoint type, and the dispatcher is
        // not consulted.
        if (!action.empty()) {
            HXLOG_DEBUG("tcp session applicationProtocol %s filter dest:%s divert %s, process name:%s",
                        applicationProtocol.c_str(), destination->toString().c_str(), action.c_str(),
                        destination->m_processName.c_str());
            destination->setEndPointType(action);
            decided = true;
        }
    }
    if (!decided) {
        if (host.empty()) {
            host = DnsResIpToDomain::instance()->getDomain(destination->getAddressString());
            if (!host.empty())
                HXLOG_DEBUG("start tcp dispatch,get host by map %s:%s", destination->toString().c_str(),
                            host.c_str());
        }
        if (!m_dispatcher) {
            // Only "block" drops the flow here; the result is not otherwise used.
            if (checkIp(source, destination, &m_gameId, true) == "block") {
                HXLOG_DEBUG("startDispatchTcp: %s is blocked", destination->toString().c_str());
                dropTcpInput(input);
                return;
            }
        } else {
            auto routing = dispatcher::CreateRoutingContext(source, destination, {}, host);
            auto outbound = std::make_shared<dispatcher::OutboundContext>();
            outbound->endpoint = destination;
            // If no routing context is made, the dispatcher is not called and the endpoint type
            // stays as it was.
            if (routing) {
                m_dispatcher->Dispatch(routing, outbound);
                HXLOG_DEBUG("tcp dispatch next step %d divert %s,host:%s,src:%s-->dst:%s",
                            static_cast<int>(outbound->nextStep),
                            outbound->endpoint ? outbound->endpoint->getEndPointType().c_str() : "",
                            host.c_str(), textOf(source).c_str(), destination->toString().c_str());
                // nextStep is a bit set, so kBlock is tested with a mask.
                if (outbound->nextStep & dispatcher::OutboundContext::kBlock) {
                    HXLOG_DEBUG("dispatch end the session tcp %s", routing->dstAddr.c_str());
                    dropTcpInput(input);
                    return;
                }
            }
        }
    }
    // A flow marked "local" to a TCP-server address is sent through the tunnel.
    if (destination->getEndPointType() == "local" &&
        m_tcpListenerIps.count(destination->getAddressString())) {
        destination->setEndPointType("tunnel");
        HXLOG_DEBUG("it's a tcp listener ip, force to %s, dest:%s", "tunnel",
                    destination->toString().c_str());
    }
    createTcpSession(input, source, destination);
}

void HotspotManager::createTcpSession(const std::shared_ptr<InputTransportBase>& input,
                                      const EndPointPtr& source, const EndPointPtr& destination) {
    const std::string type = destination->getEndPointType();
    HXLOG_DEBUG("create remote session:%s, isGame:%d, Type:%s", destination->toString().c_str(),
                destination->m_isGame ? 1 : 0, type.c_str());
    // The destination is passed first and the source second, so the output is chosen by the
    // destination's type.
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary ? m_intermediary->onDataMessage(*destination, *source, m_gameId) : nullptr;
    if (!output) {
        HXLOG_ERROR("createTcpSession create tcp transporter failed");
        dropTcpInput(input);
        return;
    }
    // Checked after the output is made, so that output is closed when there is no input.
    if (!input) {
        HXLOG_ERROR("[createTcpSession]: transporter get or seesion get failed !");
        output->close();
        return;
    }
    auto session = std::make_shared<Session>(m_ioContext, input, output);
    output->setSession(session);
    input->setSession(session);
    input->setOutTag(type);
    // The session is filed under the input's own name.
    const std::string key = input->getName();
    addSession(key, session);
    input->onOutputSent(0, nullptr);
    HXLOG_DEBUG("created remote session:%s, isGame:%d, Type:%s session:%p, key:%s",
                destination->toString().c_str(), destination->m_isGame ? 1 : 0, type.c_str(),
                static_cast<void*>(session.get()), key.c_str());
}

void HotspotManager::stopTcpSide() {
    // Each retry stops as it goes.
    m_acceptRetries.clear();
    for (auto& [id, acceptor] : m_acceptors) {
        if (!acceptor) continue;
        boost::system::error_code ignored;
        // Closing an acceptor aborts its pending accept, whose handler then returns on
        // operation_aborted.
        acceptor->close(ignored);
    }
    m_acceptors.clear();
    // Lookups are stopped before the pending set is emptied; their connections already left that
    // set in createTcpSessionCallback.
    stopHostQueries();
    // Moved out and then cleared, so the closes below run on a copy while the set is surely empty.
    auto pending = std::move(m_pendingInputs);
    m_pendingInputs.clear();
    for (const auto& input : pending) closeWaitingInput(input);
}

}  // namespace hxproxy
