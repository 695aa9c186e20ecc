/*
 * Tests the rate limiter handler, which lets a buffer through when its direction's token bucket
 * can pay and otherwise holds or drops it. Time is virtual: AsioClock runs by hand, the buckets'
 * clock is derived from its ticks, and held buffers come back through a timer on m_io that
 * retryOnce advances and runs. A TCP flow with callbacks queues refused buffers in order and hands
 * them to its upload or download callback later; a UDP flow or one without callbacks drops them.
 * stop releases what is held and ends the retries.
 */
#include "engine/ratelimit/rateLimiterHandler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/ratelimit/rateLimiterManager.h"
#include "tests/unit/engine/config/logCapture.h"

namespace hxproxy {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kTcp = 6;
constexpr uint32_t kUdp = 17;
// Retry period in ticks; at 1024 ticks a second, 15.625 ms.
constexpr int64_t kRetryTicks = 16;

// 64 bytes of headroom ahead of size bytes set to fill.
BufferPtr makeBuffer(size_t size, uint8_t fill = 0) {
    BufferPtr buffer = BufferAllocated::create(size + 64, 0);
    buffer->init_headroom(64);
    std::memset(buffer->write_alloc(size), fill, size);
    return buffer;
}

// The buckets' clock follows the engine's manual clock, so the refills and
// the retry timer see one virtual time.
TokenBucket::Clock followAsioClock() {
    return [] {
        const int64_t ticks = AsioClock::now().time_since_epoch().count();
        // A tick is 1/1024 s, 976562.5 ns = 1953125/2; multiplying first keeps integers, so 1024
        // ticks give exactly 1e9 ns.
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks * 1953125 / 2));
    };
}

double secondsOf(int64_t ticks) {
    return static_cast<double>(ticks) / 1024.0;
}

class RateLimiterHandlerTest : public hxtest::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        AsioClock::setManual(true);
    }
    void TearDown() override {
        AsioClock::setManual(false);
        LogCapture::TearDown();
    }

    std::shared_ptr<RateLimiterManager> manager(uint32_t up, uint32_t down, uint32_t capacity) {
        // configure takes rates in KiB/s: 100 gives the 102400 B/s the tests expect.
        auto m = std::make_shared<RateLimiterManager>(followAsioClock());
        m->configure(up, down, capacity);
        return m;
    }
    static int64_t now() { return AsioClock::now().time_since_epoch().count(); }

    // Moves virtual time on by one retry period and runs what became due:
    // false when nothing was waiting.
    bool retryOnce() {
        AsioClock::advance(TimeType(kRetryTicks));
        // A context stops when it runs out of work and stays stopped until restart.
        m_io.restart();
        return m_io.run_one_for(std::chrono::seconds(10)) == 1;
    }
    // True when no wait of the handler is pending.
    bool idle() {
        m_io.restart();
        // Nothing ran and no work is left, so no timer of the handler is armed.
        return m_io.poll() == 0 && m_io.stopped();
    }

    boost::asio::io_context m_io;
};

// 2 MiB as 1400-byte buffers whose bytes count up, so order and completeness
// show in the bytes that reach the wire.
std::vector<BufferPtr> stream(size_t total, size_t piece) {
    std::vector<BufferPtr> out;
    size_t at = 0;
    while (at < total) {
        const size_t n = std::min(piece, total - at);
        BufferPtr b = makeBuffer(n);
        // The byte at offset i is (i*7 + i/251) cut to 8 bits, the formula sameBytes checks, so a
        // lost, repeated or reordered piece shows.
        for (size_t i = 0; i < n; ++i) (*b)[i] = static_cast<unsigned char>((at + i) * 7 + (at + i) / 251);
        out.push_back(std::move(b));
        at += n;
    }
    return out;
}

bool sameBytes(const std::vector<unsigned char>& wire, size_t total) {
    if (wire.size() != total) return false;
    for (size_t i = 0; i < total; ++i) {
        if (wire[i] != static_cast<unsigned char>(i * 7 + i / 251)) return false;
    }
    return true;
}

