// Small servers for the stack's TCP flow tests, each on its own thread inside
// a test namespace: an HTTP server that serves and takes bodies of any size
// and records where each request arrived, and a DNS server with fixed A
// records that counts the questions and can answer with a wrong id, or hold
// its answers back until the test lets them go.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"

namespace hxtest {

// The byte at `offset` of every body the tests move: no short period, so a
// lost, repeated or reordered block shows.
inline uint8_t bodyByte(uint64_t offset) {
    // The product is taken in 64-bit arithmetic, shifted right by 13 and XORed with the offset
    // shifted right by 17, since `>>` binds tighter than `^`. Only the low eight bits are kept, so
    // offset 0 gives 0.
    return static_cast<uint8_t>((offset * 2654435761u) >> 13 ^ offset >> 17);
}

// FNV-1a, continued over pieces.
inline uint64_t fnv1a(const uint8_t* data, size_t length, uint64_t hash = 1469598103934665603ull) {
    // Each byte is XORed in before the multiply, and the multiply wraps modulo 2^64. Passing the
    // previous result as `hash` continues the run, so hashing a body in pieces, in order, gives
    // the same value as hashing it whole.
    for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

// The count is written in decimal and the hash as 16 zero-padded lowercase hex digits, so count 3
// with hash 0x1f gives "3 000000000000001f". At most 38 bytes are written, which fits the buffer.
inline std::string hashText(uint64_t count, uint64_t hash) {
    char text[64];
    std::snprintf(text, sizeof text, "%llu %016llx", static_cast<unsigned long long>(count),
                  static_cast<unsigned long long>(hash));
    return text;
}

// A pipe whose read end wakes a poll loop for its stop.
class StopPipe {
public:
    // Throwing here fails the owning peer's construction before its thread starts.
    StopPipe() {
        if (pipe(m_fds) != 0) throw std::runtime_error("pipe");
    }
    ~StopPipe() {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    int fd() const { return m_fds[0]; }
    // The byte is never read, so the read end stays readable and every later poll on it wakes at
    // once.
    void signal() { (void)!write(m_fds[1], "x", 1); }

private:
    int m_fds[2];
};

// A blocked recv or send gives up after `seconds` with an error, so a silent client cannot hold a
// connection thread forever.
inline void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. A zero return also counts as failure, so the loop cannot spin.
inline bool sendAll(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// GET /size/N answers N body bytes; GET /hold answers "ok" and keeps the
// connection until the client closes it; a POST answers "<count> <hash>" of
// the body it read; anything else 404. One thread per connection.
class HttpPeer {
public:
    struct Request {
        std::string method, path, host;
        std::string localAddress;  // where the connection arrived
        uint16_t peerPort = 0;
    };

    // The socket is made on the thread after entering `ns`, so it belongs to that namespace. The
    // constructor waits on the promise and returns only once bind and listen have succeeded;
    // otherwise it throws.
    HttpPeer(const NetNamespace& ns, const std::string& address, uint16_t port) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, &ns, address, port, &ready] {
            NetNamespace::Enter inside(ns);
            m_listen = socket(AF_INET, SOCK_STREAM, 0);
            int on = 1;
            setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &at.sin_addr);
            const bool ok =
                bind(m_listen, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(m_listen, 64) == 0;
            ready.set_value(ok);
            if (ok) acceptLoop();
        });
        if (!started.get()) throw std::runtime_error("http peer cannot listen on " + address);
    }
    // The signal makes acceptLoop return. Connection threads are joined after that, so no new one
    // can be added while they are joined. Each of them ends when its client closes or a socket
    // timeout expires.
    ~HttpPeer() {
        m_stop.signal();
        m_thread.join();
        for (auto& t : m_connections) t.join();
        close(m_listen);
    }

    // Returns a copy taken under the lock, because connection threads append concurrently.
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    // When the stop pipe is readable, the loop returns even if a connection is also waiting. Every
    // accepted socket gets its own thread, which closes it when serve returns.
    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop.fd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            m_connections.emplace_back([this, fd] {
                serve(fd);
                close(fd);
            });
        }
    }

    void serve(int fd) {
        setTimeouts(fd, 60);
        std::string head;
        char chunk[65536];
        size_t end = std::string::npos;
        // Reads until the blank line ends the head. A head that reaches 64 KiB without one drops
        // the connection.
        while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 65536) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            head.append(chunk, static_cast<size_t>(n));
        }
        if (end == std::string::npos) return;
        // Bytes read past the blank line are the start of the body. The head keeps the last
        // header's "\r\n", so every header line stays terminated: for "GET / HTTP/1.1\r\nHost:
        // a\r\n\r\n", end is 23 and the head becomes its first 25 bytes.
        std::string body = head.substr(end + 4);
        head.resize(end + 2);

        Request request;
        // The method and path are split at the first two spaces of the request line.
        const size_t space = head.find(' ');
        const size_t space2 = head.find(' ', space + 1);
        request.method = head.substr(0, space);
        request.path = head.substr(space + 1, space2 - space - 1);
        uint64_t contentLength = 0;
        bool expectContinue = false;
        // Header lines start after the request line. Each is split at its first colon, its name is
        // lowercased and leading spaces are skipped in its value. An Expect header of any value
        // asks for a 100 Continue.
        for (size_t at = head.find("\r\n") + 2; at < head.size();) {
            const size_t eol = head.find("\r\n", at);
            const std::string line = head.substr(at, eol - at);
            at = eol + 2;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
            if (name == "host") request.host = value;
            if (name == "content-length") contentLength = std::stoull(value);
            if (name == "expect") expectContinue = true;
        }
        // localAddress tells which of the namespace's addresses the connection was accepted on,
        // and peerPort is the client's port as the server sees it.
        sockaddr_in local{}, remote{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        length = sizeof remote;
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        request.localAddress = text;
        request.peerPort = ntohs(remote.sin_port);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
        }

        if (request.method == "GET" && request.path == "/hold") {
            // Answers, then leaves the connection to the client.
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (!sendAll(fd, response.data(), response.size())) return;
            // Drains until the client closes, so the connection stays open as long as the client
            // wants.
            while (recv(fd, chunk, sizeof chunk, 0) > 0) {
            }
            return;
        }
        if (request.method == "GET" && request.path.rfind("/size/", 0) == 0) {
            // For example, "/size/100000" asks for 100000 body bytes.
            const uint64_t size = std::stoull(request.path.substr(6));
            const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                       "\r\nConnection: close\r\n\r\n";
            if (!sendAll(fd, header.data(), header.size())) return;
            uint8_t out[65536];
            // Blocks of up to 64 KiB are filled by absolute offset, so the client can check every
            // byte by its position across blocks.
            for (uint64_t sent = 0; sent < size;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof out, size - sent));
                for (size_t i = 0; i < n; ++i) out[i] = bodyByte(sent + i);
                if (!sendAll(fd, out, n)) return;
                sent += n;
            }
        } else if (request.method == "POST" || request.method == "PUT") {
            if (expectContinue && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25)) return;
            // Body bytes already read with the head are hashed first, capped at content-length.
            // Later reads ask for no more than what remains, so at most content-length bytes are
            // hashed. If the client stops early, count reports how many arrived.
            uint64_t count = std::min<uint64_t>(body.size(), contentLength);
            uint64_t hash = fnv1a(reinterpret_cast<const uint8_t*>(body.data()), count);
            while (count < contentLength) {
                const ssize_t n =
                    recv(fd, chunk,
                         static_cast<size_t>(std::min<uint64_t>(sizeof chunk, contentLength - count)), 0);
                if (n <= 0) break;
                hash = fnv1a(reinterpret_cast<const uint8_t*>(chunk), static_cast<size_t>(n), hash);
                count += static_cast<uint64_t>(n);
            }
            const std::string answer = hashText(count, hash);
            const std::string response =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                "\r\nConnection: close\r\n\r\n" + answer;
            sendAll(fd, response.data(), response.size());
        } else {
            const std::string response =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            sendAll(fd, response.data(), response.size());
        }
        // The FIN marks the end of the response for the client.
        shutdown(fd, SHUT_WR);
        // Until the client closes: an unread byte would turn the close into a reset.
        while (recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
    }

    int m_listen = -1;
    StopPipe m_stop;
    std::thread m_thread;
    std::vector<std::thread> m_connections;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
};

