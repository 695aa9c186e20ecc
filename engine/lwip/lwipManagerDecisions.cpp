// Where the manager's traffic goes: the host check of device packets, DNS,
// domain and address routes, the diverters to local services, and the
// session table's upkeep (sweep, NAT hand-over, local-port origins).
#include <boost/asio/ip/address_v4.hpp>

#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/ipChecksum.h"
#include "engine/common/tickTock.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/divert/cdnOptimizerDiverter.h"
#include "engine/divert/httpFilterDiverter.h"
#include "engine/divert/packetFilter.h"
#include "engine/dns/dnsParser.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipManagerConstants.h"
#include "engine/session/handleKeyedSessions.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/session.h"
#include "engine/session/udpFlowDecision.h"

namespace hxproxy {

namespace {

using lwipflow::kDnsPort;
using lwipflow::kIcmp;
using lwipflow::kTcp;
using lwipflow::kUdp;
// The tun's gateway: its echoes are the engine's own probes of the tunnel.
constexpr uint32_t kTunGateway = 0x0a0a0a01;  // 10.10.10.1
// The application-protocol condition does not count for a packet's flow.
constexpr uint32_t kIgnoreAppProtocol = 0x20;
// A resolved host: every condition counts as met but the destination
// address (0x008), the domain (0x040) and the rule type (0x100).
constexpr uint32_t kDomainIgnoreMask = 0xFFFFFE37;

// The DEBUG level is parsed once, on the first call; the check is then one level comparison, so
// checkDataHost builds the strings of its debug line only when they would be logged.
bool debugLogging() {
    static const int kDebugLevel = NuvixLog::parseLevel("DEBUG");
    return Singleton<NuvixLog>::instance()->getLevel() <= kDebugLevel;
}

// What the host check reads of one device packet, every field checked
// against the packet's own lengths before it is read.
struct PacketView {
    uint8_t protocol = 0;
    // Addresses are read big-endian from the header, so they hold the numeric value in host order,
    // as endpointOf's address_v4 constructor expects.
    uint32_t source = 0;       // host order
    uint32_t destination = 0;  // host order
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    // Counted from the first byte of the IPv4 packet, not of the transport segment.
    uint32_t payloadOffset = 0;
    // Bounded by the IP total length, not by the buffer's length, so padding that follows the
    // packet is never counted.
    uint32_t payloadLength = 0;
};

// Big-endian read; the caller has already checked that both bytes lie inside the packet.
uint16_t read16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

uint32_t read32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// Accepts only a whole IPv4 packet. For example, a first byte of 0x45 gives a 20-byte header; a
// total of 60 with a TCP data-offset byte of 0x50 gives a payload at offset 40 of 20 bytes. The
// payload of ICMP is the whole ICMP message. Other protocols still parse, with ports and payload
// left at zero.
bool parsePacket(const uint8_t* p, uint32_t length, PacketView& view) {
    constexpr uint32_t kMinHeader = 20;
    if (!p || length < kMinHeader || (p[0] >> 4) != 4) return false;
    const uint32_t headerLength = (p[0] & 0x0fu) * 4u;
    const uint32_t total = read16(p + 2);
    // Requiring total >= headerLength keeps `segment` below from wrapping; total > length rejects
    // a truncated buffer.
    if (headerLength < kMinHeader || total < headerLength || total > length) return false;
    view.protocol = p[9];
    view.source = read32(p + 12);
    view.destination = read32(p + 16);
    const uint32_t segment = total - headerLength;
    const uint8_t* transport = p + headerLength;
    switch (view.protocol) {
        case kIcmp:
            view.payloadOffset = headerLength;
            view.payloadLength = segment;
            return true;
        case kTcp: {
            constexpr uint32_t kTcpMinHeader = 20;
            if (segment < kTcpMinHeader) return false;
            // The high nibble counts 32-bit words: 0x80 gives 32 bytes. Reading this byte is
            // covered by the 20-byte check above it.
            const uint32_t dataOffset = (transport[12] >> 4) * 4u;
            if (dataOffset < kTcpMinHeader || dataOffset > segment) return false;
            view.sourcePort = read16(transport);
            view.destinationPort = read16(transport + 2);
            view.payloadOffset = headerLength + dataOffset;
            view.payloadLength = segment - dataOffset;
            return true;
        }
        case kUdp: {
            constexpr uint32_t kUdpHeader = 8;
            if (segment < kUdpHeader) return false;
            view.sourcePort = read16(transport);
            view.destinationPort = read16(transport + 2);
            view.payloadOffset = headerLength + kUdpHeader;
            view.payloadLength = segment - kUdpHeader;
            return true;
        }
        default:
            return true;
    }
}

// Every endpoint built here is typed "tunnel"; the dispatch or the filter decides its real route.
std::shared_ptr<EndPointAdapter> endpointOf(uint32_t address, uint16_t port, uint8_t protocol, bool is4g) {
    return std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(address), port, protocol, "tunnel",
                                             is4g, false);
}

// The transport protocol of a session's flow; none for a session that
// never had an output.
int protocolOf(const Session& session) {
    // getRemoteEndpoint throws for a session that has no output. -1 lies outside the 8-bit
    // protocol numbers, so such a session never matches a protocol comparison.
    try {
        return session.getRemoteEndpoint().getProtocol();
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

// The route of each device packet is chosen in steps. The game dispatcher decides when one is set;
// without it, DNS goes through the filter's DNS route and everything else through the filter's
// address route. Fixed overrides for ICMP, web ports and the redirect listener are applied last.
std::string LwipManager::checkDataHost(const uint8_t* data, uint32_t length) {
    PacketView view;
    if (!parsePacket(data, length, view)) return {};
    // Only the flag's value is needed; nothing else is read in step with it.
    const bool is4g = m_isBasicFlow.load(std::memory_order_relaxed);
    auto destination = endpointOf(view.destination, view.destinationPort, view.protocol, is4g);
    destination->m_isGame = true;
    destination->setGameId(m_gameId);
    auto source = endpointOf(view.source, view.sourcePort, view.protocol, is4g);
    const bool dns =
        view.protocol == kUdp && (view.sourcePort == kDnsPort || view.destinationPort == kDnsPort);
    // The classifier lends the device packet it owns and forwards next: a DNS
    // answer the filter rewrites is rewritten there, checksums included.
    auto* packet = const_cast<uint8_t*>(data);

    std::string tag;
    if (m_hasDispatcher && m_dispatcher) {
        if (dns) {
            // With a dispatcher, handleDnsPacket runs only so the filter can rewrite the answer
            // and the DNS dispatch can see it; its tag is discarded, and the route dispatch below
            // decides.
            handleDnsPacket(data + view.payloadOffset, view.payloadLength);
            // The payload may have changed, so the IPv4 checksums are recomputed before the packet
            // goes on.
            updateIpv4Checksums(packet, length);
        }
        auto outbound = std::make_shared<dispatcher::OutboundContext>();
        outbound->endpoint = destination;
        // The routing context gets its own copy of the payload; a zero-length payload leaves the
        // buffer unwritten.
        BufferPtr payload = newBuffer(view.payloadLength);
        if (payload && view.payloadLength) payload->write(data + view.payloadOffset, view.payloadLength);
        // The name that earlier DNS answers tied to this address, for the domain rules.
        const std::string domain = DnsResIpToDomain::instance()->getDomain(destination->getAddressString());
        // For other protocols no dispatch runs, and the tag is read from the destination endpoint
        // as it was built.
        if (view.protocol == kUdp || view.protocol == kIcmp || view.protocol == kTcp) {
            auto routing = dispatcher::CreateRoutingContext(source, destination, payload, domain);
            if (routing && view.protocol == kTcp) {
                // TCP dispatch ignores the application-protocol condition and goes through
                // DispatchNoLocal; UDP and ICMP use Dispatch.
                routing->ignoreMask = kIgnoreAppProtocol;
                m_dispatcher->DispatchNoLocal(routing, outbound);
            } else if (routing) {
                m_dispatcher->Dispatch(routing, outbound);
            }
        }
        // When the dispatch cleared the outbound endpoint, the tag is empty.
        tag = outbound->endpoint ? outbound->endpoint->getEndPointType() : std::string();
        if (debugLogging()) {
            HXLOG_DEBUG("check data host:%s:%s,type:%s", domain.c_str(), destination->toString().c_str(),
                        tag.c_str());
        }
    } else if (dns) {
        // Without a dispatcher a DNS packet takes the filter's DNS tag, or "local" when there is
        // no filter.
        tag = handleDnsPacket(data + view.payloadOffset, view.payloadLength);
        // Recomputed in every mode: an answer the filter rewrote goes on to
        // the device or the tunnel and must not arrive with stale sums.
        updateIpv4Checksums(packet, length);
    } else {
        // `true` marks the destination as the game's; without a filter the route is "tunnel".
        tag = lookUpRoute(m_packetFilter, source, destination, true);
    }

    // Any accelerator mode other than 2 and 4.
    const bool plainAccMode = m_accMode != 2 && m_accMode != 4;
    if (view.protocol == kIcmp && view.destination == kTunGateway) {
        tag = "tunnel";
    } else if (view.protocol == kIcmp && !m_icmpOpen) {
        tag = "local";
    }
    // A web connection that was routed local goes to the tunnel instead when an HTTP-filter
    // service port is configured. For example, TCP to port 443, tagged "local", with a service
    // port of 8888 becomes "tunnel".
    if (plainAccMode && view.protocol == kTcp &&
        (view.destinationPort == 443 || view.destinationPort == 80) && tag == "local" &&
        ClientConfigure::instance()->m_httpFilterServicePort != 0) {
        tag = "tunnel";
    }
    // The tun redirect's listener answers through the tun: its packets go
    // back to the redirect, never to a tunnel.
    if (m_tunRedirectPort != 0 && view.protocol == kTcp && view.sourcePort == m_tunRedirectPort) {
        tag = "local";
    }
    return tag;
}

std::string LwipManager::handleDnsPacket(const uint8_t* data, uint32_t length) {
    // The lock is needed because this also runs on the redirect service's thread, while the
    // teardown drops the filter and the dispatcher under the same mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    return handleDnsPacketLocked(data, length);
}

std::string LwipManager::handleDnsPacketLocked(const uint8_t* data, uint32_t length) {
    // Callers lend their own packet: the filter may rewrite an answer in it.
    auto* bytes = const_cast<uint8_t*>(data);
    // The filter's tag is the result only in this branch.
    if (!m_hasDispatcher) {
        // No divert configuration: nothing to filter.
        return m_packetFilter ? m_packetFilter->filterDnsPacket(bytes, length, nullptr) : "local";
    }
    // The filter's tag is discarded here. The message is copied after the rewrite, so the dispatch
    // sees the rewritten answer.
    if (m_packetFilter) m_packetFilter->filterDnsPacket(bytes, length, nullptr);
    BufferPtr message = newBuffer(length);
    if (message && length) message->write(data, length);
    // An empty host makes the dispatch read the query from the message.
    return dispatchDnsRequestLocked({}, message);
}

std::string LwipManager::checkIp(std::shared_ptr<EndPointAdapter> source,
                                 std::shared_ptr<EndPointAdapter> destination, uint32_t* /*value*/,
                                 bool flag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return lookUpRoute(m_packetFilter, source, destination, flag);
}

std::string LwipManager::lookUpRoute(const std::shared_ptr<PacketFilter>& filter,
                                     const std::shared_ptr<EndPointAdapter>& source,
                                     const std::shared_ptr<EndPointAdapter>& destination, bool flag) {
    // Returns before touching the destination, so without a filter its m_isGame is left as it was.
    if (!filter) return "tunnel";
    // Sets the caller's endpoint flag, which stays set after the lookup.
    if (destination) destination->m_isGame = flag;
    return filter->lookUpRoute(source, destination);
}

void LwipManager::setDispatcher(std::shared_ptr<dispatcher::DefaultDispatcher> dispatcher) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both fields are set under the mutex, so the redirect service's thread never sees the flag
    // disagree with the pointer.
    m_hasDispatcher = dispatcher != nullptr;
    m_dispatcher = std::move(dispatcher);
}

std::string LwipManager::dispatchDnsRequest(const std::string& host, const BufferPtr& packet) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return dispatchDnsRequestLocked(host, packet);
}

std::string LwipManager::dispatchDnsRequestLocked(const std::string& host, const BufferPtr& packet) {
    if (!m_dispatcher) {
        HXLOG_WARN("call lwip dns dispatcher,but it is null");
        return "local";
    }
    // The dispatch's endpoint out-parameter is not used; only the tag is returned.
    std::shared_ptr<EndPointAdapter> endpoint;
    return dispatcher::DefaultDispatcher::DispatchDnsRequest(m_dispatcher.get(), host, packet, m_gameId,
                                                             endpoint);
}

std::string LwipManager::dispatchDomain(const std::string& host) {
    std::string tag = "tunnel";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_hasDispatcher || !m_dispatcher) return tag;
    // A UDP endpoint with port 0 stands for the host alone; the domain rules decide its route.
    auto destination = std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(), 0, kUdp, "tunnel",
                                                         m_isBasicFlow.load(), false);
    // A host has no address yet: the endpoint says so.
    destination->m_addressV4.reset();
    destination->m_isGame = true;
    destination->setGameId(m_gameId);
    auto routing = dispatcher::CreateRoutingContext(nullptr, destination, {}, host);
    auto outbound = std::make_shared<dispatcher::OutboundContext>();
    outbound->endpoint = destination;
    // With no routing context, the default "tunnel" is returned.
    if (!routing) return tag;
    routing->ignoreMask = kDomainIgnoreMask;
    m_dispatcher->DispatchNoLocal(routing, outbound);
    tag = outbound->endpoint ? outbound->endpoint->getEndPointType() : std::string();
    HXLOG_DEBUG(" domain dispatcher match next step %d, divert %s, host:%s, ip:%s", outbound->nextStep,
                tag.c_str(), host.c_str(), destination->toString().c_str());
    return tag;
}

