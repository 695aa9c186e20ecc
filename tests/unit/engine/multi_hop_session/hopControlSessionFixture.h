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
#include "tests/unit/engine/session/relaySessionFixture.h"

namespace hxtest {

// Game and mode handed to every session the fixture builds; setUpGame uses the same game id.
inline constexpr uint32_t kHopGameId = 7;
inline constexpr uint32_t kHopMode = 8;

// Opens what tests observe.
class TestHopSession : public hxproxy::HopControlSession {
public:
    using HopControlSession::HopControlSession;

    // Counts auth successes and still runs the base handler, so the session behaves as it would
    // untested.
    size_t authSuccesses = 0;
    void onAuthSuccess() override {
        ++authSuccesses;
        HopControlSession::onAuthSuccess();
    }
    // Read access to protected session state, for assertions.
    std::shared_ptr<hxproxy::Handshake> stream() const { return m_socket; }
    uint32_t heartBeatCount() const { return m_heartBeatCount; }
    std::shared_ptr<hxproxy::Session> mtuSession() const { return m_mtuSession; }
    std::shared_ptr<hxproxy::TunnelModeVO> tunnelMode() const { return m_tunnelModeVO; }
    // Lets a test force the session state or the multi-link flag without driving the protocol
    // there.
    void setState(uint32_t state) { m_state = state; }
    void markMultiLinkStarted() { m_multiLinkStarted = true; }
};

template <typename Base>
class HopSessionFixtureOn : public RelaySessionFixtureOn<Base> {
protected:
    using Fixture = RelaySessionFixtureOn<Base>;
    using Fixture::m_io;
    using Fixture::m_relay;
    using Fixture::runUntil;

    // The game is set up only when the base did not skip the test.
    void SetUp() override {
        Base::SetUp();
        if (Base::IsSkipped()) return;
        this->setUpGame(kHopGameId);
    }

    void TearDown() override {
        // The session goes first, while the base fixture has not yet torn down the io context it
        // runs on.
        tearDownSession();
        Base::TearDown();
    }

    void tearDownSession() {
        // Without an io context nothing can run the stop, so there is nothing to tear down.
        if (!m_io) return;
        this->printLogIfFailed();
        if (m_session) {
            m_session->stop();
            // The disconnect frame leaves before the stream closes.
            runUntil([&] { return !m_session->stream(); }, std::chrono::seconds(5));
        }
        m_session.reset();
        this->tearDownGame();
    }

    // hx-relay on loopback (or inside `netns`).
    void startRelay(std::vector<std::string> extra = {}, const std::string& netns = "") {
        std::vector<std::string> args;
        // Unless the caller names a --tcp or --tls listener, the relay listens on TCP loopback
        // port 0, so the system picks a free port.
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
        // The entry node goes in front of the further hops, so the list holds the whole path.
        further.push_front(std::make_shared<hxproxy::NodeVO>(address, tcp, udp, ""));
        auto link = std::make_shared<hxproxy::LinkInfo>(address, further, nullptr);
        // Each call replaces the multi-link with one holding only this link, and a session that
        // already exists receives it at once.
        m_multiLink = std::make_shared<hxproxy::MultiLinkVO>(std::vector{link}, "hk");
        if (m_session) m_session->setNodeInfo(m_multiLink);
        return link;
    }

    std::shared_ptr<TestHopSession> makeSession() {
        // The session takes the multi-link current at this point, which is null if chain has not
        // been called yet.
        m_session = std::make_shared<TestHopSession>(&this->m_delegator, m_io, kHopGameId, kHopMode);
        m_session->setNodeInfo(m_multiLink);
        return m_session;
    }

    std::shared_ptr<hxproxy::MultiLinkVO> m_multiLink;
    std::shared_ptr<TestHopSession> m_session;
};

using HopSessionFixture = HopSessionFixtureOn<::testing::Test>;

}  // namespace hxtest
