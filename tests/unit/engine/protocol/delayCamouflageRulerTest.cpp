// The camouflage ruler: rule parsing and normalisation, the longest-prefix
// search with its catch-all, host rules from DNS answers, domain fallback,
// the switch, and whole echo packets answered in place.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/ipChecksum.h"
#include "engine/protocol/delayCamouflageRuler.h"
#include "engine/log/nuvixLog.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/client/clientTestSupport.h"

namespace {

using hxproxy::DelayCamouflageRuler;
using hxproxy::DelayPair;
using namespace std::chrono_literals;

// Puts the first octet in the top bits, matching what parseRule returns. For example, ip(10, 1, 0,
// 0) is 0x0A010000.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

class DelayCamouflageRulerTest : public ::testing::Test {
protected:
    // Sends the log to the process capture at DEBUG level, so tests can count lines such as
    // "decode error". It also resets the shared configuration before each test.
    void SetUp() override {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->init(hxtest::ProcessLogCapture::instance().callback());
        log->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
        hxproxy::ClientConfigure::instance()->reset();
    }
    // m_mode and the manual clock are process-wide state that the mode-two test changes, so both
    // are put back here.
    void TearDown() override {
        hxproxy::ClientConfigure::instance()->m_mode = 0;
        hxproxy::AsioClock::setManual(false);
    }
    // Builds a ruler on the fixture's io and passes it the parsed JSON. A parse error fails the
    // test, but the ruler is still returned.
    std::shared_ptr<DelayCamouflageRuler> ruler(const std::string& rulers) {
        auto made = std::make_shared<DelayCamouflageRuler>(io);
        rapidjson::Document doc;
        doc.Parse(rulers.c_str());
        EXPECT_FALSE(doc.HasParseError()) << rulers;
        made->initial(doc);
        return made;
    }
    // Turns matchAddress's out parameter into an optional, which is nullopt when no rule answers.
    static std::optional<uint32_t> delayOf(DelayCamouflageRuler& r, uint32_t address) {
        uint32_t delay = 0;
        if (!r.matchAddress(address, delay)) return std::nullopt;
        return delay;
    }

