// The KCP tunnel manager against hx-relay in a namespace of its own, reached
// over a lossy path: its pool of connections, and a multi-link flow whose
// path asks for the KCP tunnel, echoed behind the relay; on the relay's KCP
// listener and on its UDP data port, where a hop node's tunnels go.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"
#include "engine/session/session.h"
#include "engine/udptunnel/kcpTunnelMgr.h"
#include "engine/udptunnel/udpTunnelKcpConn.h"
#include "engine/udptunnel/udpTunnelUtils.h"
#include "tests/support/ioPump.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using hxproxy::KcpTunnelMgr;
using hxproxy::MultiLinkTunnelUdp;
using namespace std::chrono_literals;

constexpr uint16_t kKcpPort = 7400;
constexpr uint16_t kEchoPort = 7300;
constexpr uint32_t kFlowMtu = 1400;

class RecordingInput : public hxtest::FakeInput {
public:
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        payloads.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        return buffer->size();
    }
    std::vector<Bytes> payloads;
};

struct Echo {
    Echo(asio::io_context& io, const std::string& address) : socket(io) {
        socket.open(udp::v4());
        socket.bind(udp::endpoint(asio::ip::make_address(address), kEchoPort));
        receive();
    }
    void receive() {
        socket.async_receive_from(asio::buffer(buffer), sender,
                                  [this](const boost::system::error_code& error, size_t n) {
                                      if (error) return;
                                      uint32_t number = 0;
                                      if (n >= 4) std::memcpy(&number, buffer.data(), 4);
                                      datagrams += number >= countFrom;
                                      boost::system::error_code ignored;
                                      socket.send_to(asio::buffer(buffer.data(), n), sender, 0, ignored);
                                      receive();
                                  });
    }
    udp::socket socket;
    udp::endpoint sender;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    size_t datagrams = 0;
    // Datagrams numbered lower are echoed but not counted: late ones of an
    // earlier flow.
    uint32_t countFrom = 0;
};

hxproxy::BufferPtr numbered(uint32_t n, size_t size) {
    auto buffer = hxproxy::newBuffer(uint32_t(size));
    uint8_t* p = buffer->write_alloc(size);
    for (size_t i = 0; i < size; ++i) p[i] = uint8_t(n * 7 + i);
    std::memcpy(p, &n, 4);
    return buffer;
}

uint32_t numberOf(const Bytes& payload) {
    uint32_t n = 0;
    if (payload.size() >= 4) std::memcpy(&n, payload.data(), 4);
    return n;
}

class KcpTunnelNetnsTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        m_io = std::make_shared<asio::io_context>();
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
    }
    void TearDown() override {
        if (m_tunnel) m_tunnel->close();
        if (m_session) m_session->release();
        if (m_mgr) m_mgr->stop();
        const std::weak_ptr<MultiLinkTunnelUdp> tunnel = m_tunnel;
        const std::weak_ptr<KcpTunnelMgr> mgr = m_mgr;
        m_tunnel.reset();
        m_session.reset();
        m_mgr.reset();
        // Aborted waits hold what they served until their handlers run.
        if (m_io)
            EXPECT_TRUE(hxtest::runIoUntil(*m_io, [&] { return tunnel.expired() && mgr.expired(); }))
                << "the tunnel or its manager outlived the teardown";
        m_echo.reset();
        if (m_relay) {
            EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
        }
        m_relay.reset();
        m_path.reset();
        m_io.reset();
        NetnsTest::TearDown();
    }

    enum class Port { kcpListener, dataPort };
    void startRelay(const std::vector<std::string>& rules = {}, Port port = Port::kcpListener) {
        m_path = hxtest::lossyPath(*m_clientNs, *m_relayNs, rules);
        m_relayIp = m_path->relayAddress();
        m_relay = std::make_unique<hxtest::RelayProcess>(
            HX_RELAY_PATH, m_relayNs->name(),
            std::vector<std::string>{port == Port::kcpListener ? "--kcp-tunnel" : "--udp",
                                     m_relayIp + ":" + std::to_string(kKcpPort)});
        hxtest::NetNamespace::Enter inside(*m_relayNs);
        m_echo = std::make_unique<Echo>(*m_io, m_relayIp);
    }

    // Sockets of the manager, made now and on later ticks, belong to the client's namespace.
    void startManager(uint32_t target) {
        hxproxy::PbOptionInfo option;
        option.setConnectId("connect-9");
        option.setMtu(kFlowMtu);
        m_mgr = std::make_shared<KcpTunnelMgr>(1, nullptr, "connect-9", int32_t(kFlowMtu), option, m_relayIp,
                                               kKcpPort, target);
        m_mgr->run(m_io);
    }

    hxproxy::PbOptionInfo pathOption() const {
        hxproxy::PbOptionInfo option;
        option.setConnectId("connect-9");
        option.setFlowSeq(21);
        option.setDestination(m_relayIp, kEchoPort);
        option.setMtu(kFlowMtu);
        option.setOption31WithId(true, 0);
        option.setKcpTunnelMgr(m_mgr);
        return option;
    }

    void openFlow() {
        auto endpoint = hxtest::sharedEndpoint(m_relayIp, kKcpPort, 17, "tunnel");
        endpoint->m_hopText = "connect-9";
        MultiLinkTunnelUdp::PathTable table;
        table.emplace(endpoint, pathOption());
        m_destination = hxtest::sharedEndpoint(m_relayIp, kEchoPort, 17, "tunnel");
        m_input = std::make_shared<RecordingInput>();
        m_tunnel = std::make_shared<MultiLinkTunnelUdp>(*m_destination, kFlowMtu);
        boost::shared_ptr<asio::io_context> io(m_io.get(), [keep = m_io](asio::io_context*) {});
        m_session = std::make_shared<hxproxy::Session>(io, m_input, m_tunnel);
        m_input->setSession(m_session);
        m_tunnel->setSession(m_session);
        m_tunnel->connect(*m_io, table);
    }

    size_t send(uint32_t n, size_t size) { return m_session->sendToOutput(numbered(n, size), m_destination); }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return hxtest::runIoUntil(*m_io, done, limit, 2ms);
    }
    void runFor(std::chrono::milliseconds time) { hxtest::runIoFor(*m_io, time); }

    // Two connections, then a flow on a stream of its own: 50 datagrams
    // echoed behind the relay come back in order.
    void poolOfTwoCarriesAnEchoFlow() {
        startManager(2);
        ASSERT_TRUE(runUntil([&] { return m_mgr->aliveCount() == 2; })) << m_relay->output();
        const auto connects = m_relay->log().events("kcp_tunnel_connect");
        ASSERT_EQ(connects.size(), 2u);
        std::set<uint32_t> convs;
        for (const auto& c : connects) {
            EXPECT_TRUE(c.value("accepted", false)) << c.dump();
            convs.insert(c.value("conv", 0u));
        }
        for (const auto& c : m_mgr->connections()) EXPECT_EQ(convs.count(c->getConversationId()), 1u);
        ASSERT_TRUE(m_mgr->isKcpTunnelAvailable());

        openFlow();
        hxproxy::PbOptionInfo sent = pathOption();
        sent.setTunnelOn(true);
        sent.setUdpTunnelOn(false);
        sent.setOption31WithId(false, 0);
        const uint32_t optionLength = uint32_t(sent.serialize().size());
        EXPECT_EQ(m_tunnel->getMtuBudget(), kFlowMtu - 28 - optionLength);
        ASSERT_TRUE(runUntil([&] { return m_input->connected == 1; })) << m_relay->output();
        EXPECT_EQ(m_tunnel->getMtuBudget(), kFlowMtu - 28);
        EXPECT_EQ(m_mgr->boundStreams(), 1u);

        const auto user = m_relay->log().waitFor("kcp_tunnel_user_connect");
        ASSERT_TRUE(user);
        EXPECT_NE(user->value("id", 0), 0);
        for (uint32_t n = 1; n <= 50; ++n) ASSERT_EQ(send(n, 300), 300u);
        ASSERT_TRUE(runUntil([&] { return m_input->payloads.size() >= 50; })) << m_relay->output();
        for (uint32_t n = 1; n <= 50; ++n) EXPECT_EQ(numberOf(m_input->payloads[n - 1]), n);
        EXPECT_EQ(m_echo->datagrams, 50u);
    }

    std::shared_ptr<asio::io_context> m_io;
    hxtest::NetNamespace* m_clientNs = nullptr;
    hxtest::NetNamespace* m_relayNs = nullptr;
    std::unique_ptr<hxtest::LossyPath> m_path;
    std::string m_relayIp;
    std::unique_ptr<hxtest::RelayProcess> m_relay;
    std::unique_ptr<Echo> m_echo;
    std::shared_ptr<KcpTunnelMgr> m_mgr;
    std::shared_ptr<RecordingInput> m_input;
    std::shared_ptr<MultiLinkTunnelUdp> m_tunnel;
    std::shared_ptr<hxproxy::Session> m_session;
    std::shared_ptr<hxproxy::EndPointAdapter> m_destination;
};

