// TCP flows through the stack: a connection the interface accepted becomes a
// session once the deciders chose its output; with proxy-mode DNS the flow
// first waits for its first bytes, and a sniffed host whose DNS request would
// leave through a tunnel is resolved once more along that path.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <exception>

extern "C" {
#include "lwip/err.h"
#include "lwip/ip_addr.h"
#include "lwip/tcp.h"
}

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/common/exceptionBase.h"
#include "engine/common/publicDns.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/divert/packetFilter.h"
#include "engine/dns/dnsParser.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipManagerConstants.h"
#include "engine/lwip/lwipTcp.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/dnsUdp.h"
#include "engine/session/messagePost.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

using lwipflow::kTcp;
using lwipflow::kUdp;
// DNS over TLS would hide the names the flows are dispatched by.
using lwipflow::kDnsOverTlsPort;
using lwipflow::kDnsPort;
// How the engine's own DNS flows present themselves to the deciders.
constexpr uint32_t kDnsProcessId = 12340;
// Paired with kDnsProcessId in reanalyzeTcpHost, where the resolver endpoint of each re-resolution
// carries this id and name and is also marked as a game flow of the current game.
constexpr char kDnsProcessName[] = "svchost.exe";

std::shared_ptr<EndPointAdapter> tcpEndpoint(const ip_addr_t& address, uint16_t port, bool is4g) {
    const uint32_t host = lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(&address)));
    return std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(host), port, kTcp, "tunnel", is4g,
                                             false);
}

// Same construction as tcpEndpoint, but from an address already built, and the result is marked as
// a game flow of gameId. acceptTcp uses it for the side the application connected to, both before
// and after the packet filter's rewrite.
std::shared_ptr<EndPointAdapter> gameDestination(const boost::asio::ip::address_v4& address, uint16_t port,
                                                 bool is4g, uint32_t gameId) {
    auto destination = std::make_shared<EndPointAdapter>(address, port, kTcp, "tunnel", is4g, false);
    destination->m_isGame = true;
    destination->setGameId(gameId);
    return destination;
}

// Comparing the sizes first keeps std::equal from reading past the end of b. The cast to unsigned
// char is needed because std::tolower is undefined for negative char values.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The first question's name of a DNS message; empty when it has none.
std::string questionName(const uint8_t* message, size_t length) {
    // Bytes 4 and 5 are the DNS header's question count. When both are zero there is no question
    // to read, and the first question starts right after the fixed header.
    if (length < DnsParser::kHeaderSize || (message[4] == 0 && message[5] == 0)) return {};
    uint32_t used = 0;
    std::string name;
    if (!DnsParser::decodeQuestionName(message, static_cast<uint32_t>(length),
                                       static_cast<uint32_t>(DnsParser::kHeaderSize), used, name))
        return {};
    return name;
}

// The first IPv4 answer of a DNS reply, empty when it has none.
std::string firstIpv4Answer(const uint8_t* message, size_t length) {
    const DnsPacketInfo info = DnsParser().parse(message, static_cast<uint32_t>(length));
    for (const std::string& answer : info.answers) {
        if (answer.find(':') == std::string::npos) return answer;
    }
    return {};
}

}  // namespace

// Holds one re-resolution of a sniffed host. The DNS input's reply callback holds it strongly and
// the limit timer holds it weakly, so it lives exactly as long as the DNS flow. Copies are deleted
// because each copy's destructor would shut down the same input.
struct LwipManager::TcpResolve {
    TcpResolve() = default;
    TcpResolve(const TcpResolve&) = delete;
    TcpResolve& operator=(const TcpResolve&) = delete;
    // The DNS flow ended without an answer (its idle end, or the teardown
    // while lwIP still holds the pcb): the waiting connection ends with it.
    ~TcpResolve() {
        // Marking the timer stopped and cancelling it makes its pending wait end with an error
        // code, and the handler then returns without acting.
        if (limit) {
            limit->setStopped(true);
            limit->cancel();
        }
        // The input is empty once a reply or the time-out moved it out, or after reanalyzeTcpHost
        // reset it on failure. In those cases the connection has already been handled elsewhere.
        if (!input) return;
        try {
            // A destructor must not throw, so a failure to shut down is only logged.
            input->shutdown();
        } catch (const std::exception& error) {
            HXLOG_ERROR("tcp input shutdown failed:%s", error.what());
        }
    }

