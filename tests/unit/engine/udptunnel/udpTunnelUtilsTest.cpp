/*
 * Tests the udpTunnelUtils packet helpers. getID reads a big-endian 16-bit id from a tunnel
 * packet, and setID or setIDInPlace writes or inserts one. isConnectAccepted and isCloseRequest
 * read a relay's scrambled DataAck answer, and further helpers build control and ping packets and
 * copy buffers. The local helpers turn byte vectors into buffers and back, so each case starts
 * from a fresh buffer. Many tests feed setID's output back through getID, so both must agree on
 * every offset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/scramblePayload.h"
#include "engine/udptunnel/udpTunnelUtils.h"
#include "proto/dataChannel.pb.h"

using namespace hxproxy;
namespace utu = hxproxy::udpTunnelUtils;

namespace {

using Bytes = std::vector<uint8_t>;

// Allocates exactly the byte count and writes the bytes in, so size() equals bytes.size() and
// nothing is left over for the parsers to read.
BufferPtr bufferOf(const Bytes& bytes) {
    BufferPtr b = newBuffer(static_cast<uint32_t>(bytes.size()));
    b->write(bytes.data(), bytes.size());
    return b;
}

// Copies only the readable bytes, from c_data() through size(), so bytes a parser has consumed
// drop out of the comparison.
Bytes bytesOf(const BufferPtr& b) {
    return Bytes(b->c_data(), b->c_data() + b->size());
}

// n bytes: b0, then 0x10, 0x11, ... so that every offset is recognisable.
Bytes packet(uint8_t b0, size_t n) {
    // Byte i is 0x10 + i, so a two-byte read at offset k gives a distinct value; offset 7, for
    // example, gives 0x1718, and reading the wrong offset fails the comparison.
    Bytes p(n);
    if (n) p[0] = b0;
    for (size_t i = 1; i < n; ++i) p[i] = static_cast<uint8_t>(0x10 + i);
    return p;
}

// Big-endian read: bytes {0x12, 0x34} at `at` give 0x1234, the same order getID is expected to
// use.
uint16_t idAt(const Bytes& p, size_t at) {
    return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}

// A six-byte header: three fixed bytes, the type, and the payload length high byte first; a 3-byte
// payload gives 0x00 0x03. Only 16 bits of the length are kept.
Bytes hopFrame(uint8_t type, const Bytes& payload) {
    Bytes f = {0x00,
               0xAE,
               0xDB,
               type,
               static_cast<uint8_t>(payload.size() >> 8),
               static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A relay answer: a scrambled hop frame around a DataAck.
Bytes answer(std::optional<DataChannelProtocol::ServerErrorCode> code, uint8_t type = 4) {
    // kcp_conv is always set, so the DataAck body is not empty even when no error code is given.
    // scramblePayload is then run over the whole frame.
    DataChannelProtocol::DataAck ack;
    if (code) ack.mutable_error_message()->set_code(*code);
    ack.mutable_data_option()->set_kcp_conv(99);
    const std::string body = ack.SerializeAsString();
    Bytes frame = hopFrame(type, Bytes(body.begin(), body.end()));
    scramblePayload(std::span<uint8_t>(frame.data(), frame.size()));
    return frame;
}

}  // namespace

// A first byte of 0x89 with nine or more bytes is a control packet. The id is read from offsets
// 7-8, and a new buffer holding only the bytes from offset 9 on (the hop frame) is returned.
TEST(UdpTunnelGetId, ControlPacketGivesTheHopFrameAlone) {
    const Bytes frame = hopFrame(7, {1, 2, 3});
    Bytes p = {0x89, 9, 9, 9, 9, 9, 9, 0x12, 0x34};
    p.insert(p.end(), frame.begin(), frame.end());
    BufferPtr in = bufferOf(p);
    uint16_t id = 0;
    bool control = false;
    BufferPtr out = utu::getID(in, id, control);
    ASSERT_TRUE(out);
    EXPECT_EQ(id, 0x1234);
    EXPECT_TRUE(control);
    EXPECT_EQ(bytesOf(out), frame);

    // With exactly nine bytes there is nothing after the id, and getID still returns a non-null
    // buffer of size zero.
    BufferPtr bare = bufferOf({0x89, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD});
    out = utu::getID(bare, id, control);
    ASSERT_TRUE(out) << "nine bytes: an empty buffer, not an empty result";
    EXPECT_EQ(out->size(), 0u);
    EXPECT_EQ(id, 0xABCD);
}

// Short form with first byte 0x05: sub-flag 0x80 in byte 1 puts the id at offset 3, while 0x40 or
// 0x20 put it at offset 2. The caller's buffer object itself is returned, unconsumed.
TEST(UdpTunnelGetId, ShortFormReturnsTheSamePacket) {
    BufferPtr in = bufferOf({0x05, 0x80, 0x00, 0x12, 0x34, 0xEE});
    auto* raw = in.get();
    uint16_t id = 0;
    bool control = true;
    BufferPtr out = utu::getID(in, id, control);
    ASSERT_TRUE(out);
    EXPECT_EQ(out.get(), raw);
    EXPECT_EQ(id, 0x1234);
    EXPECT_FALSE(control) << "cleared on entry";
    EXPECT_EQ(out->size(), 6u) << "header and id stay";

    in = bufferOf({0x05, 0x40, 0x12, 0x34});
    ASSERT_TRUE(utu::getID(in, id, control));
    EXPECT_EQ(id, 0x1234);
    in = bufferOf({0x05, 0x20, 0x56, 0x78});
    ASSERT_TRUE(utu::getID(in, id, control));
    EXPECT_EQ(id, 0x5678);
}

TEST(UdpTunnelGetId, PacketsWithoutAnIdGiveNothing) {
    // Each case fails: too short for its id slot, no sub-flag, a ping echo, a bare hop frame, or
    // long and control forms under nine bytes. id keeps its old value, control ends false and the
    // caller's pointer stays set.
    const std::vector<Bytes> cases = {
        {},
        {0x05},
        {0x05, 0x00, 0xAA, 0xBB, 0xCC, 0xDD},        // no sub-flag, no long form
        {0x05, 0x80, 0x00, 0x12},                    // short of the id at offset 3
        {0x05, 0x40, 0x12},                          // short of the id at offset 2
        {0x0C, 0x80, 0x00, 0x01, 0x02, 0x03, 0x04},  // ping echo
        hopFrame(7, {1, 2, 3, 4}),                   // hop frame
        {0x81, 1, 2, 3, 4, 5, 6, 7},                 // long form, 8 bytes
        {0x89, 1, 2, 3, 4, 5, 6, 7},                 // control header cut short
    };
    for (const Bytes& c : cases) {
        BufferPtr in = bufferOf(c);
        uint16_t id = 0xBEEF;
        bool control = true;
        EXPECT_FALSE(utu::getID(in, id, control)) << ::testing::PrintToString(c);
        EXPECT_EQ(id, 0xBEEF) << "left as it was";
        EXPECT_FALSE(control);
        EXPECT_TRUE(in) << "the caller keeps its packet";
    }
    // A null buffer is refused as well.
    BufferPtr none;
    uint16_t id = 0;
    bool control = false;
    EXPECT_FALSE(utu::getID(none, id, control));
}

// Long form: the first line whose flags are present and whose length fits.
TEST(UdpTunnelGetId, LongFormIdOffsets) {
    // The cases give long-form offsets of 7, plus 2 for flag 0x20, 4 for 0x40 and 12 for 0x02. For
    // 0x81|0x62 with 27 bytes: 7+2+4+12 = 25. With 26 bytes, 25 plus the two id bytes no longer
    // fits, and 7+2+4 = 13 is used; with 14 bytes that falls to 11, and with 12 bytes to 9.
    struct Case {
        uint8_t flags;
        size_t n;
        size_t offset;
    };
    const Case cases[] = {
        {0x81, 9, 7},          {0x81 | 0x20, 11, 9},
        {0x81 | 0x40, 13, 11}, {0x81 | 0x60, 15, 13},
        {0x81 | 0x02, 21, 19}, {0x81 | 0x22, 23, 21},
        {0x81 | 0x42, 25, 23}, {0x81 | 0x62, 27, 25},
        {0x81 | 0x62, 26, 13}, {0x81 | 0x40, 10, 7},
        {0x81 | 0x02, 20, 7},  {0x81 | 0x62, 14, 11},
        {0x81 | 0x62, 12, 9},  {0x85, 9, 7} /* short flag, b1 lacks sub-flags */,
    };
    // packet() puts the flags in byte 0 and recognisable bytes after it, so idAt(p, offset) is the
    // value the id must take.
    for (const Case& c : cases) {
        const Bytes p = packet(c.flags, c.n);
        BufferPtr in = bufferOf(p);
        uint16_t id = 0;
        bool control = false;
        BufferPtr out = utu::getID(in, id, control);
        ASSERT_TRUE(out) << std::hex << int(c.flags) << " n=" << std::dec << c.n;
        EXPECT_EQ(id, idAt(p, c.offset)) << std::hex << int(c.flags) << " n=" << std::dec << c.n;
        EXPECT_FALSE(control);
    }
}