TEST_F(KcpTunnelNetnsTest, PoolOfTwoCarriesAnEchoFlowOnItsOwnStream) {
    startRelay();
    hxtest::NetNamespace::Enter inside(*m_clientNs);
    poolOfTwoCarriesAnEchoFlow();
}

// The data port tells the conversations' segments by their senders and
// first bytes, beside its other traffic.
TEST_F(KcpTunnelNetnsTest, DataPortServesTheKcpTunnel) {
    startRelay({}, Port::dataPort);
    hxtest::NetNamespace::Enter inside(*m_clientNs);
    poolOfTwoCarriesAnEchoFlow();
    if (HasFatalFailure()) return;
    for (const auto& c : m_relay->log().events("kcp_tunnel_connect"))
        EXPECT_EQ(c.value("listener", ""), "udp " + m_relayIp + ":" + std::to_string(kKcpPort)) << c.dump();
    EXPECT_TRUE(m_relay->log().events("malformed").empty()) << m_relay->output();
    // The echoes rode the flow's link on a KCP conversation.
    const auto stats = m_relay->command({{"command", "multi-link-stats"}});
    uint64_t overKcp = 0;
    for (const auto& flow : stats.value("flows", nlohmann::json::array()))
        for (const auto& link : flow.value("links", nlohmann::json::array()))
            if (link.value("name", "").starts_with("kcp_tunnel ")) overKcp += link.value("datagrams", 0u);
    EXPECT_EQ(overKcp, 50u) << stats.dump();

    // A UDP tunnel's connect request, with the KCP tunnel off, still reaches
    // the UDP tunnel on the same port, and opens no KCP conversation. (On a
    // slow run the pool has added its spare by now: it does every ten
    // seconds.)
    const size_t kcpConnects = m_relay->log().events("kcp_tunnel_connect").size();
    hxproxy::PbOptionInfo option;
    option.setConnectId("connect-9");
    option.setUdpTunnelOn(true);
    auto request = hxproxy::udpTunnelUtils::buildControlPacket(option.serialize());
    udp::socket plain(*m_io, udp::v4());
    plain.connect(udp::endpoint(asio::ip::make_address(m_relayIp), kKcpPort));
    plain.send(asio::buffer(request->c_data(), request->size()));
    ASSERT_TRUE(m_relay->log().waitFor("udp_tunnel_connect")) << m_relay->output();
    EXPECT_EQ(m_relay->log().events("kcp_tunnel_connect").size(), kcpConnects) << m_relay->output();
}

// Frames at the edge of the flow's budget fit one KCP segment with the tunnel
// id, both ways: every datagram size up to the budget comes back whole.
TEST_F(KcpTunnelNetnsTest, DatagramsOfEverySizeUpToTheBudgetComeBack) {
    startRelay();
    hxtest::NetNamespace::Enter inside(*m_clientNs);
    startManager(1);
    ASSERT_TRUE(runUntil([&] { return m_mgr->aliveCount() == 1; })) << m_relay->output();
    openFlow();
    ASSERT_TRUE(runUntil([&] { return m_input->connected == 1; })) << m_relay->output();
    const uint32_t budget = m_tunnel->getMtuBudget();
    auto payload = [](size_t size) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(size * 7 + i);
        return bytes;
    };
    std::set<size_t> missing;
    size_t taken = 0;
    auto collect = [&] {
        for (; taken < m_input->payloads.size(); ++taken) {
            const Bytes& got = m_input->payloads[taken];
            EXPECT_TRUE(got == payload(got.size())) << "a reply of " << got.size() << " bytes differs";
            missing.erase(got.size());
        }
        return missing.empty();
    };
    // In small batches, each given time to come back: the test is about
    // sizes, not about how many the windows hold.
    constexpr size_t kBatch = 16;
    for (size_t first = 1; first <= budget; first += kBatch) {
        for (size_t size = first; size < first + kBatch && size <= budget; ++size) {
            missing.insert(size);
            const Bytes bytes = payload(size);
            auto buffer = hxproxy::newBuffer(uint32_t(size));
            buffer->write(bytes.data(), size);
            m_session->sendToOutput(buffer, m_destination);
        }
        runUntil(collect, 2s);
    }
    std::string sizes;
    for (size_t size : missing) sizes += " " + std::to_string(size);
    EXPECT_TRUE(missing.empty()) << "of " << budget << ", never came back:" << sizes;
    EXPECT_TRUE(m_relay->log().events("kcp_tunnel_drop").empty()) << "the relay refused replies";
}

