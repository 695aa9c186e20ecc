// Splitting packets into one or two data packages and putting pieces back.
#include <gtest/gtest.h>

#include <vector>

#include "engine/vpn/packageFragment.h"
#include "engine/vpn/vpnAction.h"
#include "engine/vpn/vpnCheckWord.h"
#include "tests/unit/engine/vpn/vpnPackets.h"

namespace {

using hxproxy::BufferPtr;
using hxproxy::PackageFragment;
using hxproxy::VpnAction;

// Builds an IP packet of exactly `size` bytes by asking for a payload 28 bytes smaller, so callers
// must pass at least 28.
std::vector<uint8_t> ipPacket(size_t size) {
    hxtest::vpn::PacketSpec s;
    s.payload = size - 28;
    return hxtest::vpn::makePacket(s);
}

// Copies a buffer's contents into a vector so that packages can be compared byte for byte or
// copied and damaged.
std::vector<uint8_t> bytes(const BufferPtr& b) {
    return {b->c_data(), b->c_data() + b->size()};
}

// With a limit of 1200, a packet of up to 1200 bytes goes out whole behind a 24-byte data header
// (1200 gives 1224). Longer packets become two pieces, and the second piece repeats the 20-byte IP
// header. For 1500, the first piece is 24 + 756 = 780 and the second is 24 + 20 + (1500 − 756) =
// 788. At 2376 the second piece is already 1244, so 2377 gives nothing.
TEST(PackageFragment, SplitSizes) {
    struct Case {
        size_t packet;
        std::vector<size_t> lengths;
        std::vector<uint8_t> fragmentBytes;
    } cases[] = {
        {100, {124}, {0}},
        {1200, {1224}, {0}},
        {1201, {660, 1201 - 636 + 20 + 24}, {1, 23}},
        {1500, {780, 788}, {1, 27}},
        {2376, {1200, 1200 + 20 + 24}, {1, 41}},
        {2377, {}, {}},  // two pieces cannot carry it
    };
    for (const auto& c : cases) {
        // Every package must carry a check word valid for the control key together with the key
        // given here.
        PackageFragment fragment(1200);
        fragment.setKey(0xABCD);
        const auto packages = fragment.split(hxtest::vpn::toBuffer(ipPacket(c.packet)));
        ASSERT_EQ(packages.size(), c.lengths.size()) << c.packet;
        for (size_t i = 0; i < packages.size(); ++i) {
            const auto h = VpnAction::getDataHeader(packages[i]);
            EXPECT_EQ(packages[i]->size(), c.lengths[i]) << c.packet << " piece " << i;
            EXPECT_EQ(h->packageLength, c.lengths[i]);
            EXPECT_EQ(h->fragmentByte, c.fragmentBytes[i]);
            EXPECT_EQ(h->groupId, 0u);
            EXPECT_TRUE(hxproxy::vpnCheckWordValid(fragment.keys().controlKey, 0xABCD, packages[i]->c_data(),
                                                   packages[i]->size(), 14));
        }
        // A fresh fragment uses group id 0 for its first split, which is why every piece above has
        // id 0. The counter reads 1 afterwards whether the packet went out whole, in two pieces or
        // was dropped.
        EXPECT_EQ(fragment.groupCounter(), 1u);
    }
}

TEST(PackageFragment, PiecesCarryTheHeaderTwiceAndTheCounterAlwaysMoves) {
    PackageFragment fragment(1200);
    const auto packet = ipPacket(1500);
    // An empty packet gives no packages but still uses up group id 0.
    EXPECT_TRUE(fragment.split(hxtest::vpn::toBuffer({})).empty());
    EXPECT_EQ(fragment.groupCounter(), 1u);
    const auto packages = fragment.split(hxtest::vpn::toBuffer(packet));
    ASSERT_EQ(packages.size(), 2u);
    // Both pieces carry the counter's value from before this split, 1.
    EXPECT_EQ(VpnAction::getDataHeader(packages[0])->groupId, 1u);
    EXPECT_EQ(VpnAction::getDataHeader(packages[1])->groupId, 1u);
    const auto first = bytes(packages[0]);
    const auto second = bytes(packages[1]);
    EXPECT_TRUE(std::equal(packet.begin(), packet.begin() + 756, first.begin() + 24));
    EXPECT_TRUE(std::equal(packet.begin(), packet.begin() + 20, second.begin() + 24));
    // The second piece holds the copied 20-byte IP header at offset 24, so the rest of the packet
    // starts at 24 + 20 = 44.
    EXPECT_TRUE(std::equal(packet.begin() + 756, packet.end(), second.begin() + 44));
    EXPECT_EQ(fragment.groupCounter(), 2u);

    // A packet to cut whose header length is nonsense is dropped, not cut.
    auto bad = ipPacket(1500);
    // Under IPv4 the low nibble 4 gives a header length of 4 words, 16 bytes, which is shorter
    // than the 20-byte minimum.
    bad[0] = 0x44;
    EXPECT_TRUE(fragment.split(hxtest::vpn::toBuffer(bad)).empty());
    // A dropped packet still advances the counter.
    EXPECT_EQ(fragment.groupCounter(), 3u);
}

TEST(PackageFragment, ReassemblesInEitherOrder) {
    for (size_t size : {1201, 1500, 2376}) {
        for (bool reversed : {false, true}) {
            PackageFragment sender(1200), receiver(1200);
            const auto packet = ipPacket(size);
            auto packages = sender.split(hxtest::vpn::toBuffer(packet));
            ASSERT_EQ(packages.size(), 2u);
            const BufferPtr a = packages[reversed ? 1 : 0];
            const BufferPtr b = packages[reversed ? 0 : 1];
            // The first piece to arrive, whichever it is, is held and nothing comes out. The
            // second completes the packet and empties the slot.
            EXPECT_FALSE(receiver.reassemble(a));
            EXPECT_EQ(receiver.heldPieces(), 1u);
            const BufferPtr whole = receiver.reassemble(b);
            ASSERT_TRUE(whole) << size << reversed;
            EXPECT_EQ(bytes(whole), packet);
            EXPECT_EQ(receiver.heldPieces(), 0u);
        }
    }
}

TEST(PackageFragment, SlotsAndMismatches) {
    PackageFragment sender(1200), receiver(1200);
    std::vector<hxproxy::VpnPackages> groups;
    // The sender starts at group 0, so groups[i] carries group id i.
    for (int i = 0; i < 70; ++i) groups.push_back(sender.split(hxtest::vpn::toBuffer(ipPacket(1500))));
    // Groups 5 and 69 share slot 5: the later one displaces the earlier.
    EXPECT_FALSE(receiver.reassemble(groups[5][0]));
    EXPECT_FALSE(receiver.reassemble(groups[69][0]));
    // Group 5's first piece was displaced, so its second piece has no partner and is itself held.
    EXPECT_FALSE(receiver.reassemble(groups[5][1]));  // partner gone: held anew
    EXPECT_EQ(receiver.heldPieces(), 1u);

    // Two first pieces of one group: nothing, and the slot is empty.
    PackageFragment r2(1200);
    auto copy = hxtest::vpn::toBuffer(bytes(groups[7][0]));
    EXPECT_FALSE(r2.reassemble(groups[7][0]));
    // A second first piece for the same group clears the slot instead of replacing what it holds.
    EXPECT_FALSE(r2.reassemble(copy));
    EXPECT_EQ(r2.heldPieces(), 0u);

    // Unfragmented: the header comes off; 24 bytes give an empty packet.
    auto empty = hxtest::vpn::toBuffer({});
    // With fragmenting off, reassemble only strips the 24-byte header, so a bare header yields a
    // packet of size 0.
    VpnAction::writeDataHeader(empty, hxproxy::kDefaultControlKey, 0, 9, 0, false);
    const BufferPtr out = r2.reassemble(empty);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 0u);
    // 23 bytes are one short of a data header and are refused.
    EXPECT_FALSE(r2.reassemble(hxtest::vpn::toBuffer(std::vector<uint8_t>(23, 2))));
}