    // host is the sniffed name being re-resolved and the key under which its answer is remembered.
    // appProtocol is passed through to the final dispatch.
    std::string host;
    std::string appProtocol;
    // The only owner of the waiting flow's input; emptied by the first reply.
    std::shared_ptr<InputTransportBase> input;
    // destination is the endpoint the reply rewrites in place. It is the same object the waiting
    // connection will be dispatched to.
    std::shared_ptr<EndPointAdapter> destination;
    std::shared_ptr<EndPointAdapter> source;
    // queryId and queryName stay 0 and empty when the query could not be built. In that case no
    // reply can match, because answersQuery requires a non-empty queryName.
    uint16_t queryId = 0;
    std::string queryName;
    // A query or its answer lost on the way would hold the connection until
    // the DNS flow is swept, minutes later.
    std::shared_ptr<AsioTimer> limit;
};

// lwIP calls this for each accepted connection, with arg carrying the manager. The value returned
// is an lwIP error code, and any value other than ERR_OK makes lwIP drop the connection.
int8_t LwipManager::tcpAcceptCallback(void* arg, struct tcp_pcb* pcb, int8_t err) {
    auto* self = static_cast<LwipManager*>(arg);
    if (!self) {
        HXLOG_ERROR("tcp accept message is null");
        return ERR_ARG;
    }
    if (!pcb) {
        // lwIP had no pcb for the connection: there is nothing to refuse.
        HXLOG_ERROR("tcp accept without a connection, error:%d", static_cast<int>(err));
        return ERR_MEM;
    }
    // From here on no exception may return into lwIP's C code; tcpAccept turns every exception
    // into ERR_MEM.
    return self->tcpAccept(pcb);
}

// Runs acceptTcp and then settles who owns the input it built. A refused input is kept alive until
// lwIP's abort has finished, and an accepted input that no session or pending wait took is
// retired.
int8_t LwipManager::tcpAccept(struct tcp_pcb* pcb) {
    std::shared_ptr<InputTransportBase> input;
    int8_t result = ERR_MEM;
    try {
        result = acceptTcp(pcb, input);
    } catch (const ExceptionBase& error) {
        HXLOG_ERROR("[tcp]: Create TCP session failed. code(%d) - %s", error.code(), error.what());
        result = ERR_MEM;
    } catch (const boost::system::system_error& error) {
        HXLOG_ERROR("[tcp]: Create TCP session failed. code(%d) - %s", error.code().value(), error.what());
        result = ERR_MEM;
    } catch (const std::exception& error) {
        HXLOG_ERROR("[tcp]: Create TCP session failed. code(%d) - %s", -1, error.what());
        result = ERR_MEM;
    }
    // No input exists when acceptTcp refused before building one, for example for the DNS-over-TLS
    // port or a "block" verdict from checkIp. Then there is nothing to keep alive.
    if (!input) return result;
    if (result != ERR_OK) {
        // lwIP aborts the refused connection once this returns, and tells
        // the input through its error callback: the input must live until
        // then. The pending set holds it; the loop lets it go.
        if (!m_ioContext) return result;
        m_pendingInputs.insert(input);
        std::weak_ptr<LwipManager> weak = weak_from_this();
        std::weak_ptr<InputTransportBase> refused = input;
        // The posted task runs only after this call has returned to lwIP and the abort has reached
        // the input. The input is held weakly, so if it is already gone the erase is simply
        // skipped.
        boost::asio::post(*m_ioContext, [weak, refused] {
            auto manager = weak.lock();
            auto held = refused.lock();
            if (manager && held) manager->m_pendingInputs.erase(held);
        });
        return result;
    }
    // With ERR_OK, an input that has no session and is not waiting in the pending set (for example
    // because the dispatcher blocked it) has no owner, so it is shut down through the loop.
    if (!input->lockSession() && m_pendingInputs.count(input) == 0) retireTcpInput(input);
    return result;
}

