/*
 * Exercises the process-wide protocol filter through its singleton: the payload ruler that names
 * BitTorrent traffic and its action, the per-game ruler lists built from a divert's "protocol"
 * section, the camouflage switch messages, the address hooks, clearing, and use from several
 * threads at once. The fixture clears the filter before and after each test. Most answers are read
 * indirectly: a game's lists show through the miss lines matchPacket logs, and the camouflage
 * switch through the closed line its look-up logs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/engine/protocol/protocolTestSupport.h"

namespace {

using hxtest::bufferOf;
using hxtest::camouflageEntry;
using hxtest::divertWithProtocol;
using hxtest::kHandshake;

// Matches the "gameId":41 written into the setDelayCamouflage messages below.
constexpr uint32_t kGame = 41;

class ProtocolFilterTest : public hxtest::ProtocolFilterFixture {
protected:
    // Passes the fixture's event loop, which no test here runs; a null loop makes no camouflage
    // ruler.
    void initial(uint32_t gameId, const std::string& text) { filter()->initial(gameId, text, m_io); }
    // The protocols (1, 6, 17) for which the game has a ruler list.
    static std::set<int> listed(uint32_t gameId) {
        std::set<int> out;
        for (uint8_t protocol : {1, 6, 17}) {
            // listsAsked is 1 only when the game has a list for that protocol, so a section with
            // only a "tcp" entry yields {6}.
            if (listsAsked(gameId, protocol)) out.insert(protocol);
        }
        return out;
    }
    // An IPv4 header with the given protocol, `size` bytes long (at least 10).
    static std::string ipv4Head(uint8_t protocol, size_t size = 20) {
        std::string packet(size, '\0');
        // 0x45 is IPv4 version 4 with a five-word (20-byte) header; byte 9 is the IPv4 protocol
        // field, and every other byte stays zero.
        packet[0] = 0x45;
        packet[9] = static_cast<char>(protocol);
        return packet;
    }

    boost::shared_ptr<boost::asio::io_context> m_io = boost::make_shared<boost::asio::io_context>();
};

TEST_F(ProtocolFilterTest, PayloadMatchAndActions) {
    // Before any initial there is no payload ruler, so even the handshake names nothing.
    EXPECT_EQ(filter()->match(bufferOf(kHandshake), 6), "") << "no payload ruler before initial";
    // Any initial, even of a document without a divert, installs the BT ruler with the action
    // "local".
    initial(kGame, "{}");
    EXPECT_EQ(filter()->match(bufferOf(kHandshake), 6), "BT");
    // The handshake is recognised only over TCP (6) and the DHT query text only over UDP (17);
    // empty and null buffers name nothing.
    EXPECT_EQ(filter()->match(bufferOf("d1:q9:get_peers"), 17), "BT");
    EXPECT_EQ(filter()->match(bufferOf(kHandshake), 17), "");
    EXPECT_EQ(filter()->match(bufferOf(""), 17), "");
    EXPECT_EQ(filter()->match(hxproxy::BufferPtr(), 6), "");
    EXPECT_EQ(filter()->getAction("BT"), "local");
    // Actions are looked up case-sensitively.
    EXPECT_EQ(filter()->getAction("bt"), "");
    EXPECT_EQ(filter()->getAction(""), "");
}

// Traced: only the boolean false in "enable" drops the ruler ("false" as a string or 0 keep it); a
// string outTag becomes the action, even an empty one, while a non-string outTag, an empty object
// or a non-object section leaves "local".
TEST_F(ProtocolFilterTest, BtSectionDecidesRulerAndAction) {
    struct Case {
        std::string bt;
        bool kept;
        std::string action;
    } cases[] = {
        {R"({"enable":false})", false, ""},
        {R"({"enable":false,"outTag":"tunnel"})", false, ""},
        {R"({"outTag":"tunnel"})", true, "tunnel"},
        {R"({"enable":true,"outTag":"cn2"})", true, "cn2"},
        {R"({"enable":"false","outTag":"tunnel"})", true, "tunnel"},
        {R"({"enable":0})", true, "local"},
        {R"({"outTag":5})", true, "local"},
        {R"({"outTag":""})", true, ""},
        {R"({})", true, "local"},
        {R"("off")", true, "local"},
        {R"(false)", true, "local"},
    };
    for (const auto& c : cases) {
        // Starts each case from an empty filter, so the answers come from this case's section
        // alone.
        filter()->clear();
        initial(kGame, divertWithProtocol(R"({"BT":)" + c.bt + "}"));
        EXPECT_EQ(filter()->getAction("BT"), c.action) << c.bt;
        EXPECT_EQ(filter()->match(bufferOf(kHandshake), 6), c.kept ? "BT" : "") << c.bt;
    }
}

TEST_F(ProtocolFilterTest, BtIsInsertedWithoutReplacing) {
    initial(kGame, divertWithProtocol(R"({"BT":{"outTag":"tunnel"}})"));
    initial(kGame + 1, "{}");
    EXPECT_EQ(filter()->getAction("BT"), "tunnel") << "a later start without the section keeps the action";
    initial(kGame, divertWithProtocol(R"({"BT":{"enable":false}})"));
    EXPECT_EQ(filter()->getAction("BT"), "");
    initial(kGame, "not json");
    EXPECT_EQ(filter()->getAction("BT"), "local") << "even an unparsable text reinstalls the ruler";
    EXPECT_EQ(filter()->match(bufferOf(kHandshake), 6), "BT");
}

// Traced: only the lowercase keys icmp, tcp and udp give lists, each value must be an array, and
// it counts only if it holds an object whose rulerName is exactly "delayCamouflage" with an array
// rulers; the last case shows one such entry suffices beside others.
TEST_F(ProtocolFilterTest, RulerListsPerProtocolFromTheSection) {
    const std::string camo = camouflageEntry();
    struct Case {
        std::string protocol;
        std::set<int> lists;
    } cases[] = {
        {"{}", {}},
        {R"({"icmp":[)" + camo + "]}", {1}},
        {R"({"tcp":[)" + camo + R"(],"udp":[)" + camo + "," + camo + "]}", {6, 17}},
        {R"({"ICMP":[)" + camo + R"(],"sctp":[)" + camo + R"(],"BT":[)" + camo + "]}", {}},
        {R"({"tcp":[],"udp":)" + camo + R"(,"icmp":"delayCamouflage"})", {}},
        {R"({"icmp":[1,"x",null,[],{"rulerName":5,"rulers":[]},{"rulerName":"delayCamouflage"},)"
         R"({"rulerName":"delayCamouflage","rulers":{}},{"rulerName":"BT","rulers":[]},)"
         R"({"rulerName":"delaycamouflage","rulers":[]}]})",
         {}},
        {R"({"icmp":[{"rulerName":"other","rulers":[]},)" + camo + "]}", {1}},
    };
    for (const auto& c : cases) {
        // A TCP list set first makes an empty result prove the earlier list was dropped.
        initial(kGame, divertWithProtocol(R"({"tcp":[)" + camo + "]}"));
        ASSERT_EQ(listed(kGame), std::set<int>{6});
        // The game's lists are replaced, also by an empty set.
        initial(kGame, divertWithProtocol(c.protocol));
        EXPECT_EQ(listed(kGame), c.lists) << c.protocol;
    }
}

// Each text below fails to parse or lacks an object at divert.protocol, and none changes the ICMP
// list.
TEST_F(ProtocolFilterTest, TextsWithoutTheSectionLeaveTheGame) {
    const std::string section = R"({"icmp":[)" + camouflageEntry() + "]}";
    initial(kGame, divertWithProtocol(section));
    initial(kGame + 1, divertWithProtocol(section));
    for (const char* text : {"", "not json", "[]", R"({"divert":{}})", R"({"divert":{"protocol":[]}})",
                             R"({"divert":[]})", R"({"protocol":{}})", "\xEF\xBB\xBF{\"divert\":{}}"}) {
        initial(kGame, text);
        EXPECT_EQ(listed(kGame), std::set<int>{1}) << text;
    }
    // A byte-order mark in front of the document is skipped.
    initial(kGame, "\xEF\xBB\xBF" + divertWithProtocol(R"({"tcp":[)" + camouflageEntry() + "]}"));
    EXPECT_EQ(listed(kGame), std::set<int>{6});
    // Without an event loop no camouflage ruler is made.
    filter()->initial(kGame, divertWithProtocol(section), nullptr);
    EXPECT_EQ(listed(kGame), std::set<int>{});

    EXPECT_EQ(listed(kGame + 1), std::set<int>{1});
    filter()->removeGame(kGame + 1);
    EXPECT_EQ(listed(kGame + 1), std::set<int>{}) << "no entry: no search, no log";
    EXPECT_EQ(listed(kGame + 2), std::set<int>{});
}

// The camouflage rulers have empty rulers arrays, so matchBuffer never matches; whether it
// consulted the list shows only as one miss line, and only IPv4 packets of at least ten bytes
// naming a listed protocol are looked up.
TEST_F(ProtocolFilterTest, MatchBufferTakesIpv4PacketsOfTenBytesOrMore) {
    initial(kGame, divertWithProtocol(R"({"icmp":[)" + camouflageEntry() + "]}"));
    // Nine bytes of a packet whose protocol byte lies just past the content.
    auto nine = bufferOf(ipv4Head(1, 10));
    // The array still holds ten bytes, but a content size of nine leaves the protocol byte
    // outside.
    nine->set_size(9);
    // An IPv6 header (version nibble 6) with ICMP's number at byte 9 is not read as IPv4.
    std::string ipv6(40, '\0');
    ipv6[0] = 0x60;
    ipv6[9] = 1;
    struct Case {
        const char* what;
        hxproxy::BufferPtr packet;
        size_t asked;
    } cases[] = {
        {"ICMP", bufferOf(ipv4Head(1)), 1},
        {"ten bytes", bufferOf(ipv4Head(1, 10)), 1},
        {"nine bytes", nine, 0},
        {"TCP: no list", bufferOf(ipv4Head(6)), 0},
        {"IPv6", bufferOf(ipv6), 0},
        {"empty", bufferOf(""), 0},
        {"none", hxproxy::BufferPtr(), 0},
    };
    for (const auto& c : cases) {
        size_t before = logged(hxtest::kMissLog);
        EXPECT_FALSE(filter()->matchBuffer(kGame, c.packet)) << c.what;
        EXPECT_EQ(logged(hxtest::kMissLog) - before, c.asked) << c.what;
    }
    EXPECT_FALSE(filter()->matchBuffer(kGame + 1, bufferOf(ipv4Head(1))));
}

// Each case reinstalls an open ruler, closes it first when openBefore is false, then checks the
// switch and whether one illegal line was logged; operations apply in order, so "off" then "on"
// ends open, and missing or empty operations, unparsable or empty text leave the ruler as it was.
TEST_F(ProtocolFilterTest, SetDelayCamouflageSwitchesTheGameRuler) {
    const std::string off = R"({"type":"setDelayCamouflage","value":{"isOpen":false}})";
    const std::string on = R"({"type":"setDelayCamouflage","value":{"isOpen":true}})";
    auto message = [](const std::string& operations) {
        return R"({"gameId":41,"operations":[)" + operations + "]}";
    };
    struct Case {
        std::string text;
        bool openBefore;
        bool openAfter;
        bool illegal;
    } cases[] = {
        {message(off), true, false, false},
        {message(on), false, true, false},
        {"\xEF\xBB\xBF" + message(off), true, false, false},
        {message(off + "," + on), false, true, false},
        {message(on + "," + off), true, false, false},
        // An operation lacking a usable "value" switches the ruler on.
        {message(R"({"type":"setDelayCamouflage"})"), false, true, false},
        {message(R"({"type":"setDelayCamouflage","value":{"isOpen":"false"}})"), false, true, false},
        {message(R"({"type":"setDelayCamouflage","value":{},"isOpen":false})"), false, true, false},
        {message(off + R"(,{"type":"setDelayCamouflage","value":{"delay":40}})"), true, false, false},
        {message(R"({"type":"closeSessions","value":{"isOpen":false}},7,"x")"), false, true, false},
        {message(""), false, false, true},
        {R"({"operations":{}})", false, false, true},
        {R"({"gameId":41})", true, true, true},
        {"{\"operations\":[", false, false, true},
        {"", true, true, true},
    };
    for (const auto& c : cases) {
        initial(kGame, divertWithProtocol(R"({"icmp":[)" + camouflageEntry() + "]}"));
        // message(off) closes the ruler, as the first case shows.
        if (!c.openBefore) filter()->setDelayCamouflage(kGame, message(off));
        ASSERT_EQ(camouflageOpen(kGame), c.openBefore) << c.text;
        size_t illegal = logged("set delay camouflage parameter illegal");
        filter()->setDelayCamouflage(kGame, c.text);
        EXPECT_EQ(camouflageOpen(kGame), c.openAfter) << c.text;
        EXPECT_EQ(logged("set delay camouflage parameter illegal") - illegal, c.illegal ? 1u : 0u) << c.text;
    }
    // A game without a camouflage ruler takes the message without effect.
    filter()->setDelayCamouflage(kGame + 1, message(off));
    EXPECT_TRUE(camouflageOpen(kGame));
}

TEST_F(ProtocolFilterTest, CamouflageHooksReachOnlyTheGamesRuler) {
    // A host rule from a DNS answer reaches the game's ruler; a game without
    // one answers no delay.
    initial(kGame, divertWithProtocol(R"({"icmp":[)" + camouflageEntry() + "]}"));
    filter()->addIpDelay(kGame, "10.1.2.3", {40, 0});
    filter()->addIpDelay(kGame + 1, "10.1.2.4", {40, 0});
    EXPECT_EQ(filter()->getDomainDelay(kGame, "game.example"), hxproxy::DelayPair{});
    EXPECT_EQ(filter()->getDomainDelay(kGame + 1, "game.example"), hxproxy::DelayPair{});
    // Seeded with 5 to show matchPacket overwrites it: 40 on a hit, 0 on a miss.
    uint32_t delay = 5;
    EXPECT_TRUE(filter()->matchPacket(kGame, 1, 0x0A010203, delay));
    EXPECT_EQ(delay, 40u);
    EXPECT_FALSE(filter()->matchPacket(kGame, 1, 0x0A010204, delay));
    EXPECT_EQ(delay, 0u);
    EXPECT_FALSE(filter()->matchPacket(kGame + 1, 1, 0x0A010204, delay));
}

// clear drops the payload ruler, its action and every game's lists; the next initial, for any
// game, restores BT with "local".
TEST_F(ProtocolFilterTest, ClearLeavesNothingUntilTheNextInitial) {
    initial(kGame, divertWithProtocol(R"({"icmp":[)" + camouflageEntry() + R"(],"BT":{"outTag":"tunnel"}})"));
    filter()->clear();
    EXPECT_EQ(filter()->match(bufferOf(kHandshake), 6), "");
    EXPECT_EQ(filter()->getAction("BT"), "");
    EXPECT_EQ(listed(kGame), std::set<int>{});
    initial(kGame + 1, "{}");
    EXPECT_EQ(filter()->match(bufferOf(kHandshake), 6), "BT");
    EXPECT_EQ(filter()->getAction("BT"), "local");
}

// Flows of other loops ask while the engine loop rebuilds, drops and clears;
// the sanitizers see any reader touching a map being rewritten.
TEST_F(ProtocolFilterTest, ReadersRunAlongsideWriters) {
    auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
    log->setLevel(2);  // the readers' hits would flood the captured log
    const std::string configs[] = {
        divertWithProtocol(R"({"icmp":[)" + camouflageEntry() + R"(],"udp":[)" + camouflageEntry() + "]}"),
        divertWithProtocol(R"({"BT":{"outTag":"tunnel"},"icmp":[)" + camouflageEntry() + "]}"),
        divertWithProtocol(R"({"BT":{"enable":false}})"),
    };
    // Readers run until the writer stops and they have done 300 rounds each, so reads span the
    // whole writing loop.
    constexpr int kRounds = 300;
    std::atomic<bool> writing{true};
    std::atomic<int> wrongAnswers{0};
    // Every answer must be one a built or an empty filter gives: no address was added here, so
    // matchPacket misses with delay 0 and no domain has a delay.
    auto reader = [&] {
        auto dht = bufferOf("d1:q20abcdefghij0123456789e");
        auto packet = bufferOf(ipv4Head(1));
        int rounds = 0;
        while (writing.load() || rounds < kRounds) {
            std::string name = filter()->match(dht, 17);
            std::string action = filter()->getAction("BT");
            if (name != "" && name != "BT") ++wrongAnswers;
            if (action != "" && action != "local" && action != "tunnel") ++wrongAnswers;
            uint32_t delay = 0;
            if (filter()->matchPacket(kGame, 1, 0x0A010203, delay) || delay != 0) ++wrongAnswers;
            if (filter()->matchBuffer(kGame, packet)) ++wrongAnswers;
            if (filter()->getDomainDelay(kGame, "a.example") != hxproxy::DelayPair{}) ++wrongAnswers;
            ++rounds;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
    // Cycles three sections, closes the camouflage, resets the rulers callback, drops the game
    // every fifth round and clears every seventh.
    for (int round = 0; round < kRounds; ++round) {
        initial(kGame, configs[round % 3]);
        filter()->setDelayCamouflage(
            kGame, R"({"operations":[{"type":"setDelayCamouflage","value":{"isOpen":false}}]})");
        filter()->setRulersCallback([](hxproxy::BufferPtr) {});
        if (round % 5 == 0) filter()->removeGame(kGame);
        if (round % 7 == 0) filter()->clear();
    }
    writing.store(false);
    for (auto& thread : readers) thread.join();
    // Restores the fixture's level 1.
    log->setLevel(1);
    EXPECT_EQ(wrongAnswers.load(), 0);
}

}  // namespace
