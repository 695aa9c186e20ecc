// Framing of the hop and multi-link data connections: the 6-byte hop frame
// around one serialised DataChannelProtocol message, the multi-link datagram
// header, and the 2-byte length records of stream links. The relay reads and
// writes the same wire with code of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "engine/common/buffer.h"

namespace DataChannelProtocol {
class DataAck;
}

namespace hxproxy {

class HopFrame {
public:
    static constexpr size_t kHeaderSize = 6;
    static constexpr uint8_t kMarker = 0x00;
    static constexpr uint8_t kMagic0 = 0xAE;
    static constexpr uint8_t kMagic1 = 0xDB;
    static constexpr uint8_t kTypeClear = 1;
    static constexpr uint8_t kTypeScrambled = 7;
    static constexpr size_t kMaxPayload = 0xFFFF;

    // The 6 header bytes.
    static std::array<uint8_t, kHeaderSize> header(uint8_t type, uint16_t length);

    // A frame in an engine buffer with head room; type 4 and 7 payloads are
    // scrambled. Returns an empty pointer (logged) when the payload exceeds
    // 65535 bytes.
    static BufferPtr build(std::span<const uint8_t> payload, uint8_t type);
    static BufferPtr build(const std::string& payload, uint8_t type);

    // True when the bytes start with the marker and magic.
    static bool hasMagic(std::span<const uint8_t> data);

    enum class Status { notHopFrame, tooShort, incomplete, ok };
    struct View {
        uint8_t type = 0;
        uint16_t length = 0;
        std::span<uint8_t> payload;  // exactly `length` bytes
    };
    // Checks marker, magic, header and length before touching the payload,
    // then descrambles in place when asked. Bytes after the frame are left
    // alone.
    static Status parse(std::span<uint8_t> data, bool descramble, View& out);

    // Parses the DataAck of a complete frame. The result of the parse is
    // returned, but `ack` keeps whatever it filled in either way.
    static bool parseDataAck(const View& frame, DataChannelProtocol::DataAck& ack);
};

// What the relay's DataAck says to a link's connect frame: no result at all,
// accepted, the link closed, or any other refusal.
enum class LinkReply { noResult, success, close, refused };
LinkReply readLinkReply(const HopFrame::View& frame);

// Kinds of frame on a multi-link link, by their first bytes.
enum class LinkFrameKind { hopFrame, multiLinkDatagram, invalid };
LinkFrameKind classifyLinkFrame(std::span<const uint8_t> data);

// Header of a multi-link datagram or of one of its fragments. It is written
// into the head room of the buffer that carries the payload and read where
// the frame arrived: neither way copies the payload.
struct MultiLinkHeader {
    static constexpr uint8_t kFlagMultiLink = 0x80;
    static constexpr uint8_t kFlagSequence = 0x40;
    static constexpr uint8_t kFlagFragment = 0x20;
    static constexpr uint8_t kFlagLast = 0x10;
    static constexpr uint8_t kFlagIpv6 = 0x02;
    static constexpr uint8_t kFlagExtra = 0x01;
    static constexpr size_t kMaxSize = 27;
    static constexpr size_t kMinDatagram = 11;

    uint32_t sequence = 0;
    bool hasSequence = true;  // bit 6: the receiver de-duplicates by sequence
    bool fragment = false;
    bool last = false;
    uint8_t packetId = 0;
    uint8_t index = 0;
    uint16_t port = 0;
    bool ipv6 = false;
    std::array<uint8_t, 16> address{};  // 4 or 16 bytes used, network order
    size_t size = 0;                    // header bytes on the wire (decode)

