/*
 * Reads and writes the datagram formats of the tunnel's data channel. The two parse functions stop
 * at the first broken rule, returning nullopt and naming the rule in `reason`. TunnelReassembler
 * collects fragments per packet id. frameTunnelPayload is the sending side, cutting a payload into
 * data-header datagrams. applyTunnelMask and splitTunnelDnsTag work on a payload once its header
 * is gone. The free functions keep no state; each reassembler holds only its own open packets.
 */
#include "tests/peers/relay/relayTunnelFraming.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace hxrelay {

namespace {

constexpr uint8_t kMagic[4] = {0xAE, 0xDB, 0xCB, 0xEC};
// 4 magic bytes + 2 length bytes + option 1's type and length (2) + its 16 token bytes = 24.
constexpr size_t kFixedHeader = 24;  // magic, length, option 1 with 16 bytes

// Big-endian 16-bit read.
uint16_t readU16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// Returns nullopt_t, so any function returning a std::optional can return this call directly.
std::nullopt_t fail(std::string& reason, std::string text) {
    reason = std::move(text);
    return std::nullopt;
}

}  // namespace

std::optional<TunnelSessionHeader> parseTunnelSessionHeader(std::span<const uint8_t> d, std::string& reason) {
    if (d.size() < kFixedHeader) return fail(reason, "session header shorter than 24 bytes");
    if (!std::equal(d.begin(), d.begin() + 4, kMagic)) return fail(reason, "session header magic");
    const uint16_t field = readU16(d.data() + 4);
    if (!(field & 0x8000)) return fail(reason, "session header length without bit 15");
    // The field must count exactly the bytes after offset 6. For example, a 30-byte header needs
    // the field 0x8018 (bit 15 plus 24).
    if (size_t(field & 0x7FFF) != d.size() - 6) return fail(reason, "session header length field");
    if (d[6] != 1 || d[7] != 16) return fail(reason, "session header without option 1 first");
    TunnelSessionHeader h;
    std::copy(d.begin() + 8, d.begin() + 24, h.token.begin());
    // The loop starts after option 1, which the checks above already consumed.
    size_t pos = kFixedHeader;
    while (pos < d.size()) {
        if (d.size() - pos < 2) return fail(reason, "option cut at the end of the list");
        const uint8_t type = d[pos];
        const size_t length = d[pos + 1];
        // Written as a subtraction so it cannot overflow; the test above guarantees pos + 2 <=
        // size.
        if (length > d.size() - pos - 2) return fail(reason, "option " + std::to_string(type) + " overruns");
        const uint8_t* value = d.data() + pos + 2;
        // Sets `reason` only on a mismatch; each caller then returns nullopt, leaving that reason
        // in place.
        const auto need = [&](size_t n) {
            if (length != n)
                reason = "option " + std::to_string(type) + " of length " + std::to_string(length);
            return length == n;
        };
        switch (type) {
            case 1:
                return fail(reason, "option 1 repeated");
            case 2:
                if (!need(16)) return std::nullopt;
                if (value[1] != 2) return fail(reason, "option 2 is not an IPv4 endpoint");
                h.remote = std::to_string(value[4]) + "." + std::to_string(value[5]) + "." +
                           std::to_string(value[6]) + "." + std::to_string(value[7]) + ":" +
                           std::to_string(readU16(value + 2));
                break;
            case 6:
                if (!need(0)) return std::nullopt;
                // Option 6 must be empty and must be the final option.
                if (pos + 2 != d.size()) return fail(reason, "option 6 not last");
                h.icmp = true;
                break;
            case 7:
                if (!need(2)) return std::nullopt;
                h.mtu = readU16(value);
                // An explicit 0 is refused; without option 7 the default of 1500 stays.
                if (h.mtu == 0) return fail(reason, "MTU 0");
                break;
            case 9:
                if (!need(4)) return std::nullopt;
                // Only option 9 is refused when repeated. Repeats of 2, 7, 10, 11, 12 or 17
                // overwrite, so the last one wins.
                if (h.sessionId) return fail(reason, "option 9 repeated");
                h.sessionId.emplace();
                std::copy(value, value + 4, h.sessionId->begin());
                break;
            case 10:
                // Any length is taken as raw bytes, including 0.
                h.endPointType.assign(reinterpret_cast<const char*>(value), length);
                break;
            case 11:
                if (!need(1)) return std::nullopt;
                // Only a value byte of exactly 1 sets the flag; any other byte clears it.
                h.kcp = value[0] == 1;
                break;
            case 12:
                if (!need(1)) return std::nullopt;
                h.closedList = value[0] == 1;
                break;
            case 17:
                if (!need(8)) return std::nullopt;
                h.mask.emplace();
                std::copy(value, value + 8, h.mask->begin());
                break;
            // Unknown types are skipped but still counted below.
            default:
                break;
        }
        // Counts the options after option 1, so a header with option 1 alone gives 0.
        ++h.optionCount;
        pos += 2 + length;
    }
    return h;
}

