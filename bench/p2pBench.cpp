// Messages per second between two P2P clients on one host, through an open
// hole, plain and over KCP, against a bare UDP socket pair in the same run.
// hx-rendezvous runs on loopback; the clients are at 127.0.0.1 and 127.0.0.2,
// each on a loop thread of its own. Every run keeps at most kWindow messages
// in flight, so no socket buffer overflows and all three count the same work.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/p2pTunnel/p2p_cli.h"
#include "tests/support/peers/relayProcess.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Each measured run sends for this long; the drain in measure can add up to two more seconds, and
// that time counts in the rate.
constexpr auto kRunTime = std::chrono::seconds(2);
constexpr int kBatch = 64;
// With kBatch at 64, at most 8 batches are outstanding: 512 / 64 = 8.
constexpr uint64_t kWindow = 512;
constexpr int kSize = 1000;

// The p2p_cli is built and used only through on() or post(), so it is touched only by the thread
// that runs m_io.
class LoopClient {
public:
    // Members start in declaration order, so m_io exists first, then the work guard, then the
    // thread. Because the guard already exists when run() begins, run() does not return at once on
    // an empty queue before the client is created.
    LoopClient(const std::string& address, const udp::endpoint& server, const std::string& inflag)
        : m_work(m_io.get_executor()), m_thread([this] { m_io.run(); }) {
        on([&] {
            // Port 0 lets the OS pick a local port. The callback ignores the payload and only
            // counts each delivered message.
            client =
                std::make_shared<p2p_cli>(udp::endpoint(asio::ip::make_address_v4(address), 0), server, m_io,
                                          "bench", inflag, "", [this](char*, int, unsigned short, void**) {
                                              // A relaxed increment is enough because measure
                                              // reads only the running total and no other data is
                                              // published through the counter.
                                              received.fetch_add(1, std::memory_order_relaxed);
                                              return 0;
                                          });
            client->data_wait();
            client->data_timer();
            client->turn_on = 1;
        });
    }
    ~LoopClient() {
        // close_all must run while the loop is still running. After stop(), the handler posted by
        // on() would never run and on() would wait forever.
        on([&] { client->close_all(); });
        m_work.reset();
        // Resetting the guard only lets run() return once no handlers are left. stop() ends it
        // even if the client still has timers or reads pending.
        m_io.stop();
        m_thread.join();
    }
    // Runs fn on the loop thread and blocks the caller until fn finishes. Capturing fn and done by
    // reference is valid only because of that wait. It must not be called from the loop thread
    // itself, which would then wait on itself.
    void on(const std::function<void()>& fn) {
        std::promise<void> done;
        asio::post(m_io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Does not wait, so the measuring thread keeps running. Only measure's window bounds how many
    // posted batches queue up.
    void post(std::function<void()> fn) { asio::post(m_io, std::move(fn)); }

    std::shared_ptr<p2p_cli> client;
    // Written on the loop thread, read by the measuring thread.
    std::atomic<uint64_t> received{0};

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

// Sends batches while fewer than kWindow messages are in flight, for kRunTime;
// returns delivered messages per second.
double measure(const std::function<void()>& sendBatch, const std::function<uint64_t()>& delivered) {
    // The baseline keeps deliveries from earlier runs out of the count, since the plain and KCP
    // runs share the same b.received.
    const uint64_t start = delivered();
    uint64_t sent = 0;
    const auto begin = Clock::now();
    while (Clock::now() - begin < kRunTime) {
        // In flight is sent minus what arrived since start, and a batch goes out only if it fits
        // whole. For example, with 512 sent and 0 arrived, 512 + 64 > 512, so the loop waits. Once
        // 64 arrive, 448 + 64 = 512 and the batch is sent.
        if (sent - (delivered() - start) + kBatch > kWindow) {
            std::this_thread::yield();
            continue;
        }
        sendBatch();
        sent += kBatch;
    }
    // What is still in flight counts once it arrives (bounded wait).
    const auto drainUntil = Clock::now() + std::chrono::seconds(2);
    while (delivered() - start < sent && Clock::now() < drainUntil) std::this_thread::yield();
    // Messages still missing at drainUntil never count.
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return double(delivered() - start) / seconds;
}

double bareUdp() {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The address is held in host order, so htonl converts it.
    a.sin_addr.s_addr = htonl(0x7F000002);
    bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // Port 0 was bound, so getsockname writes the assigned port back into a, and a becomes the
    // destination for tx.
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    const int big = 1 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{0, 100000};
    // The 100 ms timeout wakes recv so the reader sees stop soon after the run ends, instead of
    // blocking on a socket that gets no more traffic.
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buf[2048];
        while (!stop) {
            // Counts datagrams, not bytes. Timeouts and errors (recv at or below 0) are skipped.
            if (recv(rx, buf, sizeof buf, 0) > 0) received.fetch_add(1, std::memory_order_relaxed);
        }
    });
    char payload[kSize] = {};
    const double rate = measure(
        [&] {
            // tx is never bound; the first sendto binds it implicitly.
            for (int i = 0; i < kBatch; ++i)
                sendto(tx, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        },
        [&] { return received.load(std::memory_order_relaxed); });
    stop = true;
    reader.join();
    close(rx);
    close(tx);
    return rate;
}

double p2p(LoopClient& a, LoopClient& b, unsigned short toB, bool kcp) {
    // Both clients get the same sw value, each on its own loop thread, before anything is sent.
    a.on([&] { a.client->sw = kcp; });
    b.on([&] { b.client->sw = kcp; });
    // Each posted batch holds the shared_ptr by value, so the string lives as long as any batch
    // still queued.
    auto payload = std::make_shared<std::string>(kSize, 'p');
    return measure(
        [&] {
            a.post([&a, payload, toB] {
                // toB comes from holesOpen. Arrivals are counted on b's callback.
                for (int i = 0; i < kBatch; ++i) a.client->resp_send(payload->data(), kSize, toB);
            });
        },
        [&] { return b.received.load(std::memory_order_relaxed); });
}

// Polls both clients every 100 ms for up to 20 s. It succeeds only when each side has some peer
// with hole > 0.
bool holesOpen(LoopClient& a, LoopClient& b, unsigned short& toB) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        bool open = false;
        a.on([&] {
            for (auto& [idx, peer] : a.client->resps) {
                if (peer->hole > 0) {
                    // If several peers qualify, the last one visited sets toB.
                    toB = peer->resp.inID;
                    open = true;
                }
            }
        });
        bool back = false;
        b.on([&] {
            for (auto& [idx, peer] : b.client->resps) back = back || peer->hole > 0;
        });
        if (open && back) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

int main() {
    try {
        // Listening on port 0 lets the process choose its port; port("udp") then reads it back.
        hxtest::RelayProcess server(HX_RENDEZVOUS_PATH, "", {"--listen", "127.0.0.1:0"});
        const udp::endpoint serverEp(asio::ip::make_address_v4("127.0.0.1"), server.port("udp"));
        // Declared after server, so both clients are destroyed before the relay process.
        LoopClient a("127.0.0.1", serverEp, "bench-a");
        LoopClient b("127.0.0.2", serverEp, "bench-b");
        unsigned short toB = 0;
        if (!holesOpen(a, b, toB)) {
            std::fprintf(stderr, "p2p bench: the holes did not open\n");
            return 1;
        }
        // Runs while both client loops are alive, so all three figures are taken under the same
        // host load.
        const double bare = bareUdp();
        const double plain = p2p(a, b, toB, false);
        const double kcp = p2p(a, b, toB, true);
        std::printf("P2P messages of %d bytes per second (window %llu), one host:\n", kSize,
                    static_cast<unsigned long long>(kWindow));
        std::printf("  bare UDP socket pair : %12.0f\n", bare);
        std::printf("  p2p plain            : %12.0f  ratio %.2f\n", plain, plain / bare);
        std::printf("  p2p KCP              : %12.0f  ratio %.2f\n", kcp, kcp / bare);
        const auto counters = server.command({{"command", "counters"}});
        std::printf("  relayed by the server: %llu\n",
                    static_cast<unsigned long long>(counters.value("relayed", uint64_t(0))));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "p2p bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
