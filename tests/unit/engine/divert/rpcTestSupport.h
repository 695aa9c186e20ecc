// Sending divert RPC datagrams with socat and running the receiver's loop
// until something was seen, with generous bounds.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/ioPump.h"

namespace hxtest {

// A port that was free a moment ago on `address`.
inline uint16_t freeUdpPort(const std::string& address) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address(address), 0});
    return s.local_endpoint().port();
}

// socat argv sending `bytes` as one datagram to address:port.
inline std::vector<std::string> socatSend(const std::vector<uint8_t>& bytes, const std::string& address,
                                          uint16_t port, std::string& file) {
    char templ[] = "/tmp/hx-rpc-XXXXXX";
    const int fd = mkstemp(templ);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        ::close(fd);
        throw std::runtime_error("write failed");
    }
    ::close(fd);
    file = templ;
    return {"socat", "-u", "OPEN:" + file, "UDP-SENDTO:" + address + ":" + std::to_string(port)};
}

inline void sendDatagram(const std::vector<uint8_t>& bytes, const std::string& address, uint16_t port) {
    std::string file;
    auto argv = socatSend(bytes, address, port, file);
    const CommandResult r = runCommand(argv);
    std::remove(file.c_str());
    if (r.exitCode != 0) throw std::runtime_error("socat failed: " + r.output);
}

// Runs the loop until `done` holds, at most ten seconds.
inline bool pumpUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
    return hxtest::runIoUntil(io, done, std::chrono::seconds(10), std::chrono::milliseconds(20));
}


}  // namespace hxtest
