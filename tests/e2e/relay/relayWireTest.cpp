// hx-relay's strictness and its echoes, seen from a second namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "engine/common/scramblePayload.h"
#include "tests/e2e/relay/relayFixture.h"

using namespace hxtest;
using nlohmann::json;
using Bytes = LoginClient::Bytes;

namespace {

// The alias gives these tests their own suite name while reusing the relay fixture.
class RelayWireTest : public RelayLoginTest {};

// Only the first frame on a connection is prefixed with the constant. Frames sent after a prelude
// use frame() alone.
Bytes withConstant(const Bytes& frame) {
    Bytes out(hxproxy::kLoginProtocolConstant.begin(), hxproxy::kLoginProtocolConstant.end());
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// The header is five bytes: protocol, code, id, then a big-endian 16-bit length equal to the body
// size plus 4. For example, the body kVersion (5 bytes) gives length 9 and the header {1, 1, 0, 0,
// 9}.
Bytes frame(uint8_t proto, uint8_t code, uint8_t id, const Bytes& body) {
    const size_t length = body.size() + 4;
    Bytes out{proto, code, id, uint8_t(length >> 8), uint8_t(length)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Every Configure-Request built in this file starts its body with this option.
const Bytes kVersion = {2, 5, 1, 2, 33};

// The auth bytes are appended after the version, and the frame is sent as protocol 1, code 1, id
// 0.
Bytes configure(const Bytes& auth) {
    Bytes body = kVersion;
    body.insert(body.end(), auth.begin(), auth.end());
    return withConstant(frame(1, 1, 0, body));
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The connectivity echo request: header and the scrambled {"time":T,"ip":A}.
Bytes echoRequest(uint32_t time, const std::string& ip) {
    // The last two header bytes hold the text's length in big-endian order. The scrambler then
    // runs over the whole buffer, header included.
    const std::string text = "{\"time\":" + std::to_string(time) + ",\"ip\":\"" + ip + "\"}";
    Bytes out = {0x00, 0x6E, 0x5D, 0x04, uint8_t(text.size() >> 8), uint8_t(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    hxproxy::scramblePayload(std::span<uint8_t>(out));
    return out;
}

// A reply without header, put back through the scrambler for the request's length.
std::string descramble(const Bytes& reply, size_t length) {
    // The same header is rebuilt for the given length, and a second scramblePayload pass restores
    // the text. The echo test relies on this, since it parses the result as JSON.
    Bytes framed = {0x00, 0x6E, 0x5D, 0x04, uint8_t(length >> 8), uint8_t(length)};
    framed.insert(framed.end(), reply.begin(), reply.end());
    hxproxy::scramblePayload(std::span<uint8_t>(framed));
    return std::string(framed.begin() + 6, framed.end());
}

struct UdpSocket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~UdpSocket() { close(fd); }
    void sendTo(const std::string& address, uint16_t port, const Bytes& payload) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                  ssize_t(payload.size()));
    }
    // The call waits up to timeoutMs and returns nullopt on a timeout or a failed recv. The 64 KiB
    // buffer holds any UDP payload and is cut down to the received size.
    std::optional<Bytes> receive(int timeoutMs = 10000) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        Bytes buffer(65536);
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(size_t(n));
        return buffer;
    }
};

struct MalformedCase {
    const char* name;
    Bytes prelude;  // a valid opening the relay answers first
    Bytes bad;
    const char* reason;
};

}  // namespace

// Each case opens a new connection. As in the login tests, the counter is expected to match the
// relay's connection number.
TEST_F(RelayWireTest, MalformedInputEndsTheConnection) {
    startRelay({"--auth", "pap,chap"});
    const Bytes papConfigure = configure({3, 3, 3});
    const Bytes chapConfigure = configure({3, 4, 4, 5});
    const MalformedCase cases[] = {
        {"length below 4", {}, withConstant({1, 1, 0, 0, 3}), "frame length below 4"},
        {"length above 2048", {}, withConstant({1, 1, 0, 0x08, 0x01}), "frame length above 2048"},
        {"zero-length option",
         {},
         withConstant(frame(1, 1, 0, cat(kVersion, {7, 0, 4, 176}))),
         "zero-length option"},
        {"overrunning option",
         {},
         withConstant(frame(1, 1, 0, cat(kVersion, {8, 9, 2, 'E', 'U'}))),
         "option overruns frame"},
        {"text length disagrees",
         {},
         withConstant(frame(1, 1, 0, cat(kVersion, {8, 5, 3, 'E', 'U'}))),
         "text length disagrees"},
        {"pap lengths disagree", papConfigure, frame(3, 1, 0, {5, 'a', 'l', 'i', 'c', 'e', 9, 's', 'e', 'c'}),
         "pap lengths disagree"},
        {"pap user overruns", papConfigure, frame(3, 1, 0, {40, 'a', 'l'}), "pap lengths disagree"},
        {"chap size not 16", chapConfigure, frame(4, 2, 0, cat({15}, Bytes(16, 0xAA))),
         "chap value size is not 16"},
        {"pap under chap", chapConfigure, frame(3, 1, 0, {1, 'a', 1, 'b'}), "protocol 3 code 1 not allowed"},
        {"unknown protocol", {}, withConstant(frame(9, 1, 0, {})), "protocol 9 code 1 not allowed"},
        {"heartbeat before login", {}, withConstant(frame(1, 7, 0, {})), "before login"},
        {"unknown first bytes", {}, {0x42, 0x42, 0x42, 0x42, 0, 0}, "unknown first bytes"},
        {"echo without payload", {}, {0x00, 0x6E, 0x5D, 0x04, 0, 0}, "echo payload length"},
    };
    uint64_t connection = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ++connection;
        m_client->run([&] {
            LoginClient c;
            c.setRawMode(true);
            ASSERT_TRUE(c.connect(m_link.addrB, kTcpPort));
            if (!tc.prelude.empty()) {
                ASSERT_TRUE(c.writeRaw(tc.prelude));
                // The Configure-Ack (and a challenge) first.
                ASSERT_TRUE(c.pump([&] { return c.raw().size() >= 5 && c.raw()[1] == 2; }));
                ASSERT_TRUE(m_relay->log().waitFor("configure_ack", {{"connection", connection}}));
            }
            ASSERT_TRUE(c.writeRaw(tc.bad));
            EXPECT_TRUE(c.waitClosed());
        });
        auto event = m_relay->log().waitFor("malformed", {{"connection", connection}});
        ASSERT_TRUE(event);
        // The case's reason only has to appear somewhere in the logged reason.
        EXPECT_NE((*event)["reason"].get<std::string>().find(tc.reason), std::string::npos)
            << (*event)["reason"];
        EXPECT_TRUE(m_relay->log().waitFor("closed", {{"connection", connection}, {"why", "malformed"}}));
    }

    // A datagram of unknown first bytes is logged and dropped.
    m_client->run([&] {
        UdpSocket udp;
        // This datagram gets no reply, so only the relay log can show that it was handled.
        udp.sendTo(m_link.addrB, kUdpPort, {0x42, 1, 2, 3});
    });
    EXPECT_TRUE(
        m_relay->log().waitFor("malformed", {{"transport", "datagram"}, {"reason", "unknown first bytes"}}));
}

TEST_F(RelayWireTest, ConnectionsBeyondTheCapAreRefused) {
    // With a cap of 2, the third TCP connect still completes. The relay then closes that
    // connection and logs the refusal.
    startRelay({"--max-connections", "2"});
    m_client->run([&] {
        LoginClient a, b, c;
        ASSERT_TRUE(a.connect(m_link.addrB, kTcpPort));
        ASSERT_TRUE(b.connect(m_link.addrB, kTcpPort));
        // Waiting for connection 2 to be logged makes sure both earlier connections were accepted
        // before the third connects.
        ASSERT_TRUE(m_relay->log().waitFor("connection", {{"connection", 2}}));
        ASSERT_TRUE(c.connect(m_link.addrB, kTcpPort));
        c.setRawMode(true);
        EXPECT_TRUE(c.waitClosed());
    });
    EXPECT_TRUE(m_relay->log().waitFor("refused", {{"reason", "connection cap"}}));
}

TEST_F(RelayWireTest, ConnectivityEchoReturnsTheScrambledPayloadOnTcpAndUdp) {
    startRelay();
    m_client->run([&] {
        for (bool useTls : {false, true}) {
            SCOPED_TRACE(useTls ? "tls" : "tcp");
            LoginClient c;
            c.setRawMode(true);
            ASSERT_TRUE(c.connect(m_link.addrB, useTls ? kTlsPort : kTcpPort, tls(useTls))) << c.error();
            // Two requests on one connection, as a ping retries.
            for (uint32_t time : {123456u, 4000000000u}) {
                const Bytes request = echoRequest(time, m_link.addrB);
                // The reply carries no header, so the expected echo is the request without its
                // first six bytes, and length is the size of the scrambled text.
                const size_t length = request.size() - 6;
                // raw() is cleared before each request, so each comparison covers one reply only.
                c.raw().clear();
                ASSERT_TRUE(c.writeRaw(request));
                ASSERT_TRUE(c.pump([&] { return c.raw().size() >= length; }));
                EXPECT_EQ(c.raw(), Bytes(request.begin() + 6, request.end()));
                const auto reply = json::parse(descramble(c.raw(), length));
                EXPECT_EQ(reply["time"], time);
            }
        }
        UdpSocket udp;
        const Bytes request = echoRequest(77, m_link.addrB);
        udp.sendTo(m_link.addrB, kUdpPort, request);
        auto reply = udp.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, Bytes(request.begin() + 6, request.end()));
        EXPECT_EQ(json::parse(descramble(*reply, reply->size()))["time"], 77);
    });
    const auto echoes = m_relay->log().events("echo");
    // Two requests each over TCP and TLS plus one datagram make five echo events. The UDP one is
    // logged last.
    ASSERT_EQ(echoes.size(), 5u);
    EXPECT_EQ(json::parse(echoes.back()["payload"].get<std::string>())["time"], 77);
}

