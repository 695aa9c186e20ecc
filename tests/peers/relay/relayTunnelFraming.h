// The relay's reading and writing of the data channel's datagram formats,
// written from the wire tables and strict: the session header checked whole,
// data headers, fragments put together under fixed bounds, the payload mask
// and the DNS tag prefix. Shared by every datagram carrier of the relay.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/peers/relay/relayTokenTable.h"

namespace hxrelay {

using TunnelMask = std::array<uint8_t, 8>;
using TunnelSessionId = std::array<uint8_t, 4>;

struct TunnelSessionHeader {
    SessionTokenBytes token{};
    std::optional<TunnelSessionId> sessionId;  // option 9
    uint16_t mtu = 1500;                       // option 7
    std::optional<TunnelMask> mask;            // option 17
    std::string endPointType;                  // option 10
    std::string remote;                        // option 2 as "a.b.c.d:port", empty without
    bool kcp = false;                          // option 11
    bool closedList = false;                   // option 12
    bool icmp = false;                         // a trailing option 6
    size_t optionCount = 0;
};

// AE DB CB EC, the length field (bytes after offset 6, bit 15 set), option 1
// of 16 bytes first and every option inside the list; nullopt with `reason`.
std::optional<TunnelSessionHeader> parseTunnelSessionHeader(std::span<const uint8_t> datagram,
                                                            std::string& reason);

std::array<uint8_t, 14> tunnelSessionReply(uint8_t status, const TunnelSessionId& id);
bool isTunnelCloseSignal(std::span<const uint8_t> datagram);

struct TunnelAddress {
    bool ipv6 = false;
    uint16_t port = 0;
    std::array<uint8_t, 16> address{};  // network order; 4 bytes used for IPv4
    bool operator<(const TunnelAddress& o) const;
    bool operator==(const TunnelAddress& o) const;
    std::string toString() const;  // "a.b.c.d:port" or "[v6]:port"
    // 127.0.0.1 or ::1: the relay itself (its services and resolver).
    bool isLoopback() const;
};

struct TunnelDataHeader {
    uint8_t flags = 0;
    uint8_t packetId = 0;
    uint8_t index = 0;
    TunnelAddress address;
    size_t size = 0;  // 10 or 22
    bool fragment() const { return flags & 1; }
    bool last() const { return flags & 2; }
};

// Flags at most 3, L 6 (IPv4) or 18 (IPv6), the header inside the datagram.
std::optional<TunnelDataHeader> parseTunnelDataHeader(std::span<const uint8_t> datagram, std::string& reason);

// Fragments of one flow put together: per packet id at most kMaxPacket
// bytes, all naming the same address, no index twice,
// none past the last; at most kMaxPending packets open (the oldest goes).
class TunnelReassembler {
public:
    static constexpr size_t kMaxPacket = 65535;
    static constexpr size_t kMaxPending = 8;

    enum class Result { waiting, complete, bad };
    // On complete, `out` holds the payload; on bad, `reason` says why and the
    // packet is forgotten.
    Result add(const TunnelDataHeader& header, std::span<const uint8_t> payload, std::vector<uint8_t>& out,
               std::string& reason);
    size_t pending() const { return m_packets.size(); }

private:
    struct Packet {
        TunnelAddress address;
        std::vector<std::optional<std::vector<uint8_t>>> parts;
        int lastIndex = -1;
        size_t bytes = 0;
        uint64_t order = 0;
    };
    std::map<uint8_t, Packet> m_packets;
    uint64_t m_order = 0;
};

void applyTunnelMask(uint8_t* data, size_t size, const TunnelMask& mask);

// The datagrams carrying `payload` from `source` to the client: one with
// flags 0 when it fits `mtu`, else fragments sharing `packetCounter`'s id.
std::vector<std::vector<uint8_t>> frameTunnelPayload(const TunnelAddress& source,
                                                     std::span<const uint8_t> payload, uint16_t mtu,
                                                     uint8_t& packetCounter);

// [01][length][tag] in front of DNS to the masquerade port; nullopt when
// the prefix is missing or overruns.
struct TunnelDnsTag {
    std::string tag;
    std::span<const uint8_t> query;
};
std::optional<TunnelDnsTag> splitTunnelDnsTag(std::span<const uint8_t> payload);

}  // namespace hxrelay