// The pcb's local address is where the application was connecting, and its remote address is the
// application itself. The steps run in this order: packet-filter rewrite, DNS-over-TLS refusal,
// share-device filter, tag choice, and finally either waiting for the first bytes or dispatching
// now.
int8_t LwipManager::acceptTcp(struct tcp_pcb* pcb, std::shared_ptr<InputTransportBase>& input) {
    // The basic-flow flag is read once here, so that both endpoints of the connection carry the
    // same value even if switchBasicFlow runs meanwhile.
    const bool is4g = m_isBasicFlow.load();
    auto destination =
        gameDestination(boost::asio::ip::address_v4(lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(&pcb->local_ip)))),
                        pcb->local_port, is4g, m_gameId);
    auto source = tcpEndpoint(pcb->remote_ip, pcb->remote_port, is4g);

    std::string tunnelAddress;
    bool overridden = false;
    // When the filter maps the destination to a local address, the destination is rebuilt on that
    // address with the same port. It counts as overridden only if the filter also gives a tunnel
    // host for it; with an empty tunnel host, the deciders still choose the tag.
    if (m_packetFilter) {
        const std::string original = destination->getAddressString();
        const std::string localAddress = m_packetFilter->getHostLocalIp(original);
        if (!localAddress.empty()) {
            tunnelAddress = m_packetFilter->getHostTunnelIp(localAddress);
            destination = gameDestination(boost::asio::ip::make_address_v4(localAddress),
                                          destination->getPort(), is4g, m_gameId);
            HXLOG_DEBUG("modify dnat session:%s to %s, resolvedDomain:%s", original.c_str(),
                        localAddress.c_str(), tunnelAddress.c_str());
            overridden = !tunnelAddress.empty();
        }
    }

    // The connection is refused with no input built. The check sees the port kept by the rewrite,
    // which is the port the application asked for.
    if (destination->getPort() == kDnsOverTlsPort) return ERR_MEM;
    // The TCP tunnel's back-pressure tells the stack's flows apart by this
    // flag; connections the redirect path hands over do not carry it.
    destination->m_stackSession = true;

    // In share mode, any source that is not the shared device goes out locally. It skips the
    // deciders and the DNS wait entirely. The address is passed in network order, just as
    // isShareDevice stores it.
    if (m_isMacShareMode && !isShareDevice(ip4_addr_get_u32(ip_2_ip4(&pcb->remote_ip)))) {
        destination->setEndPointType("local");
        input = makeTcpInput(pcb, "local", tunnelAddress);
        return listenerTcpCreateSessionFunc(input, destination, source, nullptr);
    }

    std::string tag = "tunnel";
    // Without a dispatcher, checkIp chooses the tag and the game id it writes is thrown away. A
    // "block" verdict returns ERR_OK with no input, and lwIP keeps the pcb.
    if (!m_hasDispatcher) {
        uint32_t scratch = 0;
        tag = checkIp(source, destination, &scratch, true);
        if (tag == "block") return ERR_OK;
    }
    // A rewrite that named a tunnel host sends the flow out locally, whatever checkIp chose.
    if (overridden) {
        tag = "local";
        destination->setEndPointType(tag);
    }

    auto switches = ConfigManagerAgg::instance()->getGameFunctionSwitchVO(m_gameId);
    // In proxy-mode DNS, no session is made yet. LwipTcp waits for the connection's first bytes
    // and then calls createTcpSessionCallback with the sniffed host and application protocol.
    // Until then, the pending set is the input's only owner.
    if (switches && switches->getProxyModeDNSSwitch() && !overridden) {
        HXLOG_DEBUG("EnableProxyModeDns %s-->%s, isGame:%d", source->toString().c_str(),
                    destination->toString().c_str(), destination->m_isGame);
        auto tcp = std::make_shared<LwipTcp>(m_ioContext, pcb, "local", tunnelAddress);
        input = tcp;
        tcp->setShouldResolveFirst(true);
        // Held weakly: a first segment or time-out after the teardown finds
        // nothing to call.
        std::weak_ptr<LwipManager> weak = weak_from_this();
        tcp->setCreateSessionCallback(
            [weak, destination, source](const std::string& host, const std::string& appProtocol,
                                        const std::shared_ptr<InputTransportBase>& self) {
                if (auto manager = weak.lock())
                    manager->createTcpSessionCallback(destination, source, host, appProtocol, self);
            });
        // Closed waiters are purged before each new one is added, so the set holds only live
        // waits.
        dropClosedPendingInputs();
        m_pendingInputs.insert(input);
        // Returning ERR_OK while the input is in the pending set is what stops tcpAccept from
        // retiring it.
        return ERR_OK;
    }

    HXLOG_DEBUG("LwipManager tcpAccept %s-->%s, isGame %d", source->toString().c_str(),
                destination->toString().c_str(), destination->m_isGame);
    // The direct path starts with an empty host, which dispatchTcp may fill from the
    // address-to-name map.
    input = makeTcpInput(pcb, tag, tunnelAddress);
    std::string host;
    return dispatchTcp(input, source, destination, overridden, {}, host);
}

