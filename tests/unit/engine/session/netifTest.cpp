// The uplink layer run for real: a host namespace with two links whose far
// ends both own 10.234.9.9, routed through the second link. A socket tied
// to the first link reaches the first far end, whatever the routes say; with
// no uplink set the routes decide.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/netif/netif.h"
#include "tests/support/netns.h"

namespace {

namespace netif = hxplatform::netif;

// Both far ends own this address, and the host route points it down the second link, so which
// receiver gets a datagram shows the path it took.
constexpr const char* kShared = "10.234.9.9";
constexpr uint16_t kPort = 9999;

class NetifTest : public hxtest::NetnsTest {
protected:
    // Clearing the uplink name keeps one set by a test from carrying over into later tests.
    void TearDown() override {
        netif::setUplinkInterface("");
        NetnsTest::TearDown();
    }

    static sockaddr_in sharedAddress() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        inet_pton(AF_INET, kShared, &address.sin_addr);
        return address;
    }

    // A receiver on the shared address inside `ns`.
    static int receiver(const hxtest::NetNamespace& ns) {
        // The socket is created while inside `ns` and stays in that namespace after the scope
        // leaves it.
        hxtest::NetNamespace::Enter inside(ns);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in address = sharedAddress();
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return -1;
        // Ten seconds bounds the blocking wait in `received`, so a datagram that never arrives
        // fails the test instead of hanging it.
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        return fd;
    }

    static void send(int fd, const char* text) {
        const sockaddr_in to = sharedAddress();
        ASSERT_EQ(sendto(fd, text, strlen(text), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(strlen(text)));
    }

    // What arrived at `fd` (waiting up to its time-out), empty when nothing.
    static std::string received(int fd, bool wait) {
        char data[64];
        // With MSG_DONTWAIT the call returns at once; an error or nothing queued both give the
        // empty string.
        const ssize_t n = recv(fd, data, sizeof(data), wait ? 0 : MSG_DONTWAIT);
        return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
    }
};

TEST_F(NetifTest, TheUplinkChoosesThePathNotTheRoutes) {
    auto& host = addNamespace();
    auto& first = addNamespace();
    auto& second = addNamespace();
    const auto uplink = link(host, first);
    const auto other = link(host, second);
    first.exec({"ip", "addr", "add", std::string(kShared) + "/32", "dev", uplink.nameB});
    second.exec({"ip", "addr", "add", std::string(kShared) + "/32", "dev", other.nameB});
    // The only host route to the shared address goes through the second link, so an unbound
    // socket's datagram can reach only `second`.
    host.exec({"ip", "route", "add", std::string(kShared) + "/32", "dev", other.nameA});
    const int atFirst = receiver(first);
    const int atSecond = receiver(second);
    ASSERT_GE(atFirst, 0);
    ASSERT_GE(atSecond, 0);
    // Every socket made from here on belongs to the host namespace.
    hxtest::NetNamespace::Enter inHost(host);

    EXPECT_EQ(netif::uplinkInterface(), "");
    const int plain = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(plain, 0);
    // With no uplink name set, the socket is left untied to any interface, so the route decides.
    EXPECT_EQ(netif::bindToUplink(plain), 0) << "a no-op without an uplink";
    EXPECT_EQ(netif::boundInterface(plain), "");
    send(plain, "routed");
    EXPECT_EQ(received(atSecond, true), "routed");
    close(plain);

    netif::setUplinkInterface(uplink.nameA);
    EXPECT_EQ(netif::uplinkInterface(), uplink.nameA);
    const int tied = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tied, 0);
    ASSERT_EQ(netif::bindToUplink(tied), 0);
    EXPECT_EQ(netif::boundInterface(tied), uplink.nameA);
    send(tied, "tied");
    EXPECT_EQ(received(atFirst, true), "tied");
    // A non-waiting check, made after `atFirst` already got its datagram: anything queued at
    // `second` would mean the tied socket also followed the route.
    EXPECT_EQ(received(atSecond, false), "") << "left through the routed interface";
    close(tied);

    // An interface name the host lacks makes `bindToUplink` return ENODEV.
    netif::setUplinkInterface("hx-missing0");
    const int missing = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(netif::bindToUplink(missing), ENODEV);
    close(missing);
    // A name longer than the kernel's interface name limit is expected to give ENODEV as well.
    netif::setUplinkInterface("an-interface-name-too-long");
    const int longName = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(netif::bindToUplink(longName), ENODEV);
    close(longName);
    close(atFirst);
    close(atSecond);
}

}  // namespace