void LwipManager::divertHost(uint32_t gameId, const std::string& host, const std::string& appProtocol,
                             const std::shared_ptr<EndPointAdapter>& destination,
                             std::shared_ptr<EndPointAdapter>& origin) {
    // With an empty host or no destination, `origin` is left untouched.
    if (host.empty() || !destination) return;
    // The HTTP filter is checked first; when it takes the host, the CDN optimiser is never asked.
    if (m_httpFilterDiverter && m_httpFilterDiverter->isFilterTarget(host)) {
        m_httpFilterDiverter->divert(destination, origin);
        return;
    }
    if (m_cdnOptimizerDiverter && m_cdnOptimizerDiverter->isAvailable(gameId, host)) {
        m_cdnOptimizerDiverter->divert(appProtocol, destination, origin);
    }
}

void LwipManager::updateCdnOptimizer() {
    // Each call builds a new diverter from the current configuration and drops the old one.
    m_cdnOptimizerDiverter =
        std::make_shared<CdnOptimizerDiverter>(ClientConfigure::instance()->getCdnOptimizerCfgMgr());
}

void LwipManager::addHttpInterceptIps(const std::string& domain, const std::vector<uint32_t>& addresses,
                                      const std::string& tag) {
    // Without a packet filter the addresses are dropped.
    if (m_packetFilter) m_packetFilter->addHttpInterceptIps(domain, addresses, tag);
}

