// UDP fragment reassembly, for both families.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/fragment/hopPacket.h"
#include "engine/fragment/packet.h"

namespace {

// Both manager families run every test below; these checks make sure each pair of names denotes
// two separate classes.
static_assert(!std::is_same_v<udpPacket, HopUdpPacket>, "the twins are distinct types");
static_assert(!std::is_same_v<packetManager, HopPacketManager>);
static_assert(!std::is_same_v<udpFragment, HopUdpFragment>);

hxproxy::sockaddr_union senderA() {
    hxproxy::sockaddr_union s{};
    s.in.sin_family = hxproxy::kBsdAfInet;
    s.in.sin_port = 0x5000;
    s.in.sin_addr[0] = 10;
    s.in.sin_addr[3] = 1;
    return s;
}
// Differs from senderA only in the last address byte.
hxproxy::sockaddr_union senderB() {
    hxproxy::sockaddr_union s = senderA();
    s.in.sin_addr[3] = 2;
    return s;
}

// The manager reads its time through the lambda, so a test ages fragments just by moving now.
template <typename Manager>
class Reassembly : public ::testing::Test {
protected:
    uint64_t now = 1000;
    Manager manager{[this] { return now; }};

    // With no payload a fragment carries 'a' plus its index, e.g. index 2 sends "c", so a joined
    // packet spells its indices in order; a null result means the packet is not yet complete.
    typename Manager::PacketPtr add(uint8_t id, uint8_t index, bool last, const std::string& payload = "",
                                    const hxproxy::sockaddr_union& from = senderA()) {
        std::string bytes = payload.empty() ? std::string(1, char('a' + index)) : payload;
        return manager.addFragment(from, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                   id, index, last);
    }

    // A nonzero getBuffers result yields "<-1>", so the test's string comparison fails visibly
    // instead of joining partial data.
    static std::string join(const typename Manager::Packet& packet) {
        const int32_t n = packet.getFragmentCount();
        std::vector<hxproxy::fragment::FragmentSpan> spans(static_cast<size_t>(n));
        if (packet.getBuffers(spans.data(), spans.size()) != 0) return "<-1>";
        std::string out;
        for (const auto& [data, length] : spans) out.append(reinterpret_cast<const char*>(data), length);
        return out;
    }
};

using Managers = ::testing::Types<packetManager, HopPacketManager>;
TYPED_TEST_SUITE(Reassembly, Managers);

// The last fragment comes first, so completion waits for the gap at index 1; once the packet is
// handed out, its slot is expected to be empty.
TYPED_TEST(Reassembly, OutOfOrderFragmentsCompleteOnTheLastArrival) {
    EXPECT_FALSE(this->add(7, 2, true));
    EXPECT_FALSE(this->add(7, 0, false));
    auto packet = this->add(7, 1, false);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->getFragmentCount(), 3);
    EXPECT_EQ(this->join(*packet), "abc");
    EXPECT_FALSE(this->manager.slot(7));
}

TYPED_TEST(Reassembly, LastFragmentAloneThenTheFirst) {
    EXPECT_FALSE(this->add(1, 1, true));
    auto packet = this->add(1, 0, false);
    ASSERT_TRUE(packet);
    EXPECT_EQ(this->join(*packet), "ab");
}

TYPED_TEST(Reassembly, SingleFragmentPacket) {
    auto packet = this->add(0, 0, true, "whole");
    ASSERT_TRUE(packet);
    EXPECT_EQ(this->join(*packet), "whole");
}

// The second fragment 0 replaces the first, so "old" never reaches the packet.
TYPED_TEST(Reassembly, RepeatedFragmentOverwrites) {
    this->add(3, 0, false, "old");
    this->add(3, 0, false, "new");
    auto packet = this->add(3, 1, true, "!");
    ASSERT_TRUE(packet);
    EXPECT_EQ(this->join(*packet), "new!");
}

// 13 is three ahead of 10, so slot 10 is emptied; the later fragment 1 of id 10 opens a fresh
// packet without fragment 0, which cannot complete.
TYPED_TEST(Reassembly, IdThreeAheadEvictsTheSlot) {
    this->add(10, 0, false);
    EXPECT_TRUE(this->manager.slot(10));
    this->add(13, 0, false);
    EXPECT_FALSE(this->manager.slot(10));
    EXPECT_FALSE(this->add(10, 1, true));  // a new packet without fragment 0
    EXPECT_EQ(this->manager.slot(10)->getFragmentCount(), 2);
}

