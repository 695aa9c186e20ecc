/*
 * Builds and parses the byte layouts of the relay data channel. Session headers are a 6-byte
 * prefix (4 magic bytes, then a big-endian 15-bit length with the top bit set) followed by
 * type-length-value options. Data datagrams carry a small header (flags, header length minus 4,
 * packet id, fragment index, port, address) in front of the payload, and payloads larger than the
 * MTU are cut into numbered fragments. The file also covers session replies, the close signal, XOR
 * masking, DNS tag prefixes and walking received option lists.
 */
#include "engine/session/tunnelDatagram.h"

#include <algorithm>
#include <cstring>

#include "engine/common/bufferManager.h"
#include "engine/common/sockaddrUnion.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// Big-endian: v = 0x1F90 writes p[0] = 0x1F, p[1] = 0x90.
void putU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Inverse of putU16: bytes 1F 90 read back as 0x1F90.
uint16_t getU16(const uint8_t* p) {
    return uint16_t((uint16_t(p[0]) << 8) | p[1]);
}

// Emits option 1 with length 16: the 4 head bytes, then the 12 rest bytes, 18 bytes in all.
void appendTokenAndId(std::vector<uint8_t>& out, const TunnelDatagram::RelayToken& token) {
    out.push_back(TunnelDatagram::kOptToken);
    out.push_back(16);
    out.insert(out.end(), token.head.begin(), token.head.end());
    out.insert(out.end(), token.rest.begin(), token.rest.end());
}

// No session id adds nothing; otherwise option 9 with a 4-byte value, 6 bytes in all.
void appendSessionId(std::vector<uint8_t>& out, const std::optional<TunnelDatagram::SessionId>& sessionId) {
    if (!sessionId) return;
    out.push_back(TunnelDatagram::kOptSessionId);
    out.push_back(4);
    out.insert(out.end(), sessionId->begin(), sessionId->end());
}

// Writes magic and length field once the body is complete.
std::optional<std::vector<uint8_t>> finishHeader(std::vector<uint8_t>& out) {
    // The length counts everything after the 6-byte prefix, e.g. a header holding only the token
    // option has length 18 and gets field 18 | 0x8000 = 0x8012, written as 80 12. The limit keeps
    // the length out of the top bit, which is always set.
    const size_t length = out.size() - 6;
    if (length > TunnelDatagram::kMaxHeaderLength) {
        HXLOG_ERROR("session header too long:%zu, options dropped", length);
        return std::nullopt;
    }
    std::copy(TunnelDatagram::kSessionMagic.begin(), TunnelDatagram::kSessionMagic.end(), out.begin());
    putU16(out.data() + 4, uint16_t(length | 0x8000));
    return std::move(out);
}

}  // namespace

std::optional<std::vector<uint8_t>> TunnelDatagram::buildSessionHeader(
    const RelayToken& token, const std::optional<SessionId>& sessionId, std::span<const uint8_t> options,
    Variant variant) {
    // The six leading zero bytes hold the magic and length field, filled by finishHeader; the
    // reserve adds the token option (18), session id option (6), the caller's options and the
    // 2-byte icmp option.
    std::vector<uint8_t> out(6);
    out.reserve(6 + 18 + 6 + options.size() + 2);
    appendTokenAndId(out, token);
    appendSessionId(out, sessionId);
    out.insert(out.end(), options.begin(), options.end());
    // The icmp variant ends the list with option 6 and an empty value, after the caller's options.
    if (variant == Variant::icmp) {
        out.push_back(kOptIcmp);
        out.push_back(0);
    }
    return finishHeader(out);
}

std::optional<std::vector<uint8_t>> TunnelDatagram::buildTcpConnectHeader(
    const RelayToken& token, const std::optional<uint32_t>& ipv4NetOrder, uint16_t port,
    const std::optional<SessionId>& sessionId, std::span<const uint8_t> options) {
    std::vector<uint8_t> out(6);
    out.reserve(6 + 36 + 6 + options.size());
    appendTokenAndId(out, token);
    out.push_back(kOptRemote);
    out.push_back(16);
    // A missing address is sent as all-ones bytes.
    const auto image = ipv4SockaddrImage(ipv4NetOrder.value_or(0xFFFFFFFFu), port);
    out.insert(out.end(), image.begin(), image.end());
    appendSessionId(out, sessionId);
    out.insert(out.end(), options.begin(), options.end());
    return finishHeader(out);
}