// setID wraps a hop frame of at least seven bytes in a nine-byte control header: 0x89 in byte 0
// and the id in bytes 7-8. A 7-byte frame therefore becomes 16 bytes. A payload-less six-byte
// frame, and one whose third byte differs, are refused.
TEST(UdpTunnelSetId, HopFramesGetTheControlHeader) {
    BufferPtr six = bufferOf(hopFrame(7, {}));
    EXPECT_FALSE(utu::setID(six, 1)) << "header only";
    BufferPtr notHop = bufferOf({0x00, 0xAE, 0xDC, 7, 0, 1, 9});
    EXPECT_FALSE(utu::setID(notHop, 1));

    const Bytes frame = hopFrame(7, {0x42});
    BufferPtr seven = bufferOf(frame);
    BufferPtr out = utu::setID(seven, 0x0102);
    ASSERT_TRUE(out);
    const Bytes o = bytesOf(out);
    ASSERT_EQ(o.size(), 16u);
    EXPECT_EQ(o[0], 0x89);
    EXPECT_EQ(idAt(o, 7), 0x0102);
    EXPECT_EQ(Bytes(o.begin() + 9, o.end()), frame);

    // getID on the result recovers the id, the control flag and the original frame unchanged, so
    // the two functions invert each other.
    uint16_t id = 0;
    bool control = false;
    BufferPtr back = utu::getID(out, id, control);
    ASSERT_TRUE(back);
    EXPECT_TRUE(control);
    EXPECT_EQ(id, 0x0102);
    EXPECT_EQ(bytesOf(back), frame);
}