TEST_F(RelayWireTest, EchoServicesEchoWholeAndAnswerExitDelayQueries) {
    // The relay runs echo services on addrB and answers area delay queries with the configured
    // values, a negative one included.
    startRelay({"--echo", m_link.addrB, "--exit-delay", "EU:20", "--exit-delay", "US:-1"});
    m_client->run([&] {
        UdpSocket udp;
        // Each of these ports must return the datagram unchanged.
        for (uint16_t port : {9993, 9995, 9997, 9950}) {
            SCOPED_TRACE(port);
            const std::string stamp = "1765630000123:" + m_link.addrB;
            udp.sendTo(m_link.addrB, port, Bytes(stamp.begin(), stamp.end()));
            auto reply = udp.receive();
            ASSERT_TRUE(reply);
            EXPECT_EQ(std::string(reply->begin(), reply->end()), stamp);
        }
        // A JSON query sent to port 9995 gets a delay answer instead of an echo. It returns data
        // unchanged and lists the delays in the order of the --exit-delay options.
        const std::string query = R"({"area":"EU","data":"1765630000123","fdelay_only":false})";
        udp.sendTo(m_link.addrB, 9995, Bytes(query.begin(), query.end()));
        auto reply = udp.receive();
        ASSERT_TRUE(reply);
        const auto answer = json::parse(reply->begin(), reply->end());
        EXPECT_EQ(answer["data"], "1765630000123");
        EXPECT_EQ(answer["delay"], json::parse(R"([{"area":"EU","delay":20},{"area":"US","delay":-1}])"));
    });
}
