/*
 * Builds RoutingContext values from endpoint adapters. The first factory fills addresses, protocol
 * and game fields. For a UDP packet to port 53 it takes the domain from the DNS query and ignores
 * `host`, and for TCP it also takes the application protocol from the endpoint. The remote-only
 * factory builds a datagram context carrying the packet and its count. Both factories return null
 * without the destination endpoint.
 */
#include "engine/dispatcher/routingContext.h"

#include "engine/dns/dnsParser.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

namespace {

constexpr uint16_t kDnsPort = 53;
// The DNS header's QR bit in the third byte; when set, the message is a response.
constexpr uint8_t kDnsResponseFlag = 0x80;

std::string bytesOf(const hxproxy::BufferPtr& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
}

// The name a DNS query asks for; empty for a response, a bad header or a
// message that does not parse as a query.
std::string queriedName(const std::string& payload) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    const auto length = static_cast<uint32_t>(payload.size());
    // The header check runs before bytes[2] is read, so a short payload returns early.
    if (!hxproxy::DnsParser::checkHeader(bytes, length)) return {};
    if (bytes[2] & kDnsResponseFlag) return {};
    hxproxy::DnsPacketInfo info = hxproxy::DnsParser().parse(bytes, length);
    // Other parse kinds give no name.
    if (info.kind != 1) return {};
    return std::move(info.domain);
}

}  // namespace

RoutingContext::RoutingContext(const std::shared_ptr<hxproxy::EndPointAdapter>& remote,
                               const std::string& host, const hxproxy::BufferPtr& datagram, uint32_t number)
    : isDatagram(1), packet(datagram), packetCount(static_cast<int32_t>(number)) {
    if (remote) {
        dstAddr = remote->getAddressString();
        dstPort = remote->getPort();
    }
    domain = host;
    if (datagram) payload = bytesOf(datagram);
}

std::shared_ptr<RoutingContext> CreateRoutingContext(const std::shared_ptr<hxproxy::EndPointAdapter>& src,
                                                     const std::shared_ptr<hxproxy::EndPointAdapter>& dst,
                                                     const hxproxy::BufferPtr& packet,
                                                     const std::string& host) {
    if (!dst) {
        HXLOG_WARN("CreateRoutingContext, but dst ep is nullptr");
        return nullptr;
    }
    auto context = std::make_shared<RoutingContext>();
    context->protocol = dst->getProtocol();
    context->isGame = dst->m_isGame ? 1 : 0;
    context->gameId = dst->getGameId();
    context->dstAddr = dst->getAddressString();
    context->dstPort = dst->getPort();
    if (src) {
        context->srcAddr = src->getAddressString();
        context->srcPort = src->getPort();
    }
    context->packet = packet;

    // ICMP (1) and UDP (17): datagram flows, whose name may come from a query.
    if ((context->protocol & ~0x10u) == 1) {
        // Only UDP to port 53 with a packet has its name parsed; a query that does not parse
        // leaves the domain empty, even when `host` is set.
        if (packet && context->dstPort == kDnsPort &&
            context->protocol == hxproxy::EndPointAdapter::kProtocolUdp) {
            context->payload = bytesOf(packet);
            context->domain = queriedName(context->payload);
        } else {
            context->domain = host;
        }
        // Datagram contexts leave the application protocol empty, so application-protocol lists
        // never match them.
        return context;
    }
    context->domain = host;
    // The TCP path leaves the sniffed protocol name ("http", "tls") there.
    context->appProtocol = dst->getDomain();
    return context;
}

std::shared_ptr<RoutingContext> CreateRoutingContext(const std::shared_ptr<hxproxy::EndPointAdapter>& remote,
                                                     const std::string& host,
                                                     const hxproxy::BufferPtr& datagram, uint32_t number) {
    // Without a remote endpoint there is no destination to route, so no context is built.
    if (!remote) return nullptr;
    return std::make_shared<RoutingContext>(remote, host, datagram, number);
}

}  // namespace dispatcher
