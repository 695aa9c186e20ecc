// The UDP tunnel service against hx-relay in a namespace of its own: the
// negotiation's connections, their round-trip times, tunnel clients and
// their ids, the one-second cycle in virtual time, and a clean stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/udptunnel/pbOptionInfo.h"
#include "engine/udptunnel/tunnelConnections.h"
#include "engine/udptunnel/udpTunnel.h"
#include "engine/udptunnel/udpTunnelClient.h"
#include "engine/udptunnel/udpTunnelConn.h"
#include "engine/udptunnel/udpTunnelUtils.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/wait.h"

using namespace hxproxy;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kRelayPort = 7100;
constexpr uint16_t kEchoPort = 7200;
const std::string kConnectId = "connect-1";

size_t countEntries(const char* directory) {
    size_t n = 0;
    if (DIR* d = opendir(directory)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

size_t countSockets() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        n += std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0;
    }
    return n;
}

PbOptionInfo tunnelOption() {
    PbOptionInfo option;
    option.setUdpTunnelOn(true);
    option.setOption31WithId(true, 0);
    return option;
}

// A multi-link datagram to the relay's own echo port.
BufferPtr multiLinkDatagram(uint32_t seq, const std::string& payload) {
    BufferPtr b = newBuffer(static_cast<uint32_t>(11 + payload.size()));
    uint8_t* p = b->write_alloc(11 + payload.size());
    p[0] = 0xC0;
    p[1] = uint8_t(seq >> 24);
    p[2] = uint8_t(seq >> 16);
    p[3] = uint8_t(seq >> 8);
    p[4] = uint8_t(seq);
    p[5] = uint8_t(kEchoPort >> 8);
    p[6] = uint8_t(kEchoPort);
    inet_pton(AF_INET, "127.0.0.1", p + 7);
    std::memcpy(p + 11, payload.data(), payload.size());
    return b;
}

// Runs fn on the tunnel thread and returns its result.
template <typename F>
auto onTunnel(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    auto io = UdpTunnel::getInstance()->getIoContext();
    if (!io) throw std::runtime_error("the tunnel is not running");
    boost::asio::post(*io, [task] { (*task)(); });
    if (result.wait_for(20s) != std::future_status::ready)
        throw std::runtime_error("the tunnel thread hangs");
    return result.get();
}

class UdpTunnelNetnsTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        m_client = &addNamespace();
        m_relayNs = &addNamespace();
        m_link = link(*m_client, *m_relayNs);
        m_relay = std::make_unique<hxtest::RelayProcess>(
            HX_RELAY_PATH, m_relayNs->name(),
            std::vector<std::string>{"--udp", m_link.addrB + ":" + std::to_string(kRelayPort), "--udp-echo",
                                     std::to_string(kEchoPort)});
        m_threadsBefore = countEntries("/proc/self/task");
        m_fdsBefore = countEntries("/proc/self/fd");
    }

    void TearDown() override {
        auto tunnel = UdpTunnel::getInstance();
        tunnel->clear();
        tunnel->stop();
        AsioClock::setManual(false);
        m_relay.reset();
        NetnsTest::TearDown();
    }

    // The tunnel thread inherits the namespace of the thread that starts it.
    void startTunnel(bool virtualTime) {
        AsioClock::setManual(virtualTime);
        hxtest::NetNamespace::Enter inside(*m_client);
        UdpTunnel::getInstance()->init();
    }

    void negotiate(uint32_t count) {
        UdpTunnel::getInstance()->startNegotiation(kConnectId, 1400, count, "area-1", tunnelOption(),
                                                   relayIp(), kRelayPort);
    }

    const std::string& relayIp() const { return m_link.addrB; }

    std::shared_ptr<TunnelConnections> set() {
        return onTunnel(
            [this] { return UdpTunnel::getInstance()->findConnectionSet(kConnectId, relayIp()); });
    }

    std::vector<std::shared_ptr<UdpTunnelConnection>> connections() {
        return onTunnel([this] {
            auto s = UdpTunnel::getInstance()->findConnectionSet(kConnectId, relayIp());
            return s ? s->connections() : TunnelConnections::ConnectionList{};
        });
    }

    int established() {
        int n = 0;
        for (auto& c : connections()) n += c->isEstablished();
        return n;
    }

    uint32_t created() {
        return onTunnel([this] { return UdpTunnel::getInstance()->getCreatedCount(kConnectId, relayIp()); });
    }

    size_t acceptedConnects() const {
        size_t n = 0;
        for (auto& e : m_relay->log().events("udp_tunnel_connect")) n += e.value("accepted", false);
        return n;
    }

    // Virtual seconds, one tick of the cycle at a time, each one seen through.
    void advanceSeconds(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            const int before = onTunnel([] { return UdpTunnel::getInstance()->getTick(); });
            AsioClock::advance(AsioClock::duration(1024));
            ASSERT_TRUE(hxtest::waitFor(
                [&] { return onTunnel([] { return UdpTunnel::getInstance()->getTick(); }) != before; }));
        }
    }

    size_t m_threadsBefore = 0, m_fdsBefore = 0;
    hxtest::NetNamespace* m_client = nullptr;
    hxtest::NetNamespace* m_relayNs = nullptr;
    hxtest::VethPair m_link;
    std::unique_ptr<hxtest::RelayProcess> m_relay;
};

}  // namespace