BufferPtr LwipManager::buildDnsQuery(const std::string& domain) {
    const std::vector<uint8_t> query = DnsParser().buildQuery(domain);
    BufferPtr buffer = newBuffer(static_cast<uint32_t>(query.size()));
    // An empty query leaves the new buffer unwritten.
    if (buffer && !query.empty()) buffer->write(query.data(), query.size());
    return buffer;
}

// For example, key 7 holding session A, with B added under 7: A is released, unless
// refileMovedSession files it again because its flow runs under another handle.
void LwipManager::addSession(SessionKey key, std::shared_ptr<Session> session) {
    auto [it, inserted] = m_sessions.try_emplace(key, session);
    if (inserted) return;
    std::shared_ptr<Session> older = std::move(it->second);
    it->second = std::move(session);
    // A null older entry, or the same session added again, needs nothing more.
    if (!older || older == it->second) return;
    // A flow whose output moved to another handle still runs; only one whose
    // socket closed, its number since handed out again, is over.
    if (refileMovedSession(m_sessions, key, older, m_nextOwnKey)) {
        HXLOG_DEBUG("session id:%llu taken by a new flow, its older flow goes on under its new handle",
                    static_cast<unsigned long long>(key));
        return;
    }
    // Reached only when the older flow is over: its handle number has been reused by the new flow.
    older->release();
}

