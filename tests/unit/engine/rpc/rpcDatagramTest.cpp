// RPC datagram peers over a real loopback UDP socket with a recording
// intermediary: UDP relays in header and header-less mode (DNS included),
// reply headers, ICMP relays and the gateway address, short datagrams, the
// relays' bounds, and aging in manual ticks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/cdnOptimizerCfgMgr.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/divert/packetFilter.h"
#include "engine/host/domainsModifyBase.h"
#include "engine/log/nuvixLog.h"
#include "engine/management/sessionInfoManager.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcIcmp.h"
#include "engine/rpc/rpcIcmpProxy.h"
#include "engine/rpc/rpcManager.h"
#include "engine/rpc/rpcUdp.h"
#include "engine/rpc/rpcUdpProxy.h"
#include "engine/session/session.h"
#include "tests/support/ioPump.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// SetUp sets tickTockCounts to this value. The aging ticks in the tests count on from it.
constexpr uint64_t kStart = 5000;
// This is the game the start document configures. header() stamps it by default, and the manager
// is built and initialised with it.
constexpr uint32_t kGameId = 7;

// The hub records the destination, endpoint type and protocol of each onDataMessage call and
// returns a new FakeOutput for it. outputs.size() is therefore the number of sessions the manager
// asked for, and tun messages are ignored.
class DatagramHub : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        destinations.push_back(endpoint.toString());
        tags.push_back(endpoint.getEndPointType());
        protocols.push_back(endpoint.getProtocol());
        // Handles start at 2000 and rise with each call, so every output has its own key.
        auto output = std::make_shared<FakeOutput>(endpoint, nextHandle++);
        // Each output takes on the hub's current limit. The default, the largest size_t, accepts
        // everything.
        output->takeAtMost = takeAtMost;
        outputs.push_back(output);
        return output;
    }
    std::vector<std::string> destinations, tags;
    std::vector<uint8_t> protocols;
    std::vector<std::shared_ptr<FakeOutput>> outputs;
    size_t takeAtMost = static_cast<size_t>(-1);
    int nextHandle = 2000;
};

// Builds one kSize-byte RpcHeader with isGame always 1. The tests pass action 0 for a header-less
// flow, and kind 1 with action 4 for ICMP.
std::string header(const std::string& address, uint16_t port, uint32_t action = 1, uint8_t kind = 0,
                   uint32_t gameId = kGameId) {
    hxproxy::RpcHeader h;
    h.kind = kind;
    h.action = action;
    h.port = port;
    h.address = asio::ip::make_address_v4(address).to_uint();
    h.gameId = gameId;
    h.isGame = 1;
    std::string bytes(hxproxy::RpcHeader::kSize, '\0');
    h.write(reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}

// Builds the sender a FakeOutput reports with a delivered reply. It goes through sockaddr_in and
// fromNativeSockaddr, so the port ends up in network order.
std::shared_ptr<hxproxy::sockaddr_union> sender(const std::string& address, uint16_t port) {
    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &native.sin_addr);
    auto out = std::make_shared<hxproxy::sockaddr_union>();
    hxproxy::fromNativeSockaddr(reinterpret_cast<const sockaddr*>(&native), sizeof native, *out);
    return out;
}

