// The multi-link tunnel in a session against hx-relay in a namespace of its
// own, reached over a lossy path: two entry addresses of one relay process
// (.2 and .3), UDP, TLS and TCP links to them, a UDP echo behind the relay,
// redundancy under loss, links closed by the relay, and a game's flow through
// the userspace stack whose links all fail at once.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipStack.h"
#include "engine/multi_hop_session/hopFrame.h"
#include "engine/multi_hop_session/multiLinkTlsSocket.h"
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"
#include "engine/multi_hop_session/multiLinkUdpSocket.h"
#include "engine/session/messagePost.h"
#include "engine/session/session.h"
#include "engine/udptunnel/udpTunnel.h"
#include "tests/support/ioPump.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/unit/engine/client/clientTestSupport.h"
#include "tests/unit/engine/lwip/lwipTestStack.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using hxproxy::MultiLinkTunnelUdp;
using namespace std::chrono_literals;

constexpr uint16_t kDataPort = 7100;
constexpr uint16_t kEchoPort = 7300;
constexpr uint32_t kGameId = 7;
constexpr char kGame[] = "10.10.10.2";
constexpr uint16_t kGamePort = 5000;

class RecordingInput : public hxtest::FakeInput {
public:
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        payloads.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        return buffer->size();
    }
    std::vector<Bytes> payloads;
};

// A UDP echo in the relay's namespace that counts what reaches it.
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
                                      ++datagrams;
                                      sizes.push_back(n);
                                      boost::system::error_code ignored;
                                      socket.send_to(asio::buffer(buffer.data(), n), sender, 0, ignored);
                                      receive();
                                  });
    }
    udp::socket socket;
    udp::endpoint sender;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    size_t datagrams = 0;
    std::vector<size_t> sizes;
};

// A numbered payload: 4 bytes of number, then filler.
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

// The run's hub as the game's stack sees it: every new flow gets the tunnel
// the test makes, and what the stack writes towards the game is kept.
class TunnelHub : public hxproxy::IntermediaryBase {
public:
    using MakeTunnel = std::function<std::shared_ptr<MultiLinkTunnelUdp>(const hxproxy::EndPointAdapter&)>;
    explicit TunnelHub(MakeTunnel make) : m_make(std::move(make)) {}

    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr buffer, uint32_t) override {
        if (buffer) packets.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter remote,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        tunnels.push_back(m_make(remote));
        return tunnels.back();
    }
    // Whether a UDP datagram carrying `text` reached the game.
    bool delivered(const std::string& text) const {
        for (const auto& p : packets) {
            const size_t payload = (p[0] & 0x0f) * 4u + 8;
            if (p.size() >= payload && p[9] == 17 && std::string(p.begin() + payload, p.end()) == text)
                return true;
        }
        return false;
    }

    std::vector<std::shared_ptr<MultiLinkTunnelUdp>> tunnels;
    std::vector<Bytes> packets;

private:
    MakeTunnel m_make;
};

class MultiLinkNetnsTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        m_io = boost::make_shared<asio::io_context>();
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
    }
    void TearDown() override {
        if (m_stack) {
            m_stack->deInitial();
            hxproxy::LwipStack::instance()->netifDeinitialize();
            for (auto& tunnel : m_hub->tunnels) tunnel->close();
            m_stack.reset();
            m_hub.reset();
            hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
            hxproxy::AsioClock::setManual(false);
            auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
            log->shutdown();
            log->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
        }
        for (auto& flow : m_flows) {
            flow.tunnel->close();
            flow.session->release();
        }
        m_flows.clear();
        hxproxy::AsioClock::setManual(false);
        if (m_udpTunnel) {
            m_udpTunnel->clear();
            m_udpTunnel->stop();
        }
        m_echo.reset();
        if (m_relay) {
            EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
        }
        m_relay.reset();
        m_path.reset();
        hxproxy::ClientConfigure::instance()->m_tlsCaFile = hxproxy::ClientConfigure::kDefaultTlsCaFile;
        m_io.reset();
        NetnsTest::TearDown();
    }

    // The lossy path, a second relay address and the relay on both.
    void startRelay(const std::vector<std::string>& rules = {}) {
        m_path =
            hxtest::lossyPath(*m_clientNs, *m_relayNs, rules.empty() ? std::vector<std::string>{} : rules);
        m_relay2 = m_path->relayAddress();
        m_relay3 = m_relay2.substr(0, m_relay2.rfind('.')) + ".3";
        m_relayNs->exec({"ip", "addr", "add", m_relay3 + "/32", "dev", "lo"});
        hxproxy::ClientConfigure::instance()->m_tlsCaFile = hxtest::TestCertificates::perRun().caFile();
        startRelayProcess();
        hxtest::NetNamespace::Enter inside(*m_relayNs);
        m_echo = std::make_unique<Echo>(*m_io, m_relay2);
    }
    void startRelayProcess() {
        const auto& cert = hxtest::TestCertificates::perRun().server(m_relay2);
        m_relay = std::make_unique<hxtest::RelayProcess>(
            HX_RELAY_PATH, m_relayNs->name(),
            std::vector<std::string>{"--udp", m_relay2 + ":" + std::to_string(kDataPort), "--udp",
                                     m_relay3 + ":" + std::to_string(kDataPort), "--tls", m_relay2 + ":443",
                                     "--tcp", m_relay3 + ":443", "--cert", cert.certFile, "--key",
                                     cert.keyFile});
    }

    enum class Kind { udp, tls, tcp, udpTunnel };
    struct Path {
        std::string address;
        Kind kind;
    };

    struct Flow {
        std::shared_ptr<RecordingInput> input;
        std::shared_ptr<MultiLinkTunnelUdp> tunnel;
        std::shared_ptr<hxproxy::Session> session;
        std::shared_ptr<hxproxy::EndPointAdapter> destination;
    };

    // A tunnel to `destination` over `paths`, its links opened in the client
    // namespace.
    std::shared_ptr<MultiLinkTunnelUdp> connectTunnel(const hxproxy::EndPointAdapter& destination,
                                                      const std::vector<Path>& paths, uint32_t flowSeq) {
        MultiLinkTunnelUdp::PathTable table;
        for (const auto& p : paths) {
            auto endpoint = hxtest::sharedEndpoint(p.address, kDataPort, 17, "tunnel");
            endpoint->m_hopText = "connect-7";
            hxproxy::PbOptionInfo option;
            option.setConnectId("connect-7");
            option.setFlowSeq(flowSeq);
            option.setDestination(destination.getAddressString(), destination.getPort());
            option.setMtu(1400);
            if (p.kind == Kind::tls) option.setUseTls();
            if (p.kind == Kind::tcp) option.setUseTcp();
            if (p.kind == Kind::udpTunnel) option.setUdpTunnelOn(true);
            table.emplace(endpoint, option);
        }
        auto tunnel = std::make_shared<MultiLinkTunnelUdp>(destination, 1400);
        hxtest::NetNamespace::Enter inside(*m_clientNs);
        tunnel->connect(*m_io, table);
        return tunnel;
    }

    Flow& open(const std::vector<Path>& paths, uint32_t flowSeq) {
        Flow flow;
        flow.destination = hxtest::sharedEndpoint(m_relay2, kEchoPort, 17, "tunnel");
        flow.input = std::make_shared<RecordingInput>();
        flow.tunnel = connectTunnel(*flow.destination, paths, flowSeq);
        flow.session = std::make_shared<hxproxy::Session>(m_io, flow.input, flow.tunnel);
        flow.input->setSession(flow.session);
        flow.tunnel->setSession(flow.session);
        m_flows.push_back(flow);
        return m_flows.back();
    }

    // The game's stack on the engine clock, which the test moves: every new
    // flow of the game gets a tunnel over `paths`. The log is kept to see
    // the links fail.
    void startStack(const std::vector<Path>& paths) {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->init(hxtest::ProcessLogCapture::instance().callback());
        log->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
        hxproxy::AsioClock::setManual(true);
        // The game's datagrams stay in the stack; no tun redirect.
        hxproxy::ClientConfigure::instance()->m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";
        m_hub = std::make_shared<TunnelHub>([this, paths](const hxproxy::EndPointAdapter& destination) {
            return connectTunnel(destination, paths, uint32_t(100 + m_hub->tunnels.size()));
        });
        m_stack = std::make_shared<hxproxy::LwipManager>(m_io);
        m_stack->setIntermediary(m_hub);
        m_stack->initial(kGameId);
    }
    // A datagram of the game to the echo, as the tun hands it to the stack.
    void gameSends(const std::string& text) {
        const Bytes packet = hxtest::lwip::udp(kGame, kGamePort, m_relay2.c_str(), kEchoPort, text);
        auto buffer = hxproxy::newBuffer(uint32_t(packet.size()));
        buffer->write(packet.data(), packet.size());
        m_stack->recvFromTun(buffer);
    }
    void advance(int64_t ticks) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        hxtest::runIoSettled(*m_io, 20ms);
    }

    // The game's flow over `paths` echoes; `cut` makes both its links fail
    // (each logs `failure`) before the engine clock moves on. The flow loses
    // both and ends, and once `restore` has run the game's next datagram is
    // carried on a fresh one.
    void everyLinkFailing(const std::vector<Path>& paths, const std::string& failure,
                          const std::function<void()>& cut, const std::function<void()>& restore) {
        startStack(paths);
        gameSends("one");
        ASSERT_TRUE(runUntil([&] { return m_hub->delivered("one"); })) << m_relay->output();
        ASSERT_EQ(m_hub->tunnels.size(), 1u);
        const auto tunnel = m_hub->tunnels[0];
        const auto session = tunnel->lockSession();
        ASSERT_TRUE(session);
        ASSERT_EQ(tunnel->linkCount(), 2u);

        auto& log = hxtest::ProcessLogCapture::instance();
        const size_t before = log.count(failure);
        cut();
        ASSERT_TRUE(runUntil([&] { return log.count(failure) >= before + 2; }));
        advance(MultiLinkTunnelUdp::kLinkErrorTicks);
        EXPECT_EQ(tunnel->linkCount(), 0u);
        EXPECT_TRUE(session->isClosed());

        restore();
        gameSends("two");
        ASSERT_TRUE(runUntil([&] { return m_hub->delivered("two"); })) << m_relay->output();
        EXPECT_EQ(m_hub->tunnels.size(), 2u) << "the next datagram takes a fresh flow";
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return hxtest::runIoUntil(*m_io, done, limit, 2ms);
    }
    void runFor(std::chrono::milliseconds time) { hxtest::runIoFor(*m_io, time); }

    size_t send(Flow& flow, uint32_t n, size_t size) {
        return flow.session->sendToOutput(numbered(n, size), flow.destination);
    }

    size_t relayEvents(const std::string& name, const nlohmann::json& match = nlohmann::json::object()) {
        size_t n = 0;
        for (const auto& e : m_relay->log().events(name)) n += hxtest::jsonContains(e, match);
        return n;
    }
    // Virtual time, a connection check at a time.
    void checkOnce() {
        hxproxy::AsioClock::advance(hxproxy::TimeType(MultiLinkTunnelUdp::kConnectCheckTicks));
        hxtest::runIoSettled(*m_io, 20ms);
    }

    nlohmann::json flowStats(uint32_t flowSeq) {
        const auto stats = m_relay->command({{"command", "multi-link-stats"}});
        for (const auto& f : stats["flows"])
            if (f.value("flow_seq", 0u) == flowSeq) return f;
        return {};
    }

    boost::shared_ptr<asio::io_context> m_io;
    hxtest::NetNamespace* m_clientNs = nullptr;
    hxtest::NetNamespace* m_relayNs = nullptr;
    std::unique_ptr<hxtest::LossyPath> m_path;
    std::string m_relay2, m_relay3;
    std::unique_ptr<hxtest::RelayProcess> m_relay;
    std::unique_ptr<Echo> m_echo;
    std::shared_ptr<hxproxy::UdpTunnel> m_udpTunnel;
    std::deque<Flow> m_flows;  // open() hands out references
    std::shared_ptr<TunnelHub> m_hub;
    std::shared_ptr<hxproxy::LwipManager> m_stack;
};

