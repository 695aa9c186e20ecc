// The relay's routing by first bytes, token table, local services and settings.
#include <arpa/inet.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/peers/relay/relayConfig.h"
#include "tests/peers/relay/relayLocalServices.h"
#include "tests/peers/relay/relayStreamDispatcher.h"
#include "tests/peers/relay/relayTokenTable.h"

using namespace hxrelay;
using Bytes = std::vector<uint8_t>;

// Three stream routes are registered, with prefixes of four, four and two bytes. Each case gives
// the bytes read so far and the outcome expected. An empty read or a proper beginning of some
// prefix gives needMore. A whole prefix gives found even with bytes after it. Bytes that leave
// every prefix behind give none, even when the first three agreed with the echo route.
TEST(RelayStreamDispatcherTest, ChoosesByPrefixAndWaitsOnlyWhileOneCanStillMatch) {
    RelayStreamDispatcher d;
    // The factories return nullptr because only the choice of route is checked, never the stream
    // it would build.
    d.addStreamRoute("login", {0x48, 0x58, 0x4C, 0x31}, [] { return nullptr; });
    d.addStreamRoute("echo", {0x00, 0x6E, 0x5D, 0x04}, [] { return nullptr; });
    d.addStreamRoute("hop", {0xBC, 0xB0}, [] { return nullptr; });
    struct Case {
        Bytes first;
        RelayStreamDispatcher::Match match;
        // nullptr here means no route is expected to come back.
        const char* route;
    } cases[] = {
        {{}, RelayStreamDispatcher::Match::needMore, nullptr},
        {{0x48, 0x58}, RelayStreamDispatcher::Match::needMore, nullptr},
        {{0x48, 0x58, 0x4C, 0x31, 1}, RelayStreamDispatcher::Match::found, "login"},
        {{0x00, 0x6E, 0x5D, 0x04}, RelayStreamDispatcher::Match::found, "echo"},
        {{0x00, 0x6E, 0x5D, 0x05}, RelayStreamDispatcher::Match::none, nullptr},
        {{0xBC, 0xB0, 0xFF}, RelayStreamDispatcher::Match::found, "hop"},
        {{0x05}, RelayStreamDispatcher::Match::none, nullptr},
    };
    for (const auto& tc : cases) {
        // The pointer starts null, and the name check below reads a pointer that is still null as
        // "none".
        const RelayStreamDispatcher::StreamRoute* route = nullptr;
        EXPECT_EQ(d.chooseStream(tc.first, &route), tc.match);
        // Both sides become strings, so a missing route and a missing expectation compare equal as
        // "none".
        EXPECT_EQ(route ? route->name : "none", tc.route ? tc.route : "none");
    }
    // The longest registered prefix is four bytes, from the login and echo routes. The two-byte
    // hop route does not raise it.
    EXPECT_EQ(d.longestStreamPrefix(), 4u);
    // A prefix that starts another would make the choice depend on order.
    EXPECT_THROW(d.addStreamRoute("bad", {0xBC}, [] { return nullptr; }), std::invalid_argument);
    // This is the reverse of the throw above: a prefix that extends an existing one is refused
    // just as a shorter one is.
    EXPECT_THROW(d.addStreamRoute("bad", {0x00, 0x6E, 0x5D, 0x04, 0x01}, [] { return nullptr; }),
                 std::invalid_argument);
}

// A datagram arrives whole and cannot wait for more bytes, so a datagram too short for a prefix
// gets no route rather than needMore.
TEST(RelayStreamDispatcherTest, DatagramsMatchWholePrefixes) {
    RelayStreamDispatcher d;
    d.addDatagramRoute("echo", {0x00, 0x6E, 0x5D, 0x04}, [](auto, const auto&, const auto&) {});
    // Bytes after the prefix play no part in the match.
    EXPECT_NE(d.chooseDatagram(Bytes{0x00, 0x6E, 0x5D, 0x04, 0, 1, 7}), nullptr);
    // These are three of the four prefix bytes. A stream with them would wait; a datagram gets
    // null.
    EXPECT_EQ(d.chooseDatagram(Bytes{0x00, 0x6E, 0x5D}), nullptr);
    EXPECT_EQ(d.chooseDatagram(Bytes{0xAE, 0xDB, 0xCB, 0xEC}), nullptr);
}

