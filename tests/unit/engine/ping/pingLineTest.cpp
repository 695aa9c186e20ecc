// The TCP and UDP lines the network detection drives: their reports through
// the line callback, the protect consent and the cellular binding.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/ping/tcpPing.h"
#include "engine/ping/udpPing.h"
#include "platform/netif/netif.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/ping/echoPeers.h"
#include "tests/unit/engine/ping/loopThread.h"

namespace {

using hxtest::waitFor;
using proxyPing::PINGCALLBACKTYPE;
using proxyPing::PINGTYPE;

// Collects every report a line makes through its callback, under the mutex, because the line calls
// back on the loop thread while the test thread counts. A protect request is stored with the line
// id instead of its value, so a test can see which line asked. The consent flag is what every call
// returns, and so it is the answer to the protect request.
struct Reports {
    std::mutex mutex;
    std::vector<std::pair<PINGCALLBACKTYPE, int>> all;
    bool consent = true;
    // The lambda captures this, so the Reports must outlive the line's last callback.
    proxyPing::LineCallback callback() {
        return [this](int id, PINGCALLBACKTYPE type, PINGTYPE, int value) {
            std::lock_guard<std::mutex> lock(mutex);
            all.emplace_back(type, type == proxyPing::PING_CALLBACK_PROTECT ? id : value);
            return consent;
        };
    }
    size_t count(PINGCALLBACKTYPE type) {
        std::lock_guard<std::mutex> lock(mutex);
        return size_t(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.first == type; }));
    }
};

// The clock is manual for the whole test, so a time-out fires only on advance(). TearDown destroys
// the loop before it returns the clock to real time, so no handler is left running on the loop
// when the clock changes mode.
class PingLineTest : public ::testing::Test {
protected:
    void SetUp() override { hxproxy::AsioClock::setManual(true); }
    void TearDown() override {
        loop.reset();
        hxproxy::AsioClock::setManual(false);
    }
    // Built with the fixture, so the loop thread already runs before SetUp makes the clock manual.
    std::unique_ptr<hxtest::LoopThread> loop = std::make_unique<hxtest::LoopThread>();
};

TEST_F(PingLineTest, TcpLineAsksConsentThenReportsTheConnect) {
    hxtest::TcpEchoPeer peer(hxtest::EchoMode::silent);
    Reports reports;
    auto line = std::make_shared<proxyPing::TcpPing>();
    loop->call([&] {
        line->init(loop->io, "127.0.0.1", peer.port, 42, proxyPing::PING_TYPE_TCP, reports.callback());
        return line->start();
    });
    // The silent peer accepts the connect but never writes, so this success comes from the connect
    // alone.
    ASSERT_TRUE(waitFor([&] { return reports.count(proxyPing::PING_CALLBACK_SUCCESS) == 1; }));
    EXPECT_EQ(reports.count(proxyPing::PING_CALLBACK_PROTECT), 1u);
    // The first report is the protect request, and it carries the line id given to init.
    EXPECT_EQ(reports.all.front().second, 42);
    // The line stopped itself: its time-out reports nothing.
    hxproxy::AsioClock::advance(hxproxy::TimeType(600));
    // Gives the loop thread time to run any handler the advance made due before the reports are
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(reports.all.size(), 2u);
}

// A false answer to the protect request ends the line. The peer sees no connection, and even past
// the time-out the protect request stays the only report.
TEST_F(PingLineTest, RefusedSocketStopsTheLineBeforeItStarts) {
    hxtest::TcpEchoPeer peer(hxtest::EchoMode::silent);
    Reports reports;
    reports.consent = false;
    auto line = std::make_shared<proxyPing::TcpPing>();
    loop->call([&] {
        line->init(loop->io, "127.0.0.1", peer.port, 1, proxyPing::PING_TYPE_TCP, reports.callback());
        return line->start();
    });
    hxproxy::AsioClock::advance(hxproxy::TimeType(600));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reports.all.size(), 1u);
    EXPECT_EQ(peer.connections, 0);
}

// Two UDP lines, one per peer; the silent peer only counts the requests it receives.
TEST_F(PingLineTest, UdpLineTakesAnyReplyAsSuccessAndAnUnansweredOneReportsNothing) {
    hxtest::UdpEchoPeer answering(hxtest::EchoMode::echo);
    hxtest::UdpEchoPeer silent(hxtest::EchoMode::silent);
    Reports answered, unanswered;
    auto a = std::make_shared<proxyPing::UdpPing>();
    auto s = std::make_shared<proxyPing::UdpPing>();
    loop->call([&] {
        a->init(loop->io, "127.0.0.1", answering.ports[0], 1, proxyPing::PING_TYPE_UDP, answered.callback());
        s->init(loop->io, "127.0.0.1", silent.ports[0], 2, proxyPing::PING_TYPE_UDP, unanswered.callback());
        a->start();
        return s->start();
    });
    ASSERT_TRUE(waitFor([&] { return answered.count(proxyPing::PING_CALLBACK_SUCCESS) == 1; }));
    // Waits until the silent line has really sent, so its empty record cannot come from a line
    // that never started.
    ASSERT_TRUE(waitFor([&] { return silent.requests == 1; }));
    // The clock never advances here, so the silent line's time-out is still pending when it is
    // stopped. The stop itself must add no report, and the empty record shows that this line made
    // no protect request either.
    loop->call([&] {
        a->stop();
        s->stop();
        return 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(unanswered.all.empty());
}

}  // namespace