    // Timers that the rulers schedule run only while a test pumps this io.
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
};

TEST_F(DelayCamouflageRulerTest, DelayTextsAreParsedAndNormalised) {
    struct Case {
        const char* delay;
        DelayPair stored;  // (0, 0): the element is skipped
    };
    // Traced: "0-40" raises its lower bound to 1, and "90-30" is swapped to (30, 90). A single
    // number n is stored as (n, 0). Trailing text after a number is ignored ("7ms" gives 7).
    // Overflow clamps to 2147483647. "0", "0-0", a missing bound, a third part and a leading
    // letter all skip the element.
    const std::vector<Case> cases = {
        {"0-40", {1, 40}},   {"90-30", {30, 90}},
        {"50", {50, 0}},     {"0", {0, 0}},
        {" 5 - 9 ", {5, 9}}, {"5-9-10", {0, 0}},
        {"-5", {0, 0}},      {"5-", {0, 0}},
        {"x5", {0, 0}},      {"", {0, 0}},
        {"40-40", {40, 40}}, {"0-0", {0, 0}},
        {"7ms", {7, 0}},     {"99999999999", {2147483647, 0}},
    };
    for (const auto& c : cases) {
        // Each case is a one-element rule for d.example, and getDomainDelay reads the stored pair
        // back.
        auto r = ruler(std::string(R"([{"delay":")") + c.delay + R"(","domain":["d.example"]}])");
        EXPECT_EQ(r->getDomainDelay("d.example"), c.stored) << c.delay;
    }
    // A delay that is not a string, and elements that are not objects.
    auto r = ruler(R"([{"delay":40,"domain":["d.example"]},5,"x",null,{"domain":["d.example"]}])");
    // A numeric delay, a missing delay and elements that are not objects are all skipped without
    // an error, so the domain is left without an answer.
    EXPECT_EQ(r->getDomainDelay("d.example"), DelayPair{});
}

TEST_F(DelayCamouflageRulerTest, RuleTextsParseIntoAddressAndMask) {
    struct Case {
        const char* text;
        uint32_t address;
        uint32_t mask;
    };
    const std::vector<Case> cases = {
        {"1.2.3.4", ip(1, 2, 3, 4), 0xFFFFFFFF},
        {"10.1.0.0/16", ip(10, 1, 0, 0), 0xFFFF0000},
        {"10.0.0.0/8", ip(10, 0, 0, 0), 0xFF000000},
        {"10.0.0.1/32", ip(10, 0, 0, 1), 0xFFFFFFFF},
        {"10.0.0.1/33", ip(10, 0, 0, 1), 0xFFFFFFFF},
        {"10.0.0.1/4294967297", ip(10, 0, 0, 1), 0xFFFFFFFF},
        {"10.0.0.1/1", ip(10, 0, 0, 1), 0x80000000},
        {"0.0.0.0/0", 0, 0},
        {"10.0.0.1/x", ip(10, 0, 0, 1), 0xFFFFFFFF},
        {"10.0.0.1/8/9", ip(10, 0, 0, 1), 0xFFFFFFFF},
        {"192.168.1.7:255.255.255.0", ip(192, 168, 1, 7), 0xFFFFFF00},
    };
    for (const auto& c : cases) {
        const auto [address, mask] = DelayCamouflageRuler::parseRule(c.text);
        EXPECT_EQ(address, c.address) << c.text;
        EXPECT_EQ(mask, c.mask) << c.text;
    }
    // Throws for text with no address, three octets, a bad mask after the colon, a bad address
    // before the slash, or a trailing space.
    for (const char* bad : {"bad", "", "1.2.3", "1.2.3.4:bad", "x/8", "1.2.3.4 "}) {
        EXPECT_THROW(DelayCamouflageRuler::parseRule(bad), std::invalid_argument) << bad;
    }
}

TEST_F(DelayCamouflageRulerTest, LongestPrefixWinsAndTheCatchAllTakesTheRest) {
    auto& logs = hxtest::ProcessLogCapture::instance();
    // The count is taken first, so only the lines that this ruler's parsing logs are compared.
    const size_t decodeErrors = logs.count("decode error");
    auto r = ruler(R"([{"delay":"30","ip":["10.0.0.0/8","bogus","fe80::1","1:2:3"]},
                      {"delay":"80-120","ip":["10.1.0.0/16"]},
                      {"delay":"25","ip":["192.168.1.7:255.255.255.0","0.0.0.0","5.5.5.5/0"]}])");
    // Of the three unusable entries, only one logs "decode error"; the others are dropped without
    // that line.
    EXPECT_EQ(logs.count("decode error"), decodeErrors + 1);
    for (int i = 0; i < 50; ++i) {
        const auto delay = delayOf(*r, ip(10, 1, 2, 3 + i));
        ASSERT_TRUE(delay);
        EXPECT_GE(*delay, 80u);
        EXPECT_LE(*delay, 120u);
    }
    // Outside the /16, the /8 answers 30, up to the last address of its range.
    EXPECT_EQ(delayOf(*r, ip(10, 2, 3, 4)), 30u);
    EXPECT_EQ(delayOf(*r, ip(10, 255, 255, 255)), 30u);
    EXPECT_EQ(delayOf(*r, ip(192, 168, 1, 200)), 25u);
    EXPECT_FALSE(delayOf(*r, ip(192, 168, 2, 7)));
    EXPECT_FALSE(delayOf(*r, ip(11, 0, 0, 1)));
    EXPECT_FALSE(delayOf(*r, ip(5, 5, 5, 5)));
    EXPECT_FALSE(delayOf(*r, 0));

    auto withCatchAll = ruler(R"([{"delay":"30","ip":["10.0.0.0/8"]},{"delay":"50","ip":["0.0.0.0/0"]},
                                  {"delay":"60","ip":["0.0.0.0/0"]}])");
    EXPECT_EQ(delayOf(*withCatchAll, ip(11, 0, 0, 1)), 50u);
    EXPECT_EQ(delayOf(*withCatchAll, ip(203, 0, 113, 9)), 50u);
    EXPECT_EQ(delayOf(*withCatchAll, ip(10, 9, 9, 9)), 30u);
    EXPECT_FALSE(delayOf(*ruler("[]"), ip(10, 0, 0, 1)));
}

TEST_F(DelayCamouflageRulerTest, HostRulesFromDnsAnswersKeepAnswersAlreadyGiven) {
    auto r = ruler(R"([{"delay":"30","ip":["10.0.0.0/8"]}])");
    EXPECT_EQ(delayOf(*r, ip(10, 0, 0, 5)), 30u);
    r->addIpDelay("10.0.0.5", {70, 0});
    EXPECT_EQ(delayOf(*r, ip(10, 0, 0, 5)), 30u);
    r->addIpDelay("10.0.0.6", {70, 0});
    EXPECT_EQ(delayOf(*r, ip(10, 0, 0, 6)), 70u);
    r->addIpDelay("10.0.0.7", {0, 0});
    r->addIpDelay("not an address", {70, 0});
    EXPECT_EQ(delayOf(*r, ip(10, 0, 0, 7)), 30u);
    // Stored as given: a pair with no positive delay does not answer.
    r->addIpDelay("172.16.0.1", {-5, 0});
    EXPECT_FALSE(delayOf(*r, ip(172, 16, 0, 1)));
    // With the upper bound 4 below the lower bound 5, the answer is exactly 5.
    r->addIpDelay("172.16.0.2", {5, 4});
    EXPECT_EQ(delayOf(*r, ip(172, 16, 0, 2)), 5u);
}

