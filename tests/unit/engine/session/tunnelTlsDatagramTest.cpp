// The TLS datagram transports over an in-memory relay stream: the session
// header, records cut at every byte, the reply codes, DNS framing with and
// without the masquerade port, and one write at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/flow/optionInfo.h"
#include "engine/session/tunnelTlsOverIcmp.h"
#include "engine/session/tunnelTlsOverUdp.h"
#include "tests/unit/engine/session/scriptedHandshake.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using hxtest::ScriptedHandshake;

// The expected session header carries these four bytes in this order right after its first eight
// bytes. Copying them into the token with memcpy keeps that order on any host byte order.
constexpr uint8_t kToken[4] = {0x21, 0x22, 0x23, 0x24};
// These twelve bytes follow the token in the header. open() may write only a prefix of them, and
// the header then shows zeros for the rest.
constexpr uint8_t kTokenRest[12] = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
// This matches game_id in the configuration document of the DNS test. A flow with this game id
// gets the area name "EU" as its DNS tag.
constexpr uint32_t kAreaGame = 3232;

// Inherits the transport's constructors and makes connectOver reachable through Scripted, so the
// test can connect over a scripted stream instead of a socket.
template <typename Transport>
struct Scripted : Transport {
    using Transport::connectOver;
    using Transport::Transport;
};

// Records each delivery with its source as "address:port".
class RecordingInput : public hxtest::FakeInput {
public:
    // Copies each payload and formats its peer. A null peer or an unknown family records an empty
    // source, so sources stays index-aligned with payloads. Returning the full size tells the
    // caller that everything was taken.
    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override {
        payloads.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        std::string from;
        if (peer && peer->sa.sa_family == hxproxy::kBsdAfInet) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, peer->in.sin_addr, text, sizeof text);
            from = std::string(text) + ":" + std::to_string(ntohs(peer->in.sin_port));
        } else if (peer && peer->sa.sa_family == hxproxy::kBsdAfInet6) {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, peer->in6.sin6_addr, text, sizeof text);
            // Brackets keep the port separator apart from the address colons, as in
            // "[2001:db8::7]:9000".
            from = "[" + std::string(text) + "]:" + std::to_string(ntohs(peer->in6.sin6_port));
        }
        sources.push_back(from);
        return buffer->size();
    }
    std::vector<Bytes> payloads;
    std::vector<std::string> sources;
};

