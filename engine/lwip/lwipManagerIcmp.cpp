// ICMP flows through the stack: each echo identifier from the application to
// a destination becomes a flow with its own raw pcb, answered locally after
// the camouflage delay or carried by the output the intermediary creates.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

extern "C" {
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/raw.h"
}

#include "engine/common/clientConfigure.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/icmpDelay.h"
#include "engine/lwip/lwipAdapter.h"
#include "engine/lwip/lwipIcmp.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipManagerConstants.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/messagePost.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

using lwipflow::kIcmp;
// The echo identifier follows the one-byte type, the one-byte code and the two-byte checksum of an
// ICMP echo header, so it starts at byte 4.
constexpr size_t kIdentifierOffset = 4;
// An echo header is eight bytes: type, code, checksum, identifier and sequence number; shorter
// messages get no identifier read.
constexpr size_t kEchoHeader = 8;
// raw_bind_netif_flags: only messages carrying the pcb's identifier.
constexpr int kIdentifierMode = 0;
// Destinations at this address skip the dispatcher and go to the tunnel, and a session created for
// them is given kGatewayLoopback as its address instead.
constexpr char kGateway[] = "10.10.10.1";
constexpr char kGatewayLoopback[] = "127.0.0.1";

// Turns lwIP's network-order IPv4 word into the host-order value address_v4 expects; the port is 0
// because ICMP has no ports.
std::shared_ptr<EndPointAdapter> icmpEndpoint(const ip_addr_t& address, const std::string& tag, bool is4g) {
    const uint32_t host = lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(&address)));
    return std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(host), 0, kIcmp, tag, is4g, false);
}

}  // namespace

// Trampoline for raw_recv: arg carries the manager, and the byte returned is handed straight back
// to lwIP as the callback's result.
uint8_t LwipManager::icmpRecv(void* arg, struct raw_pcb* pcb, struct pbuf* p, const struct ip_addr* address) {
    auto* self = static_cast<LwipManager*>(arg);
    if (!self) {
        HXLOG_ERROR("udp accept message is null");
        return 0;
    }
    return self->icmpAccept(pcb, p, address);
}

// Each message on the catch-all pcb gets its own raw pcb, endpoints, input and dispatch; the pbuf
// is freed here on every path that reaches the end.
uint8_t LwipManager::icmpAccept(struct raw_pcb*, struct pbuf* p, const struct ip_addr* source) {
    struct raw_pcb* pcb = allocateIcmpClient(m_icmpPcb, p, source);
    // allocateIcmpClient has already freed p on failure, so returning here keeps the pbuf freed
    // exactly once.
    if (!pcb) return 1;
    // Stays 2 unless dispatch succeeds, and also when an exception is caught, so those cases
    // return the same value as a failed dispatch.
    uint8_t eaten = 2;
    std::shared_ptr<LwipIcmp> input;
    try {
        std::string tag = "tunnel";
        // Without a dispatcher, checkIp chooses the tag from the new pcb's local address and the
        // catch-all's remote address.
        if (!m_hasDispatcher) {
            const bool is4g = m_isBasicFlow.load();
            auto probeSource = icmpEndpoint(pcb->local_ip, "tunnel", is4g);
            auto probeDestination = icmpEndpoint(m_icmpPcb->remote_ip, "tunnel", is4g);
            tag = checkIp(probeSource, probeDestination, nullptr, true);
            // ICMP never leaves directly.
            if (tag == "local") tag = "tunnel";
        }
        auto [source, destination] = createIcmpEndPoints(pcb, tag);
        BufferPtr buffer = LwipAdapter::pbufToBuffer(p);
        input = std::make_shared<LwipIcmp>(pcb, tag, m_ioContext);
        // A blocked flow also counts as success here, because icmpDispatch returns true for
        // kBlock.
        eaten = icmpDispatch(input, source, destination, buffer) ? 1 : 2;
    } catch (const std::exception& error) {
        // Thrown out of lwIP's input the error would end the process.
        const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
        const auto* standard = dynamic_cast<const std::system_error*>(&error);
        // Takes the code from either error family and falls back to -1 for other exceptions, so
        // the log line always has a number.
        const int code = system ? system->code().value() : standard ? standard->code().value() : -1;
        HXLOG_ERROR("[icmp]: Create ICMP(udp) session failed. code(%d) - %s", code, error.what());
        // Once the input exists, it owns the pcb and removes it.
        if (!input) {
            // Clearing the callback before removal keeps the orphaned pcb from calling back into
            // the manager.
            raw_recv(pcb, nullptr, nullptr);
            raw_remove(pcb);
        }
    }
    pbuf_free(p);
    return eaten;
}

struct raw_pcb* LwipManager::allocateIcmpClient(struct raw_pcb* catchAll, struct pbuf* p,
                                                const struct ip_addr* source) {
    struct raw_pcb* pcb = raw_new(IP_PROTO_ICMP);
    if (!pcb) {
        HXLOG_ERROR("[icmp]: OOM");
        pbuf_free(p);
        return nullptr;
    }
    // The identifier as it stands in the message; only a whole echo header
    // carries one.
    u16_t identifier = 0;
    if (p->tot_len >= kEchoHeader) {
        pbuf_copy_partial(p, &identifier, sizeof(identifier), kIdentifierOffset);
    }
    err_t error = ERR_VAL;
    // If either pointer is missing, error stays ERR_VAL and the new pcb is removed below.
    if (catchAll && source) {
        raw_bind_netif_flags(pcb, netif_get_by_index(catchAll->netif_idx), kIdentifierMode, identifier);
        // Binding to the catch-all's remote address and connecting to the message's source ties
        // this pcb to a single flow.
        error = raw_bind(pcb, &catchAll->remote_ip);
        if (error == ERR_OK) error = raw_connect(pcb, source);
    }
    if (error != ERR_OK) {
        HXLOG_ERROR("[icmp]: raw bind or connect error");
        raw_remove(pcb);
        pbuf_free(p);
        return nullptr;
    }
    return pcb;
}

