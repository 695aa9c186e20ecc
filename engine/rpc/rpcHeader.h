// The 16-byte header that starts an RPC TCP stream and the datagrams a local
// peer sends to the RPC UDP socket, and the 28-byte TCP bind request.
//
// Wire form: action and game id are little-endian u32 (the peers run on
// little-endian machines and write them in their own order; reading them
// little-endian keeps the wire the same on any host), port and address in
// network order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hxproxy {

struct RpcHeader {
    static constexpr size_t kSize = 16;

    // Actions.
    static constexpr uint32_t kConnect = 0;     // a TCP stream's header; a UDP flow's first datagram
    static constexpr uint32_t kReply = 1;       // a datagram the engine returns with a header
    static constexpr uint32_t kBind = 2;        // TCP bind request
    static constexpr uint32_t kBindAnswer = 3;  // the bind request sent back
    static constexpr uint32_t kIcmp = 4;        // with kind 1: an ICMP peer's first datagram
    static constexpr uint8_t kKindIcmp = 1;

    // Offsets.
    static constexpr size_t kKindOffset = 0;
    static constexpr size_t kActionOffset = 1;
    static constexpr size_t kPortOffset = 5;
    static constexpr size_t kAddressOffset = 7;
    static constexpr size_t kGameIdOffset = 11;
    static constexpr size_t kIsGameOffset = 15;

    uint8_t kind = 0;
    uint32_t action = 0;
    uint16_t port = 0;     // host order
    uint32_t address = 0;  // IPv4, host order
    uint32_t gameId = 0;
    uint8_t isGame = 0;

    // False when fewer than kSize bytes are given.
    static bool parse(const uint8_t* data, size_t length, RpcHeader& out);
    // Writes kSize bytes.
    void write(uint8_t* out) const;
};

struct RpcBindRequest {
    static constexpr size_t kMinSize = 28;

    RpcHeader header;
    uint16_t sourcePort = 0;  // host order
    uint16_t destinationPort = 0;
    uint32_t sourceAddress = 0;  // IPv4, host order
    uint32_t destinationAddress = 0;

    // False when fewer than kMinSize bytes are given.
    static bool parse(const uint8_t* data, size_t length, RpcBindRequest& out);
};

uint32_t readLe32(const uint8_t* data);
void writeLe32(uint8_t* out, uint32_t value);

}  // namespace hxproxy