// Reserves 512 bytes of headroom, plus room behind the payload, so the transport can prepend its
// datagram header and length prefix in place. The DNS test checks that the caller's view of the
// buffer is unchanged afterwards.
hxproxy::BufferPtr payloadOf(const Bytes& bytes) {
    auto buffer = hxproxy::BufferAllocated::create(bytes.size() + 600, 0);
    buffer->init_headroom(512);
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Frames a datagram as one stream record behind a two-byte big-endian length. A 14-byte reply
// becomes {0x00, 0x0E} followed by its bytes.
Bytes record(const Bytes& datagram) {
    Bytes out = {uint8_t(datagram.size() >> 8), uint8_t(datagram.size())};
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}

// Builds a 14-byte reply with 5 in byte 0 and the code in byte 1. Code 0 establishes the flow, 7
// clears establishment but keeps the session, and 3 stops the session.
Bytes reply(uint8_t code) {
    Bytes out(14, 0);
    out[0] = 5;
    out[1] = code;
    out[13] = 0x77;
    return out;
}

// Builds a 10-byte header with the flags in byte 0, 6 in byte 1, zeros in bytes 2-3, the
// big-endian port in bytes 4-5 and the IPv4 address in bytes 6-9, followed by the payload. The
// IPv6 records below put 18 in byte 1 and a 16-byte address there instead.
Bytes dataDatagram(const char* address, uint16_t port, const Bytes& payload, uint8_t flags = 0) {
    Bytes out(10);
    out[0] = flags;
    out[1] = 6;
    out[4] = uint8_t(port >> 8);
    out[5] = uint8_t(port);
    inet_pton(AF_INET, address, out.data() + 6);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class TunnelTlsDatagramTest : public hxtest::SessionFixture {
protected:
    // The session is released while m_output and the stream are still held. The fixture's
    // references are dropped only after that, and the base fixture tears down last.
    void TearDown() override {
        if (m_session) m_session->release();
        m_session.reset();
        m_output.reset();
        SessionFixture::TearDown();
    }

    template <typename Transport = hxproxy::TunnelTLSOverUdp>
    std::shared_ptr<Transport> open(const hxproxy::EndPointAdapter& remote, uint16_t masq = 0,
                                    const hxproxy::OptionInfo& options = {}, size_t tokenRest = 12) {
        uint32_t token;
        std::memcpy(&token, kToken, 4);
        auto rest = hxproxy::BufferAllocated::create(12, 0);
        // The rest buffer holds up to 12 bytes. With the "short token" case only 5 are written,
        // and the header pads the remaining 7 with zeros.
        rest->write(kTokenRest, tokenRest);
        std::shared_ptr<Scripted<Transport>> output;
        // Needs if constexpr because the ICMP transport's constructor takes no masquerade port.
        if constexpr (std::is_same_v<Transport, hxproxy::TunnelTLSOverICMP>) {
            output = std::make_shared<Scripted<Transport>>(options, remote, token, rest);
        } else {
            output = std::make_shared<Scripted<Transport>>(options, remote, token, rest, masq);
        }
        m_input = std::make_shared<RecordingInput>();
        m_session = std::make_shared<hxproxy::Session>(m_io, m_input, output);
        m_input->setSession(m_session);
        output->setSession(m_session);
        m_stream = std::make_shared<ScriptedHandshake>(*m_io);
        output->connectOver(m_stream, {asio::ip::make_address("127.0.0.1"), 443});
        m_output = output;
        run();
        return output;
    }

    // poll() runs only handlers that are already ready, and the context stops once it is out of
    // work, so it has to be restarted before each poll. Looping until a poll runs nothing also
    // drains handlers that earlier handlers queued, such as the next read after a write.
    void run() {
        m_io->restart();
        while (m_io->poll() > 0) m_io->restart();
    }

    // Feeds one success reply, then erases the session header from what the stream recorded, so
    // later checks compare datagram records only. Because the ASSERT is inside a helper, a failure
    // returns from this helper and not from the test.
    void establish() {
        const size_t header = m_stream->written.size();
        m_stream->feed(record(reply(0)));
        run();
        ASSERT_TRUE(m_output->isEstablished());
        m_stream->written.erase(m_stream->written.begin(), m_stream->written.begin() + long(header));
    }

    std::shared_ptr<RecordingInput> m_input;
    std::shared_ptr<hxproxy::Session> m_session;
    std::shared_ptr<hxproxy::TunnelTLSOverUdp> m_output;
    std::shared_ptr<ScriptedHandshake> m_stream;
};

hxproxy::EndPointAdapter udpDestination(const std::string& address = "198.51.100.7", uint16_t port = 9000,
                                        const std::string& tag = "tunnel") {
    return hxtest::endpointOf(address, port, 17, tag);
}

TEST_F(TunnelTlsDatagramTest, SessionHeaderCarriesTokenAndOptionsWithoutDestinationOrSessionId) {
    struct Case {
        const char* name;
        bool icmp;
        size_t tokenRest;
    };
    // The "short token" case writes only 5 token-rest bytes, which tests the zero padding in the
    // header.
    for (const Case& c : {Case{"udp", false, 12}, Case{"icmp", true, 12}, Case{"short token", false, 5}}) {
        SCOPED_TRACE(c.name);
        hxproxy::OptionInfo options;
        options.addMtu(1400);
        options.addEndPointType("hk");
        const Bytes optionBytes(options.data(), options.data() + options.size());
        if (c.icmp) {
            open<hxproxy::TunnelTLSOverICMP>(hxtest::endpointOf("198.51.100.7", 0, 1, "tunnel"), 0, options,
                                             c.tokenRest);
        } else {
            open(udpDestination(), 0, options, c.tokenRest);
        }
        EXPECT_TRUE(m_stream->connected);
        // Bytes 4-5 are placeholders that are filled in once the full size is known. Next come the
        // fixed bytes, the token, the token rest, the options and, for ICMP, two more bytes.
        Bytes expected = {0xAE, 0xDB, 0xCB, 0xEC, 0, 0, 1, 16, 0x21, 0x22, 0x23, 0x24};
        for (size_t i = 0; i < 12; ++i) expected.push_back(i < c.tokenRest ? kTokenRest[i] : 0);
        expected.insert(expected.end(), optionBytes.begin(), optionBytes.end());
        if (c.icmp) expected.insert(expected.end(), {6, 0});
        // The length counts everything after the first six bytes, and byte 4 also carries the 0x80
        // bit. For UDP that is 12 + 12 - 6 + 12 = 18 plus the option bytes; ICMP adds 2.
        const size_t length = expected.size() - 6;
        expected[4] = uint8_t(0x80 | length >> 8);
        expected[5] = uint8_t(length);
        EXPECT_EQ(m_stream->written, expected);
        // Option 10 names the output key.
        EXPECT_EQ(m_output->getOutputKey(), "hk");
        EXPECT_FALSE(m_output->isEstablished());
        // Releases this iteration's session so the next open() starts a fresh one. open() replaces
        // the fixture's pointers.
        m_session->release();
    }
}

// A null token-rest buffer and a connect error from the scripted stream: the session must close
// and the stream must record no bytes at all.
TEST_F(TunnelTlsDatagramTest, FailedConnectStopsTheSessionBeforeAnythingIsWritten) {
    auto remote = udpDestination();
    uint32_t token = 1;
    auto output = std::make_shared<Scripted<hxproxy::TunnelTLSOverUdp>>(hxproxy::OptionInfo{}, remote, token,
                                                                        hxproxy::BufferPtr(), 0);
    m_input = std::make_shared<RecordingInput>();
    m_session = std::make_shared<hxproxy::Session>(m_io, m_input, output);
    m_input->setSession(m_session);
    output->setSession(m_session);
    m_stream = std::make_shared<ScriptedHandshake>(*m_io);
    m_stream->connectError = asio::error::connection_refused;
    output->connectOver(m_stream, {asio::ip::make_address("127.0.0.1"), 443});
    run();
    EXPECT_TRUE(m_session->isClosed());
    EXPECT_TRUE(m_stream->written.empty());
}

TEST_F(TunnelTlsDatagramTest, RecordsInAnyPiecesAreDeliveredWholeAndOnce) {
    const Bytes first(300, 0x5A);
    const Bytes second = bytesOf("second datagram");
    // The second success reply sits between the two data records. It must neither reconnect the
    // input nor be delivered as a payload.
    const Bytes stream = concat({record(reply(0)), record(dataDatagram("198.51.100.7", 9000, first)),
                                 record(reply(0)), record(dataDatagram("203.0.113.9", 7, second))});
    // The stream is fed in pieces of the given size, so a length prefix or a datagram header can
    // be split across reads at different offsets.
    for (const size_t piece : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(13)}) {
        SCOPED_TRACE(piece);
        open(udpDestination());
        m_stream->feed(stream, piece);
        run();
        EXPECT_TRUE(m_output->isEstablished());
        EXPECT_EQ(m_input->connected, 1) << "a second 05 00 is no new connection";
        ASSERT_EQ(m_input->payloads.size(), 2u) << "a reply was delivered or a record lost";
        EXPECT_EQ(m_input->payloads[0], first);
        EXPECT_EQ(m_input->sources[0], "198.51.100.7:9000");
        EXPECT_EQ(m_input->payloads[1], second);
        EXPECT_EQ(m_input->sources[1], "203.0.113.9:7");
        EXPECT_FALSE(m_session->isClosed());
        m_session->release();
    }
}

TEST_F(TunnelTlsDatagramTest, ReplyCodesAndMalformedRecordsClearEstablishedOrStop) {
    struct Case {
        const char* name;
        Bytes datagram;
        bool stops;
    };
    // In "header past the record", byte 1 is 100 while the whole record is only 11 bytes long.
    const Case cases[] = {
        {"05 07", reply(7), false},
        {"05 03", reply(3), true},
        {"flags above 3", dataDatagram("198.51.100.7", 9000, bytesOf("x"), 4), false},
        {"header past the record", Bytes{0, 100, 0, 0, 0, 53, 1, 2, 3, 4, 5}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(udpDestination());
        establish();
        m_stream->feed(record(c.datagram));
        run();
        // Every case clears establishment, the malformed records included, and none of them
        // delivers anything to the input.
        EXPECT_FALSE(m_output->isEstablished());
        EXPECT_TRUE(m_input->payloads.empty());
        EXPECT_EQ(m_session->isClosed(), c.stops);
        if (!c.stops) {
            // While the flow is not established, send() refuses with 0 and nothing is written.
            EXPECT_EQ(m_output->send(payloadOf(bytesOf("refused")), {}), 0u);
            // Another success reply lets the flow send again.
            m_stream->feed(record(reply(0)));
            run();
            EXPECT_GT(m_output->send(payloadOf(bytesOf("again")), {}), 0u);
        }
        m_session->release();
    }
}

TEST_F(TunnelTlsDatagramTest, ShortAndEmptyRecordsAreDroppedAndReadingGoesOn) {
    open(udpDestination());
    establish();
    // {0, 0} is a zero-length record and {1, 2, 3} is shorter than a datagram header. Feeding one
    // byte at a time also splits both of them across reads.
    m_stream->feed(concat({Bytes{0, 0}, record(Bytes{1, 2, 3}),
                           record(dataDatagram("198.51.100.7", 9000, bytesOf("ok")))}),
                   1);
    run();
    ASSERT_EQ(m_input->payloads.size(), 1u);
    EXPECT_EQ(m_input->payloads[0], bytesOf("ok"));
    EXPECT_TRUE(m_output->isEstablished()) << "a short record only drops itself";
}

TEST_F(TunnelTlsDatagramTest, AnIpv6FlowDropsAHeaderTooShortForItsAddress) {
    open(hxtest::endpointOf("2001:db8::7", 9000, 17, "tunnel"));
    establish();
    // This is an IPv4-form header on an IPv6 flow. It is dropped even though its 20 payload bytes
    // would cover a 16-byte address by length alone.
    m_stream->feed(record(dataDatagram("198.51.100.7", 9000, Bytes(20, 1))));
    run();
    EXPECT_TRUE(m_input->payloads.empty());
    // 0x23, 0x28 is port 9000 (0x23 × 256 + 0x28 = 8960 + 40).
    Bytes v6 = {0, 18, 0, 0, 0x23, 0x28};
    Bytes address(16, 0);
    inet_pton(AF_INET6, "2001:db8::7", address.data());
    v6.insert(v6.end(), address.begin(), address.end());
    v6.insert(v6.end(), {'h', 'i'});
    // A success reply comes before the IPv6 datagram, so the flow is established when that
    // datagram arrives.
    m_stream->feed(concat({record(reply(0)), record(v6)}));
    run();
    ASSERT_EQ(m_input->payloads.size(), 1u);
    EXPECT_EQ(m_input->sources[0], "[2001:db8::7]:9000");
}

TEST_F(TunnelTlsDatagramTest, DnsGoesToTheRelaysResolverWithTheTagAtTheMasqueradePort) {
    const std::string document =
        R"({"gameinfo":{"game_id":)" + std::to_string(kAreaGame) +
        R"(},"client":{"mode":8,"serverid":17,"select_zone_flag":"1"},)"
        R"("server":{"address":"192.0.2.20","port":443},"process_list":["game.exe"],)"
        R"("divert":{"confVersion":"v3","apiVersion":"2",)"
        R"("dns":{"servers":[{"outTag":"tunnel","domains":["example.com"]}],"defaultOutTag":"local"},)"
        R"("routing":{"defaultOutTag":"tunnel","rules":[]}},)"
        R"("customProfile":{"hxproxy_config":{"game_area":"EU"}}})";
    // The configuration ties game_id kAreaGame to the area "EU", which is the tag that the "game
    // area" case expects.
    ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parseMultiProcessConfig(document));
    struct Case {
        const char* name;
        uint16_t masq;
        uint32_t game;
        std::string tag;  // empty: no tag record
    };
    const Case cases[] = {
        {"masquerade, tunnel tag", 5353, 0, "tunnel"},
        {"masquerade, game area", 5353, kAreaGame, "EU"},
        {"no masquerade port", 0, kAreaGame, ""},
    };
    const Bytes query = bytesOf("query");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto remote = udpDestination("192.0.2.53", 53);
        remote.setGameId(c.game);
        open(remote, c.masq);
        establish();
        auto buffer = payloadOf(query);
        const size_t sent = m_output->send(buffer, std::make_shared<hxproxy::EndPointAdapter>(remote));
        run();
        // With a masquerade port, the query goes to that port on the relay's 127.0.0.1. Without
        // one it goes to port 53 and carries no tag record.
        const uint16_t port = c.masq ? c.masq : 53;
        Bytes datagram = {0, 6, 0, 0, uint8_t(port >> 8), uint8_t(port), 127, 0, 0, 1};
        // The tag record is 1, then the tag's length, then its bytes, placed before the query.
        // "tunnel" gives {1, 6, 't', 'u', 'n', 'n', 'e', 'l'}.
        if (!c.tag.empty()) {
            datagram.push_back(1);
            datagram.push_back(uint8_t(c.tag.size()));
            datagram.insert(datagram.end(), c.tag.begin(), c.tag.end());
        }
        datagram.insert(datagram.end(), query.begin(), query.end());
        EXPECT_EQ(m_stream->written, record(datagram));
        // The count covers the length prefix as well. Without a tag that is 10 + 5 + 2 = 17.
        EXPECT_EQ(sent, datagram.size() + 2);
        EXPECT_EQ(Bytes(buffer->c_data(), buffer->c_data() + buffer->size()), query) << "the caller's buffer";
        EXPECT_GT(m_input->connected, 1) << "the finished write tells the input";

        // The answer comes back from the masquerade port but is reported to the input as coming
        // from port 53.
        m_stream->feed(record(dataDatagram("127.0.0.1", port, bytesOf("answer"))));
        run();
        ASSERT_EQ(m_input->payloads.size(), 1u);
        EXPECT_EQ(m_input->sources[0], "127.0.0.1:53");
        m_session->release();
    }
}