TEST_F(MultiLinkNetnsTest, TwoUdpPathsDeliverEachDatagramOnceAndFragmentsComeBackWhole) {
    startRelay();
    Flow& flow = open({{m_relay2, Kind::udp}, {m_relay3, Kind::udp}}, 1);
    ASSERT_TRUE(runUntil([&] { return flow.input->connected == 1; }));
    for (uint32_t n = 1; n <= 20; ++n) ASSERT_EQ(send(flow, n, 100), 100u);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 20; }));
    runFor(200ms);
    EXPECT_EQ(m_echo->datagrams, 20u);
    std::multiset<uint32_t> numbers;
    for (const auto& p : flow.input->payloads) numbers.insert(numberOf(p));
    EXPECT_EQ(numbers.size(), 20u);
    EXPECT_EQ(std::set<uint32_t>(numbers.begin(), numbers.end()).size(), 20u) << "a reply arrived twice";

    ASSERT_EQ(send(flow, 99, 3000), 3000u);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 21; }));
    runFor(200ms);
    EXPECT_EQ(m_echo->sizes.back(), 3000u);
    ASSERT_EQ(flow.input->payloads.size(), 21u);
    const auto whole = numbered(99, 3000);
    EXPECT_EQ(flow.input->payloads.back(), Bytes(whole->c_data(), whole->c_data() + whole->size()));

    const auto stats = flowStats(1);
    EXPECT_EQ(stats["links"].size(), 2u);
    EXPECT_GE(stats.value("duplicates", 0u), 20u) << stats.dump();
    EXPECT_GE(stats.value("fragments", 0u), 3u) << stats.dump();
}

