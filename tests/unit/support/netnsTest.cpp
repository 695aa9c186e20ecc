// The netns fixture itself: two namespaces, one veth pair, a UDP echo across.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/support/command.h"
#include "tests/support/netns.h"

namespace hxtest {
namespace {

// Opens a UDP socket bound to addr and port, with a two-second receive timeout so a lost datagram
// ends the wait instead of hanging the test. It returns -1 if the socket cannot be created or
// bound, and port 0 lets the kernel choose.
int udpSocket(const std::string& addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(NetnsTest, UdpEchoAcrossVethPair) {
    NetNamespace& client = addNamespace();
    NetNamespace& server = addNamespace();
    VethPair pair = link(client, server);

    std::atomic<int> serverFd{-1};
    // The socket is created inside the server namespace and stays bound there after run returns;
    // the atomic carries the descriptor out of run.
    server.run([&] { serverFd = udpSocket(pair.addrB, 7007); });
    ASSERT_GE(serverFd.load(), 0);

    // Echoes exactly one datagram back to its sender, and on timeout sends nothing.
    std::thread echo([&] {
        char buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(serverFd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) sendto(serverFd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    });

    std::string answer;
    client.run([&] {
        int fd = udpSocket(pair.addrA, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7007);
        inet_pton(AF_INET, pair.addrB.c_str(), &to.sin_addr);
        const char msg[] = "across the veth";
        // sizeof(msg) includes the terminating null, which the echo carries back.
        ASSERT_EQ(sendto(fd, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(sizeof(msg)));
        // The buffer is zeroed and read with one byte to spare, so the reply is null-terminated
        // for assign.
        char buf[64] = {};
        ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
        if (n > 0) answer.assign(buf);
        close(fd);
    });
    // The echo thread is joined before the server socket is closed, since it still uses that
    // socket.
    echo.join();
    close(serverFd);
    EXPECT_EQ(answer, "across the veth");
}

TEST_F(NetnsTest, TearDownRemovesNamespaces) {
    std::string name;
    {
        NetNamespace ns("hxt-" + std::to_string(getpid()) + "-scoped");
        name = ns.name();
        // ip lists the namespace while the object lives, and it is gone once the scope ends.
        EXPECT_NE(runChecked({"ip", "netns", "list"}).find(name), std::string::npos);
    }
    EXPECT_EQ(runChecked({"ip", "netns", "list"}).find(name), std::string::npos);
}

TEST_F(NetnsTest, StaleNamespacesOfDeadRunsAreRemoved) {
    // pid 0x7ffffff0 cannot be a live process on Linux (pid_max is lower).
    std::string stale = "hxt-2147483632-0";
    runChecked({"ip", "netns", "add", stale});
    // Expected to remove namespaces left by runs whose process no longer exists, judged by the pid
    // in each name.
    removeStaleNamespaces();
    EXPECT_EQ(runChecked({"ip", "netns", "list"}).find(stale), std::string::npos);
}

}  // namespace
}  // namespace hxtest