// With no id slot, setID sets bit 0x01 in the first byte and inserts the id where getID reads it:
// offset 2 for 0x20, 3 for 0x80, 7 for long form, 9 for 0xA0. It returns a new buffer and leaves
// the input's bytes unchanged.
TEST(UdpTunnelSetId, InsertsAnIdWhereThereIsNoSlot) {
    struct Case {
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {{0x04, 0x20, 0xAA, 0xBB}, {0x05, 0x20, 0x00, 0x07, 0xAA, 0xBB}},
        {{0x04, 0x80, 0xCC, 0xAA}, {0x05, 0x80, 0xCC, 0x00, 0x07, 0xAA}},
        {{0x04, 0x40}, {0x05, 0x40, 0x00, 0x07}},
        {{0x80, 1, 2, 3, 4, 5, 6, 0xEE}, {0x81, 1, 2, 3, 4, 5, 6, 0x00, 0x07, 0xEE}},
        // 0x01 present but too short for its slot: a second id goes in.
        {{0x81, 1, 2, 3, 4, 5, 6, 0xEE}, {0x81, 1, 2, 3, 4, 5, 6, 0x00, 0x07, 0xEE}},
        {{0xA0, 1, 2, 3, 4, 5, 6, 7, 8}, {0xA1, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x07}},
    };
    for (const Case& c : cases) {
        BufferPtr in = bufferOf(c.in);
        BufferPtr out = utu::setID(in, 7);
        ASSERT_TRUE(out) << ::testing::PrintToString(c.in);
        EXPECT_EQ(bytesOf(out), c.out) << ::testing::PrintToString(c.in);
        EXPECT_EQ(bytesOf(in), c.in) << "the caller's packet is unchanged";
    }
}

