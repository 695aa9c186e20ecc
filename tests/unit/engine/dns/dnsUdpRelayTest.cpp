// The owner's whole round: a DNS query of the engine's own through a session
// that pairs DnsUdp with a TunnelUdp to hx-relay on loopback (DNS masquerade
// port set, answers from the relay's static zone). The query waits while the
// tunnel connects and leaves once; the answer passes the header check and
// the game's DNS interception, which learns the name.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/client/divertBuilder.h"
#include "engine/config/divert/divert_vo.h"
#include "engine/dns/dnsParser.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/divert/routeManager.h"
#include "engine/dns/dnsPollutionChecker.h"
#include "engine/dns/dnsPollutionConfigMgr.h"
#include "engine/session/dnsUdp.h"
#include "engine/flow/optionInfo.h"
#include "engine/session/session.h"
#include "engine/session/tunnelUdp.h"
#include "platform/netif/netif.h"
#include "tests/support/ioPump.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/unit/engine/divert/packetFilterFixtures.h"

namespace hxproxy {
namespace {

namespace asio = boost::asio;

// Matches game_id in kGameDocument. It is used to parse the divert and is set on the DNS server
// endpoint in each test.
constexpr uint32_t kGame = 5501;
// Passed to the relay as --ack-dns-masq-port and to TunnelUdp, so both ends use the same
// masquerade port.
constexpr uint16_t kMasqPort = 5353;
// Shared by both ends. SetUp hex-encodes all 16 bytes for the relay's --token, and openTunnel
// splits them into a 4-byte word and a 12-byte remainder.
const uint8_t kToken[16] = {0xD1, 0xD2, 0xD3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The relay's area for the DNS tag, and the game's DNS rules: a.test's
// addresses go to "us".
const char* kGameDocument =
    R"({"gameinfo":{"game_id":5501},"client":{"mode":8,"serverid":17,"select_zone_flag":"1"},)"
    R"("server":{"address":"192.0.2.20","port":443},"process_list":["game.exe"],)"
    R"("divert":{"confVersion":"v3","apiVersion":"2",)"
    R"("dns":{"servers":[{"outTag":"tunnel","domains":["a.test"]}],"defaultOutTag":"local"},)"
    R"("routing":{"defaultOutTag":"tunnel","rules":[]}},)"
    R"("customProfile":{"hxproxy_config":{"game_area":"EU"}}})";

const char* kDivertDocument =
    R"({"client":{"mode":2},"server":{"address":"192.0.2.10","port":443},"gl_game_area":"main",)"
    R"("divert":{"apiVersion":"2",)"
    R"(  "dns":{"servers":[{"outTag":"tunnel","domains":["a.test"]}],"defaultOutTag":"local"},)"
    R"(  "routing":{"defaultOutTag":"tunnel","rules":[{"outTag":"us","domain":["a.test"]}]}}})";

class DnsUdpRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The relay binary must be built and executable. The assertion stops the test before any
        // process is started.
        ASSERT_EQ(access(HX_RELAY_PATH, X_OK), 0) << HX_RELAY_PATH << " is built with this test";
        hxtest::stubHostOverrides();
        DnsResIpToDomain::instance()->clear();
        ConfigManagerAgg::instance()->clearGames();
        ASSERT_TRUE(ConfigManagerAgg::instance()->parseMultiProcessConfig(kGameDocument));
        // ClientConfigure is process-wide, so its local address is saved and cleared here and
        // restored in TearDown.
        m_savedAddress = ClientConfigure::instance()->m_localAddress;
        ClientConfigure::instance()->m_localAddress.clear();
        hxplatform::netif::setUplinkInterface("");

        m_divert = std::make_unique<DivertVO>();
        rapidjson::Document doc = hxtest::json(kDivertDocument);
        // The divert is parsed for game kGame with a node built from kPlainNodeMembers.
        // buildDivertComponents then yields the packet filter that classifies the answers.
        ASSERT_TRUE(m_divert->parse(doc, kGame, hxtest::accNode(hxtest::kPlainNodeMembers)));
        m_built = buildDivertComponents(*m_divert);
        m_filter = m_built.packetFilter;
        ASSERT_TRUE(m_filter);

        // Each byte takes two hex digits, so 16 bytes need 32 characters plus the terminator. Each
        // snprintf of size 3 writes two digits and a NUL, and the next call overwrites that NUL.
        char token[33] = {};
        for (int i = 0; i < 16; ++i) snprintf(token + 2 * i, 3, "%02x", kToken[i]);
        m_relayArgs = {"--udp",        "127.0.0.1:0",         "--token",
                       token,          "--ack-dns-masq-port", std::to_string(kMasqPort),
                       "--dns-record", "a.test=203.0.113.7"};
        m_io = boost::make_shared<asio::io_context>();
    }
    void startRelay(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = m_relayArgs;
        args.insert(args.end(), more.begin(), more.end());
        m_relay = std::make_unique<hxtest::RelayProcess>(HX_RELAY_PATH, "", args);
    }
    // A session whose input is `input` and whose output a TunnelUdp to the
    // relay for `dnsServer`.
    std::shared_ptr<TunnelUdp> openTunnel(const std::shared_ptr<InputTransportBase>& input,
                                          const EndPointAdapter& dnsServer) {
        // The output gets MTU 1200 and type "tunnel". The first four token bytes are copied into a
        // word in host byte order, and the other twelve go into a buffer; TunnelUdp takes these
        // two parts.
        OptionInfo options;
        options.addMtu(1200);
        options.addEndPointType("tunnel");
        uint32_t token;
        std::memcpy(&token, kToken, 4);
        BufferPtr rest = BufferAllocated::create(12, 0);
        rest->write(kToken + 4, 12);
        auto output = std::make_shared<TunnelUdp>(options, dnsServer, token, rest, kMasqPort);
        // Both transports are linked to the session before init starts talking to the relay's UDP
        // port on loopback.
        m_session = std::make_shared<Session>(m_io, input, output);
        input->setSession(m_session);
        output->setSession(m_session);
        output->init(*m_io,
                     EndPointAdapter::UdpEndpoint(asio::ip::make_address("127.0.0.1"), m_relay->port("udp")));
        return output;
    }
    // The session is released before the relay stops. A stop that does not exit with 0 fails the
    // test and prints the relay's output. PacketFilter holds its domains-modify factory
    // statically, so that factory is reset too.
    void TearDown() override {
        if (m_session) m_session->release();
        m_session.reset();
        if (m_relay) {
            EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
        }
        m_relay.reset();
        m_divert.reset();
        m_built = DivertComponents();
        m_filter.reset();
        ConfigManagerAgg::instance()->clearGames();
        ClientConfigure::instance()->m_localAddress = m_savedAddress;
        DnsResIpToDomain::instance()->clear();
        PacketFilter::setDomainsModifyFactory(nullptr);
    }

