// A signed-in control session's own probes across a lossy path to hx-relay:
// the latency pings through the tunnel and directly, and the path-MTU search
// against the forwarder's size limit.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/common/clientConfigure.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/messagePost.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/localControlSession.h"
#include "engine/session/outputTransportBase.h"
#include "platform/netif/netif.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/unit/engine/session/controlSessionFixture.h"

namespace {

using namespace hxtest;
using namespace std::chrono_literals;
using hxproxy::EndPointAdapter;

constexpr uint16_t kControlPort = 7000;
constexpr uint16_t kTcpDataPort = 7100;
constexpr uint16_t kUdpDataPort = 7200;
// IPv4 and UDP headers and the tunnel's data header: a 1200-byte probe fits,
// 1201 does not.
constexpr size_t kLargestPacket = 1200 + 20 + 8 + 10;

// The intermediary's part for the ping lines: tunnel flows to the signed-in
// session, local ones to the local control session.
class ProbeHub : public hxproxy::IntermediaryBase {
public:
    explicit ProbeHub(std::shared_ptr<hxproxy::ControlSessionManager> manager)
        : m_manager(std::move(manager)) {}
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(EndPointAdapter endpoint,
                                                                EndPointAdapter source, uint32_t) override {
        if (endpoint.getEndPointType() == "tunnel") endpoint.setEndPointType("hk");
        endpoint.setGameId(kGameId);
        return m_manager->createUdpSession(endpoint, source);
    }

private:
    std::shared_ptr<hxproxy::ControlSessionManager> m_manager;
};

class SessionProbeNetnsTest : public ControlSessionFixtureOn<NetnsTest> {
protected:
    void SetUp() override {
        ControlSessionFixtureOn<NetnsTest>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        hxplatform::netif::setUplinkInterface("");
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
        // 15 ms each way: a 30 ms round trip.
        m_path = lossyPath(*m_clientNs, *m_relayNs,
                           {"@relay,delay=15,max=" + std::to_string(kLargestPacket), "@client,delay=15"});
        m_inClient.emplace(*m_clientNs);
    }
    void TearDown() override {
        if (m_session) m_session->stop();
        if (m_manager) m_manager->stop();
        m_manager.reset();
        m_local.reset();
        tearDownSession();
        m_inClient.reset();
        m_path.reset();
        ControlSessionFixtureOn<NetnsTest>::TearDown();
    }

    std::string at(uint16_t port) const { return m_path->relayAddress() + ":" + std::to_string(port); }

    void signIn() {
        startRelay({"--tcp", at(kControlPort), "--tcp", at(kTcpDataPort), "--udp", at(kUdpDataPort), "--echo",
                    m_path->relayAddress(), "--ack-tcp-ports", std::to_string(kTcpDataPort),
                    "--ack-udp-ports", std::to_string(kUdpDataPort)},
                   m_relayNs->name());
        auto session = makeSession();
        m_local = std::make_shared<hxproxy::LocalControlSession>(m_io, &m_delegator);
        m_local->updateConfig();
        m_manager = std::make_shared<hxproxy::ControlSessionManager>(kGameId);
        m_manager->setIoContext(m_io);
        m_manager->addControlSession("hk", session);
        m_manager->addControlSession("local", m_local);
        session->setIntermediary(std::make_shared<ProbeHub>(m_manager));
        session->start(node(m_path->relayAddress(), {kControlPort}));
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); }, 30s)) << m_relay->output();
    }

    std::vector<nlohmann::json> currentDocuments() const {
        std::vector<nlohmann::json> out;
        for (const auto& m : m_delegator.messages) {
            if (m.name != "ADDITIONAL_NODE_UPLOAD") continue;
            auto doc = nlohmann::json::parse(m.text);
            if (doc["eventName"] == "DELAY_DETECTION_CURRENT") out.push_back(doc);
        }
        return out;
    }
    // Real time a cycle gives the echoes before it moves the clock on.
    static constexpr std::chrono::milliseconds kEchoWait{300};

    // One ping cycle of virtual time; the replies (real time) get up to a
    // second to come back before the next cycle counts them.
    void pingCycle() {
        runUntil([] { return false; }, kEchoWait);
        advance(3s);
    }

    // The best of a few round trips of a plain datagram to the relay's echo
    // port, in ms, on this loop.
    int echoRoundTrip(uint16_t port) {
        using boost::asio::ip::udp;
        udp::socket socket(*m_io, udp::endpoint(udp::v4(), 0));
        const udp::endpoint echo(boost::asio::ip::make_address(m_path->relayAddress()), port);
        int best = 1000;
        for (int i = 0; i < 5; ++i) {
            char buffer[64];
            bool got = false;
            socket.async_receive(boost::asio::buffer(buffer),
                                 [&](const boost::system::error_code& ec, size_t) { got = !ec; });
            const auto sent = std::chrono::steady_clock::now();
            socket.send_to(boost::asio::buffer(std::string("12345")), echo);
            if (!runUntil([&] { return got; }, 2s)) {
                socket.cancel();
                runUntil([] { return false; }, 20ms);
                continue;
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - sent);
            best = std::min(best, int(ms.count()));
        }
        return best;
    }

    NetNamespace* m_clientNs = nullptr;
    NetNamespace* m_relayNs = nullptr;
    std::unique_ptr<LossyPath> m_path;
    std::optional<NetNamespace::Enter> m_inClient;
    std::shared_ptr<hxproxy::ControlSessionManager> m_manager;
    std::shared_ptr<hxproxy::LocalControlSession> m_local;
};

