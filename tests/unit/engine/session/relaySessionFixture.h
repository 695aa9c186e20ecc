// What the control-session and hop-session fixtures share: a game's start
// document in the registry, captured log lines, the manual clock with the
// test's own loop, a recording engine client, and hx-relay with its event log.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/log/nuvixLog.h"
#include "tests/support/ioPump.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/startDocument.h"

namespace hxtest {

struct RecordingDelegator : hxproxy::clientSessionDelegator {
    struct Event {
        uint32_t code;
        std::string name;
        int32_t value;
        std::string message;
        std::string extra;
    };
    struct Message {
        uint32_t code;
        std::string name;
        std::string text;
    };
    void onSessionConnected(uint32_t mode, uint32_t gameId) override { connected.push_back({mode, gameId}); }
    void onSessionSignedIn(uint32_t mode, uint32_t gameId) override { signedIn.push_back({mode, gameId}); }
    void onSessionClosed() override {}
    void uploadEvent(uint32_t code, const std::string& name, int32_t value, const std::string& message,
                     const std::string& extra) override {
        events.push_back({code, name, value, message, extra});
    }
    void uploadMessage(uint32_t code, const std::string& name, const std::string& text) override {
        messages.push_back({code, name, text});
    }
    size_t countEvents(uint32_t code, const std::string& name) const {
        size_t n = 0;
        for (const auto& e : events) n += e.code == code && e.name == name;
        return n;
    }

    std::vector<std::pair<uint32_t, uint32_t>> connected;
    std::vector<std::pair<uint32_t, uint32_t>> signedIn;  // every new login
    std::vector<Event> events;
    std::vector<Message> messages;
};

template <typename Base>
class RelaySessionFixtureOn : public Base {
protected:
    // The log captured at DEBUG, game `gameId` in the registry, the clock
    // manual and a fresh loop.
    void setUpGame(uint32_t gameId) {
        log()->shutdown();
        log()->init([this](const std::string& line) {
            std::lock_guard lock(m_linesMutex);
            m_lines.push_back(line);
        });
        log()->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));

        StartDocument document;
        document.gameId = gameId;
        document.gameConfig =
            R"({"mtu": 1380, "tcp_max_connections": 300, "udp_max_connections": 0,
                "icmp_max_connections": 20, "connection_idle_timeout_tcp": 90})";
        ASSERT_TRUE(registry()->parse(document.text()));
        settings().m_localAddress.clear();

        hxproxy::AsioClock::setManual(true);
        m_io = boost::make_shared<boost::asio::io_context>();
    }

    // Undoes setUpGame once the session is gone; the captured log goes to
    // stderr when the test failed.
    void tearDownGame() {
        m_io->restart();
        m_io->poll();
        hxproxy::AsioClock::setManual(false);
        if (m_relay) {
            EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
        }
        m_relay.reset();
        settings().m_tlsCaFile = hxproxy::ClientConfigure::kDefaultTlsCaFile;
        registry()->clearGames();
        log()->shutdown();
        log()->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
        m_io.reset();
    }
    void printLogIfFailed() const {
        if (Base::HasFailure()) {
            for (const auto& line : logLines()) std::cerr << line;
        }
    }

    static hxproxy::NuvixLog* log() { return hxproxy::Singleton<hxproxy::NuvixLog>::instance(); }
    static hxproxy::ConfigManagerAgg* registry() {
        return hxproxy::Singleton<hxproxy::ConfigManagerAgg>::instance();
    }
    static hxproxy::ClientConfigure& settings() { return *hxproxy::Singleton<hxproxy::ClientConfigure>::instance(); }

    size_t logCount(const std::string& text) const {
        std::lock_guard lock(m_linesMutex);
        size_t n = 0;
        for (const auto& line : m_lines) n += line.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> logLines() const {
        std::lock_guard lock(m_linesMutex);
        return m_lines;
    }

    // Runs the loop until `done` holds; generous real-time limit.
    template <typename Predicate>
    bool runUntil(Predicate&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return runIoUntil(*m_io, done, limit, std::chrono::milliseconds(10));
    }

    // Moves virtual time on and returns once every timer due by then has
    // run: a marker timer on the same queue expires no earlier than they.
    void advance(std::chrono::seconds by) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(by.count() * 1024));
        auto marker = std::make_shared<hxproxy::AsioTimer>(*m_io);
        bool fired = false;
        marker->async_wait(hxproxy::TimeType(0),
                           [&fired](const boost::system::error_code&) { fired = true; });
        ASSERT_TRUE(runUntil([&] { return fired; }));
        marker->cancel();
    }

    size_t relayEvents(const std::string& name,
                       const nlohmann::json& match = nlohmann::json::object()) const {
        size_t n = 0;
        for (const auto& e : m_relay->log().events(name)) n += jsonContains(e, match);
        return n;
    }
    bool waitRelay(const std::string& name, size_t count,
                   const nlohmann::json& match = nlohmann::json::object()) {
        return runUntil([&] { return relayEvents(name, match) >= count; });
    }

    RecordingDelegator m_delegator;
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::unique_ptr<RelayProcess> m_relay;

private:
    mutable std::mutex m_linesMutex;
    std::vector<std::string> m_lines;
};

}  // namespace hxtest
