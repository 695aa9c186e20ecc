// A UDP echo inside a namespace, on its own thread: every datagram goes back
// to its sender until the object ends (bounded waits). It remembers the
// senders it answered.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace hxtest {

class UdpEchoThread {
public:
    // `address` empty: every address of `ns`. `receiveBuffer` > 0 lets a burst
    // arrive faster than it is echoed.
    UdpEchoThread(const NetNamespace& ns, const std::string& address, uint16_t port, int receiveBuffer = 0) {
        std::atomic<bool> ready{false};
        m_thread = std::thread([&, address, port, receiveBuffer] {
            NetNamespace::Enter inside(ns);
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (receiveBuffer > 0)
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            if (!address.empty()) ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
            ready = true;
            std::vector<uint8_t> buffer(65536);
            while (bound && !m_stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) continue;
                char address[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_senderPorts.insert(std::string(address) + ":" + std::to_string(ntohs(from.sin_port)));
                    if (m_recording) m_senders.push_back({address, std::string(buffer.begin(), buffer.begin() + n)});
                }
                ::sendto(fd, buffer.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
            ::close(fd);
        });
        waitFor([&] { return ready.load(); }, std::chrono::seconds(10), std::chrono::milliseconds(5));
    }
    ~UdpEchoThread() {
        m_stop = true;
        m_thread.join();
    }
    UdpEchoThread(const UdpEchoThread&) = delete;
    UdpEchoThread& operator=(const UdpEchoThread&) = delete;

    // From now on each datagram's sender address is kept with its bytes.
    void recordSenders() { m_recording = true; }
    struct Received {
        std::string from;
        std::string bytes;
    };
    std::vector<Received> received() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_senders;
    }
    // The addresses that sent `bytes`.
    std::vector<std::string> sendersOf(const std::string& bytes) const {
        std::vector<std::string> from;
        for (const auto& r : received())
            if (r.bytes == bytes) from.push_back(r.from);
        return from;
    }

    // "address:port" of every sender so far.
    std::set<std::string> senders() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_senderPorts;
    }

private:
    std::atomic<bool> m_recording{false};
    mutable std::mutex m_mutex;
    std::vector<Received> m_senders;
    std::set<std::string> m_senderPorts;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace hxtest