std::array<uint8_t, 16> TunnelDatagram::ipv4SockaddrImage(uint32_t ipv4NetOrder, uint16_t port) {
    // Byte 1 holds 2, the port goes big-endian into bytes 2..3, the address bytes are copied
    // unchanged into 4..7, and bytes 0 and 8..15 stay zero.
    std::array<uint8_t, 16> image{};
    image[1] = 2;
    putU16(image.data() + 2, port);
    std::memcpy(image.data() + 4, &ipv4NetOrder, 4);
    return image;
}

std::optional<TunnelDatagram::SessionReply> TunnelDatagram::parseSessionReply(
    std::span<const uint8_t> datagram) {
    // The exact-size check guarantees that bytes 1 and 10..13 exist; bytes 2..9 are not read.
    if (datagram.size() != kSessionReplySize || datagram[0] != kReplyMarker) return std::nullopt;
    SessionReply reply;
    reply.status = datagram[1];
    std::copy(datagram.begin() + 10, datagram.end(), reply.sessionId.begin());
    return reply;
}

std::array<uint8_t, TunnelDatagram::kSessionReplySize> TunnelDatagram::buildSessionReply(
    uint8_t status, const SessionId& sessionId) {
    // Bytes 2..9 stay zero; the session id fills bytes 10..13.
    std::array<uint8_t, kSessionReplySize> out{};
    out[0] = kReplyMarker;
    out[1] = status;
    std::copy(sessionId.begin(), sessionId.end(), out.begin() + 10);
    return out;
}

// Gives 05 00 00 08 and ten zero bytes. parseSessionReply would also accept these 14 bytes (as
// status 0), so isCloseSignal is the test that tells them apart.
std::array<uint8_t, TunnelDatagram::kCloseSignalSize> TunnelDatagram::closeSignal() {
    std::array<uint8_t, kCloseSignalSize> out{};
    out[0] = kReplyMarker;
    out[3] = 8;
    return out;
}

// Only the first four bytes are compared; bytes 4..13 may hold anything.
bool TunnelDatagram::isCloseSignal(std::span<const uint8_t> datagram) {
    return datagram.size() == kCloseSignalSize && datagram[0] == kReplyMarker && datagram[1] == 0 &&
           datagram[2] == 0 && datagram[3] == 8;
}

TunnelDatagram::DataAddress TunnelDatagram::DataAddress::fromIpv4(uint32_t ipv4NetOrder, uint16_t port) {
    DataAddress a;
    a.port = port;
    std::memcpy(a.address.data(), &ipv4NetOrder, 4);
    return a;
}

TunnelDatagram::DataAddress TunnelDatagram::DataAddress::fromIpv6(const std::array<uint8_t, 16>& address,
                                                                  uint16_t port) {
    DataAddress a;
    a.ipv6 = true;
    a.port = port;
    a.address = address;
    return a;
}

// The peer is zeroed first so unused fields are 0. The port's two bytes are swapped
// unconditionally: port 8080 (0x1F90) is stored as 0x901F.
void TunnelDatagram::DataAddress::toPeer(sockaddr_union& peer) const {
    std::memset(peer.bytes, 0, sizeof(peer.bytes));
    const uint16_t networkPort = uint16_t((port >> 8) | (port << 8));
    if (ipv6) {
        peer.in6.sin6_family = kBsdAfInet6;
        peer.in6.sin6_port = networkPort;
        std::memcpy(peer.in6.sin6_addr, address.data(), 16);
    } else {
        peer.in.sin_family = kBsdAfInet;
        peer.in.sin_port = networkPort;
        std::memcpy(peer.in.sin_addr, address.data(), 4);
    }
}

size_t TunnelDatagram::writeDataHeader(const DataAddress& to, uint8_t flags, uint8_t packetId, uint8_t index,
                                       uint8_t* out) {
    // Byte 1 stores the header size minus 4 (6 for IPv4, 18 for IPv6); parseDatagram recovers the
    // size as 4 plus that byte.
    const size_t size = dataHeaderSize(to.ipv6);
    out[0] = flags;
    out[1] = uint8_t(size - 4);
    out[2] = packetId;
    out[3] = index;
    putU16(out + 4, to.port);
    std::memcpy(out + 6, to.address.data(), to.addressSize());
    return size;
}

