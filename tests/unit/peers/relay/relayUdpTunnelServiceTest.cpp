// The relay's side of the UDP tunnel service, in process: where the id sits
// in every header form, connect answers, pings, control packets, the echo of
// other tunnel packets, refusals and close requests; and its routes living
// beside the data channel's on one dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/common/scramblePayload.h"
#include "proto/dataChannel.pb.h"
#include "tests/peers/relay/relayUdpDataPort.h"
#include "tests/peers/relay/relayUdpTunnel.h"

using namespace hxrelay;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a connect frame: a DataOption with the UDP tunnel on, after four fixed bytes and a
// two-byte big-endian body length. The whole frame is then passed through scramblePayload, the
// same call ackCode uses to read replies back.
Bytes connectRequest() {
    DataChannelProtocol::DataOption option;
    option.set_udp_tunnel_on(true);
    const std::string body = option.SerializeAsString();
    // The length is big-endian: high byte first, then the low byte.
    Bytes frame = {0x00, 0xAE, 0xDB, 0x07, uint8_t(body.size() >> 8), uint8_t(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    hxproxy::scramblePayload(std::span<uint8_t>(frame));
    return frame;
}

// The code of a DataAck hop frame, -1 when there is none.
int ackCode(Bytes frame) {
    // The frame arrives by value, so scrambling below changes only this copy. A short frame or the
    // wrong first bytes gives -1 without parsing.
    if (frame.size() < 6 || frame[0] != 0 || frame[1] != 0xAE || frame[2] != 0xDB) return -1;
    hxproxy::scramblePayload(std::span<uint8_t>(frame));
    DataChannelProtocol::DataAck ack;
    // A body that fails to parse, or a DataAck with no error_message, also gives -1.
    if (!ack.ParseFromArray(frame.data() + 6, int(frame.size() - 6)) || !ack.has_error_message()) return -1;
    return ack.error_message().code();
}

class RelayUdpTunnelServiceTest : public ::testing::Test {
protected:
    // Each test gets its own temporary directory for the event log. The data port and the tunnel
    // both register their routes on one dispatcher, so every datagram below is routed as it would
    // be with both services present.
    void SetUp() override {
        char pattern[] = "/tmp/hx-relay-uts-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_log = std::make_unique<RelayEventLog>(m_dir + "/events.jsonl");
        m_shared = std::make_unique<RelayShared>(RelayShared{m_config, *m_log, {}, 0});
        m_services = std::make_unique<RelayLocalServices>(m_config);
        m_port = std::make_unique<RelayUdpDataPort>(m_io, *m_shared, *m_services);
        m_port->registerRoutes(m_dispatcher);
        m_tunnel = std::make_unique<RelayUdpTunnel>(m_io, *m_shared);
        m_tunnel->registerRoutes(m_dispatcher);
    }
    void TearDown() override {
        // The explicit resets run while the log, services, dispatcher and io context still exist,
        // and before the log's directory is removed.
        m_tunnel.reset();
        m_port.reset();
        std::system(("rm -rf " + m_dir).c_str());
    }
    // Calls the chosen handler directly. Its reply callback files each reply under the peer
    // string. Tests check replies right after this returns, so these paths answer within the
    // handler call.
    void in(const Bytes& d, const std::string& peer = "10.9.0.1:4000") {
        const auto* route = m_dispatcher.chooseDatagram(d);
        ASSERT_NE(route, nullptr);
        route->handler(
            d, [this, peer](Bytes reply) { replies[peer].push_back(std::move(reply)); },
            DatagramOrigin{"udp test", peer});
    }
    // Rereads the whole log on each call, so counts grow over a test. A line that fails to parse
    // yields a non-object and is skipped.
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

    // Declared first, so it is destroyed last, after everything built on it.
    boost::asio::io_context m_io;
    std::string m_dir;
    RelayConfig m_config;
    std::unique_ptr<RelayEventLog> m_log;
    std::unique_ptr<RelayShared> m_shared;
    std::unique_ptr<RelayLocalServices> m_services;
    std::unique_ptr<RelayUdpDataPort> m_port;
    std::unique_ptr<RelayUdpTunnel> m_tunnel;
    RelayStreamDispatcher m_dispatcher;
    std::map<std::string, std::vector<Bytes>> replies;
};

}  // namespace

// Each case gives the first bytes, the total length, the expected id offset and whether the packet
// is control. A two-byte id is found only where offset + 2 fits. 0x89 needs 9 bytes for offset 7,
// and 8 bytes give none. When the long form does not fit, a shorter offset is used: 0xE3 at 26
// bytes gives 13, and 0xC1 at 10 bytes gives 7.
TEST(RelayUdpTunnelIdTest, TheIdIsFoundInEveryHeaderForm) {
    struct Case {
        Bytes head;
        size_t length;
        std::optional<size_t> offset;
        bool control;
    };
    const Case cases[] = {
        {{0x89}, 9, 7, true},
        {{0x89}, 8, std::nullopt, false},
        {{0x05, 0x80}, 5, 3, false},
        {{0x05, 0x80}, 4, std::nullopt, false},
        {{0x05, 0x40}, 4, 2, false},
        {{0x05, 0x20}, 4, 2, false},
        {{0x05, 0x00}, 8, std::nullopt, false},
        {{0x81}, 9, 7, false},
        {{0xC1}, 13, 11, false},  // multi-link, IPv4
        {{0xC3}, 25, 23, false},
        {{0xE1}, 15, 13, false},  // IPv6; fragment
        {{0xE3}, 27, 25, false},
        {{0xE3}, 26, 13, false},  // too short for 25: the next line
        {{0xC1}, 10, 7, false},
        {{0x8C, 0x80}, 7, std::nullopt, false},  // a ping has no id
        {{0x00, 0xAE}, 9, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The filler 0x11 fills the rest, so only the position is tested, not the id's value.
        Bytes p(c.length, 0x11);
        std::copy(c.head.begin(), c.head.end(), p.begin());
        const auto place = findUdpTunnelId(p);
        ASSERT_EQ(place.has_value(), c.offset.has_value()) << int(c.head[0]) << " n=" << c.length;
        if (!place) continue;
        EXPECT_EQ(place->offset, *c.offset) << int(c.head[0]) << " n=" << c.length;
        EXPECT_EQ(place->control, c.control) << int(c.head[0]);
    }
}

TEST_F(RelayUdpTunnelServiceTest, ConnectPingAndTunnelPacketsOfOneLink) {
    const std::string peer = "10.9.0.1:4000";
    // Before the connect: a tunnel packet is malformed.
    in({0x05, 0x80, 0x00, 0x00, 0x07, 'x'}, peer);
    ASSERT_EQ(events("malformed").size(), 1u);

    in(connectRequest(), peer);
    ASSERT_EQ(replies[peer].size(), 1u);
    // The connect gets exactly one reply, a DataAck with the success code, and one connect event
    // recording the tunnel flag.
    EXPECT_EQ(ackCode(replies[peer][0]), DataChannelProtocol::SEC_SUCCESS);
    ASSERT_EQ(events("udp_tunnel_connect").size(), 1u);
    EXPECT_TRUE(events("udp_tunnel_connect")[0].value("udp_tunnel_on", false));

    const Bytes ping = {0x8C, 0x80, 0x00, 1, 2, 3, 4};
    in(ping, peer);
    // A seven-byte ping is echoed verbatim; the six-byte one below is logged malformed.
    EXPECT_EQ(replies[peer].back(), ping);
    in({0x8C, 0x80, 0x00, 1, 2, 3}, peer);  // 6 bytes
    EXPECT_EQ(events("malformed").size(), 2u);

    // A short-form packet comes back as it is, id and all.
    const Bytes shortForm = {0x05, 0x80, 0xCC, 0x12, 0x34, 'd', 'a', 't', 'a'};
    in(shortForm, peer);
    EXPECT_EQ(replies[peer].back(), shortForm);
    ASSERT_EQ(events("udp_tunnel_packet").size(), 1u);
    // The id 0x1234 sits at offset 3, where the 0x05 0x80 form places it.
    EXPECT_EQ(events("udp_tunnel_packet")[0]["id"], 0x1234);

    // A user's connect frame in a control packet: a DataAck under its id.
    Bytes control = {0x89, 0, 0, 0, 0, 0, 0, 0x00, 0x2A};
    // The control packet carries a six-byte filler, the id 0x002A in bytes 7 and 8, and the
    // connect frame from byte 9.
    const Bytes user = connectRequest();
    control.insert(control.end(), user.begin(), user.end());
    in(control, peer);
    const Bytes& ack = replies[peer].back();
    ASSERT_GT(ack.size(), 9u);
    EXPECT_EQ(ack[0], 0x89);
    EXPECT_EQ((ack[7] << 8) | ack[8], 0x2A);
    // The reply keeps the control form and the id, and carries a success DataAck from byte 9.
    EXPECT_EQ(ackCode(Bytes(ack.begin() + 9, ack.end())), DataChannelProtocol::SEC_SUCCESS);

    // A control packet whose frame lies about its length is malformed.
    Bytes lying = control;
    // Dropping the last byte leaves the inner frame shorter than its length field says.
    lying.pop_back();
    in(lying, peer);
    EXPECT_EQ(events("malformed").size(), 3u);
}

TEST_F(RelayUdpTunnelServiceTest, RefusalCloseRequestAndSilence) {
    // While refusal is on, a connect is answered with the deny code. After it is turned off, two
    // other peers connect normally.
    m_tunnel->command({{"command", "udp-tunnel-refuse"}, {"on", true}});
    in(connectRequest(), "10.9.0.1:1");
    EXPECT_EQ(ackCode(replies["10.9.0.1:1"].back()), DataChannelProtocol::SEC_SERVER_DENY);
    m_tunnel->command({{"command", "udp-tunnel-refuse"}, {"on", false}});
    in(connectRequest(), "10.9.0.1:2");
    in(connectRequest(), "10.9.0.1:3");

    // The close names one peer. The reply reports one connection closed, that peer alone gets the
    // close code, and the other keeps only its connect reply.
    const auto closed = m_tunnel->command({{"command", "udp-tunnel-close"}, {"peer", "10.9.0.1:2"}});
    EXPECT_EQ(closed.value("applied", 0), 1);
    EXPECT_EQ(ackCode(replies["10.9.0.1:2"].back()), DataChannelProtocol::SEC_CLOSE);
    EXPECT_EQ(replies["10.9.0.1:3"].size(), 1u);

    m_tunnel->command({{"command", "udp-tunnel-silent"}, {"on", true}});
    // While silent, a valid ping gets no reply.
    in({0x8C, 0x80, 0x00, 1, 2, 3, 4}, "10.9.0.1:3");
    EXPECT_EQ(replies["10.9.0.1:3"].size(), 1u);

    // The data channel's close signal still reaches its own route.
    const auto* route = m_dispatcher.chooseDatagram(Bytes{0x05, 0x00, 0x00, 0x08, 0, 0});
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->name, "udp_tunnel_close");
}
