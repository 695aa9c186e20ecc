// A control session of game 7 driven in virtual time against hx-relay: the
// start document's records, a recording engine client, captured log lines
// and the relay's event log.
#pragma once

#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/control/controlSession.h"
#include "engine/flow/clientSessionDelegator.h"
#include "engine/flow/optionInfo.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/connectivityProbe.h"
#include "engine/ping/pingManager.h"
#include "engine/ping/sessionPingProxyManager.h"
#include "engine/session/handshake.h"
#include "engine/session/session.h"
#include "tests/unit/engine/session/relaySessionFixture.h"

namespace hxtest {

inline constexpr uint32_t kGameId = 7;
inline constexpr uint32_t kMode = 0;
// getUserName of the start document: user & client type & game & serial.
inline const std::string kLoginUser = "alice&3&7&SN-0001";
inline const std::string kLoginPassword = "s3cret-pass";

// One option of a flow's option list.
struct FlowOption {
    uint8_t type;
    std::vector<uint8_t> value;
};

// Opens the protected parts of a control session (or one of its variants)
// that tests steer.
template <typename Base>
class TestSessionOf : public Base {
public:
    using Base::Base;

    // The start document always asks for CHAP; tests pick the others here.
    std::optional<uint16_t> loginType;
    void getUserInfo(std::string& user, std::string& password, uint16_t& type, std::string& area) override {
        Base::getUserInfo(user, password, type, area);
        if (loginType) type = *loginType;
    }
    // A node that has no data ports once signed in.
    bool dropDataPortsAtLogin = false;
    // UDP data ports the node has once signed in (a relay on loopback
    // listens where it was given port 0, so the reply cannot name them).
    std::optional<std::set<uint16_t>> udpPortsAtLogin;
    void onAuthSuccess() override {
        if (dropDataPortsAtLogin && this->m_areaNodeVO) {
            this->m_areaNodeVO->setTcpDataPorts({});
            this->m_areaNodeVO->setUdpDataPorts({});
        }
        if (udpPortsAtLogin && this->m_areaNodeVO) this->m_areaNodeVO->setUdpDataPorts(*udpPortsAtLogin);
        Base::onAuthSuccess();
    }
    // A connectivity probe is under way.
    bool probing() const { return this->m_portProbe.isRunning(); }
    uint32_t missedTicks() const { return this->m_missedTicks; }
    std::shared_ptr<hxproxy::Handshake> stream() const { return this->m_stream; }
    std::shared_ptr<hxproxy::Session> mtuSession() const { return this->m_mtuSession; }
    std::shared_ptr<hxproxy::SessionPingProxyManager> pingProxy() const { return this->m_pingProxy; }

    // The flow settings of a signed-in session without a login: `profile`
    // is the game's "hxproxy_game_config" object.
    void useFlowSettings(const std::string& profile, std::shared_ptr<hxproxy::AreaNodeVO> area,
                         uint16_t dnsMasqPort, uint16_t mtu, std::shared_ptr<hxproxy::KcpVO> kcp = {}) {
        rapidjson::Document doc;
        const std::string text = R"({"customProfile":{"hxproxy_game_config":)" + profile + "}}";
        doc.Parse(text.c_str());
        ASSERT_FALSE(doc.HasParseError()) << text;
        this->m_gameSessionConfigVO = std::make_shared<hxproxy::GameSessionConfigVO>();
        this->m_gameSessionConfigVO->parse(doc);
        this->m_gameFunctionSwitchVO = std::make_shared<hxproxy::GameFunctionSwitchVO>();
        this->m_gameFunctionSwitchVO->parse(doc);
        this->m_areaNodeVO = std::move(area);
        this->m_dnsMasqPort = dnsMasqPort;
        this->m_mtu = mtu;
        this->m_kcpVO = std::move(kcp);
    }
    void setState(uint32_t state) { this->m_state = state; }