std::shared_ptr<InputTransportBase> LwipManager::makeTcpInput(struct tcp_pcb* pcb, const std::string& type,
                                                              const std::string& replacementHost) {
    return std::make_shared<LwipTcp>(m_ioContext, pcb, type, replacementHost);
}

// Decides where the flow goes and creates its session, in this order: an overridden flow goes
// local; an application-protocol filter action applies next; then divertHost runs, which may
// produce an origin; without a dispatcher the session is created directly; otherwise the
// dispatcher decides. host is both input and output.
int8_t LwipManager::dispatchTcp(const std::shared_ptr<InputTransportBase>& input,
                                const std::shared_ptr<EndPointAdapter>& source,
                                const std::shared_ptr<EndPointAdapter>& destination, bool overridden,
                                const std::string& appProtocol, std::string& host) {
    if (!destination) return ERR_ARG;
    if (overridden) {
        destination->setEndPointType("local");
        return listenerTcpCreateSessionFunc(input, destination, source, nullptr);
    }
    // The application protocol is stored as the destination's domain. When the protocol filter has
    // an action for it, that action becomes the endpoint type and the dispatcher is skipped.
    if (!appProtocol.empty()) {
        destination->setDomain(appProtocol);
        const std::string action = ProtocolFilter::instance()->getAction(appProtocol);
        if (!action.empty()) {
            HXLOG_DEBUG("tcp session applicationProtocol %s filter dest:%s divert %s, process name:%s",
                        appProtocol.c_str(), destination->toString().c_str(), action.c_str(),
                        destination->m_processName.c_str());
            destination->setEndPointType(action);
            return listenerTcpCreateSessionFunc(input, destination, source, nullptr);
        }
    }

    std::shared_ptr<EndPointAdapter> origin;
    // origin stays empty unless divertHost fills it, and everything below branches on whether it
    // did.
    divertHost(m_gameId, host, appProtocol, destination, origin);
    if (!m_dispatcher) return listenerTcpCreateSessionFunc(input, destination, source, origin);

    // With no sniffed host, the name is looked up by address in the map, using origin's address
    // when there is one.
    if (host.empty()) {
        const std::shared_ptr<EndPointAdapter>& named = origin ? origin : destination;
        host = DnsResIpToDomain::instance()->getDomain(named->getAddressString());
        if (!host.empty())
            HXLOG_DEBUG("start tcp dispatch,get host by map %s:%s", named->toString().c_str(), host.c_str());
    }

    // With an origin, the session is always created. A dispatch, made only for the HTTP filter
    // case, is logged but does not stop the flow.
    if (origin) {
        if (!appProtocol.empty()) origin->setDomain(appProtocol);
        origin->m_isGame = destination->m_isGame;
        origin->setGameId(m_gameId);
        if (destination->m_httpFilter) {
            // The verdict only names where the filter service should send
            // the flow; the flow itself goes to the service.
            auto routing = dispatcher::CreateRoutingContext(source, origin, {}, host);
            auto outbound = std::make_shared<dispatcher::OutboundContext>();
            outbound->endpoint = origin;
            if (routing) {
                m_dispatcher->Dispatch(routing, outbound);
                HXLOG_DEBUG("orgin tcp dispatch next step %d", static_cast<int>(outbound->nextStep));
            }
        } else if (destination->m_cdnOptimizer) {
            HXLOG_DEBUG("origin tcp dispatch %s to cdn optimizer", origin->toString().c_str());
        }
        return listenerTcpCreateSessionFunc(input, destination, source, origin);
    }

    auto routing = dispatcher::CreateRoutingContext(source, destination, {}, host);
    auto outbound = std::make_shared<dispatcher::OutboundContext>();
    outbound->endpoint = destination;
    // Without a routing context the session is created with the type the destination already has.
    if (!routing) return listenerTcpCreateSessionFunc(input, destination, source, nullptr);
    m_dispatcher->Dispatch(routing, outbound);
    HXLOG_DEBUG("tcp dispatch next step %d divert %s,host:%s,src:%s-->dst:%s",
                static_cast<int>(outbound->nextStep),
                outbound->endpoint ? outbound->endpoint->getEndPointType().c_str() : "", host.c_str(),
                source ? source->toString().c_str() : "", destination->toString().c_str());
    // A kBlock verdict creates no session. ERR_OK keeps lwIP from aborting; the caller then finds
    // no session on the input and retires it.
    if (outbound->nextStep & dispatcher::OutboundContext::kBlock) {
        HXLOG_DEBUG("dispatch end the session tcp %s", routing->dstAddr.c_str());
        return ERR_OK;
    }
    return listenerTcpCreateSessionFunc(input, destination, source, nullptr);
}

