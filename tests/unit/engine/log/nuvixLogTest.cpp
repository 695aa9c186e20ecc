/*
 * Exercises the process-wide NuvixLog singleton through its HXLOG_* macros. A capturing sink
 * passed to init collects each formatted line into a vector. The tests check level parsing and
 * filtering, the line layout, truncation, init counting, and failure when the logger name is
 * already registered. Every test starts and ends with shutdown, because the singleton outlives
 * each fixture and state left by one test would otherwise leak into the next.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "engine/log/nuvixLog.h"

namespace hxproxy {
namespace {

class NuvixLogTest : public ::testing::Test {
protected:
    // Shutdown runs before each test so the singleton starts with no logger and a zero init count,
    // whatever an earlier test left.
    void SetUp() override {
        log = Singleton<NuvixLog>::instance();
        log->shutdown();
    }
    void TearDown() override { log->shutdown(); }

    void initCapturing() {
        // The sink captures this fixture; TearDown's shutdown drops the logger before the lines
        // vector goes away.
        log->init([this](const std::string& line) { lines.push_back(line); });
    }

    NuvixLog* log = nullptr;
    std::vector<std::string> lines;
};

// The expected codes show the parse is case-sensitive: lowercase and empty names fall back to 2,
// the INFO code, while TRACE shares DEBUG's 1 and both ERR and FATAL share ERROR's 4.
TEST(NuvixLogLevels, ParseLevelNames) {
    struct Case {
        const char* name;
        int level;
    } cases[] = {{"TRACE", 1}, {"DEBUG", 1}, {"INFO", 2},  {"WARN", 3}, {"ERROR", 4},
                 {"ERR", 4},   {"FATAL", 4}, {"trace", 2}, {"", 2},     {"warn", 2}};
    for (const auto& c : cases) EXPECT_EQ(NuvixLog::parseLevel(c.name), c.level) << c.name;
}

// Before any init the level reads as 2 and an error-level message is dropped instead of reaching a
// sink.
TEST_F(NuvixLogTest, CallsBeforeInitDoNothing) {
    EXPECT_EQ(log->getLevel(), 2);
    EXPECT_FALSE(log->hasLogger());
    HXLOG_ERROR("dropped %d", 1);
    EXPECT_TRUE(lines.empty());
}

TEST_F(NuvixLogTest, LineEndsWithMessageAndNewline) {
    initCapturing();
    HXLOG_INFO("hello %s %d", "world", 42);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_NE(line.find("[proxy]"), std::string::npos) << line;
    EXPECT_NE(line.find("[info]"), std::string::npos) << line;
    const std::string tail = "hello world 42\n";
    // Guards the substr below, which would throw out_of_range if the line were shorter than the
    // tail.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST_F(NuvixLogTest, LevelFiltersLines) {
    initCapturing();
    log->setLevel(NuvixLog::parseLevel("WARN"));
    EXPECT_EQ(log->getLevel(), 3);
    HXLOG_INFO("not delivered");
    EXPECT_TRUE(lines.empty());
    HXLOG_WARN("delivered");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[warning]"), std::string::npos);
}

// A 5000-character argument must arrive as exactly 4095 characters plus the newline; the second
// check proves no run of 4096 survives.
TEST_F(NuvixLogTest, LongMessageIsCutAt4095Characters) {
    initCapturing();
    std::string big(5000, 'x');
    HXLOG_ERROR("%s", big.c_str());
    ASSERT_EQ(lines.size(), 1u);
    const std::string tail = std::string(4095, 'x') + "\n";
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
    EXPECT_EQ(lines[0].find(std::string(4096, 'x')), std::string::npos);
}

// init is counted: a second call only raises the count to 2 and keeps the first sink, and shutdown
// resets the count to 0 so a later init builds a new logger.
TEST_F(NuvixLogTest, InitCountsAndShutdownAllowsFreshLogger) {
    initCapturing();
    log->init([](const std::string&) {});
    EXPECT_EQ(log->initCount(), 2);
    HXLOG_INFO("first");
    EXPECT_EQ(lines.size(), 1u);  // the second init created no logger
    log->shutdown();
    EXPECT_EQ(log->initCount(), 0);
    EXPECT_FALSE(log->hasLogger());
    HXLOG_INFO("dropped");
    EXPECT_EQ(lines.size(), 1u);
    initCapturing();
    EXPECT_TRUE(log->hasLogger());
    HXLOG_INFO("second");
    EXPECT_EQ(lines.size(), 2u);
}

// shutdown keeps the level that was set (4), but the next init resets it to 2.
TEST_F(NuvixLogTest, ReinitResetsLevelToInfo) {
    initCapturing();
    log->setLevel(4);
    log->shutdown();
    EXPECT_EQ(log->getLevel(), 4);
    initCapturing();
    EXPECT_EQ(log->getLevel(), 2);
}

// Registering another logger named "proxy" first makes init fail: the failure is printed on
// stdout, the count still rises to 1, and no logger is left to deliver messages.
TEST_F(NuvixLogTest, DuplicateLoggerNameFailsCleanly) {
    auto other = std::make_shared<spdlog::logger>("proxy");
    spdlog::register_logger(other);
    testing::internal::CaptureStdout();
    initCapturing();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Log init failed: "), std::string::npos);
    EXPECT_FALSE(log->hasLogger());
    EXPECT_EQ(log->initCount(), 1);
    HXLOG_ERROR("dropped");
    EXPECT_TRUE(lines.empty());
}

// The formatted text is cut at the first NUL, so the part after '\0' never reaches the sink.
TEST_F(NuvixLogTest, EmbeddedNulCutsLine) {
    initCapturing();
    HXLOG_INFO("before%cafter", '\0');
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("after"), std::string::npos);
    EXPECT_NE(lines[0].find("before"), std::string::npos);
}

}  // namespace
}  // namespace hxproxy
