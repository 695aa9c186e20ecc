/*
 * Rewrites IPv4 TCP packets in place so that a program's connections reach a local listener and
 * the listener's replies reach the program as if from the original destination. Each flow owns the
 * slot of a 65536-entry table at its NAT port, the source port the listener sees, holding the
 * original destination and the program's source port. The program's own port serves as NAT port
 * while its slot is reusable; otherwise a substitute of 1024 or more is taken, found again through
 * an open-addressing index on the program's tuple. Slots come free after a quarantine once their
 * flow ended, or after long idleness.
 */
#include "engine/redirect/tunRedirectManager.h"

#include <arpa/inet.h>
#include <time.h>

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <cstring>

#include "engine/common/ipChecksum.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/tun_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

constexpr size_t kPorts = 65536;
// Twice as many index slots as ports: with at most 65536 entries every linear probe reaches an
// empty slot.
constexpr size_t kIndexSize = size_t(1) << 17;
constexpr size_t kIndexMask = kIndexSize - 1;
// The listener's side of an ended flow sits in TIME_WAIT for 60 s: its port
// waits a little longer before another flow may have it.
constexpr uint32_t kQuarantineSeconds = 65;
// A flow that never ended gives its port up after this long without a packet.
constexpr uint32_t kIdleSeconds = 2 * 60 * 60;
// Ports below this are never handed to a flow that could not keep its own.
constexpr uint16_t kFirstSubstitutePort = 1024;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kAck = 0x10;
constexpr size_t kIpv4Header = 20;
constexpr size_t kTcpHeader = 20;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kEndPointTcp = 6;

// These helpers read and write header fields in network byte order whatever the host's order.
uint16_t load16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}
uint32_t load32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}
void store16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
void store32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}
// Checksum fields are kept as stored (network order), as adjustChecksum takes them.
uint16_t loadRaw(const uint8_t* at) {
    uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}
void storeRaw(uint8_t* at, uint16_t value) {
    std::memcpy(at, &value, 2);
}

// Addresses are kept in host order throughout, as load32 gives header fields.
bool parseAddress(const std::string& text, uint32_t& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    address = ntohl(parsed.s_addr);
    return true;
}

std::string addressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    const in_addr in{htonl(address)};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// Rewrites one address of the IPv4 header and adjusts both checksums (the
// TCP one covers the address through its pseudo-header).
void rewriteAddress(uint8_t* ip, uint8_t* tcp, size_t at, uint32_t after) {
    const uint32_t before = load32(ip + at);
    if (before == after) return;
    store32(ip + at, after);
    storeRaw(ip + 10, adjustChecksum32(loadRaw(ip + 10), before, after));
    storeRaw(tcp + 16, adjustChecksum32(loadRaw(tcp + 16), before, after));
}

// Ports are covered only by the TCP checksum, so the IP header checksum stays as it is.
void rewritePort(uint8_t* tcp, size_t at, uint16_t after) {
    const uint16_t before = load16(tcp + at);
    if (before == after) return;
    store16(tcp + at, after);
    storeRaw(tcp + 16, adjustChecksum(loadRaw(tcp + 16), before, after));
}

}  // namespace

TunRedirectManager::TunRedirectManager() = default;

TunRedirectManager::~TunRedirectManager() = default;

// Whole seconds of the coarse monotonic clock: cheap to read per packet and unaffected by
// wall-clock changes.
uint32_t TunRedirectManager::coarseSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint32_t>(now.tv_sec);
}

// Without a tun configuration the addresses of a default-constructed one are used.
bool TunRedirectManager::initial(uint32_t gameId, uint32_t listenPort) {
    std::shared_ptr<TunVO> tun = ConfigManagerAgg::instance()->getTunVO();
    const TunVO defaults;
    const TunVO& settings = tun ? *tun : defaults;
    return initial(gameId, listenPort, settings.redirectAddress(), settings.redirectGateway());
}