// A DNS query for `name` (type A).
std::string dnsQuery(const std::string& name, uint16_t id = 0x1234) {
    // These are the 12 header bytes: the id, a flags word with recursion desired set, and a
    // question count of 1.
    std::string bytes = {static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t at = 0;
    // The loop writes one length-prefixed label per dot-separated part. For "example.com" it
    // writes 7 "example" and then 3 "com"; at becomes 12, which is past the size of 11, so the
    // loop stops.
    while (at <= name.size()) {
        size_t dot = name.find('.', at);
        if (dot == std::string::npos) dot = name.size();
        bytes.push_back(static_cast<char>(dot - at));
        bytes += name.substr(at, dot - at);
        at = dot + 1;
    }
    // The root label's zero byte ends the name. QTYPE 1 (A) and QCLASS 1 (IN) follow.
    bytes += std::string("\0\0\1\0\1", 5);
    return bytes;
}

class RpcDatagramTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        // Log lines go to m_lines under the mutex, because logged() reads them while the io loop
        // may be writing.
        log->init([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            m_lines.push_back(line);
        });
        log->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
        // The games and sessions of earlier tests are cleared from the singletons before the new
        // document is parsed.
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::SessionInfoManager::instance()->reset();
        StartDocument document;
        document.gameId = kGameId;
        document.mode = 13;
        document.gameConfig = m_gameConfig;
        std::string text = document.text();
        // A subclass constructor fills m_dispatcher before SetUp runs. The handler keys and the
        // dispatcher are spliced in right after the routing object; if the document text does not
        // contain that exact string, the ASSERT fails.
        if (!m_dispatcher.empty()) {
            const std::string routing = R"("routing": {"defaultOutTag": "tunnel", "rules": []},)";
            const size_t at = text.find(routing);
            ASSERT_NE(at, std::string::npos);
            text.insert(at + routing.size(), R"("defaultRoutingHandler": "tunnel", "defaultDnsHandler": ")" +
                                                 m_domainHandler + R"(", "defaultDomainHandler": ")" +
                                                 m_domainHandler + R"(", "dispatcher": )" + m_dispatcher +
                                                 ",");
        }
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(text));
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_gameId = kGameId;
        settings->m_rpcAddress = "127.0.0.1";
        // Port 0 lets the system pick the manager's ports. udpPort() and tcpPort() report the ones
        // it got.
        settings->m_rpcPort = 0;
        hxproxy::tickTockCounts = kStart;
        io = boost::make_shared<asio::io_context>();
        hub = std::make_shared<DatagramHub>();
        // The intermediary is set before initial so that the first flows already reach the hub.
        manager = std::make_shared<hxproxy::RpcManager>(io, kGameId);
        manager->setIntermediary(hub);
        manager->initial(kGameId);
        ASSERT_TRUE(manager->isInitialized());
        client = newClient();
    }
    void TearDown() override {
        // deInitial cancels the manager's waits and reset drops this reference. The weak pointer
        // then shows whether the manager is really destroyed once the loop has run those waits.
        const std::weak_ptr<hxproxy::RpcManager> stopped = manager;
        if (manager) manager->deInitial();
        manager.reset();
        // The cancelled waits hold the manager, which holds the loop: they
        // must run, however slow the machine, or both leak.
        EXPECT_TRUE(hxtest::runIoUntilGone(*io, stopped)) << "the manager outlived its teardown";
        // The shared settings are put back so later suites see no RPC address and no game.
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_rpcAddress.clear();
        settings->m_rpcPort = 0;
        settings->m_gameId = 0;
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::SessionInfoManager::instance()->reset();
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
    }

    // Each socket binds its own ephemeral port. The manager keys relays by the peer's address and
    // port, so each new client gets a separate relay. Non-blocking mode lets receive poll without
    // stalling the manager's loop.
    std::unique_ptr<udp::socket> newClient() {
        auto socket =
            std::make_unique<udp::socket>(testIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        socket->non_blocking(true);
        return socket;
    }
    udp::endpoint server() const {
        // The manager binds port 0, so its UDP port is only known after initial.
        return udp::endpoint(asio::ip::make_address("127.0.0.1"), manager->udpPort());
    }
    void runFor(std::chrono::milliseconds span) { hxtest::runIoFor(*io, span); }
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        // The manager's loop is run in 2 ms slices until done returns true or the limit passes.
        // The result says which happened.
        return hxtest::runIoUntil(*io, done, limit, 2ms);
    }
    void send(const std::string& bytes, udp::socket* from = nullptr) {
        (from ? *from : *client).send_to(asio::buffer(bytes), server());
        // The manager's loop gets 5 ms to read and handle the datagram before the caller inspects
        // the hub.
        runFor(5ms);
    }
    // The next datagram for `socket`, empty when none came in time.
    std::string receive(udp::socket* socket = nullptr, std::chrono::seconds limit = 10s) {
        udp::socket& s = socket ? *socket : *client;
        std::string received;
        runUntil(
            [&] {
                // The buffer is larger than any UDP datagram, so a reply is never cut short here.
                char data[70000];
                boost::system::error_code error;
                udp::endpoint from;
                // Until a datagram arrives, the non-blocking read fails with would-block, and the
                // poll tries again on the next slice.
                const size_t n = s.receive_from(asio::buffer(data), from, 0, error);
                if (error) return false;
                received.assign(data, n);
                return true;
            },
            limit);
        return received;
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        for (const auto& line : m_lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::shared_ptr<hxproxy::RpcProxyBase> relayOf(udp::socket& socket) {
        const udp::endpoint local = socket.local_endpoint();
        // The manager finds a relay by the peer's local address and port as the manager sees them.
        return manager->findRpcProxy({local.address(), local.port()});
    }

    // This context only owns the client sockets. All their calls are synchronous, so it is never
    // run.
    asio::io_context testIo;
    boost::shared_ptr<asio::io_context> io;
    std::shared_ptr<DatagramHub> hub;
    std::shared_ptr<hxproxy::RpcManager> manager;
    std::unique_ptr<udp::socket> client;
    std::mutex m_linesMutex;
    std::vector<std::string> m_lines;
    // The divert's "dispatcher" object; none when empty.
    std::string m_dispatcher;
    // With a dispatcher: the handler of domains no rule names.
    std::string m_domainHandler = "tunnel";
    std::string m_gameConfig = "{}";
};

class RpcDispatchTest : public RpcDatagramTest {
protected:
    // Rules are checked in order. Port 9 is dropped, port 5000 goes direct, and any other game
    // flow is dropped. header() marks every datagram as a game flow.
    RpcDispatchTest() {
        m_dispatcher =
            R"({"outbounds": [{"tag": "direct", "handler": "local"}, {"tag": "drop", "handler": "block"}],
            "routing": {"rules": [{"outboundTag": "drop", "dport": "9"},
                                  {"outboundTag": "direct", "dport": "5000"},
                                  {"outboundTag": "drop", "isGame": "true"}]}})";
    }
};

TEST_F(RpcDatagramTest, HeaderModeRoutesByAddressAndRepliesNameTheirSender) {
    send(header("198.51.100.9", 5000) + "first");
    ASSERT_EQ(hub->outputs.size(), 1u);
    EXPECT_EQ(hub->destinations[0], "198.51.100.9:5000");
    // The first datagram to an address opens a session, tagged "hk" here.
    EXPECT_EQ(hub->tags[0], "hk");
    EXPECT_EQ(hub->protocols[0], hxproxy::EndPointAdapter::kProtocolUdp);
    auto output = hub->outputs[0];
    ASSERT_EQ(output->sent.size(), 1u);
    EXPECT_EQ(output->sent[0].bytes, "first");

    // Another port of the same address: the stored tag, the same session.
    send(header("198.51.100.9", 5001) + "second");
    // A second port of the same address reuses the session, and routeCount stays at one for the
    // address.
    EXPECT_EQ(hub->outputs.size(), 1u);
    ASSERT_EQ(output->sent.size(), 2u);
    EXPECT_EQ(output->sent[1].bytes, "second");
    EXPECT_EQ(output->sent[1].destination, "198.51.100.9:5001");
    auto relay = std::dynamic_pointer_cast<hxproxy::RpcUdpProxy>(relayOf(*client));
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->routeCount(), 1u);

    const struct {
        std::shared_ptr<hxproxy::sockaddr_union> from;
        std::string address;
        uint16_t port;
    } cases[] = {
        {sender("198.51.100.9", 5001), "198.51.100.9", 5001},
        {sender("203.0.113.4", 53), "198.51.100.9", 5000},
        {nullptr, "198.51.100.9", 5000},
    };
    for (const auto& c : cases) {
        output->deliver("reply", c.from);
        const std::string reply = receive();
        // The reply is the header plus the five bytes of "reply".
        ASSERT_EQ(reply.size(), hxproxy::RpcHeader::kSize + 5);
        hxproxy::RpcHeader h;
        ASSERT_TRUE(
            hxproxy::RpcHeader::parse(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), h));
        EXPECT_EQ(h.kind, 0);
        EXPECT_EQ(h.action, hxproxy::RpcHeader::kReply);
        EXPECT_EQ(h.port, c.port);
        EXPECT_EQ(asio::ip::address_v4(h.address).to_string(), c.address);
        EXPECT_EQ(h.gameId, 1000u);
        EXPECT_EQ(h.isGame, 0);
        EXPECT_EQ(reply.substr(hxproxy::RpcHeader::kSize), "reply");
    }
}