TEST_F(RateLimiterHandlerTest, UploadKeepsOrderAndHoldsTheRate) {
    constexpr size_t kTotal = 2 * 1024 * 1024;
    std::vector<unsigned char> wire;
    wire.reserve(kTotal);
    int64_t lastDelivery = 0;
    auto handler = std::make_shared<RateLimiterHandler>();
    handler->init(
        m_io, manager(100, 100, 4096), kTcp,
        [&](BufferPtr b) {
            wire.insert(wire.end(), b->c_data(), b->c_data_end());
            lastDelivery = now();
        },
        nullptr);

    const int64_t start = now();
    size_t passedAtOnce = 0;
    for (auto& b : stream(kTotal, 1400)) {
        // True means the caller sends it; false means the handler kept it.
        if (handler->limitUpload(b)) {
            wire.insert(wire.end(), b->c_data(), b->c_data_end());
            passedAtOnce += b->size();
        }
    }
    ASSERT_GT(passedAtOnce, 0u);
    ASSERT_LT(passedAtOnce, 4096u + 1);

    // 2 MiB at 102400 B/s takes 20.48 s, about 1311 retry periods, well under 4000; each retry
    // must find a due timer.
    for (int i = 0; i < 4000 && wire.size() < kTotal; ++i) ASSERT_TRUE(retryOnce());
    ASSERT_TRUE(sameBytes(wire, kTotal));
    EXPECT_TRUE(idle()) << "nothing is armed once the queue is empty";

    // Only the held part counts: bytes after the first burst over time to the last delivery.
    const double rate = (kTotal - passedAtOnce) / secondsOf(lastDelivery - start);
    EXPECT_NEAR(rate, 102400.0, 1024.0);
    EXPECT_EQ(handler.use_count(), 1) << "no retry holds the handler any more";
}

// A later buffer queues behind held ones even when the bucket could pay for it.
TEST_F(RateLimiterHandlerTest, LaterBufferWaitsBehindHeldOnesThoughTokensAreThere) {
    std::vector<uint8_t> order;
    auto handler = std::make_shared<RateLimiterHandler>();
    auto m = manager(100, 100, 4096);
    handler->init(
        m_io, m, kTcp, [&](BufferPtr b) { order.push_back((*b)[0]); }, nullptr);

    EXPECT_TRUE(handler->limitUpload(makeBuffer(3000, 1)));
    EXPECT_FALSE(handler->limitUpload(makeBuffer(3000, 2)));  // 1096 tokens left
    // 8 ticks refill about 800 bytes, giving about 1896 tokens, enough for 100.
    AsioClock::advance(TimeType(8));                          // refills ~800 without running the retry
    EXPECT_FALSE(handler->limitUpload(makeBuffer(100, 3)));
    EXPECT_GE(m->getUpBucket()->tokens(), 100u) << "the bucket could have paid";
    for (int i = 0; i < 10 && order.size() < 2; ++i) ASSERT_TRUE(retryOnce());
    // Buffer 1 passed at once to the caller, so the callback sees only 2 then 3.
    EXPECT_EQ(order, (std::vector<uint8_t>{2, 3}));
    EXPECT_TRUE(handler->limitUpload(makeBuffer(10, 4))) << "an empty queue lets tokens pass at once";
}