// For each header length h, the id lands at offset h, the bytes from h onward move back by two,
// and 0x01 is or-ed into the first byte. A 0x80 packet of only 6 bytes is shorter than its 7-byte
// header and is refused.
TEST(UdpTunnelSetId, LongFormHeaderLengths) {
    const std::pair<uint8_t, size_t> cases[] = {
        {0x80, 7}, {0xA0, 9}, {0xC0, 11}, {0xE0, 13}, {0x82, 19}, {0xA2, 21}, {0xC2, 23}, {0xE2, 25},
    };
    for (const auto& [flags, h] : cases) {
        const Bytes p = packet(flags, h + 3);
        BufferPtr in = bufferOf(p);
        BufferPtr out = utu::setID(in, 0x4321);
        ASSERT_TRUE(out) << std::hex << int(flags);
        const Bytes o = bytesOf(out);
        ASSERT_EQ(o.size(), p.size() + 2);
        EXPECT_EQ(o[0], flags | 0x01);
        EXPECT_EQ(idAt(o, h), 0x4321) << std::hex << int(flags);
        EXPECT_EQ(Bytes(o.begin() + h + 2, o.end()), Bytes(p.begin() + h, p.end()));

        uint16_t id = 0;
        bool control = false;
        ASSERT_TRUE(utu::getID(out, id, control));
        EXPECT_EQ(id, 0x4321);
    }
    BufferPtr tooShort = bufferOf(packet(0x80, 6));
    EXPECT_FALSE(utu::setID(tooShort, 1));
}

// When the slot already exists, the id is written into the caller's buffer itself. setID then
// returns a distinct buffer object holding the same bytes, at the same size. In the 0x89 case the
// control id is overwritten.
TEST(UdpTunnelSetId, WritesIntoAnExistingSlotAndReturnsACopy) {
    const Bytes cases[] = {
        {0x05, 0x80, 0xCC, 0x00, 0x00, 0xAA},
        {0x05, 0x20, 0x00, 0x00, 0xAA},
        packet(0x81, 12),
        packet(0xE3, 30),
        {0x89, 0, 0, 0, 0, 0, 0, 0x11, 0x11, 0x00, 0xAE, 0xDB, 7, 0, 0},  // overwrites the control id
    };
    for (const Bytes& c : cases) {
        BufferPtr in = bufferOf(c);
        BufferPtr out = utu::setID(in, 0x0A0B);
        ASSERT_TRUE(out) << ::testing::PrintToString(c);
        EXPECT_NE(out.get(), in.get());
        EXPECT_EQ(bytesOf(out), bytesOf(in)) << "the id went into the caller's packet too";
        EXPECT_EQ(out->size(), c.size());
        uint16_t id = 0;
        bool control = false;
        ASSERT_TRUE(utu::getID(out, id, control));
        EXPECT_EQ(id, 0x0A0B);
    }
}

// Unknown first bytes, a short form without a sub-flag, one-byte packets, an empty packet and a
// null buffer all give null.
TEST(UdpTunnelSetId, UnknownPacketsGiveNothing) {
    const Bytes cases[] = {{}, {0x10, 1, 2, 3}, {0x01, 1, 2, 3}, {0x04, 0x00, 1, 2}, {0x04}, {0x00}};
    for (const Bytes& c : cases) {
        BufferPtr in = bufferOf(c);
        EXPECT_FALSE(utu::setID(in, 1)) << ::testing::PrintToString(c);
    }
    BufferPtr none;
    EXPECT_FALSE(utu::setID(none, 1));
}