TEST_F(MultiLinkNetnsTest, TlsTcpAndUdpLinksCarryOneFlow) {
    startRelay();
    Flow& flow = open({{m_relay2, Kind::tls}, {m_relay3, Kind::tcp}, {m_relay3, Kind::udp}}, 2);
    ASSERT_TRUE(runUntil([&] { return flow.input->connected == 1; })) << m_relay->output();
    EXPECT_EQ(flow.tunnel->linkCount(), 3u);
    for (uint32_t n = 1; n <= 20; ++n) send(flow, n, 200);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 20; }));
    runFor(200ms);
    EXPECT_EQ(m_echo->datagrams, 20u);
    EXPECT_EQ(flow.input->payloads.size(), 20u);
    const auto stats = flowStats(2);
    ASSERT_EQ(stats["links"].size(), 3u) << stats.dump();
    for (const auto& link : stats["links"]) EXPECT_GT(link.value("datagrams", 0u), 0u) << link.dump();
}

TEST_F(MultiLinkNetnsTest, UdpTunnelPathJoinsTheFlowWithANegotiationRunning) {
    startRelay();
    {
        // The tunnel's thread inherits the namespace of the thread that starts it.
        hxtest::NetNamespace::Enter inside(*m_clientNs);
        m_udpTunnel = hxproxy::UdpTunnel::getInstance();
        m_udpTunnel->init();
    }
    hxproxy::PbOptionInfo negotiation;
    negotiation.setUdpTunnelOn(true);
    m_udpTunnel->startNegotiation("connect-7", 1400, 2, "hk", negotiation, m_relay2, kDataPort);
    ASSERT_TRUE(runUntil([&] { return m_udpTunnel->sendMsgAndWait("connect-7", m_relay2); }));

    Flow& flow = open({{m_relay2, Kind::udpTunnel}, {m_relay3, Kind::udp}}, 4);
    ASSERT_TRUE(runUntil([&] { return flow.input->connected == 1; })) << m_relay->output();
    for (uint32_t n = 1; n <= 20; ++n) send(flow, n, 300);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 20; }));
    runFor(200ms);
    EXPECT_EQ(m_echo->datagrams, 20u);
    EXPECT_EQ(flow.input->payloads.size(), 20u);
    const auto stats = flowStats(4);
    ASSERT_EQ(stats["links"].size(), 2u) << stats.dump();
    for (const auto& link : stats["links"]) EXPECT_GT(link.value("datagrams", 0u), 0u) << link.dump();
}

TEST_F(MultiLinkNetnsTest, SecCloseDropsOneLinkAndTheLastStopsTheOutput) {
    startRelay();
    Flow& flow = open({{m_relay2, Kind::udp}, {m_relay3, Kind::udp}}, 3);
    ASSERT_TRUE(runUntil([&] { return flow.input->connected == 1; }));
    auto closed = m_relay->command(
        {{"command", "multi-link-close"}, {"listener", "udp " + m_relay2 + ":" + std::to_string(kDataPort)}});
    EXPECT_EQ(closed.value("applied", 0), 1) << closed.dump();
    ASSERT_TRUE(runUntil([&] { return flow.tunnel->linkCount() == 1; }));
    EXPECT_FALSE(flow.session->isClosed());
    send(flow, 1, 64);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() == 1; }));

    m_relay->command({{"command", "multi-link-close"}});
    ASSERT_TRUE(runUntil([&] { return flow.session->isClosed(); }));
    EXPECT_EQ(flow.tunnel->linkCount(), 0u);
}