// Answers A questions for the names it knows (NXDOMAIN otherwise) on UDP 53.
class DnsPeer {
public:
    // `records` maps a question name such as "alpha.test" to the dotted address answered for it.
    DnsPeer(const NetNamespace& ns, const std::string& address, std::map<std::string, std::string> records)
        : m_records(std::move(records)) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, &ns, address, &ready] {
            NetNamespace::Enter inside(ns);
            m_fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(53);
            inet_pton(AF_INET, address.c_str(), &at.sin_addr);
            const bool ok = bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
            ready.set_value(ok);
            if (ok) loop();
        });
        if (!started.get()) throw std::runtime_error("dns peer cannot bind " + address);
    }
    ~DnsPeer() {
        m_stop.signal();
        m_thread.join();
        close(m_fd);
    }

    // Every question name, in order of arrival.
    std::vector<std::string> questions() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_questions;
    }
    size_t questionsFor(const std::string& name) const {
        auto all = questions();
        return static_cast<size_t>(std::count(all.begin(), all.end(), name));
    }
    // Answers carry the query's id plus one from now on.
    std::atomic<bool> wrongId{false};
    // Answers wait from now on until releaseAnswers sends them.
    std::atomic<bool> holdAnswers{false};
    // Held replies go out in arrival order. holdAnswers is left as it is, so later answers keep
    // being held until the test clears it.
    void releaseAnswers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Held& held : m_held)
            sendto(m_fd, held.reply.data(), held.reply.size(), 0, reinterpret_cast<const sockaddr*>(&held.to),
                   sizeof held.to);
        m_held.clear();
    }