// Reply layout: byte 0 is 5, byte 1 is the status, bytes 2–9 are zero and bytes 10–13 are the id.
std::array<uint8_t, 14> tunnelSessionReply(uint8_t status, const TunnelSessionId& id) {
    std::array<uint8_t, 14> out{};
    out[0] = 5;
    out[1] = status;
    std::copy(id.begin(), id.end(), out.begin() + 10);
    return out;
}

// Only the length and the first four bytes are checked. A reply built above never matches, because
// its byte 3 is 0.
bool isTunnelCloseSignal(std::span<const uint8_t> d) {
    return d.size() == 14 && d[0] == 5 && d[1] == 0 && d[2] == 0 && d[3] == 8;
}

// Compares all 16 address bytes even for IPv4, so the 12 unused bytes must stay zero for equal
// addresses to compare equal.
bool TunnelAddress::operator<(const TunnelAddress& o) const {
    return std::tie(ipv6, port, address) < std::tie(o.ipv6, o.port, o.address);
}

bool TunnelAddress::operator==(const TunnelAddress& o) const {
    return ipv6 == o.ipv6 && port == o.port && address == o.address;
}

std::string TunnelAddress::toString() const {
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop reads 4 or 16 bytes from the start of the array, depending on the family.
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text);
    return ipv6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                : std::string(text) + ":" + std::to_string(port);
}

bool TunnelAddress::isLoopback() const {
    if (!ipv6) return address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 1;
    static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address == kLoopback;
}

// Layout: flags, L, packet id, index, a big-endian port, then the address. The header size is 4 +
// L, so L 6 gives 10 bytes and L 18 gives 22.
std::optional<TunnelDataHeader> parseTunnelDataHeader(std::span<const uint8_t> d, std::string& reason) {
    if (d.size() < 10) return fail(reason, "data datagram shorter than 10 bytes");
    TunnelDataHeader h;
    h.flags = d[0];
    if (h.flags > 3) return fail(reason, "data header flags " + std::to_string(h.flags));
    // This leaves flags 0 (whole packet), 1 (fragment) and 3 (last fragment).
    if (h.flags == 2) return fail(reason, "data header last flag without fragment flag");
    if (d[1] != 6 && d[1] != 18) return fail(reason, "data header length " + std::to_string(d[1]));
    h.address.ipv6 = d[1] == 18;
    h.size = 4 + size_t(d[1]);
    // For example, L 18 in a datagram of 10 to 21 bytes fails here.
    if (h.size > d.size()) return fail(reason, "data header past the datagram");
    h.packetId = d[2];
    h.index = d[3];
    h.address.port = readU16(d.data() + 4);
    // Copies 4 or 16 bytes into a zero-initialised array, keeping the unused IPv4 bytes zero.
    std::copy(d.begin() + 6, d.begin() + long(h.size), h.address.address.begin());
    return h;
}