TYPED_TEST(Reassembly, EvictionWindow) {
    // Slots p-1 and p-2 survive, p-3..p-5 are emptied, p-6 survives.
    // Filled downwards so that filling evicts nothing.
    for (uint8_t id : {9, 8, 7, 6, 5, 4}) this->add(id, 0, false);
    // Checks the setup first, so a later failure points at eviction.
    for (uint8_t id = 4; id <= 9; ++id) ASSERT_TRUE(this->manager.slot(id)) << int(id);
    this->add(10, 0, false);
    const std::vector<std::pair<uint8_t, bool>> expect = {{4, true}, {5, false}, {6, false}, {7, false},
                                                          {8, true}, {9, true},  {10, true}};
    for (const auto& [id, kept] : expect)
        EXPECT_EQ(static_cast<bool>(this->manager.slot(id)), kept) << int(id);
}

// Distances wrap modulo 256: three to five back from 2 are 255, 254 and 253, which are emptied,
// while 252 is six back and kept.
TYPED_TEST(Reassembly, EvictionWrapsAroundModulo256) {
    for (uint8_t id : {255, 254, 253, 252}) this->add(id, 0, false);
    this->add(2, 0, false);
    EXPECT_TRUE(this->manager.slot(252));
    EXPECT_FALSE(this->manager.slot(253));
    EXPECT_FALSE(this->manager.slot(254));
    EXPECT_FALSE(this->manager.slot(255));
}

// Index 3 is stored although the last index is 1: the packet completes once 0 and 1 are present,
// the list grows to four entries, the count stays lastIndex + 1 = 2, and both getBuffers and
// gatherInto refuse it, leaving the buffer empty.
TYPED_TEST(Reassembly, IndexBeyondTheLastCompletesButCannotBeGathered) {
    this->add(20, 0, false);
    this->add(20, 3, false);
    auto packet = this->add(20, 1, true);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->lastIndex(), 1);
    EXPECT_EQ(packet->getFragments().size(), 4u);
    EXPECT_EQ(packet->getFragmentCount(), 2);
    std::vector<hxproxy::fragment::FragmentSpan> spans(2);
    EXPECT_EQ(packet->getBuffers(spans.data(), 2), -1);
    hxproxy::BufferPtr buf = hxproxy::newFrameBuffer();
    EXPECT_FALSE(packet->gatherInto(*buf));
    EXPECT_EQ(buf->size(), 0u);
}

TYPED_TEST(Reassembly, GatherIntoAFrameBuffer) {
    this->add(30, 1, true, "world");
    auto packet = this->add(30, 0, false, "hello ");
    ASSERT_TRUE(packet);
    hxproxy::BufferPtr buf = hxproxy::newFrameBuffer();
    ASSERT_TRUE(packet->gatherInto(*buf));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf->c_data()), buf->size()), "hello world");
}

// Slot 40 belongs to sender A, so B's fragment is neither stored nor able to complete it.
TYPED_TEST(Reassembly, FragmentsFromAnotherSenderAreDropped) {
    this->add(40, 0, false, "", senderA());
    EXPECT_FALSE(this->add(40, 1, true, "", senderB()));
    EXPECT_EQ(this->manager.slot(40)->getFragments().size(), 1u);
    auto packet = this->add(40, 1, true, "", senderA());
    ASSERT_TRUE(packet);
    EXPECT_EQ(this->join(*packet), "ab");
    // The length counts too.
    const auto a = senderA();
    // The raw overload takes sender bytes plus a length: the same bytes with length 28 instead of
    // 16 count as another sender.
    this->manager.addFragment(a.bytes, 16, reinterpret_cast<const unsigned char*>("x"), 1, 41, 0, false);
    EXPECT_FALSE(
        this->manager.addFragment(a.bytes, 28, reinterpret_cast<const unsigned char*>("y"), 1, 41, 1, true));
    EXPECT_TRUE(
        this->manager.addFragment(a.bytes, 16, reinterpret_cast<const unsigned char*>("y"), 1, 41, 1, true));
}

