/*
 * Tests PbOptionInfo: the session tag is stored as eight little-endian bytes and clearing it
 * empties the serialization; seal() freezes only some setters; setters and copying.
 */
#include <gtest/gtest.h>

#include "engine/udptunnel/pbOptionInfo.h"

using namespace hxproxy;

TEST(PbOptionInfo, SessionTagIsLittleEndianAndClearable) {
    PbOptionInfo o;
    // 0x0807060504030201 comes out as bytes 01 to 08, lowest byte first.
    o.setSessionTag(0x0807060504030201ull);
    EXPECT_TRUE(o.hasSessionTag());
    EXPECT_EQ(o.getSessionTag(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    // A zero tag still counts as set and still takes eight bytes.
    o.setSessionTag(0);
    EXPECT_EQ(o.getSessionTag().size(), 8u);
    o.clearSessionTag();
    EXPECT_FALSE(o.hasSessionTag());
    EXPECT_TRUE(o.serialize().empty());
}

TEST(PbOptionInfo, SealGuardsOnlyTheGuardedSetters) {
    PbOptionInfo o;
    o.setMtu(0x12345);
    // 0x12345 reads back as 0x2345, so only the low 16 bits are kept.
    EXPECT_EQ(o.getMtu(), 0x2345u);
    o.seal();
    EXPECT_TRUE(o.isSealed());
    EXPECT_TRUE(o.option().closed());

    // After seal() these setters change nothing, as the checks below show.
    o.setMtu(1400);
    o.setKcpFully(true);
    o.setKcpOnWithId(true, 9);
    o.setOption31WithId(true, 9);
    o.setUdpTunnelOn(true);
    o.setOptions22And27(true);
    o.setKcpTunnelMgr(std::shared_ptr<KcpTunnelMgr>());
    EXPECT_EQ(o.getMtu(), 0x2345u);
    EXPECT_FALSE(o.option().kcp_fully());
    EXPECT_FALSE(o.getKcpOn());
    EXPECT_FALSE(o.getOption31());
    EXPECT_EQ(o.getKcpConv(), 0u);
    EXPECT_FALSE(o.getOption22());
    EXPECT_FALSE(o.getFlag27());

    // These setters are not guarded and still apply after the seal.
    o.setIsIcmp(true);
    o.setTunnelOn(true);
    o.setFlowSeq(3);
    EXPECT_TRUE(o.option().is_icmp());
    EXPECT_TRUE(o.option().tunnel_on());
}

TEST(PbOptionInfo, SettersAndCopies) {
    PbOptionInfo o;
    o.setArea("cn2");
    // An empty area leaves the earlier value in place.
    o.setArea("");
    EXPECT_EQ(o.option().area(), "cn2");
    o.setDestination("10.0.0.1", 53);
    o.setOptions22And27(true);
    EXPECT_TRUE(o.getOption22());
    EXPECT_TRUE(o.getFlag27());
    o.setOption31WithId(true, 5);
    o.setUseTls();
    o.setDnsMasqPort(5353);
    PbOptionInfo copy = o;
    EXPECT_EQ(copy.serialize(), o.serialize());
    EXPECT_TRUE(copy.isUseTls());
    EXPECT_FALSE(copy.isUseTcp());
    EXPECT_EQ(copy.getDnsMasqPort(), 5353);
    // The id 5 given to setOption31WithId is what getKcpConv reports.
    EXPECT_EQ(copy.getKcpConv(), 5u);
}