TEST_F(MultiLinkNetnsTest, TwoLossyLinksLoseFarLessThanOne) {
    // 10 % loss on each link towards the relay, and on the way back.
    startRelay({"@relay.2,loss=0.1,seed=11", "@relay.3,loss=0.1,seed=12", "@client,loss=0.1,seed=13"});
    Flow& redundant = open({{m_relay2, Kind::udp}, {m_relay3, Kind::udp}}, 10);
    Flow& single = open({{m_relay2, Kind::udp}}, 11);
    // Connect frames may be lost too: the links resend them at each check.
    ASSERT_TRUE(runUntil([&] { return redundant.input->connected == 1 && single.input->connected == 1; }));

    // A game-like flow, echoed: 200 datagrams of 200 bytes a second on both
    // flows at once.
    constexpr uint32_t kCount = 2000;
    constexpr auto kInterval = 5ms;
    ASSERT_TRUE(hxtest::runIoPaced(*m_io, kCount, kInterval, [&](uint32_t i) {
        send(redundant, i + 1, 200);
        send(single, i + 1, 200);
    }));
    runFor(2s);

    auto loss = [&](const Flow& flow) {
        std::set<uint32_t> back;
        for (const auto& p : flow.input->payloads) back.insert(numberOf(p));
        EXPECT_EQ(back.size(), flow.input->payloads.size()) << "a reply arrived twice";
        return 1.0 - double(back.size()) / kCount;
    };
    const double two = loss(redundant), one = loss(single);
    std::cout << "round-trip loss: two links " << two * 100 << " %, one link " << one * 100 << " %\n";
    EXPECT_LT(two, 0.03);
    EXPECT_GT(one, 0.15);
}

// The uplink's router refuses both relay addresses: both UDP links read the
// error that the same datagram brings back.
TEST_F(MultiLinkNetnsTest, AGamesFlowWhoseUdpLinksBothFailEndsAndTheNextDatagramTakesAFreshOne) {
    startRelay();
    const auto prohibit = [&](const std::string& change) {
        for (const auto& address : {m_relay2, m_relay3})
            m_path->router().exec({"ip", "route", change, "prohibit", address + "/32"});
    };
    everyLinkFailing(
        {{m_relay2, Kind::udp}, {m_relay3, Kind::udp}}, "multi link tunnel udp read message failed",
        [&] {
            prohibit("add");
            gameSends("lost");
        },
        [&] { prohibit("del"); });
}

// The relay restarts: both TLS links read the end of their streams.
TEST_F(MultiLinkNetnsTest, AGamesFlowWhoseTlsLinksBothFailEndsAndTheNextDatagramTakesAFreshOne) {
    startRelay();
    everyLinkFailing(
        {{m_relay2, Kind::tls}, {m_relay2, Kind::tls}}, "tls udp read message failed",
        [&] { EXPECT_EQ(m_relay->stop(), 0) << m_relay->output(); }, [&] { startRelayProcess(); });
}

}  // namespace

namespace {

// The relay refuses every link of a flow, or never answers them: whatever
// the links' kind, the flow ends at the datagram link's give-up, the fifth
// connection check (2.5 s), and not before.
TEST_F(MultiLinkNetnsTest, AFlowWhoseLinksTheRelayRefusesOrLeavesUnansweredEndsAtTheDatagramGiveUp) {
    startRelay();
    hxproxy::AsioClock::setManual(true);
    const struct {
        const char* name;
        const char* command;
        const char* reason;
        std::vector<Path> paths;
    } cases[] = {
        {"udp refused", "multi-link-refuse", "refused", {{m_relay2, Kind::udp}, {m_relay3, Kind::udp}}},
        {"udp unanswered", "multi-link-silent", "silent", {{m_relay2, Kind::udp}, {m_relay3, Kind::udp}}},
        {"tls refused", "multi-link-refuse", "refused", {{m_relay2, Kind::tls}, {m_relay2, Kind::tls}}},
        {"tls unanswered", "multi-link-silent", "silent", {{m_relay2, Kind::tls}, {m_relay2, Kind::tls}}},
    };
    uint32_t flowSeq = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_relay->command({{"command", c.command}, {"on", true}});
        Flow& flow = open(c.paths, ++flowSeq);
        // Both links' connect frames have reached the relay (TLS after its handshake).
        ASSERT_TRUE(runUntil([&] {
            return relayEvents("multi_link_connect", {{"flow_seq", flowSeq}, {"reason", c.reason}}) >= 2;
        })) << m_relay->output();
        for (uint8_t check = 1; check <= hxproxy::MultiLinkUdpSocket::kConnectChecks; ++check) {
            checkOnce();
            EXPECT_FALSE(flow.session->isClosed()) << "check " << int(check);
        }
        checkOnce();  // the give-up
        hxproxy::AsioClock::advance(hxproxy::TimeType(MultiLinkTunnelUdp::kLinkErrorTicks));
        hxtest::runIoSettled(*m_io, 20ms);
        EXPECT_TRUE(flow.session->isClosed()) << "the flow outlived the give-up of its links";
        EXPECT_EQ(flow.tunnel->linkCount(), 0u);
        EXPECT_EQ(send(flow, 1, 64), 0u) << "nothing takes the flow's datagrams";
        m_relay->command({{"command", c.command}, {"on", false}});
    }
}