bool TunRedirectManager::initial(uint32_t gameId, uint32_t listenPort, const std::string& listenAddress,
                                 const std::string& gatewayAddress) {
    // Cleared first, so any failing check below leaves the manager refusing packets.
    m_initialized = false;
    m_gameId = gameId;
    uint32_t listen = 0, gateway = 0;
    if (!parseAddress(gatewayAddress, gateway)) {
        HXLOG_ERROR("tun redirect: the tun gateway \"%s\" is not an IPv4 address", gatewayAddress.c_str());
        return false;
    }
    if (!parseAddress(listenAddress, listen)) {
        HXLOG_ERROR("tun redirect: the tun address \"%s\" is not an IPv4 address", listenAddress.c_str());
        return false;
    }
    // The port arrives as 32 bits: 0 and anything from 65536 up are rejected.
    if (listenPort == 0 || listenPort >= kPorts) {
        HXLOG_ERROR("tun redirect: listener port %u out of range", listenPort);
        return false;
    }
    m_listenPort = listenPort;
    m_listenAddress = listen;
    m_gatewayAddress = gateway;
    // The tables are allocated at the first success and only cleared on later runs.
    if (m_flows) {
        forgetFlows();
    } else {
        m_flows = std::make_unique<Flow[]>(kPorts);
        m_endpoints = std::make_unique<std::shared_ptr<EndPointAdapter>[]>(kPorts);
        m_index = std::make_unique<uint32_t[]>(kIndexSize);
        // Every port at most once: the packets never make it grow.
        m_usedPorts.reserve(kPorts);
    }
    // Each run starts the substitute search at the lowest port it may hand out.
    m_allocCursor = kFirstSubstitutePort;
    m_initialized = true;
    HXLOG_INFO("tun redirect: listener %s:%u, gateway %s, game %u", listenAddress.c_str(), listenPort,
               gatewayAddress.c_str(), gameId);
    return true;
}

void TunRedirectManager::deInitial() {
    m_initialized = false;
    m_intermediary.reset();
    if (m_flows) forgetFlows();
}

void TunRedirectManager::forgetFlows() {
    // Only the slots given to a flow hold anything, and only theirs are in
    // the index: clearing them costs far less than fresh tables.
    if (m_usedPorts.empty()) return;
    for (const uint16_t port : m_usedPorts) {
        m_flows[port] = Flow{};
        m_endpoints[port].reset();
    }
    m_usedPorts.clear();
    std::fill_n(m_index.get(), kIndexSize, 0u);
}

// A dropped packet counts as handled: its size becomes 0 and true is returned, while false leaves
// a packet untouched for the caller.
bool TunRedirectManager::drop(const BufferPtr& packet) {
    ++m_dropped;
    packet->set_size(0);
    return true;
}

bool TunRedirectManager::handleInput(BufferPtr& packet) {
    if (!m_initialized || !packet) return false;
    const size_t size = packet->size();
    uint8_t* ip = packet->data();
    // Anything but IPv4 TCP is left untouched with false; 10 bytes are needed to read the protocol
    // byte.
    if (size < 10 || (ip[0] >> 4) != 4 || ip[9] != kTcp) return false;
    if (size < kIpv4Header) return drop(packet);
    const size_t headerLength = (ip[0] & 0x0f) * 4u;
    const size_t total = load16(ip + 2);
    // The TCP header must lie wholly inside the stated length, which must fit the buffer: with a
    // 20-byte IP header the total must be at least 40, so flags at offset 13 and the checksum at
    // 16 are readable.
    if (headerLength < kIpv4Header || headerLength + kTcpHeader > total || total > size) return drop(packet);
    // More-fragments or an offset: ports and checksum are not all here.
    if ((ip[6] & 0x3f) != 0 || ip[7] != 0) return drop(packet);
    // Only the listener's own address can be answered: a packet from any
    // other source would never reach it, and would take a live port.
    if (load32(ip + 12) != m_listenAddress) return drop(packet);

    uint8_t* tcp = ip + headerLength;
    // From the listener's port to the gateway is a reply on its way back to the program;
    // everything else is the program's traffic towards the listener.
    if (load16(tcp) == m_listenPort && load32(ip + 16) == m_gatewayAddress) {
        natOutputData(ip, tcp);
        return true;
    }
    if (!natInputData(ip, tcp)) return drop(packet);
    return true;
}

bool TunRedirectManager::reusable(const Flow& flow, uint32_t now) const {
    if (!flow.used) return true;
    // Unsigned subtraction stays correct across a wrap of the seconds counter.
    const uint32_t idle = now - flow.lastSeen;
    const bool ended = flow.reset || (flow.finFromProgram && flow.finFromListener);
    // An ended flow holds its port 65 s, one that never ended 2 hours: ended and last seen at 100,
    // it is still held at 160 and free at 165.
    return idle >= (ended ? kQuarantineSeconds : kIdleSeconds);
}

