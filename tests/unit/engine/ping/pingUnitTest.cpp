// The probes' pure parts: request bytes, reply checks, the connectivity echo
// and the ping manager's request handling.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/ping/connectivityEcho.h"
#include "engine/ping/icmpPing.h"
#include "engine/ping/icmpPinger.h"
#include "engine/ping/pingManager.h"
#include "engine/common/probeMarker.h"
#include "engine/common/scramblePayload.h"
#include "tests/unit/engine/ping/pingLogLines.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sums the bytes as big-endian 16-bit words, padding an odd last byte as a high byte, then folds
// the carries back in. A message whose checksum field is correct sums to 0xFFFF, which the request
// tests rely on.
uint16_t foldedSum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    // The shift binds tighter than the or, so each step adds (high << 8) | low, the byte pair read
    // big-endian.
    for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (size % 2) sum += uint32_t(data[size - 1]) << 8;
    // Two folds are needed because one can leave a carry: 0x1FFFF folds to 0xFFFF + 0x1 = 0x10000,
    // and only the second fold brings that down to 0x0001.
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

// Builds a bare ICMP header with the type at byte 0, the identifier big-endian at 4–5 and the
// sequence big-endian at 6–7, leaving the checksum zero. A smaller size skips whatever does not
// fit, so a size of 7 keeps the identifier but writes no sequence at all, which gives the
// cut-short headers used below.
Bytes icmpMessage(uint8_t type, uint16_t id, uint16_t seq, size_t size = 8) {
    Bytes b(size, 0);
    if (size > 0) b[0] = type;
    if (size > 5) {
        b[4] = uint8_t(id >> 8);
        b[5] = uint8_t(id);
    }
    if (size > 7) {
        b[6] = uint8_t(seq >> 8);
        b[7] = uint8_t(seq);
    }
    return b;
}

// Checks the type 8, code 0, identifier and sequence bytes, then the 32-byte payload, which runs
// from 'a' to 'w' and starts again at 'a'.
TEST(IcmpPingTest, RequestIsFortyBytesWithTheAlphabetAndAValidChecksum) {
    const auto request = proxyPing::IcmpPing::buildRequest(0xBEEF, 1);
    ASSERT_EQ(request.size(), 40u);
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[1], 0);
    EXPECT_EQ(request[4], 0xBE);
    EXPECT_EQ(request[5], 0xEF);
    EXPECT_EQ(request[6], 0);
    EXPECT_EQ(request[7], 1);
    EXPECT_EQ(std::string(request.begin() + 8, request.end()), "abcdefghijklmnopqrstuvwabcdefghi");
    // A correct checksum field makes the whole message fold to 0xFFFF.
    EXPECT_EQ(foldedSum(request.data(), request.size()), 0xFFFF);
}

TEST(IcmpPingTest, RepliesAreAcceptedOnTypeAndSequenceAlone) {
    struct Case {
        Bytes datagram;
        bool accepted;
    } cases[] = {
        {icmpMessage(0, 0x1234, 7), true},
        {icmpMessage(0, 0x9999, 7), true},  // another identifier
        {icmpMessage(0, 0x1234, 8), false},
        {icmpMessage(8, 0x1234, 7), false},  // our own request
        {icmpMessage(3, 0x1234, 7), false},
        {icmpMessage(0, 0x1234, 7, 7), false},  // header cut short
        {{}, false},
    };
    // Every case is checked against sequence 7. A type-0 reply is accepted whatever its
    // identifier, while a wrong sequence, a wrong type or fewer than 8 bytes is refused.
    for (const auto& c : cases) EXPECT_EQ(proxyPing::IcmpPing::accepts(c.datagram, 7), c.accepted);
    proxyPing::IcmpPing::ReplyHeader header;
    // readHeader also refuses a header one byte short of 8.
    EXPECT_FALSE(proxyPing::IcmpPing::readHeader(icmpMessage(0, 1, 2, 7), header));
    // The result text lists ip, delay and protocol in that order, and a delay of -1 is written as
    // it is.
    EXPECT_EQ(proxyPing::IcmpPing::resultText("10.0.0.1", -1),
              R"({"ip":"10.0.0.1","delay":-1,"protocol":"icmp"})");
}

