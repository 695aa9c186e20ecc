// The control-session manager with recording control objects: which
// session serves a flow, the end-point types each one sees, forwarding and
// the hand-over of the intermediary.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/publicDns.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/control/controlBase.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/localControlSession.h"
#include "engine/session/localUdp.h"
#include "engine/session/loginGeneration.h"
#include "engine/session/tunnelUdp.h"
#include "tests/unit/engine/session/controlSessionFixture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

using hxproxy::EndPointAdapter;
using namespace std::chrono_literals;

constexpr uint8_t kIcmp = EndPointAdapter::kProtocolIcmp;
constexpr uint8_t kTcp = EndPointAdapter::kProtocolTcp;
constexpr uint8_t kUdp = EndPointAdapter::kProtocolUdp;

// One control object: answers the protocols it serves and records every
// request with the end-point types the flow carried.
class FakeControl : public hxproxy::ControlBase {
public:
    struct Asked {
        std::string session;
        std::string type;
        std::string original;
    };

    FakeControl(std::string name, std::vector<Asked>& log, std::set<uint8_t> serves)
        : m_name(std::move(name)), m_log(log), m_serves(std::move(serves)) {}

    void stop() override { ++stops; }
    bool pause() override {
        ++pauses;
        return true;
    }
    bool resume(const std::string&) override {
        ++resumes;
        return true;
    }
    bool isConnected() override { return connected; }
    std::shared_ptr<hxproxy::LoginGeneration> loginGeneration() const override { return logins; }
    std::shared_ptr<hxproxy::OutputTransportBase> createTcpTransport(EndPointAdapter dst,
                                                                     EndPointAdapter src) override {
        return make(kTcp, dst, src);
    }
    std::shared_ptr<hxproxy::OutputTransportBase> createUdpTransport(EndPointAdapter dst,
                                                                     EndPointAdapter src) override {
        return make(kUdp, dst, src);
    }
    std::shared_ptr<hxproxy::OutputTransportBase> createIcmpTransport(EndPointAdapter dst,
                                                                      EndPointAdapter src) override {
        return make(kIcmp, dst, src);
    }

    bool connected = false;
    int stops = 0, pauses = 0, resumes = 0;
    std::set<uint8_t> down;  // protocols it cannot carry for now
    std::shared_ptr<hxproxy::LoginGeneration> logins;

private:
    std::shared_ptr<hxproxy::OutputTransportBase> make(uint8_t protocol, const EndPointAdapter& dst,
                                                       const EndPointAdapter&) {
        m_log.push_back({m_name, dst.getEndPointType(), dst.m_originalEndPointType});
        if (!m_serves.count(protocol) || down.count(protocol)) return nullptr;
        return std::make_shared<FakeOutput>(dst);
    }

    std::string m_name;
    std::vector<Asked>& m_log;
    std::set<uint8_t> m_serves;
};

EndPointAdapter flow(const std::string& type, uint8_t protocol, uint16_t port = 443) {
    return EndPointAdapter(boost::asio::ip::make_address_v4("203.0.113.9"), port, protocol, type, false,
                           false);
}

EndPointAdapter source() {
    return EndPointAdapter(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, kTcp, "", false, false);
}

class ControlSessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log()->shutdown();
        log()->init([this](const std::string& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        });
        log()->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
    }
    void TearDown() override {
        log()->shutdown();
        log()->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
    }
    static hxproxy::NuvixLog* log() { return hxproxy::Singleton<hxproxy::NuvixLog>::instance(); }
    size_t logCount(const std::string& text) {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const auto& line : m_lines) n += line.find(text) != std::string::npos;
        return n;
    }

    std::shared_ptr<FakeControl> add(const std::string& name, std::set<uint8_t> serves) {
        auto control = std::make_shared<FakeControl>(name, m_asked, std::move(serves));
        m_manager.addControlSession(name, control);
        m_controls[name] = control;
        return control;
    }

    std::shared_ptr<hxproxy::OutputTransportBase> create(const std::string& type, uint8_t protocol) {
        m_asked.clear();
        switch (protocol) {
            case kTcp:
                return m_manager.createTcpSession(flow(type, protocol), source());
            case kUdp:
                return m_manager.createUdpSession(flow(type, protocol), source());
            default:
                return m_manager.createIcmpSession(flow(type, protocol), source());
        }
    }

    hxproxy::ControlSessionManager m_manager{7};
    std::vector<FakeControl::Asked> m_asked;
    std::map<std::string, std::shared_ptr<FakeControl>> m_controls;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