// Works in two stages. A timed-out session that still runs is stopped; on a later pass, once
// closed, it is erased and released. With a batch of 100 and 250 sessions, three passes cover them
// all before the cursor wraps.
void LwipManager::sweepSessions() {
    if (m_sessions.empty()) return;
    // A cursor of 0 means start from the first key.
    if (m_sweepCursor == 0) m_sweepCursor = m_sessions.begin()->first;
    auto it = m_sessions.find(m_sweepCursor);
    // The cursor's session is gone, so this pass only resets to the first key and does no work.
    if (it == m_sessions.end()) {
        m_sweepCursor = m_sessions.begin()->first;
        return;
    }
    const uint64_t now = tickTockCounts.load();
    std::vector<SessionKey> finished;
    for (uint32_t examined = 0; it != m_sessions.end() && examined < m_sweepBatch; ++it, ++examined) {
        Session* session = it->second.get();
        if (!session || !session->isTimeout(now)) continue;
        if (!session->isClosed()) {
            session->stop();
        } else {
            finished.push_back(it->first);
        }
    }
    // The next pass starts at the first unexamined key, or at the beginning after the end.
    m_sweepCursor = it != m_sessions.end() ? it->first : m_sessions.begin()->first;
    // Erasing happens after the walk so the walk's iterator stays valid.
    for (SessionKey key : finished) {
        auto found = m_sessions.find(key);
        if (found == m_sessions.end()) continue;
        std::shared_ptr<Session> session = std::move(found->second);
        m_sessions.erase(found);
        session->printStats();
        // Adds up in 32 bits and wraps on overflow.
        if (session->getOutTag() == "cn2_download") m_cn2DownloadBytes += session->getRecvBytes();
        session->release();
    }
}