TYPED_TEST(Reassembly, StaleFragmentsOfAnEarlierTurnNeverComplete) {
    // Fragment 0 of id 50 arrives, its packet is lost; the ids come round again.
    this->add(50, 0, false, "stale");
    // One millisecond past the default maximum age, so the stored fragment 0 is too old to join
    // the new turn.
    this->now += TypeParam::kDefaultMaxAgeMs + 1;
    // The new turn's fragment 1 (last) must not complete with the stale fragment 0.
    EXPECT_FALSE(this->add(50, 1, true, "fresh1"));
    auto packet = this->add(50, 0, false, "fresh0");
    ASSERT_TRUE(packet);
    EXPECT_EQ(this->join(*packet), "fresh0fresh1");
}

TYPED_TEST(Reassembly, FragmentsWithinTheMaximumAgeJoin) {
    this->add(60, 0, false);
    // Exactly the maximum age still joins, so a fragment expires only once its age exceeds the
    // limit.
    this->now += TypeParam::kDefaultMaxAgeMs;
    EXPECT_TRUE(this->add(60, 1, true));
}

TYPED_TEST(Reassembly, CustomMaximumAge) {
    uint64_t clock = 0;
    // The second argument sets the maximum age to 10; at clock 11 fragment 0 is 11 ms old, so the
    // last fragment cannot complete the packet.
    TypeParam manager([&] { return clock; }, 10);
    const unsigned char b = 'x';
    const auto s = senderA();
    manager.addFragment(s, &b, 1, 1, 0, false);
    clock = 11;
    EXPECT_FALSE(manager.addFragment(s, &b, 1, 1, 1, true));
    EXPECT_EQ(manager.maxAgeMs(), 10u);
}

TYPED_TEST(Reassembly, PacketSenderBytes) {
    using Packet = typename TypeParam::Packet;
    unsigned char longAddress[40];
    for (int i = 0; i < 40; ++i) longAddress[i] = static_cast<unsigned char>(i);
    // A 40-byte sender holding 0..39 is kept whole, so byte 27 reads back as 27.
    Packet p(longAddress, 40);
    EXPECT_EQ(p.senderLength(), 40u);  // not clipped
    EXPECT_EQ(p.sender()[27], 27);
    EXPECT_EQ(p.getFragmentCount(), 0);
    EXPECT_EQ(p.lastIndex(), -1);
}

TYPED_TEST(Reassembly, MissingSlotGivesANullPair) {
    using Packet = typename TypeParam::Packet;
    Packet p(nullptr, 0);
    const unsigned char b = 'x';
    // Only index 2 is stored, and not as last, so slots 0 and 1 exist but are empty.
    p.addFragment(&b, 1, 2, false);
    std::vector<hxproxy::fragment::FragmentSpan> spans(3);
    // Empty slots come back as a null pointer with length 0; room for two spans when three slots
    // exist gives -1.
    EXPECT_EQ(p.getBuffers(spans.data(), 3), 0);
    EXPECT_EQ(spans[0].first, nullptr);
    EXPECT_EQ(spans[0].second, 0u);
    EXPECT_EQ(spans[2].second, 1u);
    EXPECT_EQ(p.getBuffers(spans.data(), 2), -1);
}

TYPED_TEST(Reassembly, Split) {
    using Packet = typename TypeParam::Packet;
    // Each case is payload length, piece size and expected piece lengths; size 0 means 1024-byte
    // pieces, so 2500 splits as 1024 + 1024 + 452, and 10 by 3 ends with a piece of 1.
    const std::vector<std::tuple<size_t, size_t, std::vector<size_t>>> cases = {
        {2500, 0, {1024, 1024, 452}}, {1024, 0, {1024}}, {0, 0, {}}, {10, 3, {3, 3, 3, 1}}, {1, 1024, {1}},
    };
    for (const auto& [length, size, pieces] : cases) {
        std::vector<unsigned char> payload(length);
        // Byte i holds i modulo 256, so each piece's first byte equals its start offset modulo
        // 256, showing each piece starts where the previous one ended.
        for (size_t i = 0; i < length; ++i) payload[i] = static_cast<unsigned char>(i);
        Packet p(nullptr, 0);
        p.split(payload.data(), length, size);
        ASSERT_EQ(p.getFragments().size(), pieces.size()) << length;
        size_t offset = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(p.getFragments()[i]->getLength(), pieces[i]);
            EXPECT_EQ(p.getFragments()[i]->getData()[0], static_cast<unsigned char>(offset));
            offset += pieces[i];
        }
        EXPECT_EQ(p.lastIndex(), -1);  // split leaves lastIndex alone
    }
}

}  // namespace