std::string trail(const std::vector<FakeControl::Asked>& asked) {
    std::string text;
    for (const auto& a : asked) {
        if (!text.empty()) text += " ";
        text += a.session + "(" + a.type + "/" + a.original + ")";
    }
    return text;
}

// A datagram flow another session took while the one it was meant for had
// lost its relay login (the direct way, here) ends at that session's next
// login, so that its next datagram goes through the relay again; a stream
// is left where it is, and so is a flow its own session made.
TEST_F(ControlSessionManagerTest, AStandInForALostLoginEndsAtTheNextLogin) {
    auto hk = add("hk", {kTcp, kUdp, kIcmp});
    add("local", {kTcp, kUdp});
    hk->logins = std::make_shared<hxproxy::LoginGeneration>();
    std::vector<std::shared_ptr<hxproxy::Session>> flows;
    auto io = boost::make_shared<boost::asio::io_context>();
    auto open = [&](const std::string& type, uint8_t protocol) {
        auto output = create(type, protocol);
        EXPECT_TRUE(output);
        auto input = std::make_shared<FakeInput>(type);
        auto session = std::make_shared<hxproxy::Session>(io, input, output);
        input->setSession(session);
        output->setSession(session);
        flows.push_back(session);
        return session;
    };

    auto own = open("hk", kUdp);
    hk->down = {kUdp, kTcp};
    auto udp = open("hk", kUdp);
    EXPECT_EQ(m_asked.back().session, "local");
    auto tcp = open("hk", kTcp);
    auto tunnel = open("tunnel", kUdp);
    EXPECT_EQ(m_asked.back().session, "local");

    hk->down.clear();
    hk->logins->advance();
    EXPECT_TRUE(udp->isClosed()) << "the stand-in ended";
    EXPECT_TRUE(tunnel->isClosed()) << "so did one meant for the default session";
    EXPECT_FALSE(tcp->isClosed()) << "a stream is not cut";
    EXPECT_FALSE(own->isClosed()) << "its own session's flow is its own session's to end";
    open("hk", kUdp);
    EXPECT_EQ(trail(m_asked), "hk(hk/)") << "the next datagram's flow goes the way it was meant to";
    for (auto& f : flows) f->release();
}

// The caller of a datagram flow learns which session another one stands in
// for, so that it can follow that session's return; a flow its own session
// made, or one meant for the default session, stands in for none.
TEST_F(ControlSessionManagerTest, ADatagramFlowNamesTheSessionItStandsInFor) {
    auto hk = add("hk", {kUdp, kIcmp});
    auto jp = add("jp", {kUdp, kIcmp});
    hk->logins = std::make_shared<hxproxy::LoginGeneration>();
    jp->logins = std::make_shared<hxproxy::LoginGeneration>();
    struct Case {
        const char* type;
        uint8_t protocol;
        std::set<uint8_t> hkDown, jpDown;
        std::shared_ptr<FakeControl> standsInFor;
    };
    const Case cases[] = {
        {"jp", kIcmp, {}, {}, nullptr},
        {"jp", kIcmp, {}, {kIcmp}, jp},
        {"jp", kUdp, {}, {kUdp}, jp},
        {"hk", kUdp, {}, {}, nullptr},
        // Meant for the default session, which made it.
        {"cn2", kIcmp, {}, {}, nullptr},
        // The default session down: the next in name order stands in.
        {"hk", kIcmp, {kIcmp}, {}, hk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " protocol " + std::to_string(c.protocol));
        hk->down = c.hkDown;
        jp->down = c.jpDown;
        std::shared_ptr<hxproxy::ControlBase> standsInFor = hk;  // overwritten
        auto transport = c.protocol == kUdp
                             ? m_manager.createUdpSession(flow(c.type, c.protocol), source(), &standsInFor)
                             : m_manager.createIcmpSession(flow(c.type, c.protocol), source(), &standsInFor);
        ASSERT_TRUE(transport);
        EXPECT_EQ(standsInFor, c.standsInFor);
    }
}