private:
    void loop() {
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop.fd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            uint8_t query[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // 17 bytes is the 12-byte header plus the smallest question: a root name byte, type
            // and class.
            if (n < 17) continue;
            std::string name;
            size_t at = 12;
            // Joins length-prefixed labels from offset 12: "\x05alpha\x04test\x00" becomes
            // "alpha.test". A label running past the datagram ends the name early.
            while (at < static_cast<size_t>(n) && query[at] != 0) {
                const size_t label = query[at];
                if (at + 1 + label > static_cast<size_t>(n)) break;
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<const char*>(query + at + 1), label);
                at += 1 + label;
            }
            // Covers the name's zero byte plus type and class. The reply copies only the header
            // and this question, and zeroes the additional count, so any records after the
            // question are left out.
            const size_t questionEnd = at + 5;
            if (questionEnd > static_cast<size_t>(n)) continue;
            std::vector<uint8_t> reply(query, query + questionEnd);
            // Only the low byte of the id is raised, so 0x12ff becomes 0x1200.
            if (wrongId) reply[1] = static_cast<uint8_t>(reply[1] + 1);
            // 0x81 0x80 marks a response with recursion desired and available and return code 0.
            // 0x83 below sets return code 3, name not found. The answer depends on the name alone;
            // the question type is not checked.
            reply[2] = 0x81;
            reply[3] = 0x80;
            reply[10] = reply[11] = 0;
            auto found = m_records.find(name);
            if (found == m_records.end()) {
                reply[3] = 0x83;
                reply[6] = reply[7] = 0;
            } else {
                reply[6] = 0;
                reply[7] = 1;
                in_addr address{};
                inet_pton(AF_INET, found->second.c_str(), &address);
                // The name is a pointer to offset 12 (the question's name), then type A, class IN,
                // a TTL of 60 seconds and four data bytes. s_addr is already in network order, so
                // its bytes are appended as they are.
                const uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                reply.insert(reply.end(), answer, answer + sizeof answer);
                const auto* bytes = reinterpret_cast<const uint8_t*>(&address.s_addr);
                reply.insert(reply.end(), bytes, bytes + 4);
            }
            {
                // A question seen is an answer held or sent: a release never
                // misses one.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_questions.push_back(name);
                if (holdAnswers) {
                    m_held.push_back({std::move(reply), from});
                    continue;
                }
            }
            // A reply that was not held is sent at once, outside the lock.
            sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    struct Held {
        std::vector<uint8_t> reply;
        sockaddr_in to;
    };

    std::map<std::string, std::string> m_records;
    int m_fd = -1;
    StopPipe m_stop;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_questions;
    std::vector<Held> m_held;
};

}  // namespace hxtest