    using Option = FlowOption;
    // The option list of a flow, split into its options; `dst` as rewritten.
    std::vector<Option> options(hxproxy::EndPointAdapter& dst, hxproxy::EndPointAdapter& src) {
        hxproxy::OptionInfo opt;
        this->fillOptionInfo(opt, dst, src);
        std::vector<Option> out;
        for (size_t i = 0; i + 2 <= opt.size();) {
            const uint8_t length = opt.data()[i + 1];
            EXPECT_LE(i + 2 + length, opt.size());
            out.push_back(
                {opt.data()[i], std::vector<uint8_t>(opt.data() + i + 2, opt.data() + i + 2 + length)});
            i += 2 + length;
        }
        return out;
    }
};

using TestControlSession = TestSessionOf<hxproxy::ControlSession>;

template <typename Base>
class ControlSessionFixtureOn : public RelaySessionFixtureOn<Base> {
protected:
    using Fixture = RelaySessionFixtureOn<Base>;
    using Fixture::m_io;
    using Fixture::m_relay;
    using Fixture::runUntil;
    using Fixture::settings;

    void SetUp() override {
        Base::SetUp();
        if (Base::IsSkipped()) return;
        this->setUpGame(kGameId);
        if (!m_io) return;
        settings().m_tunnelId = "tun-7";
        settings().m_mode = 7;  // "hook"
    }

    void TearDown() override {
        tearDownSession();
        Base::TearDown();
    }

    void tearDownSession() {
        if (!m_io) return;
        this->printLogIfFailed();
        if (m_session) m_session->stop();
        m_session.reset();
        settings().m_tunnelId.clear();
        settings().m_mode = 0;
        this->tearDownGame();
    }

    // hx-relay on loopback (or inside `netns`), knowing the login's user.
    void startRelay(std::vector<std::string> extra = {}, const std::string& netns = "") {
        std::vector<std::string> args = {"--user", kLoginUser + ":" + kLoginPassword};
        if (extra.empty() || std::find(extra.begin(), extra.end(), "--tcp") == extra.end())
            args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
        args.insert(args.end(), extra.begin(), extra.end());
        m_relay = std::make_unique<RelayProcess>(HX_RELAY_PATH, netns, args);
    }

    std::shared_ptr<hxproxy::AreaNodeVO> node(const std::string& address, std::set<uint16_t> serverPorts) {
        return std::make_shared<hxproxy::AreaNodeVO>(std::make_shared<hxproxy::NodeVO>(address, serverPorts),
                                                     "hk");
    }

    std::shared_ptr<TestControlSession> makeSession() {
        m_session = std::make_shared<TestControlSession>(&this->m_delegator, m_io, kGameId, kMode);
        return m_session;
    }

    // Runs the loop until `done` holds. While the session's connectivity probe
    // runs, virtual time moves on in small steps whenever the loop is idle
    // and no request of a probe awaits its answer, so that the retries and
    // time-outs of a probe of closed ports (refused at once) come due, and a
    // port that answers is heard however slow the machine. A step that
    // races the start of a request takes one step of its time-out at most.
    template <typename S, typename Predicate>
    bool runProbingUntil(const std::shared_ptr<S>& session, Predicate&& done,
                         std::chrono::milliseconds virtualLimit = std::chrono::seconds(10)) {
        using Clock = std::chrono::steady_clock;
        constexpr std::chrono::milliseconds kStep(100), kIdle(10);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        auto busy = Clock::now();
        std::chrono::milliseconds moved(0);
        while (!done()) {
            if (Clock::now() >= deadline) return done();
            if (m_io->stopped()) m_io->restart();
            // An io_context without work returns at once: idle time is measured.
            if (m_io->run_one_for(kIdle) > 0) {
                busy = Clock::now();
                continue;
            }
            if (Clock::now() - busy < kIdle) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            busy = Clock::now();
            if (session->probing() && moved < virtualLimit &&
                proxyPing::ConnectivityProbe::awaitedAnswers() == 0) {
                hxproxy::AsioClock::advance(hxproxy::TimeType(kStep.count() * 1024 / 1000));
                moved += kStep;
            }
        }
        return true;
    }

    // Runs the loop until no request of a connectivity probe awaits its
    // answer: a move of the clock then passes none on its way.
    bool runUntilProbesAnswered() {
        return runUntil([] { return proxyPing::ConnectivityProbe::awaitedAnswers() == 0; });
    }

    // Starts the session on the relay's TCP port and waits until signed in.
    template <typename S>
    void signIn(const std::shared_ptr<S>& session) {
        session->start(node("127.0.0.1", {m_relay->port("tcp")}));
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    }

    std::shared_ptr<TestControlSession> m_session;
};

using ControlSessionFixture = ControlSessionFixtureOn<::testing::Test>;

}  // namespace hxtest