// The relay restarts under a game's flow over UDP links and holds no flow
// for them any more: it closes each link, the flow ends, and the game's next
// datagram goes out on a fresh one.
TEST_F(MultiLinkNetnsTest, ARestartedRelayClosesTheLinksItNoLongerHoldsAndTheNextDatagramTakesAFreshFlow) {
    startRelay();
    startStack({{m_relay2, Kind::udp}, {m_relay3, Kind::udp}});
    gameSends("one");
    ASSERT_TRUE(runUntil([&] { return m_hub->delivered("one"); })) << m_relay->output();
    const auto tunnel = m_hub->tunnels[0];
    const auto session = tunnel->lockSession();
    ASSERT_TRUE(session);
    ASSERT_EQ(tunnel->linkCount(), 2u);
    // Both links accepted: an unanswered one would announce the flow afresh.
    ASSERT_TRUE(runUntil([&] {
        for (const auto& link : tunnel->links()) {
            const auto udp = std::dynamic_pointer_cast<hxproxy::MultiLinkUdpSocket>(link);
            if (!udp || !udp->isConnected()) return false;
        }
        return true;
    }));

    EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
    startRelayProcess();
    gameSends("lost");
    ASSERT_TRUE(runUntil([&] {
        return relayEvents("multi_link_unknown", {{"answer", "SEC_CLOSE"}}) >= 2;
    })) << nlohmann::json(m_relay->log().events()).dump();
    ASSERT_TRUE(runUntil([&] {
        for (const auto& link : tunnel->links())
            if (!link->isDisabled()) return false;
        return true;
    })) << "a link did not take the relay's SEC_CLOSE";
    advance(MultiLinkTunnelUdp::kLinkErrorTicks);
    EXPECT_EQ(tunnel->linkCount(), 0u);
    EXPECT_TRUE(session->isClosed());

    gameSends("two");
    ASSERT_TRUE(runUntil([&] { return m_hub->delivered("two"); })) << m_relay->output();
    EXPECT_EQ(m_hub->tunnels.size(), 2u) << "the next datagram takes a fresh flow";
}

// Data of a link the relay does not hold gets one SEC_CLOSE a second per
// peer, however many datagrams the peer sends.
TEST_F(MultiLinkNetnsTest, TheRelayClosesALinkItDoesNotHoldAtMostOnceASecond) {
    startRelay();
    hxtest::NetNamespace::Enter inside(*m_clientNs);
    udp::socket peer(*m_io, udp::v4());
    peer.connect(udp::endpoint(asio::ip::make_address(m_relay2), kDataPort));
    const Bytes datagram = {0xC0, 0, 0, 0, 1, 0x1C, 0x84, 10, 0, 0, 1, 'x'};
    auto closesReceived = [&] {
        size_t closes = 0;
        while (peer.available() > 0) {
            Bytes answer(2048);
            answer.resize(peer.receive(asio::buffer(answer)));
            hxproxy::HopFrame::View view;
            if (hxproxy::HopFrame::parse(std::span<uint8_t>(answer), true, view) ==
                    hxproxy::HopFrame::Status::ok &&
                hxproxy::readLinkReply(view) == hxproxy::LinkReply::close)
                ++closes;
        }
        return closes;
    };
    for (int i = 0; i < 20; ++i) peer.send(asio::buffer(datagram));
    ASSERT_TRUE(runUntil([&] { return peer.available() > 0; })) << m_relay->output();
    runFor(300ms);
    EXPECT_EQ(closesReceived(), 1u);
    EXPECT_EQ(relayEvents("multi_link_unknown"), 1u);
    EXPECT_TRUE(m_relay->log().events("malformed").empty()) << m_relay->output();

    // A second later the peer is answered again.
    std::this_thread::sleep_for(1100ms);
    peer.send(asio::buffer(datagram));
    ASSERT_TRUE(runUntil([&] { return peer.available() > 0; })) << m_relay->output();
    runFor(100ms);
    EXPECT_EQ(closesReceived(), 1u);
}

