/*
 * Translates IPv4 TCP, UDP and ICMP packets between inside hosts and remote hosts by rewriting
 * addresses, ports, and ICMP identifier and sequence fields. ModifyUpload builds a flow key from
 * the tuple after translateKey applies the configured address and port, and records the flow (TCP
 * in m_tcp through trackTcp, the rest in m_flows through findOrAddFlow), moving the local port
 * when another live flow holds the key; the packet is then rewritten to that key. ModifyDownload
 * looks up the incoming key and restores the inside endpoint, and for UDP it falls back to the
 * per-local-endpoint index and to remembered fragment ids. m_flowMutex guards the flow table and
 * its indexes, m_tcpMutex the TCP table; a timer armed by create sweeps idle entries.
 */
#include "engine/vpn/natService.h"

#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>

#include "engine/common/asioTimer.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint32_t kLastPort = 65535;

// Fields are copied in network byte order and compared and stored raw; ntohl and ntohs appear only
// where checksum or port arithmetic needs host order.
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}
void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// What the NAT may read of an IPv4 packet, every length checked first.
struct Ipv4View {
    uint8_t* ip = nullptr;
    size_t headerLength = 0;
    uint8_t protocol = 0;
    bool moreFragments = false;
    uint16_t fragmentOffset = 0;
    uint8_t* transport = nullptr;  // null when the packet carries no readable transport header
    size_t checksumAt = 0;         // transport checksum offset
};

enum class Parse { ok, notIpv4, malformed };

// Reports notIpv4 for any version other than 4, malformed for bad lengths; only first fragments of
// TCP, UDP or ICMP get a transport pointer.
Parse parseIpv4(uint8_t* packet, size_t length, Ipv4View& v) {
    if (length < 1 || (packet[0] >> 4) != 4) return Parse::notIpv4;
    if (length < 20) return Parse::malformed;
    v.ip = packet;
    // The IHL nibble counts 32-bit words: 0x45 gives 20 bytes. The total length may be shorter
    // than the buffer, but not longer.
    v.headerLength = (packet[0] & 0x0f) * 4u;
    const size_t total = size_t(packet[2]) << 8 | packet[3];
    if (v.headerLength < 20 || total < v.headerLength || total > length) return Parse::malformed;
    v.protocol = packet[9];
    // Byte 6 holds the more-fragments bit (0x20) and the top 5 bits of the 13-bit fragment offset.
    v.moreFragments = packet[6] & 0x20;
    v.fragmentOffset = static_cast<uint16_t>((packet[6] & 0x1f) << 8 | packet[7]);
    // A later fragment has no transport header, so it returns ok with transport left null.
    if (v.fragmentOffset != 0) return Parse::ok;
    uint8_t* l4 = packet + v.headerLength;
    const size_t l4Length = total - v.headerLength;
    switch (v.protocol) {
        case kTcp:
            // The data offset nibble counts words: byte 12 = 0x50 gives a 20-byte TCP header,
            // which must fit inside the segment.
            if (l4Length < 20 || (l4[12] >> 4) * 4u < 20 || (l4[12] >> 4) * 4u > l4Length)
                return Parse::malformed;
            v.checksumAt = 16;
            break;
        case kUdp:
            if (l4Length < 8) return Parse::malformed;
            v.checksumAt = 6;
            break;
        case kIcmp:
            if (l4Length < 8) return Parse::malformed;
            v.checksumAt = 2;
            break;
        default:
            return Parse::ok;
    }
    v.transport = l4;
    return Parse::ok;
}