// The intermediary builds the output for the destination. The session then joins input and output,
// both sides learn the session, the input takes the destination's endpoint type as its out tag,
// and storeSession registers the session. Missing endpoints give ERR_ARG, and a missing output
// gives ERR_MEM.
int8_t LwipManager::listenerTcpCreateSessionFunc(const std::shared_ptr<InputTransportBase>& input,
                                                 const std::shared_ptr<EndPointAdapter>& destination,
                                                 const std::shared_ptr<EndPointAdapter>& source,
                                                 const std::shared_ptr<EndPointAdapter>& origin) {
    if (!destination || !source) return ERR_ARG;
    const std::string tag = destination->getEndPointType();
    HXLOG_DEBUG("create remote session:%s, endPointType:%s, is4g:%d", destination->toString().c_str(),
                tag.c_str(), destination->getIs4g());
    std::shared_ptr<OutputTransportBase> output =
        m_intermediary ? m_intermediary->onDataMessage(*destination, *source, m_gameId) : nullptr;
    if (!output) {
        HXLOG_ERROR("[listenerTcpCreateSessionFunc] create tcp transporter failed");
        return ERR_MEM;
    }
    auto session = std::make_shared<Session>(m_ioContext, input, output);
    attachStarResonanceFlow(destination, session);
    attachPingTrafficMatcher(destination, source, session);
    if (!input) {
        HXLOG_ERROR("[listenerTcpCreateSessionFunc]: transporter get or seesion get failed !");
        return ERR_MEM;
    }
    output->setSession(session);
    input->setSession(session);
    input->setOutTag(tag);
    storeSession(session, *output);
    // For an HTTP-filter flow with an origin, the output reports local ports so that
    // deleteLocalPort can update the origin's entry. The manager is held weakly, so a report that
    // arrives after teardown does nothing.
    if (destination->m_httpFilter && origin) {
        std::weak_ptr<LwipManager> weak = weak_from_this();
        output->setLocalPortCallback([weak, origin](uint16_t port, bool remove, const auto&) {
            if (auto manager = weak.lock()) manager->deleteLocalPort(port, remove, origin);
        });
    }
    return ERR_OK;
}

// The shutdown is deferred to the loop, so it never runs inside the caller's lwIP callback. An
// input that is already closed is left alone, and without a loop it is shut down at once.
void LwipManager::retireTcpInput(const std::shared_ptr<InputTransportBase>& input) {
    if (!input || input->isClosed()) return;
    if (!m_ioContext) {
        input->shutdown();
        return;
    }
    // Held by the set, not by the loop's queue: the input holds the loop.
    m_pendingInputs.insert(input);
    std::weak_ptr<LwipManager> weak = weak_from_this();
    std::weak_ptr<InputTransportBase> retired = input;
    // The task erases the input from the set before shutting it down. If the manager is already
    // gone its set is gone too, and only the shutdown remains.
    boost::asio::post(*m_ioContext, [weak, retired] {
        std::shared_ptr<InputTransportBase> held = retired.lock();
        if (!held) return;
        if (auto manager = weak.lock()) manager->m_pendingInputs.erase(held);
        try {
            held->shutdown();
        } catch (const std::exception& error) {
            HXLOG_ERROR("tcp input shutdown failed:%s", error.what());
        }
    });
}

// Removes every waiter that is empty or already closed.
void LwipManager::dropClosedPendingInputs() {
    // A connection that ends before its first bytes never calls back: it
    // would wait here, socket or pcb and all, until the teardown.
    std::erase_if(m_pendingInputs, [](const std::shared_ptr<InputTransportBase>& input) {
        return !input || input->isClosed();
    });
}