TEST_F(SessionProbeNetnsTest, PingLinesMeasureTheRoundTripAndMoveOnWhenThePortGoesSilent) {
    signIn();
    if (HasFatalFailure()) return;
    auto pings = m_session->pingProxy();
    ASSERT_TRUE(pings);
    advance(3s);  // the first cycle sends
    pingCycle();  // the second reports the first probes
    ASSERT_EQ(currentDocuments().size(), 1u);
    // The first probes wait for the tunnel's session reply and for ARP on
    // the fresh path; later ones show the path's own round trip.
    pingCycle();
    pingCycle();
    pingCycle();
    const auto current = currentDocuments();
    ASSERT_EQ(current.size(), 4u);
    // The path's own round trip, measured beside the lines: every reading
    // is at least that, and the best of the three later ones at most that
    // plus what the engine's own flows add (a sanitizer build adds tens of
    // ms). Load delays a single reading, never all of them; none may reach
    // the cycle's real wait, past which a reading would hold the clock's
    // advance.
    const int rtt = echoRoundTrip(9995);
    ASSERT_GE(rtt, 25);
    for (const char* line : {"tunnel", "local"}) {
        int best = INT_MAX;
        for (size_t i = 1; i < current.size(); ++i) {
            const int delay = current[i]["data"][line]["delay"]["value"].get<int>();
            EXPECT_GE(delay, rtt - 5) << current[i].dump();
            EXPECT_LT(delay, kEchoWait.count()) << current[i].dump();
            best = std::min(best, delay);
        }
        EXPECT_LE(best, rtt + 40) << line;
    }
    const std::string text = m_delegator.messages.back().text;
    EXPECT_EQ(
        text.rfind(
            R"({"type":"network","eventName":"DELAY_DETECTION_CURRENT","errorCode":0,"data":{"local":{"delay":{"value":)",
            0),
        0u)
        << text;

    // 9995 muted: two lost cycles, and the lines are rebuilt on 9993.
    m_relay->command({{"command", "mute-echo"}, {"port", 9995}});
    for (int i = 0; i < 4 && pings->getPort() == 9995; ++i) pingCycle();
    EXPECT_EQ(pings->getPort(), 9993);
    pingCycle();
    pingCycle();
    EXPECT_EQ(pings->getPort(), 9993);
    EXPECT_GE(currentDocuments().back()["data"]["tunnel"]["delay"]["value"].get<int>(), 25);
    m_relay->command({{"command", "mute-echo"}, {"port", 9993}});
    for (int i = 0; i < 4 && pings->getPort() == 9993; ++i) pingCycle();
    EXPECT_EQ(pings->getPort(), 9997);
}

TEST_F(SessionProbeNetnsTest, PathMtuSearchEndsBelowTheForwardersLimitWithZeroFilledProbes) {
    signIn();
    if (HasFatalFailure()) return;
    // The search: 200 ms ticks of virtual time, echoes in real time between them.
    for (int i = 0; i < 12; ++i) {
        runUntil([] { return false; }, 150ms);
        hxproxy::AsioClock::advance(hxproxy::TimeType(205));
    }
    runUntil([&] { return logCount("mtu detection:") > 0; }, 5s);
    EXPECT_GE(m_session->getMtu(), 1175);
    EXPECT_LE(m_session->getMtu(), 1200);
    const auto probes = m_relay->log().events("mtu_probe");
    ASSERT_FALSE(probes.empty());
    EXPECT_LE(probes.size(), 8u);
    for (const auto& p : probes) {
        EXPECT_TRUE(p["zero_filled"].get<bool>());
        EXPECT_LE(p["length"].get<size_t>(), 1200u);
    }
}

}  // namespace