// This pinger's request is an 8-byte header followed by the probe marker, 18 bytes in all, and it
// too must carry a checksum that folds to 0xFFFF.
TEST(IcmpPingerTest, RequestCarriesTheProbeMarkerTheTunInputRecognises) {
    const auto request = hxproxy::IcmpPinger::buildRequest(0x0102, 0);
    ASSERT_EQ(request.size(), 18u);
    EXPECT_EQ(request[0], 8);
    EXPECT_TRUE(std::equal(hxproxy::kIcmpProbeMarker.begin(), hxproxy::kIcmpProbeMarker.end(),
                           request.begin() + 8));
    EXPECT_EQ(foldedSum(request.data(), request.size()), 0xFFFF);
}

// Unlike IcmpPing, this pinger needs the identifier to match as well as the sequence, together
// with type 0 and a full 8-byte header.
TEST(IcmpPingerTest, RepliesMatchIdentifierAndSequence) {
    EXPECT_TRUE(hxproxy::IcmpPinger::accepts(icmpMessage(0, 5, 9), 5, 9));
    EXPECT_FALSE(hxproxy::IcmpPinger::accepts(icmpMessage(0, 6, 9), 5, 9));
    EXPECT_FALSE(hxproxy::IcmpPinger::accepts(icmpMessage(0, 5, 8), 5, 9));
    EXPECT_FALSE(hxproxy::IcmpPinger::accepts(icmpMessage(8, 5, 9), 5, 9));
    EXPECT_FALSE(hxproxy::IcmpPinger::accepts(icmpMessage(0, 5, 9, 6), 5, 9));
}

TEST(ConnectivityEchoTest, FrameIsTheScrambledRequestBehindItsHeader) {
    namespace echo = proxyPing::connectivityEcho;
    // The request text is compact JSON with time before ip.
    const std::string request = echo::requestText(123456, "10.1.2.3");
    EXPECT_EQ(request, R"({"time":123456,"ip":"10.1.2.3"})");
    auto frame = echo::buildFrame(request);
    // The frame is a 6-byte header followed by a payload exactly as long as the request text.
    ASSERT_EQ(frame->size(), request.size() + 6);
    const Bytes head(frame->c_data(), frame->c_data() + 6);
    // The last two header bytes hold the length as a big-endian 16-bit number, so byte 4 is 0 here
    // because the text is shorter than 256 bytes.
    EXPECT_EQ(head, (Bytes{0x00, 0x6E, 0x5D, 0x04, 0x00, uint8_t(request.size())}));
    // The payload must differ from the plain text, which shows that the scramble changed it.
    EXPECT_NE(std::memcmp(frame->c_data() + 6, request.data(), request.size()), 0);
    Bytes plain(frame->c_data(), frame->c_data() + frame->size());
    // Running scramblePayload again over the whole header-prefixed frame gives the plain text back
    // after the header, so the scramble undoes itself.
    hxproxy::scramblePayload(std::span<uint8_t>(plain));
    EXPECT_EQ(std::string(plain.begin() + 6, plain.end()), request);
}

TEST(ConnectivityEchoTest, RepliesAreCheckedAgainstTheRequestTime) {
    namespace echo = proxyPing::connectivityEcho;
    const std::string request = echo::requestText(77, "10.1.2.3");
    const uint32_t length = uint32_t(request.size());
    auto frame = echo::buildFrame(request);
    const Bytes whole(frame->c_data(), frame->c_data() + frame->size());
    const Bytes payload(whole.begin() + 6, whole.end());
    // Builds a frame carrying the request's header and length around some other text, scrambles
    // it, and keeps only the bytes after the header, which is the form check expects a reply to
    // take.
    auto scrambledOf = [&](const std::string& text) {
        Bytes b = {0x00, 0x6E, 0x5D, 0x04, uint8_t(length >> 8), uint8_t(length)};
        b.insert(b.end(), text.begin(), text.end());
        hxproxy::scramblePayload(std::span<uint8_t>(b));
        return Bytes(b.begin() + 6, b.end());
    };
    using V = echo::Verdict;
    // check takes the payload without its header, along with the expected time and the length.
    EXPECT_EQ(echo::check(payload, 77, length), V::success);
    EXPECT_EQ(echo::check(payload, 78, length), V::otherTime);
    // Passing the frame with its header still attached shifts the bytes out of step, so they no
    // longer decode to a JSON object.
    EXPECT_EQ(echo::check(whole, 77, length), V::notJsonObject);  // header sent back too
    EXPECT_EQ(echo::check({}, 77, length), V::notJsonObject);
    std::string other = R"({"time":76,"ip":"10.1.2.3"})";
    EXPECT_EQ(echo::check(scrambledOf(other), 77, length), V::otherTime);
    std::string array = R"([1,2,3,4,5,6,7,8,9,10,11,12,13])";
    // Padding with spaces gives the array the request's length, so the header's length field
    // matches and only the kind of JSON differs.
    array.resize(length, ' ');
    EXPECT_EQ(echo::check(scrambledOf(array), 77, length), V::notJsonObject);
    EXPECT_STREQ(echo::messageOf(V::otherTime), "unexpected msg");
    EXPECT_STREQ(echo::messageOf(V::notJsonObject), "unexpected json msg");
}