TEST_F(TunnelTlsDatagramTest, Ipv6DnsGoesToTheRelaysLoopback) {
    auto remote = hxtest::endpointOf("2001:db8::53", 53, 17, "tunnel");
    open(remote);
    establish();
    m_output->send(payloadOf(bytesOf("q")), std::make_shared<hxproxy::EndPointAdapter>(remote));
    run();
    // Byte 1 is 18 for a 16-byte address. The fifteen zeros and a final 1 form ::1, the IPv6
    // loopback.
    Bytes datagram = {0, 18, 0, 0, 0, 53};
    for (int i = 0; i < 15; ++i) datagram.push_back(0);
    datagram.push_back(1);
    datagram.push_back('q');
    EXPECT_EQ(m_stream->written, record(datagram));
}

TEST_F(TunnelTlsDatagramTest, OneWriteAtATimeAndPartialWritesFinishTheRecord) {
    open(udpDestination());
    establish();
    // Completions are held and the stream takes 5 bytes per write, so one record needs many
    // partial writes.
    m_stream->holdWrites(true);
    m_stream->writePiece(5);
    const int connectedBefore = m_input->connected;
    const Bytes payload(200, 0x42);
    // 212 is the 200-byte payload plus the 10-byte header and the 2-byte length.
    EXPECT_EQ(m_output->send(payloadOf(payload), {}), 212u);
    EXPECT_FALSE(m_output->isSendIdle());
    // A datagram offered while a write is still in flight is refused with 0 and not queued. Only
    // the first datagram appears in the written bytes.
    EXPECT_EQ(m_output->send(payloadOf(payload), {}), 0u) << "a second datagram during the write";
    m_stream->holdWrites(false);
    m_stream->completeWrite();
    run();
    EXPECT_TRUE(m_output->isSendIdle());
    EXPECT_EQ(m_input->connected, connectedBefore + 1) << "one notice per finished datagram";
    // The partial writes went on until the whole record was out, and they left exactly one record.
    EXPECT_EQ(m_stream->written, record(dataDatagram("198.51.100.7", 9000, payload)));
    EXPECT_EQ(m_output->send(payloadOf(payload), {}), 212u);
}