TEST_F(DelayCamouflageRulerTest, DomainsFallBackToTheirLastLabels) {
    auto r = ruler(R"([{"delay":"40","domain":["example.com",""]},{"delay":"10-20","domain":["org"]},
                      {"delay":"15","domain":["www.example.com"]}])");
    EXPECT_EQ(r->getDomainDelay("a.b.example.com"), (DelayPair{40, 0}));
    EXPECT_EQ(r->getDomainDelay("cdn.example.com"), (DelayPair{40, 0}));
    EXPECT_EQ(r->getDomainDelay("www.example.com"), (DelayPair{15, 0}));
    EXPECT_EQ(r->getDomainDelay("game.example.org"), (DelayPair{10, 20}));
    EXPECT_EQ(r->getDomainDelay("example.net"), DelayPair{});
    EXPECT_EQ(r->getDomainDelay("example.com."), DelayPair{});
    EXPECT_EQ(r->getDomainDelay(""), DelayPair{});
}

// Closing the ruler hides even an address that was already answered. Each lookup while closed logs
// the line once, which gives closed + 2. Reopening brings back the cached 30.
TEST_F(DelayCamouflageRulerTest, SwitchedOffItAnswersNothingEvenWhenCached) {
    auto& logs = hxtest::ProcessLogCapture::instance();
    auto r = ruler(R"([{"delay":"30","ip":["10.0.0.0/8"]}])");
    EXPECT_EQ(delayOf(*r, ip(10, 0, 0, 1)), 30u);
    const size_t closed = logs.count("DelayCamouflageRuler is closed, skip validRulers");
    r->setIsOpen(false);
    EXPECT_FALSE(delayOf(*r, ip(10, 0, 0, 1)));
    EXPECT_FALSE(delayOf(*r, ip(10, 0, 0, 2)));
    EXPECT_EQ(logs.count("DelayCamouflageRuler is closed, skip validRulers"), closed + 2);
    r->setIsOpen(true);
    EXPECT_EQ(delayOf(*r, ip(10, 0, 0, 1)), 30u);
}

TEST_F(DelayCamouflageRulerTest, LookedUpAddressesAreBounded) {
    auto r = ruler(R"([{"delay":"50","ip":["0.0.0.0/0"]}])");
    // Well past the cap: the table starts over instead of growing.
    for (uint32_t i = 0; i < DelayCamouflageRuler::kMaxAddressDelays + 10; ++i) {
        ASSERT_EQ(delayOf(*r, 0x0B000000u + i), 50u);
    }
}

// An IPv4 echo request from 192.0.2.1 to `to`, with `options` bytes of IP options.
std::vector<uint8_t> echoRequest(uint32_t to, uint8_t type = 8, size_t options = 0) {
    // The packet is a 20-byte IPv4 header plus options, then an 8-byte ICMP header and "ping".
    // Byte 0 holds version 4 and the header length in 32-bit words; for example, 8 option bytes
    // give 28 / 4 = 7, so 0x47. The total length fits in byte 3 alone. The TTL is 64 and the
    // protocol is 1.
    const size_t header = 20 + options;
    std::vector<uint8_t> p(header + 12, 0);
    p[0] = static_cast<uint8_t>(0x40 | (header / 4));
    p[2] = 0;
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 1;
    p[12] = 192, p[13] = 0, p[14] = 2, p[15] = 1;
    p[16] = static_cast<uint8_t>(to >> 24), p[17] = static_cast<uint8_t>(to >> 16);
    p[18] = static_cast<uint8_t>(to >> 8), p[19] = static_cast<uint8_t>(to);
    uint8_t* icmp = p.data() + header;
    icmp[0] = type;
    // The ICMP identifier is 7 and the sequence number 3. The answer must keep both.
    icmp[4] = 0, icmp[5] = 7, icmp[6] = 0, icmp[7] = 3;
    icmp[8] = 'p', icmp[9] = 'i', icmp[10] = 'n', icmp[11] = 'g';
    // Fills in the IP and ICMP checksums, so a valid request is rejected only for the reason a
    // case sets up.
    EXPECT_TRUE(hxproxy::updateIpv4Checksums(p.data(), p.size()));
    return p;
}