TEST_F(KcpTunnelNetnsTest, TwoThousandDatagramsCrossTenPercentLossCompleteAndInOrder) {
    startRelay({"@relay,loss=0.1,delay=15,jitter=2,seed=31", "@client,loss=0.1,delay=15,jitter=2,seed=32"});
    hxtest::NetNamespace::Enter inside(*m_clientNs);
    startManager(1);
    // Connect requests may be lost: the spare step makes new connections.
    ASSERT_TRUE(runUntil([&] { return m_mgr->aliveCount() >= 1; }, 30s)) << m_relay->output();
    openFlow();
    ASSERT_TRUE(runUntil([&] { return m_input->connected == 1; }, 30s)) << m_relay->output();
    // Each packet takes the established connection with the lowest average
    // round trip, and KCP orders a stream within one connection only. The
    // flow runs while the pool holds one established connection and no
    // spare step is due for the next six seconds (spares come at ticks 0,
    // 20 and 40, the slowest leaves at 10, 30 and 50).
    auto quiet = [&] {
        const int t = m_mgr->getTick();
        const bool window = (t >= 11 && t <= 13) || (t >= 31 && t <= 33) || (t >= 51 && t <= 53);
        return window && m_mgr->aliveCount() == 1;
    };
    constexpr uint32_t kCount = 2000;
    constexpr auto kInterval = 3ms;
    // A loaded machine can stretch the flow past the next spare step: a spare
    // joins, the flow's connection is retired under it, and the run no
    // longer tests one connection. Such a run is repeated in a later window.
    for (int attempt = 1;; ++attempt) {
        ASSERT_TRUE(runUntil(quiet, 90s)) << "tick " << m_mgr->getTick() << ", alive " << m_mgr->aliveCount();
        const int cycle = m_mgr->getCycle();
        const int nextSpareStep = m_mgr->getTick() / 20 * 20 + 20;
        auto heldTheWindow = [&] { return m_mgr->getCycle() == cycle && m_mgr->getTick() < nextSpareStep; };
        // Numbers of earlier attempts can still arrive late; they are not counted.
        const uint32_t first = (uint32_t(attempt) - 1) * kCount + 1;
        m_input->payloads.clear();
        m_echo->datagrams = 0;
        m_echo->countFrom = first;
        ASSERT_TRUE(hxtest::runIoPaced(*m_io, kCount, kInterval, [&](uint32_t i) { send(first + i, 200); }));
        // The replies of this attempt in arrival order, taken up as they come.
        std::vector<uint32_t> numbers;
        size_t taken = 0;
        auto collect = [&] {
            for (; taken < m_input->payloads.size(); ++taken) {
                const uint32_t n = numberOf(m_input->payloads[taken]);
                if (n >= first && n < first + kCount) numbers.push_back(n - first);
            }
            return numbers.size() >= kCount;
        };
        runUntil([&] { return collect() || !heldTheWindow(); }, 30s);
        const bool complete = collect();
        if (!heldTheWindow() && attempt < 3) continue;
        ASSERT_TRUE(heldTheWindow()) << "every attempt outlasted the single-connection window";
        ASSERT_TRUE(complete) << numbers.size() << " of " << kCount;
        runFor(300ms);
        collect();
        ASSERT_EQ(numbers.size(), kCount) << "a reply arrived twice";
        uint32_t outOfOrder = 0;
        for (uint32_t i = 0; i < kCount; ++i) outOfOrder += numbers[i] != i;
        EXPECT_EQ(outOfOrder, 0u);
        EXPECT_EQ(m_echo->datagrams, kCount);
        return;
    }
}

}  // namespace

// The manager a flow's only link rides stops (its session signed in afresh):
// the link takes nothing any more, and the flow's send says so instead of
// counting the datagram as sent.
TEST_F(KcpTunnelNetnsTest, ADatagramNoLinkTookIsReportedUnsent) {
    startRelay();
    hxtest::NetNamespace::Enter inside(*m_clientNs);
    startManager(1);
    ASSERT_TRUE(runUntil([&] { return m_mgr->aliveCount() == 1; })) << m_relay->output();
    openFlow();
    ASSERT_TRUE(runUntil([&] { return m_input->connected == 1; })) << m_relay->output();
    ASSERT_EQ(send(1, 200), 200u);
    ASSERT_TRUE(runUntil([&] { return m_input->payloads.size() == 1; })) << m_relay->output();

    m_mgr->stop();
    EXPECT_EQ(send(2, 200), 0u) << "a datagram no link took counted as sent";
    EXPECT_EQ(send(3, 4000), 0u) << "a long one too";
}