// Rewrites fields while keeping the header and transport checksums right
// without a pass over the payload (RFC 1624).
class Rewriter {
public:
    // The transport checksum is read once, changes are accumulated in m_transportChecksum, and the
    // result is written back only when the Rewriter is destroyed, so it must go out of scope
    // before the packet is used.
    explicit Rewriter(Ipv4View& v) : m_v(v) {
        if (v.transport) {
            m_transportChecksum = load16(v.transport + v.checksumAt);
            // A UDP datagram sent without a checksum stays without one.
            m_adjustTransport = !(v.protocol == kUdp && m_transportChecksum == 0);
        }
    }
    ~Rewriter() {
        if (m_v.transport && m_adjustTransport) {
            uint16_t c = m_transportChecksum;
            // A UDP sum that comes out as 0 is sent as 0xffff, because 0 means no checksum.
            if (m_v.protocol == kUdp && c == 0) c = 0xffff;
            store16(m_v.transport + m_v.checksumAt, c);
        }
    }

    // The IP header checksum at byte 10 is patched at once; an unchanged value leaves both
    // checksums alone.
    void address(size_t at, uint32_t value) {
        const uint32_t before = load32(m_v.ip + at);
        if (before == value) return;
        store32(m_v.ip + at, value);
        uint16_t h = load16(m_v.ip + 10);
        store16(m_v.ip + 10, adjustChecksum32(h, ntohl(before), ntohl(value)));
        // ICMP has no pseudo-header; TCP and UDP cover the addresses.
        if (m_v.transport && m_adjustTransport && m_v.protocol != kIcmp)
            m_transportChecksum = adjustChecksum32(m_transportChecksum, ntohl(before), ntohl(value));
    }
    // A 16-bit field of the transport header (port, identifier, sequence).
    void transportWord(size_t at, uint16_t value) {
        // Without a transport header (a later fragment) only the addresses are rewritten.
        if (!m_v.transport) return;
        const uint16_t before = load16(m_v.transport + at);
        if (before == value) return;
        store16(m_v.transport + at, value);
        if (m_adjustTransport)
            m_transportChecksum = adjustChecksum(m_transportChecksum, ntohs(before), ntohs(value));
    }

private:
    Ipv4View& m_v;
    uint16_t m_transportChecksum = 0;
    bool m_adjustTransport = false;
};

template <typename Record>
bool idleFor(const Record& r, uint64_t now, uint64_t idleMs) {
    return r.lastUse + idleMs <= now;
}

uint64_t tcpIdleLimit(const NATService::TcpRecord& r) {
    return r.finSeen ? NATService::kTcpClosingIdleMs : NATService::kTcpIdleMs;
}

// Matches keys that differ at most in the local port, the only field insertFlow changes.
bool sameExceptLocalPort(const NATService::FlowKey& a, const NATService::FlowKey& b) {
    return a.remoteAddress == b.remoteAddress && a.localAddress == b.localAddress &&
           a.remotePort == b.remotePort && a.protocol == b.protocol;
}

}  // namespace

// Keys order by their raw 16 bytes; the static_assert ties that to a 16-byte layout.
bool NATService::FlowKey::operator<(const FlowKey& o) const {
    return std::memcmp(this, &o, sizeof(FlowKey)) < 0;
}
bool NATService::FlowKey::operator==(const FlowKey& o) const {
    return std::memcmp(this, &o, sizeof(FlowKey)) == 0;
}
static_assert(sizeof(NATService::FlowKey) == 16, "flow keys compare as 16 bytes");

bool NATService::FragmentKey::operator<(const FragmentKey& o) const {
    if (sourceAddress != o.sourceAddress) return sourceAddress < o.sourceAddress;
    if (destinationAddress != o.destinationAddress) return destinationAddress < o.destinationAddress;
    return identification < o.identification;
}

bool NATService::LocalEndpoint::operator<(const LocalEndpoint& o) const {
    if (address != o.address) return address < o.address;
    if (port != o.port) return port < o.port;
    return protocol < o.protocol;
}

bool NATService::InsideKey::operator<(const InsideKey& o) const {
    if (remoteAddress != o.remoteAddress) return remoteAddress < o.remoteAddress;
    if (insideAddress != o.insideAddress) return insideAddress < o.insideAddress;
    if (insidePort != o.insidePort) return insidePort < o.insidePort;
    if (remotePort != o.remotePort) return remotePort < o.remotePort;
    return protocol < o.protocol;
}

