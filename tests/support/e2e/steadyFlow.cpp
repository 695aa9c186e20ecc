/*
 * Opens one connected, non-blocking socket inside the namespace, then hands that descriptor to a
 * single worker thread. The thread sends one numbered request each period, polls for answers in
 * the gaps, and passes every answer from receiveAll to onAnswer. onAnswer sorts each answer into
 * damaged, duplicate or new under m_mutex, and the query methods read the same counters and
 * arrival list under that mutex from the test thread. The destructor sets m_stop and joins, so the
 * thread closes the socket before the members it uses are destroyed.
 */
#include "tests/support/e2e/steadyFlow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/support/icmpEcho.h"
#include "tests/support/netns.h"

namespace hxtest {

namespace {

// Sequence (4 bytes), then a pattern the sequence seeds: a datagram cut or
// mixed with another shows.
constexpr size_t kUdpPayload = 120;
// 48 bytes of echo data give a 56-byte ICMP message; the raw socket's copy of a reply adds an IPv4
// header of at least 20 bytes in front.
constexpr size_t kIcmpData = 48;
constexpr size_t kIpv4Header = 20;
constexpr size_t kIcmpHeader = 8;

// Each byte depends on both the sequence and the position, so a body taken from another datagram,
// or shifted by a byte, fails the check. Example: sequence 1 at i 4 gives 31 + 28 + 3 = 62.
uint8_t patternByte(uint32_t sequence, size_t i) {
    return uint8_t(sequence * 31 + i * 7 + 3);
}

// Shared by every flow in the process, so two flows of one process get different identifiers; the
// pid is mixed in at construction so flows of processes running side by side are unlikely to
// collide. The raw socket sees other echo replies too, so the identifier is the only thing that
// tells this flow's replies apart.
std::atomic<uint16_t> g_nextIdentifier{0x5A00};

}  // namespace

SteadyFlow::SteadyFlow(const NetNamespace& ns, Kind kind, std::string address, uint16_t port,
                       std::chrono::milliseconds period)
    : m_kind(kind),
      m_address(std::move(address)),
      m_port(port),
      m_period(period),
      m_identifier(uint16_t(g_nextIdentifier.fetch_add(1) ^ uint16_t(::getpid()))) {
    int fd = -1;
    {
        // The socket belongs to the namespace it was made in, whatever
        // thread uses it later.
        NetNamespace::Enter inside(ns);
        // On failure, openSocket leaves the reason in m_error, which the throw below reports.
        fd = openSocket();
    }
    if (fd < 0) throw std::runtime_error("steady flow: " + m_error);
    // The thread is the socket's only user from here on and closes it itself; fd is captured by
    // value.
    m_thread = std::thread([this, fd] {
        // next starts at now, so the first request leaves on the first pass.
        auto next = Clock::now();
        uint32_t sequence = 0;
        while (!m_stop.load()) {
            if (Clock::now() >= next) {
                // Sequences start at 1. A send the kernel refuses still uses up its number but is
                // not counted in m_sent.
                if (sendOne(fd, ++sequence)) ++m_sent;
                // next moves on by whole periods from its own previous value, not from now. A
                // thread that wakes late therefore sends on consecutive passes with a zero wait
                // until it has caught up: with a 20 ms period and 70 ms late, three requests leave
                // back to back.
                next += m_period;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            pollfd p{fd, POLLIN, 0};
            // The wait is clamped to 0–50 ms: a negative wait while catching up becomes 0, and
            // m_stop is seen within about 50 ms, which bounds the join in the destructor.
            if (::poll(&p, 1, int(std::clamp<int64_t>(wait.count(), 0, 50))) > 0) receiveAll(fd);
        }
        ::close(fd);
    });
}

SteadyFlow::~SteadyFlow() {
    // m_stop must be set before the join, or the loop never ends and the join never returns.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

int SteadyFlow::openSocket() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_port);
    if (inet_pton(AF_INET, m_address.c_str(), &to.sin_addr) != 1) {
        m_error = "bad address " + m_address;
        return -1;
    }
    const int fd = m_kind == Kind::udp ? ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)
                                       : ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd < 0) {
        m_error = std::strerror(errno);
        return -1;
    }
    // Connected: one source port for the whole run, and (for the raw
    // socket) only what comes from the destination.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        m_error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SteadyFlow::sendOne(int fd, uint32_t sequence) {
    std::vector<uint8_t> out;
    if (m_kind == Kind::udp) {
        out.resize(kUdpPayload);
        const uint32_t n = htonl(sequence);
        std::memcpy(out.data(), &n, 4);
        for (size_t i = 4; i < out.size(); ++i) out[i] = patternByte(sequence, i);
    } else {
        // The ICMP sequence field holds only the low 16 bits of the counter.
        out = icmpEchoRequest(m_identifier, uint16_t(sequence), kIcmpData);
    }
    // A short send counts as a failure, the same as an error.
    return ::send(fd, out.data(), out.size(), 0) == ssize_t(out.size());
}