TEST_F(UdpTunnelNetnsTest, TwoConnectionsComeUpAndMeasureTheirRoundTrip) {
    startTunnel(false);
    auto tunnel = UdpTunnel::getInstance();
    EXPECT_FALSE(tunnel->sendMsgAndWait(kConnectId, relayIp()));
    negotiate(2);
    ASSERT_TRUE(hxtest::waitFor([&] { return acceptedConnects() >= 2; }));
    ASSERT_TRUE(hxtest::waitFor([&] { return established() >= 2; }));
    EXPECT_TRUE(tunnel->sendMsgAndWait(kConnectId, relayIp()));
    EXPECT_FALSE(tunnel->sendMsgAndWait("another", relayIp()));

    // Ten echoes at one ping every 200 ms: about two seconds.
    ASSERT_TRUE(hxtest::waitFor(
        [&] {
            auto all = connections();
            int measured = 0;
            for (auto& c : all)
                measured += c->isEstablished() && c->getAvgRtt() != UdpTunnelConnection::kUnmeasured;
            return measured >= 2;
        },
        20s));
    for (auto& c : connections()) {
        if (c->getAvgRtt() == UdpTunnelConnection::kUnmeasured) continue;
        EXPECT_LT(c->getAvgRtt(), 1000u) << c->toString();
        EXPECT_EQ(c->getServerIp(), relayIp());
    }
}

TEST_F(UdpTunnelNetnsTest, CountFiveAsksThreeAtOnceThenOnePerPacingTick) {
    startTunnel(true);
    // The probing step alternates across restarts; tick 0 probes only when
    // the last step was a retirement.
    const bool probesFirst = onTunnel([] { return UdpTunnel::getInstance()->getPhase(); }) == 0;
    negotiate(5);
    ASSERT_TRUE(hxtest::waitFor([&] { return created() == 3; }));
    ASSERT_TRUE(hxtest::waitFor([&] { return established() == 3; }));
    EXPECT_EQ(acceptedConnects(), 3u);

    // Tick 0 of the cycle, one second in: a probe asks for the missing
    // (target + 1 - alive) = 3 connections.
    advanceSeconds(1);
    const uint32_t afterTick0 = probesFirst ? 6 : 3;
    EXPECT_EQ(created(), afterTick0);
    // The pacing tick at 1330 units, and the next one.
    AsioClock::advance(AsioClock::duration(1330 - 1024));
    ASSERT_TRUE(hxtest::waitFor([&] { return created() == afterTick0 + 1; }));
    AsioClock::advance(AsioClock::duration(1330));
    ASSERT_TRUE(hxtest::waitFor([&] { return created() == afterTick0 + 2; }));
    // Five requested: the pacing stops.
    AsioClock::advance(AsioClock::duration(1330));
    onTunnel([] { return 0; });
    EXPECT_EQ(created(), afterTick0 + 2);
}