namespace {

NATService::InsideKey insideKeyOf(const NATService::FlowRecord& r, uint32_t protocol) {
    return {r.remoteAddress, r.insideAddress, r.insidePort, protocol, r.remotePort};
}

// Drops the index entry of the record that held `key`, unless the flow has
// been given another key since.
void forgetInside(NATService::InsideIndex& index, const NATService::FlowKey& key,
                  const NATService::FlowRecord& record) {
    // The index entry is removed only while it still names this key; if the flow has since moved
    // to another key, that key's entry stays.
    auto it = index.find(insideKeyOf(record, key.protocol));
    if (it != index.end() && it->second == key) index.erase(it);
}

// The key the record's flow holds now, when it still holds one that an
// answer to this packet would name apart from the local port.
template <typename Map>
typename Map::iterator findByInside(Map& map, const NATService::InsideIndex& index,
                                    const NATService::FlowKey& key, const NATService::FlowRecord& record) {
    // A known key is used only if it differs from the wanted one at most in the local port and its
    // record still belongs to the same flow.
    auto known = index.find(insideKeyOf(record, key.protocol));
    if (known == index.end() || !sameExceptLocalPort(known->second, key)) return map.end();
    auto it = map.find(known->second);
    if (it == map.end() || !it->second.sameFlow(record)) return map.end();
    return it;
}

}  // namespace

std::shared_ptr<NATService> NATService::create(boost::asio::io_context& io) {
    // The timer is armed only after the shared_ptr exists, since armTimer needs weak_from_this.
    auto service = std::make_shared<NATService>(io);
    service->armTimer();
    return service;
}

NATService::NATService(boost::asio::io_context& io) : m_timer(std::make_shared<AsioTimer>(io)) {}

NATService::~NATService() {
    // Marking the timer stopped and cancelling it means a pending wait can no longer sweep the
    // destroyed service.
    m_timer->setStopped(true);
    m_timer->cancel();
}

uint64_t NATService::nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(AsioClock::now().time_since_epoch()).count());
}

void NATService::armTimer() {
    // The handler holds only a weak pointer, so the pending wait does not keep the service alive.
    std::weak_ptr<NATService> weak = weak_from_this();
    m_timer->async_wait(TimeType(1024), [weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self) return;
        // Any error, cancellation included, ends the sweeping cycle without re-arming.
        if (ec) {
            HXLOG_ERROR("nat service cleanup map timer error,code=%d, msg=%s", ec.value(),
                        ec.message().c_str());
            return;
        }
        self->sweep(nowMs());
        self->armTimer();
    });
}