void SteadyFlow::receiveAll(int fd) {
    // Large enough for any IPv4 datagram, so the buffer never cuts an answer short.
    uint8_t buffer[65536];
    for (;;) {
        // The socket is non-blocking, so once the queue is empty this returns -1 at once instead
        // of waiting.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Refusals of a destination briefly away and the end of what is
        // queued are the same to this loop: nothing to record.
        if (n < 0) return;
        // A zero-length datagram is passed on as well: UDP counts it as damaged, and ICMP ignores
        // it.
        onAnswer(buffer, size_t(n));
    }
}

void SteadyFlow::onAnswer(const uint8_t* data, size_t size) {
    const auto now = Clock::now();
    uint32_t sequence = 0;
    bool whole = false;
    if (m_kind == Kind::udp) {
        // Fewer than 4 bytes cannot carry a sequence, so the answer is counted as damaged without
        // being tied to any request.
        if (size < 4) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_damaged;
            return;
        }
        uint32_t n;
        std::memcpy(&n, data, 4);
        sequence = ntohl(n);
        // Whole only when the length is exactly 120 bytes and every pattern byte matches the
        // sequence the answer carries.
        whole = size == kUdpPayload;
        for (size_t i = 4; whole && i < size; ++i) whole = data[i] == patternByte(sequence, i);
    } else {
        // The raw socket hands over the IPv4 packet; only echo replies of
        // this flow's identifier are its answers.
        if (size < kIpv4Header + kIcmpHeader || data[0] >> 4 != 4) return;
        // IHL counts 32-bit words: a first byte of 0x45 gives 20 bytes, and options can take it up
        // to 60.
        const size_t ihl = size_t(data[0] & 0x0F) * 4;
        if (ihl < kIpv4Header || size < ihl + kIcmpHeader) return;
        const uint8_t* icmp = data + ihl;
        const size_t length = size - ihl;
        // Type 0 is an echo reply, and the identifier is big-endian at offsets 4–5. Replies
        // belonging to other flows are dropped without being counted.
        if (icmp[0] != 0 || (uint16_t(icmp[4] << 8 | icmp[5])) != m_identifier) return;
        sequence = uint16_t(icmp[6] << 8 | icmp[7]);
        const auto request = icmpEchoRequest(m_identifier, uint16_t(sequence), kIcmpData);
        // The request this sequence would have had is rebuilt and its data compared byte for byte.
        // A checksum taken over the whole received message, including its checksum field, comes
        // out 0 only when the message is intact.
        whole = length == request.size() && inetChecksum(icmp, length) == 0 &&
                std::equal(request.begin() + kIcmpHeader, request.end(), icmp + kIcmpHeader);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!whole) {
        ++m_damaged;
        return;
    }
    // Damaged answers never enter m_answered, so a later intact copy still counts as the first
    // answer. Only an intact repeat counts as a duplicate, and it is not added to m_arrivals.
    if (!m_answered.insert(sequence).second) {
        ++m_duplicates;
        return;
    }
    // now was read before taking the lock. Only the worker thread calls this, so times in
    // m_arrivals never decrease.
    m_arrivals.emplace_back(now, sequence);
}

std::optional<SteadyFlow::Clock::time_point> SteadyFlow::firstAnswerSince(Clock::time_point since) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_arrivals is in time order, so the first match is the earliest answer at or after since.
    for (const auto& [at, sequence] : m_arrivals) {
        if (at >= since) return at;
    }
    return std::nullopt;
}

std::optional<SteadyFlow::Clock::time_point> SteadyFlow::waitAnswerSince(
    Clock::time_point since, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The list is checked before the deadline test, so an answer found on the last pass is
        // still returned.
        if (auto at = firstAnswerSince(since)) return at;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

size_t SteadyFlow::answers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrivals.size();
}

size_t SteadyFlow::duplicates() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_duplicates;
}

size_t SteadyFlow::damaged() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_damaged;
}

std::string SteadyFlow::describe() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text = m_kind == Kind::udp ? "udp " + m_address + ":" + std::to_string(m_port)
                                           : "icmp " + m_address + " id " + std::to_string(m_identifier);
    text += ": " + std::to_string(m_sent.load()) + " sent, " + std::to_string(m_arrivals.size()) +
            " answered, " + std::to_string(m_duplicates) + " twice, " + std::to_string(m_damaged) + " damaged";
    return text;
}

}  // namespace hxtest