int32_t TunRedirectManager::flowPort(uint16_t sourcePort, uint32_t address, uint16_t port, uint32_t now) {
    const Flow& own = m_flows[sourcePort];
    int32_t found = -1;
    // The own slot answers only for an undetached flow started from this very port; a substitute
    // is found through the index.
    if (own.used && !own.detached && own.sourcePort == sourcePort && own.address == address &&
        own.port == port) {
        found = sourcePort;
    } else {
        found = indexFind(sourcePort, address, port);
    }
    if (found >= 0) return found;

    if (sourcePort != m_listenPort && reusable(own, now)) {
        assign(sourcePort, sourcePort, address, port, now);
        return sourcePort;
    }
    // The search resumes where the last one stopped and tries each of the 65536 values once, so it
    // fails only when no allowed port is reusable.
    for (size_t tried = 0; tried < kPorts; ++tried) {
        const uint16_t candidate = m_allocCursor++;
        if (candidate < kFirstSubstitutePort || candidate == m_listenPort) continue;
        if (!reusable(m_flows[candidate], now)) continue;
        assign(candidate, sourcePort, address, port, now);
        return candidate;
    }
    return -1;
}

void TunRedirectManager::assign(uint16_t natPort, uint16_t sourcePort, uint32_t address, uint16_t port,
                                uint32_t now) {
    Flow& flow = m_flows[natPort];
    // m_usedPorts gets each slot the first time it is used, which is all forgetFlows has to clear.
    if (!flow.used) m_usedPorts.push_back(natPort);
    // The old substitute entry is erased while the slot still holds its tuple, since the index
    // finds entries by hashing it.
    if (flow.used && !flow.detached && flow.sourcePort != natPort) indexErase(natPort);
    if (natPort == sourcePort) {
        HXLOG_DEBUG("%s src port:%d, dst:%s:%d", flow.used ? "update" : "insert", sourcePort,
                    addressText(address).c_str(), port);
    } else {
        HXLOG_DEBUG("insert src port:%d as %d, dst:%s:%d", sourcePort, natPort, addressText(address).c_str(),
                    port);
    }
    flow = Flow{};
    flow.address = address;
    flow.port = port;
    flow.sourcePort = sourcePort;
    flow.lastSeen = now;
    flow.used = true;
    // getEndPointBySport hands this endpoint out for the NAT port.
    m_endpoints[natPort] = std::make_shared<EndPointAdapter>(EndPointAdapter::AddressV4(address), port,
                                                             kEndPointTcp, "tunnel", false, false);
    // Only substitutes enter the index; a flow on its own port is found through its slot.
    if (natPort != sourcePort) indexInsert(natPort);
}

void TunRedirectManager::noteFlags(Flow& flow, const uint8_t* tcp, bool fromProgram) {
    const uint8_t flags = tcp[13];
    // A RST ends the flow at once; FINs are noted per direction and end it only when both are
    // seen.
    if (flags & kRst) flow.reset = true;
    if (flags & kFin) (fromProgram ? flow.finFromProgram : flow.finFromListener) = true;
}

bool TunRedirectManager::natInputData(uint8_t* ip, uint8_t* tcp) {
    const uint16_t sourcePort = load16(tcp);
    const uint32_t address = load32(ip + 16);
    const uint16_t port = load16(tcp + 2);
    const uint32_t now = m_clock();
    int32_t natPort = flowPort(sourcePort, address, port, now);
    // A new connection on the ports of one that ended: it must not meet the
    // old one's TIME_WAIT at the listener, so it gets a port of its own.
    if (natPort >= 0 && (tcp[13] & (kSyn | kAck)) == kSyn) {
        Flow& old = m_flows[natPort];
        if (old.reset || (old.finFromProgram && old.finFromListener)) {
            // Checked on a SYN without ACK. The index entry goes before detaching; a detached slot
            // also fails the own-slot check, so the second lookup gives the old slot back only
            // when it has been quiet for 65 s.
            if (natPort != sourcePort) indexErase(static_cast<uint16_t>(natPort));
            old.detached = true;
            natPort = flowPort(sourcePort, address, port, now);
        }
    }
    if (natPort < 0) {
        HXLOG_ERROR("tun redirect: no port left for src port:%d", sourcePort);
        return false;
    }
    Flow& flow = m_flows[natPort];
    flow.lastSeen = now;
    noteFlags(flow, tcp, true);
    // The source is the listener's address, checked in handleInput; it becomes the destination so
    // the listener receives the packet.
    const uint32_t application = load32(ip + 12);
    // Example, listener L:8080, gateway G: L:40000 to D:443 becomes G:40000 to L:8080, with 40000
    // replaced by a substitute port when that slot is taken.
    rewriteAddress(ip, tcp, 16, application);
    rewriteAddress(ip, tcp, 12, m_gatewayAddress);
    rewritePort(tcp, 0, static_cast<uint16_t>(natPort));
    rewritePort(tcp, 2, static_cast<uint16_t>(m_listenPort));
    return true;
}

