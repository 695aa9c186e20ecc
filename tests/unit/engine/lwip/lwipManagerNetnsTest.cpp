// The lwIP manager behind a real tun device in a test namespace, driven by the
// packet path (input manager -> intermediary -> manager and back): a program's
// connection to any address completes its handshake against lwIP answering as
// that address, pings get no answer from lwIP itself, IPv6 ends at the input,
// and the manager comes up again in the same process.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "engine/client/inputManager.h"
#include "engine/client/intermediary.h"
#include "engine/common/bufferManager.h"
#include "engine/lwip/lwipManager.h"
#include "tests/unit/engine/lwip/lwipNetnsFixture.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kGameId = hxtest::kLwipGameId;
using hxtest::LwipNetnsTest;

struct ConnectResult {
    bool established = false;  // the handshake completed
    bool reset = false;        // then the connection was reset
};

// A TCP connection from inside the namespace, with bounded waits. The reset
// follows the handshake at once and may overtake the wait for it: a reset
// in SYN-SENT reports ECONNREFUSED, one after the handshake ECONNRESET, so
// the error tells the two apart. The kernel takes the SYN|ACK only from the
// address it connected to.
ConnectResult connectOnce(const hxtest::NetNamespace& ns, const char* address, uint16_t port) {
    ConnectResult result;
    ns.run([&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address, &to.sin_addr);
        int error = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            error = ETIMEDOUT;
            if (poll(&p, 1, 10000) == 1) {
                socklen_t len = sizeof error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            }
        }
        result.established = error == 0 || error == ECONNRESET;
        result.reset = error == ECONNRESET;
        if (error == 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) == 1) {
                char byte;
                result.reset = recv(fd, &byte, 1, 0) < 0 && errno == ECONNRESET;
            }
        }
        close(fd);
    });
    return result;
}

// One echo request; true when any echo reply for it came back within a second.
bool pingAnswered(const hxtest::NetNamespace& ns, const char* address, uint16_t id) {
    bool answered = false;
    ns.run([&] {
        int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        ASSERT_GE(fd, 0);
        uint8_t m[12] = {ICMP_ECHO, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 1, 'p', 'i', 'n', 'g'};
        uint32_t sum = 0;
        for (size_t i = 0; i < sizeof m; i += 2) sum += uint32_t(m[i]) << 8 | m[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        m[2] = uint8_t(~sum >> 8);
        m[3] = uint8_t(~sum);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, address, &to.sin_addr);
        ASSERT_EQ(sendto(fd, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(sizeof m));
        for (int tries = 0; tries < 10 && !answered; ++tries) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t in[256];
            const ssize_t n = recv(fd, in, sizeof in, 0);
            if (n < 28) continue;
            const size_t ihl = (in[0] & 0x0f) * 4u;
            answered = size_t(n) >= ihl + 8 && in[ihl] == ICMP_ECHOREPLY && in[ihl + 4] == uint8_t(id >> 8) &&
                       in[ihl + 5] == uint8_t(id);
        }
        close(fd);
    });
    return answered;
}

TEST_F(LwipNetnsTest, TunFlowsMeetTheStack) {
    auto& logs = hxtest::ProcessLogCapture::instance();
    startStack(std::make_shared<hxproxy::Intermediary>());
    const ConnectResult first = connectOnce(*ns, "198.51.100.7", 443);
    EXPECT_TRUE(first.established);
    EXPECT_TRUE(first.reset);

    EXPECT_FALSE(pingAnswered(*ns, "203.0.113.5", 0x2323));

    // IPv6 as the device hands it to the path (the tun client itself keeps
    // IPv6 from the path): lwIP's input refuses it.
    const size_t refusedBefore = logs.count("tun read: input failed");
    onLoop([&] {
        uint8_t v6[48] = {0x60, 0, 0, 0, 0, 8, 17, 64};
        hxproxy::BufferPtr packet = hxproxy::newBuffer(sizeof v6);
        packet->write(v6, sizeof v6);
        hub->onTunMessage(hxproxy::TunMessageType::kPacketFromDevice, packet, kGameId);
    });
    EXPECT_EQ(logs.count("tun read: input failed"), refusedBefore + 1);

    // The next run in the same process: a new manager on the same device.
    onLoop([&] {
        lwip->deInitial();
        lwip = std::make_shared<hxproxy::LwipManager>(io);
        hub->setDataProcessDelegator(lwip);
        lwip->setIntermediary(hub);
        lwip->initial(kGameId);
    });
    const ConnectResult again = connectOnce(*ns, "198.51.100.7", 8443);
    EXPECT_TRUE(again.established);
    EXPECT_TRUE(again.reset);

    stopStack();
}

}  // namespace
