// Codec of the UDP tunnel's datagrams: the 16-bit tunnel id in front of or
// inside a packet (its place chosen by the flag bits of byte 0), the 9-byte
// control header around a hop frame, the 7-byte ping and its echo, and the
// relay's answers to a connect request. Stateless; every reader checks the
// length before it reads, and malformed input gives an empty result or false.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/buffer.h"

namespace hxproxy::udpTunnelUtils {

// Flag bits of byte 0 of a tunnel packet.
constexpr uint8_t kFlagId = 0x01;
constexpr uint8_t kFlagLongBase = 0x02;
constexpr uint8_t kFlagShort = 0x04;
constexpr uint8_t kFlagControl = 0x08;
constexpr uint8_t kFlagField2 = 0x20;
constexpr uint8_t kFlagField4 = 0x40;
constexpr uint8_t kFlagLong = 0x80;

constexpr size_t kControlHeaderSize = 9;
constexpr uint8_t kControlHeaderFlags = kFlagLong | kFlagControl | kFlagId;  // 0x89
constexpr size_t kPingSize = 7;
constexpr uint8_t kPingFlags = 0x8C;
constexpr uint8_t kPingSubFlags = 0x80;
constexpr size_t kHopHeaderSize = 6;
constexpr uint8_t kHopConnectType = 7;

// Puts the tunnel id into an outgoing packet. A hop frame (byte 0 = 0, AE DB)
// gets the control header in a new buffer. A packet with an id slot has the
// id written into `packet` itself and the result is a copy of it; a packet
// without one is copied with the id inserted. Null when nothing fits.
BufferPtr setID(BufferPtr& packet, uint16_t id);

// setID without a new buffer, for a sender that owns `packet`: the same
// bytes, the id written into its slot or inserted by moving the header into
// the head room. False (packet untouched) for a hop frame, a packet without
// two bytes of head room where one must be inserted, or one setID refuses.
bool setIDInPlace(BufferPtr& packet, uint16_t id);

// Reads the tunnel id of a received packet. A control packet gives a new
// buffer with the hop frame alone (isControl true); any other packet with an
// id is moved from `packet` into the result unchanged. Null, with `id` left
// as it was, when the packet carries no id.
BufferPtr getID(BufferPtr& packet, uint16_t& id, bool& isControl);

// The type-7 hop frame around a serialised DataOption, scrambled. Buffer
// exceptions (an option too long for the 16-bit length) reach the caller.
BufferPtr buildControlPacket(const std::string& option);

// The relay's answers to the connect request. Both descramble the frame in
// place; isCloseRequest also consumes the 6-byte hop header from `packet`.
bool isConnectAccepted(BufferPtr& packet);
bool isCloseRequest(BufferPtr& packet);

BufferPtr buildPingPacket();
bool parsePingEcho(const BufferPtr& packet, uint32_t& sendTime);

// Milliseconds of the engine's steady clock, cut to 32 bits: only differences
// and echoes of it are ever compared, so a wall-clock step cannot disturb them.
uint32_t nowMs();

BufferPtr copyPacket(const BufferPtr& packet);

}  // namespace hxproxy::udpTunnelUtils