TEST_F(TunnelTlsDatagramTest, ReadErrorStopsTheSessionAndCloseRefusesSends) {
    open(udpDestination());
    establish();
    m_stream->fail(asio::error::connection_reset);
    run();
    EXPECT_TRUE(m_session->isClosed());
    // Either way of taking the stream down satisfies the check. After that, send() refuses, and
    // the native handle reads -1.
    EXPECT_TRUE(m_stream->closed || m_stream->shutDown);
    EXPECT_EQ(m_output->send(payloadOf(bytesOf("late")), {}), 0u);
    EXPECT_EQ(m_output->getNativeHandle(), -1);
}

// A prober that moved its flow to another address is followed there; the
// stack's echo flows name no endpoint and keep the flow's destination.
TEST_F(TunnelTlsDatagramTest, IcmpSendsToTheEndpointItIsGivenElseTheFlowsDestination) {
    auto output = open<hxproxy::TunnelTLSOverICMP>(hxtest::endpointOf("198.51.100.7", 0, 1, "tunnel"));
    establish();
    // This is an ICMP echo request of type 8. The transport frames it like any datagram, with port
    // 0 in the header.
    const Bytes echo = {8, 0, 0xF7, 0xFE, 0, 1, 0, 0};
    const struct {
        const char* name;
        std::shared_ptr<hxproxy::EndPointAdapter> to;
        const char* address;
    } cases[] = {
        {"no endpoint", nullptr, "198.51.100.7"},
        {"a moved destination", hxtest::sharedEndpoint("198.51.100.9", 0, 1), "198.51.100.9"},
        {"the tun gateway, the relay itself", hxtest::sharedEndpoint("10.10.10.1", 0, 1), "127.0.0.1"},
    };
    for (const auto& c : cases) {
        // Clearing the written bytes makes each case compare exactly one record.
        m_stream->written.clear();
        EXPECT_GT(output->send(payloadOf(echo), c.to), 0u) << c.name;
        run();
        EXPECT_EQ(m_stream->written, record(dataDatagram(c.address, 0, echo))) << c.name;
    }
}

}  // namespace
