// Fixture of the session suites: fresh statistics, client settings and game
// registry per test, the engine tick counter at a known value, and sessions
// wired to their transports the way owners wire them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <memory>
#include <string>

#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/management/sessionInfoManager.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {

// Gives each session test a clean process-wide state. SetUp empties the game registry, zeroes the
// client's session size, resets the session info manager and pins the engine tick counter at
// kStart. TearDown clears the same three singletons again before log capture ends. configureGame
// loads one game document into the registry. makeFlow builds a Session on the fixture's own
// io_context between a FakeInput and a FakeOutput, then hands the session back to both transports.
// Tests move the clock with setTick instead of waiting for real ticks.
class SessionFixture : public LogCapture {
protected:
    static constexpr uint64_t kStart = 1000;

    void SetUp() override {
        LogCapture::SetUp();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::ClientConfigure::instance()->m_sessionSize = 0;
        hxproxy::SessionInfoManager::instance()->reset();
        hxproxy::tickTockCounts = kStart;
        // A new io_context per test, so a handler left queued by one test is never run by the
        // next.
        m_io = boost::make_shared<boost::asio::io_context>();
    }
    void TearDown() override {
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::ClientConfigure::instance()->m_sessionSize = 0;
        hxproxy::SessionInfoManager::instance()->reset();
        LogCapture::TearDown();
    }

    static void setTick(uint64_t tick) { hxproxy::tickTockCounts = tick; }

    // A game whose session settings carry the TCP time-out and its switch.
    static void configureGame(uint32_t gameId, int tcpTimeout, bool enableTcpTimeout) {
        // Only the game id and the two time-out settings in customProfile's hxproxy_game_config
        // vary; every other field is the same on each call.
        const std::string document =
            R"({"gameinfo":{"game_id":)" + std::to_string(gameId) +
            R"(},"client":{"mode":8,"serverid":17,"select_zone_flag":"1"},)"
            R"("server":{"address":"192.0.2.20","port":443},"process_list":["game.exe"],)"
            R"("divert":{"confVersion":"v3","apiVersion":"2",)"
            R"("dns":{"servers":[{"outTag":"tunnel","domains":["example.com"]}],"defaultOutTag":"local"},)"
            R"("routing":{"defaultOutTag":"tunnel","rules":[]}},)"
            R"("customProfile":{"hxproxy_game_config":{"tcp_session_timeout":)" +
            std::to_string(tcpTimeout) + R"(,"enableTcpTimeout":)" + (enableTcpTimeout ? "true" : "false") +
            "}}}";
        // ASSERT_TRUE in a void helper returns from this helper only, so after a failed parse the
        // calling test goes on unless it checks HasFatalFailure.
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parseMultiProcessConfig(document));
    }

    struct Flow {
        std::shared_ptr<FakeInput> input;
        std::shared_ptr<FakeOutput> output;
        std::shared_ptr<hxproxy::Session> session;
    };

    Flow makeFlow(const hxproxy::EndPointAdapter& remote, const std::string& inputTag = "tunnel") {
        Flow flow;
        flow.input = std::make_shared<FakeInput>(inputTag);
        flow.output = std::make_shared<FakeOutput>(remote);
        flow.session = std::make_shared<hxproxy::Session>(m_io, flow.input, flow.output);
        // Both halves of the wiring are needed: the session holds the transports, and each
        // transport reaches back to the session only through the pointer given here.
        flow.input->setSession(flow.session);
        flow.output->setSession(flow.session);
        return flow;
    }

    boost::shared_ptr<boost::asio::io_context> m_io;
};

}  // namespace hxtest