TEST_F(UdpTunnelNetnsTest, CountZeroAsksNothingAndStartBeforeInitDoesNothing) {
    auto tunnel = UdpTunnel::getInstance();
    negotiate(2);  // not started: dropped
    EXPECT_EQ(tunnel->getIoContext(), nullptr);
    startTunnel(true);
    negotiate(0);
    onTunnel([] { return 0; });
    EXPECT_EQ(created(), 0u);
    EXPECT_EQ(acceptedConnects(), 0u);
}

TEST_F(UdpTunnelNetnsTest, ClientsGetDistinctIdsAndTheirEchoesOnTheTunnelThread) {
    startTunnel(false);
    negotiate(2);
    ASSERT_TRUE(hxtest::waitFor([&] { return established() >= 2; }));

    struct Received {
        std::mutex mutex;
        std::vector<std::string> payloads;
        std::vector<std::vector<uint8_t>> raw;
        bool offThread = false;
    };
    auto makeClient = [&](Received& into) {
        auto client = std::make_shared<UdpTunnelClient>(
            kConnectId, relayIp(), kRelayPort, nullptr, [&into](BufferPtr packet) {
                std::lock_guard<std::mutex> lock(into.mutex);
                if (!UdpTunnel::getInstance()->onTunnelThread()) into.offThread = true;
                into.raw.emplace_back(packet->c_data(), packet->c_data() + packet->size());
                // A multi-link answer: flags with the id bit, 4 sequence
                // bytes, port, address, the id, then the payload.
                if (packet->size() > 13 && (packet->c_data()[0] & 0xC1) == 0xC1)
                    into.payloads.emplace_back(reinterpret_cast<const char*>(packet->c_data() + 13),
                                               packet->size() - 13);
            });
        client->allocateTunnelId();
        return client;
    };
    Received a, b;
    auto clientA = makeClient(a);
    auto clientB = makeClient(b);
    EXPECT_NE(clientA->getTunnelId(), 0);
    EXPECT_NE(clientB->getTunnelId(), 0);
    EXPECT_NE(clientA->getTunnelId(), clientB->getTunnelId());

    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_GT(clientA->sendMsg(multiLinkDatagram(i, "A" + std::to_string(i))), 0u);
        EXPECT_GT(clientB->sendMsg(multiLinkDatagram(i, "B" + std::to_string(i))), 0u);
    }
    auto count = [](Received& r) {
        std::lock_guard<std::mutex> lock(r.mutex);
        return r.payloads.size();
    };
    ASSERT_TRUE(hxtest::waitFor([&] { return count(a) >= 5 && count(b) >= 5; }));
    for (auto* r : {&a, &b}) {
        std::lock_guard<std::mutex> lock(r->mutex);
        EXPECT_FALSE(r->offThread);
        const char mine = r == &a ? 'A' : 'B';
        for (const auto& p : r->payloads) EXPECT_EQ(p[0], mine) << p;
        // The id the relay put back is the client's own.
        const uint16_t id = (r == &a ? clientA : clientB)->getTunnelId();
        for (const auto& raw : r->raw) {
            if (raw.size() > 13) {
                EXPECT_EQ((raw[11] << 8) | raw[12], id);
            }
        }
    }
    EXPECT_TRUE(m_relay->log().waitFor("udp_tunnel_destination", {{"id", clientA->getTunnelId()}}, 5s));

    // A connect message of the user comes back as the relay's DataAck, bare.
    PbOptionInfo user;
    user.setConnectId("flow-7");
    BufferPtr connect = udpTunnelUtils::buildControlPacket(user.serialize());
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        a.raw.clear();
    }
    EXPECT_EQ(clientA->sendConnectMsg(connect), 0u);
    ASSERT_TRUE(hxtest::waitFor([&] {
        std::lock_guard<std::mutex> lock(a.mutex);
        for (const auto& raw : a.raw)
            if (raw.size() >= 6 && raw[0] == 0 && raw[1] == 0xAE && raw[2] == 0xDB) return true;
        return false;
    }));
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        for (const auto& raw : a.raw) {
            if (raw.empty() || raw[0] != 0) continue;
            BufferPtr frame = newBuffer(static_cast<uint32_t>(raw.size()));
            frame->write(raw.data(), raw.size());
            EXPECT_TRUE(udpTunnelUtils::isConnectAccepted(frame));
        }
    }
    EXPECT_TRUE(m_relay->log().waitFor("udp_tunnel_user_connect", {{"id", clientA->getTunnelId()}}, 5s));

    clientA->freeTunnelId();
    clientB->freeTunnelId();
    onTunnel([] { return 0; });
    EXPECT_EQ(UdpTunnel::getInstance()->getClientViaSessionID(kConnectId, relayIp(), clientA->getTunnelId()),
              nullptr);
}