    // Runs the loop until done returns true, with a limit of 30 seconds. The result tells which of
    // the two happened.
    bool runUntil(const std::function<bool()>& done) {
        return hxtest::runIoUntil(*m_io, done, std::chrono::seconds(30));
    }


    std::unique_ptr<DivertVO> m_divert;
    DivertComponents m_built;
    std::shared_ptr<PacketFilter> m_filter;
    std::unique_ptr<hxtest::RelayProcess> m_relay;
    boost::shared_ptr<asio::io_context> m_io;
    std::shared_ptr<Session> m_session;
    std::string m_savedAddress;
    std::vector<std::string> m_relayArgs;
};

TEST_F(DnsUdpRelayTest, AQueryCachedWhileTheTunnelConnectsIsAnsweredAndTeachesTheName) {
    // The flow to the DNS server, as redirected DNS is addressed.
    EndPointAdapter dnsServer(asio::ip::make_address_v4("127.0.0.1"), 53, 17, "tunnel", false, false);
    dnsServer.setGameId(kGame);

    struct Learned {
        int answers = 0;
        bool headerChecked = false;
        std::string tag;
        std::shared_ptr<EndPointAdapter> endpoint;
    } learned;
    // The callback counts every answer and checks the header. Only if the header passes does the
    // packet filter classify the answer, on a copy of the server endpoint that it fills with the
    // answer's address and name.
    auto input = std::make_shared<DnsUdp>(m_io, [&](BufferPtr answer) {
        ++learned.answers;
        const auto length = static_cast<uint32_t>(answer->size());
        learned.headerChecked = DnsParser::checkHeader(answer->c_data(), length);
        if (!learned.headerChecked) return;
        learned.endpoint = std::make_shared<EndPointAdapter>(dnsServer);
        learned.tag = m_filter->filterDnsPacket(answer->data(), length, learned.endpoint);
    });

    startRelay();
    auto output = openTunnel(input, dnsServer);

    const std::vector<uint8_t> query = DnsParser().buildQuery("a.test");
    BufferPtr buffer = newBuffer(static_cast<uint32_t>(query.size()));
    buffer->write(query.data(), query.size());
    // The tunnel is not accepted yet, so the query is cached and the send reports 0.
    EXPECT_EQ(m_session->sendUdpToOutput(buffer, std::make_shared<EndPointAdapter>(dnsServer)), 0u);
    EXPECT_EQ(input->cachedMessages(), 1u) << "the relay has not accepted the flow yet";

    // Once the relay accepts the flow, the cached query leaves and the relay answers from its
    // static zone.
    ASSERT_TRUE(runUntil([&] { return learned.answers > 0; })) << m_relay->output();
    EXPECT_TRUE(output->isAccepted());
    EXPECT_EQ(input->cachedMessages(), 0u);
    EXPECT_TRUE(learned.headerChecked);
    EXPECT_EQ(learned.tag, "us");
    ASSERT_TRUE(learned.endpoint);
    EXPECT_EQ(learned.endpoint->getAddressString(), "203.0.113.7");
    EXPECT_EQ(learned.endpoint->getDomain(), "a.test");
    EXPECT_EQ(DnsResIpToDomain::instance()->getDomain("203.0.113.7"), "a.test");
    EXPECT_EQ(m_filter->getRouteManager()->lookUpIpRoute("203.0.113.7"), "us");

    // Sent once: a second connect notice finds nothing to send.
    m_session->notifyOutputConnected();
    runUntil([] { return true; });
    const auto dns = m_relay->log().events("udp_dns");
    ASSERT_EQ(dns.size(), 1u);
    EXPECT_EQ(dns[0]["via"], "masquerade");
    EXPECT_EQ(dns[0]["tag"], "EU");
    EXPECT_EQ(learned.answers, 1);
    EXPECT_TRUE(m_relay->log().events("malformed").empty());
}

// The relay's resolver never answers: a listed name's query through the
// tunnel is reported as unanswered three seconds (virtual) later.
TEST_F(DnsUdpRelayTest, AListedQueryTheResolverNeverAnswersIsReported) {
    // A bound loopback socket that is never read. The relay forwards queries to it and gets no
    // answer.
    asio::ip::udp::socket silent(*m_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    startRelay({"--dns-resolver", "127.0.0.1:" + std::to_string(silent.local_endpoint().port())});
    rapidjson::Document doc;
    // A dnsNoRespondTime of 1 lets a single unanswered request turn the switch on. domainCheck
    // lists the name being queried.
    doc.Parse(R"({"divert":{"dnsPollution":{"domainCheck":["a.test"],"dnsNoRespondTime":1}}})");
    auto config = std::make_shared<DnsPollutionConfigMgr>();
    ASSERT_TRUE(config->parse(doc));
    // From here on time is manual, so the timeout waits for the explicit advance below.
    AsioClock::setManual(true);
    auto* checker = DnsPollutionChecker::instance();
    checker->initial(m_io, config);

    EndPointAdapter dnsServer(asio::ip::make_address_v4("127.0.0.1"), 53, 17, "tunnel", false, false);
    dnsServer.setGameId(kGame);
    auto input = std::make_shared<DnsUdp>(m_io, [](BufferPtr) { ADD_FAILURE() << "no answer expected"; });
    auto output = openTunnel(input, dnsServer);
    const std::vector<uint8_t> query = DnsParser().buildQuery("a.test");
    BufferPtr buffer = newBuffer(static_cast<uint32_t>(query.size()));
    buffer->write(query.data(), query.size());
    auto request = std::make_shared<EndPointAdapter>(dnsServer);
    request->setDomain("a.test");
    m_session->sendUdpToOutput(buffer, request);
    // The relay has logged the query, so it has left the tunnel. The query is pending and the
    // switch is still off.
    ASSERT_TRUE(runUntil([&] { return !m_relay->log().events("udp_dns").empty(); })) << m_relay->output();
    EXPECT_EQ(checker->pendingCount(), 1u);
    EXPECT_FALSE(checker->isEnabled());

    // Three seconds in units of 1024 per second. The request times out, and with a threshold of 1
    // the switch turns on.
    AsioClock::advance(TimeType(3 * 1024));
    ASSERT_TRUE(runUntil([&] { return checker->isEnabled(); }));
    const std::string report = checker->GenerateReportJson();
    EXPECT_NE(report.find(R"("type":"dns_no_respond","domain":"a.test","divert":"tunnel")"),
              std::string::npos)
        << report;
    // The relay took the flow: only the answer is missing.
    EXPECT_NE(report.find(R"("nodeIp":"192.0.2.20")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("dns_node_connected":true,"count":1)"), std::string::npos) << report;
    // The process-wide checker is stopped and real time restored, so later tests start without
    // these settings.
    checker->deInitial();
    AsioClock::setManual(false);
}

}  // namespace
}  // namespace hxproxy