// Link kinds draw their numbers from different sources: a UDP tunnel link's
// id may equal another link's descriptor. The link that failed goes, the
// healthy one with its number carries the flow on.
TEST_F(MultiLinkNetnsTest, AFailedLinkWhoseNumberEqualsAHealthyLinksLeavesTheHealthyOne) {
    startRelay();
    hxproxy::AsioClock::setManual(true);  // the tunnel's cycle opens no socket meanwhile
    hxtest::NetNamespace::Enter inside(*m_clientNs);
    m_udpTunnel = hxproxy::UdpTunnel::getInstance();
    m_udpTunnel->init();
    hxproxy::PbOptionInfo negotiation;
    negotiation.setUdpTunnelOn(true);
    m_udpTunnel->startNegotiation("connect-7", 1400, 2, "hk", negotiation, m_relay2, kDataPort);
    ASSERT_TRUE(runUntil([&] { return m_udpTunnel->sendMsgAndWait("connect-7", m_relay2); }));

    // The next descriptor is the lowest free one; the next tunnel id is
    // drawn from a counter the test moves to it.
    const int next = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::close(fd);
        return fd;
    }();
    ASSERT_GT(next, 1);
    while (m_udpTunnel->generateSessionId() != uint16_t(next - 1)) {
    }
    Flow flow;
    flow.destination = hxtest::sharedEndpoint(m_relay2, kEchoPort, 17, "tunnel");
    flow.input = std::make_shared<RecordingInput>();
    MultiLinkTunnelUdp::PathTable table;
    for (const auto& p : std::vector<Path>{{m_relay2, Kind::udpTunnel}, {m_relay3, Kind::udp}}) {
        auto endpoint = hxtest::sharedEndpoint(p.address, kDataPort, 17, "tunnel");
        endpoint->m_hopText = "connect-7";
        hxproxy::PbOptionInfo option;
        option.setConnectId("connect-7");
        option.setFlowSeq(30);
        option.setMtu(1400);
        if (p.kind == Kind::udpTunnel) option.setUdpTunnelOn(true);
        table.emplace(endpoint, option);
    }
    flow.tunnel = std::make_shared<MultiLinkTunnelUdp>(*flow.destination, 1400);
    flow.session = std::make_shared<hxproxy::Session>(m_io, flow.input, flow.tunnel);
    flow.input->setSession(flow.session);
    flow.tunnel->setSession(flow.session);
    flow.tunnel->connect(*m_io, table);
    m_flows.push_back(flow);
    std::vector<std::shared_ptr<hxproxy::MultiLinkSocketBase>> links(flow.tunnel->links().begin(),
                                                                     flow.tunnel->links().end());
    ASSERT_EQ(links.size(), 2u);
    ASSERT_EQ(links[0]->getNativeHandle(), next);
    ASSERT_EQ(links[1]->getNativeHandle(), next) << "the numbers differ: the test arranged nothing";
    for (int i = 0; i < 4 && flow.input->connected == 0; ++i) {
        checkOnce();
        runUntil([&] { return flow.input->connected > 0; }, 500ms);
    }
    ASSERT_EQ(flow.input->connected, 1) << m_relay->output();

    // The relay closes the link that comes second in the tunnel's order.
    const auto failing = links[1];
    const auto healthy = links[0];
    const bool failingRidesTheTunnel = failing->getRemoteAddress() == m_relay2;
    auto closed = m_relay->command(
        {{"command", "multi-link-close"}, {"transport", failingRidesTheTunnel ? "udp_tunnel" : "udp"}});
    ASSERT_EQ(closed.value("applied", 0), 1) << closed.dump();
    ASSERT_TRUE(runUntil([&] { return failing->isDisabled(); })) << m_relay->output();
    hxproxy::AsioClock::advance(hxproxy::TimeType(MultiLinkTunnelUdp::kLinkErrorTicks));
    hxtest::runIoSettled(*m_io, 20ms);

    ASSERT_EQ(flow.tunnel->linkCount(), 1u);
    EXPECT_EQ(*flow.tunnel->links().begin(), healthy);
    EXPECT_FALSE(flow.session->isClosed());
    ASSERT_EQ(send(flow, 1, 100), 100u);
    EXPECT_TRUE(runUntil([&] { return flow.input->payloads.size() == 1; })) << m_relay->output();
}

}  // namespace

namespace {

// The relay that accepted a flow's UDP links is gone for good: the port
// unreachable its datagrams bring back ends each link, and the flow with
// them, instead of its datagrams going nowhere for as long as the game sends.
TEST_F(MultiLinkNetnsTest, AFlowWhoseRelayIsGoneEndsAndTakesNothingMore) {
    startRelay();
    Flow& flow = open({{m_relay2, Kind::udp}, {m_relay3, Kind::udp}}, 40);
    ASSERT_TRUE(runUntil([&] { return flow.input->connected == 1; })) << m_relay->output();
    send(flow, 1, 64);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() == 1; })) << m_relay->output();

    EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
    m_relay.reset();
    uint32_t n = 1;
    EXPECT_TRUE(runUntil([&] {
        send(flow, ++n, 64);
        return flow.session->isClosed();
    }));
    EXPECT_EQ(flow.tunnel->linkCount(), 0u);
    EXPECT_EQ(send(flow, ++n, 64), 0u) << "nothing takes the flow's datagrams";
}

}  // namespace

