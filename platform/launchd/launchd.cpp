/*
 * Takes the listening socket passed by systemd socket activation: checks LISTEN_PID and
 * LISTEN_FDS, clears the variables, then vets descriptor 3.
 */
#include "platform/launchd/launchd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace hxplatform::launchd {

namespace {
constexpr int kFirstPassedFd = 3;
}

int activationSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    // LISTEN_PID must be this process's pid, so variables a child inherits do not match it.
    bool ours = pid && fds && std::to_string(::getpid()) == pid && std::atoi(fds) >= 1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!ours) return -1;
    int type = 0, listening = 0, domain = 0;
    socklen_t len = sizeof(int);
    // len is reset before each getsockopt since the call overwrites it; the descriptor must be a
    // listening Unix stream socket.
    if (::getsockopt(kFirstPassedFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
    len = sizeof(int);
    if (::getsockopt(kFirstPassedFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
        return -1;
    len = sizeof(int);
    if (::getsockopt(kFirstPassedFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
        return -1;
    ::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
    return kFirstPassedFd;
}

}  // namespace hxplatform::launchd
