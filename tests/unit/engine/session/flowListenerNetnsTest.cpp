// A listener and a UDP socket on one port number, in a namespace whose
// ephemeral range is two ports wide, so that the system's pick is known.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>

#include "engine/session/flowListener.h"
#include "tests/support/netns.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The kernel tries odd ports first for a bind to port 0: the first pick is
// kFirst, the only other one kSecond.
constexpr uint16_t kFirst = 40001;
constexpr uint16_t kSecond = 40000;

class FlowListenerPairTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        ns = &addNamespace();
        ns->sysctl("net.ipv4.ip_local_port_range", "40000 40001");
        inside.emplace(*ns);
    }
    void TearDown() override {
        inside.reset();
        NetnsTest::TearDown();
    }
    // UDP on `port` of the loopback, held by another socket.
    std::unique_ptr<udp::socket> holdUdp(uint16_t port) {
        return std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    // The pair on a port the system picks.
    void openPair(bool systemPicks, std::shared_ptr<tcp::acceptor>& acceptor, std::optional<udp::socket>& udp,
                  uint16_t port = 0) {
        hxproxy::openFlowListenerPair(
            systemPicks, acceptor,
            [&] { acceptor = hxproxy::openFlowListener(io, {asio::ip::address_v4::loopback(), port}, 16); },
            [&] {
                udp.emplace(io, udp::v4());
                udp->bind({asio::ip::address_v4::loopback(), hxproxy::flowListenerPort(acceptor)});
            });
    }

    hxtest::NetNamespace* ns = nullptr;
    std::optional<hxtest::NetNamespace::Enter> inside;
    asio::io_context io;
};

// The first pick's UDP number is taken: that listener is set aside and the
// pair ends on the other port, every time.
TEST_F(FlowListenerPairTest, APickWhoseUdpPortIsTakenIsReplaced) {
    auto held = holdUdp(kFirst);
    for (int i = 0; i < 20; ++i) {
        std::shared_ptr<tcp::acceptor> acceptor;
        std::optional<udp::socket> udp;
        ASSERT_NO_THROW(openPair(true, acceptor, udp)) << "start " << i;
        EXPECT_EQ(hxproxy::flowListenerPort(acceptor), kSecond);
        EXPECT_EQ(udp->local_endpoint().port(), kSecond);
        // The listener set aside is closed: its port is free for TCP again.
        tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), kFirst});
        EXPECT_TRUE(probe.is_open());
        hxproxy::closeFlowListener(acceptor);
    }
}

// A configured port is not changed behind the user's back; when every pick
// is taken the open fails; either way no listener is left open.
TEST_F(FlowListenerPairTest, AConfiguredPortOrNoFreePairFailsAndLeavesNoListener) {
    auto first = holdUdp(kFirst);
    std::shared_ptr<tcp::acceptor> acceptor;
    std::optional<udp::socket> udp;
    EXPECT_THROW(openPair(false, acceptor, udp, kFirst), boost::system::system_error);
    EXPECT_EQ(acceptor, nullptr);

    auto second = holdUdp(kSecond);
    EXPECT_THROW(openPair(true, acceptor, udp), boost::system::system_error);
    EXPECT_EQ(acceptor, nullptr);
    // Both TCP ports are free again.
    tcp::acceptor a(io, {asio::ip::address_v4::loopback(), kFirst});
    tcp::acceptor b(io, {asio::ip::address_v4::loopback(), kSecond});
}

}  // namespace