// With a dispatcher the game's rules type a new UDP or ICMP flow, and a block
// rule leaves it without a session.
TEST_F(RpcDispatchTest, TheDispatcherTypesOrBlocksANewFlow) {
    // Port 9 matches the first drop rule, so no session is made and the block is logged.
    send(header("198.51.100.9", 9) + "blocked");
    EXPECT_TRUE(hub->outputs.empty());
    EXPECT_TRUE(logged("dispatch end the session udp"));

    // This header is also marked as a game flow, but the port 5000 rule comes before the game
    // drop, so it goes direct.
    send(header("198.51.100.20", 5000) + "direct");
    ASSERT_EQ(hub->outputs.size(), 1u);
    EXPECT_EQ(hub->destinations[0], "198.51.100.20:5000");
    EXPECT_EQ(hub->tags[0], "local");
    ASSERT_EQ(hub->outputs[0]->sent.size(), 1u);
    EXPECT_EQ(hub->outputs[0]->sent[0].bytes, "direct");

    // Every game flow the port rules leave is dropped; the gateway's echo
    // is never dispatched. A peer relays one kind of flow: ICMP comes from
    // sockets of its own.
    const std::string echo = std::string("\x08\x00\x00\x00\x12\x34\x00\x01", 8) + "ping";
    // Each ICMP echo needs its own peer, because a peer that has sent UDP keeps its UDP relay.
    auto blockedPeer = newClient();
    send(header("198.51.100.30", 0, 4, 1) + echo, blockedPeer.get());
    EXPECT_EQ(hub->outputs.size(), 1u);
    EXPECT_TRUE(logged("dispatch end the session icmp"));
    auto gatewayPeer = newClient();
    // An echo to the gateway address skips the dispatch and goes through the tunnel to 127.0.0.1.
    send(header("10.10.10.1", 0, 4, 1) + echo, gatewayPeer.get());
    ASSERT_EQ(hub->outputs.size(), 2u);
    EXPECT_EQ(hub->destinations[1], "127.0.0.1:0");
    EXPECT_EQ(hub->tags[1], "tunnel");
}

// Host overrides for the TCP dispatch: one address answered locally.
class OneHostOverride : public hxproxy::DomainsModifyBase {
public:
    std::string getHostLocalIp(const std::string& address) override {
        return address == "198.51.100.40" ? "198.51.100.41" : std::string();
    }
    std::string getHostTunnelIp(const std::string&) override { return {}; }
    void initial(const std::shared_ptr<hxproxy::DnsManager>&, const rapidjson::Value&) override {}
    void stop() override {}
};

// TCP flows of a game with a dispatcher and first-payload sniffing: the
// host override rewrites the destination before anything else, the rules
// type or block it, a protocol ruler's action overrides the rules, and the
// CDN optimiser takes its hosts.
class RpcTcpDispatchTest : public RpcDispatchTest {
protected:
    // The factory and the game config are set in the constructor so they are in place before SetUp
    // runs.
    RpcTcpDispatchTest() {
        m_domainHandler = "local";
        m_gameConfig = R"({"enableProxyModeDNS": true})";
        hxproxy::PacketFilter::setDomainsModifyFactory(
            [](uint32_t) { return std::make_shared<OneHostOverride>(); });
    }
    // The CDN optimiser is marked verified, with one host and the plain and TLS ports 7001 and
    // 7002. The game's download flags are switched on, and updateCdnOptimizer makes the manager
    // read all this.
    void SetUp() override {
        RpcDispatchTest::SetUp();
        auto* settings = hxproxy::ClientConfigure::instance();
        auto cdn = settings->getCdnOptimizerCfgMgr();
        ASSERT_TRUE(cdn);
        cdn->m_verified = true;
        cdn->m_cdnProxyName = "optimiser";
        cdn->m_hosts = {"files.example"};
        cdn->m_plainPort = 7001;
        cdn->m_tlsPort = 7002;
        hxproxy::ClientConfig& game = settings->getClientConfig(kGameId);
        game.m_cn2DownloadUp = true;
        game.m_cn2DownloadConnected = true;
        manager->updateCdnOptimizer();
        // This gives the protocol filter an empty config, so it can sniff the first payload of TCP
        // flows.
        hxproxy::ProtocolFilter::instance()->initial(kGameId, "{}", io);
    }
    void TearDown() override {
        auto* settings = hxproxy::ClientConfigure::instance();
        // The CDN settings and download flags are reset, and the factory cleared, before the base
        // teardown stops the manager.
        if (auto cdn = settings->getCdnOptimizerCfgMgr()) *cdn = hxproxy::CdnOptimizerDiverterCfgMgr();
        hxproxy::ClientConfig& game = settings->getClientConfig(kGameId);
        game.m_cn2DownloadUp = false;
        game.m_cn2DownloadConnected = false;
        hxproxy::PacketFilter::setDomainsModifyFactory(nullptr);
        RpcDispatchTest::TearDown();
    }
};