TEST(RelayTokenTableTest, ReconnectIdIsTheTokensFirstBytesInHostOrderWrittenBigEndian) {
    RelayTokenTable table;
    // Each token is read here as sixteen bytes: a four-byte head that serves as the id and twelve
    // bytes after it.
    const auto token = table.issue();
    uint32_t hostId;
    // The id is the head's raw memory, so its numeric value depends on the host's byte order.
    std::memcpy(&hostId, token.data(), 4);
    // The client writes htonl(id); the relay reads the wire big-endian.
    const uint32_t wire = htonl(hostId);
    uint32_t wireRead;
    {
        const auto* b = reinterpret_cast<const uint8_t*>(&wire);
        // The bytes are read most significant first, which undoes htonl on any host. On a
        // little-endian host, head bytes 01 02 03 04 give hostId 0x04030201; htonl stores 04 03 02
        // 01, and this read gives 0x04030201 again.
        wireRead = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    EXPECT_EQ(RelayTokenTable::sessionIdOf(token), hostId);
    // The reconnect check takes the id and the twelve bytes that follow the head, with their
    // count.
    EXPECT_TRUE(table.matchesReconnect(wireRead, token.data() + 4, 12));
    Bytes changed(token.begin() + 4, token.end());
    // Only the top bit of the last byte flips, so a single changed bit must be enough to fail the
    // match.
    changed[11] ^= 0x80;
    EXPECT_FALSE(table.matchesReconnect(wireRead, changed.data(), 12));
    EXPECT_FALSE(table.matchesReconnect(wireRead + 1, token.data() + 4, 12));
    // The same bytes with a count of eleven are refused, so the count must be exactly twelve.
    EXPECT_FALSE(table.matchesReconnect(wireRead, token.data() + 4, 11));
}

TEST(RelayLocalServicesTest, MtuEchoEchoPortsAndTheStaticZone) {
    RelayConfig config;
    config.exitDelays = {{"EU", 12}};
    config.dnsRecords["game.hx.test"] = "10.9.8.7";
    RelayLocalServices services(config);

    // Port 0 echoes a 1400-byte probe unchanged.
    const Bytes probe(1400, 0x5A);
    EXPECT_EQ(services.answer(0, probe), probe);
    const std::string stamp = "1765630000123:10.0.0.1";
    // Port 9997 echoes the stamp string byte for byte.
    EXPECT_EQ(services.answer(9997, Bytes(stamp.begin(), stamp.end())), Bytes(stamp.begin(), stamp.end()));
    const std::string query = R"({"area":"EU","data":"17","fdelay_only":false})";
    // Port 9993 takes a JSON query. The reply repeats its "data" field and lists the configured
    // delay for the area that was asked.
    const auto reply = services.answer(9993, Bytes(query.begin(), query.end()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(nlohmann::json::parse(*reply),
              nlohmann::json::parse(R"({"data":"17","delay":[{"area":"EU","delay":12}]})"));
    // A port that no service uses returns an empty optional, not an empty reply.
    EXPECT_FALSE(services.answer(1234, probe));

    // A query for game.hx.test A, id 0xBEEF, RD.
    Bytes dns = {0xBE, 0xEF, 0x01, 0x00, 0,   1, 0,   0,   0,   0,   0, 0, 4, 'g', 'a',
                 'm',  'e',  2,    'h',  'x', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1};
    auto answer = services.answer(53, dns);
    ASSERT_TRUE(answer);
    // The expected answer is the query with header changes. Byte 2 becomes 0x81 and byte 3 becomes
    // 0x80, setting the response bits and keeping RD. Byte 7, the low byte of the answer count,
    // becomes 1. One A record follows: a pointer to the name at offset 12, type and class 1, a TTL
    // of 60, four data bytes and the configured address.
    Bytes expected = dns;
    expected[2] = 0x81;
    expected[3] = 0x80;
    expected[7] = 1;
    expected.insert(expected.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 8, 7});
    EXPECT_EQ(*answer, expected);

    // Offset 13 holds the first letter of the first label, so "game" becomes "Game". The answer
    // still has the full size.
    dns[13] = 'G';  // names compare without case
    EXPECT_EQ(services.answer(53, dns)->size(), expected.size());
    // Offset 14 turns the name into "gxme", which has no record.
    dns[14] = 'x';  // unknown: NXDOMAIN
    answer = services.answer(53, dns);
    ASSERT_TRUE(answer);
    // A response code of 3 in the low nibble of byte 3, with a zero answer count, is a name error
    // with no record.
    EXPECT_EQ((*answer)[3] & 0x0F, 3);
    EXPECT_EQ((*answer)[7], 0);
    // Cut short, or a label running past the end: no answer.
    EXPECT_FALSE(services.answer(53, Bytes(dns.begin(), dns.begin() + 20)));
    // Offset 12 is the first label's length. A length of 60 runs past the end of the 30-byte
    // query.
    dns[12] = 60;
    EXPECT_FALSE(services.answer(53, dns));
}

TEST(RelayConfigTest, FlagsAndTomlGiveTheSameSettings) {
    // The flags mix separate values ("--tcp" then its value) with "=" joined ones, and "off" as a
    // boolean.
    const char* argv[] = {"hx-relay",
                          "--tcp",
                          "10.0.0.1:7000",
                          "--user=alice:secret",
                          "--auth",
                          "pap,chap",
                          "--ack-heartbeat",
                          "10,4",
                          "--token",
                          "000102030405060708090a0b0c0d0e0f",
                          "--heartbeat-replies",
                          "off"};
    // The const_cast is there only because fromArgs takes char**, the way main receives it.
    const RelayConfig flags = RelayConfig::fromArgs(int(std::size(argv)), const_cast<char**>(argv));

    // Copies of this program may run side by side: a file of this process's own.
    const std::string path = testing::TempDir() + "relay-config-" + std::to_string(::getpid()) + ".toml";
    // The TOML gives tcp as an array and heartbeat-replies as a real boolean. The flags give one
    // address and "off".
    std::ofstream(path) << "tcp = [\"10.0.0.1:7000\"]\nuser = \"alice:secret\"\nauth = \"pap,chap\"\n"
                           "ack-heartbeat = \"10,4\"\ntoken = \"000102030405060708090a0b0c0d0e0f\"\n"
                           "heartbeat-replies = false\n";
    RelayConfig toml;
    toml.loadToml(path);
    // Identical checks run over both configs, so either way of reading must give the same fields.
    for (const RelayConfig* c : std::initializer_list<const RelayConfig*>{&flags, &toml}) {
        ASSERT_EQ(c->tcp.size(), 1u);
        EXPECT_EQ(c->tcp[0].address, "10.0.0.1");
        EXPECT_EQ(c->tcp[0].port, 7000);
        EXPECT_EQ(c->users.at("alice"), "secret");
        // "pap,chap" must become the codes 3 and 4, in that order.
        EXPECT_EQ(c->authTypes, (std::vector<uint32_t>{3, 4}));
        EXPECT_EQ(c->ack.heartbeat, (std::pair<uint16_t, uint16_t>{10, 4}));
        ASSERT_EQ(c->tokens.size(), 1u);
        // The hex string decodes to sixteen bytes, and its last pair "0f" gives 15.
        EXPECT_EQ(c->tokens[0][15], 15);
        EXPECT_FALSE(c->heartbeatReplies);
    }
    ::unlink(path.c_str());
}

TEST(RelayConfigTest, BadSettingsAreRefusedByName) {
    // These values are refused for clear reasons: an address with no port, a two-byte token, a
    // port list holding "x", an unknown auth name and a boolean that is neither on nor off. No
    // such name at all is also refused.
    const std::pair<const char*, const char*> bad[] = {
        {"tcp", "10.0.0.1"},      {"success-version", "4"}, {"token", "0011"},
        {"ack-tcp-ports", "1,x"}, {"auth", "eap"},          {"heartbeat-replies", "maybe"},
        {"no-such-setting", "1"}, {"ack-data-ports", "1"},
    };
    for (const auto& [name, value] : bad) {
        // Each bad pair goes to a fresh config, so no earlier failure can leave state behind. The
        // name is streamed into any failure message.
        RelayConfig c;
        EXPECT_THROW(c.apply(name, value), std::invalid_argument) << name;
    }
    // A port-list option holds at most 126 ports in its 255 bytes.
    std::string ports = "1";
    // The loop adds 125 more entries, giving 126 ports. The throw below shows that a 127th is
    // refused.
    for (int i = 1; i < 126; ++i) ports += ",1";
    RelayConfig c;
    EXPECT_NO_THROW(c.apply("ack-udp-ports", ports));
    EXPECT_THROW(c.apply("ack-udp-ports", ports + ",1"), std::invalid_argument);
}