std::string LwipManager::natSessionUpdate(const std::shared_ptr<EndPointAdapter>& source,
                                          const std::shared_ptr<EndPointAdapter>& destination) {
    // With a dispatcher, its NAT peer route; otherwise the filter's route with the destination's
    // own game flag (false when there is no destination).
    if (m_hasDispatcher) return dispatchNatPeer(m_dispatcher, source, destination);
    return lookUpRoute(m_packetFilter, source, destination, destination && destination->m_isGame);
}

// Sessions are searched in key order. Only the first claimant that has an input hands it over;
// later claimants are logged and uploaded as MULTI_SESSION_NAT, and their inputs stay where they
// are.
bool LwipManager::multiSessionNatUpdate(const std::shared_ptr<EndPointAdapter>& endpoint,
                                        const std::shared_ptr<Session>& asker) {
    // With a null endpoint or asker, nothing moves.
    if (!endpoint || !asker) return false;
    const int protocol = endpoint->getProtocol();
    auto claims = [&](const std::shared_ptr<Session>& session) {
        return session && session != asker && protocolOf(*session) == protocol &&
               session->needsNatUpdate(endpoint);
    };
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        const std::shared_ptr<Session>& owner = it->second;
        if (!claims(owner)) continue;
        std::shared_ptr<InputTransportBase> input = owner->getInput();
        // A claimant without an input is skipped, and the search goes on.
        if (!input) continue;
        // The input is pointed at the asker before the owner lets go of it.
        input->setSession(asker);
        asker->setInput(input);
        owner->releaseInput();
        owner->resetDetectionHelper();
        const std::string text = endpoint->toString();
        HXLOG_DEBUG("session id:%llu update nat session, dest:%s, dest session:%p",
                    static_cast<unsigned long long>(it->first), text.c_str(),
                    static_cast<void*>(owner.get()));
        for (auto other = std::next(it); other != m_sessions.end(); ++other) {
            if (!claims(other->second)) continue;
            HXLOG_ERROR("multi session nat, session id:%llu update nat session, dest:%s, dest session:%p",
                        static_cast<unsigned long long>(other->first), text.c_str(),
                        static_cast<void*>(other->second.get()));
            EventUpLoad::instance()->uploadMessage(0, "MULTI_SESSION_NAT", text);
        }
        return true;
    }
    return false;
}

std::shared_ptr<EndPointAdapter> LwipManager::getLocalPortEndPoint(uint32_t port) {
    auto it = m_localPortEndPoints.find(port);
    // An unknown port gives null.
    return it != m_localPortEndPoints.end() ? it->second : nullptr;
}

std::shared_ptr<EndPointAdapter> LwipManager::getRemoteEndPoint(uint16_t localPort) {
    return getLocalPortEndPoint(localPort);
}

void LwipManager::deleteLocalPort(uint16_t localPort, bool remove,
                                  std::shared_ptr<EndPointAdapter> endpoint) {
    // Removal erases the port whatever `endpoint` holds.
    if (remove) {
        HXLOG_DEBUG("delete local port:%u to remoteEndPoint", static_cast<unsigned>(localPort));
        m_localPortEndPoints.erase(localPort);
        return;
    }
    HXLOG_DEBUG("localPort:%u remoteEndPoint:%s", static_cast<unsigned>(localPort),
                endpoint ? endpoint->toString().c_str() : "");
    // Overwrites any earlier origin for the port; a null endpoint is stored as it is.
    m_localPortEndPoints[localPort] = std::move(endpoint);
}

}  // namespace hxproxy