// LwipTcp calls this once the first bytes arrive. With no host, or for "BT", the flow is
// dispatched unchanged. A literal IP is remembered as itself. For a name, the decided tag chooses:
// "local" or "block" dispatch unchanged; any other tag uses the cached address, or resolves the
// name again through that tag.
void LwipManager::createTcpSessionCallback(const std::shared_ptr<EndPointAdapter>& destination,
                                           const std::shared_ptr<EndPointAdapter>& source,
                                           const std::string& host, const std::string& appProtocol,
                                           const std::shared_ptr<InputTransportBase>& input) {
    if (!destination || !input) return;
    HXLOG_DEBUG("create tcp session callback, lwip, %s,isGame:%d the host may be %s, applicationProtocol:%s.",
                destination->toString().c_str(), destination->m_isGame, host.c_str(), appProtocol.c_str());
    // Held for the call: the pending set may hold the last reference.
    std::shared_ptr<InputTransportBase> hold = input;
    // The input leaves the pending set here, because from now on this call or the re-resolution
    // owns it.
    m_pendingInputs.erase(hold);
    try {
        if (host.empty() || appProtocol == "BT") {
            dispatchResolvedTcp(hold, source, destination, appProtocol, host);
            return;
        }
        const bool literal = isValidIp(host);
        if (literal) {
            rememberResolvedHost(host, host);
        } else {
            std::string tag = "local";
            if (m_hasDispatcher) {
                tag = dispatchDnsRequest(host, {});
            } else {
                // The same mutex guards the packet filter's use in onTcpResolveReply.
                std::lock_guard<std::mutex> lock(m_mutex);
                bool usedDefault = false;
                if (m_packetFilter) tag = m_packetFilter->matchDnsDomain(host, true, usedDefault);
            }
            HXLOG_DEBUG(
                "callback the DNS request of the domain:%s is shunted into %s, searched from dns manager.%d",
                host.c_str(), tag.c_str(), m_hasDispatcher);
            if (tag == "local" || tag == "block") {
                HXLOG_DEBUG("the domain:%s do not need to reanalyze.", host.c_str());
                dispatchResolvedTcp(hold, source, destination, appProtocol, host);
                return;
            }
            auto found = m_resolvedHosts.find(host);
            if (found == m_resolvedHosts.end()) {
                reanalyzeTcpHost(hold, destination, source, host, appProtocol, tag);
                return;
            }
        }
        // Indexing here cannot insert anything: a literal was just stored, and a name reaches this
        // line only when the find above succeeded.
        const std::string address = m_resolvedHosts[host];
        HXLOG_DEBUG("The host %s in %s will be converted into %s, old type:%s.", host.c_str(),
                    destination->getAddressString().c_str(), address.c_str(),
                    destination->getEndPointType().c_str());
        destination->setAddress(address);
        recheckTcpDestination(source, destination);
        dispatchResolvedTcp(hold, source, destination, appProtocol, literal ? std::string() : host);
    } catch (const std::exception& error) {
        HXLOG_ERROR("[tcp]: Create TCP session failed. code(%d) - %s", -1, error.what());
        // A failure anywhere above retires the input, unless a session has already taken it.
        if (!hold->lockSession()) retireTcpInput(hold);
    }
}

// host is taken by value because dispatchTcp may overwrite it.
void LwipManager::dispatchResolvedTcp(const std::shared_ptr<InputTransportBase>& input,
                                      const std::shared_ptr<EndPointAdapter>& source,
                                      const std::shared_ptr<EndPointAdapter>& destination,
                                      const std::string& appProtocol, std::string host) {
    // On a "block" or a failed output, no session holds the input. The check below catches that
    // case.
    dispatchTcp(input, source, destination, false, appProtocol, host);
    // No session took the connection: it ends.
    if (!input->lockSession()) retireTcpInput(input);
}

// Without a dispatcher, checkIp runs again on the new address, which may change the endpoint type.
// A local copy of the game id keeps checkIp from writing to m_gameId.
void LwipManager::recheckTcpDestination(const std::shared_ptr<EndPointAdapter>& source,
                                        const std::shared_ptr<EndPointAdapter>& destination) {
    if (m_hasDispatcher) return;
    uint32_t gameId = m_gameId;
    checkIp(source, destination, &gameId, destination->m_isGame);
    HXLOG_DEBUG("new client endpoint is %s, new type:%s, isGame:%d", destination->getAddressString().c_str(),
                destination->getEndPointType().c_str(), destination->m_isGame);
}

