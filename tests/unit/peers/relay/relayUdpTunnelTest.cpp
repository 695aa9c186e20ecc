// The relay's UDP data channel: its strict reading of session headers, data
// headers and fragments, its reply framing, and the data port's flows run
// in-process with loopback destinations.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/peers/relay/relayTunnelFraming.h"
#include "tests/peers/relay/relayUdpDataPort.h"
#include "tests/support/ioPump.h"

using namespace hxrelay;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// The fourteen-byte refusal reply with status 3, the same bytes an unknown token gets.
const Bytes kStopReply = {5, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const SessionTokenBytes kToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Builds a session header: four fixed bytes, a two-byte length with bit 15 set, then option 1
// holding the sixteen-byte token, then the options. The length counts from byte 6. With no options
// the header is 24 bytes, with length 18, so bytes 4 and 5 are 0x80 0x12.
Bytes header(const Bytes& options, const SessionTokenBytes& token = kToken) {
    Bytes out = {0xAE, 0xDB, 0xCB, 0xEC, 0, 0, 1, 16};
    out.insert(out.end(), token.begin(), token.end());
    out.insert(out.end(), options.begin(), options.end());
    const size_t length = out.size() - 6;
    out[4] = uint8_t(0x80 | (length >> 8));
    out[5] = uint8_t(length);
    return out;
}

// A data header is ten bytes: flags, then 6 for IPv4, fragment id, fragment index, big-endian port
// and the address. The payload follows. The tests use flags 0 for a whole packet, 1 for a fragment
// and 3 for the last one.
Bytes data(uint8_t flags, uint8_t id, uint8_t index, const char* address, uint16_t port,
           const Bytes& payload) {
    Bytes out(10);
    out[0] = flags;
    out[1] = 6;
    out[2] = id;
    out[3] = index;
    out[4] = uint8_t(port >> 8);
    out[5] = uint8_t(port);
    inet_pton(AF_INET, address, out.data() + 6);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes out(n);
    // Adding 7 per byte, wrapped to eight bits, makes neighbouring bytes differ, so misordered or
    // shifted data shows.
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + i * 7);
    return out;
}