// The TCP tunnel's read loop: one read in flight, resumed by the download
// callback with the same buffer, emptied.
TEST_F(RateLimiterHandlerTest, DownloadResumesTheReadLoopAtTheRate) {
    constexpr size_t kTotal = 2 * 1024 * 1024;
    constexpr size_t kRead = 1400;
    size_t delivered = 0;
    int resumes = 0;
    int64_t lastDelivery = 0;
    auto handler = std::make_shared<RateLimiterHandler>();
    BufferPtr readBuffer = BufferAllocated::create(kRead, 0);

    // One read in flight: each pass refills the same buffer and, once refused, returns and leaves
    // resuming to the download callback.
    std::function<void(BufferPtr)> readLoop = [&](BufferPtr b) {
        while (delivered < kTotal) {
            const size_t n = std::min(kRead, kTotal - delivered);
            b->reset_size();
            b->write_alloc(n);
            delivered += n;
            lastDelivery = now();
            if (!handler->limitDownload(static_cast<int>(n), b)) return;
        }
    };
    handler->init(m_io, manager(100, 100, 4096), kTcp, nullptr, [&](BufferPtr b) {
        // The handler gives back the very buffer it held, emptied, for the next read.
        EXPECT_EQ(b, readBuffer);
        EXPECT_EQ(b->size(), 0u);
        ++resumes;
        readLoop(std::move(b));
    });

    const int64_t start = now();
    readLoop(readBuffer);
    const size_t firstBurst = delivered;
    for (int i = 0; i < 4000 && delivered < kTotal; ++i) ASSERT_TRUE(retryOnce());
    // The last read still has to be paid for before the loop would resume.
    while (retryOnce()) {
    }
    EXPECT_EQ(delivered, kTotal);
    // About 1498 reads make up 2 MiB; over 1000 resumes show the loop was paced by refusals.
    EXPECT_GT(resumes, 1000);
    const double rate = (kTotal - firstBurst) / secondsOf(lastDelivery - start);
    EXPECT_NEAR(rate, 102400.0, 1024.0);
}

