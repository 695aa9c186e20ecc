/*
 * Reads and writes the RPC header and the bind request over raw bytes at fixed offsets. parse
 * fills the struct from at least kSize (or kMinSize) bytes, and write lays the same fields out
 * again. The bind request first runs the header parse, then reads its four address fields from
 * bytes 16 to 27.
 */
#include "engine/rpc/rpcHeader.h"

namespace hxproxy {

namespace {

uint16_t readBe16(const uint8_t* data) {
    // Big-endian: the bytes 0x12, 0x34 give 0x1234. The shift happens in int, and the cast keeps
    // the low 16 bits.
    return static_cast<uint16_t>(data[0] << 8 | data[1]);
}

uint32_t readBe32(const uint8_t* data) {
    return uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | uint32_t{data[3]};
}

}  // namespace

uint32_t readLe32(const uint8_t* data) {
    // Little-endian, the order used for action and game id: the bytes 01 00 00 00 read as 1.
    return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
}

void writeLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool RpcHeader::parse(const uint8_t* data, size_t length, RpcHeader& out) {
    // Only the length is checked; the field values are taken as they come.
    if (!data || length < kSize) return false;
    out.kind = data[kKindOffset];
    out.action = readLe32(data + kActionOffset);
    out.port = readBe16(data + kPortOffset);
    out.address = readBe32(data + kAddressOffset);
    out.gameId = readLe32(data + kGameIdOffset);
    out.isGame = data[kIsGameOffset];
    return true;
}

void RpcHeader::write(uint8_t* out) const {
    out[kKindOffset] = kind;
    writeLe32(out + kActionOffset, action);
    out[kPortOffset] = static_cast<uint8_t>(port >> 8);
    out[kPortOffset + 1] = static_cast<uint8_t>(port);
    // The address is written in network order, the mirror of readBe32: 0x7F000001 goes out as 7F
    // 00 00 01.
    for (int i = 0; i < 4; ++i) out[kAddressOffset + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
    writeLe32(out + kGameIdOffset, gameId);
    out[kIsGameOffset] = isGame;
}

bool RpcBindRequest::parse(const uint8_t* data, size_t length, RpcBindRequest& out) {
    // The header's own parse needs only 16 bytes, so the 28-byte minimum is checked here first.
    if (!data || length < kMinSize || !RpcHeader::parse(data, length, out.header)) return false;
    out.sourcePort = readBe16(data + 16);
    out.destinationPort = readBe16(data + 18);
    out.sourceAddress = readBe32(data + 20);
    out.destinationAddress = readBe32(data + 24);
    return true;
}

}  // namespace hxproxy
