/*
 * Decides from a new flow's first packet how a UDP or ICMP flow is typed. applyUdpProtocolAction
 * lets the protocol filter name the destination and retype it. dispatchFlow then builds a routing
 * context from source, destination, packet and, when asked, the host the DNS reverse map holds for
 * the address. It runs the dispatcher on an outbound context that starts at the destination and
 * turns the next-step bits into a verdict. dispatchNatPeer repeats that dispatch without a packet,
 * and attachNatCallbacks hooks a session up according to the game's function switches.
 */
#include "engine/session/udpFlowDecision.h"

#include <utility>

#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/protocol/protocolFilter.h"

namespace hxproxy {

namespace {

// Flows to port 53 get no NAT-open callbacks in attachNatCallbacks.
constexpr uint16_t kDnsPort = 53;

}  // namespace

bool applyUdpProtocolAction(EndPointAdapter& destination, const BufferPtr& datagram) {
    if (!datagram) return false;
    ProtocolFilter* filter = ProtocolFilter::instance();
    const std::string name = filter->match(datagram, EndPointAdapter::kProtocolUdp);
    if (name.empty()) return false;
    // The domain is set on any match, even when the filter has no action for it; false is then
    // still returned and the flow keeps its type.
    destination.setDomain(name);
    const std::string action = filter->getAction(name);
    if (action.empty()) return false;
    HXLOG_DEBUG("protocol %s filter dest:%s divert %s", name.c_str(), destination.toString().c_str(),
                action.c_str());
    destination.setEndPointType(action);
    return true;
}

namespace {

// One pass of the dispatcher over a new flow's first packet; `kind` ("udp",
// "icmp") names the flow in the logs.
UdpDispatchVerdict dispatchFlow(const char* kind, dispatcher::DefaultDispatcher& dispatcher,
                                const std::shared_ptr<EndPointAdapter>& source,
                                const std::shared_ptr<EndPointAdapter>& destination, const BufferPtr& packet,
                                bool routeByHost) {
    UdpDispatchVerdict verdict;
    const std::string text = destination->toString();
    // The reverse lookup runs for the log even when routeByHost is false; in that case the host is
    // still kept out of the routing.
    const std::string domain = DnsResIpToDomain::instance()->getDomain(destination->getAddressString());
    if (!domain.empty())
        HXLOG_DEBUG("start %s dispatch, get host by map %s:%s", kind, text.c_str(), domain.c_str());
    auto routing =
        dispatcher::CreateRoutingContext(source, destination, packet, routeByHost ? domain : std::string());
    // Without a routing context the verdict stays default, neither blocked nor deep-checked, so
    // the dispatcher does not judge the flow.
    if (!routing) return verdict;
    auto outbound = std::make_shared<dispatcher::OutboundContext>();
    outbound->endpoint = destination;
    dispatcher.Dispatch(routing, outbound);
    const std::string type = outbound->endpoint ? outbound->endpoint->getEndPointType() : std::string();
    HXLOG_DEBUG("%s dispatch %s,isGame:%d next step %d divert %s", kind, text.c_str(),
                destination->m_isGame ? 1 : 0, outbound->nextStep, type.c_str());
    // Block is tested first, so with both bits set the verdict carries no deep check.
    if (outbound->nextStep & dispatcher::OutboundContext::kBlock) {
        HXLOG_DEBUG("dispatch end the session %s %s", kind, text.c_str());
        verdict.blocked = true;
        return verdict;
    }
    if (outbound->nextStep & dispatcher::OutboundContext::kDeepCheck)
        verdict.deepCheck = outbound->deepCheckDispatcher;
    return verdict;
}

}  // namespace

UdpDispatchVerdict dispatchUdpFlow(dispatcher::DefaultDispatcher& dispatcher,
                                   const std::shared_ptr<EndPointAdapter>& source,
                                   const std::shared_ptr<EndPointAdapter>& destination,
                                   const BufferPtr& datagram, bool routeByHost) {
    return dispatchFlow("udp", dispatcher, source, destination, datagram, routeByHost);
}

bool dispatchIcmpFlow(dispatcher::DefaultDispatcher& dispatcher, const std::shared_ptr<EndPointAdapter>& source,
                      const std::shared_ptr<EndPointAdapter>& destination, const BufferPtr& packet) {
    // ICMP always routes by host, and any deep check the dispatcher asks for is dropped.
    return dispatchFlow("icmp", dispatcher, source, destination, packet, true).blocked;
}

std::string dispatchNatPeer(const std::shared_ptr<dispatcher::DefaultDispatcher>& dispatcher,
                            const std::shared_ptr<EndPointAdapter>& source,
                            const std::shared_ptr<EndPointAdapter>& destination) {
    const std::string local = "local";
    if (!dispatcher || !destination) return local;
    const std::string domain = DnsResIpToDomain::instance()->getDomain(destination->getAddressString());
    // Unlike dispatchUdpFlow, the host from the reverse map is always passed, and the routing sees
    // no packet.
    auto routing = dispatcher::CreateRoutingContext(source, destination, {}, domain);
    auto outbound = std::make_shared<dispatcher::OutboundContext>();
    outbound->endpoint = destination;
    if (!routing) return local;
    dispatcher->Dispatch(routing, outbound);
    // The tag is read from destination itself, which the dispatcher reaches through
    // outbound->endpoint.
    return destination->getEndPointType();
}

void attachNatCallbacks(Session& session, uint32_t gameId, uint16_t destinationPort,
                        Session::DivertQueryCallback divert, Session::UpdateSessionCallback update) {
    auto switches = ConfigManagerAgg::instance()->getGameFunctionSwitchVO(gameId);
    // Missing switches, the NAT-open switch being off, or a DNS destination port each leave the
    // session with neither callback.
    if (!switches || !switches->getNatOpenSwitch() || destinationPort == kDnsPort) return;
    session.setDivertQueryCallback(std::move(divert));
    // Without NAT Pro only the divert query is attached.
    if (switches->getEnableNatPro()) session.setUpdateSessionCallback(std::move(update));
}

}  // namespace hxproxy