namespace {

// The relay is 1.2 s away there and back: a TLS link's TCP and TLS
// handshakes alone outlast the 2.5 s a link waits for the relay's answer.
// A flow over TLS links only still comes up and carries the game's data.
TEST_F(MultiLinkNetnsTest, AFlowOverTlsLinksOnlyComesUpOverAPathWhoseHandshakesOutlastTheGiveUp) {
    startRelay({"@relay,delay=600", "@client,delay=600"});
    const auto opened = std::chrono::steady_clock::now();
    Flow& flow = open({{m_relay2, Kind::tls}, {m_relay2, Kind::tls}}, 50);
    ASSERT_TRUE(runUntil([&] { return relayEvents("multi_link_connect", {{"flow_seq", 50}}) >= 1; }, 30s))
        << m_relay->output();
    EXPECT_GT(std::chrono::steady_clock::now() - opened, 2500ms) << "the handshakes were not slow";
    ASSERT_TRUE(runUntil([&] { return flow.input->connected == 1 || flow.session->isClosed(); }, 30s));
    ASSERT_FALSE(flow.session->isClosed()) << "the links gave up before the relay could answer";
    EXPECT_EQ(flow.tunnel->linkCount(), 2u);

    for (uint32_t n = 1; n <= 5; ++n) ASSERT_EQ(send(flow, n, 200), 200u);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 5; }, 30s)) << m_relay->output();
    std::set<uint32_t> numbers;
    for (const auto& p : flow.input->payloads) numbers.insert(numberOf(p));
    EXPECT_EQ(numbers, (std::set<uint32_t>{1, 2, 3, 4, 5}));
}

// A stream link whose handshake never ends (the SYN is dropped on the way,
// or the TLS listener never answers the hello) gives up at its own bound,
// the time a stream tunnel gets for the same handshakes, and not at the
// 2.5 s of an unanswered connect frame.
TEST_F(MultiLinkNetnsTest, AStreamLinkWhoseHandshakeNeverEndsGivesUpAtItsOwnBound) {
    startRelay();
    const std::string net = m_relay2.substr(0, m_relay2.rfind('.') + 1);
    const std::string dropped = net + "4", mute = net + "5";
    m_path->router().exec({"ip", "route", "add", "blackhole", dropped + "/32"});
    m_relayNs->exec({"ip", "addr", "add", mute + "/32", "dev", "lo"});
    asio::ip::tcp::acceptor silent(*m_io);
    {
        // The kernel completes the TCP handshake; nothing reads or writes.
        hxtest::NetNamespace::Enter inside(*m_relayNs);
        silent.open(asio::ip::tcp::v4());
        silent.bind(asio::ip::tcp::endpoint(asio::ip::make_address(mute), 443));
        silent.listen();
    }
    hxproxy::AsioClock::setManual(true);
    const uint32_t bound = hxproxy::MultiLinkTLSSocket::handshakeChecks();
    ASSERT_GT(bound, uint32_t(hxproxy::MultiLinkSocketBase::kConnectChecks) + 1);
    const struct {
        const char* name;
        Path path;
    } cases[] = {
        {"tls, SYN dropped", {dropped, Kind::tls}},
        {"tcp, SYN dropped", {dropped, Kind::tcp}},
        {"tls, hello unanswered", {mute, Kind::tls}},
    };
    uint32_t flowSeq = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flow& flow = open({c.path}, ++flowSeq);
        hxtest::runIoSettled(*m_io, 100ms);
        for (uint32_t check = 1; check < bound; ++check) {
            checkOnce();
            ASSERT_FALSE(flow.session->isClosed()) << "check " << check;
        }
        checkOnce();  // the bound
        hxproxy::AsioClock::advance(hxproxy::TimeType(MultiLinkTunnelUdp::kLinkErrorTicks));
        hxtest::runIoSettled(*m_io, 20ms);
        EXPECT_TRUE(flow.session->isClosed()) << "the flow outlived its link's handshake bound";
        EXPECT_EQ(flow.tunnel->linkCount(), 0u);
    }
    EXPECT_EQ(relayEvents("multi_link_connect"), 0u);
}

}  // namespace