TEST(PingManagerTest, ConnectivityConfigKeepsThePortsInOrder) {
    // The ports keep the order they were given in, 443 before 80, and are not sorted.
    EXPECT_EQ(
        proxyPing::PingManager::buildConnectivityConfig("10.0.0.1", {443, 80}, "tcp", false),
        R"({"type":"connectivity","destAddress":[{"ip":"10.0.0.1","protocol":"tcp","ports":[443,80],"isPublic":false}]})");
}

// Each request here is refused or leads to no probe, so the manager stays finished and never calls
// the result callback. The cases also show that a leading BOM and an upper-case "TCP" are accepted
// while the type is matched case-sensitively.
TEST(PingManagerTest, RequestsThatStartNothing) {
    hxtest::PingLogLines log;
    std::vector<std::string> results;
    auto manager =
        std::make_shared<proxyPing::PingManager>([&](const std::string& r) { results.push_back(r); });
    EXPECT_TRUE(manager->isFinished());
    struct Case {
        const char* request;
        const char* logged;
    } cases[] = {
        {"not json", "ping config is wrong:not json"},
        {R"({"destAddress":[]})", "ping config is wrong:"},
        {R"({"type":"connectivity","destAddress":{}})", "ping config is wrong:"},
        {R"({"type":"Connectivity","destAddress":[]})", "unknow ping type:Connectivity"},
        {R"({"type":"delay","destAddress":[]})", nullptr},
        {R"({"type":"connectivity","destAddress":[]})", nullptr},
        {"\xEF\xBB\xBF{\"type\":\"connectivity\",\"destAddress\":[{\"ip\":\"127.0.0.1\",\"protocol\":\"TCP\","
         "\"ports\":[1]}]}",
         nullptr},
        {R"({"type":"connectivity","destAddress":[{"ip":"127.0.0.1","protocol":"icmp"}]})", "ports is wrong"},
        {R"({"type":"connectivity","destAddress":[{"ip":"","protocol":"tcp","ports":[1]}]})", "ip is empty."},
        {R"({"type":"connectivity","destAddress":[{"protocol":"tcp","ports":[1]}]})", "ip is wrong"},
        {R"({"type":"connectivity","destAddress":[{"ip":"127.0.0.1","ports":[1]}]})", "protocol is wrong"},
        {R"({"type":"connectivity","destAddress":[{"ip":"127.0.0.1","protocol":"udp","ports":[]}]})",
         nullptr},
    };
    for (const auto& c : cases) {
        // Log lines are matched as substrings, so "ping config is wrong:" already matches the "not
        // json" line. Counting from the total before each call checks only the line this request
        // added.
        const size_t before = c.logged ? log.count(c.logged) : 0;
        manager->startPing(c.request);
        if (c.logged) {
            EXPECT_EQ(log.count(c.logged), before + 1) << c.request;
        }
        EXPECT_TRUE(manager->isFinished()) << c.request;
    }
    // Only the "Connectivity" case logged this text.
    EXPECT_EQ(log.count("unknow ping type"), 1u);
    manager->stop();
    // The results list stays empty through every refused request and through stop as well.
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(manager->isFinished());
}

}  // namespace
