// The hop control session in a namespace of its own against hx-relay in
// another: the chain's first login as the relay reads it, the notices up to
// the out-index, the relay's heartbeat values, and the same login over TLS.
#include "engine/common/clientConfigure.h"
#include "engine/config/acc_vo.h"
#include "tests/support/netns.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/unit/engine/multi_hop_session/hopControlSessionFixture.h"

namespace hxtest {
namespace {

using hxproxy::HopControlSession;
using nlohmann::json;
using namespace std::chrono_literals;

// Fixture that puts the session and hx-relay in two network namespaces joined by one veth pair;
// the test thread stays inside the client's namespace from SetUp to TearDown, so the sockets the
// session opens live there and reach the relay only across the link.
class HopControlSessionNetnsTest : public HopSessionFixtureOn<NetnsTest> {
protected:
    void SetUp() override {
        HopSessionFixtureOn<NetnsTest>::SetUp();
        // A skipped or fatally failed base SetUp leaves the namespaces uncreated, and gtest runs
        // no case body after either.
        if (IsSkipped() || HasFatalFailure()) return;
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
        // Client first, relay second: addrB is the relay's end of the pair, which at() and every
        // expected address below rely on.
        m_link = link(*m_clientNs, *m_relayNs);
        // The client namespace is entered last, once both namespaces and the link exist.
        m_inClient.emplace(*m_clientNs);
    }
    void TearDown() override {
        // The session is torn down while the thread is still in the client namespace; only then is
        // the namespace left and the base teardown run.
        tearDownSession();
        m_inClient.reset();
        HopSessionFixtureOn<NetnsTest>::TearDown();
    }

    // Relay-side address and port as one string: at(7000) gives the relay end's address followed
    // by ":7000", the form startRelay's listen flags take.
    std::string at(uint16_t port) const { return m_link.addrB + ":" + std::to_string(port); }
    // Its TCP ports pass through a std::set, so {7301, 7300} comes out sorted, and the relay later
    // reports port 7300 and tcp_data_ports [7300, 7301] for node 2.
    std::shared_ptr<hxproxy::NodeVO> secondHop() const {
        return std::make_shared<hxproxy::NodeVO>("10.77.0.9", std::set<uint16_t>{7301, 7300},
                                                 std::set<uint16_t>{7400}, "2001:db8::9");
    }

    // Point at namespaces handed out by addNamespace in SetUp; nothing here deletes them.
    NetNamespace* m_clientNs = nullptr;
    NetNamespace* m_relayNs = nullptr;
    VethPair m_link;
    // Empty until SetUp enters the client namespace; reset in TearDown to leave it.
    std::optional<NetNamespace::Enter> m_inClient;
};

TEST_F(HopControlSessionNetnsTest, TwoHopChainLogsInOnceWithTheRelaysHeartbeatBounded) {
    // The ack flags make the relay put UDP port 7200, fake-TCP port 7600, the heartbeat pair 31,3,
    // a data ticket, an auth token and a service ability into its answer; the ports, heartbeat and
    // token are checked below.
    startRelay({"--tcp", at(7000), "--udp", at(7200), "--ack-udp-ports", "7200", "--ack-faketcp-ports",
                "7600", "--ack-heartbeat", "31,3", "--hop-data-ticket", "a1b2c3", "--hop-auth-token",
                "token-1", "--hop-service-ability", "2"},
               m_relayNs->name());
    // Entry node at the relay's address with TCP data port 7000 and UDP data port 7200, then the
    // second hop.
    auto link = chain(m_link.addrB, {7000}, {7200}, {secondHop()});
    auto session = makeSession();
    session->start(link);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();

    const auto connects = m_relay->log().events("hop_connect");
    // One hop_connect event: the two-node chain reaches the relay in a single login, not one login
    // per node.
    ASSERT_EQ(connects.size(), 1u);
    const json& c = connects[0];
    EXPECT_EQ(c["fields"], json::array({1, 2, 3, 4, 5, 7})) << "no config, rate limit or auth type";
    EXPECT_EQ(c["state"], 1);
    EXPECT_EQ(c["version"], "1");
    // The first login carries the password only as has_password, and auth_token is empty; the
    // relay's token shows up on the registry further down.
    EXPECT_EQ(c["user"], (json{{"username", "alice"},
                               {"has_password", true},
                               {"dev_type", "3"},
                               {"dev_sn", "SN-0001"},
                               {"product_line", "mac"},
                               {"client_version", "2.4.1"},
                               {"shunt_identifier", "hk"},
                               {"zone_id", 17},
                               {"game_id", "7"},
                               {"game_identifier", "1"},
                               {"auth_token", ""}}));
    EXPECT_EQ(c["client_info_size"], 0);
    EXPECT_EQ(c["connect_info"], (json{{"flag_2", false},
                                       {"value_3", 1800},
                                       {"value_5", 4},
                                       {"tcp_max_connections", 300},
                                       {"icmp_max_connections", 20},
                                       {"connection_idle_timeout_tcp", 90}}));
    // Node 1's port is the entry's TCP data port 7000, node 2 takes the smallest of its sorted TCP
    // ports, and only node 2 has an ipv6 field because only it was given one.
    EXPECT_EQ(c["nodes"], json::parse(R"([
        {"node_id": 1, "ip": ")" + m_link.addrB +
                                      R"(", "transport": 1, "port": 7000,
         "tcp_data_ports": [7000], "udp_data_ports": [7200]},
        {"node_id": 2, "ip": "10.77.0.9", "transport": 1, "port": 7300,
         "tcp_data_ports": [7300, 7301], "udp_data_ports": [7400], "ipv6": "2001:db8::9"}])"));

    // Notices 1, 2 and 3; only the last is the whole chain.
    EXPECT_EQ(session->getOutIndex(), 3u);
    // One hop_pushes event with count 3, matching the out-index the session reports.
    EXPECT_EQ(relayEvents("hop_pushes", {{"count", 3}}), 1u);
    EXPECT_EQ(session->authSuccesses, 1u);
    // The log names the relay's link address, so a login that reached some other address would not
    // match.
    EXPECT_EQ(logCount("auth success, mode:8, gameid:7, remote:" + m_link.addrB), 1u);
    ASSERT_EQ(m_delegator.connected.size(), 1u);
    EXPECT_EQ(m_delegator.connected[0], std::make_pair(kHopMode, kHopGameId));
    EXPECT_TRUE(m_delegator.messages.empty()) << "the node keeps TCP and UDP data ports";

    // 31 s is beyond the bound: 10 and 5 instead.
    EXPECT_EQ(session->getHeartBeatInterval(), 10u);
    EXPECT_EQ(session->getHeartBeatMaxTimes(), 5u);
    EXPECT_EQ(logCount("it's a unexpected value,change it to 10,5"), 1u);
    // The relay's acked UDP and fake-TCP ports are written into the entry node of the very link
    // passed to start.
    const auto entry = link->getServerNode();
    EXPECT_EQ(entry->udpDataPorts(), std::vector<uint16_t>{7200});
    EXPECT_EQ(entry->fakeTcpDataPorts(), std::vector<uint16_t>{7600});
    // The token the relay returned for --hop-auth-token ends up on the registry's account object
    // after login.
    auto acc = registry()->getAccVO();
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->getAuthToken(), "token-1");