    // 11 or 23 bytes whole, 13 or 25 for a fragment.
    static constexpr size_t sizeFor(bool fragment, bool ipv6) { return (fragment ? 9 : 7) + (ipv6 ? 16 : 4); }
    size_t encodedSize() const { return sizeFor(fragment, ipv6); }
    // Writes the header as sent (bits 7 and 6 always set); returns its size.
    // Inline, as decode is.
    size_t encode(uint8_t* out) const;
    // Reads a received header into `h`; false (logged) for a datagram of
    // 10 bytes or less, one without bit 7, or one too short for the header
    // it announces. The address is read in the receiving flow's family,
    // which also sizes a whole datagram's header; a fragment's header is
    // sized by bit 1. Inline, and into the caller's header: it runs for
    // every frame a link receives.
    static bool decode(std::span<const uint8_t> datagram, bool ipv6Flow, MultiLinkHeader& h);

private:
    // Logs why the datagram is refused; false.
    static bool refuse(std::span<const uint8_t> datagram);
};

inline size_t MultiLinkHeader::encode(uint8_t* out) const {
    uint8_t flags = kFlagMultiLink | kFlagSequence;
    if (fragment) flags |= kFlagFragment | (last ? kFlagLast : 0);
    if (ipv6) flags |= kFlagIpv6;
    size_t pos = 0;
    out[pos++] = flags;
    out[pos++] = uint8_t(sequence >> 24);
    out[pos++] = uint8_t(sequence >> 16);
    out[pos++] = uint8_t(sequence >> 8);
    out[pos++] = uint8_t(sequence);
    if (fragment) {
        out[pos++] = packetId;
        out[pos++] = index;
    }
    out[pos++] = uint8_t(port >> 8);
    out[pos++] = uint8_t(port);
    // Sizes known to the compiler: a move, not a call.
    if (ipv6) {
        std::memcpy(out + pos, address.data(), 16);
        return pos + 16;
    }
    std::memcpy(out + pos, address.data(), 4);
    return pos + 4;
}

inline bool MultiLinkHeader::decode(std::span<const uint8_t> datagram, bool ipv6Flow, MultiLinkHeader& h) {
    if (datagram.size() < kMinDatagram || !(datagram[0] & kFlagMultiLink)) return refuse(datagram);
    const uint8_t flags = datagram[0];
    h.fragment = (flags & kFlagFragment) != 0;
    h.last = h.fragment && (flags & kFlagLast);
    h.ipv6 = ipv6Flow;
    const size_t extra = (flags & kFlagExtra) ? 2 : 0;
    h.size = sizeFor(h.fragment, h.fragment ? (flags & kFlagIpv6) != 0 : ipv6Flow) + extra;
    const size_t addressAt = h.fragment ? 9 : 7;
    const size_t addressSize = ipv6Flow ? 16 : 4;
    if (h.size > datagram.size() || addressAt + addressSize > datagram.size()) return refuse(datagram);
    // The four bytes are always there; bit 6 says whether they count.
    h.sequence = (uint32_t(datagram[1]) << 24) | (uint32_t(datagram[2]) << 16) |
                 (uint32_t(datagram[3]) << 8) | datagram[4];
    h.hasSequence = (flags & kFlagSequence) != 0;
    h.packetId = h.fragment ? datagram[5] : 0;
    h.index = h.fragment ? datagram[6] : 0;
    h.port = uint16_t((uint16_t(datagram[addressAt - 2]) << 8) | datagram[addressAt - 1]);
    if (ipv6Flow) {
        std::memcpy(h.address.data(), datagram.data() + addressAt, 16);
    } else {
        std::memcpy(h.address.data(), datagram.data() + addressAt, 4);
    }
    return true;
}

// The 2-byte big-endian length records that carry frames on stream links.
struct StreamRecord {
    static constexpr size_t kLengthSize = 2;
    static constexpr size_t kMaxFrame = 0xFFFF;

    // Puts the frame's length in front of it, in its head room. False
    // (logged, nothing written) for a frame above kMaxFrame: the frame must
    // not go out as it is.
    [[nodiscard]] static bool wrap(BufferAllocated& frame);
    // The frame of the whole record at the front of `bytes`, which takes
    // kLengthSize + its size; nullopt while the record is unfinished.
    static std::optional<std::span<uint8_t>> front(std::span<uint8_t> bytes);
};

}  // namespace hxproxy