TEST_F(RpcTcpDispatchTest, RulesProtocolActionsHostOverridesAndTheCdnOptimiserDecideTheFlow) {
    // A BitTorrent handshake: a length byte of 19, the 19-character protocol name, 8 reserved
    // bytes and an info hash.
    const std::string btHandshake =
        std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0') + "infohash";
    // The string is 11 bytes, four binary bytes and " binary". No protocol or host in it would
    // match.
    const std::string binary("\x01\x02\x03\x04 binary", 11);
    const struct {
        const char* name;
        const char* address;
        uint16_t port;
        uint8_t isGame;
        std::string payload;
        std::string destination;  // empty: blocked, no session
        std::string tag;
    } cases[] = {
        {"a port rule blocks", "198.51.100.9", 9, 0, binary, "", ""},
        {"a port rule goes direct", "198.51.100.20", 5000, 0, binary, "198.51.100.20:5000", "local"},
        {"a game flow is dropped", "198.51.100.21", 7000, 1, binary, "", ""},
        // The tunnel handler names the game's area.
        {"no rule: the default route", "198.51.100.22", 7000, 0, binary, "198.51.100.22:7000", "hk"},
        {"a protocol action overrides the rules", "198.51.100.23", 6881, 1, btHandshake, "198.51.100.23:6881",
         "local"},
        {"a host override rewrites first", "198.51.100.40", 5000, 0, binary, "198.51.100.41:5000", "local"},
        {"the CDN optimiser takes its host", "198.51.100.24", 80, 0,
         "GET / HTTP/1.1\r\nHost: files.example\r\n\r\n", "127.0.0.12:7001", "local"},
    };
    // The sockets are kept to the end, so no earlier connection closes while a later case is being
    // dispatched.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The header is built by hand, because header() always marks the flow as a game flow.
        hxproxy::RpcHeader h;
        h.port = c.port;
        h.address = asio::ip::make_address_v4(c.address).to_uint();
        h.gameId = kGameId;
        h.isGame = c.isGame;
        std::string bytes(hxproxy::RpcHeader::kSize, '\0');
        h.write(reinterpret_cast<uint8_t*>(bytes.data()));
        const size_t before = hub->outputs.size();
        clients.push_back(std::make_unique<asio::ip::tcp::socket>(testIo));
        clients.back()->connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), manager->tcpPort()));
        // The header and the first payload go in one write, so the sniffer and the CDN check have
        // the payload to look at.
        asio::write(*clients.back(), asio::buffer(bytes + c.payload));
        // For a blocked flow, the test waits for the log line and then 20 ms more to show that no
        // late session appears.
        if (c.destination.empty()) {
            EXPECT_TRUE(
                runUntil([&] { return logged(std::string("dispatch end the session tcp ") + c.address); }));
            runFor(20ms);
            EXPECT_EQ(hub->outputs.size(), before);
            continue;
        }
        ASSERT_TRUE(runUntil([&] { return hub->outputs.size() > before; }));
        EXPECT_EQ(hub->destinations.back(), c.destination);
        EXPECT_EQ(hub->tags.back(), c.tag);
        EXPECT_EQ(hub->protocols.back(), hxproxy::EndPointAdapter::kProtocolTcp);
    }
    EXPECT_TRUE(logged("modify dnat session:198.51.100.40:5000 to 198.51.100.41:5000"));
    EXPECT_TRUE(logged("origin tcp dispatch 198.51.100.24:80 to cdn optimizer"));
}

TEST_F(RpcDatagramTest, DnsInHeaderModeIsTypedByTheDnsRules) {
    // Both queries go to the gateway on port 53 and are typed by the names they ask for:
    // example.com follows the tunnel rule and other.test goes local.
    send(header("10.10.10.1", 53) + dnsQuery("example.com"));
    send(header("10.10.10.1", 53) + dnsQuery("other.test"));
    ASSERT_EQ(hub->tags.size(), 2u);
    // The tunnel rule resolves to the game's area.
    EXPECT_EQ(hub->tags[0], "hk");
    EXPECT_EQ(hub->tags[1], "local");
    // A second tunnel query goes to the tunnel session, towards 127.0.0.1:53.
    send(header("10.10.10.1", 53) + dnsQuery("example.com", 7));
    ASSERT_EQ(hub->outputs[0]->sent.size(), 2u);
    EXPECT_EQ(hub->outputs[0]->sent[1].destination, "127.0.0.1:53");
    EXPECT_EQ(hub->outputs[0]->sent[1].bytes, dnsQuery("example.com", 7));
}

TEST_F(RpcDatagramTest, HeaderlessDnsWaitsForTheQueryAndRepliesBare) {
    // Action 0 with no payload only announces a header-less flow, so no session is made until the
    // query arrives.
    send(header("10.10.10.1", 53, 0));
    EXPECT_TRUE(hub->outputs.empty());
    send(dnsQuery("example.com"));
    ASSERT_EQ(hub->outputs.size(), 1u);
    EXPECT_EQ(hub->tags[0], "hk");
    EXPECT_EQ(hub->destinations[0], "10.10.10.1:53");
    ASSERT_EQ(hub->outputs[0]->sent.size(), 1u);
    EXPECT_EQ(hub->outputs[0]->sent[0].bytes, dnsQuery("example.com"));
    send(dnsQuery("example.com", 9));
    EXPECT_EQ(hub->outputs[0]->sent.size(), 2u);
    hub->outputs[0]->deliver("answer", sender("127.0.0.1", 53));
    // A header-less peer gets replies as bare payload, with no header in front.
    EXPECT_EQ(receive(), "answer");
}

