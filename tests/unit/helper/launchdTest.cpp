// The socket passed by the service manager on start-up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/launchd/launchd.h"

namespace {

// Runs the check in a child whose descriptor 3 is `fd` (or closed).
int childAnswer(int fd, bool forUs) {
    // Forking lets each case change descriptor 3 and the environment of a throwaway process, so
    // the test runner's own descriptors and variables stay as they were.
    pid_t child = ::fork();
    if (child == 0) {
        if (fd >= 0) {
            // The check is told LISTEN_FDS=1, so descriptor 3 is the only place it looks; exit
            // code 100 marks a failed dup so it cannot pass for an answer.
            if (::dup2(fd, 3) != 3) _exit(100);
        } else {
            ::close(3);
        }
        ::setenv("LISTEN_PID", std::to_string(forUs ? ::getpid() : 1).c_str(), 1);
        ::setenv("LISTEN_FDS", "1", 1);
        int got = hxplatform::launchd::activationSocket();
        bool cleared = !std::getenv("LISTEN_PID") && !std::getenv("LISTEN_FDS");
        // Exit 3 means the socket was accepted, 0 that it was refused, and 101 that a variable was
        // left set, so both variables must be removed on acceptance and on refusal alike.
        _exit(cleared ? (got == 3 ? 3 : 0) : 101);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that was killed or crashed yields -1, which matches no expected answer.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ActivationSocket, OnlyAListeningUnixStreamSocketMeantForUs) {
    int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "hx-activation-" + std::to_string(::getpid());
    // The zero-initialised first byte of sun_path makes the name abstract, so no file is left
    // behind, and the pid keeps concurrent runs apart.
    std::copy(name.begin(), name.end(), addr.sun_path + 1);  // abstract name
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ASSERT_EQ(::listen(listening, 4), 0);
    int notListening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    int datagram = ::socket(AF_INET, SOCK_DGRAM, 0);

    EXPECT_EQ(childAnswer(listening, true), 3);
    // LISTEN_PID=1 names another process, so a good socket must still be refused.
    EXPECT_EQ(childAnswer(listening, false), 0) << "passed to another process";
    EXPECT_EQ(childAnswer(notListening, true), 0);
    EXPECT_EQ(childAnswer(datagram, true), 0);
    // With -1, descriptor 3 is closed, so there is nothing to inspect.
    EXPECT_EQ(childAnswer(-1, true), 0);
    ::close(listening);
    ::close(notListening);
    ::close(datagram);
}