TEST_F(UdpTunnelNetnsTest, CycleProbesRetiresTheSlowestAndReplacesAZombie) {
    startTunnel(true);
    const bool probesFirst = onTunnel([] { return UdpTunnel::getInstance()->getPhase(); }) == 0;
    negotiate(2);
    ASSERT_TRUE(hxtest::waitFor([&] { return established() == 2; }));

    // The probe: tick 0, or tick 10 after a retirement step at tick 0.
    advanceSeconds(probesFirst ? 1 : 11);
    EXPECT_EQ(created(), 3u);
    ASSERT_TRUE(hxtest::waitFor([&] { return established() == 3; }));
    // The relay falls silent so that only the stubbed samples count.
    m_relay->command({{"command", "udp-tunnel-silent"}, {"on", true}});

    auto all = connections();
    ASSERT_EQ(all.size(), 3u);
    const uint32_t rtts[] = {20, 40, 30};
    onTunnel([&] {
        for (size_t i = 0; i < all.size(); ++i)
            for (int n = 0; n < 10; ++n) all[i]->onPingEcho(udpTunnelUtils::nowMs() - rtts[i]);
        return 0;
    });
    EXPECT_EQ(all[1]->getAvgRtt(), 40u);

    advanceSeconds(10);  // the retirement, ten ticks after the probe
    auto remaining = connections();
    ASSERT_EQ(remaining.size(), 2u);
    EXPECT_EQ(remaining[0], all[0]);
    EXPECT_EQ(remaining[1], all[2]);
    EXPECT_EQ(onTunnel([this] {
                  return UdpTunnel::getInstance()
                      ->findConnectionSet(kConnectId, relayIp())
                      ->retiredConnections()
                      .size();
              }),
              1u);
    // Sends go on the lowest average.
    auto best =
        onTunnel([this] { return UdpTunnel::getInstance()->getConnections(kConnectId, relayIp(), 0); });
    ASSERT_EQ(best->size(), 1u);
    EXPECT_EQ(best->front(), all[0]);

    // Silent for more than 30 s: a zombie check (tick 34 or 54) closes the
    // first connection.
    const uint32_t silentSince = udpTunnelUtils::nowMs();
    for (int i = 0; i < 70 && all[0]->getState() != UdpTunnelConnection::kClosed; ++i) advanceSeconds(1);
    ASSERT_EQ(all[0]->getState(), UdpTunnelConnection::kClosed);
    const int zombieTick = onTunnel([] { return UdpTunnel::getInstance()->getTick(); }) - 1;
    EXPECT_TRUE(zombieTick == 34 || zombieTick == 54) << zombieTick;
    EXPECT_GT(udpTunnelUtils::nowMs() - silentSince, 20000u);
    EXPECT_EQ(connections().front(), all[2]);

    // The relay speaks again; the next probe brings the set back to target.
    m_relay->command({{"command", "udp-tunnel-silent"}, {"on", false}});
    for (int i = 0; i < 70 && established() < 2; ++i) advanceSeconds(1);
    EXPECT_GE(established(), 2);
}

