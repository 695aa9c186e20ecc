// Byte formats of the relay data channel used by the tunnel transports:
// session header (and its TCP connect variant), session reply, close signal,
// data header with fragmentation, and the option list the header carries.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/buffer.h"

namespace hxproxy {

union sockaddr_union;

class TunnelDatagram {
public:
    static constexpr std::array<uint8_t, 4> kSessionMagic = {0xAE, 0xDB, 0xCB, 0xEC};
    static constexpr size_t kSessionReplySize = 14;
    static constexpr size_t kCloseSignalSize = 14;
    static constexpr uint8_t kReplyMarker = 5;
    static constexpr uint8_t kReplyAccepted = 0;
    static constexpr uint8_t kReplyStop = 3;
    static constexpr size_t kMaxHeaderLength = 0x7FFF;
    static constexpr size_t kIpv4DataHeader = 10;
    static constexpr size_t kIpv6DataHeader = 22;
    static constexpr size_t kMinDatagram = 10;
    static constexpr uint8_t kFlagFragment = 0x01;
    static constexpr uint8_t kFlagLast = 0x02;
    static constexpr uint16_t kDefaultMtu = 1500;

    // Option types of the relay option list.
    enum OptionType : uint8_t {
        kOptToken = 1,
        kOptRemote = 2,
        kOptSecondEndpoint = 3,
        kOptIcmp = 6,
        kOptMtu = 7,
        kOptSessionTag = 8,
        kOptSessionId = 9,
        kOptEndPointType = 10,
        kOptKcp = 11,
        kOptClosed = 12,
        kOptIcmpKcp = 14,
        kOptUdpFlag = 15,
        kOptIcmpFlag = 16,
        kOptUdpSessionTag = 17,
    };

    // The relay token as the login gave it: 4 bytes and 12 further bytes,
    // both copied without byte-order conversion.
    struct RelayToken {
        std::array<uint8_t, 4> head{};
        std::array<uint8_t, 12> rest{};
    };
    using SessionId = std::array<uint8_t, 4>;

    enum class Variant { datagram, icmp };

    // Session header of the datagram transports; nullopt (logged) when the
    // length would not fit the 15-bit length field.
    static std::optional<std::vector<uint8_t>> buildSessionHeader(const RelayToken& token,
                                                                  const std::optional<SessionId>& sessionId,
                                                                  std::span<const uint8_t> options,
                                                                  Variant variant);

    // TCP connect variant: option 2 with the IPv4 image of the destination
    // (address in network order, FF FF FF FF when it is not IPv4).
    static std::optional<std::vector<uint8_t>> buildTcpConnectHeader(
        const RelayToken& token, const std::optional<uint32_t>& ipv4NetOrder, uint16_t port,
        const std::optional<SessionId>& sessionId, std::span<const uint8_t> options);

    // The 16-byte IPv4 socket-address image of options 2 and 3.
    static std::array<uint8_t, 16> ipv4SockaddrImage(uint32_t ipv4NetOrder, uint16_t port);

    struct SessionReply {
        uint8_t status = 0;
        SessionId sessionId{};
    };
    // Exactly 14 bytes starting with 5; anything else is not a reply.
    static std::optional<SessionReply> parseSessionReply(std::span<const uint8_t> datagram);
    static std::array<uint8_t, kSessionReplySize> buildSessionReply(uint8_t status,
                                                                    const SessionId& sessionId);
    static std::array<uint8_t, kCloseSignalSize> closeSignal();
    static bool isCloseSignal(std::span<const uint8_t> datagram);