TEST(PackageFragment, PiecesThatDoNotFitAreDropped) {
    PackageFragment sender(1200);
    const auto packages = sender.split(hxtest::vpn::toBuffer(ipPacket(1500)));
    const auto first = bytes(packages[0]);
    const auto second = bytes(packages[1]);
    struct Case {
        const char* name;
        std::vector<uint8_t> a, b;
    } cases[] = {
        {"length field", first,
         [&] {
             auto s = second;
             // Flipping a bit of the length field makes it disagree with the piece's real size.
             s[2] ^= 1;
             return s;
         }()},
        {"trailing bytes", first,
         [&] {
             auto s = second;
             s.push_back(0);
             return s;
         }()},
        {"copied header length 0", first,
         [&] {
             auto s = second;
             // Byte 24 starts the copied IP header. 0x40 is version 4 with a header length of 0.
             s[24] = 0x40;
             return s;
         }()},
        {"copied header longer than the piece", first,
         [&] {
             auto s = second;
             // A header length of 15 words means 60 bytes, but the piece carries only 50 bytes
             // after its header. Bytes 2 and 3 are rewritten to the new size, 74, so only the
             // header check can fail.
             s[24] = 0x4f;
             s.resize(24 + 50);
             s[2] = 74;
             s[3] = 0;
             return s;
         }()},
        {"offset units", first,
         [&] {
             auto s = second;
             // The split wrote 27 = (13 << 1) | 1 here (see SplitSizes). An offset of 14 no longer
             // matches the 756 bytes the first piece carried.
             s[8] = (14 << 1) | 1;
             return s;
         }()},
        {"piece too short for a header",
         [&] {
             auto f = first;
             // 30 bytes leave 6 after the data header, too few for a 20-byte IP header.
             f.resize(30);
             f[2] = 30;
             f[3] = 0;
             return f;
         }(),
         second},
    };
    for (const auto& c : cases) {
        PackageFragment receiver(1200);
        // The first piece is only held, so its result is ignored. The case fails or passes on the
        // second.
        receiver.reassemble(hxtest::vpn::toBuffer(c.a));
        EXPECT_FALSE(receiver.reassemble(hxtest::vpn::toBuffer(c.b))) << c.name;
    }
}

}  // namespace