TunnelReassembler::Result TunnelReassembler::add(const TunnelDataHeader& header,
                                                 std::span<const uint8_t> payload, std::vector<uint8_t>& out,
                                                 std::string& reason) {
    // Any error drops the whole packet, including fragments already held under this id.
    const auto bad = [&](std::string text) {
        m_packets.erase(header.packetId);
        reason = std::move(text);
        return Result::bad;
    };
    // Tested before the lookup, yet `bad` still erases the fragments already held under this id.
    if (payload.empty()) return bad("empty fragment");
    auto it = m_packets.find(header.packetId);
    if (it == m_packets.end()) {
        // When the table is full, the packet with the smallest creation order is evicted, found by
        // a linear scan of at most kMaxPending entries.
        if (m_packets.size() >= kMaxPending) {
            auto oldest = std::min_element(
                m_packets.begin(), m_packets.end(),
                [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
            m_packets.erase(oldest);
        }
        // lastIndex -1 means the last fragment has not yet been seen.
        it = m_packets.emplace(header.packetId, Packet{header.address, {}, -1, 0, m_order++}).first;
    }
    Packet& p = it->second;
    if (!(p.address == header.address)) return bad("fragments of one packet name different addresses");
    if (p.lastIndex >= 0 && header.index > p.lastIndex) return bad("fragment past the last one");
    if (header.last()) {
        if (p.lastIndex >= 0) return bad("second last fragment");
        // A last fragment whose index is below one already stored is refused.
        if (p.parts.size() > size_t(header.index) + 1) return bad("fragment past the last one");
        p.lastIndex = header.index;
    }
    // Parts grow to index + 1, with gaps left as nullopt. For example, a last fragment of index 2
    // arriving first gives [–, –, x] and the result waiting.
    if (p.parts.size() <= header.index) p.parts.resize(size_t(header.index) + 1);
    if (p.parts[header.index]) return bad("fragment index repeated");
    // The cap is on the total of all parts, so fragments that sum to more than 65535 bytes are
    // refused.
    if (p.bytes + payload.size() > kMaxPacket) return bad("reassembled packet above 65535 bytes");
    p.parts[header.index].emplace(payload.begin(), payload.end());
    p.bytes += payload.size();
    // Completes only once the last index is known and every slot below it is filled.
    if (p.lastIndex < 0) return Result::waiting;
    for (const auto& part : p.parts) {
        if (!part) return Result::waiting;
    }
    // `out` is cleared first, so callers may reuse one buffer across calls.
    out.clear();
    out.reserve(p.bytes);
    for (const auto& part : p.parts) out.insert(out.end(), part->begin(), part->end());
    m_packets.erase(it);
    return Result::complete;
}

// XOR with the 8-byte mask, repeating from offset 0 of the buffer given. Applying it twice
// restores the data.
void applyTunnelMask(uint8_t* data, size_t size, const TunnelMask& mask) {
    for (size_t i = 0; i < size; ++i) data[i] ^= mask[i % 8];
}

std::vector<std::vector<uint8_t>> frameTunnelPayload(const TunnelAddress& source,
                                                     std::span<const uint8_t> payload, uint16_t mtu,
                                                     uint8_t& packetCounter) {
    // Header of 10 or 22 bytes, whose byte 1 (6 or 18) is what parseTunnelDataHeader expects.
    const size_t headerSize = source.ipv6 ? 22 : 10;
    const auto header = [&](uint8_t flags, uint8_t id, uint8_t index) {
        std::vector<uint8_t> out(headerSize);
        out[0] = flags;
        out[1] = uint8_t(headerSize - 4);
        out[2] = id;
        out[3] = index;
        out[4] = uint8_t(source.port >> 8);
        out[5] = uint8_t(source.port);
        // Copies 4 or 16 address bytes to match the header size.
        std::copy(source.address.begin(), source.address.begin() + long(headerSize - 6), out.begin() + 6);
        return out;
    };
    std::vector<std::vector<uint8_t>> datagrams;
    // A fitting payload goes out as one datagram with flags, id and index all 0, and the counter
    // is left untouched.
    if (payload.size() <= mtu) {
        datagrams.push_back(header(0, 0, 0));
        datagrams.back().insert(datagrams.back().end(), payload.begin(), payload.end());
        return datagrams;
    }
    // Returns empty when mtu is 0 or more than 256 fragments are needed, since the index is one
    // byte. For example, 3000 bytes at mtu 1400 give 3 fragments of 1400, 1400 and 200 bytes.
    if (mtu == 0 || (payload.size() + mtu - 1) / mtu > 256) return datagrams;
    // One id per fragmented payload; the uint8_t counter wraps after 255.
    const uint8_t id = packetCounter++;
    size_t offset = 0;
    for (uint8_t index = 0; offset < payload.size(); ++index) {
        const size_t chunk = std::min<size_t>(mtu, payload.size() - offset);
        const bool last = offset + chunk == payload.size();
        // Flags 1 for each fragment and 3 for the one that ends the payload.
        datagrams.push_back(header(uint8_t(last ? 3 : 1), id, index));
        datagrams.back().insert(datagrams.back().end(), payload.begin() + long(offset),
                                payload.begin() + long(offset + chunk));
        offset += chunk;
    }
    return datagrams;
}

// For example, 01 03 'a' 'b' 'c' … gives the tag "abc" and a query starting at offset 5. The query
// span points into `payload`, so it is valid only while `payload` is.
std::optional<TunnelDnsTag> splitTunnelDnsTag(std::span<const uint8_t> payload) {
    if (payload.size() < 2 || payload[0] != 1) return std::nullopt;
    const size_t length = payload[1];
    if (payload.size() - 2 < length) return std::nullopt;
    return TunnelDnsTag{std::string(reinterpret_cast<const char*>(payload.data() + 2), length),
                        payload.subspan(2 + length)};
}

}  // namespace hxrelay
