// A hop control session of game 7 driven in virtual time against hx-relay:
// the start document's records, a recording engine client, captured log
// lines and the relay's event log.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/node/origin/link_info.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/hopControlSession.h"
#include "engine/session/handshake.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/startDocument.h"

namespace hxtest {

inline constexpr uint32_t kHopGameId = 7;
inline constexpr uint32_t kHopMode = 8;

struct HopRecordingDelegator : hxproxy::clientSessionDelegator {
    struct Event {
        uint32_t code;
        std::string name;
        int32_t value;
    };
    void onSessionConnected(uint32_t mode, uint32_t gameId) override { connected.push_back({mode, gameId}); }
    void onSessionClosed() override {}
    void uploadEvent(uint32_t code, const std::string& name, int32_t value, const std::string&,
                     const std::string&) override {
        events.push_back({code, name, value});
    }
    struct Message {
        uint32_t code;
        std::string name;
        std::string text;
    };
    void uploadMessage(uint32_t code, const std::string& name, const std::string& text) override {
        messages.push_back({code, name, text});
    }
    size_t countEvents(uint32_t code, const std::string& name) const {
        size_t n = 0;
        for (const auto& e : events) n += e.code == code && e.name == name;
        return n;
    }

    std::vector<std::pair<uint32_t, uint32_t>> connected;
    std::vector<Event> events;
    std::vector<Message> messages;
};

// Opens what tests observe.
class TestHopSession : public hxproxy::HopControlSession {
public:
    using HopControlSession::HopControlSession;

    size_t authSuccesses = 0;
    void onAuthSuccess() override {
        ++authSuccesses;
        HopControlSession::onAuthSuccess();
    }
    std::shared_ptr<hxproxy::Handshake> stream() const { return m_socket; }
    uint32_t heartBeatCount() const { return m_heartBeatCount; }
    std::shared_ptr<hxproxy::Session> mtuSession() const { return m_mtuSession; }
    std::shared_ptr<hxproxy::TunnelModeVO> tunnelMode() const { return m_tunnelModeVO; }
    void setState(uint32_t state) { m_state = state; }
    void markMultiLinkStarted() { m_multiLinkStarted = true; }
};

template <typename Base>
class HopSessionFixtureOn : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (Base::IsSkipped()) return;
        log()->shutdown();
        log()->init([this](const std::string& line) {
            std::lock_guard lock(m_linesMutex);
            m_lines.push_back(line);
        });
        log()->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));

        StartDocument document;
        document.gameId = kHopGameId;
        document.gameConfig =
            R"({"mtu": 1380, "tcp_max_connections": 300, "udp_max_connections": 0,
                "icmp_max_connections": 20, "connection_idle_timeout_tcp": 90})";
        ASSERT_TRUE(registry()->parse(document.text()));
        auto& settings = *hxproxy::Singleton<hxproxy::ClientConfigure>::instance();
        settings.m_localAddress.clear();

        hxproxy::AsioClock::setManual(true);
        m_io = boost::make_shared<boost::asio::io_context>();
    }

    void TearDown() override {
        tearDownSession();
        Base::TearDown();
    }

    void tearDownSession() {
        if (!m_io) return;
        if (Base::HasFailure()) {
            for (const auto& line : logLines()) std::cerr << line;
        }
        if (m_session) {
            m_session->stop();
            // The disconnect frame leaves before the stream closes.
            runUntil([&] { return !m_session->stream(); }, std::chrono::seconds(5));
        }
        m_session.reset();
        m_io->restart();
        m_io->poll();
        hxproxy::AsioClock::setManual(false);
        if (m_relay) {
            EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
        }
        m_relay.reset();
        auto& settings = *hxproxy::Singleton<hxproxy::ClientConfigure>::instance();
        settings.m_tlsCaFile = hxproxy::ClientConfigure::kDefaultTlsCaFile;
        registry()->clearGames();
        log()->shutdown();
        log()->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
        m_io.reset();
    }

    static hxproxy::NuvixLog* log() { return hxproxy::Singleton<hxproxy::NuvixLog>::instance(); }
    static hxproxy::ConfigManagerAgg* registry() {
        return hxproxy::Singleton<hxproxy::ConfigManagerAgg>::instance();
    }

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

    // hx-relay on loopback (or inside `netns`).
    void startRelay(std::vector<std::string> extra = {}, const std::string& netns = "") {
        std::vector<std::string> args;
        if (std::find(extra.begin(), extra.end(), "--tcp") == extra.end() &&
            std::find(extra.begin(), extra.end(), "--tls") == extra.end())
            args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
        args.insert(args.end(), extra.begin(), extra.end());
        m_relay = std::make_unique<RelayProcess>(HX_RELAY_PATH, netns, args);
    }

    // A path whose entry is `address` with TCP (server) and UDP data ports,
    // followed by `further` hops.
    std::shared_ptr<hxproxy::LinkInfo> chain(const std::string& address, std::set<uint16_t> tcp,
                                             std::set<uint16_t> udp,
                                             std::list<std::shared_ptr<hxproxy::NodeVO>> further = {}) {
        further.push_front(std::make_shared<hxproxy::NodeVO>(address, tcp, udp, ""));
        auto link = std::make_shared<hxproxy::LinkInfo>(address, further, nullptr);
        m_multiLink = std::make_shared<hxproxy::MultiLinkVO>(std::vector{link}, "hk");
        if (m_session) m_session->setNodeInfo(m_multiLink);
        return link;
    }

    std::shared_ptr<TestHopSession> makeSession() {
        m_session = std::make_shared<TestHopSession>(&m_delegator, m_io, kHopGameId, kHopMode);
        m_session->setNodeInfo(m_multiLink);
        return m_session;
    }

    template <typename Predicate>
    bool runUntil(Predicate&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return done();
            if (m_io->stopped()) m_io->restart();
            if (m_io->run_one_for(std::chrono::milliseconds(10)) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Moves virtual time on and returns once every timer due by then has run.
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

    HopRecordingDelegator m_delegator;
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<hxproxy::MultiLinkVO> m_multiLink;
    std::shared_ptr<TestHopSession> m_session;
    std::unique_ptr<RelayProcess> m_relay;

private:
    mutable std::mutex m_linesMutex;
    std::vector<std::string> m_lines;
};

using HopSessionFixture = HopSessionFixtureOn<::testing::Test>;

}  // namespace hxtest