void TunnelDatagram::sendPayload(BufferPtr payload, const DataAddress& to, uint16_t mtu,
                                 std::atomic<uint8_t>& packetCounter, const SendFn& send) {
    // A null payload sends nothing.
    if (!payload) return;
    // An MTU of 0 would never make progress through the fragment loop.
    const size_t chunkMax = mtu ? mtu : kDefaultMtu;
    const size_t headerSize = dataHeaderSize(to.ipv6);
    const size_t total = payload->size();
    // The MTU bounds the payload alone: a 1500-byte payload with mtu 1500 goes out as one
    // 1510-byte IPv4 datagram.
    if (total <= chunkMax) {
        writeDataHeader(to, 0, 0, 0, payload->prepend_alloc(headerSize));
        send(payload);
        return;
    }
    // fetch_add returns the previous value, and the 8-bit counter wraps from 255 to 0.
    const uint8_t packetId = packetCounter.fetch_add(1);
    const uint8_t* src = payload->c_data();
    size_t remaining = total;
    uint8_t index = 0;
    // With 3200 bytes and mtu 1500, fragments carry 1500, 1500 and 200 bytes with indexes 0, 1, 2
    // and flags 1, 1, 3; only the last has kFlagLast.
    while (remaining > 0) {
        const bool last = remaining <= chunkMax;
        const size_t chunk = last ? remaining : chunkMax;
        // A fresh buffer per fragment: a sender may still hold the previous one.
        BufferPtr fragment = newBuffer(uint32_t(headerSize + chunk));
        writeDataHeader(to, uint8_t(kFlagFragment | (last ? kFlagLast : 0)), packetId, index,
                        fragment->write_alloc(headerSize));
        fragment->write(src, chunk);
        send(fragment);
        src += chunk;
        remaining -= chunk;
        ++index;
    }
}

void TunnelDatagram::sendPayloadInPlace(const BufferPtr& payload, const DataAddress& to, uint16_t mtu,
                                        std::atomic<uint8_t>& packetCounter, BufferPtr& scratch,
                                        const SendFn& send, size_t prefixLength) {
    if (!payload) return;
    const size_t chunkMax = mtu ? mtu : kDefaultMtu;
    const size_t headerSize = dataHeaderSize(to.ipv6);
    const size_t total = payload->size();
    // Excluding the prefix, 1520 bytes with prefixLength 20 and mtu 1500 still go out whole;
    // std::min keeps a prefix longer than the payload from wrapping the subtraction.
    if (total - std::min(prefixLength, total) <= chunkMax) {
        writeDataHeader(to, 0, 0, 0, payload->prepend_alloc(headerSize));
        // send takes a non-const reference, so it gets a copy of the pointer and cannot replace
        // the caller's.
        BufferPtr framed = payload;
        // The header is advanced off again on success and on an exception alike, so the caller's
        // buffer always returns to its original content.
        try {
            send(framed);
        } catch (...) {
            payload->advance(headerSize);
            throw;
        }
        payload->advance(headerSize);
        return;
    }
    const uint8_t packetId = packetCounter.fetch_add(1);
    // Fragments start at the buffer's first byte, so the prefix is included in the fragmented data
    // and counted towards each chunk.
    const uint8_t* src = payload->c_data();
    size_t remaining = total;
    uint8_t index = 0;
    while (remaining > 0) {
        const bool last = remaining <= chunkMax;
        const size_t chunk = last ? remaining : chunkMax;
        // A sender that kept the previous fragment gets a fresh buffer.
        if (!scratch || scratch.use_count() > 1 || scratch->max_size() < headerSize + chunkMax) {
            scratch = newBuffer(uint32_t(headerSize + chunkMax));
        }
        // Cutting the size back to 0 reuses the storage for the next fragment.
        scratch->set_size(0);
        writeDataHeader(to, uint8_t(kFlagFragment | (last ? kFlagLast : 0)), packetId, index,
                        scratch->write_alloc(headerSize));
        scratch->write(src, chunk);
        send(scratch);
        src += chunk;
        remaining -= chunk;
        ++index;
    }
}

// Whole 8-byte blocks are XORed as one word; memcpy avoids alignment needs, and since mask and
// data are loaded the same way this equals the bytewise XOR. Applying it twice restores the data.
void TunnelDatagram::applyMask(uint8_t* data, size_t size, const Mask& mask) {
    uint64_t word;
    std::memcpy(&word, mask.data(), 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= word;
        std::memcpy(data + i, &chunk, 8);
    }
    // The tail starts at a multiple of 8, so i & 7 picks mask bytes from index 0 on.
    for (; i < size; ++i) data[i] ^= mask[i & 7];
}

void TunnelDatagram::prependDnsTag(BufferAllocated& payload, std::string_view tag) {
    // Tags longer than 255 bytes are cut to their first 255, so the length fits one byte; an empty
    // tag gives just 01 00.
    const size_t length = std::min<size_t>(tag.size(), 255);
    uint8_t* out = payload.prepend_alloc(2 + length);
    out[0] = kDnsTagMarker;
    out[1] = uint8_t(length);
    if (length) std::memcpy(out + 2, tag.data(), length);
}

