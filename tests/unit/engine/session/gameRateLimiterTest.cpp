// The tunnel transports' limiter over the game's buckets from the registry.
#include "engine/session/gameRateLimiter.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "engine/config/config_manager_agg.h"
#include "engine/ratelimit/rateLimiterHandler.h"
#include "engine/ratelimit/rateLimiterManager.h"
#include "engine/ratelimit/tokenBucket.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/config/logCapture.h"

namespace hxproxy {
namespace {

// IP protocol numbers given to init as the flow's transport: 6 for TCP, 17 for UDP.
constexpr uint32_t kTcp = 6;
constexpr uint32_t kUdp = 17;

// Builds a zero-filled buffer of `size` payload bytes with 64 bytes of headroom in front; only its
// length matters to the limiter calls below.
BufferPtr makeBuffer(size_t size) {
    BufferPtr buffer = BufferAllocated::create(size + 64, 0);
    buffer->init_headroom(64);
    std::memset(buffer->write_alloc(size), 0, size);
    return buffer;
}

class GameRateLimiterTest : public hxtest::LogCapture {
protected:
    void TearDown() override {
        // Clears the registry so that a game parsed in one test does not hand its manager to the
        // next test.
        ConfigManagerAgg::instance()->clearGames();
        LogCapture::TearDown();
    }
    // True when no wait of a handler is pending.
    bool idle() {
        // restart is needed because an earlier poll may have left the context stopped; poll
        // returns how many handlers ran, so zero plus a stopped context means nothing was queued.
        m_io.restart();
        return m_io.poll() == 0 && m_io.stopped();
    }

    boost::asio::io_context m_io;
};

TEST_F(GameRateLimiterTest, GameFromTheRegistry) {
    auto* registry = ConfigManagerAgg::instance();
    // Game 7 gets an upload limit of 100; the assertions below treat it as 100 KiB per second, so
    // the first 100 KiB upload fits.
    ASSERT_TRUE(registry->parse(hxtest::startDocument(7, "DEBUG", R"(, "total_up_rate_limit": 100)")));
    log()->setLevel(NuvixLog::parseLevel("DEBUG"));

    auto limited = std::make_shared<RateLimiterHandler>();
    // No callbacks here, and this test never runs the context, so no refused buffer is ever
    // delivered later.
    limited->init(m_io, gameRateLimiterManager(7), kUdp, nullptr, nullptr);
    EXPECT_TRUE(limited->limitUpload(makeBuffer(100 * 1024)));
    // Another flow of the game empties the bucket they share.
    auto up = registry->getRateLimiterManager(7)->getUpBucket();
    ASSERT_TRUE(up);
    // Draining the registry's bucket refuses the handler's next upload, which shows that both use
    // the same bucket object.
    ASSERT_TRUE(up->tryConsume(up->tokens()));
    EXPECT_FALSE(limited->limitUpload(makeBuffer(50 * 1024))) << "half a second's worth";
    EXPECT_TRUE(limited->limitDownload(50 * 1024 * 1024, makeBuffer(1400))) << "download is not limited";

    // Game 8 has no upload limit, so every call must pass at once; the callbacks FAIL if anything
    // is deferred instead.
    ASSERT_TRUE(registry->parse(hxtest::startDocument(8, "DEBUG")));
    log()->setLevel(NuvixLog::parseLevel("DEBUG"));
    auto unlimited = std::make_shared<RateLimiterHandler>();
    unlimited->init(
        m_io, gameRateLimiterManager(8), kTcp, [](BufferPtr) { FAIL(); }, [](BufferPtr) { FAIL(); });
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(unlimited->limitUpload(makeBuffer(64 * 1024)));
        EXPECT_TRUE(unlimited->limitDownload(64 * 1024, makeBuffer(16)));
    }
    EXPECT_EQ(count("get rate limiter manager failed"), 0u);
    // The shared bucket is still empty, yet a zero-length upload passes.
    EXPECT_TRUE(limited->limitUpload(makeBuffer(0))) << "zero bytes cost nothing";
}

// Game 42 is never parsed, so the lookup finds no manager.
TEST_F(GameRateLimiterTest, GameWithoutManagerLogsOnceAndLimitsNothing) {
    ConfigManagerAgg::instance()->clearGames();
    auto handler = std::make_shared<RateLimiterHandler>();
    handler->init(
        m_io, gameRateLimiterManager(42), kTcp, [](BufferPtr) { FAIL(); }, [](BufferPtr) { FAIL(); });
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(handler->limitUpload(makeBuffer(1 << 20)));
        EXPECT_TRUE(handler->limitDownload(1 << 20, makeBuffer(16)));
    }
    // The lookup runs once, and none of the twenty unlimited calls adds another error line.
    EXPECT_EQ(errorMessages(), (std::vector<std::string>{"get rate limiter manager failed, gameid:42"}));
    // None of those calls left a timer or wait queued.
    EXPECT_TRUE(idle());
}

}  // namespace
}  // namespace hxproxy
