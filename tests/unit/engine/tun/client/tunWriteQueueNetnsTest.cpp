// Writes into a real TUN device that takes no more: the kernel holds what
// was written (an ingress redirect into a slow token bucket) and the
// device's send buffer is small, so the device reports itself full as a
// busy utun does. The loop must not wait on it: packets queue, the queue's
// overflow is dropped and counted, and the queue drains in order once the
// device takes packets again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tun/client/frameInit.h"
#include "engine/tun/client/tunIO.h"
#include "engine/tun/client/tunWrapAsioStream.h"
#include "engine/tun/mac/utun.h"
#include "tests/support/command.h"
#include "tests/support/icmpEcho.h"
#include "tests/support/netns.h"

namespace hxproxy {
namespace {

constexpr uint16_t kPort = 5099;
constexpr size_t kQueueLimit = 8;
constexpr int kPackets = 24;

struct NoReads {
    std::vector<uint32_t> errors;
    bool tun_read_copies() const { return true; }
    void tun_read_borrow(const BufferPtr&) {}
    void tun_read_handler(BufferPtr) {}
    void tun_error_handler(uint32_t code, const std::string&) { errors.push_back(code); }
};

using IO = TunIO<NoReads*, TunPacketFrom, TunWrapAsioStream>;

// 10.77.0.9 -> 10.77.0.1:kPort, the sequence number first in a 1000-byte payload.
BufferPtr datagram(uint32_t seq) {
    std::vector<uint8_t> p(20 + 8 + 1000, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    inet_pton(AF_INET, "10.77.0.9", &p[12]);
    inet_pton(AF_INET, "10.77.0.1", &p[16]);
    const uint16_t sum = htons(hxtest::inetChecksum(p.data(), 20));
    std::memcpy(&p[10], &sum, 2);
    p[20] = 0x04;  // source port 1234
    p[21] = 0xd2;
    p[22] = kPort >> 8;
    p[23] = kPort & 0xff;
    p[24] = static_cast<uint8_t>((p.size() - 20) >> 8);
    p[25] = static_cast<uint8_t>(p.size() - 20);
    std::memcpy(&p[28], &seq, sizeof seq);  // UDP checksum stays 0: none
    BufferPtr buf = BufferAllocated::create(2048, 0);
    buf->init_headroom(64);
    buf->write(p.data(), p.size());
    return buf;
}

class TunWriteQueueNetns : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        ns = &addNamespace();
        ns->run([&] {
            const int fd = TunMac::UTun::open_any(name);
            ASSERT_GE(fd, 0);
            int sndbuf = 4000;  // a few packets in flight and the device is full
            ASSERT_EQ(ioctl(fd, TUNSETSNDBUF, &sndbuf), 0);
            persist->save_state(std::make_unique<ScopedAsioStream>(ioc, fd), TunProp::State::Ptr());
            receiver = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            int big = 1 << 20;
            setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        });
        ASSERT_FALSE(name.empty());
        ns->exec({"ip", "addr", "add", "10.77.0.1/24", "dev", name});
        ns->exec({"ip", "link", "set", name, "up"});
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    void TearDown() override {
        if (io) io->stop();
        ioc.poll();
        io.reset();
        persist.reset();
        if (receiver >= 0) close(receiver);
        NetnsTest::TearDown();
    }
    // The kernel's own answers when it lacks a queueing discipline, a
    // classifier or an action.
    static bool kernelLacksTcModule(const std::string& tcOutput) {
        for (const char* answer :
             {"Specified qdisc kind is unknown", "TC classifier not found", "Failed to load TC action module"})
            if (tcOutput.find(answer) != std::string::npos) return true;
        return false;
    }
    // What the device takes is held in a slow token bucket behind a veth.
    // Returns tc's answer when the kernel lacks what that needs, else empty;
    // any other failure of the commands is the test's own and is thrown.
    std::string holdWrites() {
        try {
            hxtest::runChecked({"ip", "netns", "exec", ns->name(), "ip", "link", "add", "qa", "type", "veth",
                                "peer", "name", "qb"});
            ns->exec({"ip", "link", "set", "qa", "up"});
            ns->exec({"ip", "link", "set", "qb", "up"});
            hxtest::runChecked({"ip", "netns", "exec", ns->name(), "tc", "qdisc", "add", "dev", "qa", "root",
                                "tbf", "rate", "8kbit", "burst", "1600", "limit", "1000000"});
            hxtest::runChecked({"ip", "netns", "exec", ns->name(), "tc", "qdisc", "add", "dev", name,
                                "handle", "ffff:", "ingress"});
            hxtest::runChecked({"ip", "netns", "exec", ns->name(), "tc", "filter", "add", "dev", name,
                                "parent", "ffff:", "protocol", "all", "u32", "match", "u32", "0", "0",
                                "action", "mirred", "egress", "redirect", "dev", "qa"});
        } catch (const std::runtime_error& e) {
            if (!kernelLacksTcModule(e.what())) throw;
            return e.what();
        }
        return {};
    }
    // Packets go to the stack again; the held ones are let go.
    void releaseWrites() {
        ns->exec({"tc", "qdisc", "del", "dev", name, "ingress"});
        ns->exec({"tc", "qdisc", "del", "dev", "qa", "root"});
    }
    std::vector<uint32_t> received() {
        std::vector<uint32_t> seqs;
        uint8_t data[2048];
        ssize_t n;
        while ((n = recv(receiver, data, sizeof data, 0)) >= 4) {
            uint32_t seq;
            std::memcpy(&seq, data, sizeof seq);
            seqs.push_back(seq);
        }
        return seqs;
    }

    hxtest::NetNamespace* ns = nullptr;
    boost::asio::io_context ioc;
    std::string name;
    TunPersist::Ptr persist{new TunPersist(false, false, nullptr)};
    int receiver = -1;
    NoReads handler;
    SessionStats::Ptr stats{new SessionStats()};
    IO::Ptr io;
    TunWrapAsioStream* stream = nullptr;
};

TEST_F(TunWriteQueueNetns, FullDeviceQueuesDropsNewestAndDrainsInOrder) {
    const std::string lacking = holdWrites();
    if (!lacking.empty()) GTEST_SKIP() << "the kernel lacks tbf, ingress, u32 or mirred: " << lacking;
    auto owned = std::make_unique<TunWrapAsioStream>(persist, kQueueLimit);
    stream = owned.get();
    io.reset(new IO(name, std::move(owned), true, true, &handler, frame_init(true, 1500, 65535, true), 6, stats));

    std::vector<bool> accepted;
    for (uint32_t seq = 0; seq < kPackets; ++seq) accepted.push_back(io->write(*datagram(seq)));
    // Every write came back; the loop goes on while the device is full.
    bool ran = false;
    boost::asio::post(ioc, [&] { ran = true; });
    ioc.poll();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(handler.errors.empty());

    // The device took a few, the queue the next kQueueLimit, the rest dropped.
    const uint64_t drops = stats->get_stat(SessionStats::DEVICE_WRITE_DROPS);
    ASSERT_GT(drops, 0u);
    EXPECT_EQ(stream->write_drops(), drops);
    EXPECT_EQ(stream->write_queued(), kQueueLimit);
    const uint32_t firstDropped = kPackets - static_cast<uint32_t>(drops);
    ASSERT_GT(firstDropped, kQueueLimit);
    const uint32_t firstQueued = firstDropped - kQueueLimit;
    for (uint32_t seq = 0; seq < kPackets; ++seq) EXPECT_EQ(accepted[seq], seq < firstDropped) << seq;
    EXPECT_EQ(stats->get_stat(SessionStats::DEVICE_PACKETS_WRITTEN), firstDropped);

    releaseWrites();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stream->write_queued() > 0 && std::chrono::steady_clock::now() < deadline)
        ioc.run_one_for(std::chrono::milliseconds(50));
    ASSERT_EQ(stream->write_queued(), 0u);

    // Afterwards a write goes straight to the device again.
    EXPECT_TRUE(io->write(*datagram(1000)));
    EXPECT_EQ(stream->write_queued(), 0u);

    std::vector<uint32_t> got;
    while (got.size() < kQueueLimit + 1 && std::chrono::steady_clock::now() < deadline) {
        for (uint32_t seq : received())
            if (seq >= firstQueued) got.push_back(seq);  // the held ones may or may not come
        usleep(10000);
    }
    std::vector<uint32_t> want;
    for (uint32_t seq = firstQueued; seq < firstDropped; ++seq) want.push_back(seq);
    want.push_back(1000);
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace hxproxy