std::pair<std::shared_ptr<EndPointAdapter>, std::shared_ptr<EndPointAdapter>>
LwipManager::createIcmpEndPoints(struct raw_pcb* pcb, const std::string& tag) {
    const bool is4g = m_isBasicFlow.load();
    return {icmpEndpoint(pcb->local_ip, tag, is4g), icmpEndpoint(pcb->local_ip, tag, is4g)};
}

bool LwipManager::icmpDispatch(const std::shared_ptr<InputTransportBase>& input,
                               const std::shared_ptr<EndPointAdapter>& source,
                               const std::shared_ptr<EndPointAdapter>& destination, const BufferPtr& buffer) {
    // With a dispatcher, everything except the gateway is marked as the game's, routed by any
    // domain known for the address, and may be blocked.
    if (m_dispatcher) {
        const std::string address = destination->getAddressString();
        if (address == kGateway) {
            HXLOG_DEBUG("gw 10.10.10.1 default to tunnel");
            destination->setEndPointType("tunnel");
        } else {
            const std::string domain = DnsResIpToDomain::instance()->getDomain(address);
            if (!domain.empty()) {
                HXLOG_DEBUG("start icmp dispatch,get host by map %s:%s", destination->toString().c_str(),
                            domain.c_str());
            }
            destination->m_isGame = true;
            destination->setGameId(m_gameId);
            auto routing = dispatcher::CreateRoutingContext(source, destination, buffer, domain);
            auto outbound = std::make_shared<dispatcher::OutboundContext>();
            outbound->endpoint = destination;
            if (routing) {
                m_dispatcher->Dispatch(routing, outbound);
                HXLOG_DEBUG("icmp dispatch %s,next step %d divert %s", destination->toString().c_str(),
                            outbound->nextStep,
                            outbound->endpoint ? outbound->endpoint->getEndPointType().c_str() : "");
            }
            // A block ends the flow without creating a session; returning true reports it as
            // handled.
            if (outbound->nextStep & dispatcher::OutboundContext::kBlock) {
                HXLOG_DEBUG("dispatch end the session icmp %s", destination->toString().c_str());
                return true;
            }
        }
    }
    // ICMP is never given the "local" type, whichever path set it.
    if (destination->getEndPointType() == "local") destination->setEndPointType("tunnel");
    return createIcmpSession(input, destination, source, buffer);
}

bool LwipManager::getIcmpDelay(const std::shared_ptr<EndPointAdapter>& destination, uint32_t& delay) {
    delay = 0;
    if (!destination || destination->isIpv6()) return false;
    return ProtocolFilter::instance()->matchPacket(ClientConfigure::instance()->m_gameId, kIcmp,
                                                   destination->getIpv4(), delay);
}

bool LwipManager::createIcmpSession(const std::shared_ptr<InputTransportBase>& input,
                                    const std::shared_ptr<EndPointAdapter>& destination,
                                    const std::shared_ptr<EndPointAdapter>& source, const BufferPtr& buffer) {
    HXLOG_DEBUG("create icmp session:%s, type:%s", destination->toString().c_str(),
                destination->getEndPointType().c_str());
    std::shared_ptr<OutputTransportBase> output;
    uint32_t delay = 0;
    // A configured delay of at least 1 means IcmpDelay answers locally, and the intermediary is
    // not asked for an output.
    if (getIcmpDelay(destination, delay) && delay >= 1) {
        output = std::make_shared<IcmpDelay>(m_ioContext, source, destination);
    } else {
        if (destination->getAddressString() == kGateway) destination->setAddress(kGatewayLoopback);
        destination->m_stackSession = true;
        if (m_intermediary) output = m_intermediary->onDataMessage(*destination, *source, m_gameId);
        if (!output) {
            HXLOG_DEBUG("create icmp transporter or client failed");
            return false;
        }
    }
    // The session is only built when the input really is an LwipIcmp, because the setters below
    // need that type.
    auto icmp = std::dynamic_pointer_cast<LwipIcmp>(input);
    auto session = icmp ? std::make_shared<Session>(m_ioContext, input, output) : nullptr;
    if (!session) {
        HXLOG_ERROR("[icmp]: transporter get or seesion get failed !");
        return false;
    }
    // Both ends are linked to the session before it is stored, so anything the output reports can
    // reach it.
    output->setSession(session);
    icmp->setSession(session);
    icmp->setOutTag(destination->getEndPointType());
    // The key comes from the output's handle, or from a fresh counter value when the output
    // reports -1.
    storeSession(session, *output);
    // A null buffer is only logged: the session stays created and the call still returns true.
    if (!buffer) {
        HXLOG_ERROR("lwip icmp buffer is null");
    } else {
        icmp->uploadTcpMessage(buffer);
    }
    return true;
}

}  // namespace hxproxy
