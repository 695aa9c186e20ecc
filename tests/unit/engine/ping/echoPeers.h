// Small loopback peers of the connectivity echo for the probe tests: a TCP
// and a UDP server that answer the payload back (optionally in two pieces, or
// each one only once the next request has come), or stay silent and only
// count the requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace hxtest {

// `late` (TCP only) answers a request when the next one arrives.
enum class EchoMode { echo, echoInPieces, silent, late };

inline int loopbackSocket(int type, uint16_t& port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Serves one connection at a time until destroyed.
class TcpEchoPeer {
public:
    // The socket is bound and listening before the thread starts, so the port accepts connections
    // as soon as the constructor returns.
    explicit TcpEchoPeer(EchoMode mode) : m_mode(mode) {
        m_fd = loopbackSocket(SOCK_STREAM, port);
        ::listen(m_fd, 8);
        m_thread = std::thread([this] { run(); });
    }
    // The thread notices m_stop within one 20 ms poll. It is joined before the listening socket is
    // closed.
    ~TcpEchoPeer() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

    uint16_t port = 0;
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};

private:
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 20) > 0;
    }
    // Serves connections one after another. The inner loop ends on end of stream or a receive
    // error, and the next connection is then accepted.
    void run() {
        while (!m_stop) {
            if (!readable(m_fd)) continue;
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections;
            std::vector<uint8_t> buffered, held;
            while (!m_stop) {
                if (!readable(c)) continue;
                uint8_t in[512];
                ssize_t n = ::recv(c, in, sizeof in, 0);
                if (n <= 0) break;
                buffered.insert(buffered.end(), in, in + n);
                // A request is a 6-byte header whose bytes 4 and 5 give the payload length, high
                // byte first. For example, 0x01 0x02 gives 258, a 264-byte frame. Several frames
                // from one recv are handled in turn, and a partial frame waits for more bytes.
                while (buffered.size() >= 6) {
                    const size_t length = size_t(buffered[4]) << 8 | buffered[5];
                    if (buffered.size() < 6 + length) break;
                    ++requests;
                    // Echo modes send back the payload only, never the header.
                    if (m_mode == EchoMode::echo) {
                        ::send(c, buffered.data() + 6, length, MSG_NOSIGNAL);
                    } else if (m_mode == EchoMode::echoInPieces) {
                        ::send(c, buffered.data() + 6, 5, MSG_NOSIGNAL);
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        ::send(c, buffered.data() + 11, length - 5, MSG_NOSIGNAL);
                    } else if (m_mode == EchoMode::late) {
                        // Answers the held payload of the previous request, then holds this one,
                        // so the newest request is never answered.
                        if (!held.empty()) ::send(c, held.data(), held.size(), MSG_NOSIGNAL);
                        held.assign(buffered.begin() + 6, buffered.begin() + long(6 + length));
                    }
                    buffered.erase(buffered.begin(), buffered.begin() + long(6 + length));
                }
            }
            ::close(c);
        }
    }

    EchoMode m_mode;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One or more UDP ports answering each datagram's payload (or silent).
class UdpEchoPeer {
public:
    // Each port gets its own socket, and one thread polls them all.
    UdpEchoPeer(EchoMode mode, size_t count = 1) : m_mode(mode) {
        for (size_t i = 0; i < count; ++i) {
            uint16_t p = 0;
            m_fds.push_back(loopbackSocket(SOCK_DGRAM, p));
            ports.push_back(p);
        }
        m_thread = std::thread([this] { run(); });
    }
    ~UdpEchoPeer() {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds) ::close(fd);
    }

    std::vector<uint16_t> ports;
    std::atomic<int> requests{0};

private:
    void run() {
        std::vector<pollfd> polls;
        for (int fd : m_fds) polls.push_back({fd, POLLIN, 0});
        while (!m_stop) {
            if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
            for (auto& p : polls) {
                if (!(p.revents & POLLIN)) continue;
                uint8_t in[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(p.fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) continue;
                // Datagrams are counted in every mode, silent included.
                ++requests;
                if (m_mode == EchoMode::silent) continue;
                // Echo frames come back without their header, anything else whole.
                const size_t skip = n >= 6 ? 6 : 0;
                ::sendto(p.fd, in + skip, size_t(n) - skip, 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    EchoMode m_mode;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace hxtest