    // One corrected interval of virtual time, 10 s, makes the session send its first heartbeat.
    advance(10s);
    ASSERT_TRUE(waitRelay("hop_heartbeat", 1));
    // The text s3cret-pass must appear in none of the relay's logged events.
    for (const auto& e : m_relay->log().events()) EXPECT_EQ(e.dump().find("s3cret-pass"), std::string::npos);
}

TEST_F(HopControlSessionNetnsTest, SameLoginOverTlsOn443WithTheRunsAuthority) {
    // Certificate for the relay's link address, signed by this run's authority.
    const auto& cert = TestCertificates::perRun().server(m_link.addrB, "zeta.example");
    // The client is given this run's CA through the process-wide ClientConfigure singleton before
    // the session is made.
    hxproxy::Singleton<hxproxy::ClientConfigure>::instance()->m_tlsCaFile =
        TestCertificates::perRun().caFile();
    // The relay listens for TLS on 443 and has no plain TCP port.
    startRelay({"--tls", at(443), "--cert", cert.certFile, "--key", cert.keyFile}, m_relayNs->name());
    // No TCP data ports: no start probe, and the server port falls back to 443.
    auto link = chain(m_link.addrB, {}, {}, {secondHop()});
    auto session = makeSession();
    session->start(link);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    EXPECT_EQ(session->stream()->getRemoteEndpoint().port(), 443);
    // The relay accepted exactly one login, and it arrived on port 443.
    EXPECT_EQ(relayEvents("hop_connect", {{"port", 443}, {"result", "success"}}), 1u);
    EXPECT_EQ(session->authSuccesses, 1u);
    EXPECT_EQ(m_delegator.connected.size(), 1u);
    // Flows of this node would go over TLS: reported once.
    ASSERT_EQ(m_delegator.messages.size(), 1u);
    EXPECT_EQ(m_delegator.messages[0].name, "REPORT_USE_TLS");
    // Type and area carry the shunt identifier hk, and the address is the relay's link address.
    EXPECT_EQ(m_delegator.messages[0].text,
              R"({"type":"hk","eventName":"REPORT_USE_TLS","errorCode":0,"address":")" + m_link.addrB +
                  R"(","area":"hk"})");

    // stop makes the relay record one hop_disconnect.
    session->stop();
    ASSERT_TRUE(waitRelay("hop_disconnect", 1));
}

}  // namespace
}  // namespace hxtest
