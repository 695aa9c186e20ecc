// The control session in a namespace of its own against hx-relay in another:
// the login kinds with the options the relay reads, and the fall-back to TLS
// on 443 once every server port is found unreachable.
#include <boost/asio/ip/tcp.hpp>

#include "engine/common/clientConfigure.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/unit/engine/session/controlSessionNetnsFixture.h"

namespace hxtest {
namespace {

using hxproxy::ControlSession;
using namespace std::chrono_literals;

constexpr uint16_t kRelayPort = 7000;

using ControlSessionNetnsTest = ControlSessionNetnsFixture;

TEST_F(ControlSessionNetnsTest, SignsInWithEachKindAndAnnouncesItsSettings) {
    const std::pair<uint16_t, const char*> kinds[] = {{2, "none"}, {3, "pap"}, {4, "chap"}};
    // The data ports the login announces are served, so the probe keeps them.
    const auto at = [&](uint16_t port) { return m_link.addrB + ":" + std::to_string(port); };
    startRelay({"--tcp", at(kRelayPort), "--tcp", at(7100), "--tcp", at(7101), "--udp", at(7200),
                "--ack-tcp-ports", "7100,7101", "--ack-udp-ports", "7200"},
               m_relayNs->name());
    for (const auto& [type, kind] : kinds) {
        SCOPED_TRACE(kind);
        m_delegator = {};
        auto session = makeSession();
        session->loginType = type;
        auto area = node(m_link.addrB, {kRelayPort});
        session->start(area);
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
        ASSERT_TRUE(waitRelay("auth", 1, {{"kind", kind}, {"result", "success"}}));
        // "none" names no user; PAP and CHAP the session's login name.
        if (type != 2) {
            EXPECT_EQ(relayEvents("auth", {{"kind", kind}, {"user", kLoginUser}}), 1u);
        }
        EXPECT_EQ(m_delegator.connected.size(), 1u);

        const auto configures = m_relay->log().events("configure");
        ASSERT_FALSE(configures.empty());
        const auto& options = configures.back()["options"];
        EXPECT_EQ(options.value("tunnel_name", ""), "tun-7");
        EXPECT_EQ(options.value("client_mode", ""), "hook");
        EXPECT_EQ(options.value("game_area", ""), "hk");
        EXPECT_EQ(options.value("shunt_identifier", ""), "hk");
        EXPECT_EQ(options.value("product_line", ""), "mac");
        EXPECT_EQ(options.value("client_version", ""), "2.4.1");
        EXPECT_EQ(options.value("acce_area_id", 0), 17);
        EXPECT_EQ(options.value("acce_identifier", ""), "1");
        EXPECT_EQ(options.value("connections_tcp", 0), 300);
        EXPECT_EQ(options.value("connections_icmp", 0), 20);
        EXPECT_EQ(options.value("tcp_timeout_connected", 0), 90);
        EXPECT_FALSE(options.contains("connections_udp")) << "a limit of 0 is not sent";
        EXPECT_TRUE(options.contains("mtu"));
        // The reply's port lists replace the node's, and all of them answered.
        EXPECT_EQ(area->getCurrentNode()->tcpDataPorts(), (std::vector<uint16_t>{7100, 7101}));
        EXPECT_EQ(area->getCurrentNode()->udpDataPorts(), (std::vector<uint16_t>{7200}));

        const size_t before = relayEvents("heartbeat");
        for (size_t i = 1; i <= 2; ++i) {
            advance(15s);
            ASSERT_TRUE(waitRelay("heartbeat", before + i));
        }
        EXPECT_EQ(relayEvents("heartbeat"), before + 2);
        session->stop();
        m_session.reset();
    }
    // The relay saw no password in the clear.
    for (const auto& e : m_relay->log().events()) EXPECT_EQ(e.dump().find(kLoginPassword), std::string::npos);
}

TEST_F(ControlSessionNetnsTest, UnreachableServerPortsLeaveTheNodeAndTlsOn443Follows) {
    const auto& cert = TestCertificates::perRun().server(m_link.addrB, "zeta.example");
    hxproxy::Singleton<hxproxy::ClientConfigure>::instance()->m_tlsCaFile =
        TestCertificates::perRun().caFile();
    startRelay({"--tls", m_link.addrB + ":443", "--cert", cert.certFile, "--key", cert.keyFile},
               m_relayNs->name());

    auto session = makeSession();
    auto area = node(m_link.addrB, {7000, 7002});
    session->start(area);
    // Both server ports and then, from the node's lists, both data ports are
    // refused: the probes drop them all.
    ASSERT_TRUE(runProbingUntil(session, [&] { return session->isConnected(); })) << m_relay->output();
    EXPECT_TRUE(area->getCurrentNode()->serverPorts().empty());
    EXPECT_TRUE(area->getCurrentNode()->tcpDataPorts().empty());
    for (const char* port : {"7000", "7002"}) {
        EXPECT_EQ(logCount("ip:" + m_link.addrB + " , port:" + port + " unreachable."), 1u) << port;
        EXPECT_EQ(logCount("tcp ip:" + m_link.addrB + ", port:" + port + " unreachable."), 1u) << port;
    }
    EXPECT_EQ(session->stream()->getRemoteEndpoint().port(), 443);
    EXPECT_EQ(m_delegator.connected.size(), 1u);
    EXPECT_EQ(hxproxy::Singleton<hxproxy::ClientConfigure>::instance()->getClientConfig(kGameId).m_serverPort,
              443);
}

}  // namespace
}  // namespace hxtest