TEST(RelayTunnelFramingTest, SessionHeadersAreCheckedWhole) {
    std::string reason;
    // The options are MTU 0x04B0 (1200), type 10 with "hk", an eight-byte mask under type 17, and
    // type 15 with one byte. The count of four leaves out the token option.
    const Bytes options = {7, 2, 0x04, 0xB0, 10, 2, 'h', 'k', 17, 8, 1, 2, 3, 4, 5, 6, 7, 8, 15, 1, 1};
    const auto good = parseTunnelSessionHeader(header(options), reason);
    ASSERT_TRUE(good) << reason;
    EXPECT_EQ(good->token, kToken);
    EXPECT_EQ(good->mtu, 1200);
    EXPECT_EQ(good->endPointType, "hk");
    ASSERT_TRUE(good->mask);
    EXPECT_EQ((*good->mask)[7], 8);
    EXPECT_FALSE(good->sessionId);
    EXPECT_EQ(good->optionCount, 4u);

    struct Case {
        const char* name;
        Bytes datagram;
    };
    Bytes badMagic = header({});
    badMagic[3] = 0xED;
    Bytes noBit15 = header({});
    // The length is below 256, so byte 4 holds only the bit-15 flag; clearing it keeps the length
    // the same.
    noBit15[4] = 0;
    Bytes longerField = header({});
    longerField[5] += 1;
    Bytes shorterField = header({15, 1, 1});
    // Reducing the length by three leaves the three bytes of the type-15 option outside the
    // counted header.
    shorterField[5] -= 3;
    Bytes optionOneLength = header({});
    optionOneLength[7] = 15;
    const Bytes plain = header({});
    Bytes optionOneType = header({});
    optionOneType[6] = 2;
    // "short" is 23 bytes, one less than the smallest header. The other cases break one rule each:
    // option lengths, MTU size and zero, mask and session-id sizes, repeats, and option 6 anywhere
    // but last.
    const Case cases[] = {
        {"short", Bytes(plain.begin(), plain.begin() + 23)},
        {"magic", badMagic},
        {"bit 15", noBit15},
        {"length field past the end", longerField},
        {"length field short of the end", shorterField},
        {"option 1 length", optionOneLength},
        {"option 1 not first", optionOneType},
        {"option overruns", header({10, 5, 'a', 'b'})},
        {"one byte left", header({15, 1, 1, 7})},
        {"MTU of one byte", header({7, 1, 5})},
        {"MTU 0", header({7, 2, 0, 0})},
        {"mask of 4 bytes", header({17, 4, 1, 2, 3, 4})},
        {"session id of 3 bytes", header({9, 3, 1, 2, 3})},
        {"session id twice", header({9, 4, 1, 2, 3, 4, 9, 4, 1, 2, 3, 4})},
        {"option 1 again", header({1, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"option 6 not last", header({6, 0, 15, 1, 1})},
    };
    for (const auto& c : cases) {
        reason.clear();
        EXPECT_FALSE(parseTunnelSessionHeader(c.datagram, reason)) << c.name;
        EXPECT_FALSE(reason.empty()) << c.name;
    }
    // Option 6 with no data, placed last, marks the session as ICMP.
    const auto icmp = parseTunnelSessionHeader(header({15, 1, 1, 6, 0}), reason);
    ASSERT_TRUE(icmp);
    EXPECT_TRUE(icmp->icmp);
}

TEST(RelayTunnelFramingTest, DataHeadersAndFragments) {
    std::string reason;
    // One payload byte after an IPv4 header: the reported size is the ten header bytes only.
    const auto h = parseTunnelDataHeader(data(0, 0, 0, "10.1.2.3", 53, {9}), reason);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->address.toString(), "10.1.2.3:53");
    EXPECT_EQ(h->size, 10u);
    // A 23-byte datagram whose second byte is 18 has a 22-byte header (4 + 18, as 4 + 6 gives 10
    // for IPv4). The address ends in byte 21, and setting it to 1 gives ::1.
    Bytes v6(22 + 1);
    v6[1] = 18;
    v6[21] = 1;
    const auto h6 = parseTunnelDataHeader(v6, reason);
    ASSERT_TRUE(h6);
    EXPECT_TRUE(h6->address.isLoopback());
    // Each bad header breaks one rule: nine bytes, flags 4 or 2, a size byte of 7, or a size byte
    // of 18 with only eleven bytes.
    for (const Bytes& bad :
         {Bytes(9, 0), Bytes{4, 6, 0, 0, 0, 1, 1, 1, 1, 1}, Bytes{2, 6, 0, 0, 0, 1, 1, 1, 1, 1},
          Bytes{0, 7, 0, 0, 0, 1, 1, 1, 1, 1, 1}, Bytes{0, 18, 0, 0, 0, 1, 1, 1, 1, 1, 1}})
        EXPECT_FALSE(parseTunnelDataHeader(bad, reason)) << int(bad[0]) << "/" << int(bad[1]);

    // Round trip at an MTU of 100, fragments out of order.
    uint8_t counter = 255;
    TunnelAddress from = h->address;
    const Bytes payload = pattern(250);
    // The MTU counts payload bytes only: 250 splits as 100, 100 and 50. The counter supplies the
    // id 255 and then wraps to 0.
    auto datagrams = frameTunnelPayload(from, payload, 100, counter);
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(Bytes(datagrams[0].begin(), datagrams[0].begin() + 4), (Bytes{1, 6, 255, 0}));
    EXPECT_EQ(Bytes(datagrams[2].begin(), datagrams[2].begin() + 4), (Bytes{3, 6, 255, 2}));
    TunnelReassembler r;
    Bytes out;
    // The fragments arrive in the order last, first, middle. Only the third add, index 1, fills
    // the last gap and completes.
    for (size_t i : {size_t(2), size_t(0), size_t(1)}) {
        const auto fh = parseTunnelDataHeader(datagrams[i], reason);
        ASSERT_TRUE(fh);
        // Each fragment's payload starts after its ten-byte header.
        const auto result = r.add(*fh, std::span(datagrams[i]).subspan(10), out, reason);
        EXPECT_EQ(result, i == 1 ? TunnelReassembler::Result::complete : TunnelReassembler::Result::waiting);
    }
    EXPECT_EQ(out, payload);
    EXPECT_EQ(r.pending(), 0u);
    // 100 bytes at an MTU of 100 fit one datagram, which shows the header is not counted.
    EXPECT_EQ(frameTunnelPayload(from, pattern(100), 100, counter).size(), 1u);
    // 257 fragments would not fit the one-byte index, so framing gives nothing at all.
    EXPECT_TRUE(frameTunnelPayload(from, pattern(257), 1, counter).empty()) << "more than 256 fragments";
}

TEST(RelayTunnelFramingTest, BadFragmentsAreRefused) {
    struct Step {
        uint8_t flags, id, index;
        const char* address;
        size_t size;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // the last one is refused
    };
    // Every step before the last must wait; the last is refused, and the whole open packet is
    // dropped. The cases are a repeated index, a second last fragment, an index past the last, a
    // last fragment below an index already seen, a changed address, an empty fragment, and 40000 +
    // 30000 bytes over the 65535 limit.
    const Case cases[] = {
        {"index repeated", {{1, 5, 0, "10.0.0.1", 10}, {1, 5, 0, "10.0.0.1", 10}}},
        {"second last", {{3, 5, 2, "10.0.0.1", 10}, {3, 5, 1, "10.0.0.1", 10}}},
        {"past the last", {{3, 5, 1, "10.0.0.1", 10}, {1, 5, 2, "10.0.0.1", 10}}},
        {"last before a later index", {{1, 5, 4, "10.0.0.1", 10}, {3, 5, 2, "10.0.0.1", 10}}},
        {"another address", {{1, 5, 0, "10.0.0.1", 10}, {3, 5, 1, "10.0.0.2", 10}}},
        {"empty", {{1, 5, 0, "10.0.0.1", 0}}},
        {"above 65535 bytes", {{1, 5, 0, "10.0.0.1", 40000}, {1, 5, 1, "10.0.0.1", 30000}}},
    };
    for (const auto& c : cases) {
        TunnelReassembler r;
        Bytes out;
        std::string reason;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // Each step goes to port 1 with a patterned payload of the step's size.
            const Bytes d = data(s.flags, s.id, s.index, s.address, 1, pattern(s.size));
            const auto h = parseTunnelDataHeader(d, reason);
            ASSERT_TRUE(h) << c.name;
            const auto result = r.add(*h, std::span(d).subspan(10), out, reason);
            if (i + 1 < c.steps.size()) {
                EXPECT_EQ(result, TunnelReassembler::Result::waiting) << c.name;
            } else {
                EXPECT_EQ(result, TunnelReassembler::Result::bad) << c.name;
                EXPECT_EQ(r.pending(), 0u) << c.name;
            }
        }
    }
    // Open packets are bounded: the oldest goes.
    TunnelReassembler r;
    Bytes out;
    std::string reason;
    for (uint8_t id = 0; id < 20; ++id) {
        const Bytes d = data(1, id, 0, "10.0.0.1", 1, pattern(5));
        // Twenty distinct ids each open a packet with their first fragment, and none completes.
        r.add(*parseTunnelDataHeader(d, reason), std::span(d).subspan(10), out, reason);
    }
    EXPECT_EQ(r.pending(), TunnelReassembler::kMaxPending);
}

class RelayUdpDataPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/hx-relay-udp-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The token goes into the config and into the shared token table, the one used to match
        // session headers.
        m_config.tokens.push_back(Bytes(kToken.begin(), kToken.end()));
        // DNS sent to port 5353 on the loopback is served by the masquerade path tested below.
        m_config.ack.dnsMasqPort = 5353;
        m_config.dnsRecords["game.test"] = "192.0.2.9";
        m_log = std::make_unique<RelayEventLog>(m_dir + "/events.jsonl");
        m_shared = std::make_unique<RelayShared>(RelayShared{m_config, *m_log, {}, 0});
        m_shared->tokens.add(kToken);
        m_services = std::make_unique<RelayLocalServices>(m_config);
        m_port = std::make_unique<RelayUdpDataPort>(m_io, *m_shared, *m_services);
        m_port->registerRoutes(m_dispatcher);
    }
    void TearDown() override {
        m_port.reset();
        std::system(("rm -rf " + m_dir).c_str());
    }

    // Routes one datagram from `peer` as the relay's data port does.
    void in(const Bytes& d, const std::string& peer = "10.9.0.1:4000") {
        const auto* route = m_dispatcher.chooseDatagram(d);
        ASSERT_NE(route, nullptr);
        route->handler(
            d, [this, peer](Bytes reply) { replies[peer].push_back(std::move(reply)); },
            DatagramOrigin{"udp test", peer});
    }
    std::vector<nlohmann::json> events(const std::string& name) {
        std::vector<nlohmann::json> out;
        std::ifstream file(m_dir + "/events.jsonl");
        std::string line;
        while (std::getline(file, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == name) out.push_back(j);
        }
        return out;
    }
    // Sends a session header and expects a fourteen-byte reply starting 5, 0. It clears that
    // peer's replies and returns the reply. With no reply it returns empty, so callers'
    // comparisons fail without reading past the end.
    Bytes accepted(const std::string& peer, const Bytes& options = {}) {
        in(header(options), peer);
        EXPECT_FALSE(replies[peer].empty());
        if (replies[peer].empty()) return {};
        const Bytes reply = replies[peer].back();
        EXPECT_EQ(reply.size(), 14u);
        EXPECT_EQ(reply[0], 5);
        EXPECT_EQ(reply[1], 0);
        replies[peer].clear();
        return reply;
    }
    // Runs the io context until the predicate holds, and reports whether it did.
    bool runUntil(const std::function<bool()>& done) { return hxtest::runIoUntil(m_io, done); }


    // Declared first so it outlives the port and the sockets built on it.
    asio::io_context m_io;
    std::string m_dir;
    RelayConfig m_config;
    std::unique_ptr<RelayEventLog> m_log;
    std::unique_ptr<RelayShared> m_shared;
    std::unique_ptr<RelayLocalServices> m_services;
    std::unique_ptr<RelayUdpDataPort> m_port;
    RelayStreamDispatcher m_dispatcher;
    std::map<std::string, std::vector<Bytes>> replies;
};

