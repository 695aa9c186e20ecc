/*
 * Tests for hop frames, multi-link headers, link-frame classification and length-prefixed stream
 * records. Most cases build bytes with HopFrame::build or encode, then parse or decode them back,
 * so each test checks a round trip as well as a fixed byte layout. The cases that pass true to
 * parse show that it descrambles the frame's payload in place: bytes after the frame and
 * incomplete input stay unchanged.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/multi_hop_session/hopFrame.h"
#include "engine/udptunnel/pbOptionInfo.h"
#include "engine/common/scramblePayload.h"
#include "proto/dataChannel.pb.h"

using namespace hxproxy;

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given into one new vector.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies only the readable span of the buffer, from c_data to c_data_end.
Bytes contentOf(const BufferPtr& b) {
    return Bytes(b->c_data(), b->c_data_end());
}

// build returns null for a payload it refuses, and this helper dereferences the result, so callers
// pass only small payloads.
Bytes frameBytes(const Bytes& payload, uint8_t type) {
    return contentOf(HopFrame::build(payload, type));
}

}  // namespace

TEST(HopFrame, ConnectFrameInClearAndScrambled) {
    PbOptionInfo option;
    option.seal();
    const std::string payload = option.serialize();  // 68 01

    BufferPtr clear = HopFrame::build(payload, HopFrame::kTypeClear);
    ASSERT_TRUE(clear);
    // The clear frame is a six-byte header (three fixed bytes, the type 0x01, then the big-endian
    // length 0x0002), followed by the payload unchanged.
    EXPECT_EQ(contentOf(clear), (Bytes{0x00, 0xAE, 0xDB, 0x01, 0x00, 0x02, 0x68, 0x01}));

    BufferPtr scrambled = HopFrame::build(payload, HopFrame::kTypeScrambled);
    Bytes wire = contentOf(scrambled);
    // Scrambling keeps the header readable, with the type set to 7, and alters only the payload
    // bytes after it.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), (Bytes{0x00, 0xAE, 0xDB, 0x07, 0x00, 0x02}));
    EXPECT_NE(Bytes(wire.begin() + 6, wire.end()), (Bytes{0x68, 0x01}));

    HopFrame::View view;
    // Parsing with true restores the payload, so the view shows the original 68 01 again.
    ASSERT_EQ(HopFrame::parse(wire, true, view), HopFrame::Status::ok);
    EXPECT_EQ(view.type, 7);
    EXPECT_EQ(Bytes(view.payload.begin(), view.payload.end()), (Bytes{0x68, 0x01}));
}

TEST(HopFrame, ReceivedTypesAndIncompleteFrames) {
    const Bytes payload = {0x0A, 0x02, 0x08, 0x02, 0x55};
    // Type 4 is descrambled like 7; type 2 passes unchanged.
    for (uint8_t type : {4, 7}) {
        Bytes wire = frameBytes(payload, type);
        HopFrame::View v;
        ASSERT_EQ(HopFrame::parse(wire, true, v), HopFrame::Status::ok);
        EXPECT_EQ(Bytes(v.payload.begin(), v.payload.end()), payload) << int(type);
    }
    // This type 2 frame is built by hand, and its length field 0x0005 matches the five payload
    // bytes.
    Bytes type2 = cat({{0x00, 0xAE, 0xDB, 0x02, 0x00, 0x05}, payload});
    HopFrame::View v;
    ASSERT_EQ(HopFrame::parse(type2, true, v), HopFrame::Status::ok);
    EXPECT_EQ(Bytes(v.payload.begin(), v.payload.end()), payload);

    // The length field says 5, but only four payload bytes follow. parse reports incomplete and
    // leaves the buffer as it was, so a caller can retry once more data arrives.
    Bytes incomplete = {0x00, 0xAE, 0xDB, 0x07, 0x00, 0x05, 1, 2, 3, 4};
    const Bytes before = incomplete;
    EXPECT_EQ(HopFrame::parse(incomplete, true, v), HopFrame::Status::incomplete);
    EXPECT_EQ(incomplete, before);

    // Four bytes cannot hold the six-byte header.
    Bytes tiny = {0x00, 0xAE, 0xDB, 0x07};
    EXPECT_EQ(HopFrame::parse(tiny, true, v), HopFrame::Status::tooShort);
    // The third fixed byte is wrong, so this is rejected as a hop frame.
    Bytes notHop = {0x00, 0xAE, 0xDC, 0x01, 0x00, 0x00};
    EXPECT_EQ(HopFrame::parse(notHop, true, v), HopFrame::Status::notHopFrame);

    // Bytes after the frame are not descrambled.
    Bytes withTail = cat({frameBytes(payload, 7), {9, 9, 9}});
    ASSERT_EQ(HopFrame::parse(withTail, true, v), HopFrame::Status::ok);
    EXPECT_EQ(Bytes(withTail.end() - 3, withTail.end()), (Bytes{9, 9, 9}));
}

TEST(HopFrame, DataAckResults) {
    // A frame with length zero carries an empty payload, which parseDataAck accepts as an ack with
    // no error.
    Bytes empty = {0x00, 0xAE, 0xDB, 0x01, 0x00, 0x00};
    HopFrame::View v;
    ASSERT_EQ(HopFrame::parse(empty, true, v), HopFrame::Status::ok);
    DataChannelProtocol::DataAck ack;
    EXPECT_TRUE(HopFrame::parseDataAck(v, ack));
    EXPECT_FALSE(ack.has_error_message());

    DataChannelProtocol::DataAck reply;
    reply.mutable_error_message()->set_code(DataChannelProtocol::SEC_CLOSE);
    const std::string s = reply.SerializeAsString();
    // An error reply sent as a scrambled type 7 frame must come back with its code intact.
    Bytes wire = frameBytes(Bytes(s.begin(), s.end()), 7);
    ASSERT_EQ(HopFrame::parse(wire, true, v), HopFrame::Status::ok);
    DataChannelProtocol::DataAck got;
    ASSERT_TRUE(HopFrame::parseDataAck(v, got));
    EXPECT_EQ(got.error_message().code(), DataChannelProtocol::SEC_CLOSE);
}

TEST(HopFrame, OversizedPayloadIsRefused) {
    // 0x10000 does not fit the 16-bit length field, so build returns null. 0xFFFF is the largest
    // accepted size, and the buffer then holds the payload plus the 6 header bytes.
    const Bytes huge(0x10000, 0);
    EXPECT_FALSE(HopFrame::build(huge, 1));
    const Bytes max(0xFFFF, 0);
    EXPECT_EQ(HopFrame::build(max, 1)->size(), 0xFFFFu + 6);
}

TEST(MultiLinkHeader, EncodedForms) {
    // Sizes traced here: a whole IPv4 header is 11 bytes (flag byte, 4 sequence, 2 port, 4
    // address) with flag 0xC0. A fragment adds packetId and index for 13 bytes and sets 0x20, last
    // sets 0x10, and IPv6 adds 12 address bytes and sets 0x02.
    MultiLinkHeader h;
    h.sequence = 0x01020304;
    h.port = 0x1F90;
    h.address = {10, 0, 0, 1};
    Bytes out(MultiLinkHeader::kMaxSize);
    EXPECT_EQ(h.encode(out.data()), 11u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 11), (Bytes{0xC0, 1, 2, 3, 4, 0x1F, 0x90, 10, 0, 0, 1}));

    h.fragment = true;
    h.packetId = 9;
    h.index = 2;
    EXPECT_EQ(h.encode(out.data()), 13u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 13), (Bytes{0xE0, 1, 2, 3, 4, 9, 2, 0x1F, 0x90, 10, 0, 0, 1}));
    h.last = true;
    h.encode(out.data());
    EXPECT_EQ(out[0], 0xF0);

    h.ipv6 = true;
    h.address.fill(0xAB);
    EXPECT_EQ(h.encode(out.data()), 25u);
    EXPECT_EQ(out[0], 0xF2);
    h.fragment = false;
    EXPECT_EQ(h.encode(out.data()), 23u);
    EXPECT_EQ(out[0], 0xC2);
    EXPECT_EQ(h.encodedSize(), 23u);
}

TEST(MultiLinkHeader, DecodeChecks) {
    // Flag 0xF0 marks a last fragment: sequence 7, packetId 3, index 1, port 0x0035 = 53, address
    // 8.8.8.8. The trailing 0xEE lies outside the header, so size is 13.
    Bytes d = {0xF0, 0, 0, 0, 7, 3, 1, 0x00, 0x35, 8, 8, 8, 8, 0xEE};
    MultiLinkHeader h;
    ASSERT_TRUE(MultiLinkHeader::decode(d, false, h));
    EXPECT_EQ(h.sequence, 7u);
    EXPECT_TRUE(h.hasSequence);
    EXPECT_TRUE(h.fragment);
    EXPECT_TRUE(h.last);
    EXPECT_EQ(h.packetId, 3);
    EXPECT_EQ(h.index, 1);
    EXPECT_EQ(h.port, 53);
    EXPECT_EQ(Bytes(h.address.begin(), h.address.begin() + 4), (Bytes{8, 8, 8, 8}));
    EXPECT_EQ(h.size, 13u);

    // Bit 0: two extra bytes after the address.
    Bytes extra = {0x81, 0, 0, 0, 1, 0, 80, 1, 2, 3, 4, 0xAA, 0xBB, 0x42};
    ASSERT_TRUE(MultiLinkHeader::decode(extra, false, h));
    // 13 is the 11-byte IPv4 header plus the two extra bytes.
    EXPECT_EQ(h.size, 13u);
    EXPECT_FALSE(h.hasSequence);
    EXPECT_EQ(h.port, 80);

    // A whole datagram's header follows the flow's family, whatever bit 1
    // says; a fragment's length follows bit 1.
    Bytes v6(23, 0);
    v6[0] = 0xC0;
    v6[6] = 80;
    v6[22] = 9;
    v6.push_back(0x42);
    ASSERT_TRUE(MultiLinkHeader::decode(v6, true, h));
    EXPECT_TRUE(h.ipv6);
    EXPECT_EQ(h.size, 23u);
    EXPECT_EQ(h.address[15], 9);
    ASSERT_TRUE(MultiLinkHeader::decode(v6, false, h));
    EXPECT_EQ(h.size, 11u);
    Bytes v6Fragment(25, 0);
    // Flag 0xE2 stretches the fragment header to 25 bytes, yet ipv6 stays false because the flow
    // is IPv4.
    v6Fragment[0] = 0xE2;
    ASSERT_TRUE(MultiLinkHeader::decode(v6Fragment, false, h));
    EXPECT_EQ(h.size, 25u);
    EXPECT_FALSE(h.ipv6);

    // Each refused datagram carries a label that is printed if decode unexpectedly accepts it.
    const struct {
        const char* what;
        Bytes datagram;
        bool ipv6Flow;
    } refused[] = {
        {"10 bytes", Bytes(10, 0xC0), false},
        {"no bit 7", {0x40, 0, 0, 0, 1, 0, 80, 1, 2, 3, 4}, false},
        {"IPv6 flow, header cut short", {0xC0, 0, 0, 0, 1, 0, 80, 1, 2, 3, 4, 5}, true},
        {"IPv6 fragment cut short", {0xE2, 0, 0, 0, 1, 0, 0, 0, 80, 1, 2, 3, 4, 5}, false},
        {"extra bytes missing", {0xE1, 0, 0, 0, 1, 0, 80, 1, 2, 3, 4, 5, 6, 7}, false},
        {"IPv6 flow's fragment without room for the address",
         {0xE0, 0, 0, 0, 1, 0, 0, 0, 80, 1, 2, 3, 4, 5},
         true},
    };
    for (const auto& c : refused) EXPECT_FALSE(MultiLinkHeader::decode(c.datagram, c.ipv6Flow, h)) << c.what;

    // The three fixed bytes mark a hop frame, and a first byte with bit 7 set marks a multi-link
    // datagram. Two bytes are too few, and 0x7F with the marker is neither.
    EXPECT_EQ(classifyLinkFrame(Bytes{0x00, 0xAE, 0xDB}), LinkFrameKind::hopFrame);
    EXPECT_EQ(classifyLinkFrame(Bytes{0x80}), LinkFrameKind::multiLinkDatagram);
    EXPECT_EQ(classifyLinkFrame(Bytes{0x00, 0xAE}), LinkFrameKind::invalid);
    EXPECT_EQ(classifyLinkFrame(Bytes{0x7F, 0xAE, 0xDB}), LinkFrameKind::invalid);
}

TEST(StreamRecord, WrapsInTheHeadRoomAndSplitsWholeRecordsOnly) {
    const Bytes hop = frameBytes(Bytes{0x0A, 0x00}, 1);
    BufferPtr record = HopFrame::build(Bytes{0x0A, 0x00}, 1);
    // wrap writes a two-byte big-endian length into the buffer's head room, in front of the hop
    // frame.
    ASSERT_TRUE(StreamRecord::wrap(*record));
    EXPECT_EQ(contentOf(record), cat({{0x00, uint8_t(hop.size())}, hop}));

    // The stream holds three records: the wrapped hop frame, a two-byte record, and one whose
    // prefix 0x0100 claims 256 bytes while only one byte follows.
    Bytes stream = cat({contentOf(record), {0x00, 0x02, 0xC0, 0x01}, {0x01, 0x00, 0x55}});
    std::vector<Bytes> frames;
    std::span<uint8_t> left(stream);
    // front yields the frame of a complete record, or nothing. Each step skips the length prefix
    // plus the frame.
    while (const auto frame = StreamRecord::front(left)) {
        frames.emplace_back(frame->begin(), frame->end());
        left = left.subspan(StreamRecord::kLengthSize + frame->size());
    }
    EXPECT_EQ(frames, (std::vector<Bytes>{hop, {0xC0, 0x01}}));
    EXPECT_EQ(left.size(), 3u) << "a record of 256 bytes is not whole yet";
    // A single byte cannot even hold the length prefix.
    EXPECT_FALSE(StreamRecord::front(left.first(1)));

    // The payload is sized so that the frame exceeds kMaxFrame by one byte. wrap refuses it and
    // leaves the buffer size unchanged.
    BufferPtr big = HopFrame::build(Bytes(StreamRecord::kMaxFrame - HopFrame::kHeaderSize + 1, 0), 1);
    ASSERT_TRUE(big);
    const size_t before = big->size();
    EXPECT_FALSE(StreamRecord::wrap(*big));
    EXPECT_EQ(big->size(), before);
}
