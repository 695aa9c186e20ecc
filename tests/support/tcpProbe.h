// Waiting for a TCP server that a test started (a program in a namespace)
// to accept connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/wait.h"

namespace hxtest {

// One connection attempt from the calling thread's namespace.
inline bool tcpAccepts(const std::string& address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return accepted;
}

inline bool waitForTcp(const std::string& address, uint16_t port,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitFor([&] { return tcpAccepts(address, port); }, limit, std::chrono::milliseconds(50));
}

}  // namespace hxtest
