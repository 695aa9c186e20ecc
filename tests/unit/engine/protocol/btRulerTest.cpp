/*
 * Checks BTRuler::match against a table of payloads. Each case gives a payload, the IP protocol
 * number it arrived on, whether the ruler must recognise it, and the log line that recognition
 * must write. Every payload is matched twice, once plain and once with 32 bytes of head room in
 * front. The log capture must count the expected line once for each of those matches. The table
 * fixes the shortest payloads that still match: a tracker GET needs 12 bytes, a handshake 20, a
 * DHT query 6 and kUdpMagic 8.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/protocol/btRuler.h"
#include "tests/unit/engine/protocol/protocolTestSupport.h"

namespace {

using hxtest::bufferOf;
using hxtest::kHandshake;

// These are the protocol numbers from the IP header's protocol field, which match takes as a
// uint32_t.
constexpr uint32_t kTcp = 6;
constexpr uint32_t kUdp = 17;
constexpr uint32_t kIcmp = 1;

// Builds the string byte by byte from ints, so zero bytes and values above 0x7F survive. A string
// literal would stop at the first zero, and kUdpMagic begins with two.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

const std::string kUdpMagic = bytes({0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80});
// A bencoded dictionary that does not start with "d1:q", so only the get_peers rule can match it.
// Swapping its leading 'd' for 'l' must stop the match.
const std::string kGetPeers =
    "d1:ad2:id20:abcdefghij01234567899:info_hash20:mnopqrstuvwxyz123456e1:q9:get_peers1:t2:aa1:y1:qe";

// log is the line expected once per successful match. It is null when found is false, and then no
// count is checked.
struct Case {
    const char* what;
    std::string payload;
    uint32_t protocol;
    bool found;
    const char* log;
};

class BTRulerTest : public hxtest::ProtocolFilterFixture {};

TEST_F(BTRulerTest, SignatureTable) {
    const Case cases[] = {
        {"tracker GET", "GET /announce?info_hash=%01%02 HTTP/1.1\r\n\r\n", kTcp, true,
         "Tracker http request found."},
        {"tracker GET, 12 bytes", "GET /announc", kTcp, true, "Tracker http request found."},
        {"tracker GET, 11 bytes", "GET /announ", kTcp, false, nullptr},
        {"other GET", "GET /scrape?info_hash=x", kTcp, false, nullptr},
        {"handshake", kHandshake + "infohash", kTcp, true, "BitTorrent protocol found."},
        {"handshake, 20 bytes", kHandshake.substr(0, 20), kTcp, true, "BitTorrent protocol found."},
        {"handshake, 19 bytes", kHandshake.substr(0, 19), kTcp, false, nullptr},
        {"handshake, other case",
         "\x13"
         "BitTorrent Protocol" +
             std::string(8, '\0'),
         kTcp, false, nullptr},
        {"handshake over UDP", kHandshake, kUdp, false, nullptr},
        {"DHT query over TCP", "d1:q20", kTcp, false, nullptr},
        {"tracker GET over UDP", "GET /announce", kUdp, false, nullptr},
        {"DHT query", "d1:q20abcdefghij0123456789e", kUdp, true, "DHT query found."},
        {"DHT query, 6 bytes", "d1:q20", kUdp, true, "DHT query found."},
        {"DHT query, 5 bytes", "d1:q2", kUdp, false, nullptr},
        {"get_peers inside", kGetPeers, kUdp, true, "DHT get_peers found."},
        {"get_peers at the end", "d1:q9:get_peers", kUdp, true, "DHT get_peers found."},
        {"get_peers, not a dictionary", "l" + kGetPeers.substr(1), kUdp, false, nullptr},
        {"get_peers cut short", "d1:q9:get_peer", kUdp, false, nullptr},
        // The key's hexadecimal text straddles byte boundaries here.
        {"get_peers at an odd nibble",
         bytes(
             {'d', 0x63, 0x13, 0xa7, 0x13, 0x93, 0xa6, 0x76, 0x57, 0x45, 0xf7, 0x06, 0x56, 0x57, 0x27, 0x30}),
         kUdp, false, nullptr},
        {"DHT ping", "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe", kUdp, false, nullptr},
        {"UDP tracker connect", kUdpMagic + bytes({0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}), kUdp, true,
         "Tracker udp connect request found."},
        {"UDP tracker magic alone", kUdpMagic, kUdp, true, "Tracker udp connect request found."},
        {"UDP tracker magic, 7 bytes", kUdpMagic.substr(0, 7), kUdp, false, nullptr},
        {"UDP tracker magic over TCP", kUdpMagic, kTcp, false, nullptr},
        {"empty UDP", "", kUdp, false, nullptr},
        {"empty TCP", "", kTcp, false, nullptr},
        {"single 'd'", "d", kUdp, false, nullptr},
        {"ICMP handshake", kHandshake, kIcmp, false, nullptr},
        {"ICMP DHT query", "d1:q20", kIcmp, false, nullptr},
        {"other protocol", "GET /announce", 132, false, nullptr},
    };
    // One ruler serves every case, so each result must not depend on earlier calls.
    hxproxy::BTRuler ruler;
    for (const auto& c : cases) {
        // The count is read before both matches, so a found case must raise it by exactly two.
        size_t before = c.log ? hxtest::ProcessLogCapture::instance().count(c.log) : 0;
        EXPECT_EQ(ruler.match(bufferOf(c.payload), c.protocol), c.found) << c.what;
        // Bytes in front of the content are never read.
        EXPECT_EQ(ruler.match(bufferOf(c.payload, 32), c.protocol), c.found) << c.what << ", with head room";
        if (c.log) {
            EXPECT_EQ(hxtest::ProcessLogCapture::instance().count(c.log), before + 2) << c.what;
        }
    }
    // A null BufferPtr must give false.
    EXPECT_FALSE(ruler.match(hxproxy::BufferPtr(), kUdp));
}

TEST_F(BTRulerTest, HeadRoomBytesDoNotCount) {
    // A handshake whose first byte sits in the head room is not a handshake.
    auto buffer = bufferOf(kHandshake, 1);
    // After advance(1) the first handshake byte lies in the head room, and only the 19 bytes after
    // it count as content.
    buffer->advance(1);
    EXPECT_FALSE(hxproxy::BTRuler().match(buffer, kTcp));
    // The one byte of head room leaves space for push_front to put the first byte back, and the
    // handshake is whole again.
    auto prepended = bufferOf(kHandshake.substr(1), 1);
    prepended->push_front(0x13);
    EXPECT_TRUE(hxproxy::BTRuler().match(prepended, kTcp));
}

}  // namespace