TEST_F(UdpTunnelNetnsTest, CloseRequestShutsTheConnectionDownWithForcedPings) {
    startTunnel(false);
    negotiate(1);
    ASSERT_TRUE(hxtest::waitFor([&] { return established() == 1; }));
    auto c = connections().front();
    const auto answer = m_relay->command({{"command", "udp-tunnel-close"}});
    EXPECT_EQ(answer.value("applied", 0), 1);
    ASSERT_TRUE(hxtest::waitFor([&] { return c->getState() == UdpTunnelConnection::kShutdown; }));
    // In state 2 the connection pings only when something arrives: the next
    // close request starts it, and every echo asks for another ping at once.
    m_relay->command({{"command", "udp-tunnel-close"}});
    // Every echo in state 2 asks for another ping at once, until the 20th.
    ASSERT_TRUE(hxtest::waitFor([&] { return onTunnel([c] { return c->getPingsSent(); }) >= 20; }));
    EXPECT_TRUE(onTunnel([c] { return c->checkZombie(); }));
    EXPECT_FALSE(UdpTunnel::getInstance()->sendMsgAndWait(kConnectId, relayIp()));
}

TEST_F(UdpTunnelNetnsTest, RemoveClearStopAndInitAgainLeaveNothingBehindAndIdsRestart) {
    startTunnel(false);
    negotiate(2);
    ASSERT_TRUE(hxtest::waitFor([&] { return established() == 2; }));
    auto tunnel = UdpTunnel::getInstance();
    auto client =
        std::make_shared<UdpTunnelClient>(kConnectId, relayIp(), kRelayPort, nullptr, [](BufferPtr) {});
    client->allocateTunnelId();
    auto second =
        std::make_shared<UdpTunnelClient>(kConnectId, relayIp(), kRelayPort, nullptr, [](BufferPtr) {});
    second->allocateTunnelId();
    EXPECT_EQ(second->getTunnelId(), client->getTunnelId() + 1);

    tunnel->removeConnection(kConnectId);
    onTunnel([] { return 0; });
    EXPECT_EQ(set(), nullptr);
    EXPECT_FALSE(tunnel->sendMsgAndWait(kConnectId, relayIp()));
    // The negotiation stays: asking again creates nothing until clear.
    negotiate(2);
    onTunnel([] { return 0; });
    EXPECT_EQ(created(), 0u);

    tunnel->clear();
    onTunnel([] { return 0; });
    auto third =
        std::make_shared<UdpTunnelClient>(kConnectId, relayIp(), kRelayPort, nullptr, [](BufferPtr) {});
    third->allocateTunnelId();
    EXPECT_EQ(third->getTunnelId(), 1);
    // The client freed by clear no longer owns id 1.
    client->freeTunnelId();
    onTunnel([] { return 0; });
    EXPECT_EQ(tunnel->getClientViaSessionID(kConnectId, relayIp(), 1), third);

    tunnel->stop();
    EXPECT_EQ(tunnel->getIoContext(), nullptr);
    EXPECT_EQ(third->sendMsg(multiLinkDatagram(1, "late")), 0u);
    {
        hxtest::NetNamespace::Enter inside(*m_client);
        tunnel->init();
    }
    negotiate(1);
    ASSERT_TRUE(hxtest::waitFor([&] { return established() == 1; }));
    tunnel->clear();
    tunnel->stop();
    third.reset();
    EXPECT_TRUE(hxtest::waitFor([&] { return countEntries("/proc/self/task") <= m_threadsBefore; }));
    EXPECT_LE(countEntries("/proc/self/fd"), m_fdsBefore);
}

