/*
 * Encodes and decodes the tunnel's datagram framing. Byte 0 classifies a packet: zero followed by
 * two magic bytes marks a hop frame, and otherwise the kFlagShort and kFlagLong bits choose where
 * the big-endian 16-bit tunnel id sits while kFlagId says whether it is already present. setID and
 * setIDInPlace overwrite an existing id slot or make room for one after the header, and getID
 * reads the id back or strips the 9-byte control header. The same helpers build the scrambled
 * connect frame, read the relay's DataAck answers, and build and parse the 7-byte ping.
 */
#include "engine/udptunnel/udpTunnelUtils.h"

#include <array>
#include <chrono>
#include <exception>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/common/scramblePayload.h"
#include "proto/dataChannel.pb.h"

namespace hxproxy::udpTunnelUtils {

namespace {

// The two bytes that follow the leading zero of every hop frame.
constexpr uint8_t kHopMagic1 = 0xAE;
constexpr uint8_t kHopMagic2 = 0xDB;

// Long-form header lengths (the id offset), most optional fields first: the
// first line whose flags are present and whose length fits decides.
struct LongFormLine {
    uint8_t flags;
    size_t offset;
};
constexpr std::array<LongFormLine, 8> kLongForm = {{
    {kFlagField4 | kFlagLongBase | kFlagField2, 25},
    {kFlagField4 | kFlagField2, 13},
    {kFlagField4 | kFlagLongBase, 23},
    {kFlagField4, 11},
    {kFlagLongBase | kFlagField2, 21},
    {kFlagField2, 9},
    {kFlagLongBase, 19},
    {0, 7},
}};

// True only when every bit of flags is set; flags 0 is always true.
bool has(uint8_t byte, uint8_t flags) {
    return (byte & flags) == flags;
}

// Big-endian: bytes 0x12 0x34 give 0x1234.
uint16_t readU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void writeU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Offset of the id in a long-form packet of n bytes that holds one, or 0.
size_t longFormIdOffset(uint8_t b0, size_t n) {
    // Needs room for the two id bytes past the offset; longFormHeaderLength below needs only the
    // header itself, because the id will be inserted.
    for (const auto& line : kLongForm)
        if (has(b0, line.flags) && n >= line.offset + 2) return line.offset;
    return 0;
}

// Length of the long-form header in front of where an id goes, or 0.
size_t longFormHeaderLength(uint8_t b0, size_t n) {
    for (const auto& line : kLongForm)
        if (has(b0, line.flags) && n >= line.offset) return line.offset;
    return 0;
}

// Offset of the id in a short-form packet with the id flag, or 0.
size_t shortFormIdOffset(const uint8_t* p, size_t n) {
    // A set high bit in byte 1 puts the id at 3 and needs 5 bytes; otherwise either field bit in
    // byte 1 puts it at 2 and needs 4 bytes.
    if (n < 2) return 0;
    if ((p[1] & 0x80) && n >= 5) return 3;
    if (n >= 4 && (p[1] & (kFlagField4 | kFlagField2))) return 2;
    return 0;
}

bool isHopFrame(const uint8_t* p, size_t n, size_t minimum) {
    // The length is checked before bytes 1 and 2 are read.
    return n >= minimum && p[0] == 0 && p[1] == kHopMagic1 && p[2] == kHopMagic2;
}

BufferPtr bufferOf(size_t size) {
    return newBuffer(static_cast<uint32_t>(size));
}

// The packet with the id inserted after its first `header` bytes and the id
// flag added to byte 0.
BufferPtr insertId(const BufferAllocated& packet, size_t header, uint16_t id) {
    // Requires header <= n. With header 2 and n 10, the result has 12 bytes: bytes 0-1, the id at
    // 2-3, then bytes 2-9 at 4-11.
    const size_t n = packet.size();
    BufferPtr out = bufferOf(n + 2);
    uint8_t* dst = out->write_alloc(n + 2);
    const uint8_t* src = packet.c_data();
    std::memcpy(dst, src, header);
    dst[0] = static_cast<uint8_t>(src[0] | kFlagId);
    writeU16(dst + header, id);
    std::memcpy(dst + header + 2, src + header, n - header);
    return out;
}

BufferPtr withControlHeader(const BufferAllocated& frame, uint16_t id) {
    const size_t n = frame.size();
    BufferPtr out = bufferOf(n + kControlHeaderSize);
    uint8_t* dst = out->write_alloc(n + kControlHeaderSize);
    // Nine bytes: byte 0 holds 0x89, bytes 1-6 are zero, and the id is at 7-8, where
    // getIdUnchecked reads it.
    std::memset(dst, 0, kControlHeaderSize);
    dst[0] = kControlHeaderFlags;
    writeU16(dst + 7, id);
    std::memcpy(dst + kControlHeaderSize, frame.c_data(), n);
    return out;
}

// Cases in order: a leading zero byte is a hop frame to wrap in the control header; a packet with
// the id flag and a slot gets the id written into the caller's buffer and is copied; a packet
// without the flag gets the id inserted into a new buffer.
BufferPtr setIdUnchecked(BufferPtr& packet, uint16_t id) {
    if (!packet || packet->empty()) return {};
    uint8_t* p = packet->data();
    const size_t n = packet->size();
    const uint8_t b0 = p[0];

    // Hop frames need 7 bytes here; any other packet starting with zero gives null.
    if (b0 == 0) return isHopFrame(p, n, 7) ? withControlHeader(*packet, id) : BufferPtr{};

    if (has(b0, kFlagId | kFlagShort)) {
        if (const size_t at = shortFormIdOffset(p, n)) {
            writeU16(p + at, id);
            return copyPacket(packet);
        }
    }
    if (has(b0, kFlagId | kFlagLong)) {
        if (const size_t at = longFormIdOffset(b0, n)) {
            writeU16(p + at, id);
            return copyPacket(packet);
        }
    }
    if ((b0 & kFlagShort) && !(b0 & kFlagId) && n >= 2) {
        if ((p[1] & 0x80) && n >= 3) return insertId(*packet, 3, id);
        if (p[1] & (kFlagField4 | kFlagField2)) return insertId(*packet, 2, id);
    }
    if (b0 & kFlagLong) {
        if (const size_t h = longFormHeaderLength(b0, n)) return insertId(*packet, h, id);
    }
    return {};
}

BufferPtr getIdUnchecked(BufferPtr& packet, uint16_t& id, bool& isControl) {
    if (!packet || packet->empty()) return {};
    const uint8_t* p = packet->c_data();
    const size_t n = packet->size();
    const uint8_t b0 = p[0];
    // Without the id flag nothing is read and id is left unchanged.
    if (!(b0 & kFlagId)) return {};

    // Any packet with the Long, Control and Id bits and at least 9 bytes is read as a control
    // packet; shorter ones fall through to the short and long forms.
    if (has(b0, kControlHeaderFlags) && n >= kControlHeaderSize) {
        id = readU16(p + 7);
        isControl = true;
        HXLOG_DEBUG("udpTunnelUtils::getID Control tunnel id : %d ", id);
        BufferPtr out = bufferOf(n - kControlHeaderSize);
        out->write(p + kControlHeaderSize, n - kControlHeaderSize);
        return out;
    }
    size_t at = 0;
    if (b0 & kFlagShort) at = shortFormIdOffset(p, n);
    if (!at && (b0 & kFlagLong)) at = longFormIdOffset(b0, n);
    if (!at) return {};
    id = readU16(p + at);
    // The caller's pointer is emptied; the result is the same buffer.
    return std::move(packet);
}

// The DataAck of a relay's answer, read from the L bytes behind the header;
// false when the frame is no hop frame or holds fewer bytes than it declares.
// With `consumeHeader` the header is taken off the packet first.
bool readDataAck(BufferPtr& packet, bool consumeHeader, DataChannelProtocol::DataAck& ack) {
    // The frame is descrambled in place before its length is read, so packet stays changed even
    // when false is returned.
    if (!packet || !isHopFrame(packet->c_data(), packet->size(), kHopHeaderSize)) return false;
    scramblePayload(packet);
    const size_t declared = readU16(packet->c_data() + 4);
    // With 6 + 10 bytes and a declared length of 12, present is 10 and the answer is refused.
    const size_t present = packet->size() - kHopHeaderSize;
    if (present < declared) return false;
    // The body pointer is taken before advance, which moves only the offset, so it stays on the
    // same bytes.
    const uint8_t* body = packet->c_data() + kHopHeaderSize;
    if (consumeHeader) packet->advance(kHopHeaderSize);
    // An answer that does not parse counts as one without an error message.
    if (!ack.ParseFromArray(body, static_cast<int>(declared))) ack.Clear();
    return true;
}

// Buffer and scramble exceptions are logged and count as a different code.
bool answerCodeIs(BufferPtr& packet, bool consumeHeader, DataChannelProtocol::ServerErrorCode code) {
    try {
        DataChannelProtocol::DataAck ack;
        if (!readDataAck(packet, consumeHeader, ack)) return false;
        return ack.has_error_message() && ack.error_message().code() == code;
    } catch (const std::exception& e) {
        HXLOG_ERROR("udpTunnelUtils: reading the relay's answer failed, message:%s", e.what());
        return false;
    }
}

}  // namespace

BufferPtr setID(BufferPtr& packet, uint16_t id) {
    try {
        return setIdUnchecked(packet, id);
    } catch (const std::exception& e) {
        HXLOG_ERROR("udpTunnelUtils::setID failed, message:%s", e.what());
        return {};
    }
}

// Uses the same slot rules as setIdUnchecked but never builds a control header, so a hop frame is
// refused.
bool setIDInPlace(BufferPtr& packet, uint16_t id) {
    if (!packet || packet->empty()) return false;
    uint8_t* p = packet->data();
    const size_t n = packet->size();
    const uint8_t b0 = p[0];
    if (b0 == 0) return false;

    if (has(b0, kFlagId | kFlagShort)) {
        if (const size_t at = shortFormIdOffset(p, n)) {
            writeU16(p + at, id);
            return true;
        }
    }
    if (has(b0, kFlagId | kFlagLong)) {
        if (const size_t at = longFormIdOffset(b0, n)) {
            writeU16(p + at, id);
            return true;
        }
    }
    size_t header = 0;
    if ((b0 & kFlagShort) && !(b0 & kFlagId) && n >= 2) {
        if ((p[1] & 0x80) && n >= 3)
            header = 3;
        else if (p[1] & (kFlagField4 | kFlagField2))
            header = 2;
    }
    if (!header && (b0 & kFlagLong)) header = longFormHeaderLength(b0, n);
    // Both checks come before any write, so a refused packet is left unchanged.
    if (!header || packet->headroom() < 2) return false;
    uint8_t* front = packet->prepend_alloc(2);
    std::memmove(front, front + 2, header);
    front[0] = static_cast<uint8_t>(front[0] | kFlagId);
    writeU16(front + header, id);
    return true;
}

BufferPtr getID(BufferPtr& packet, uint16_t& id, bool& isControl) {
    // Cleared up front so that a packet without an id never reports a stale true.
    isControl = false;
    try {
        return getIdUnchecked(packet, id, isControl);
    } catch (const std::exception& e) {
        HXLOG_ERROR("udpTunnelUtils::getID failed, message:%s", e.what());
        isControl = false;
        return {};
    }
}

BufferPtr buildControlPacket(const std::string& option) {
    // A longer option would not fit the 16-bit length and go out truncated.
    if (option.size() > 0xFFFF) throw BufferException(BufferException::buffer_overflow);
    BufferPtr frame = bufferOf(option.size());
    frame->write(reinterpret_cast<const uint8_t*>(option.data()), option.size());
    // The hop header is a zero byte, the two magic bytes, the connect type and the big-endian
    // option length.
    uint8_t header[kHopHeaderSize] = {0, kHopMagic1, kHopMagic2, kHopConnectType, 0, 0};
    writeU16(header + 4, static_cast<uint16_t>(option.size()));
    frame->prepend(header, sizeof header);
    // Scrambled only once the header is in place; readDataAck descrambles before it reads the
    // length.
    scramblePayload(frame);
    return frame;
}

bool isConnectAccepted(BufferPtr& packet) {
    // The header is left on the packet here, while isCloseRequest consumes it.
    return answerCodeIs(packet, false, DataChannelProtocol::SEC_SUCCESS);
}

bool isCloseRequest(BufferPtr& packet) {
    return answerCodeIs(packet, true, DataChannelProtocol::SEC_CLOSE);
}

BufferPtr buildPingPacket() {
    try {
        // Byte 0 holds kPingFlags, byte 1 kPingSubFlags, byte 2 zero and bytes 3-6 the big-endian
        // stamp: now = 0x01020304 gives 01 02 03 04.
        BufferPtr ping = bufferOf(kPingSize);
        uint8_t* p = ping->write_alloc(kPingSize);
        const uint32_t now = nowMs();
        p[0] = kPingFlags;
        p[1] = kPingSubFlags;
        p[2] = 0;
        p[3] = static_cast<uint8_t>(now >> 24);
        p[4] = static_cast<uint8_t>(now >> 16);
        p[5] = static_cast<uint8_t>(now >> 8);
        p[6] = static_cast<uint8_t>(now);
        return ping;
    } catch (const std::exception& e) {
        HXLOG_ERROR("udpTunnelUtils::buildPingPacket failed, message:%s", e.what());
        return {};
    }
}

bool parsePingEcho(const BufferPtr& packet, uint32_t& sendTime) {
    if (!packet || packet->size() < kPingSize) return false;
    const uint8_t* p = packet->c_data();
    // Only the short bit of byte 0 and the high bit of byte 1 are checked; the stamp is read back
    // in the same order buildPingPacket wrote it.
    if (!(p[0] & kFlagShort) || !(p[1] & kPingSubFlags)) return false;
    sendTime = (uint32_t(p[3]) << 24) | (uint32_t(p[4]) << 16) | (uint32_t(p[5]) << 8) | uint32_t(p[6]);
    return true;
}

uint32_t nowMs() {
    const auto since = AsioClock::now().time_since_epoch();
    // Cut to 32 bits, the value wraps every 2^32 ms, about 49.7 days.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

BufferPtr copyPacket(const BufferPtr& packet) {
    if (!packet) return {};
    // The copy holds only the payload bytes; the source's offset and headroom are not carried
    // over.
    BufferPtr out = bufferOf(packet->size());
    out->write(packet->c_data(), packet->size());
    return out;
}

}  // namespace hxproxy::udpTunnelUtils
