// A hop session and its multi-link paths in a namespace of their own against
// one hx-relay process on three entry addresses in another, reached through
// the lossy forwarder: the multi-link logins meet on the main connect id, a
// UDP flow runs over all three paths and survives one of them going dark,
// force-TCP links, and path MTU limits of the forwarder.
#include <boost/asio/ip/address_v4.hpp>

#include "engine/common/bufferManager.h"
#include "engine/multi_hop_session/multiLinkControlSession.h"
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"
#include "engine/session/session.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/unit/engine/multi_hop_session/hopControlSessionFixture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

using hxproxy::HopControlSession;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint16_t kControlPort = 7000;
constexpr uint16_t kDataPort = 7100;
constexpr uint16_t kEchoPort = 7300;

class RecordingInput : public FakeInput {
public:
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        payloads.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        return buffer->size();
    }
    std::vector<std::vector<uint8_t>> payloads;
};

class HopSessionFlowsNetnsTest : public HopSessionFixtureOn<NetnsTest> {
protected:
    void SetUp() override {
        HopSessionFixtureOn<NetnsTest>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
    }
    void TearDown() override {
        for (auto& flow : m_flows) {
            flow.tunnel->close();
            flow.session->release();
        }
        m_flows.clear();
        tearDownSession();
        m_inClient.reset();
        m_path.reset();
        HopSessionFixtureOn<NetnsTest>::TearDown();
    }

    // The forwarder with `rules`, the relay on `count` entry addresses (.2,
    // .3, .4), each with its control port, its UDP data port and 443.
    void startRelay(size_t count, const std::vector<std::string>& rules = {}) {
        m_path = lossyPath(*m_clientNs, *m_relayNs, rules);
        const std::string first = m_path->relayAddress();
        const std::string prefix = first.substr(0, first.rfind('.') + 1);
        std::vector<std::string> args = {"--ack-udp-ports", std::to_string(kDataPort), "--echo-ports",
                                         std::to_string(kEchoPort)};
        for (size_t i = 0; i < count; ++i) {
            const std::string address = prefix + std::to_string(2 + i);
            if (i > 0) m_relayNs->exec({"ip", "addr", "add", address + "/32", "dev", "lo"});
            m_addresses.push_back(address);
            for (const auto& [kind, port] :
                 std::vector<std::pair<std::string, uint16_t>>{{"--tcp", kControlPort}, {"--tcp", 443}}) {
                args.insert(args.end(), {kind, address + ":" + std::to_string(port)});
            }
            args.insert(args.end(), {"--udp", address + ":" + std::to_string(kDataPort)});
        }
        HopSessionFixtureOn<NetnsTest>::startRelay(args, m_relayNs->name());
        m_inClient.emplace(*m_clientNs);
    }

    // Path i enters at address i; each path has one hop.
    std::shared_ptr<hxproxy::MultiLinkVO> paths() {
        std::vector<std::shared_ptr<hxproxy::LinkInfo>> links;
        for (const auto& address : m_addresses) {
            auto node = std::make_shared<hxproxy::NodeVO>(address, std::set<uint16_t>{kControlPort},
                                                          std::set<uint16_t>{kDataPort}, "");
            links.push_back(std::make_shared<hxproxy::LinkInfo>(
                address, std::list<std::shared_ptr<hxproxy::NodeVO>>{node}, nullptr));
        }
        m_multiLink = std::make_shared<hxproxy::MultiLinkVO>(links, "hk");
        return m_multiLink;
    }

    // The main session on path 0, with every path logged in.
    std::shared_ptr<TestHopSession> logIn() {
        auto description = paths();
        auto session = makeSession();
        session->start(description->getLink(0));
        EXPECT_TRUE(runUntil([&] {
            const auto all = session->pathSessions();
            if (all.size() != m_addresses.size()) return false;
            for (const auto& s : all)
                if (!s->isAvailable()) return false;
            return true;
        })) << m_relay->output();
        return session;
    }

    struct Flow {
        std::shared_ptr<RecordingInput> input;
        std::shared_ptr<hxproxy::MultiLinkTunnelUdp> tunnel;
        std::shared_ptr<hxproxy::Session> session;
        std::shared_ptr<hxproxy::EndPointAdapter> destination;
    };

    Flow& open(const std::shared_ptr<TestHopSession>& session) {
        Flow flow;
        flow.destination = sharedEndpoint("127.0.0.1", kEchoPort, 17, "tunnel");
        flow.tunnel = std::dynamic_pointer_cast<hxproxy::MultiLinkTunnelUdp>(
            session->createUdpTransport(*flow.destination, endpointOf("10.20.0.2", 40000, 17, "tunnel")));
        EXPECT_TRUE(flow.tunnel);
        flow.input = std::make_shared<RecordingInput>();
        flow.session = std::make_shared<hxproxy::Session>(m_io, flow.input, flow.tunnel);
        flow.input->setSession(flow.session);
        flow.tunnel->setSession(flow.session);
        m_flows.push_back(flow);
        return m_flows.back();
    }

    // The links' connect check runs on the engine clock.
    bool waitConnected(Flow& flow) {
        for (int i = 0; i < 40 && flow.input->connected == 0; ++i) {
            advance(1s);
            runUntil([&] { return flow.input->connected > 0; }, 250ms);
        }
        return flow.input->connected == 1;
    }

    void send(Flow& flow, uint32_t n) {
        auto buffer = hxproxy::newBuffer(64);
        uint8_t* p = buffer->write_alloc(64);
        for (size_t i = 0; i < 64; ++i) p[i] = uint8_t(n + i);
        flow.session->sendToOutput(buffer, flow.destination);
    }