TEST_F(RpcDatagramTest, HeaderlessFlowCarriesBarePayloadBothWays) {
    // Action 0 with a payload starts a header-less flow. Every later datagram from this peer is
    // then bare payload for the same destination.
    send(header("198.51.100.9", 7000, 0) + "hello");
    ASSERT_EQ(hub->outputs.size(), 1u);
    send("bare");
    ASSERT_EQ(hub->outputs[0]->sent.size(), 2u);
    EXPECT_EQ(hub->outputs[0]->sent[0].bytes, "hello");
    EXPECT_EQ(hub->outputs[0]->sent[1].bytes, "bare");
    hub->outputs[0]->deliver("back", sender("198.51.100.9", 7000));
    EXPECT_EQ(receive(), "back");
}

// A header-less peer sends bare payload for as long as its flow lives for
// it: when the relay's session is gone (refused, never made, ended by a send
// error, swept) the announced destination makes it again.
TEST_F(RpcDatagramTest, AHeaderlessFlowWhoseSessionEndedCarriesAgain) {
    auto relayOfClient = [&] { return std::dynamic_pointer_cast<hxproxy::RpcUdpProxy>(relayOf(*client)); };
    const struct {
        const char* name;
        std::string announce;
        std::string bare;
        std::string destination;
        std::function<void()> endTheFlow;
    } cases[] = {
        {"stopped", header("198.51.100.9", 7000, 0) + "hello", "bare", "198.51.100.9:7000",
         [&] { relayOfClient()->findSession("hk")->stop(); }},
        {"dns session stopped", header("10.10.10.1", 53, 0), dnsQuery("example.com"), "10.10.10.1:53",
         [&] { relayOfClient()->findSession("hk")->stop(); }},
        {"swept", header("198.51.100.9", 7000, 0) + "hello", "bare", "198.51.100.9:7000",
         [&] {
             auto relay = relayOfClient();
             relay->findSession("hk")->stop();
             // The session is stopped, then the tick counter is advanced and the relay swept, for
             // up to 400 ticks, until the session is gone.
             for (int tick = 0; tick < 400 && relay->findSession("hk"); ++tick) {
                 hxproxy::tickTockCounts.fetch_add(1);
                 relay->sessionAging();
             }
             // This ASSERT leaves only the lambda, so the test still goes on to the next checks.
             ASSERT_EQ(relay->findSession("hk"), nullptr);
         }},
        {"never made", header("198.51.100.9", 7000, 0) + "hello", "bare", "198.51.100.9:7000", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = newClient();
        hub->outputs.clear();
        hub->destinations.clear();
        // For "never made", the intermediary is removed, so the announcement cannot create a
        // session. It is put back before the bare datagram.
        if (!c.endTheFlow) manager->setIntermediary(nullptr);
        send(c.announce);
        // An announcement that is only a header carries no query, so a bare datagram follows to
        // open the first session.
        if (c.announce.size() == hxproxy::RpcHeader::kSize) send(c.bare);
        if (c.endTheFlow) {
            ASSERT_EQ(hub->outputs.size(), 1u);
            c.endTheFlow();
        } else {
            EXPECT_TRUE(hub->outputs.empty());
            manager->setIntermediary(hub);
        }
        const size_t before = hub->outputs.size();
        send(c.bare);
        // The next bare datagram must open exactly one new session, to the announced destination.
        ASSERT_EQ(hub->outputs.size(), before + 1);
        EXPECT_EQ(hub->destinations.back(), c.destination);
        auto output = hub->outputs.back();
        ASSERT_EQ(output->sent.size(), 1u);
        EXPECT_EQ(output->sent[0].bytes, c.bare);
        output->deliver("back", sender("198.51.100.9", 7000));
        EXPECT_EQ(receive(), "back");
        // The new session carries what follows.
        send(c.bare);
        EXPECT_EQ(hub->outputs.size(), before + 1);
        EXPECT_EQ(output->sent.size(), 2u);
    }
}

// In header mode too, a session that stopped gives way to the peer's next
// datagram under its tag instead of swallowing it until the sweep.
TEST_F(RpcDatagramTest, AHeaderModeFlowWhoseSessionStoppedCarriesAgain) {
    auto relayOfClient = [&] { return std::dynamic_pointer_cast<hxproxy::RpcUdpProxy>(relayOf(*client)); };
    const struct {
        const char* name;
        std::string address;
        uint16_t port;
        std::string payload;
        std::function<void(FakeOutput&)> stopTheFlow;
    } cases[] = {
        {"stopped", "198.51.100.9", 7000, "data",
         [&](FakeOutput&) { relayOfClient()->findSession("hk")->stop(); }},
        {"the output failed", "198.51.100.9", 7000, "data",
         [&](FakeOutput& output) { relayOfClient()->findSession("hk")->stopOutput(output.getOutputKey()); }},
        {"the output threw", "198.51.100.9", 7000, "data",
         [&](FakeOutput& output) {
             // The output is set to throw on send, and the next datagram then makes it throw while
             // sending.
             output.throwOnSend = true;
             send(header("198.51.100.9", 7000) + "lost");
         }},
        // Too long for a datagram: the reply to the peer fails.
        {"a reply could not be sent", "198.51.100.9", 7000, "data",
         [&](FakeOutput& output) { output.deliver(std::string(70000, 'r'), sender("198.51.100.9", 7000)); }},
        {"dns stopped", "10.10.10.1", 53, dnsQuery("example.com"),
         [&](FakeOutput&) { relayOfClient()->findSession("hk")->stop(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = newClient();
        hub->outputs.clear();
        hub->destinations.clear();
        // Each case uses a new client, so the first datagram always opens a new relay and one
        // session.
        send(header(c.address, c.port) + c.payload);
        ASSERT_EQ(hub->outputs.size(), 1u);
        c.stopTheFlow(*hub->outputs[0]);
        // Each way of stopping must leave the session closed but still listed under "hk" until the
        // next datagram replaces it.
        ASSERT_TRUE(relayOfClient()->findSession("hk")->isClosed());

        send(header(c.address, c.port) + c.payload);
        ASSERT_EQ(hub->outputs.size(), 2u);
        EXPECT_EQ(hub->destinations[1], c.address + ":" + std::to_string(c.port));
        auto output = hub->outputs[1];
        ASSERT_EQ(output->sent.size(), 1u);
        EXPECT_EQ(output->sent[0].bytes, c.payload);
        output->deliver("back", sender(c.address, c.port));
        // Header mode puts a header in front of every reply, so the test checks only the payload
        // after it.
        EXPECT_EQ(receive().substr(hxproxy::RpcHeader::kSize), "back");
        // The new session carries what follows.
        send(header(c.address, c.port) + c.payload);
        EXPECT_EQ(hub->outputs.size(), 2u);
        EXPECT_EQ(output->sent.size(), 2u);
    }
}

TEST_F(RpcDatagramTest, ShortDatagramsAreDroppedUnread) {
    std::vector<std::unique_ptr<udp::socket>> peers;
    // Every length from 0 to kSize - 1 comes from its own peer, so each is the first datagram of a
    // new relay, and all are dropped.
    for (size_t length = 0; length < hxproxy::RpcHeader::kSize; ++length) {
        peers.push_back(newClient());
        send(header("198.51.100.9", 5000).substr(0, length), peers.back().get());
    }
    // A kind-1 action-4 prefix makes an ICMP relay, which drops it too.
    peers.push_back(newClient());
    // Six bytes of a kind-1 action-4 header are enough for the manager to pick an ICMP relay, but
    // too short to read.
    send(header("198.51.100.9", 0, 4, 1).substr(0, 6), peers.back().get());
    EXPECT_TRUE(hub->outputs.empty());
    EXPECT_TRUE(logged("has no header, dropped"));
}

TEST_F(RpcDatagramTest, LargeDatagramsAreNeverCut) {
    std::string payload(30000, '\0');
    // The pattern of i * 7, taken as a byte, makes a truncated or reordered copy fail the
    // comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    send(header("198.51.100.9", 9000) + payload);
    ASSERT_EQ(hub->outputs.size(), 1u);
    ASSERT_EQ(hub->outputs[0]->sent.size(), 1u);
    EXPECT_TRUE(hub->outputs[0]->sent[0].bytes == payload);
    hub->outputs[0]->deliver(payload, sender("198.51.100.9", 9000));
    const std::string reply = receive();
    // The reply is the whole 30000-byte payload plus one header.
    ASSERT_EQ(reply.size(), payload.size() + hxproxy::RpcHeader::kSize);
    EXPECT_TRUE(reply.substr(hxproxy::RpcHeader::kSize) == payload);
}

TEST_F(RpcDatagramTest, ARelayGoesIdleTicksAfterItsPeerFellSilent) {
    send(header("198.51.100.9", 5000) + "x");
    ASSERT_EQ(manager->udpInputCount(), 1u);
    // Still sending: kept however long.
    for (int tick = 0; tick < 300; ++tick) {
        // A datagram every 50 ticks keeps the relay alive through all 300 ticks.
        manager->onAgingTick();
        if (tick % 50 == 0) send(header("198.51.100.9", 5000) + "x");
    }
    EXPECT_EQ(manager->udpInputCount(), 1u);
    send(header("198.51.100.9", 5000) + "x");
    // After the last datagram, kIdleTicks ticks leave the relay in place. The next tick releases
    // it and logs the peer's address.
    for (uint64_t tick = 0; tick < hxproxy::RpcUdpProxy::kIdleTicks; ++tick) manager->onAgingTick();
    EXPECT_EQ(manager->udpInputCount(), 1u);
    manager->onAgingTick();
    EXPECT_EQ(manager->udpInputCount(), 0u);
    EXPECT_TRUE(logged("release rpc udp proxy:127.0.0.1:" + std::to_string(client->local_endpoint().port())));
    // The next datagram makes a new relay.
    send(header("198.51.100.9", 5000) + "y");
    EXPECT_EQ(manager->udpInputCount(), 1u);
}

TEST_F(RpcDatagramTest, AnIdleSessionOfALiveRelayIsStoppedThenGoes) {
    send(header("198.51.100.9", 5000) + "x");
    auto relay = std::dynamic_pointer_cast<hxproxy::RpcUdpProxy>(relayOf(*client));
    ASSERT_TRUE(relay);
    // The weak pointer shows when the relay finally drops the "hk" session, while the DNS traffic
    // to the "local" tag keeps the relay itself alive.
    std::weak_ptr<hxproxy::Session> idle = relay->findSession("hk");
    ASSERT_FALSE(idle.expired());
    bool stoppedFirst = false;
    // The peer keeps talking, to another tag.
    for (int tick = 0; tick < 400 && !idle.expired(); ++tick) {
        if (tick % 50 == 0)
            send(header("10.10.10.1", 53) + dnsQuery("other.test", static_cast<uint16_t>(tick)));
        // stoppedFirst is set once the session is seen closed while still listed in the relay,
        // before it goes.
        if (auto session = idle.lock(); session && session->isClosed() && relay->findSession("hk"))
            stoppedFirst = true;
        manager->onAgingTick();
    }
    EXPECT_TRUE(stoppedFirst);
    EXPECT_EQ(relay->findSession("hk"), nullptr);
    EXPECT_TRUE(idle.expired());
    EXPECT_NE(relay->findSession("local"), nullptr);
    EXPECT_EQ(manager->udpInputCount(), 1u);
}

TEST_F(RpcDatagramTest, ARelaySprayingDestinationsStaysWithinItsRoutes) {
    for (uint32_t i = 0; i < 1100; ++i) {
        // Each datagram has a new address and a new port. After 256, the addresses run on into the
        // next /24.
        const std::string address = asio::ip::address_v4(0xC6336400u + i).to_string();  // 198.51.100.0 on
        client->send_to(asio::buffer(header(address, static_cast<uint16_t>(1000 + i)) + "z"), server());
        if (i % 50 == 0) runFor(5ms);
    }
    auto relay = std::dynamic_pointer_cast<hxproxy::RpcUdpProxy>(relayOf(*client));
    // The test waits until the route table reaches its cap, then runs 50 ms more so late datagrams
    // arrive. The count must still be exactly kMaxRoutes.
    ASSERT_TRUE(runUntil([&] { return relay && relay->routeCount() >= hxproxy::RpcUdpProxy::kMaxRoutes; }));
    runFor(50ms);
    EXPECT_EQ(relay->routeCount(), hxproxy::RpcUdpProxy::kMaxRoutes);
    // One tag, one session.
    EXPECT_EQ(relay->sessionCount(), 1u);
}

TEST_F(RpcDatagramTest, IcmpRelayTunnelsEchoAndRepliesWithTheDestination) {
    const std::string echo = std::string("\x08\x00\x00\x00\x12\x34\x00\x01", 8) + "ping";
    send(header("198.51.100.9", 0, 4, 1) + echo);
    ASSERT_EQ(hub->outputs.size(), 1u);
    EXPECT_EQ(hub->protocols[0], hxproxy::EndPointAdapter::kProtocolIcmp);
    EXPECT_EQ(hub->destinations[0], "198.51.100.9:0");
    ASSERT_EQ(hub->outputs[0]->sent.size(), 1u);
    EXPECT_EQ(hub->outputs[0]->sent[0].bytes, echo);
    // A datagram with another action and address still goes to the ICMP relay's session, as a
    // second send.
    send(header("0.0.0.0", 0, 9, 0) + echo);
    EXPECT_EQ(hub->outputs[0]->sent.size(), 2u);

    hub->outputs[0]->deliver("pong", sender("203.0.113.1", 0));
    const std::string reply = receive();
    ASSERT_EQ(reply.size(), hxproxy::RpcHeader::kSize + 4);
    hxproxy::RpcHeader h;
    ASSERT_TRUE(hxproxy::RpcHeader::parse(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), h));
    EXPECT_EQ(h.action, hxproxy::RpcHeader::kReply);
    // The reply header names the echo's destination, not the sender the output reported.
    EXPECT_EQ(asio::ip::address_v4(h.address).to_string(), "198.51.100.9");
    EXPECT_EQ(h.gameId, 0u);
    EXPECT_EQ(h.kind, 0);
    EXPECT_EQ(h.isGame, 0);
    EXPECT_EQ(reply.substr(hxproxy::RpcHeader::kSize), "pong");
}

TEST_F(RpcDatagramTest, IcmpToTheGatewayGoesThroughTheTunnelToLoopback) {
    send(header("10.10.10.1", 0, 4, 1) + "echo");
    ASSERT_EQ(hub->outputs.size(), 1u);
    EXPECT_EQ(hub->destinations[0], "127.0.0.1:0");
    EXPECT_EQ(hub->tags[0], "tunnel");
}

TEST_F(RpcDatagramTest, AnIcmpRelayWhoseSessionStoppedCarriesTheNextEcho) {
    const std::string echo = std::string("\x08\x00\x00\x00\x12\x34\x00\x01", 8) + "ping";
    auto relayOfClient = [&] { return std::dynamic_pointer_cast<hxproxy::RpcIcmpProxy>(relayOf(*client)); };
    const struct {
        const char* name;
        std::function<void(FakeOutput&)> stopTheFlow;
    } cases[] = {
        {"stopped", [&](FakeOutput&) { relayOfClient()->session()->stop(); }},
        {"the output threw",
         [&](FakeOutput& output) {
             output.throwOnSend = true;
             send(header("198.51.100.9", 0, 4, 1) + echo);
         }},
        // What a sign-in of the flow's game posts.
        {"the ICMP reset of a sign-in", [&](FakeOutput&) { manager->closeGameIcmpSessions(kGameId); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = newClient();
        hub->outputs.clear();
        send(header("198.51.100.9", 0, 4, 1) + echo);
        ASSERT_EQ(hub->outputs.size(), 1u);
        // Each case closes the relay's session in its own way. The next echo must open a new
        // session, and the one after must reuse it.
        c.stopTheFlow(*hub->outputs[0]);
        ASSERT_TRUE(relayOfClient()->session()->isClosed());

        send(header("198.51.100.9", 0, 4, 1) + echo);
        ASSERT_EQ(hub->outputs.size(), 2u);
        auto output = hub->outputs[1];
        ASSERT_EQ(output->sent.size(), 1u);
        EXPECT_EQ(output->sent[0].bytes, echo);
        output->deliver("pong", sender("198.51.100.9", 0));
        EXPECT_EQ(receive().substr(hxproxy::RpcHeader::kSize), "pong");
        send(header("198.51.100.9", 0, 4, 1) + echo);
        EXPECT_EQ(hub->outputs.size(), 2u);
        EXPECT_EQ(output->sent.size(), 2u);
    }
}

// Echo flows of two games: the ICMP reset of one game's sign-in ends that
// game's flow; the other game's flow goes on as it was.
TEST_F(RpcDatagramTest, TheIcmpResetOfASignInEndsTheEchoFlowsOfItsGameOnly) {
    const std::string echo = std::string("\x08\x00\x00\x00\x12\x34\x00\x01", 8) + "ping";
    auto other = newClient();
    // Two peers send echoes that differ only in game id, which gives two ICMP relays.
    send(header("198.51.100.9", 0, 4, 1, kGameId) + echo);
    send(header("198.51.100.9", 0, 4, 1, kGameId + 1) + echo, other.get());
    auto mine = std::dynamic_pointer_cast<hxproxy::RpcIcmpProxy>(relayOf(*client));
    auto theirs = std::dynamic_pointer_cast<hxproxy::RpcIcmpProxy>(relayOf(*other));
    ASSERT_TRUE(mine && mine->session() && theirs && theirs->session());
    const auto kept = mine->session();

    // Closing the other game's ICMP sessions leaves this game's session open. The next echo here
    // is sent on outputs[0], so no session is added.
    manager->closeGameIcmpSessions(kGameId + 1);
    EXPECT_TRUE(theirs->session()->isClosed());
    EXPECT_FALSE(kept->isClosed());
    send(header("198.51.100.9", 0, 4, 1, kGameId) + echo);
    EXPECT_EQ(mine->session(), kept);
    EXPECT_EQ(hub->outputs.size(), 2u) << "the other game's flow was made again";
    EXPECT_EQ(hub->outputs[0]->sent.size(), 2u);

    manager->closeGameIcmpSessions(kGameId);
    EXPECT_TRUE(kept->isClosed());
}

TEST_F(RpcDatagramTest, IcmpRelayWithoutSessionGoesAtTheNextTick) {
    // With no intermediary, the ICMP relay is made but gets no session, and the next aging tick
    // removes it.
    manager->setIntermediary(nullptr);
    send(header("198.51.100.9", 0, 4, 1) + "echo");
    EXPECT_EQ(manager->udpInputCount(), 1u);
    EXPECT_TRUE(logged("[rpc icmp]: session pair get failed"));
    manager->onAgingTick();
    EXPECT_EQ(manager->udpInputCount(), 0u);
}

TEST(RpcFlowInputs, IcmpQueuesFiveAndUdpSixtyFourWhileTheOutputCannotTake) {
    auto io = boost::make_shared<asio::io_context>();
    auto destination = std::make_shared<udp::endpoint>(asio::ip::make_address("198.51.100.9"), 0);
    auto icmp = std::make_shared<hxproxy::RpcIcmp>(destination);
    auto udpInput = std::make_shared<hxproxy::RpcUdp>(destination, nullptr);
    const struct {
        std::shared_ptr<hxproxy::InputTransportBase> input;
        size_t bound;
        std::function<size_t()> pending;
    } cases[] = {
        {icmp, 5, [&] { return icmp->pendingDatagrams(); }},
        {udpInput, 64, [&] { return udpInput->pendingDatagrams(); }},
    };
    for (const auto& c : cases) {
        auto output = std::make_shared<FakeOutput>(endpointOf("198.51.100.9", 0, 17, "tunnel"));
        // With takeAtMost 0, the output accepts nothing, so every send queues on the input.
        output->takeAtMost = 0;
        auto session = std::make_shared<hxproxy::Session>(io, c.input, output);
        c.input->setSession(session);
        output->setSession(session);
        // Sending bound + 3 datagrams shows the cap. The queue keeps the oldest bound datagrams,
        // d0 up to d(bound - 1), and drops the rest.
        for (size_t i = 0; i < c.bound + 3; ++i)
            session->sendUdpToOutput(bytesBuffer("d" + std::to_string(i)), {});
        EXPECT_EQ(c.pending(), c.bound);
        output->takeAtMost = static_cast<size_t>(-1);
        output->sent.clear();
        // onOutputConnected flushes the queue in order and leaves it empty.
        c.input->onOutputConnected();
        EXPECT_EQ(c.pending(), 0u);
        ASSERT_EQ(output->sent.size(), c.bound);
        EXPECT_EQ(output->sent.front().bytes, "d0");
        EXPECT_EQ(output->sent.back().bytes, "d" + std::to_string(c.bound - 1));
        // Closing and releasing the session ends the links among the input, the output and the
        // session before the next case.
        session->close();
        session->release();
    }
}

TEST(RpcFlowInputs, AReplyWithoutHeadRoomIsCopiedNotThrown) {
    auto destination = std::make_shared<udp::endpoint>(asio::ip::make_address("198.51.100.9"), 4000);
    auto input = std::make_shared<hxproxy::RpcUdp>(destination, nullptr);
    std::string sent;
    input->setSendMsgCallBack([&](const hxproxy::BufferPtr& reply) { sent = textOf(reply); });
    // A buffer with no headroom leaves no room to put the header in front in place.
    auto tight = hxproxy::BufferAllocated::create(8, 0);
    tight->write(reinterpret_cast<const unsigned char*>("payload!"), 8);
    ASSERT_EQ(tight->headroom(), 0u);
    // send reports the 8 payload bytes. The callback gets a copy with a 16-byte header in front,
    // and the caller's buffer is left unchanged.
    EXPECT_EQ(input->send(tight, nullptr), 8u);
    ASSERT_EQ(sent.size(), 24u);
    EXPECT_EQ(sent.substr(16), "payload!");
    EXPECT_EQ(textOf(tight), "payload!");
    // Without a send callback nothing is thrown either.
    auto silent = std::make_shared<hxproxy::RpcUdp>(destination, nullptr);
    // Without a send callback, send reports 0 bytes.
    EXPECT_EQ(silent->send(tight, nullptr), 0u);
}

}  // namespace
}  // namespace hxtest