// The game's relay session against hx-relay as the default beside the direct
// way, as the engine registers them.
class StandInRelayTest : public ControlSessionFixture {
protected:
    void TearDown() override {
        for (auto& f : m_flows) f->release();
        m_flows.clear();
        m_manager.stop();
        ControlSessionFixture::TearDown();
    }
    void registerSessions(const std::shared_ptr<hxproxy::ControlSession>& relay) {
        m_manager.addControlSession("tunnel", relay);
        m_manager.addControlSession("local", std::make_shared<hxproxy::LocalControlSession>(m_io, nullptr));
    }
    // A datagram flow of the game to the relay's side, its output asked of
    // the manager as the hub asks it.
    std::shared_ptr<hxproxy::Session> openFlow(uint16_t sourcePort) {
        const EndPointAdapter dst(boost::asio::ip::make_address_v4("127.0.0.1"), 9, kUdp, "tunnel", false,
                                  false);
        const EndPointAdapter src(boost::asio::ip::make_address_v4("10.10.10.2"), sourcePort, kUdp, "", false,
                                  false);
        auto output = m_manager.createUdpSession(dst, src);
        if (!output) return nullptr;
        auto input = std::make_shared<FakeInput>("tunnel");
        auto flow = std::make_shared<hxproxy::Session>(m_io, input, output);
        input->setSession(flow);
        output->setSession(flow);
        m_flows.push_back(flow);
        return flow;
    }
    static bool throughTheRelay(const std::shared_ptr<hxproxy::Session>& flow) {
        return flow && std::dynamic_pointer_cast<hxproxy::TunnelUdp>(flow->getOutput()) != nullptr;
    }
    static bool direct(const std::shared_ptr<hxproxy::Session>& flow) {
        return flow && std::dynamic_pointer_cast<hxproxy::LocalUdp>(flow->getOutput()) != nullptr;
    }

    hxproxy::ControlSessionManager m_manager{kGameId};
    std::vector<std::shared_ptr<hxproxy::Session>> m_flows;
};

// The relay session lost its keep-alive: the game's new datagram flow takes
// the direct way meanwhile. Once the relay takes the session's token
// re-login, the stand-in ends although the login is the same one, so that
// the game's next datagram goes through the relay again; the session's own
// flow lives on with its login.
TEST_F(StandInRelayTest, AStandInEndsWhenTheRelayTakesTheTokenReloginBack) {
    startRelay({"--udp", "127.0.0.1:0"});
    auto session = makeSession();
    session->udpPortsAtLogin = std::set<uint16_t>{m_relay->port("udp")};
    signIn(session);
    registerSessions(session);
    auto own = openFlow(40000);
    ASSERT_TRUE(throughTheRelay(own));

    m_relay->command({{"command", "heartbeat-replies"}, {"on", false}});
    for (size_t i = 1; i <= 4; ++i) {
        advance(15s);
        ASSERT_TRUE(waitRelay("heartbeat", i));
    }
    advance(15s);
    ASSERT_EQ(session->getState(), hxproxy::ControlSession::kReconnect);
    auto standIn = openFlow(40001);
    ASSERT_TRUE(direct(standIn)) << "the direct way stands in";

    m_relay->command({{"command", "heartbeat-replies"}, {"on", true}});
    advance(15s);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    ASSERT_EQ(relayEvents("reconnect", {{"result", "ack"}}), 1u);
    ASSERT_EQ(m_delegator.signedIn.size(), 1u) << "the same login";
    EXPECT_TRUE(runUntil([&] { return standIn->isClosed(); }, 2s)) << "the stand-in outlived the outage";
    EXPECT_FALSE(own->isClosed()) << "the login's own flow ended with a token re-login";
    EXPECT_TRUE(throughTheRelay(openFlow(40001))) << "the next datagram's flow goes through the relay";
}