    json flowStats() {
        const auto stats = m_relay->command({{"command", "multi-link-stats"}});
        return stats.value("flows", json::array());
    }

    NetNamespace* m_clientNs = nullptr;
    NetNamespace* m_relayNs = nullptr;
    std::unique_ptr<LossyPath> m_path;
    std::optional<NetNamespace::Enter> m_inClient;
    std::vector<std::string> m_addresses;
    std::deque<Flow> m_flows;
};

TEST_F(HopSessionFlowsNetnsTest, UdpFlowRunsOverThreePathsAndOutlivesOneGoingDark) {
    startRelay(3);
    auto session = logIn();
    ASSERT_FALSE(HasFailure());

    // The further paths logged in with the main connect id and joined it.
    const auto connects = m_relay->log().events("hop_connect");
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_EQ(connects[0].value("connect_id", ""), "hop-1");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(connects[i]["connect_info"].value("connect_id", ""), "hop-1") << connects[i].dump();
        EXPECT_EQ(connects[i].value("result", ""), "joined");
    }
    size_t reports = 0;
    for (const auto& m : m_delegator.messages) {
        if (m.name != "MULTI_LINK_AREA_TRYACC_EVENT") continue;
        ++reports;
        EXPECT_NE(m.text.find(R"("eventName":"AUTH_SUCCESS")"), std::string::npos) << m.text;
        EXPECT_NE(m.text.find(R"("path":[")"), std::string::npos) << m.text;
    }
    EXPECT_EQ(reports, 2u);

    Flow& flow = open(session);
    ASSERT_EQ(flow.tunnel->linkCount(), 3u);
    ASSERT_TRUE(waitConnected(flow)) << m_relay->output();
    for (uint32_t n = 1; n <= 10; ++n) send(flow, n);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 10; })) << m_relay->output();
    // Every path meets on one exit flow (the MTU probes have flows of their own).
    json ours;
    for (const auto& f : flowStats())
        if (f.value("flow_seq", 0u) == session->getFlowSeq()) ours = f;
    ASSERT_FALSE(ours.is_null());
    EXPECT_EQ(ours["connect_id"], "hop-1");
    ASSERT_EQ(ours["links"].size(), 3u) << ours.dump();
    for (const auto& link : ours["links"]) EXPECT_GT(link.value("datagrams", 0u), 0u) << link.dump();
    EXPECT_EQ(ours.value("datagrams_in", 0u), 10u) << "each datagram leaves once";

    // The third address goes dark in the forwarder: the flow goes on.
    m_path->router().exec({"ip", "route", "add", "blackhole", m_addresses[2] + "/32"});
    for (uint32_t n = 11; n <= 20; ++n) send(flow, n);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 20; })) << m_relay->output();
    EXPECT_FALSE(flow.session->isClosed());
}

TEST_F(HopSessionFlowsNetnsTest, ForceTcpGivesStreamLinksOnEveryPath) {
    StartDocument document;
    document.gameId = kHopGameId;
    document.gameConfig = R"({"mtu": 1380, "forceUseTcp": true})";
    registry()->clearGames();
    ASSERT_TRUE(registry()->parse(document.text()));
    startRelay(3);
    auto session = logIn();
    ASSERT_FALSE(HasFailure());

    Flow& flow = open(session);
    ASSERT_TRUE(waitConnected(flow)) << m_relay->output();
    for (uint32_t n = 1; n <= 5; ++n) send(flow, n);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 5; })) << m_relay->output();
    size_t streams = 0;
    for (const auto& e : m_relay->log().events("multi_link_connect"))
        if (e.value("flow_seq", 0u) == session->getFlowSeq()) {
            EXPECT_EQ(e.value("transport", ""), "stream") << e.dump();
            ++streams;
        }
    EXPECT_EQ(streams, 3u);
}

TEST_F(HopSessionFlowsNetnsTest, MainMtuEndsAtTheSmallerPathResultAndNeverGoesUp) {
    startRelay(2, {"@relay.2,max=1300", "@relay.3,max=1200"});
    auto session = logIn();
    ASSERT_FALSE(HasFailure());
    auto all = session->pathSessions();
    ASSERT_EQ(all.size(), 2u);
    std::shared_ptr<HopControlSession> further = all[0].get() == session.get() ? all[1] : all[0];

    // The probes retry on the engine clock.
    const uint16_t start = session->getMtu();
    uint16_t lowest = start;
    // "hop mtu detection:" is the main session's result line, the bare
    // "mtu detection:" lines the further path's.
    auto mainDone = [&] { return logCount("hop mtu detection:") > 0; };
    auto furtherDone = [&] { return logCount("mtu detection:") > logCount("hop mtu detection:"); };
    for (int i = 0; i < 100 && !(mainDone() && furtherDone()); ++i) {
        advance(1s);
        runUntil([] { return false; }, 20ms);
        EXPECT_LE(session->getMtu(), lowest) << "the main mtu went up";
        lowest = std::min(lowest, session->getMtu());
    }
    ASSERT_TRUE(mainDone() && furtherDone());
    const uint16_t furtherMtu = further->getMtu();
    EXPECT_LT(furtherMtu, 1200);
    EXPECT_LE(session->getMtu(), furtherMtu);
    EXPECT_LT(session->getMtu(), 1300);
    EXPECT_LE(session->getMtu(), start);
}

}  // namespace
}  // namespace hxtest
