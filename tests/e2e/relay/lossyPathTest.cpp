// The seeded lossy path between two namespaces: loss figures that repeat,
// a set delay, and a TCP download across loss.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/support/wait.h"

using namespace hxtest;

namespace {

// Gives each test an empty client and relay namespace; `lossyPath` then joins them.
class LossyPathTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        m_client = &addNamespace();
        m_relay = &addNamespace();
    }
    NetNamespace* m_client = nullptr;
    NetNamespace* m_relay = nullptr;
};

// IPv4 socket address from dotted text and a host-order port.
sockaddr_in endpoint(const std::string& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

// What one run of `sendThrough` saw: datagrams received and the last forwarder counters read.
struct UdpRun {
    uint64_t received = 0;
    nlohmann::json counters;
};

// Sends `count` numbered datagrams through the path with a window of 256
// outstanding, so no queue on the way overflows; counts what arrives.
UdpRun sendThrough(LossyPath& path, const NetNamespace& client, const NetNamespace& relay, uint32_t count) {
    constexpr uint16_t kPort = 9000;
    // The highest sequence received, starting at -1; the sender paces itself against it.
    std::atomic<int64_t> highest{-1};
    std::atomic<uint64_t> received{0};
    std::atomic<bool> done{false}, bound{false};
    std::thread receiver([&] {
        relay.run([&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // The 8 MiB receive buffer is forced so the socket can hold a whole window.
            const int size = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
            auto sa = endpoint(path.relayAddress(), kPort);
            if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                close(fd);
                return;
            }
            // The sender waits on this flag, so no datagram goes out before the socket is bound.
            bound = true;
            uint32_t seq;
            while (!done) {
                pollfd p{fd, POLLIN, 0};
                // A 100 ms poll bounds how long the receiver takes to notice `done`.
                if (poll(&p, 1, 100) != 1) continue;
                // Only full four-byte datagrams count; the sequence is sent and read in host order
                // on the same machine.
                if (recv(fd, &seq, sizeof seq, 0) == sizeof seq) {
                    ++received;
                    if (int64_t(seq) > highest) highest = seq;
                }
            }
            close(fd);
        });
    });
    hxtest::waitFor([&] { return bound.load(); }, std::chrono::seconds(10), std::chrono::milliseconds(5));
    client.run([&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto sa = endpoint(path.relayAddress(), kPort);
        for (uint32_t seq = 0; seq < count; ++seq) {
            // Sends while no more than 256 sequences are ahead of the highest received; from -1,
            // sequences 0 to 255 go at once. After two seconds it sends anyway, so a stall cannot
            // stop the run.
            hxtest::waitFor([&] { return int64_t(seq) - highest <= 256; }, std::chrono::seconds(2),
                            std::chrono::microseconds(200));
            sendto(fd, &seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
        close(fd);
    });
    // Everything sent has passed the forwarder once its counters add up.
    UdpRun run;
    hxtest::waitFor(
        [&] {
            run.counters = path.counters();
            const auto& rule = run.counters["rules"][0];
            // Settled once the forwarder has lost or forwarded every datagram and the receiver has
            // counted all forwarded ones.
            const uint64_t settled = rule["lost"].get<uint64_t>() + rule["forwarded"].get<uint64_t>();
            return settled >= count && received >= rule["forwarded"].get<uint64_t>();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    // Stopped only after the counters settle, so no forwarded datagram is left uncounted.
    done = true;
    receiver.join();
    run.received = received;
    return run;
}

}  // namespace

TEST_F(LossyPathTest, TenPercentLossIsTenPercentAndRepeatsWithTheSeed) {
    constexpr uint32_t kCount = 10000;
    std::vector<uint64_t> receivedPerRun;
    // Two runs with the same seed, each on a fresh path, must lose exactly the same datagrams.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto path = lossyPath(*m_client, *m_relay, {"@relay,loss=0.1,seed=42"});
        const UdpRun result = sendThrough(*path, *m_client, *m_relay, kCount);
        const auto& rule = result.counters["rules"][0];
        EXPECT_EQ(rule["matched"], kCount);
        // Nothing lost on the way but what the forwarder chose to lose.
        EXPECT_EQ(result.received, rule["forwarded"].get<uint64_t>());
        EXPECT_EQ(rule["lost"].get<uint64_t>() + result.received, kCount);
        EXPECT_EQ(rule["overflow"], 0);
        const double lossRate = 1.0 - double(result.received) / kCount;
        // Allows 8.5 % to 11.5 %; for example, 9000 received gives a loss rate of 0.10.
        EXPECT_NEAR(lossRate, 0.10, 0.015);
        receivedPerRun.push_back(result.received);
        // The path must stop cleanly before the next run builds another.
        EXPECT_EQ(path->stop(), 0);
    }
    EXPECT_EQ(receivedPerRun[0], receivedPerRun[1]);
}

TEST_F(LossyPathTest, PingShowsTheSetDelay) {
    // A 20 ms delay on the relay rule and no loss.
    auto path = lossyPath(*m_client, *m_relay, {"@relay,delay=20"});
    const std::string out =
        m_client->exec({"ping", "-n", "-c", "5", "-i", "0.2", "-W", "5", path->relayAddress()});
    // "rtt min/avg/max/mdev = 20.1/20.3/20.9/0.2 ms"
    const auto at = out.find("min/avg/max");
    ASSERT_NE(at, std::string::npos) << out;
    double minimum = 0, average = 0, maximum = 0;
    // Parses the three figures after the '=' that follows "min/avg/max".
    ASSERT_EQ(std::sscanf(out.c_str() + out.find('=', at), "= %lf/%lf/%lf", &minimum, &average, &maximum), 3)
        << out;
    // No round trip may be shorter than the set delay.
    EXPECT_GE(minimum, 20.0) << out;
    EXPECT_LT(average, 20.0 + 200.0) << out;  // generous for a loaded machine
    // At least the five echo requests passed through the forwarder.
    EXPECT_GE(path->counters()["rules"][0]["forwarded"].get<uint64_t>(), 5u);
}

TEST_F(LossyPathTest, CurlFetchesTenMebibytesThroughTwoPercentLoss) {
    // Loss with a different seed on each rule, so both loss counters are checked below.
    auto path = lossyPath(*m_client, *m_relay, {"@relay,loss=0.02,seed=3", "@client,loss=0.02,seed=4"});
    // 10 MiB, or 10485760 bytes; curl must report exactly this size.
    constexpr size_t kSize = 10 << 20;
    std::atomic<bool> listening{false};
    std::thread server([&] {
        m_relay->run([&] {
            // A one-shot HTTP server in the relay namespace: it accepts one connection, reads the
            // request head and sends the body.
            const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            auto sa = endpoint(path->relayAddress(), 8080);
            if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
                listen(listener, 4) != 0) {
                close(listener);
                return;
            }
            listening = true;
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 60000) == 1) {
                const int fd = accept(listener, nullptr, nullptr);
                // 60-second send and receive timeouts keep the server thread from blocking forever
                // if the transfer stalls.
                timeval timeout{60, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
                std::string head;
                char c;
                // Reads one byte at a time until the blank line that ends the head, capped at 8
                // KiB.
                while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
                       recv(fd, &c, 1, 0) == 1)
                    head.push_back(c);
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                                          "\r\nConnection: close\r\n\r\n";
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                std::vector<char> block(64 * 1024);
                // A fixed byte pattern, sent in 64 KiB blocks, with the last block cut to fit
                // `kSize`.
                for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 31);
                size_t sent = 0;
                while (sent < kSize) {
                    const ssize_t n =
                        send(fd, block.data(), std::min(block.size(), kSize - sent), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += size_t(n);
                }
                close(fd);
            }
            close(listener);
        });
    });
    hxtest::waitFor([&] { return listening.load(); }, std::chrono::seconds(10), std::chrono::milliseconds(5));
    // curl in the client namespace writes only the downloaded byte count to its output, which the
    // test compares with `kSize`.
    const auto result = runCommand({"ip", "netns", "exec", m_client->name(), "curl", "-sS", "-o", "/dev/null",
                                    "-w", "%{size_download}", "--max-time", "120",
                                    "http://" + path->relayAddress() + ":8080/blob"});
    server.join();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, std::to_string(kSize));
    const auto counters = path->counters();
    // Both rules must have lost packets, so TCP had to recover from loss on the download.
    EXPECT_GT(counters["rules"][0]["lost"].get<uint64_t>(), 0u);
    EXPECT_GT(counters["rules"][1]["lost"].get<uint64_t>(), 0u);
}