// The negotiation queued before a removal posts its creations behind it: they
// must find their set gone and open nothing, or the orphans would ping the
// relay until the tunnel stops.
TEST_F(UdpTunnelNetnsTest, CreationsQueuedBehindARemovalOpenNothing) {
    startTunnel(false);
    auto tunnel = UdpTunnel::getInstance();
    const struct {
        const char* name;
        std::function<void()> remove;
    } cases[] = {
        {"removeConnection", [&] { tunnel->removeConnection(kConnectId); }},
        {"releaseNegotiation", [&] { tunnel->releaseNegotiation(kConnectId, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel->clear();  // a removed connect id keeps its negotiation
        onTunnel([] { return 0; });
        const size_t socketsBefore = countSockets();
        // Held, the tunnel thread takes the negotiation and the removal in
        // this order.
        std::promise<void> go;
        boost::asio::post(*tunnel->getIoContext(), [held = go.get_future().share()] { held.wait(); });
        negotiate(2);
        c.remove();
        go.set_value();
        onTunnel([] { return 0; });  // the negotiation has queued its creations
        onTunnel([] { return 0; });  // and they have run
        EXPECT_EQ(set(), nullptr);
        EXPECT_EQ(countSockets(), socketsBefore);
    }
    // A negotiation afterwards comes up, and it alone reached the relay.
    tunnel->clear();
    negotiate(1);
    ASSERT_TRUE(hxtest::waitFor([&] { return established() == 1; }));
    EXPECT_EQ(acceptedConnects(), 1u);
}

// A refused login removes its session's connections while the negotiation
// still paces the rest of them: the pacing ticks must not bring the set back
// under the removed id.
TEST_F(UdpTunnelNetnsTest, ASetRemovedDuringItsPacedCreationOpensNothing) {
    startTunnel(true);
    negotiate(5);
    ASSERT_TRUE(hxtest::waitFor([&] { return established() == 3; }));
    auto tunnel = UdpTunnel::getInstance();
    tunnel->removeConnection(kConnectId);
    onTunnel([] { return 0; });
    ASSERT_EQ(set(), nullptr);
    const size_t sockets = countSockets();
    const size_t accepted = acceptedConnects();

    // The two paced connections were due at these ticks, and one more.
    for (int i = 0; i < 3; ++i) {
        AsioClock::advance(AsioClock::duration(1330));
        onTunnel([] { return 0; });  // the pacing tick has run
        onTunnel([] { return 0; });  // and a creation it posted
    }
    EXPECT_EQ(set(), nullptr);
    EXPECT_EQ(created(), 0u);
    EXPECT_EQ(countSockets(), sockets);
    EXPECT_FALSE(hxtest::waitFor([&] { return acceptedConnects() > accepted; }, 500ms))
        << "the relay was asked for a connection of the removed id";
}

TEST_F(UdpTunnelNetnsTest, AStopRightAfterTheRequestLeavesNoSocketAndTheNextRunNegotiatesAgain) {
    startTunnel(false);
    negotiate(2);
    auto tunnel = UdpTunnel::getInstance();
    tunnel->stop();
    EXPECT_EQ(tunnel->getIoContext(), nullptr);
    EXPECT_TRUE(hxtest::waitFor([&] { return countEntries("/proc/self/task") <= m_threadsBefore; }));
    EXPECT_LE(countEntries("/proc/self/fd"), m_fdsBefore);

    startTunnel(false);
    negotiate(2);
    EXPECT_TRUE(hxtest::waitFor([&] { return established() == 2; }));
}