// Refreshing a known name never clears the cache. A new name at the cap drops every entry first;
// for example, at kMaxResolvedHosts entries a new name leaves just that one entry.
void LwipManager::rememberResolvedHost(const std::string& host, const std::string& address) {
    // One entry per name for the whole run would grow without end.
    if (m_resolvedHosts.size() >= kMaxResolvedHosts && m_resolvedHosts.count(host) == 0)
        m_resolvedHosts.clear();
    m_resolvedHosts[host] = address;
}

// Resolves the host again through the tagged path. It uses the first configured local DNS server,
// or else the public one, sends the query over a UDP DNS session, and answers arrive in
// onTcpResolveReply. Each failure before sending retires the waiting input.
void LwipManager::reanalyzeTcpHost(const std::shared_ptr<InputTransportBase>& input,
                                   const std::shared_ptr<EndPointAdapter>& destination,
                                   const std::shared_ptr<EndPointAdapter>& source, const std::string& host,
                                   const std::string& appProtocol, const std::string& tag) {
    std::string resolver = getPublicDnsServer();
    const std::vector<std::string>& configured = ClientConfigure::instance()->m_localDnsServers;
    if (!configured.empty()) resolver = configured.front();

    BufferPtr query = buildDnsQuery(host);
    auto resolve = std::make_shared<TcpResolve>();
    resolve->host = host;
    resolve->appProtocol = appProtocol;
    resolve->input = input;
    resolve->destination = destination;
    resolve->source = source;
    if (query && query->size() >= DnsParser::kHeaderSize) {
        // The query id is the first two bytes in big-endian order; the bytes 0x12 0x34 give
        // 0x1234.
        resolve->queryId = static_cast<uint16_t>(query->c_data()[0] << 8 | query->c_data()[1]);
        resolve->queryName = questionName(query->c_data(), query->size());
    }

    std::shared_ptr<EndPointAdapter> dns;
    // make_address_v4 throws when resolver is not an IPv4 literal. The error is logged and the
    // missing endpoint leads to the failure path below.
    try {
        dns = std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4(resolver), kDnsPort, kUdp,
                                                tag, false, false);
    } catch (const std::exception& error) {
        HXLOG_ERROR("dns resolver address %s: %s", resolver.c_str(), error.what());
    }
    std::shared_ptr<Session> session;
    std::shared_ptr<DnsUdp> dnsInput;
    std::shared_ptr<OutputTransportBase> output;
    if (dns && query) {
        dns->setGameId(m_gameId);
        dns->m_processId = kDnsProcessId;
        dns->m_processName = kDnsProcessName;
        dns->m_isGame = true;
        std::weak_ptr<LwipManager> weak = weak_from_this();
        // The callback holds resolve strongly, so it lives as long as the DNS input. Checking
        // input makes any reply after the first one, or after the time-out, do nothing.
        dnsInput = std::make_shared<DnsUdp>(m_ioContext, [weak, resolve](BufferPtr reply) {
            if (!resolve->input) return;
            if (auto manager = weak.lock()) manager->onTcpResolveReply(*resolve, reply);
        });
        output = createOutputTransport(dns);
        if (output) session = std::make_shared<Session>(m_ioContext, dnsInput, output);
    }
    // Resetting resolve's input first keeps TcpResolve's destructor from shutting the connection
    // down a second time, next to the retirement.
    if (!session) {
        HXLOG_ERROR("[dns udp]: lwip transporter get or seesion get failed !");
        resolve->input.reset();
        retireTcpInput(input);
        return;
    }
    output->setSession(session);
    dnsInput->setSession(session);
    std::weak_ptr<LwipManager> weak = weak_from_this();
    // When the session needs an output for a new remote, it asks the manager, held weakly, for
    // one.
    session->setCreateOutputCallback(
        [weak](const Session::EndPointPtr& remote) -> std::shared_ptr<OutputTransportBase> {
            auto manager = weak.lock();
            return manager ? manager->createOutputTransport(remote) : nullptr;
        });
    storeSession(session, *output);
    session->sendUdpToOutput(query, dns);

    // With no loop, or with the input already gone, no time limit is set.
    if (!m_ioContext || !resolve->input) return;
    resolve->limit = std::make_shared<AsioTimer>(*m_ioContext);
    // Held weakly: the DNS flow owns the re-resolution, and its end ends it.
    std::weak_ptr<TcpResolve> pending = resolve;
    resolve->limit->async_wait(TimeType(kTcpResolveLimitTicks),
                               [weak, pending](const boost::system::error_code& ec) {
                                   // An error code here means finishTcpResolve or the destructor
                                   // cancelled the wait.
                                   if (ec) return;
                                   auto manager = weak.lock();
                                   auto unanswered = pending.lock();
                                   if (manager && unanswered && unanswered->input)
                                       manager->onTcpResolveTimeout(*unanswered);
                               });
}

