// Two games signed in to hx-relay in a namespace of its own, each with a
// ping flow of the RPC mode through its own control session, the
// intermediary between them as the engine runs it: a sign-in ends the ICMP
// flows of its own game and leaves the other game's alone.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/client/intermediary.h"
#include "engine/control/controlSessionManager.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcManager.h"
#include "engine/session/session.h"
#include "tests/support/icmpEcho.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/session/controlSessionNetnsFixture.h"
#include "tests/unit/engine/session/rpcPingPeer.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr uint16_t kControlPort = 7000;
constexpr uint16_t kUdpDataPort = 7200;
constexpr uint32_t kOtherGameId = 8;

class IcmpResetNetnsTest : public ControlSessionNetnsFixture {
protected:
    void SetUp() override {
        ControlSessionNetnsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Both games in the registry; the client's facts are game 7's.
        for (uint32_t game : {kOtherGameId, kGameId}) {
            StartDocument document;
            document.gameId = game;
            ASSERT_TRUE(registry()->parse(document.text()));
        }
        settings().m_gameId = kGameId;
        settings().m_rpcAddress = "127.0.0.1";
        settings().m_rpcPort = 0;
    }
    void TearDown() override {
        m_pingers.clear();
        if (m_rpc) m_rpc->deInitial();
        m_rpc.reset();
        if (m_hub) m_hub->setDataProcessDelegator(nullptr);
        for (auto& [game, manager] : m_managers) {
            if (m_hub) m_hub->removeControlSessionManager(game);
            manager->stop();
        }
        m_managers.clear();
        m_hub.reset();
        if (m_other) m_other->stop();
        m_other.reset();
        settings().m_rpcAddress.clear();
        settings().m_rpcPort = 0;
        settings().m_gameId = 0;
        ControlSessionNetnsFixture::TearDown();
    }

    // hx-relay knowing both games' logins; one signed-in session per game,
    // each its game's "hk" in the intermediary; the RPC mode's manager as
    // the intermediary's packet component.
    void signInBothGames() {
        const std::string otherUser = "alice&3&" + std::to_string(kOtherGameId) + "&SN-0001";
        startRelay({"--tcp", at(kControlPort), "--udp", at(kUdpDataPort), "--ack-udp-ports",
                    std::to_string(kUdpDataPort), "--user", otherUser + ":" + kLoginPassword},
                   m_relayNs->name());
        m_hub = std::make_shared<hxproxy::Intermediary>();
        m_other = std::make_shared<TestControlSession>(&m_delegator, m_io, kOtherGameId, kMode);
        const std::pair<uint32_t, std::shared_ptr<TestControlSession>> sessions[] = {{kGameId, makeSession()},
                                                                                    {kOtherGameId, m_other}};
        for (const auto& [game, session] : sessions) {
            auto manager = std::make_shared<hxproxy::ControlSessionManager>(game);
            manager->setIoContext(m_io);
            manager->addControlSession("hk", session);
            manager->setIntermediary(m_hub);
            m_hub->setControlSessionManager(manager, game);
            m_managers.emplace_back(game, manager);
            session->start(node(m_link.addrB, {kControlPort}));
        }
        ASSERT_TRUE(runUntil([&] { return m_session->isConnected() && m_other->isConnected(); }))
            << m_relay->output();
        m_rpc = std::make_shared<hxproxy::RpcManager>(m_io, kGameId);
        m_rpc->initial(kGameId);
        ASSERT_TRUE(m_rpc->isInitialized());
        m_rpc->setIntermediary(m_hub);
        m_hub->setDataProcessDelegator(m_rpc);
    }

    std::string at(uint16_t port) const { return m_link.addrB + ":" + std::to_string(port); }

