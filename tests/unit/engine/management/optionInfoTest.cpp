/*
 * Checks the byte image that OptionInfo builds. Each case runs a build function on a fresh list
 * and compares the bytes from data() over size() with an expected vector. Endpoints are 18-byte
 * records, and every other option is a type byte, a length byte and a value, so most expectations
 * are written out by hand while the endpoint helper fills in the fixed parts. Further tests pin
 * the length limit of the end point type, the in-place rewrite of the first source endpoint (also
 * at offsets past 255) and makeUint64.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/flow/optionInfo.h"

namespace {

using hxproxy::OptionInfo;
using Bytes = std::vector<uint8_t>;

// Copies exactly size() bytes from data(), so the comparison sees the encoded list and nothing
// beyond it.
Bytes bytesOf(const OptionInfo& list) {
    return Bytes(list.data(), list.data() + list.size());
}

// Builds an expected endpoint record: the type byte, length 16, the two fixed bytes 0x00 0x02,
// then the port and four address bytes the caller passes, zero-padded to 18 bytes. For port 5000
// the caller passes 0x13 0x88, since 0x13 * 256 + 0x88 = 5000.
Bytes endpoint(uint8_t type, std::initializer_list<uint8_t> portAndAddress) {
    Bytes out = {type, 16, 0x00, 0x02};
    out.insert(out.end(), portAndAddress);
    out.resize(18, 0);
    return out;
}

TEST(OptionInfo, EncodesEachOption) {
    struct Case {
        const char* name;
        void (*build)(OptionInfo&);
        Bytes expected;
    };
    // The MTU 1400 is written as 0x05 0x78, since 5 * 256 + 120 = 1400, while an empty end point
    // type writes no option at all.
    const Case cases[] = {
        {"new list", [](OptionInfo&) {}, {}},
        {"source endpoint", [](OptionInfo& l) { l.addSourceEndpoint("10.0.0.2", 5000); },
         endpoint(2, {0x13, 0x88, 0x0A, 0x00, 0x00, 0x02})},
        {"destination endpoint", [](OptionInfo& l) { l.addDestEndpoint("192.0.2.1", 443); },
         endpoint(3, {0x01, 0xBB, 0xC0, 0x00, 0x02, 0x01})},
        {"address that is no IPv4 text", [](OptionInfo& l) { l.addDestEndpoint("example", 1); },
         endpoint(3, {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"mtu", [](OptionInfo& l) { l.addMtu(1400); }, {0x07, 0x02, 0x05, 0x78}},
        {"session tag little-endian",
         [](OptionInfo& l) { l.addSessionTag(0x0102030405060708ull); },
         {0x08, 0x08, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"udp session tag",
         [](OptionInfo& l) { l.addUdpSessionTag(1); },
         {0x11, 0x08, 0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"end point type", [](OptionInfo& l) { l.addEndPointType("cn2"); }, {0x0A, 0x03, 'c', 'n', '2'}},
        {"empty end point type", [](OptionInfo& l) { l.addEndPointType(""); }, {}},
        {"flags",
         [](OptionInfo& l) {
             l.addKcpFlag(3);
             l.addIcmpKcpFlag(4);
             l.addUdpFlag();
             l.addIcmpFlag();
         },
         {0x0B, 0x01, 0x03, 0x0E, 0x01, 0x04, 0x0F, 0x01, 0x01, 0x10, 0x01, 0x01}},
        {"closed list skips mtu and kcp only",
         [](OptionInfo& l) {
             // After close() the list holds a close option, then addMtu and addKcpFlag append
             // nothing while addUdpFlag and addIcmpKcpFlag still append.
             l.close();
             l.addMtu(1400);
             l.addKcpFlag(1);
             l.addUdpFlag();
             l.addIcmpKcpFlag(2);
         },
         {0x0C, 0x01, 0x01, 0x0F, 0x01, 0x01, 0x0E, 0x01, 0x02}},
        {"close twice",
         [](OptionInfo& l) {
             // Each close() call appends another close option; a second call is not ignored.
             l.close();
             l.close();
         },
         {0x0C, 0x01, 0x01, 0x0C, 0x01, 0x01}},
    };
    // Each case starts from a fresh list so no bytes carry over, and the case name tags any
    // failure.
    for (const Case& c : cases) {
        OptionInfo list;
        c.build(list);
        EXPECT_EQ(bytesOf(list), c.expected) << c.name;
    }
}

TEST(OptionInfo, EndPointTypeMustFitTheLengthByte) {
    OptionInfo list;
    // A 256-byte value cannot be stated in one length byte, so the call returns false and writes
    // nothing. With 255 bytes the list holds 2 + 255 = 257 bytes and 255 in the length byte.
    EXPECT_FALSE(list.addEndPointType(std::string(256, 'a')));
    EXPECT_EQ(list.size(), 0u);
    EXPECT_TRUE(list.addEndPointType(std::string(255, 'a')));
    ASSERT_EQ(list.size(), 257u);
    EXPECT_EQ(list.data()[1], 255);
}

TEST(OptionInfo, ReplaceSourceEndpointRewritesFirstSourceInPlace) {
    OptionInfo list;
    list.addMtu(1400);
    list.addSourceEndpoint("10.0.0.2", 5000);
    list.addSourceEndpoint("10.0.0.3", 5001);
    Bytes before = bytesOf(list);
    list.replaceSourceEndpoint("172.16.0.9", 80);
    Bytes expected = before;
    const Bytes image = endpoint(2, {0x00, 0x50, 0xAC, 0x10, 0x00, 0x09});
    std::copy(image.begin(), image.end(), expected.begin() + 4);
    EXPECT_EQ(bytesOf(list), expected);

    OptionInfo without;
    without.addDestEndpoint("10.0.0.2", 1);
    without.addUdpFlag();
    before = bytesOf(without);
    // With no source endpoint in the list the call neither rewrites nor appends anything.
    without.replaceSourceEndpoint("10.0.0.9", 2);
    EXPECT_EQ(bytesOf(without), before);
}

TEST(OptionInfo, ReplaceSourceEndpointWorksInListsOf256BytesAndMore) {
    // 13 destinations, the source, an MTU: exactly 256 bytes; a count kept
    // modulo 256 would see an empty list here.
    for (int extra : {0, 1, 20}) {
        OptionInfo list;
        for (int i = 0; i < 13; ++i) list.addDestEndpoint("10.0.0.1", static_cast<uint16_t>(i));
        list.addSourceEndpoint("10.0.0.2", 5000);
        list.addMtu(1400);
        for (int i = 0; i < extra; ++i) list.addUdpFlag();
        ASSERT_EQ(list.size(), 256u + 3u * static_cast<unsigned>(extra));
        list.replaceSourceEndpoint("10.0.0.7", 7);
        const Bytes image = endpoint(2, {0x00, 0x07, 0x0A, 0x00, 0x00, 0x07});
        // The source record sits at offsets 234 to 251, behind 13 * 18 = 234 destination bytes,
        // however many 3-byte UDP flags follow the MTU.
        EXPECT_EQ(Bytes(list.data() + 234, list.data() + 252), image) << extra;
    }
}

TEST(OptionInfo, MakeUint64) {
    // The first argument fills the low 32 bits and the second the high ones: 2 * 2^32 + 1 =
    // 8589934593.
    EXPECT_EQ(hxproxy::makeUint64(1, 2), 8589934593ull);
    EXPECT_EQ(hxproxy::makeUint64(0xFFFFFFFFull, 0), 0xFFFFFFFFull);
}

}  // namespace