// The buffer is exactly the packet's size, with no head room.
hxproxy::BufferPtr bufferOf(const std::vector<uint8_t>& bytes) {
    auto buffer = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

// An answer rewrites the same buffer: the ICMP type becomes 0, source and destination swap, and
// both checksums stay valid, since each region sums to 0. With 8 option bytes the ICMP part must
// be found through the header length, not at offset 20.
TEST_F(DelayCamouflageRulerTest, EchoRequestPacketsAreAnsweredInPlace) {
    auto r = ruler(R"([{"delay":"40","ip":["10.1.0.0/16"]}])");
    for (size_t options : {size_t{0}, size_t{8}}) {
        auto packet = bufferOf(echoRequest(ip(10, 1, 2, 3), 8, options));
        ASSERT_TRUE(r->matchBuffer(packet));
        const uint8_t* p = packet->c_data();
        const size_t header = 20 + options;
        EXPECT_EQ(p[header], 0);
        EXPECT_EQ(std::vector<uint8_t>(p + 12, p + 20), (std::vector<uint8_t>{10, 1, 2, 3, 192, 0, 2, 1}));
        EXPECT_EQ(hxproxy::internetChecksum(p, header), 0);
        EXPECT_EQ(hxproxy::internetChecksum(p + header, packet->size() - header), 0);
        EXPECT_EQ(p[header + 5], 7);
        EXPECT_EQ(p[header + 7], 3);
    }
    // Not answered: other addresses, other messages, broken or short headers.
    EXPECT_FALSE(r->matchBuffer(bufferOf(echoRequest(ip(10, 2, 0, 1)))));
    // Type 0 and type 13 are not requests the ruler answers.
    EXPECT_FALSE(r->matchBuffer(bufferOf(echoRequest(ip(10, 1, 2, 3), 0))));
    EXPECT_FALSE(r->matchBuffer(bufferOf(echoRequest(ip(10, 1, 2, 3), 13))));
    auto bad = echoRequest(ip(10, 1, 2, 3));
    // 0x44 claims a 16-byte header and 0x4F a 60-byte one in a 32-byte packet, while 0x65 is
    // version 6.
    for (uint8_t first : {uint8_t{0x44}, uint8_t{0x4F}, uint8_t{0x65}}) {
        auto copy = bad;
        copy[0] = first;
        EXPECT_FALSE(r->matchBuffer(bufferOf(copy))) << int(first);
    }
    auto udp = bad;
    udp[9] = 17;
    EXPECT_FALSE(r->matchBuffer(bufferOf(udp)));
    // The cut packets are: nothing, part of the IP header, the header with no ICMP, and an ICMP
    // header one byte short.
    for (size_t size : {size_t{0}, size_t{19}, size_t{20}, size_t{27}}) {
        EXPECT_FALSE(r->matchBuffer(bufferOf(std::vector<uint8_t>(bad.begin(), bad.begin() + size)))) << size;
    }
    EXPECT_FALSE(r->matchBuffer(nullptr));
}

// Mode 2 holds each answer on a timer and hands it to the callback. run moves the manual clock,
// then pumps the io for real time so that due handlers run.
TEST_F(DelayCamouflageRulerTest, ModeTwoSendsOneReplyAtATimeAfterTheDelay) {
    hxproxy::AsioClock::setManual(true);
    hxproxy::ClientConfigure::instance()->m_mode = 2;
    auto r = ruler(R"([{"delay":"100","ip":["10.1.0.0/16"]}])");
    std::vector<hxproxy::BufferPtr> replies;
    r->setCallback([&](hxproxy::BufferPtr packet) { replies.push_back(std::move(packet)); });
    auto run = [&](int64_t ticks) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        hxtest::runIoFor(*io, 15ms);
    };

    auto first = bufferOf(echoRequest(ip(10, 1, 2, 3)));
    ASSERT_TRUE(r->matchBuffer(first));
    // Consumed, but the timer is taken: never answered.
    ASSERT_TRUE(r->matchBuffer(bufferOf(echoRequest(ip(10, 1, 2, 4)))));
    // 102 ticks are 102 / 1024 s, about 99.6 ms, just short of the delay.
    run(102);
    EXPECT_TRUE(replies.empty());
    run(1);  // 100 ms are 103 ticks
    ASSERT_EQ(replies.size(), 1u);
    // The callback gets the request's own buffer, rewritten into the reply.
    EXPECT_EQ(replies[0], first);
    // Once the first timer has fired, a new request gets its own timer and is answered after
    // another 103 ticks.
    ASSERT_TRUE(r->matchBuffer(bufferOf(echoRequest(ip(10, 1, 2, 5)))));
    run(103);
    EXPECT_EQ(replies.size(), 2u);

    // Without a callback nothing is scheduled; the packet is still consumed.
    auto silent = ruler(R"([{"delay":"100","ip":["10.1.0.0/16"]}])");
    EXPECT_TRUE(silent->matchBuffer(bufferOf(echoRequest(ip(10, 1, 2, 3)))));
    // A reply still waiting when the ruler goes is dropped.
    ASSERT_TRUE(r->matchBuffer(bufferOf(echoRequest(ip(10, 1, 2, 6)))));
    r.reset();
    run(200);
    EXPECT_EQ(replies.size(), 2u);
}

}  // namespace