// Only SEC_SUCCESS counts as accepted and only SEC_CLOSE as a close request. Type 9 in the hop
// header is accepted like type 4. Deny, a missing error message, an overlong declared length, an
// unparsable body, a cut header or a wrong first byte give false to both.
TEST(UdpTunnelAnswers, ConnectAcceptedAndCloseRequest) {
    struct Case {
        const char* what;
        Bytes frame;
        bool accepted;
        bool close;
    };
    Bytes longer = answer(DataChannelProtocol::SEC_SUCCESS);
    // Byte 5 is the low byte of the declared length; adding one claims a byte the frame does not
    // hold.
    longer[5] = static_cast<uint8_t>(longer[5] + 1);  // declares one byte more than is there
    Bytes garbage = hopFrame(9, {0xFF, 0xFF, 0xFF});
    const Case cases[] = {
        {"success", answer(DataChannelProtocol::SEC_SUCCESS), true, false},
        {"success, unscrambled type", answer(DataChannelProtocol::SEC_SUCCESS, 9), true, false},
        {"close", answer(DataChannelProtocol::SEC_CLOSE), false, true},
        {"deny", answer(DataChannelProtocol::SEC_SERVER_DENY), false, false},
        {"no error message", answer(std::nullopt), false, false},
        {"declared length beyond the bytes", longer, false, false},
        {"unparsable DataAck", garbage, false, false},
        {"header cut", {0x00, 0xAE, 0xDB, 4, 0}, false, false},
        {"not a hop frame", {0x01, 0xAE, 0xDB, 4, 0, 0}, false, false},
    };
    for (const Case& c : cases) {
        // Each call gets its own copy, because isCloseRequest consumes the hop header from the
        // buffer it is given.
        BufferPtr forAccept = bufferOf(c.frame);
        EXPECT_EQ(utu::isConnectAccepted(forAccept), c.accepted) << c.what;
        BufferPtr forClose = bufferOf(c.frame);
        EXPECT_EQ(utu::isCloseRequest(forClose), c.close) << c.what;
    }
    // A recognised close leaves the buffer 6 bytes shorter, positioned at the DataAck body.
    BufferPtr close = bufferOf(answer(DataChannelProtocol::SEC_CLOSE));
    const size_t before = close->size();
    ASSERT_TRUE(utu::isCloseRequest(close));
    EXPECT_EQ(close->size(), before - 6) << "the hop header is consumed";
    BufferPtr none;
    EXPECT_FALSE(utu::isConnectAccepted(none));
    EXPECT_FALSE(utu::isCloseRequest(none));
}

// The control packet is a hop frame of type 7 with a plain header and the length high byte first.
// The payload after it is scrambled, and running scramblePayload over the frame again makes it
// parse as the original DataOption.
TEST(UdpTunnelControl, BuildsAScrambledConnectRequest) {
    DataChannelProtocol::DataOption option;
    option.set_kcp_tunnel_on(true);
    option.set_kcp_conv(0x01020304);
    const std::string serialized = option.SerializeAsString();
    BufferPtr frame = utu::buildControlPacket(serialized);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), serialized.size() + 6);
    Bytes f = bytesOf(frame);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6),
              (Bytes{0x00, 0xAE, 0xDB, 0x07, 0x00, static_cast<uint8_t>(serialized.size())}));
    EXPECT_NE(std::string(f.begin() + 6, f.end()), serialized) << "the payload is scrambled";
    scramblePayload(std::span<uint8_t>(f.data(), f.size()));
    DataChannelProtocol::DataOption back;
    ASSERT_TRUE(back.ParseFromArray(f.data() + 6, static_cast<int>(f.size() - 6)));
    EXPECT_TRUE(back.kcp_tunnel_on());
    EXPECT_EQ(back.kcp_conv(), 0x01020304u);

    // An empty payload gives the six header bytes with length 0. 70000 bytes do not fit the
    // two-byte length, so a BufferException is thrown.
    BufferPtr empty = utu::buildControlPacket("");
    EXPECT_EQ(bytesOf(empty), (Bytes{0x00, 0xAE, 0xDB, 0x07, 0x00, 0x00}));
    EXPECT_THROW(utu::buildControlPacket(std::string(70000, 'x')), BufferException);
}