void TunRedirectManager::natOutputData(uint8_t* ip, uint8_t* tcp) {
    // The reply's destination port is the NAT port, which indexes the flow directly.
    const uint16_t key = load16(tcp + 2);
    Flow& flow = m_flows[key];
    if (!flow.used) {
        logUnknownPort(key);
        return;
    }
    flow.lastSeen = m_clock();
    noteFlags(flow, tcp, false);
    const uint32_t application = load32(ip + 12);
    // Continuing the example, L:8080 to G:40000 becomes D:443 to L:40000, so the program sees the
    // original destination answering.
    rewriteAddress(ip, tcp, 16, application);
    rewriteAddress(ip, tcp, 12, flow.address);
    rewritePort(tcp, 0, flow.port);
    rewritePort(tcp, 2, flow.sourcePort);
}

size_t TunRedirectManager::indexHome(uint16_t sourcePort, uint32_t address, uint16_t port) const {
    // Packs the program's tuple into 64 bits and keeps the top 17 bits of a multiplicative hash as
    // the home slot.
    const uint64_t key = uint64_t(address) << 32 | uint64_t(sourcePort) << 16 | port;
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - 17)) & kIndexMask;
}

int32_t TunRedirectManager::indexFind(uint16_t sourcePort, uint32_t address, uint16_t port) const {
    for (size_t i = indexHome(sourcePort, address, port); m_index[i] != 0; i = (i + 1) & kIndexMask) {
        // Entries store the NAT port plus one, leaving 0 to mark the empty slot that ends each
        // probe.
        const uint32_t natPort = m_index[i] - 1;
        const Flow& flow = m_flows[natPort];
        if (flow.sourcePort == sourcePort && flow.address == address && flow.port == port) {
            return static_cast<int32_t>(natPort);
        }
    }
    return -1;
}

void TunRedirectManager::indexInsert(uint16_t natPort) {
    const Flow& flow = m_flows[natPort];
    size_t i = indexHome(flow.sourcePort, flow.address, flow.port);
    while (m_index[i] != 0) i = (i + 1) & kIndexMask;
    m_index[i] = uint32_t(natPort) + 1;
}

void TunRedirectManager::indexErase(uint16_t natPort) {
    const Flow& flow = m_flows[natPort];
    size_t i = indexHome(flow.sourcePort, flow.address, flow.port);
    while (m_index[i] != 0 && m_index[i] != uint32_t(natPort) + 1) i = (i + 1) & kIndexMask;
    // A port without an entry leaves the index unchanged.
    if (m_index[i] == 0) return;
    // Backward-shift deletion keeps every later entry reachable from its home.
    m_index[i] = 0;
    for (size_t j = (i + 1) & kIndexMask; m_index[j] != 0; j = (j + 1) & kIndexMask) {
        const Flow& moved = m_flows[m_index[j] - 1];
        const size_t home = indexHome(moved.sourcePort, moved.address, moved.port);
        // An entry stays when its home lies cyclically in (i, j], where a probe from its home
        // still meets it; otherwise it fills the hole. Example: hole 5, entry at 7 with home 6
        // stays; with home 4 it moves to 5 and 7 becomes the hole.
        const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (stays) continue;
        m_index[i] = m_index[j];
        m_index[j] = 0;
        i = j;
    }
}

// At most one line a second; lines in between are counted and the count rides on the next line.
void TunRedirectManager::logUnknownPort(uint16_t port) {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastUnknownLog < std::chrono::seconds(1)) {
        ++m_unknownSuppressed;
        return;
    }
    m_lastUnknownLog = now;
    if (m_unknownSuppressed != 0) {
        HXLOG_ERROR(
            "Failed to find the destination port in the map, srcport:%d. (%llu more since the last line)",
            port, static_cast<unsigned long long>(m_unknownSuppressed));
    } else {
        HXLOG_ERROR("Failed to find the destination port in the map, srcport:%d.", port);
    }
    m_unknownSuppressed = 0;
}

// Empty before the first successful initial, for ports out of range and for slots no flow holds.
std::shared_ptr<EndPointAdapter> TunRedirectManager::getEndPointBySport(uint32_t port) const {
    if (!m_endpoints || port >= kPorts) return nullptr;
    return m_endpoints[port];
}

}  // namespace hxproxy
