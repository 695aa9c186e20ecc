/*
 * Tests how CreateRoutingContext fills a RoutingContext from two flow endpoints, a first packet
 * and a host text, and how the datagram form fills one from a remote endpoint alone. The DNS rows
 * show when a question name read from the packet replaces the host text. The last case checks an
 * OutboundContext's defaults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/dns/dnsParser.h"
#include "tests/unit/engine/dispatcher/dispatcherTestSupport.h"

namespace {

using dispatcher::CreateRoutingContext;
using hxtest::bufferOf;
using hxtest::endpoint;

// Builds a DNS query with DnsParser and returns its bytes as a string, so rows can make a buffer
// from it and compare it with the payload.
std::string query(const std::string& name) {
    const std::vector<uint8_t> bytes = hxproxy::DnsParser().buildQuery(name);
    return std::string(bytes.begin(), bytes.end());
}

TEST(RoutingContext, NullDestinationGivesNoContext) {
    EXPECT_EQ(CreateRoutingContext(endpoint("10.0.0.2", 5000, 6), nullptr, nullptr, "a.com"), nullptr);
}

TEST(RoutingContext, DnsNameComesFromTheFirstQuery) {
    std::string response = query("resp.example");
    // Setting the top bit of header byte 2 sets the DNS QR flag, turning the query into a
    // response.
    response[2] = static_cast<char>(response[2] | 0x80);
    std::string fiveQuestions = query("five.example");
    // Byte 5 is the low byte of the question count, so the packet claims five questions though it
    // holds one.
    fiveQuestions[5] = 5;
    struct Case {
        const char* what;
        bool withPacket;
        std::string packet;
        uint16_t port;
        uint8_t protocol;
        std::string domain;
        bool payload;
    } cases[] = {
        {"query", true, query("game.example.com"), 53, 17, "game.example.com", true},
        {"response", true, response, 53, 17, "", true},
        {"five questions", true, fiveQuestions, 53, 17, "", true},
        {"short header", true, std::string(11, '\0'), 53, 17, "", true},
        {"no packet", false, {}, 53, 17, "host.text", false},
        {"not port 53", true, query("other.example"), 5353, 17, "host.text", false},
        {"tcp to 53", true, query("tcp.example"), 53, 6, "host.text", false},
        {"icmp", true, query("icmp.example"), 0, 1, "host.text", false},
    };
    // Only UDP (17) to port 53 reads the packet. A single-question query gives its name, and a
    // response, a wrong question count or a header shorter than 12 bytes gives an empty name; the
    // payload is kept either way. Every other row keeps the host text and an empty payload.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dst = endpoint("10.0.0.1", c.port, c.protocol);
        auto context = CreateRoutingContext(endpoint("10.0.0.2", 40000, c.protocol), dst,
                                            c.withPacket ? bufferOf(c.packet) : nullptr, "host.text");
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->domain, c.domain);
        EXPECT_EQ(context->payload, c.payload ? c.packet : std::string());
        EXPECT_EQ(context->isDatagram, 0);
        EXPECT_EQ(context->protocol, c.protocol);
        EXPECT_EQ(context->dstPort, c.port);
        EXPECT_EQ(context->packet != nullptr, c.withPacket);
    }
}

// For this stream flow the destination's domain text "tls" becomes appProtocol, a null source
// leaves an empty address and port 0, and the game fields are copied.
TEST(RoutingContext, StreamFlowCarriesTheSniffedProtocol) {
    auto dst = endpoint("2001:db8::7", 443, 6);
    dst->setDomain("tls");
    dst->setGameId(91);
    dst->m_isGame = true;
    auto context = CreateRoutingContext(nullptr, dst, nullptr, "www.example.com");
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->appProtocol, "tls");
    EXPECT_EQ(context->domain, "www.example.com");
    EXPECT_EQ(context->dstAddr, "2001:db8::7");
    EXPECT_EQ(context->srcAddr, "");
    EXPECT_EQ(context->srcPort, 0);
    EXPECT_EQ(context->isGame, 1);
    EXPECT_EQ(context->gameId, 91u);
    EXPECT_EQ(context->ignoreMask, 0u);
    EXPECT_EQ(context->nodeExclusive, 0);
    EXPECT_EQ(context->packetCount, 0);

    // A UDP flow never takes the endpoint's text as application protocol.
    auto udp = endpoint("10.0.0.1", 3074, 17);
    udp->setDomain("quic");
    // Port 3075 is not 53, so this UDP flow gets no payload either.
    auto datagramFlow = CreateRoutingContext(endpoint("10.0.0.2", 3075, 17), udp, bufferOf("x"), "h");
    EXPECT_EQ(datagramFlow->appProtocol, "");
    EXPECT_EQ(datagramFlow->srcAddr, "10.0.0.2");
    EXPECT_EQ(datagramFlow->srcPort, 3075);
    EXPECT_EQ(datagramFlow->payload, "");
}

TEST(RoutingContext, DatagramFormReadsOnlyTheRemote) {
    auto remote = endpoint("10.9.0.1", 27015, 17);
    remote->setGameId(5);
    remote->m_isGame = true;
    // The datagram constructor copies address, port, domain, payload and packet count. It leaves
    // protocol, isGame and gameId at zero although the remote carries game values.
    dispatcher::RoutingContext context(remote, "srv.example", bufferOf("ping"), 3);
    EXPECT_EQ(context.isDatagram, 1);
    EXPECT_EQ(context.protocol, 0u);
    EXPECT_EQ(context.gameId, 0u);
    EXPECT_EQ(context.isGame, 0);
    EXPECT_EQ(context.dstAddr, "10.9.0.1");
    EXPECT_EQ(context.dstPort, 27015);
    EXPECT_EQ(context.domain, "srv.example");
    EXPECT_EQ(context.payload, "ping");
    EXPECT_EQ(context.packetCount, 3);
    EXPECT_EQ(context.srcAddr, "");

    // A null remote gives no context, and a null buffer gives an empty payload.
    EXPECT_EQ(CreateRoutingContext(nullptr, "x", bufferOf("y"), 1), nullptr);
    auto shared = CreateRoutingContext(remote, "", nullptr, 1);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->payload, "");
}

TEST(OutboundContext, StartsEmpty) {
    dispatcher::OutboundContext outbound;
    EXPECT_EQ(outbound.nextStep, 0u);
    EXPECT_EQ(outbound.endpoint, nullptr);
    EXPECT_EQ(outbound.deepCheckDispatcher, nullptr);
    EXPECT_EQ(outbound.delay, 0u);
}

}  // namespace
