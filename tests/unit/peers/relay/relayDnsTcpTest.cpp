// The relay's resolver for TCP flows, run in-process on loopback: framed
// queries answered one after another on one connection from the static zone
// or through a resolver over TCP, every length checked, a malformed stream
// closed.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/peers/relay/relayDnsTcp.h"
#include "tests/support/dnsMessage.h"
#include "tests/support/wait.h"

using namespace hxrelay;
using hxtest::DnsBytes;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// DNS over TCP frames each message with a two-byte big-endian length; for example, a 29-byte
// message gets the prefix 0x00 0x1D.
DnsBytes framed(const DnsBytes& message) {
    DnsBytes out = {uint8_t(message.size() >> 8), uint8_t(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// Takes a by value and appends b, so callers can join two framed messages into one write.
DnsBytes cat(DnsBytes a, const DnsBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first answer record's IPv4 address, "" without one; the answer's
// rcode after a '/' when it is not 0.
std::string addressOf(const DnsBytes& answer) {
    // "short" means the answer lacks a full 12-byte header. The rcode is the low four bits of byte
    // 3, so a name the zone lacks comes back as "/3".
    if (answer.size() < 12) return "short";
    const int rcode = answer[3] & 0x0F;
    if (rcode != 0) return "/" + std::to_string(rcode);
    // Byte 7 is the low byte of the answer count. The address is read from the message's last four
    // bytes, which holds when the last record is an IPv4 address record.
    if (answer[7] == 0) return "";
    const size_t at = answer.size() - 4;
    return std::to_string(answer[at]) + "." + std::to_string(answer[at + 1]) + "." +
           std::to_string(answer[at + 2]) + "." + std::to_string(answer[at + 3]);
}

// The 16-bit message id in the first two header bytes.
uint16_t idOf(const DnsBytes& message) {
    return uint16_t(message[0] << 8 | message[1]);
}

// A blocking client on the test thread; every read ends within 10 s.
class DnsStreamClient {
public:
    // SO_RCVTIMEO makes a blocked read fail after 10 s instead of hanging, so read returns nullopt
    // and closedByService returns false.
    explicit DnsStreamClient(uint16_t port) : m_socket(m_io) {
        m_socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        timeval limit{10, 0};
        ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void write(const DnsBytes& bytes) { asio::write(m_socket, asio::buffer(bytes)); }
    // Half-closes the sending side: the service sees end of stream while the client can still read
    // its answers.
    void finishWriting() { m_socket.shutdown(tcp::socket::shutdown_send); }
    // The next framed message, nullopt when the stream ended first.
    std::optional<DnsBytes> read() {
        // Reads the length first and then exactly that many bytes; an error or end of stream in
        // either read gives nullopt.
        std::array<uint8_t, 2> length{};
        boost::system::error_code ec;
        asio::read(m_socket, asio::buffer(length), ec);
        if (ec) return std::nullopt;
        DnsBytes message(size_t(length[0]) << 8 | length[1]);
        asio::read(m_socket, asio::buffer(message), ec);
        if (ec) return std::nullopt;
        return message;
    }
    // True when the service closed the stream (end of stream or reset).
    bool closedByService() {
        // Reads one byte. Only eof or reset count as closed, so a received byte or a timeout both
        // give false.
        uint8_t byte = 0;
        boost::system::error_code ec;
        m_socket.read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    asio::io_context m_io;
    tcp::socket m_socket;
};

// A relay's configuration, log and resolver for TCP flows on a loop of its own.
class DnsService {
public:
    // Member construction follows declaration order, so m_work is already holding m_io. listen
    // runs before the loop thread starts, so port() is valid as soon as the constructor returns.
    explicit DnsService(RelayConfig config) : m_config(std::move(config)) {
        char pattern[] = "/tmp/hx-relay-dns-tcp-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        m_dir = pattern;
        m_log = std::make_unique<RelayEventLog>(m_dir + "/events.jsonl");
        // The tests expect the shared port field, which sharedPort reads, to equal the listening
        // port once listen has run.
        m_shared = std::make_unique<RelayShared>(RelayShared{m_config, *m_log, {}, 0});
        m_services = std::make_unique<RelayLocalServices>(m_config);
        m_dns = std::make_unique<RelayDnsTcp>(m_io, *m_shared, *m_services);
        m_dns->listen();
        m_thread = std::thread([this] { m_io.run(); });
    }
    // stop is posted so it runs on the loop's own thread. Releasing the work guard lets run return
    // once pending work ends, and the join comes before the resolver is destroyed and the
    // temporary directory is removed.
    ~DnsService() {
        asio::post(m_io, [this] { m_dns->stop(); });
        m_work.reset();
        m_thread.join();
        m_dns.reset();
        std::system(("rm -rf " + m_dir).c_str());
    }
    uint16_t port() const { return m_dns->port(); }
    uint16_t sharedPort() const { return m_shared->dnsTcpPort; }
    // Re-reads the whole log on every call. Parsing without exceptions turns a line still being
    // written into a discarded value, which is_object then skips.
    std::vector<nlohmann::json> events(const std::string& name) const {
        std::vector<nlohmann::json> out;
        std::ifstream file(m_dir + "/events.jsonl");
        std::string line;
        while (std::getline(file, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == name) out.push_back(j);
        }
        return out;
    }
    // The events `name` once `count` of them were written (10 s at most).
    std::vector<nlohmann::json> awaitEvents(const std::string& name, size_t count = 1) const {
        // Returns whatever is logged after the wait, even if the wait gave up, so callers still
        // check the size.
        hxtest::waitFor([&] { return events(name).size() >= count; });
        return events(name);
    }

private:
    RelayConfig m_config;
    std::string m_dir;
    std::unique_ptr<RelayEventLog> m_log;
    std::unique_ptr<RelayShared> m_shared;
    std::unique_ptr<RelayLocalServices> m_services;
    asio::io_context m_io;
    // Keeps run from returning while the service has no connection yet.
    asio::executor_work_guard<asio::io_context::executor_type> m_work = asio::make_work_guard(m_io);
    std::unique_ptr<RelayDnsTcp> m_dns;
    std::thread m_thread;
};

// Two names in the static zone; any other name answers with rcode 3.
RelayConfig zoneConfig() {
    RelayConfig config;
    config.dnsRecords["game.test"] = "192.0.2.9";
    config.dnsRecords["other.test"] = "192.0.2.10";
    return config;
}

RelayConfig forwardingTo(uint16_t port) {
    RelayConfig config;
    config.resolver = ListenAddress{"127.0.0.1", port};
    return config;
}

// A resolver that answers each framed query with what `answer` makes of it
// (empty: no answer, the connection closes), connection after connection;
// `oneQueryEach` closes each connection after its first answer.
class ScriptedResolver {
public:
    // The acceptor binds an ephemeral loopback port during construction, and m_port is declared
    // after it, so the port is known before the serving thread starts.
    explicit ScriptedResolver(std::function<DnsBytes(const DnsBytes&)> answer, bool oneQueryEach = false)
        : m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          m_answer(std::move(answer)),
          m_oneQueryEach(oneQueryEach) {
        m_thread = std::thread([this] {
            while (serve()) {
            }
        });
    }
    // Shutting down the native socket wakes an accept that is still blocked. close then makes the
    // next accept fail, so serve returns false and the thread can be joined.
    ~ScriptedResolver() {
        // Wakes an accept still waiting.
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_thread.join();
    }
    uint16_t port() const { return m_port; }
    size_t connections() const { return m_connections; }

private:
    // One connection; false once the acceptor is shut.
    bool serve() {
        // One accepted connection. A failed accept means the acceptor was shut and ends the
        // thread's loop.
        boost::system::error_code ec;
        tcp::socket socket(m_io);
        m_acceptor.accept(socket, ec);
        if (ec) return false;
        ++m_connections;
        while (!ec) {
            std::array<uint8_t, 2> length{};
            asio::read(socket, asio::buffer(length), ec);
            if (ec) break;
            DnsBytes query(size_t(length[0]) << 8 | length[1]);
            asio::read(socket, asio::buffer(query), ec);
            if (ec) break;
            // The callback's result is written as given, so it must already carry its length
            // prefix. An empty result, a read error, a write error or oneQueryEach all leave the
            // loop, and the socket closes when it goes out of scope.
            const DnsBytes answer = m_answer(query);
            if (answer.empty()) break;
            asio::write(socket, asio::buffer(answer), ec);
            if (m_oneQueryEach) break;
        }
        return true;
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    uint16_t m_port = m_acceptor.local_endpoint().port();
    std::function<DnsBytes(const DnsBytes&)> m_answer;
    bool m_oneQueryEach;
    // Atomic because the serving thread increments it while the test thread reads it.
    std::atomic<size_t> m_connections{0};
    std::thread m_thread;
};

// Port 53 on IPv4 or IPv6 loopback counts as the relay's own resolver, and 5353 only when
// dnsMasqPort is set to it. Another loopback address, a non-loopback address, another port or an
// IPv4-mapped IPv6 address is not.
TEST(RelayDnsTcpTest, OnlyTheRelaysOwnResolverPortsAreServed) {
    RelayConfig config;
    config.ack.dnsMasqPort = 5353;
    RelayConfig noMasquerade;
    struct Case {
        const char* address;
        uint16_t port;
        const RelayConfig& config;
        bool own;
    };
    const Case cases[] = {
        {"127.0.0.1", 53, config, true},          {"::1", 53, config, true},
        {"127.0.0.1", 5353, config, true},        {"::1", 5353, config, true},
        {"127.0.0.1", 5353, noMasquerade, false}, {"127.0.0.2", 53, config, false},
        {"10.0.0.1", 53, config, false},          {"10.0.0.1", 5353, config, false},
        {"127.0.0.1", 80, config, false},         {"::ffff:127.0.0.1", 53, config, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            RelayDnsTcp::isOwnResolver(c.config, tcp::endpoint(asio::ip::make_address(c.address), c.port)),
            c.own)
            << c.address << ":" << c.port;
    }
}

TEST(RelayDnsTcpTest, TheZoneAnswersEveryQueryOfOneConnectionInOrder) {
    DnsService relay(zoneConfig());
    // The port the relay records in its shared state must match the one it listens on.
    EXPECT_EQ(relay.sharedPort(), relay.port());
    DnsStreamClient client(relay.port());

    client.write(framed(hxtest::dnsQuery("game.test", 1, 0x0101)));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(idOf(*answer), 0x0101);
    EXPECT_EQ(addressOf(*answer), "192.0.2.9");

    // Two queries in one write, then one a byte at a time: each answered,
    // in the order asked.
    client.write(cat(framed(hxtest::dnsQuery("other.test", 1, 0x0202)),
                     framed(hxtest::dnsQuery("GAME.test", 1, 0x0303))));
    for (const auto& [id, address] : {std::pair{0x0202, "192.0.2.10"}, std::pair{0x0303, "192.0.2.9"}}) {
        answer = client.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(idOf(*answer), id);
        EXPECT_EQ(addressOf(*answer), address);
    }
    // One byte per write, so the service has to reassemble a length and a message that arrive in
    // pieces.
    for (uint8_t byte : framed(hxtest::dnsQuery("missing.test", 1, 0x0404))) client.write({byte});
    answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(idOf(*answer), 0x0404);
    // missing.test is not in the zone, so the answer carries rcode 3.
    EXPECT_EQ(addressOf(*answer), "/3");

    client.finishWriting();
    // After the half-close the service closes the flow and logs the reason and all four queries
    // answered on it.
    EXPECT_TRUE(client.closedByService());
    const auto closed = relay.awaitEvents("dns_tcp_closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["why"], "client closed");
    EXPECT_EQ(closed[0]["queries"], 4);
    EXPECT_EQ(relay.events("dns_tcp_query").size(), 4u);
    EXPECT_TRUE(relay.events("malformed").empty());
}

TEST(RelayDnsTcpTest, AMalformedStreamIsClosedAfterTheAnswersBeforeIt) {
    DnsService relay(zoneConfig());
    DnsBytes response = hxtest::dnsResponse("game.test", {{1, "192.0.2.1"}});
    DnsBytes unreadable = hxtest::dnsQuery("game.test");
    // Byte 12 is the first label length of the question; 60 runs past the end of the message.
    unreadable[12] = 60;  // a label running past the message
    struct Case {
        const char* name;
        DnsBytes bytes;
        bool endWriting;
        const char* reason;
    };
    // The reasons show accepted lengths of 12 to 4096. 0x1001 (4097) and 0xFFFF (65535) are sent
    // with no body, and the two "cut short" cases half-close so the service sees end of stream
    // mid-message.
    const Case cases[] = {
        {"zero length", {0, 0}, false, "message length 0 outside 12..4096"},
        {"shorter than a header", framed(DnsBytes(11, 0)), false, "message length 11 outside"},
        // Refused at its length: the body is never waited for.
        {"longer than a query", {0x10, 0x01}, false, "message length 4097 outside"},
        {"largest length", {0xFF, 0xFF}, false, "message length 65535 outside"},
        {"a response", framed(response), false, "a response where a query belongs"},
        {"unreadable question", framed(unreadable), false, "a query the zone cannot read"},
        {"cut short", {0, 40, 1, 2, 3}, true, "stream ended inside a message"},
        {"length cut short", {0}, true, "stream ended inside a message"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        DnsStreamClient client(relay.port());
        // Each case follows one good query, so the stream must yield that query's answer before it
        // is closed.
        client.write(cat(framed(hxtest::dnsQuery("game.test")), c.bytes));
        if (c.endWriting) client.finishWriting();
        const auto first = client.read();
        ASSERT_TRUE(first);
        EXPECT_EQ(addressOf(*first), "192.0.2.9");
        EXPECT_TRUE(client.closedByService());
        // All cases share one relay, so its malformed log grows by one per case and entry i
        // belongs to case i.
        const auto malformed = relay.awaitEvents("malformed", i + 1);
        ASSERT_EQ(malformed.size(), i + 1);
        EXPECT_EQ(malformed[i]["transport"], "dns_tcp");
        EXPECT_NE(malformed[i]["reason"].get<std::string>().find(c.reason), std::string::npos)
            << malformed[i].dump();
    }
}

TEST(RelayDnsTcpTest, WithAResolverEveryQueryGoesToItOverOneConnection) {
    DnsService resolver(zoneConfig());
    // The relay forwards to a second in-process service, which answers from its zone.
    DnsService relay(forwardingTo(resolver.port()));
    DnsStreamClient client(relay.port());
    for (const auto& [name, address] :
         {std::pair{"game.test", "192.0.2.9"}, std::pair{"other.test", "192.0.2.10"},
          std::pair{"missing.test", "/3"}}) {
        client.write(framed(hxtest::dnsQuery(name, 1, 0x7000)));
        const auto answer = client.read();
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ(addressOf(*answer), address) << name;
    }
    const auto asked = relay.events("dns_tcp_query");
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0]["via"], "resolver");
    EXPECT_EQ(resolver.events("dns_tcp_query").size(), 3u);
    // Three queries on one flow must reuse a single connection to the resolver.
    EXPECT_EQ(resolver.events("dns_tcp_open").size(), 1u) << "one resolver connection per flow";

    // The flow's end ends the resolver's connection too.
    client.finishWriting();
    EXPECT_TRUE(client.closedByService());
    EXPECT_EQ(resolver.awaitEvents("dns_tcp_closed").size(), 1u);
}

TEST(RelayDnsTcpTest, AResolverThatClosedItsConnectionIsAskedOnAFreshOne) {
    const auto answer = [](const DnsBytes& q) {
        // Echoes the query's id, so each answer matches the query it answers.
        return framed(hxtest::dnsResponse("game.test", {{1, "192.0.2.77"}}, -1, idOf(q)));
    };
    // The resolver closes after every answer, so each of the three queries needs a new connection.
    // The client's flow stays open throughout.
    ScriptedResolver scripted(answer, true);
    DnsService relay(forwardingTo(scripted.port()));
    DnsStreamClient client(relay.port());
    for (uint16_t id = 1; id <= 3; ++id) {
        client.write(framed(hxtest::dnsQuery("game.test", 1, id)));
        const auto reply = client.read();
        ASSERT_TRUE(reply) << id;
        EXPECT_EQ(idOf(*reply), id);
        EXPECT_EQ(addressOf(*reply), "192.0.2.77");
    }
    EXPECT_EQ(scripted.connections(), 3u);
    EXPECT_TRUE(relay.events("dns_tcp_closed").empty());
}

TEST(RelayDnsTcpTest, ALongAnswerComesWholeAndAWrongOneEndsTheFlow) {
    // An answer far longer than a datagram's 512 bytes, as a truncated UDP
    // answer's TCP retry brings.
    const auto longAnswer = [](const DnsBytes& query) {
        std::vector<hxtest::DnsRecord> records;
        // 200 address records make an answer of over 3000 bytes.
        for (int i = 0; i < 200; ++i) records.push_back({1, "198.51.100." + std::to_string(i)});
        return framed(hxtest::dnsResponse("game.test", records, -1, idOf(query)));
    };
    {
        ScriptedResolver scripted(longAnswer);
        DnsService relay(forwardingTo(scripted.port()));
        DnsStreamClient client(relay.port());
        client.write(framed(hxtest::dnsQuery("game.test", 1, 0x4242)));
        const auto answer = client.read();
        ASSERT_TRUE(answer);
        const DnsBytes expected = longAnswer(hxtest::dnsQuery("game.test", 1, 0x4242));
        // The relayed answer must match, byte for byte, the one the resolver framed.
        EXPECT_EQ(framed(*answer), expected);
        EXPECT_GT(answer->size(), 3000u);
    }

    struct Case {
        const char* name;
        std::function<DnsBytes(const DnsBytes&)> answer;
        const char* why;
    };
    // Answers the relay must reject: an id one off from the query, the query sent back, a 5-byte
    // message, and a closed connection with no answer.
    const Case cases[] = {
        {"another query's answer",
         [](const DnsBytes& q) {
             return framed(hxtest::dnsResponse("game.test", {}, -1, uint16_t(idOf(q) + 1)));
         },
         "resolver: not the answer to the query asked"},
        {"the query sent back", [](const DnsBytes& q) { return framed(q); },
         "resolver: not the answer to the query asked"},
        {"shorter than a header", [](const DnsBytes&) { return framed(DnsBytes(5, 0x80)); },
         "resolver: answer of 5 bytes"},
        {"no answer, closed", [](const DnsBytes&) { return DnsBytes(); }, "resolver read: End of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResolver scripted(c.answer);
        DnsService relay(forwardingTo(scripted.port()));
        DnsStreamClient client(relay.port());
        client.write(framed(hxtest::dnsQuery("game.test", 1, 0x4242)));
        // nullopt means the relay closed the client flow without passing anything on.
        EXPECT_FALSE(client.read());
        const auto closed = relay.awaitEvents("dns_tcp_closed");
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0]["why"], c.why);
    }
}

TEST(RelayDnsTcpTest, AResolverThatRefusesEndsTheFlow) {
    uint16_t closedPort = 0;
    {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        closedPort = probe.local_endpoint().port();
    }
    DnsService relay(forwardingTo(closedPort));
    DnsStreamClient client(relay.port());
    client.write(framed(hxtest::dnsQuery("game.test")));
    EXPECT_FALSE(client.read());
    const auto closed = relay.awaitEvents("dns_tcp_closed");
    ASSERT_EQ(closed.size(), 1u);
    // rfind at position 0 is a prefix test: the reason must start with "resolver: ".
    EXPECT_EQ(closed[0]["why"].get<std::string>().rfind("resolver: ", 0), 0u) << closed[0].dump();
}

TEST(RelayDnsTcpTest, ConnectionsBeyondTheCapAreRefused) {
    DnsService relay(zoneConfig());
    std::vector<std::unique_ptr<DnsStreamClient>> open;
    // Fills every connection slot. Waiting until every open is logged makes sure the extra
    // connection arrives only after the cap is reached.
    for (size_t i = 0; i < RelayDnsTcp::kMaxConnections; ++i)
        open.push_back(std::make_unique<DnsStreamClient>(relay.port()));
    ASSERT_EQ(relay.awaitEvents("dns_tcp_open", RelayDnsTcp::kMaxConnections).size(),
              RelayDnsTcp::kMaxConnections);
    DnsStreamClient extra(relay.port());
    EXPECT_TRUE(extra.closedByService());
    EXPECT_EQ(relay.awaitEvents("refused").size(), 1u);

    // One closed, a new one is served.
    open.front()->finishWriting();
    EXPECT_TRUE(open.front()->closedByService());
    relay.awaitEvents("dns_tcp_closed");
    DnsStreamClient next(relay.port());
    next.write(framed(hxtest::dnsQuery("game.test")));
    const auto answer = next.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(addressOf(*answer), "192.0.2.9");
}

}  // namespace