    // A game's pinger: the RPC peer whose echoes to the relay's address
    // carry its game id.
    struct Pinger {
        uint32_t game;
        uint16_t identifier;
        std::unique_ptr<udp::socket> socket;
        uint16_t sequence = 0;
    };
    Pinger& pinger(uint32_t game, uint16_t identifier) {
        auto socket = std::make_unique<udp::socket>(*m_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        m_pingers.push_back({game, identifier, std::move(socket)});
        return m_pingers.back();
    }
    // The manager's flow of the pinger's peer.
    std::shared_ptr<hxproxy::Session> flowOf(const Pinger& p) { return rpcIcmpFlowOf(*m_rpc, *p.socket); }
    // One echo and its reply through the pinger's flow; false when none came.
    bool answers(Pinger& p) {
        const uint16_t sequence = ++p.sequence;
        const auto echo = icmpEchoRequest(p.identifier, sequence, 24);
        const std::string datagram = rpcEchoDatagram(asio::ip::make_address_v4(m_link.addrB), p.game,
                                                     std::string(echo.begin(), echo.end()));
        const udp::endpoint rpc(asio::ip::make_address("127.0.0.1"), m_rpc->udpPort());

        std::optional<std::string> reply;
        char buffer[2048];
        udp::endpoint from;
        std::function<void()> receive = [&] {
            p.socket->async_receive_from(asio::buffer(buffer), from, [&](const boost::system::error_code& e, size_t n) {
                if (e) return;
                const std::string got(buffer, n);
                // An echo reply of this request: type 0, its identifier and sequence.
                if (got.size() == hxproxy::RpcHeader::kSize + echo.size() &&
                    uint8_t(got[hxproxy::RpcHeader::kSize]) == 0 &&
                    got.substr(hxproxy::RpcHeader::kSize + 4, 4) ==
                        std::string(echo.begin() + 4, echo.begin() + 8)) {
                    reply = got;
                    return;
                }
                receive();
            });
        };
        receive();
        // Sent again now and then: the first waits for the relay's answer
        // to the flow's session header.
        for (int attempt = 0; attempt < 20 && !reply; ++attempt) {
            p.socket->send_to(asio::buffer(datagram), rpc);
            runUntil([&] { return reply.has_value(); }, 500ms);
        }
        p.socket->cancel();
        runUntil([] { return false; }, 20ms);
        return reply.has_value();
    }

    std::shared_ptr<hxproxy::Intermediary> m_hub;
    std::shared_ptr<TestControlSession> m_other;
    std::vector<std::pair<uint32_t, std::shared_ptr<hxproxy::ControlSessionManager>>> m_managers;
    std::shared_ptr<hxproxy::RpcManager> m_rpc;
    std::deque<Pinger> m_pingers;
};

// Game 7 signs in again (a token re-login the relay accepts): its ping flow
// ends and its next echo opens one under the new login; game 8's ping flow
// goes on answering on the same flow, which the relay never saw announced
// again.
TEST_F(IcmpResetNetnsTest, ASignInEndsTheIcmpFlowsOfItsGameOnly) {
    signInBothGames();
    Pinger& mine = pinger(kGameId, 0x0707);
    Pinger& theirs = pinger(kOtherGameId, 0x0808);
    ASSERT_TRUE(answers(mine)) << m_relay->output();
    ASSERT_TRUE(answers(theirs)) << m_relay->output();
    const auto myFlow = flowOf(mine), theirFlow = flowOf(theirs);
    ASSERT_TRUE(myFlow && theirFlow);
    ASSERT_NE(myFlow, theirFlow);
    const size_t announced = relayEvents("icmp_session", {{"status", 0}});
    ASSERT_EQ(announced, 2u) << m_relay->output();

    ASSERT_TRUE(m_session->resume(""));
    ASSERT_TRUE(waitRelay("reconnect", 1, {{"result", "ack"}})) << m_relay->output();
    ASSERT_TRUE(runUntil([&] { return m_session->isConnected(); }));
    runUntil([] { return false; }, 50ms);

    EXPECT_FALSE(theirFlow->isClosed()) << "another game's sign-in ended the flow";
    EXPECT_TRUE(answers(theirs));
    EXPECT_TRUE(flowOf(theirs) == theirFlow) << "the other game's echoes took a new flow";

    EXPECT_TRUE(myFlow->isClosed()) << "the signing-in game's flow outlived its sign-in";
    EXPECT_TRUE(answers(mine));
    EXPECT_TRUE(flowOf(mine) != myFlow);
    EXPECT_EQ(relayEvents("icmp_session", {{"status", 0}}), announced + 1)
        << "only the signing-in game's flow was announced again";
}

}  // namespace
}  // namespace hxtest