// Moving the input out here turns any later reply or time-out into a no-op.
void LwipManager::onTcpResolveReply(TcpResolve& resolve, const BufferPtr& reply) {
    // One answer decides the flow; later ones find nothing to do.
    std::shared_ptr<InputTransportBase> input = std::move(resolve.input);
    const std::shared_ptr<EndPointAdapter>& destination = resolve.destination;
    const size_t length = reply ? reply->size() : 0;
    HXLOG_DEBUG("The request resolved by tunnel of domain:%s has been returned, length is %d.",
                resolve.host.c_str(), static_cast<int>(length));
    try {
        const uint8_t* bytes = length ? reply->c_data() : nullptr;
        // Only the answer to the query sent may redirect the name: a stray or
        // forged reply would send later connections elsewhere.
        const bool answersQuery = bytes && DnsParser::checkHeader(bytes, static_cast<uint32_t>(length)) &&
                                  static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) == resolve.queryId &&
                                  !resolve.queryName.empty() &&
                                  equalsIgnoringCase(questionName(bytes, length), resolve.queryName);
        if (answersQuery) {
            const std::string oldAddress = destination->getAddressString();
            const std::string oldType = destination->getEndPointType();
            const std::string answer = firstIpv4Answer(bytes, length);
            {
                // With a packet filter, filterDnsPacket updates the destination from the reply.
                // Otherwise the first IPv4 answer replaces the address.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_packetFilter) {
                    m_packetFilter->filterDnsPacket(reply->data(), static_cast<uint32_t>(length),
                                                    destination);
                } else if (!answer.empty()) {
                    destination->setAddress(answer);
                }
            }
            HXLOG_DEBUG(
                "This is DNS re-analyzed, original ip:%s type:%s will be converted into new ip:%s, type:%s",
                oldAddress.c_str(), oldType.c_str(), destination->getAddressString().c_str(),
                destination->getEndPointType().c_str());
            // A reply without an address teaches nothing about the name.
            if (!answer.empty()) rememberResolvedHost(resolve.host, destination->getAddressString());
        } else {
            // A mismatched reply still ends the wait, and the flow is dispatched to its unchanged
            // destination below.
            HXLOG_ERROR("The response is not dns.");
        }
    } catch (const std::exception& error) {
        HXLOG_ERROR("[tcp]: Create TCP session failed. code(%d) - %s", -1, error.what());
        // If the check throws, the flow is not dispatched; the input is retired unless a session
        // took it.
        if (input && !input->lockSession()) retireTcpInput(input);
        return;
    }
    if (input) finishTcpResolve(resolve, input);
}

// Ends the wait like a reply would, but with the destination left as it was.
void LwipManager::onTcpResolveTimeout(TcpResolve& resolve) {
    std::shared_ptr<InputTransportBase> input = std::move(resolve.input);
    if (!input) return;
    HXLOG_INFO("no dns answer for domain:%s, tcp flow goes to %s", resolve.host.c_str(),
               resolve.destination->toString().c_str());
    finishTcpResolve(resolve, input);
}

// Stops the time limit, then re-runs checkIp and dispatches the flow, unless the application
// closed the connection during the wait.
void LwipManager::finishTcpResolve(TcpResolve& resolve, const std::shared_ptr<InputTransportBase>& input) {
    if (resolve.limit) {
        resolve.limit->setStopped(true);
        resolve.limit->cancel();
    }
    // The application went away while the name was resolved: nothing is
    // opened on its behalf.
    if (input->isClosed()) {
        HXLOG_DEBUG("tcp connection of domain:%s ended while it was resolved", resolve.host.c_str());
        return;
    }
    try {
        recheckTcpDestination(resolve.source, resolve.destination);
        dispatchResolvedTcp(input, resolve.source, resolve.destination, resolve.appProtocol, resolve.host);
    } catch (const std::exception& error) {
        HXLOG_ERROR("[tcp]: Create TCP session failed. code(%d) - %s", -1, error.what());
        // A failed dispatch retires the input unless a session took it.
        if (!input->lockSession()) retireTcpInput(input);
    }
}

}  // namespace hxproxy