    // Where a data datagram goes (client to relay) or comes from (relay to
    // client). `address` holds 4 bytes for IPv4, 16 for IPv6, network order.
    struct DataAddress {
        bool ipv6 = false;
        uint16_t port = 0;
        std::array<uint8_t, 16> address{};
        size_t addressSize() const { return ipv6 ? 16 : 4; }
        static DataAddress fromIpv4(uint32_t ipv4NetOrder, uint16_t port);
        static DataAddress fromIpv6(const std::array<uint8_t, 16>& address, uint16_t port);
        // The peer a datagram from this address is handed to the input as.
        void toPeer(sockaddr_union& peer) const;
    };
    static size_t dataHeaderSize(bool ipv6) { return ipv6 ? kIpv6DataHeader : kIpv4DataHeader; }
    // Writes the header of an unfragmented datagram (flags 0) into `out`,
    // which holds at least dataHeaderSize() bytes; returns its size.
    static size_t writeDataHeader(const DataAddress& to, uint8_t flags, uint8_t packetId, uint8_t index,
                                  uint8_t* out);

    // Frames a payload for sending: one datagram when it fits the MTU (the
    // header goes into the buffer's head room; buffer_headroom style
    // exceptions propagate), else fragments sharing one packet id taken from
    // `packetCounter`. `send` is called once per datagram, in order.
    using SendFn = std::function<void(BufferPtr&)>;
    static void sendPayload(BufferPtr payload, const DataAddress& to, uint16_t mtu,
                            std::atomic<uint8_t>& packetCounter, const SendFn& send);
    // The same, borrowing the payload: the header is put in front of its
    // content for the send and taken off again. Fragments are built in
    // `scratch` (created on first use), which is cut back and refilled for
    // each one while `send` keeps no reference to it. The first
    // `prefixLength` bytes (a prefix the transport added) do not count
    // towards the MTU when deciding whether the payload goes out whole.
    static void sendPayloadInPlace(const BufferPtr& payload, const DataAddress& to, uint16_t mtu,
                                   std::atomic<uint8_t>& packetCounter, BufferPtr& scratch,
                                   const SendFn& send, size_t prefixLength = 0);

    // XORs byte i of `data` with mask byte i mod 8 (masking and unmasking).
    using Mask = std::array<uint8_t, 8>;
    static void applyMask(uint8_t* data, size_t size, const Mask& mask);

    // DNS to the relay's masquerade port carries the flow's tag in front:
    // 01, the tag's length (low 8 bits), the tag (at most 255 bytes kept).
    static constexpr uint8_t kDnsTagMarker = 1;
    static void prependDnsTag(BufferAllocated& payload, std::string_view tag);
    // The tag and the payload behind it; nullopt when the prefix is missing
    // or runs past the datagram.
    struct DnsTagged {
        std::string_view tag;
        std::span<const uint8_t> payload;
    };
    static std::optional<DnsTagged> splitDnsTag(std::span<const uint8_t> datagram);

    enum class Kind { tooShort, sessionReply, data, invalid };
    struct DataDatagram {
        bool fragment = false;
        bool last = false;
        uint8_t packetId = 0;
        uint8_t index = 0;
        DataAddress source;
        size_t headerSize = 0;
        std::span<const uint8_t> payload;
    };
    // Classifies a received datagram; for `data` fills `out`. The address is
    // read in the layout of the flow (`ipv6Flow`); a header too short for it
    // is invalid. Nothing beyond `datagram` is read.
    static Kind parseDatagram(std::span<const uint8_t> datagram, bool ipv6Flow, DataDatagram& out);

    // Walks an option list; stops at a value that would run past the end.
    using OptionFn = std::function<void(uint8_t type, std::span<const uint8_t> value)>;
    static void walkOptions(std::span<const uint8_t> options, const OptionFn& fn);

    // The options a transport reads for its own settings.
    struct FlowOptions {
        uint16_t mtu = kDefaultMtu;
        std::string endPointType;
        bool kcp = false;
        bool closed = false;
        bool icmpKcp = false;
        std::optional<std::array<uint8_t, 8>> udpSessionTag;
    };
    static FlowOptions readFlowOptions(std::span<const uint8_t> options);
};

}  // namespace hxproxy