std::optional<TunnelDatagram::DnsTagged> TunnelDatagram::splitDnsTag(std::span<const uint8_t> datagram) {
    if (datagram.size() < 2 || datagram[0] != kDnsTagMarker) return std::nullopt;
    const size_t length = datagram[1];
    // The size is at least 2 here, so the subtraction cannot wrap.
    if (datagram.size() - 2 < length) return std::nullopt;
    DnsTagged out;
    // Tag and payload are views into the datagram and live only as long as its storage.
    out.tag = std::string_view(reinterpret_cast<const char*>(datagram.data() + 2), length);
    out.payload = datagram.subspan(2 + length);
    return out;
}

TunnelDatagram::Kind TunnelDatagram::parseDatagram(std::span<const uint8_t> datagram, bool ipv6Flow,
                                                   DataDatagram& out) {
    const size_t size = datagram.size();
    if (size < kMinDatagram) {
        HXLOG_DEBUG("recv udp buffer error, size:%d", int(size));
        return Kind::tooShort;
    }
    // Any 14-byte datagram starting with 5, the close signal included, is classified here before
    // the data header checks; 5 would fail the flags test anyway.
    if (size == kSessionReplySize && datagram[0] == kReplyMarker) return Kind::sessionReply;
    const uint8_t flags = datagram[0];
    // E.g. byte 1 = 6 gives a 10-byte header, the IPv4 size.
    const size_t headerSize = 4 + size_t(datagram[1]);
    // The address is read in the flow's layout, so the header has to hold it.
    const size_t needed = dataHeaderSize(ipv6Flow);
    // Flags above 3 carry bits other than fragment and last; byte 1 below 128 caps the header at
    // 131 bytes; an IPv6 flow needs at least 22.
    if (flags > 3 || datagram[1] >= 128 || headerSize > size || headerSize < needed) {
        HXLOG_DEBUG("wrong head, size:%d, flag:%d, headerlen:%d", int(size), int(flags), int(headerSize));
        return Kind::invalid;
    }
    // Reset so no field from an earlier datagram survives.
    out = DataDatagram{};
    out.fragment = (flags & kFlagFragment) != 0;
    out.last = (flags & kFlagLast) != 0;
    out.packetId = datagram[2];
    out.index = datagram[3];
    out.source.ipv6 = ipv6Flow;
    out.source.port = getU16(datagram.data() + 4);
    std::memcpy(out.source.address.data(), datagram.data() + 6, out.source.addressSize());
    out.headerSize = headerSize;
    out.payload = datagram.subspan(headerSize);
    return Kind::data;
}

void TunnelDatagram::walkOptions(std::span<const uint8_t> options, const OptionFn& fn) {
    size_t pos = 0;
    // A trailing single byte is ignored, and an option whose value runs past the end stops the
    // walk without reaching fn.
    while (options.size() - pos >= 2) {
        const uint8_t type = options[pos];
        const size_t length = options[pos + 1];
        if (length > options.size() - pos - 2) break;
        fn(type, options.subspan(pos + 2, length));
        pos += 2 + length;
    }
}

TunnelDatagram::FlowOptions TunnelDatagram::readFlowOptions(std::span<const uint8_t> options) {
    FlowOptions flow;
    // Unknown types are skipped and a repeated option overrides the earlier one. The flag options
    // are true only when their first byte is 1, an mtu value shorter than 2 bytes leaves the
    // current mtu, and a session tag is taken only when exactly 8 bytes long.
    walkOptions(options, [&flow](uint8_t type, std::span<const uint8_t> value) {
        switch (type) {
            case kOptMtu:
                if (value.size() >= 2) flow.mtu = getU16(value.data());
                break;
            case kOptEndPointType:
                flow.endPointType.assign(value.begin(), value.end());
                break;
            case kOptKcp:
                flow.kcp = !value.empty() && value[0] == 1;
                break;
            case kOptClosed:
                flow.closed = !value.empty() && value[0] == 1;
                break;
            case kOptIcmpKcp:
                flow.icmpKcp = !value.empty() && value[0] == 1;
                break;
            case kOptUdpSessionTag:
                if (value.size() == 8) {
                    std::array<uint8_t, 8> tag{};
                    std::copy(value.begin(), value.end(), tag.begin());
                    flow.udpSessionTag = tag;
                }
                break;
            default:
                break;
        }
    });
    return flow;
}

}  // namespace hxproxy
