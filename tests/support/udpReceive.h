// A bounded blocking receive for test sockets. Asio's blocking receive_from
// waits in poll() without a limit when the socket's receive time-out expires,
// so a lost datagram would hang the test: this one gives up.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace hxtest {

inline std::optional<std::string> receiveWithin(boost::asio::ip::udp::socket& socket,
                                                boost::asio::ip::udp::endpoint& from,
                                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char data[65536];
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const ssize_t n = ::recvfrom(socket.native_handle(), data, sizeof data, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&address), &length);
    if (n < 0) return std::nullopt;
    from.resize(length);
    std::memcpy(from.data(), &address, length);
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace hxtest
