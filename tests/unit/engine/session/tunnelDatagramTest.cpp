/*
 * Checks the TunnelDatagram wire formats byte by byte. The session header is built from a relay
 * token, an optional session id and raw option bytes. The fixed 14-byte session reply and close
 * signal are checked, along with the parsing of received data datagrams. Payloads are sent whole
 * or in fragments at an MTU under a shared packet counter that wraps, either copied or framed in
 * place. The XOR mask, the DNS tag prefix and the option walker are also tested. The helpers build
 * one fixed token and its encoded option, so every expected header can be written out literally.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/session/tunnelDatagram.h"

using namespace hxproxy;
using TD = TunnelDatagram;

namespace {

using Bytes = std::vector<uint8_t>;

// Head A1..A4 and rest B0..BB, the same sixteen bytes tokenOption() spells out in encoded form.
TD::RelayToken token() {
    TD::RelayToken t;
    t.head = {0xA1, 0xA2, 0xA3, 0xA4};
    for (uint8_t i = 0; i < 12; ++i) t.rest[i] = uint8_t(0xB0 + i);
    return t;
}

// Option type 0x01 with length 0x10, followed by the 16 token bytes. That is 18 bytes, and every
// header below counts them in its length field.
Bytes tokenOption() {
    Bytes b = {0x01, 0x10, 0xA1, 0xA2, 0xA3, 0xA4};
    for (uint8_t i = 0; i < 12; ++i) b.push_back(uint8_t(0xB0 + i));
    return b;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

uint32_t ip(const char* text) {
    return inet_addr(text);
}

// Bytes 0, 1, 2 and so on, wrapping at 256, so reassembled fragments can be compared with a fresh
// buffer of the same size.
BufferPtr payloadBuffer(size_t n) {
    BufferPtr b = newBuffer(uint32_t(n));
    for (size_t i = 0; i < n; ++i) b->push_back(uint8_t(i));
    return b;
}

}  // namespace

// After the four fixed leading bytes, bytes 4 and 5 hold 0x80 ORed with the length of everything
// after byte 5. For the plain header that is 0x12 = 18, the token option alone, so the whole
// header is 24 bytes. The icmp variant appends {0x06, 0x00}, which gives 0x14 = 20.
TEST(TunnelDatagram, SessionHeaderForms) {
    const auto plain = TD::buildSessionHeader(token(), std::nullopt, {}, TD::Variant::datagram);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, joined({{0xAE, 0xDB, 0xCB, 0xEC, 0x80, 0x12}, tokenOption()}));
    EXPECT_EQ(plain->size(), 24u);

    const auto icmp = TD::buildSessionHeader(token(), std::nullopt, {}, TD::Variant::icmp);
    EXPECT_EQ(*icmp, joined({{0xAE, 0xDB, 0xCB, 0xEC, 0x80, 0x14}, tokenOption(), {0x06, 0x00}}));

    // Option 7 holds a 16-bit MTU (0x05DC = 1500, as readFlowOptions reads it below), and 0x0B is
    // a one-byte flag.
    const Bytes options = {0x07, 0x02, 0x05, 0xDC, 0x0B, 0x01, 0x01};
    const auto withId =
        TD::buildSessionHeader(token(), TD::SessionId{9, 8, 7, 6}, options, TD::Variant::datagram);
    // 18 token bytes, plus 6 for the session id option (type 9, length 4), plus 7 option bytes,
    // gives 31. The id goes before the caller's options.
    EXPECT_EQ(*withId, joined({{0xAE, 0xDB, 0xCB, 0xEC, 0x80, uint8_t(18 + 6 + 7)},
                            tokenOption(),
                            {0x09, 0x04, 9, 8, 7, 6},
                            options}));
}

// The connect option is type 0x02, length 0x10: bytes 0x00 0x02, the port big-endian (0x01BB =
// 443), a 4-byte IPv4 address and 8 zero bytes. 18 + 18 = 36 = 0x24.
TEST(TunnelDatagram, TcpConnectVariant) {
    const auto v4 = TD::buildTcpConnectHeader(token(), ip("10.1.2.3"), 443, std::nullopt, {});
    EXPECT_EQ(*v4, joined({{0xAE, 0xDB, 0xCB, 0xEC, 0x80, 0x24},
                        tokenOption(),
                        {0x02, 0x10, 0x00, 0x02, 0x01, 0xBB, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}}));
    // With no address the four address bytes are 0xFF and the port is 0x0050 = 80. The length is
    // 36 + 6 + 3 = 45.
    const auto v6 = TD::buildTcpConnectHeader(token(), std::nullopt, 80, TD::SessionId{1, 2, 3, 4},
                                              Bytes{0x0B, 0x01, 0x01});
    EXPECT_EQ(*v6, joined({{0xAE, 0xDB, 0xCB, 0xEC, 0x80, uint8_t(36 + 6 + 3)},
                        tokenOption(),
                        {0x02, 0x10, 0x00, 0x02, 0x00, 0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
                        {0x09, 0x04, 1, 2, 3, 4},
                        {0x0B, 0x01, 0x01}}));
}

// The length field has 15 bits, so at most 0x7FFF. With 18 bytes taken by the token option, 0x7FFF
// - 18 option bytes fit exactly and give bytes 0xFF 0xFF. One more byte makes the builder return
// nothing.
TEST(TunnelDatagram, OverlongOptionListIsRefused) {
    const Bytes huge(0x7FFF - 18 + 1, 0);
    EXPECT_FALSE(TD::buildSessionHeader(token(), std::nullopt, huge, TD::Variant::datagram));
    const Bytes fits(0x7FFF - 18, 0);
    const auto header = TD::buildSessionHeader(token(), std::nullopt, fits, TD::Variant::datagram);
    ASSERT_TRUE(header);
    EXPECT_EQ((*header)[4], 0xFF);
    EXPECT_EQ((*header)[5], 0xFF);
}

TEST(TunnelDatagram, ReplyAndCloseSignal) {
    // A reply is exactly 14 bytes: byte 0 is 5, byte 1 is the status, bytes 2..9 are skipped on
    // parse, and bytes 10..13 are the session id.
    const Bytes reply = {5, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xC1, 0xC2, 0xC3, 0xC4};
    const auto parsed = TD::parseSessionReply(reply);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->status, 0);
    EXPECT_EQ(parsed->sessionId, (TD::SessionId{0xC1, 0xC2, 0xC3, 0xC4}));
    // The built reply zero-fills bytes 2..9.
    const auto built = TD::buildSessionReply(3, {1, 2, 3, 4});
    EXPECT_EQ(Bytes(built.begin(), built.end()), (Bytes{5, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
    // Both 13 and 15 bytes are refused: the length must be exact.
    EXPECT_FALSE(TD::parseSessionReply(Bytes(reply.begin(), reply.end() - 1)));
    Bytes longer = reply;
    longer.push_back(0);
    EXPECT_FALSE(TD::parseSessionReply(longer));

    // A close signal is the reply form with status 0, byte 3 set to 8 and every other byte zero.
    const auto close = TD::closeSignal();
    EXPECT_EQ(Bytes(close.begin(), close.end()), (Bytes{5, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(TD::isCloseSignal(close));
}

TEST(TunnelDatagram, ReceivedDatagramChecks) {
    // A data header is flags, a length byte, packet id, index, then a 2-byte port and an address
    // of 4 or 16 bytes. Length 6 or 18 therefore gives a 10- or 22-byte header. A leading 5 is a
    // reply only at exactly 14 bytes, whatever the status. Flags 4, a length of 128, a length
    // running past the end, or an IPv4 length on an IPv6 flow are all invalid. A header with no
    // payload is still data.
    const struct {
        const char* name;
        Bytes data;
        bool ipv6;
        TD::Kind kind;
    } cases[] = {
        {"9 bytes", Bytes(9, 0), false, TD::Kind::tooShort},
        {"reply", {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, false, TD::Kind::sessionReply},
        {"stop reply", {5, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, false, TD::Kind::sessionReply},
        {"13 bytes starting 5", {5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, TD::Kind::invalid},
        {"15 bytes starting 5", {5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, TD::Kind::invalid},
        {"flags 4", {4, 6, 0, 0, 0, 53, 1, 2, 3, 4}, false, TD::Kind::invalid},
        {"length byte 128", {0, 128, 0, 0, 0, 53, 1, 2, 3, 4}, false, TD::Kind::invalid},
        {"header past end", {0, 7, 0, 0, 0, 53, 1, 2, 3, 4}, false, TD::Kind::invalid},
        {"ipv4 header on ipv6 flow",
         {0, 6, 0, 0, 0, 53, 1, 2, 3, 4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
         true,
         TD::Kind::invalid},
        {"ipv4 data", {0, 6, 0, 0, 0, 53, 1, 2, 3, 4, 0xAA}, false, TD::Kind::data},
        {"ipv4 header only", {0, 6, 0, 0, 0, 53, 1, 2, 3, 4}, false, TD::Kind::data},
    };
    for (const auto& c : cases) {
        TD::DataDatagram d;
        EXPECT_EQ(TD::parseDatagram(c.data, c.ipv6, d), c.kind) << c.name;
    }

    TD::DataDatagram d;
    // Flags 3 set both the fragment bit and the last bit. The port 0x1F90 = 8080 is read
    // big-endian.
    const Bytes v4 = {3, 6, 0x21, 2, 0x1F, 0x90, 10, 0, 0, 1, 0xAA, 0xBB};
    ASSERT_EQ(TD::parseDatagram(v4, false, d), TD::Kind::data);
    EXPECT_TRUE(d.fragment);
    EXPECT_TRUE(d.last);
    EXPECT_EQ(d.packetId, 0x21);
    EXPECT_EQ(d.index, 2);
    EXPECT_EQ(d.source.port, 8080);
    EXPECT_EQ(std::memcmp(d.source.address.data(), "\x0a\x00\x00\x01", 4), 0);
    EXPECT_EQ(Bytes(d.payload.begin(), d.payload.end()), (Bytes{0xAA, 0xBB}));

    // An IPv6 header: length byte 18, 16 address bytes 0..15, then a single payload byte.
    Bytes v6 = {0, 18, 0, 0, 0, 53};
    for (uint8_t i = 0; i < 16; ++i) v6.push_back(i);
    v6.push_back(0x77);
    ASSERT_EQ(TD::parseDatagram(v6, true, d), TD::Kind::data);
    EXPECT_FALSE(d.fragment);
    EXPECT_TRUE(d.source.ipv6);
    EXPECT_EQ(d.source.address[15], 15);
    EXPECT_EQ(d.payload.size(), 1u);
}

TEST(TunnelDatagram, PayloadUpToTheMtuGoesOutWhole) {
    std::atomic<uint8_t> counter{0};
    std::vector<Bytes> sent;
    auto send = [&](BufferPtr& b) { sent.emplace_back(b->c_data(), b->c_data_end()); };
    // A payload exactly the MTU size goes out as one datagram: 10 header bytes plus 100. The port
    // 27015 is 0x6987. An unfragmented send leaves the counter unchanged.
    TD::sendPayload(payloadBuffer(100), TD::DataAddress::fromIpv4(ip("1.2.3.4"), 27015), 100, counter, send);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 10), (Bytes{0, 6, 0, 0, 0x69, 0x87, 1, 2, 3, 4}));
    EXPECT_EQ(sent[0].size(), 110u);
    EXPECT_EQ(counter.load(), 0);

    std::array<uint8_t, 16> v6{};
    v6[15] = 1;
    sent.clear();
    // The IPv6 framing is 22 header bytes plus 3 payload bytes, 25 in all.
    TD::sendPayload(payloadBuffer(3), TD::DataAddress::fromIpv6(v6, 53), 1500, counter, send);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 25u);
    EXPECT_EQ(sent[0][1], 18);
}

TEST(TunnelDatagram, LargerPayloadIsFragmentedAndReassembles) {
    // Starting at 255 checks that the packet id wraps. 101 bytes at MTU 100 split into 100 + 1,
    // with flags 1 then 3, packet id 255 and indexes 0 and 1. Afterwards the counter reads 0.
    std::atomic<uint8_t> counter{255};
    std::vector<Bytes> sent;
    auto send = [&](BufferPtr& b) { sent.emplace_back(b->c_data(), b->c_data_end()); };
    const auto to = TD::DataAddress::fromIpv4(ip("1.2.3.4"), 80);
    TD::sendPayload(payloadBuffer(101), to, 100, counter, send);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 4), (Bytes{1, 6, 255, 0}));
    EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 4), (Bytes{3, 6, 255, 1}));
    EXPECT_EQ(sent[0].size(), 110u);
    EXPECT_EQ(sent[1].size(), 11u);
    EXPECT_EQ(counter.load(), 0);  // wrapped

    sent.clear();
    // 1000 bytes at MTU 300 give pieces of 300, 300, 300 and 100, all sharing the packet id 0 that
    // the counter reached above. Parsing each piece and joining the payloads restores the original
    // bytes.
    TD::sendPayload(payloadBuffer(1000), to, 300, counter, send);
    ASSERT_EQ(sent.size(), 4u);
    Bytes joined;
    for (size_t i = 0; i < sent.size(); ++i) {
        TD::DataDatagram d;
        ASSERT_EQ(TD::parseDatagram(sent[i], false, d), TD::Kind::data);
        EXPECT_EQ(d.packetId, 0);
        EXPECT_EQ(d.index, i);
        EXPECT_EQ(d.last, i == 3);
        joined.insert(joined.end(), d.payload.begin(), d.payload.end());
    }
    BufferPtr original = payloadBuffer(1000);
    EXPECT_EQ(joined, Bytes(original->c_data(), original->c_data_end()));

    // An MTU of 0 falls back to the default instead of looping forever.
    sent.clear();
    // Two datagrams for 1501 bytes show that the fallback MTU is below 1501.
    TD::sendPayload(payloadBuffer(1501), to, 0, counter, send);
    EXPECT_EQ(sent.size(), 2u);
}

TEST(TunnelDatagram, InPlaceFramingPutsTheViewBackAndReusesOneFragmentBuffer) {
    std::atomic<uint8_t> counter{0};
    BufferPtr scratch;
    std::vector<Bytes> sent;
    std::vector<const uint8_t*> storage;
    auto send = [&](BufferPtr& b) {
        sent.emplace_back(b->c_data(), b->c_data_end());
        storage.push_back(b->c_data());
    };
    const auto to = TD::DataAddress::fromIpv4(ip("1.2.3.4"), 80);
    BufferPtr payload = payloadBuffer(250);
    const size_t offset = payload->offset();
    // 250 bytes at MTU 100 make three fragments. A sender that does not keep the buffer lets the
    // same scratch storage carry each one. The payload's offset and size come back unchanged.
    TD::sendPayloadInPlace(payload, to, 100, counter, scratch, send);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(storage[0], storage[2]) << "one buffer for every fragment";
    EXPECT_EQ(payload->offset(), offset);
    EXPECT_EQ(payload->size(), 250u);

    // A sender that keeps a fragment gets a fresh buffer for the next one.
    sent.clear();
    // Holding a BufferPtr in kept keeps the scratch in use, so the next fragment gets a new
    // buffer. The fragment header {3, 6, 1, 2} shows packet id 1, since the previous fragmented
    // send used 0.
    std::vector<BufferPtr> kept;
    TD::sendPayloadInPlace(payload, to, 100, counter, scratch, [&](BufferPtr& b) {
        kept.push_back(b);
        sent.emplace_back(b->c_data(), b->c_data_end());
    });
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_NE(kept[0].get(), kept[1].get());
    EXPECT_EQ(Bytes(sent[2].begin(), sent[2].begin() + 4), (Bytes{3, 6, 1, 2}));

    // Whole: framed in the head room, then taken off again, even on a throw.
    sent.clear();
    // A payload that fits is framed in its own head room. The 10-byte header ends exactly where
    // the payload's data begins, and the offset is restored even when the sender throws.
    TD::sendPayloadInPlace(payload, to, 1500, counter, scratch, send);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(storage.back() + 10, payload->c_data()) << "no copy";
    EXPECT_THROW(TD::sendPayloadInPlace(payload, to, 1500, counter, scratch,
                                        [](BufferPtr&) { throw std::runtime_error("gone"); }),
                 std::runtime_error);
    EXPECT_EQ(payload->offset(), offset);

    // A prefix the transport added does not count towards the MTU.
    sent.clear();
    // The tag adds 4 bytes (1, 2, 'E', 'U') to a 100-byte payload. The trailing argument 4 leaves
    // those bytes out of the MTU check, so 104 bytes still go out whole.
    BufferPtr exact = payloadBuffer(100);
    TD::prependDnsTag(*exact, "EU");
    TD::sendPayloadInPlace(exact, to, 100, counter, scratch, send, 4);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin() + 10, sent[0].begin() + 14), (Bytes{1, 2, 'E', 'U'}));
}

TEST(TunnelDatagram, MaskAndDnsTag) {
    // Mask byte i % 8 is XORed into byte i. Lengths 0, 1, 7, 8, 9 and 1500 cover empty, partial,
    // exact and multi-cycle cases, and a second pass restores the data.
    const TD::Mask mask = {1, 2, 3, 4, 5, 6, 7, 0x80};
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(1500)}) {
        Bytes data(n, 0xFF);
        TD::applyMask(data.data(), data.size(), mask);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(data[i], uint8_t(0xFF ^ mask[i % 8])) << n << " " << i;
        TD::applyMask(data.data(), data.size(), mask);
        EXPECT_EQ(data, Bytes(n, 0xFF));
    }
    // A tag is the byte 1, a length byte, then the tag, and the rest is payload.
    const Bytes tagged = {1, 3, 'a', 'b', 'c', 9, 9};
    const auto split = TD::splitDnsTag(tagged);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->tag, "abc");
    EXPECT_EQ(split->payload.size(), 2u);
    // Refused when the claimed length runs past the end, when the first byte is not 1, or when the
    // length byte is missing.
    EXPECT_FALSE(TD::splitDnsTag(Bytes{1, 4, 'a', 'b', 'c'}));
    EXPECT_FALSE(TD::splitDnsTag(Bytes{2, 0}));
    EXPECT_FALSE(TD::splitDnsTag(Bytes{1}));
    // A 300-character tag is cut to 255, the largest value the length byte holds, so the size is 1
    // payload byte plus 2 plus 255.
    BufferPtr long_ = payloadBuffer(1);
    TD::prependDnsTag(*long_, std::string(300, 'x'));
    EXPECT_EQ(long_->size(), 1u + 2 + 255);
    EXPECT_EQ((*long_)[1], 255);
}

TEST(TunnelDatagram, NoHeadRoomRaisesTheBufferException) {
    // Written directly, this buffer has no room ahead of its data for the 10-byte header, so
    // sendPayload raises BufferException.
    BufferPtr bare = BufferAllocated::create(16, 0);
    bare->write(reinterpret_cast<const uint8_t*>("abc"), 3);
    std::atomic<uint8_t> counter{0};
    EXPECT_THROW(TD::sendPayload(bare, TD::DataAddress::fromIpv4(0, 1), 1500, counter, [](BufferPtr&) {}),
                 BufferException);
}

TEST(TunnelDatagram, OptionWalkAndFlowOptions) {
    // Options 7 (MTU 0x04B0 = 1200), 10 ("cn2"), 11, 12 and 14 (one-byte flags), 0x63 (empty and
    // unknown), 17 (an 8-byte session tag), then 7 again with a length of 9.
    const Bytes options = {0x07, 0x02, 0x04, 0xB0, 0x0A, 0x03, 'c',  'n',  '2',  0x0B, 0x01,
                           0x01, 0x0C, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x63, 0x00, 0x11, 0x08,
                           1,    2,    3,    4,    5,    6,    7,    8,    0x07, 0x09, 0x00};
    // The truncated trailing option 7 is never read, so the MTU stays at 1200.
    const auto flow = TD::readFlowOptions(options);
    EXPECT_EQ(flow.mtu, 1200);
    EXPECT_EQ(flow.endPointType, "cn2");
    EXPECT_TRUE(flow.kcp);
    EXPECT_TRUE(flow.closed);
    EXPECT_TRUE(flow.icmpKcp);
    ASSERT_TRUE(flow.udpSessionTag);
    EXPECT_EQ((*flow.udpSessionTag)[7], 8);

    std::vector<uint8_t> types;
    TD::walkOptions(options, [&](uint8_t type, std::span<const uint8_t>) { types.push_back(type); });
    // The last option claims 9 bytes with 1 left: the walk stops before it.
    EXPECT_EQ(types, (std::vector<uint8_t>{7, 10, 11, 12, 14, 0x63, 17}));
    // With no options the MTU is 1500.
    EXPECT_EQ(TD::readFlowOptions({}).mtu, 1500);
}