void NATService::sweep(uint64_t now) {
    {
        std::lock_guard<std::mutex> lock(m_flowMutex);
        // An idle flow is removed from the local-endpoint index and the inside index as well as
        // the table, all under the same lock.
        for (auto it = m_flows.begin(); it != m_flows.end();) {
            if (idleFor(it->second, now, kFlowIdleMs)) {
                removeFromIndex(it->first);
                forgetInside(m_flowsByInside, it->first, it->second);
                it = m_flows.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_tcpMutex);
        for (auto it = m_tcp.begin(); it != m_tcp.end();) {
            // A TCP entry whose FIN has been seen expires after kTcpClosingIdleMs instead of
            // kTcpIdleMs.
            if (idleFor(it->second, now, tcpIdleLimit(it->second))) {
                forgetInside(m_tcpByInside, it->first, it->second);
                it = m_tcp.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Fragment records expire by the time they were added, not by their last use.
    std::erase_if(m_fragments, [now](const auto& e) { return e.second.added + kFragmentIdleMs <= now; });
}

size_t NATService::flowCount() const {
    std::lock_guard<std::mutex> lock(m_flowMutex);
    return m_flows.size();
}

size_t NATService::tcpCount() const {
    std::lock_guard<std::mutex> lock(m_tcpMutex);
    return m_tcp.size();
}

// A zero configured address or port counts as unset. With both address bits in natType but only
// m_destinationAddress set, the second branch replaces only the destination; port rules are
// applied even after the log line.
NATService::Tuple NATService::translateKey(const Tuple& tuple, uint32_t natType, bool isIcmp) const {
    Tuple t = tuple;
    if ((natType & kSourceAddress) && (natType & kDestinationAddress) && m_sourceAddress &&
        m_destinationAddress) {
        t.sourceAddress = m_sourceAddress;
        t.destinationAddress = m_destinationAddress;
    } else if ((natType & kDestinationAddress) && m_destinationAddress) {
        t.destinationAddress = m_destinationAddress;
    } else if ((natType & kSourceAddress) && m_sourceAddress) {
        t.sourceAddress = m_sourceAddress;
    } else {
        HXLOG_INFO("unrecongnise natype:%d", int(natType));
    }
    // ICMP keeps its identifier and sequence untranslated.
    if (isIcmp) return t;
    if ((natType & kSourcePort) && (natType & kDestinationPort) && m_sourcePort && m_destinationPort) {
        t.sourcePort = m_sourcePort;
        t.destinationPort = m_destinationPort;
    } else if ((natType & kDestinationPort) && m_destinationPort) {
        t.destinationPort = m_destinationPort;
    } else if ((natType & kSourcePort) && m_sourcePort) {
        t.sourcePort = m_sourcePort;
    }
    return t;
}

void NATService::addToIndex(const FlowKey& key) {
    // Only UDP flows are indexed by local endpoint, so only UDP answers from another remote
    // endpoint can find them.
    if (key.protocol != kUdp) return;
    m_udpByLocal[{key.localAddress, key.localPort, key.protocol}].insert(key);
}

void NATService::removeFromIndex(const FlowKey& key) {
    if (key.protocol != kUdp) return;
    auto it = m_udpByLocal.find({key.localAddress, key.localPort, key.protocol});
    if (it == m_udpByLocal.end()) return;
    it->second.erase(key);
    // A set that becomes empty is erased so the index holds no empty sets.
    if (it->second.empty()) m_udpByLocal.erase(it);
}

// The insert rules shared by both tables: a flow that already has a key
// keeps it, even once the port it first asked for is free again; a new key
// is added, an idle entry taken over; otherwise the local port moves on from
// half the current one plus 3000 until one of those holds.
template <typename Map, typename Record, typename IdleLimit, typename OnAdd>
static bool insertFlow(Map& map, NATService::InsideIndex& byInside, NATService::FlowKey& key,
                       const Record& record, IdleLimit idleLimit, OnAdd onAdd) {
    // key is in and out: on success it holds the key the flow ended up under, which the caller
    // writes into the packet.
    if (auto own = findByInside(map, byInside, key, record); own != map.end()) {
        own->second.lastUse = record.lastUse;
        key = own->first;
        return true;
    }
    const NATService::InsideKey inside = insideKeyOf(record, key.protocol);
    // place covers four cases: a free key is added, the same flow refreshes its time, an idle
    // other flow is taken over, and a live other flow refuses the key.
    auto place = [&](const NATService::FlowKey& k) {
        auto it = map.find(k);
        if (it == map.end()) {
            map.emplace(k, record);
            onAdd(k);
        } else if (it->second.sameFlow(record)) {
            it->second.lastUse = record.lastUse;
        } else if (idleFor(it->second, record.lastUse, idleLimit(it->second))) {
            forgetInside(byInside, k, it->second);
            it->second = record;
        } else {
            return false;
        }
        // Every successful place points the inside index at the key the flow now holds.
        byInside[inside] = k;
        return true;
    };
    if (place(key)) return true;
    // The search only goes up: local port 40000 starts at 40000/2+3000 = 23000 and tries 23000 to
    // 65534; port 65535 is never picked.
    for (uint32_t candidate = ntohs(key.localPort) / 2 + 3000; candidate < kLastPort; ++candidate) {
        key.localPort = htons(static_cast<uint16_t>(candidate));
        if (place(key)) return true;
    }
    return false;
}

NATService::Track NATService::findOrAddFlow(FlowKey& key, const FlowRecord& record) {
    std::lock_guard<std::mutex> lock(m_flowMutex);
    const bool placed = insertFlow(
        m_flows, m_flowsByInside, key, record, [](const FlowRecord&) { return kFlowIdleMs; },
        [this](const FlowKey& k) { addToIndex(k); });
    return placed ? Track::ok : Track::noPort;
}

NATService::FlowRecord NATService::lookupFlow(const FlowKey& key, uint64_t now) {
    std::lock_guard<std::mutex> lock(m_flowMutex);
    auto it = m_flows.find(key);
    if (it == m_flows.end()) return {};
    // A hit refreshes the flow's idle time; a miss returns an empty record.
    it->second.lastUse = now;
    return it->second;
}

NATService::FlowRecord NATService::lookupLocalEndpoint(uint32_t address, uint16_t port) {
    std::lock_guard<std::mutex> lock(m_flowMutex);
    auto it = m_udpByLocal.find({address, port, kUdp});
    if (it == m_udpByLocal.end() || it->second.empty()) return {};
    // The first key in the index's order answers for the endpoint; its idle time is not refreshed.
    auto flow = m_flows.find(*it->second.begin());
    return flow == m_flows.end() ? FlowRecord{} : flow->second;
}

NATService::Track NATService::trackTcp(FlowKey& key, const TcpRecord& record, uint8_t flags,
                                       bool fromClient) {
    std::lock_guard<std::mutex> lock(m_tcpMutex);
    auto it = m_tcp.find(key);
    // The inside-index redirect applies only to packets from the client; answers already carry the
    // key in use.
    if (fromClient) {
        // The connection may sit on another port than the one it asks for:
        // where the port search put it while that port was taken.
        if (auto own = findByInside(m_tcp, m_tcpByInside, key, record); own != m_tcp.end()) {
            key = own->first;
            it = own;
        }
    }
    if (it != m_tcp.end() && it->second.sameFlow(record)) {
        TcpRecord& entry = it->second;
        // A RST removes the connection at once, from the table and from the inside index.
        if (flags & kTcpRst) {
            forgetInside(m_tcpByInside, it->first, entry);
            m_tcp.erase(it);
            return Track::ok;
        }
        entry.lastUse = record.lastUse;
        // A closed connection keeps its entry for the closing life: its last
        // ACK and a FIN sent again pass on its port instead of making an
        // entry of an open connection's life.
        if (flags & kTcpFin) entry.finSeen = true;
        // The client opening the tuple again starts a connection anew.
        if (fromClient && (flags & (kTcpSyn | kTcpAck)) == kTcpSyn) entry.finSeen = false;
        return Track::ok;
    }
    // A RST for an unknown connection creates no entry; the upload still rewrites it with the key
    // it asked for.
    if (flags & kTcpRst) return Track::ok;
    TcpRecord fresh = record;
    // A connection first seen with a FIN starts its life already closing.
    fresh.finSeen = flags & kTcpFin;
    return insertFlow(m_tcp, m_tcpByInside, key, fresh, tcpIdleLimit, [](const FlowKey&) {}) ? Track::ok
                                                                                             : Track::noPort;
}

// A lookup without refreshing the idle time; ModifyDownload refreshes it through trackTcp.
bool NATService::findTcpFlow(const FlowKey& key, TcpRecord& record) {
    std::lock_guard<std::mutex> lock(m_tcpMutex);
    auto it = m_tcp.find(key);
    if (it == m_tcp.end()) return false;
    record = it->second;
    return true;
}

void NATService::rememberFragment(const FragmentKey& key, const FlowRecord& record, uint64_t now) {
    auto it = m_fragments.find(key);
    // Only a new key can evict; replacing an existing key's record keeps the count.
    if (it == m_fragments.end() && m_fragments.size() >= kMaxFragments) {
        // Full: the oldest datagram's remaining fragments lose their record.
        auto oldest = m_fragments.begin();
        // The oldest entry is found by a linear scan of the added times.
        for (auto e = m_fragments.begin(); e != m_fragments.end(); ++e)
            if (e->second.added < oldest->second.added) oldest = e;
        m_fragments.erase(oldest);
    }
    m_fragments[key] = FragmentEntry{record, now};
}

NATService::FlowRecord NATService::findFragment(const FragmentKey& key) const {
    auto it = m_fragments.find(key);
    return it == m_fragments.end() ? FlowRecord{} : it->second.record;
}

// Returns unchanged for a null or empty buffer, a non-IPv4 or malformed packet, an address already
// translated, a protocol other than TCP, UDP or ICMP, or a later TCP fragment; noPort when no
// local port is free.
NATService::Upload NATService::ModifyUpload(uint8_t* packet, uint32_t length, uint32_t natType) {
    if (!packet || length == 0) {
        HXLOG_INFO("ModifyUpload ip package is or length:%d", int(length));
        return Upload::unchanged;
    }
    Ipv4View v;
    if (parseIpv4(packet, length, v) != Parse::ok) return Upload::unchanged;
    // A packet that already carries the translated source address is not translated again.
    if ((natType & kSourceAddress) && m_sourceAddress && load32(packet + 12) == m_sourceAddress)
        return Upload::unchanged;
    const bool icmp = v.protocol == kIcmp;
    if (v.protocol != kTcp && v.protocol != kUdp && !icmp) return Upload::unchanged;
    // A later TCP fragment has no header to read ports from.
    if (v.protocol == kTcp && !v.transport) return Upload::unchanged;

    // Later UDP and ICMP fragments keep ports 0 in the tuple because there is no transport header
    // to read them from.
    Tuple tuple{load32(packet + 12), load32(packet + 16), 0, 0};
    if (v.transport) {
        if (icmp) {
            tuple.sourcePort = load16(v.transport + 6);       // sequence number
            tuple.destinationPort = load16(v.transport + 4);  // identifier
        } else {
            tuple.sourcePort = load16(v.transport);
            tuple.destinationPort = load16(v.transport + 2);
        }
    }
    const Tuple translated = translateKey(tuple, natType, icmp);
    FlowKey key;
    key.remoteAddress = translated.destinationAddress;
    key.localAddress = translated.sourceAddress;
    // The ICMP key uses the untranslated sequence as the remote port and the identifier as the
    // local port.
    if (icmp) {
        key.remotePort = tuple.sourcePort;
        key.localPort = tuple.destinationPort;
    } else {
        key.remotePort = translated.destinationPort;
        key.localPort = translated.sourcePort;
    }
    key.protocol = v.protocol;

    // The record keeps the untranslated inside endpoint; findOrAddFlow takes this TcpRecord as a
    // FlowRecord.
    TcpRecord record;
    record.remoteAddress = tuple.destinationAddress;
    record.insideAddress = tuple.sourceAddress;
    if (icmp) {
        record.remotePort = tuple.sourcePort;
        record.insidePort = tuple.destinationPort;
    } else {
        record.remotePort = tuple.destinationPort;
        record.insidePort = tuple.sourcePort;
    }
    record.lastUse = nowMs();

    const Track tracked =
        v.protocol == kTcp ? trackTcp(key, record, v.transport[13], true) : findOrAddFlow(key, record);
    if (tracked == Track::noPort) {
        HXLOG_WARN("nat service found no free local port, packet dropped");
        return Upload::noPort;
    }

    // The rewrite follows tracking so that a local port moved by the search reaches the packet;
    // checksums are written back when rewrite is destroyed at return.
    Rewriter rewrite(v);
    rewrite.address(12, key.localAddress);
    rewrite.address(16, key.remoteAddress);
    if (icmp) {
        rewrite.transportWord(4, key.localPort);
        rewrite.transportWord(6, key.remotePort);
    } else {
        rewrite.transportWord(0, key.localPort);
        rewrite.transportWord(2, key.remotePort);
    }
    return Upload::translated;
}

// Returns true for a non-IPv4 packet, which is left untouched, and for a packet rewritten to its
// inside endpoint; false for a malformed packet, an unsupported protocol or an untracked flow.
bool NATService::ModifyDownload(uint8_t* packet, uint32_t length) {
    if (!packet || length == 0) {
        HXLOG_INFO("ip package is or length:%d", int(length));
        return false;
    }
    Ipv4View v;
    const Parse parsed = parseIpv4(packet, length, v);
    if (parsed == Parse::notIpv4) return true;
    if (parsed != Parse::ok) return false;
    if (v.protocol != kTcp && v.protocol != kUdp && v.protocol != kIcmp) return false;
    if (v.protocol == kTcp && !v.transport) return false;

    // An answer's source and destination are the remote and local sides of the key that
    // ModifyUpload wrote into the outgoing packet.
    FlowKey key;
    key.remoteAddress = load32(packet + 12);
    key.localAddress = load32(packet + 16);
    key.protocol = v.protocol;
    if (v.transport) {
        if (v.protocol == kIcmp) {
            key.remotePort = load16(v.transport + 6);
            key.localPort = load16(v.transport + 4);
        } else {
            key.remotePort = load16(v.transport);
            key.localPort = load16(v.transport + 2);
        }
    }
    const uint64_t now = nowMs();

    if (v.protocol == kTcp) {
        TcpRecord record;
        if (!findTcpFlow(key, record)) return false;
        record.lastUse = now;
        // A copy is passed so trackTcp cannot alter key; with fromClient false it never redirects
        // it. After a RST the entry is erased but the packet is still rewritten from the copied
        // record.
        FlowKey same = key;
        trackTcp(same, record, v.transport[13], false);
        Rewriter rewrite(v);
        rewrite.address(12, record.remoteAddress);
        rewrite.address(16, record.insideAddress);
        rewrite.transportWord(0, record.remotePort);
        rewrite.transportWord(2, static_cast<uint16_t>(record.insidePort));
        return true;
    }

    if (v.protocol == kIcmp) {
        const FlowRecord record = lookupFlow(key, now);
        if (record.empty()) return false;
        Rewriter rewrite(v);
        rewrite.address(12, record.remoteAddress);
        rewrite.address(16, record.insideAddress);
        // The identifier at 4 goes back to the inside value and the sequence at 6 to the remote's.
        rewrite.transportWord(4, static_cast<uint16_t>(record.insidePort));
        rewrite.transportWord(6, record.remotePort);
        return true;
    }

    // The IP identification at bytes 4-5, together with both addresses, ties later fragments to
    // the first one.
    const FragmentKey fragment{key.remoteAddress, key.localAddress, load16(packet + 4)};
    FlowRecord record = lookupFlow(key, now);
    if (!record.empty()) {
        // The first fragment of a known flow is remembered so that later fragments, which have no
        // ports, can still be translated.
        if (v.moreFragments) rememberFragment(fragment, record, now);
        Rewriter rewrite(v);
        rewrite.address(12, record.remoteAddress);
        rewrite.address(16, record.insideAddress);
        rewrite.transportWord(0, record.remotePort);
        rewrite.transportWord(2, static_cast<uint16_t>(record.insidePort));
        return true;
    }
    // An answer from another remote endpoint to a translated local port.
    record = lookupLocalEndpoint(key.localAddress, key.localPort);
    // A later fragment cannot match by endpoint, so it falls back to what its first fragment was
    // given.
    if (record.empty() && v.fragmentOffset != 0) record = findFragment(fragment);
    // Later fragments follow whatever the first one was given.
    if (v.moreFragments) rememberFragment(fragment, record, now);
    if (record.empty()) return false;
    Rewriter rewrite(v);
    // Only the destination is restored; the source stays as the other remote endpoint sent it.
    rewrite.address(16, record.insideAddress);
    rewrite.transportWord(2, static_cast<uint16_t>(record.insidePort));
    return true;
}

}  // namespace hxproxy