TEST_F(RelayUdpDataPortTest, SessionsAreAnsweredOnceAndUnknownTokensGetStatusThree) {
    SessionTokenBytes stranger = kToken;
    // Flipping one bit of the last token byte makes it unknown. It gets status 3, and no flow
    // opens.
    stranger[15] ^= 1;
    in(header({}, stranger), "10.9.0.1:1");
    ASSERT_EQ(replies["10.9.0.1:1"].size(), 1u);
    EXPECT_EQ(replies["10.9.0.1:1"][0], (Bytes{5, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m_port->flowCount(), 0u);

    const Bytes first = accepted("10.9.0.1:2");
    // Bytes 2 to 9 of an accepted reply are zero. Bytes 10 to 13 hold the flow's id.
    EXPECT_EQ(Bytes(first.begin() + 2, first.begin() + 10), Bytes(8, 0));
    EXPECT_EQ(accepted("10.9.0.1:2"), first) << "a repeated header gets the same reply";
    EXPECT_NE(accepted("10.9.0.1:3"), first) << "another flow, another id";
    EXPECT_EQ(m_port->flowCount(), 2u);

    // A client that moved to a new socket names its id and keeps it.
    Bytes moved = {9, 4};
    // Option 9 with the four id bytes from the first reply claims that flow from a new socket. The
    // reply is the same, and the flow count stays two.
    moved.insert(moved.end(), first.begin() + 10, first.end());
    EXPECT_EQ(accepted("10.9.0.1:9", moved), first);
    EXPECT_EQ(m_port->flowCount(), 2u);

    // Malformed headers get no answer and are logged.
    Bytes bad = header({10, 9, 'x'});
    // Option 10 claims nine bytes but has one, so the header gets no reply and the log records the
    // overrun.
    in(bad, "10.9.0.1:5");
    EXPECT_TRUE(replies["10.9.0.1:5"].empty());
    const auto malformed = events("malformed");
    ASSERT_EQ(malformed.size(), 1u);
    EXPECT_EQ(malformed[0]["reason"], "option 10 overruns");
}

TEST_F(RelayUdpDataPortTest, LocalServicesAndDnsAnswerFramedMaskedAndFragmented) {
    const Bytes mask = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    // The options set an MTU of 100 and an eight-byte mask.
    Bytes options = {7, 2, 0, 100, 17, 8};
    options.insert(options.end(), mask.begin(), mask.end());
    const std::string peer = "10.9.0.1:7";
    accepted(peer, options);
    // XOR with the mask repeating every eight bytes; applying it twice gives the input back.
    auto maskOf = [&](Bytes b) {
        for (size_t i = 0; i < b.size(); ++i) b[i] ^= mask[i % 8];
        return b;
    };

    // 250 bytes to the echo service in two fragments; the echo comes back
    // masked and in three at the flow's MTU of 100.
    const Bytes payload = maskOf(pattern(250));
    // The first fragment of id 4 gets no reply until its last one arrives.
    in(data(1, 4, 0, "127.0.0.1", 9993, Bytes(payload.begin(), payload.begin() + 200)), peer);
    EXPECT_TRUE(replies[peer].empty());
    in(data(3, 4, 1, "127.0.0.1", 9993, Bytes(payload.begin() + 200, payload.end())), peer);
    ASSERT_EQ(replies[peer].size(), 3u);
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
        const Bytes& d = replies[peer][i];
        EXPECT_EQ(d[0], i == 2 ? 3 : 1);
        EXPECT_EQ(d[3], i);
        // 0x2709 is port 9993: the reply names the echo service as its source.
        EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 10), (Bytes{0x27, 0x09, 127, 0, 0, 1}));
        joined.insert(joined.end(), d.begin() + 10, d.end());
    }
    EXPECT_EQ(maskOf(joined), pattern(250));
    replies[peer].clear();

    // DNS at the masquerade port carries the tag; its answer comes from there.
    const Bytes query = {0x12, 0x34, 1,   0, 0,   1,   0,   0,   0, 0, 0, 0, 4, 'g',
                         'a',  'm',  'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    // A type-1 record of two bytes carrying "hk" goes before the query, and the whole is masked.
    Bytes tagged = {1, 2, 'h', 'k'};
    tagged.insert(tagged.end(), query.begin(), query.end());
    in(data(0, 0, 0, "127.0.0.1", 5353, maskOf(tagged)), peer);
    ASSERT_EQ(replies[peer].size(), 1u);
    const Bytes& answer = replies[peer][0];
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 10), (Bytes{0, 6, 0, 0, 0x14, 0xE9, 127, 0, 0, 1}));
    const Bytes plain = maskOf(Bytes(answer.begin() + 10, answer.end()));
    EXPECT_EQ(plain[0], 0x12);
    // The last four bytes of the unmasked answer are the configured address for game.test.
    EXPECT_EQ(Bytes(plain.end() - 4, plain.end()), (Bytes{192, 0, 2, 9}));
    const auto dns = events("udp_dns");
    ASSERT_EQ(dns.size(), 1u);
    EXPECT_EQ(dns[0]["tag"], "hk");
    EXPECT_EQ(dns[0]["via"], "masquerade");

    // Without the tag the masquerade port refuses it.
    replies[peer].clear();
    // The same query without the tag record gets no reply.
    in(data(0, 0, 0, "127.0.0.1", 5353, maskOf(query)), peer);
    EXPECT_TRUE(replies[peer].empty());
}