// Sessions: "hk" is the default; "local" serves TCP and UDP; "jp" only UDP;
// "cn2" nothing. Each row: the flow, the sessions asked in order with the
// end-point type and original type the flow carried, and whether a
// transport came back.
TEST_F(ControlSessionManagerTest, ChoosesTheSessionOfAFlowAndFallsBackInOrder) {
    add("hk", {kTcp, kUdp, kIcmp});
    add("local", {kTcp, kUdp});
    add("jp", {kUdp});
    add("cn2", {});
    ASSERT_EQ(m_manager.getTunnelType(), "hk");

    struct Case {
        const char* type;
        uint8_t protocol;
        const char* asked;
        bool made;
    };
    const Case cases[] = {
        {"hk", kTcp, "hk(hk/)", true},
        {"jp", kUdp, "jp(jp/)", true},
        // Its own session cannot: the default next, switched to its name.
        {"jp", kTcp, "jp(jp/) hk(hk/jp)", true},
        {"cn2", kUdp, "cn2(cn2/) hk(hk/cn2)", true},
        // A "cdn" TCP flow is a local one; its original type stays unset.
        {"cdn", kTcp, "local(local/)", true},
        // A "cdn" UDP flow keeps its type and, unregistered, goes to the default.
        {"cdn", kUdp, "hk(hk/cdn)", true},
        {"tunnel", kTcp, "hk(hk/tunnel)", true},
        // A cn2 download goes to "local", never to the default.
        {"cn2_download", kTcp, "local(local/cn2_download)", true},
        // ICMP: "local" creates none, the default carries it.
        {"local", kIcmp, "local(local/) hk(hk/local)", true},
        {"hk", kIcmp, "hk(hk/)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " protocol " + std::to_string(c.protocol));
        auto transport = create(c.type, c.protocol);
        EXPECT_EQ(bool(transport), c.made);
        EXPECT_EQ(trail(m_asked), c.asked);
        if (transport) {
            EXPECT_EQ(transport->getRemoteEndpoint().getEndPointType(), m_asked.back().type);
        }
    }
    EXPECT_GE(logCount("203.0.113.9:443 cdn_type to local_type"), 1u);
    EXPECT_GE(logCount("cdn control session is nullptr, create udp session failed"), 1u);
    EXPECT_GE(logCount("cdn control session is nullptr, create default udp session"), 1u);
}

TEST_F(ControlSessionManagerTest, WalksEverySessionInNameOrderWhenTheFallBacksCannot) {
    // Only "zz" makes ICMP and UDP; "local" nothing at all.
    add("hk", {});
    add("local", {});
    add("aa", {});
    add("zz", {kUdp, kIcmp});

    auto udp = create("hk", kUdp);
    ASSERT_TRUE(udp);
    // The flow's own session, the default (itself, not switched), then the walk.
    EXPECT_EQ(trail(m_asked), "hk(hk/) hk(hk/) aa(aa/hk) hk(hk/aa) local(local/hk) zz(zz/local)");
    EXPECT_EQ(logCount("control session is nullptr, create zz udp session"), 1u);
    EXPECT_EQ(logCount("hk control session is nullptr, create default udp session"), 1u);

    // A cn2 download whose "local" cannot: the walk, not the default first.
    auto download = create("cn2_download", kUdp);
    ASSERT_TRUE(download);
    EXPECT_EQ(trail(m_asked),
              "local(local/cn2_download) aa(aa/local) hk(hk/aa) local(local/hk) zz(zz/local)");

    // Without "local" at all, the walk too.
    m_manager.removeControlSession("local");
    create("cn2_download", kTcp);
    EXPECT_EQ(trail(m_asked), "aa(aa/cn2_download) hk(hk/aa) zz(zz/hk)");

    auto icmp = create("nowhere", kIcmp);
    ASSERT_TRUE(icmp);
    EXPECT_EQ(trail(m_asked), "hk(hk/nowhere) aa(aa/hk) hk(hk/aa) zz(zz/hk)");
    EXPECT_EQ(logCount("nowhere control session is nullptr, create icmp session failed"), 1u);
    EXPECT_EQ(logCount("nowhere control session is nullptr, create default icmp session"), 1u);
    EXPECT_EQ(logCount("control session is nullptr, create zz icmp session"), 1u);

    // Nobody can: empty, after every session was asked.
    EXPECT_FALSE(create("hk", kTcp));
    EXPECT_EQ(trail(m_asked), "hk(hk/) hk(hk/) aa(aa/hk) hk(hk/aa) zz(zz/hk)");
}

TEST_F(ControlSessionManagerTest, ConnectedSessionOfAFlow) {
    auto hk = add("hk", {kTcp});
    auto cdn = add("cdn", {kTcp});
    auto local = std::make_shared<hxproxy::LocalControlSession>(nullptr, nullptr);
    m_manager.addControlSession("local", local);
    hk->connected = true;
    cdn->connected = true;

    EXPECT_EQ(m_manager.getConnectedControlSession(flow("hk", kTcp)), hk);
    EXPECT_FALSE(m_manager.getConnectedControlSession(flow("jp", kTcp)));
    // "cdn" TCP and UDP flows look up "local", which is never connected.
    EXPECT_FALSE(m_manager.getConnectedControlSession(flow("cdn", kTcp)));
    EXPECT_FALSE(m_manager.getConnectedControlSession(flow("cdn", kUdp)));
    EXPECT_FALSE(m_manager.getConnectedControlSession(flow("local", kUdp)));
    // An ICMP flow of type "cdn" looks up "cdn" itself.
    EXPECT_EQ(m_manager.getConnectedControlSession(flow("cdn", kIcmp)), cdn);
    hk->connected = false;
    EXPECT_FALSE(m_manager.getConnectedControlSession(flow("hk", kTcp)));
}

TEST_F(ControlSessionManagerTest, ForwardsToTheDefaultAndEndsEmptyAfterStop) {
    auto hk = add("hk", {kTcp});
    auto jp = add("jp", {kTcp});
    hk->connected = true;

    m_manager.resume();
    EXPECT_EQ(hk->resumes, 2) << "the default step and the walk";
    EXPECT_EQ(jp->resumes, 1);
    m_manager.pause();
    EXPECT_EQ(hk->pauses, 2);
    EXPECT_EQ(jp->pauses, 1);
    EXPECT_TRUE(m_manager.isConnected("hk"));

    m_manager.stop();
    EXPECT_EQ(hk->stops, 1);
    EXPECT_EQ(jp->stops, 1);
    EXPECT_TRUE(m_manager.getSessions().empty());
    EXPECT_EQ(m_manager.getTunnelType(), "hk") << "the default name stays";
    EXPECT_FALSE(create("hk", kTcp));
    EXPECT_TRUE(m_asked.empty());
    EXPECT_FALSE(m_manager.isConnected("hk"));
    EXPECT_FALSE(m_manager.getConnectedControlSession(flow("hk", kTcp)));
    m_manager.updateHeartBeat();
    EXPECT_EQ(logCount("updateHeartBeat failed, tunnel type is nullptr"), 1u);
}

struct NullIntermediary : hxproxy::IntermediaryBase {
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(EndPointAdapter, EndPointAdapter,
                                                                uint32_t) override {
        return {};
    }
};

TEST_F(ControlSessionManagerTest, HandsTheIntermediaryToTheDefaultSessionOnly) {
    auto intermediary = std::make_shared<NullIntermediary>();
    // No default: nothing logged.
    m_manager.setIntermediary(intermediary);
    EXPECT_EQ(logCount("set tunnel setIntermediary failed"), 0u);

    // A default of no known kind (the local control session) is refused loudly.
    auto local = std::make_shared<hxproxy::LocalControlSession>(nullptr, nullptr);
    m_manager.addControlSession("local", local);
    m_manager.setIntermediary(intermediary);
    EXPECT_EQ(logCount("set tunnel setIntermediary failed"), 1u);
}

TEST(LocalControlSessionTest, StopAndPauseChangeNothingAndIcmpNeverLeavesDirectly) {
    auto io = boost::make_shared<boost::asio::io_context>();
    hxproxy::LocalControlSession local(io, nullptr);
    local.stop();
    local.stop();
    EXPECT_TRUE(local.pause());
    EXPECT_TRUE(local.resume("{}"));
    EXPECT_FALSE(local.isConnected());
    EXPECT_FALSE(local.createIcmpTransport(flow("local", kIcmp), source()));
    // The loop runs again after its stop.
    io->stop();
    EXPECT_TRUE(io->stopped());
    local.clearRunning();
    EXPECT_FALSE(io->stopped());
}

struct EventRecorder : hxproxy::clientSessionDelegator {
    void onSessionConnected(uint32_t, uint32_t) override {}
    void onSessionClosed() override {}
    void uploadEvent(uint32_t code, const std::string& name, int32_t value, const std::string& a,
                     const std::string& b) override {
        events.push_back(std::to_string(code) + " " + name + " " + std::to_string(value) + " [" + a + "][" +
                         b + "]");
    }
    void uploadMessage(uint32_t, const std::string&, const std::string&) override {}
    std::vector<std::string> events;
};

class LocalControlSessionSettingsTest : public ControlSessionManagerTest {
protected:
    void SetUp() override {
        ControlSessionManagerTest::SetUp();
        auto* settings = hxproxy::ClientConfigure::instance();
        m_savedAddress = settings->m_localAddress;
        m_savedDns = settings->m_localDnsServers;
        settings->m_localAddress.clear();
    }
    void TearDown() override {
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_localAddress = m_savedAddress;
        settings->m_localDnsServers = m_savedDns;
        m_io->restart();
        m_io->poll();
        ControlSessionManagerTest::TearDown();
    }

    boost::shared_ptr<boost::asio::io_context> m_io = boost::make_shared<boost::asio::io_context>();
    std::string m_savedAddress;
    std::vector<std::string> m_savedDns;
};

TEST_F(LocalControlSessionSettingsTest, DnsListFromTheSettingsOrThePublicResolver) {
    auto* settings = hxproxy::ClientConfigure::instance();
    settings->m_localDnsServers.clear();
    settings->m_localAddress = "192.0.2.7";
    hxproxy::LocalControlSession local(m_io, nullptr);
    EXPECT_TRUE(local.getDnsServers().empty());
    local.updateConfig();
    EXPECT_EQ(local.getDnsServers(), std::vector<std::string>{hxproxy::getPublicDnsServer()});
    EXPECT_EQ(local.getLocalAddress(), "192.0.2.7");

    // The first datagram output of an empty list refreshes it; later ones
    // use the configured server.
    settings->m_localAddress.clear();
    settings->m_localDnsServers = {"192.0.2.53", "192.0.2.54"};
    hxproxy::LocalControlSession fresh(m_io, nullptr);
    auto output = fresh.createUdpTransport(flow("local", kUdp, 9), source());
    ASSERT_TRUE(output);
    EXPECT_EQ(fresh.getDnsServers(), (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
    output->close();
}

TEST_F(LocalControlSessionSettingsTest, UnopenableOutputsAreEmptyAndTunNoticesReachTheDelegate) {
    // A bind address that does not parse fails the socket's set-up.
    hxproxy::ClientConfigure::instance()->m_localAddress = "not-an-address";
    EventRecorder recorder;
    hxproxy::LocalControlSession local(m_io, &recorder);
    local.updateConfig();
    EXPECT_FALSE(local.createTcpTransport(flow("local", kTcp, 9), source()));
    EXPECT_EQ(logCount("create local tcp session failed, message:"), 1u);

    local.tunConnected(hxproxy::BufferPtr());
    EXPECT_EQ(recorder.events, std::vector<std::string>{"0 CONNECTED -1 [][]"});
    hxproxy::LocalControlSession silent(m_io, nullptr);
    silent.tunConnected(hxproxy::BufferPtr());
}

}  // namespace
}  // namespace hxtest