// With the clock manual, 1024 ticks advance nowMs by exactly 1000. The ping is 7 bytes starting
// 0x8C 0x80. parsePingEcho on it returns the send time it carries.
TEST(UdpTunnelPing, BuildAndParse) {
    AsioClock::setManual(true);
    AsioClock::advance(TimeType(5 * 1024));
    const uint32_t now = utu::nowMs();
    BufferPtr ping = utu::buildPingPacket();
    AsioClock::advance(TimeType(1024));
    EXPECT_EQ(utu::nowMs() - now, 1000u) << "the engine's steady clock, in milliseconds";
    AsioClock::setManual(false);
    ASSERT_TRUE(ping);
    const Bytes p = bytesOf(ping);
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(p[0], 0x8C);
    EXPECT_EQ(p[1], 0x80);
    uint32_t sent = 0;
    ASSERT_TRUE(utu::parsePingEcho(ping, sent));
    EXPECT_EQ(sent, now);

    struct Case {
        Bytes echo;
        bool ok;
    };
    // Echoes are accepted with first byte 0x04 or 0x8C, sub-flag 0x80 and four time bytes at
    // offsets 3-6, read high byte first (0xDEADBEEF here); trailing bytes are allowed. Six bytes,
    // first byte 0x08 and sub-flag 0x40 are refused.
    const Case cases[] = {
        {{0x04, 0x80, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF}, true},
        {{0x8C, 0x80, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3}, true},
        {{0x04, 0x80, 0xFF, 0xDE, 0xAD, 0xBE}, false},
        {{0x08, 0x80, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}, false},
        {{0x04, 0x40, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}, false},
    };
    for (const Case& c : cases) {
        uint32_t t = 7;
        EXPECT_EQ(utu::parsePingEcho(bufferOf(c.echo), t), c.ok) << ::testing::PrintToString(c.echo);
        if (c.ok) {
            EXPECT_EQ(t, 0xDEADBEEFu);
        }
    }
    uint32_t t = 0;
    EXPECT_FALSE(utu::parsePingEcho(BufferPtr{}, t));
}

// The copy is a separate buffer with the same bytes and some headroom before them; a null input
// gives null.
TEST(UdpTunnelCopy, CopiesTheBytes) {
    BufferPtr in = bufferOf({1, 2, 3});
    BufferPtr out = utu::copyPacket(in);
    ASSERT_TRUE(out);
    EXPECT_NE(out.get(), in.get());
    EXPECT_EQ(bytesOf(out), bytesOf(in));
    EXPECT_GT(out->headroom(), 0u) << "room for a header in front";
    EXPECT_FALSE(utu::copyPacket(BufferPtr{}));
}

TEST(UdpTunnelSetId, InPlaceGivesTheSameBytesAsTheCopy) {
    // Every first byte, a few lengths: where setIDInPlace takes a packet its
    // bytes equal setID's; it leaves hop frames and refusals to setID.
    for (unsigned b0 = 0; b0 < 256; ++b0) {
        // Lengths cover the short-form and long-form thresholds, and b1 is varied over no
        // sub-flag, 0x20 and 0x80.
        for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(7), size_t(9), size_t(12),
                         size_t(26), size_t(40)}) {
            for (uint8_t b1 : {uint8_t(0x00), uint8_t(0x20), uint8_t(0x80)}) {
                Bytes p = packet(uint8_t(b0), n);
                if (n > 1) p[1] = b1;
                BufferPtr forCopy = bufferOf(p);
                const BufferPtr expected = utu::setID(forCopy, 0xBEEF);
                BufferPtr inPlace = bufferOf(p);
                if (utu::setIDInPlace(inPlace, 0xBEEF)) {
                    ASSERT_TRUE(expected) << b0 << " n=" << n;
                    EXPECT_EQ(bytesOf(inPlace), bytesOf(expected)) << b0 << " n=" << n << " b1=" << int(b1);
                } else {
                    // When setIDInPlace refuses, the buffer is untouched, and setID either refuses
                    // too or the first byte is 0.
                    EXPECT_EQ(bytesOf(inPlace), p);
                    EXPECT_TRUE(!expected || b0 == 0) << b0 << " n=" << n << " b1=" << int(b1);
                }
            }
        }
    }
    // Without head room an insertion is left to setID.
    Bytes c0 = packet(0xC0, 20);
    // Created with zero headroom, so an insertion cannot grow in front. setIDInPlace refuses and
    // leaves every byte as it was.
    BufferPtr tight = BufferAllocated::create(c0.size(), 0);
    tight->write(c0.data(), c0.size());
    EXPECT_FALSE(utu::setIDInPlace(tight, 1));
    EXPECT_EQ(bytesOf(tight), c0);
}