TEST_F(RateLimiterHandlerTest, StopReleasesHeldBuffersAndNoCallbackRuns) {
    int calls = 0;
    auto handler = std::make_shared<RateLimiterHandler>();
    handler->init(
        m_io, manager(100, 100, 4096), kTcp, [&](BufferPtr) { ++calls; }, [&](BufferPtr) { ++calls; });
    std::vector<BufferPtr> held;
    // 4000 of 4096 upload tokens go, so each 1400-byte buffer after is held.
    EXPECT_TRUE(handler->limitUpload(makeBuffer(4000)));
    for (int i = 0; i < 5; ++i) {
        held.push_back(makeBuffer(1400));
        EXPECT_FALSE(handler->limitUpload(held.back()));
    }
    // The download bucket is separate and starts full too.
    EXPECT_TRUE(handler->limitDownload(4000, makeBuffer(10)));
    held.push_back(makeBuffer(1400));
    EXPECT_FALSE(handler->limitDownload(1400, held.back()));
    EXPECT_GT(handler.use_count(), 1) << "a pending retry holds the handler";

    handler->stop();
    for (const auto& b : held) EXPECT_EQ(b.use_count(), 1) << "the handler let go of what it held";
    // 200 periods are 3.125 s, 320000 bytes of refill, enough for every held buffer, yet none is
    // delivered.
    for (int i = 0; i < 200; ++i) {
        AsioClock::advance(TimeType(kRetryTicks));
        m_io.restart();
        m_io.poll();
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(idle());
    EXPECT_EQ(handler.use_count(), 1);
    EXPECT_TRUE(handler->limitUpload(makeBuffer(100000))) << "stopped: nothing is limited";
}

// The output closes from inside the callback (a write failed at once).
TEST_F(RateLimiterHandlerTest, StopFromInsideTheCallbackEndsTheRetry) {
    int calls = 0;
    auto handler = std::make_shared<RateLimiterHandler>();
    std::weak_ptr<RateLimiterHandler> weak = handler;
    handler->init(
        m_io, manager(100, 100, 4096), kTcp,
        [&calls, weak](BufferPtr) {
            ++calls;
            if (auto h = weak.lock()) h->stop();
        },
        nullptr);
    EXPECT_TRUE(handler->limitUpload(makeBuffer(4096)));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(handler->limitUpload(makeBuffer(100)));
    // One period refills 1600 tokens, enough for all three; the callback stops the handler after
    // the first, so calls stays 1.
    ASSERT_TRUE(retryOnce());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(idle());
    EXPECT_EQ(handler.use_count(), 1);
}

TEST_F(RateLimiterHandlerTest, WithoutCallbackRefusedMeansDroppedAndNothingWaits) {
    struct Case {
        const char* name;
        uint32_t protocol;
        bool giveCallbacks;
    } cases[] = {
        {"udp flow with callbacks given", kUdp, true},
        {"tcp flow without callbacks (stack flow)", kTcp, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        RateLimiterHandler::Callback cb = [&](BufferPtr) { ++calls; };
        auto handler = std::make_shared<RateLimiterHandler>();
        handler->init(m_io, manager(100, 100, 4096), c.protocol, c.giveCallbacks ? cb : nullptr,
                      c.giveCallbacks ? cb : nullptr);
        BufferPtr refusedUp = makeBuffer(3000);
        BufferPtr refusedDown = makeBuffer(3000);
        EXPECT_TRUE(handler->limitUpload(makeBuffer(3000)));
        EXPECT_FALSE(handler->limitUpload(refusedUp));
        EXPECT_TRUE(handler->limitDownload(3000, makeBuffer(3000)));
        EXPECT_FALSE(handler->limitDownload(3000, refusedDown));
        EXPECT_EQ(refusedUp.use_count(), 1);
        EXPECT_EQ(refusedDown.use_count(), 1);
        // A refused download buffer is left as given, not emptied.
        EXPECT_EQ(refusedDown->size(), 3000u);
        EXPECT_TRUE(idle()) << "no retry was armed";
        EXPECT_EQ(handler.use_count(), 1);
        // A second adds 102400 tokens, capped at 4096, so 3000 fits.
        AsioClock::advance(TimeType(1024));
        EXPECT_TRUE(handler->limitUpload(refusedUp)) << "offered again after a second, it passes";
        EXPECT_EQ(calls, 0);
        handler->stop();
    }
}

// A buffer larger than the bucket passes once the bucket is full; what it took
// beyond the capacity is paid back before anything else passes.
TEST_F(RateLimiterHandlerTest, BufferLargerThanTheBucketPassesWhenFullAndIsPaidBack) {
    // 4 KiB/s is 4.096 bytes per millisecond, capacity 4096.
    std::vector<int64_t> deliveries;
    auto handler = std::make_shared<RateLimiterHandler>();
    handler->init(
        m_io, manager(4, 4, 4096), kTcp, [&](BufferPtr) { deliveries.push_back(now()); }, nullptr);
    const int64_t start = now();
    // The full bucket of 4096 lets the 10000-byte buffer pass, leaving 5904 owed.
    EXPECT_TRUE(handler->limitUpload(makeBuffer(10000)));
    EXPECT_FALSE(handler->limitUpload(makeBuffer(10000)));
    EXPECT_FALSE(handler->limitUpload(makeBuffer(10)));
    for (int i = 0; i < 1000 && deliveries.size() < 2; ++i) ASSERT_TRUE(retryOnce());
    ASSERT_EQ(deliveries.size(), 2u);
    // 10000 bytes owed and refilled at 4.096 B/ms: about 2441 ms, within a retry period.
    EXPECT_NEAR(secondsOf(deliveries[0] - start), 2.441, 0.05);
    // The second big one ran into debt again: the small one waits for 5904 + 10 bytes.
    EXPECT_NEAR(secondsOf(deliveries[1] - deliveries[0]), 1.444, 0.05);

    // Without a callback it is the same rule, once, and then refusals.
    auto udp = std::make_shared<RateLimiterHandler>();
    udp->init(m_io, manager(4, 4, 4096), kUdp, nullptr, nullptr);
    EXPECT_TRUE(udp->limitDownload(9000, makeBuffer(9000)));
    EXPECT_FALSE(udp->limitDownload(9000, makeBuffer(9000)));
    AsioClock::advance(TimeType(1024));  // 4096 bytes in: 808 of the debt still owed
    EXPECT_FALSE(udp->limitDownload(1, makeBuffer(1)));
}

// Sub-millisecond steps need a finer clock than the engine's ticks.
TEST(RateLimiterHandlerBucket, JustEmptiedBucketAdmitsAfterAboutThreeMilliseconds) {
    // The manager's clock reads at, so time moves in microsecond steps.
    std::chrono::nanoseconds at = std::chrono::seconds(1000);
    auto m = std::make_shared<RateLimiterManager>([&] { return std::chrono::steady_clock::time_point(at); });
    m->configure(500, 500, 0);  // 512 bytes per millisecond
    boost::asio::io_context io;
    auto handler = std::make_shared<RateLimiterHandler>();
    handler->init(io, m, kUdp, nullptr, nullptr);
    // Spends the whole capacity, whatever configure chose for 0.
    ASSERT_TRUE(handler->limitUpload(makeBuffer(m->getUpBucket()->capacity())));
    EXPECT_FALSE(handler->limitUpload(makeBuffer(1500)));
    at += 900us;
    EXPECT_FALSE(handler->limitUpload(makeBuffer(1500))) << "within the millisecond nothing is added";
    at += 200us;  // 1.1 ms: 512 bytes
    EXPECT_FALSE(handler->limitUpload(makeBuffer(1500)));
    at += 500us;  // same millisecond as the last refill: nothing more
    EXPECT_EQ(m->getUpBucket()->tokens(), 512u);
    EXPECT_FALSE(handler->limitUpload(makeBuffer(1500)));
    at += 1400us;  // 3.0 ms
    EXPECT_TRUE(handler->limitUpload(makeBuffer(1500)));
    // Three whole milliseconds give 3*512 = 1536 tokens; 1536 - 1500 leaves 36.
    EXPECT_EQ(m->getUpBucket()->tokens(), 36u);
}

// Traced: capacity 0 with rates 1000/2000 gives 1024000, one second at 1000 KiB/s; a given 4096 is
// used as is, even at 1 KiB/s up, for both buckets.
TEST(RateLimiterHandlerBucket, CapacityOfTheGamesBuckets) {
    struct Case {
        uint32_t up, down, capacity;
        uint64_t expected;
    } cases[] = {
        {1000, 2000, 0, 1024000},
        {4096, 4096, 4096, 4096},
        {1, 4096, 4096, 4096},
        {100, 100, 4096, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.up) + "/" + std::to_string(c.down) + "/" + std::to_string(c.capacity));
        const std::chrono::steady_clock::time_point fixed(std::chrono::seconds(5));
        // A fixed clock refills nothing, so only the starting tokens are spent.
        auto m = std::make_shared<RateLimiterManager>([fixed] { return fixed; });
        m->configure(c.up, c.down, c.capacity);
        EXPECT_EQ(m->getUpBucket()->capacity(), c.expected);
        EXPECT_EQ(m->getDownBucket()->capacity(), c.expected);
        boost::asio::io_context io;
        auto handler = std::make_shared<RateLimiterHandler>();
        handler->init(io, m, kUdp, nullptr, nullptr);
        EXPECT_TRUE(handler->limitUpload(makeBuffer(c.expected))) << "a bucket starts full";
        EXPECT_FALSE(handler->limitUpload(makeBuffer(1)));
        // The given size is counted, not the buffer's: expected-1 then 1 empty the bucket exactly.
        EXPECT_TRUE(handler->limitDownload(static_cast<int>(c.expected - 1), makeBuffer(1)));
        EXPECT_TRUE(handler->limitDownload(1, makeBuffer(1)));
        EXPECT_FALSE(handler->limitDownload(1, makeBuffer(1)));
    }
}

}  // namespace
}  // namespace hxproxy