TEST_F(RelayUdpDataPortTest, DestinationsAreReachedAndTheCloseSignalEndsTheFlow) {
    udp::socket echo(m_io, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    const uint16_t echoPort = echo.local_endpoint().port();
    Bytes echoBuffer(65536);
    udp::endpoint sender;
    std::function<void()> serve = [&] {
        echo.async_receive_from(asio::buffer(echoBuffer), sender,
                                [&](const boost::system::error_code& e, size_t n) {
                                    if (e) return;
                                    echo.send_to(asio::buffer(echoBuffer.data(), n), sender);
                                    serve();
                                });
    };
    serve();

    const std::string peer = "10.9.0.1:8";
    accepted(peer);
    // Data into 127.0.0.2 is not the relay's own loopback service: it is
    // forwarded, and the answer names its real source.
    in(data(0, 0, 0, "127.0.0.2", echoPort, pattern(3000)), peer);
    // The 3000-byte echo comes back as two datagrams, so the default payload size shown is 1500:
    // 1510 bytes with the header.
    ASSERT_TRUE(runUntil([&] { return replies[peer].size() == 2; }));
    EXPECT_EQ(replies[peer][0][0], 1);
    EXPECT_EQ(replies[peer][0].size(), 1510u);
    EXPECT_EQ(Bytes(replies[peer][0].begin() + 6, replies[peer][0].begin() + 10), (Bytes{127, 0, 0, 2}));

    // A fourteen-byte close signal ends the flow. The close event counts one datagram in and 3000
    // payload bytes, headers not counted.
    in(Bytes{5, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, peer);
    EXPECT_EQ(m_port->flowCount(), 0u);
    const auto closes = events("udp_close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["datagrams_in"], 1);
    EXPECT_EQ(closes[0]["bytes_in"], 3000);

    replies[peer].clear();
    // After the close, data is refused with the status-3 reply. The five-byte close signal is
    // logged as malformed and gets no reply.
    in(data(0, 0, 0, "127.0.0.2", echoPort, pattern(10)), peer);
    in(Bytes{5, 0, 0, 8, 0}, peer);
    ASSERT_EQ(events("udp_refused").size(), 1u);
    EXPECT_EQ(events("udp_refused")[0]["reason"], "data without an accepted session");
    EXPECT_EQ(replies[peer], std::vector<Bytes>{kStopReply}) << "the ended flow's data is refused";
    const auto malformed = events("malformed");
    ASSERT_EQ(malformed.size(), 1u);
    EXPECT_EQ(malformed[0]["reason"], "close signal of 5 bytes");
}

// A client that keeps sending on a flow the relay does not hold (it
// restarted) learns it from a status-3 reply, at most once a second per
// client socket, whatever the data looks like.
TEST_F(RelayUdpDataPortTest, DataWithoutAFlowIsRefusedOnceASecondPerSocket) {
    // Socket a sends whole datagrams and socket b sends first fragments under new ids. Ten of each
    // are refused, and the rate limit is kept per socket.
    const std::string a = "10.9.0.1:20", b = "10.9.0.1:21";
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        in(data(0, 0, 0, "192.0.2.7", 7007, pattern(40)), a);
        in(data(1, uint8_t(i), 0, "192.0.2.7", 7007, pattern(40)), b);
    }
    // The burst took well under the interval on any machine that runs this
    // at all; otherwise a second answer would be right.
    if (std::chrono::steady_clock::now() - started < RelayUdpDataPort::kRefusalInterval) {
        // Each socket gets exactly one reply in the burst, which holds only if the burst ended
        // within the interval.
        EXPECT_EQ(replies[a], std::vector<Bytes>{kStopReply});
        EXPECT_EQ(replies[b], std::vector<Bytes>{kStopReply}) << "each socket has its own second";
    }
    size_t answered = 0;
    // Each refusal is logged, and its "answered" flag is true for exactly those that got a reply.
    for (const auto& e : events("udp_refused")) answered += e.value("answered", false);
    EXPECT_EQ(events("udp_refused").size(), 20u);
    EXPECT_EQ(answered, replies[a].size() + replies[b].size());
    EXPECT_EQ(m_port->flowCount(), 0u) << "a refusal opens nothing";

    // A second later the socket is answered again.
    const size_t before = replies[a].size();
    // The sleep ends 50 ms past the interval, measured from the burst's start, so the next refusal
    // is answered again.
    std::this_thread::sleep_until(started + RelayUdpDataPort::kRefusalInterval + 50ms);
    in(data(0, 0, 0, "192.0.2.7", 7007, pattern(40)), a);
    EXPECT_EQ(replies[a].size(), before + 1);
    EXPECT_EQ(replies[a].back(), kStopReply);

    // Once its header is accepted the socket's data is the flow's.
    accepted(a);
    in(data(0, 0, 0, "127.0.0.1", 9993, pattern(12)), a);
    ASSERT_EQ(replies[a].size(), 1u);
    // Twenty-two bytes are a ten-byte header and the twelve echoed bytes: once the header is
    // accepted, data goes to the flow, not to the refusal path.
    EXPECT_EQ(replies[a][0].size(), 22u) << "the echo service's answer, not a refusal";
}

}  // namespace
