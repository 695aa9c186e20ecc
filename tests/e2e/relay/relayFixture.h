// Two namespaces joined by a veth pair, hx-relay in the second one with TCP,
// TLS and UDP listeners and two users.
#pragma once

#include "engine/session/loginConstant.h"
#include "tests/e2e/relay/loginClient.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"

namespace hxtest {

// Each listener binds one of these ports on the relay side of the veth pair (addrB). kServerName
// is both the name the server certificate is issued for and the name a TLS client checks by
// default.
inline constexpr uint16_t kTcpPort = 7000;
inline constexpr uint16_t kTlsPort = 7443;
inline constexpr uint16_t kUdpPort = 7001;
inline const char* kServerName = "relay.hx.test";

class RelayLoginTest : public NetnsTest {
protected:
    // When the base setup marks the test skipped, no namespaces or link are created and both
    // namespace pointers stay null.
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        m_client = &addNamespace();
        m_relayNs = &addNamespace();
        m_link = link(*m_client, *m_relayNs);
    }
    // m_relay is reset before the base TearDown runs, so the process object is destroyed before
    // the base fixture tears down the namespaces.
    void TearDown() override {
        // A relay that ends with another status met a sanitizer report or an error.
        if (m_relay) {
            EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
        }
        m_relay.reset();
        NetnsTest::TearDown();
    }

    // All three listeners bind the relay-side address and use a certificate issued for that
    // address and kServerName. Extra arguments follow the defaults, so a test can add a second
    // listener or the ack, failure and token options. Calling this again replaces m_relay and
    // destroys the previous process.
    void startRelay(std::vector<std::string> extra = {}) {
        const auto& cert = TestCertificates::perRun().server(m_link.addrB, kServerName);
        std::vector<std::string> args = {"--tcp",  m_link.addrB + ":" + std::to_string(kTcpPort),
                                         "--tls",  m_link.addrB + ":" + std::to_string(kTlsPort),
                                         "--udp",  m_link.addrB + ":" + std::to_string(kUdpPort),
                                         "--cert", cert.certFile,
                                         "--key",  cert.keyFile,
                                         "--user", "alice:secret",
                                         "--user", "bob:hunter2"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_relay = std::make_unique<RelayProcess>(HX_RELAY_PATH, m_relayNs->name(), args);
    }

    // nullopt selects plain TCP. Otherwise the client trusts the run's certificate authority and
    // verifies kServerName.
    std::optional<TlsOptions> tls(bool on) const {
        if (!on) return std::nullopt;
        return TlsOptions{TestCertificates::perRun().caFile(), kServerName};
    }

    // Connects and sends the constant and Configure-Request.
    void beginLogin(LoginClient& c, uint32_t auth, const char* user, const char* password, bool useTls) {
        ASSERT_TRUE(c.connect(m_link.addrB, useTls ? kTlsPort : kTcpPort, tls(useTls))) << c.error();
        ASSERT_EQ(hxproxy::handshake_set_auth(c.session(), auth, user, password), 0);
        hxproxy::handshake_set_mtu(c.session(), 1200);
        hxproxy::handshake_set_game_area(c.session(), "EU");
        hxproxy::handshake_set_client_version(c.session(), "5.1.0");
        ASSERT_EQ(hxproxy::pack_configure_request(c.session(), hxproxy::kLoginProtocolConstant.data(),
                                                  hxproxy::kLoginProtocolConstant.size()),
                  0);
    }

    // A true result means one of the two auth events arrived, not that the login succeeded.
    // Callers count which event it was.
    bool loggedIn(LoginClient& c) {
        return c.pump([&] { return c.count("auth_success") + c.count("auth_failure") > 0; });
    }

    // Both pointers refer to namespaces created through addNamespace in SetUp. m_client runs the
    // test bodies, and m_relayNs hosts the relay process.
    NetNamespace* m_client = nullptr;
    NetNamespace* m_relayNs = nullptr;
    VethPair m_link;
    std::unique_ptr<RelayProcess> m_relay;
};

}  // namespace hxtest
