// hx-relay answering DNS over TCP flows that its TCP tunnels and hop TCP
// connections carry to its own resolver (127.0.0.1 port 53 or the
// masquerade port), seen from a second namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "engine/session/streamScrambler.h"
#include "engine/session/tunnelDatagram.h"
#include "proto/dataChannel.pb.h"
#include "tests/e2e/relay/relayFixture.h"
#include "tests/support/dnsMessage.h"

using namespace hxtest;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint16_t kMasqueradePort = 5353;
const char* const kTokenHex = "00112233445566778899aabbccddeeff";
const Bytes kTag = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// Prefixes a DNS message with its two-byte big-endian length, the framing DNS over TCP uses; a
// 29-byte query gets the prefix {0x00, 0x1D}. Only the low 16 bits of the size are kept, so the
// messages sent here stay short.
Bytes framed(const Bytes& message) {
    Bytes out = {uint8_t(message.size() >> 8), uint8_t(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// A blocking stream from the client namespace; every read waits 10 s at most.
class Stream {
public:
    // A failed connect is only recorded in m_connected, not thrown, so each caller checks
    // connected() before writing.
    Stream(const std::string& address, uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    // Closes the descriptor whether or not the connect succeeded.
    ~Stream() { ::close(m_fd); }
    bool connected() const { return m_connected; }

    // `scrambler` set: the bytes go scrambled as the tunnel's tag asks.
    bool write(Bytes bytes) {
        // The scrambler works in place on this by-value copy, so the caller's buffer stays plain;
        // m_up exists only after scramble() was called.
        if (m_up) m_up->apply(bytes.data(), bytes.size());
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL stops a connection the relay already closed from raising SIGPIPE. A
            // result of 0 or an error fails the write, and a partial send loops for the rest.
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // Exactly `size` bytes; nullopt when the stream ended or stalled first.
    std::optional<Bytes> read(size_t size) {
        Bytes out(size);
        size_t done = 0;
        while (done < size) {
            pollfd p{m_fd, POLLIN, 0};
            // Each wait for more bytes lasts at most 10000 ms. A timeout, a poll error, or a recv
            // of 0 (peer closed) gives nullopt instead of a short buffer.
            if (::poll(&p, 1, 10000) != 1) return std::nullopt;
            const ssize_t n = ::recv(m_fd, out.data() + done, size - done, 0);
            if (n <= 0) return std::nullopt;
            done += size_t(n);
        }
        // Descrambles only once all `size` bytes are in, so the down scrambler advances by whole
        // reads. The 14-byte tunnel reply is read before scramble() runs, so it arrives plain.
        if (m_down) m_down->apply(out.data(), out.size());
        return out;
    }
    // Reads the two-byte big-endian length and then that many bytes; a prefix {0x00, 0x2C} makes
    // it read 44 bytes. A length of 0 yields an empty message at once.
    std::optional<Bytes> readMessage() {
        const auto length = read(2);
        if (!length) return std::nullopt;
        return read(size_t((*length)[0]) << 8 | (*length)[1]);
    }
    // True when the relay ended the stream.
    bool closedByPeer() {
        // Gives false when nothing arrives within 10 s or when a data byte arrives; true only when
        // recv reports end of stream or an error.
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        uint8_t byte = 0;
        return ::recv(m_fd, &byte, 1, 0) <= 0;
    }
    // The tag is copied into the key from its start, so Key must hold at least the tag's eight
    // bytes. Up and down get separate scramblers from the same key, each keeping its own position.
    void scramble(const Bytes& tag) {
        hxproxy::StreamScrambler::Key key;
        std::copy(tag.begin(), tag.end(), key.begin());
        m_up.emplace(key);
        m_down.emplace(key);
    }

private:
    // Created during member initialisation, so the descriptor already exists when the constructor
    // body connects.
    int m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool m_connected = false;
    std::optional<hxproxy::StreamScrambler> m_up, m_down;
};

Bytes tunnelRequest(uint16_t port, bool tagged) {
    hxproxy::TunnelDatagram::RelayToken token;
    const Bytes bytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // The sixteen token bytes are split four into head and the remaining twelve into rest.
    std::copy(bytes.begin(), bytes.begin() + 4, token.head.begin());
    std::copy(bytes.begin() + 4, bytes.end(), token.rest.begin());
    Bytes options;
    if (tagged) {
        options = {8, 8};
        options.insert(options.end(), kTag.begin(), kTag.end());
    }
    // The returned optional is dereferenced directly, so the build must succeed for these
    // arguments.
    return *hxproxy::TunnelDatagram::buildTcpConnectHeader(token, htonl(INADDR_LOOPBACK), port, std::nullopt,
                                                           options);
}

Bytes hopConnect(uint16_t port) {
    DataChannelProtocol::DataOption option;
    option.set_dst_ip("127.0.0.1");
    option.set_dst_port(port);
    const std::string payload = option.SerializeAsString();
    Bytes frame = {0x00, 0xAE, 0xDB, 1, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Describes one way of reaching the relay's resolver. `hop` chooses hopConnect over tunnelRequest,
// `tagged` turns on scrambling, and `via` is the value the relay's tcp_dns event must report.
struct Carrier {
    const char* name;
    bool hop;
    uint16_t port;
    bool tagged;
    const char* via;
};

}  // namespace

class RelayTcpDnsTest : public RelayLoginTest {};

TEST_F(RelayTcpDnsTest, EveryTcpCarrierToTheRelaysResolverGetsItsAnswers) {
    startRelay({"--token", kTokenHex, "--ack-dns-masq-port", std::to_string(kMasqueradePort), "--dns-record",
                "game.test=192.0.2.9"});
    const Carrier carriers[] = {
        {"tunnel to port 53", false, 53, false, "53"},
        {"tunnel to the masquerade port", false, kMasqueradePort, false, "masquerade"},
        {"scrambled tunnel", false, 53, true, "53"},
        {"hop connection to the masquerade port", true, kMasqueradePort, false, "masquerade"},
    };
    // Counts the queries answered across all carriers: four carriers with two queries each give 8,
    // compared with the relay's dns_tcp_query events at the end.
    size_t queries = 0;
    for (size_t i = 0; i < std::size(carriers); ++i) {
        const auto& c = carriers[i];
        SCOPED_TRACE(c.name);
        // The lambda runs on the client side; a failed ASSERT inside it returns only from the
        // lambda, so the checks after run() still execute.
        m_client->run([&] {
            Stream stream(m_link.addrB, kTcpPort);
            ASSERT_TRUE(stream.connected());
            if (c.hop) {
                ASSERT_TRUE(stream.write(hopConnect(c.port)));
                // The relay's hop reply has a six-byte head whose bytes 4 and 5 give the length of
                // a body; the body is read and dropped so the DNS frames that follow line up.
                const auto head = stream.read(6);
                ASSERT_TRUE(head);
                ASSERT_TRUE(stream.read(size_t((*head)[4]) << 8 | (*head)[5]));
            } else {
                ASSERT_TRUE(stream.write(tunnelRequest(c.port, c.tagged)));
                // Only byte 0 (expected 5) and byte 1 (0 for accepted) of the 14-byte reply are
                // checked.
                const auto reply = stream.read(14);
                ASSERT_TRUE(reply);
                EXPECT_EQ((*reply)[0], 5);
                EXPECT_EQ((*reply)[1], 0) << "accepted";
                // Scrambling begins only after the plain reply, so it covers both directions from
                // the first DNS query onward.
                if (c.tagged) stream.scramble(kTag);
            }
            // Several queries on the one flow, each answered.
            for (uint16_t id : {0x0101, 0x0202}) {
                // Query type 1 is an A record.
                ASSERT_TRUE(stream.write(framed(hxtest::dnsQuery("game.test", 1, id))));
                const auto answer = stream.readMessage();
                ASSERT_TRUE(answer);
                // At least 16 bytes are needed to read the two-byte id at the front and the
                // four-byte address at the end.
                ASSERT_GE(answer->size(), 16u);
                EXPECT_EQ(uint16_t((*answer)[0] << 8 | (*answer)[1]), id);
                EXPECT_EQ(Bytes(answer->end() - 4, answer->end()), (Bytes{192, 0, 2, 9}));
                ++queries;
            }
            // A length no query has ends the flow.
            ASSERT_TRUE(stream.write({0x00, 0x03, 1, 2, 3}));
            EXPECT_TRUE(stream.closedByPeer());
        });
        // tcp_dns events accumulate over the loop, so after carrier i there must be exactly i + 1,
        // the newest naming this carrier's route.
        const auto routed = m_relay->log().events("tcp_dns");
        ASSERT_EQ(routed.size(), i + 1);
        EXPECT_EQ(routed[i]["via"], c.via);
        // After the first carrier an earlier malformed event already satisfies this wait; the
        // exact count of one per carrier is checked at the end.
        EXPECT_TRUE(m_relay->log().waitFor("malformed", {{"transport", "dns_tcp"}}));
    }
    EXPECT_EQ(m_relay->log().events("dns_tcp_query").size(), queries);
    EXPECT_EQ(m_relay->log().events("malformed").size(), std::size(carriers));
}
