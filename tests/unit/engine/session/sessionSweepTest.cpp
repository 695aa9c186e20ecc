// An owner's one-second sweep in virtual time: the engine timer raises the
// tick counter and stops idle sessions, then removes them after the grace.
// And how an owner's table keyed by output numbers treats a number reused.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "engine/common/asioTimer.h"
#include "engine/session/handleKeyedSessions.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace {

using namespace std::chrono_literals;
using hxproxy::Session;
using hxtest::endpointOf;

// The sweep every flow owner runs, as the owners' contract with the session
// describes it.
class SweepingOwner {
public:
    explicit SweepingOwner(boost::asio::io_context& io) : m_timer(std::make_shared<hxproxy::AsioTimer>(io)) {
        m_timer->async_cycle_wait_times(hxproxy::TimeType(1024), [this] {
            ++hxproxy::tickTockCounts;
            sweep();
        });
    }
    ~SweepingOwner() {
        m_timer->setStopped(true);
        m_timer->cancel();
    }

    void add(int key, std::shared_ptr<Session> session) { m_sessions[key] = std::move(session); }
    bool has(int key) const { return m_sessions.count(key) != 0; }

    std::map<std::string, uint64_t> receivedByTag;

private:
    void sweep() {
        const uint64_t now = hxproxy::tickTockCounts;
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            Session& session = *it->second;
            if (!session.isTimeout(now)) {
                ++it;
            } else if (!session.isClosed()) {
                session.stop();
                ++it;
            } else {
                session.printStats();
                receivedByTag[session.getOutTag()] += session.getRecvBytes();
                session.release();
                it = m_sessions.erase(it);
            }
        }
    }

    std::shared_ptr<hxproxy::AsioTimer> m_timer;
    std::map<int, std::shared_ptr<Session>> m_sessions;
};

class SessionSweepTest : public hxtest::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        hxproxy::AsioClock::setManual(true);
    }
    void TearDown() override {
        hxproxy::AsioClock::setManual(false);
        SessionFixture::TearDown();
    }

    // Moves virtual time on by whole seconds, letting the timer fire each.
    void runSecondsUntil(uint64_t tick) {
        while (hxproxy::tickTockCounts < tick) {
            const uint64_t before = hxproxy::tickTockCounts;
            hxproxy::AsioClock::advance(hxproxy::TimeType(1024));
            hxtest::runIoUntil(*m_io, [&] { return hxproxy::tickTockCounts != before; }, 10s, 50ms);

            ASSERT_GT(hxproxy::tickTockCounts, before) << "the one-second timer did not fire";
        }
    }
};

TEST_F(SessionSweepTest, IdleFlowIsStoppedThenRemovedAfterTheGrace) {
    SweepingOwner owner(*m_io);
    auto udp = makeFlow(endpointOf("198.51.100.7", 4000, 17, "tunnel"), "tunnel");
    udp.output->deliver("12345");
    owner.add(1, udp.session);
    // A TCP flow that never times out goes at the first sweep after its
    // transport stopped it.
    auto tcp = makeFlow(endpointOf("198.51.100.8", 443, 6, "local"), "local");
    owner.add(2, tcp.session);

    runSecondsUntil(kStart + 20);
    EXPECT_TRUE(owner.has(2));
    tcp.session->stop();
    runSecondsUntil(kStart + 21);
    EXPECT_FALSE(owner.has(2));
    EXPECT_EQ(tcp.output->closes, 1);

    runSecondsUntil(kStart + 185);
    EXPECT_FALSE(udp.session->isClosed());
    runSecondsUntil(kStart + 186);
    EXPECT_TRUE(udp.session->isClosed());
    EXPECT_EQ(udp.output->cancels, 1);
    runSecondsUntil(kStart + 195);
    EXPECT_TRUE(owner.has(1));
    EXPECT_EQ(udp.output->closes, 0);
    runSecondsUntil(kStart + 196);
    EXPECT_FALSE(owner.has(1));
    EXPECT_EQ(udp.output->closes, 1);
    EXPECT_FALSE(udp.session->getInput());
    EXPECT_EQ(owner.receivedByTag["tunnel"], 5u);
    EXPECT_EQ(owner.receivedByTag["local"], 0u);
}

// An owner files its flows by their output's number. When a new flow's output
// takes a number under which an older flow is filed, the older one gives it
// up for good only if the number was really its own.
TEST_F(SessionSweepTest, AnOlderFlowIsFiledAgainOnlyWhenItsOutputMoved) {
    struct Case {
        const char* name;
        int olderHandle;  // what the older flow's output reports now
        bool olderStopped;
        bool otherOnNewHandle;  // a third session already holds that number
        bool refiled;
        uint64_t filedAt;
    } cases[] = {
        {"moved to a free number", 9, false, false, true, 9},
        {"moved to a taken number", 9, false, true, true, uint64_t{1} << 32},
        {"number handed out again after its socket closed", -1, false, false, false, 0},
        {"still reports the number (an echo's address)", 7, false, false, false, 0},
        {"moved, but its flow was stopped", 9, true, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<uint64_t, std::shared_ptr<Session>> table;
        uint64_t nextOwnKey = uint64_t{1} << 32;
        auto older = makeFlow(endpointOf("198.51.100.7", 4000, 17, "tunnel"));
        auto other = makeFlow(endpointOf("198.51.100.8", 4000, 17, "tunnel"));
        if (c.otherOnNewHandle) table[9] = other.session;
        older.output->setNativeHandle(c.olderHandle);
        if (c.olderStopped) older.session->stop();
        EXPECT_EQ(hxproxy::refileMovedSession(table, 7, older.session, nextOwnKey), c.refiled);
        if (c.refiled) {
            ASSERT_EQ(table.count(c.filedAt), 1u);
            EXPECT_EQ(table[c.filedAt], older.session);
        }
        EXPECT_EQ(table.size(), (c.otherOnNewHandle ? 1u : 0u) + (c.refiled ? 1u : 0u));
        if (c.otherOnNewHandle) EXPECT_EQ(table[9], other.session) << "the holder of the number stays";
    }
}

}  // namespace
