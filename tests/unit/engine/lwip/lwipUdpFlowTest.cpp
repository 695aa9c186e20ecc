// UDP flows of the stack on hand-built tun packets: how a new flow is tagged
// (DNS filter, mac share mode, no divert configuration, dispatch), that later
// datagrams stay on their flow, replies of an open-NAT flow leaving from the
// peer that sent them, and flows refused or ended leaving no pcb behind.
#include <gtest/gtest.h>

#include "tests/unit/engine/lwip/lwipTestStack.h"

#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/divertComponents.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipStack.h"
#include "engine/lwip/lwipUdp.h"
#include "engine/session/session.h"
#include "tests/support/dnsMessage.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using namespace hxtest::lwip;
using hxproxy::LwipManager;

constexpr uint32_t kGameId = 7;
constexpr char kApp[] = "10.10.10.2";

// The run's hub: records the device's packets and the outputs it was asked
// for; each output is a recording one without a socket.
class FlowHub : public hxproxy::IntermediaryBase {
public:
    struct Ask {
        hxproxy::EndPointAdapter remote;
        hxproxy::EndPointAdapter source;
    };
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr buffer, uint32_t) override {
        if (buffer) packets.emplace_back(buffer->c_data(), buffer->c_data_end());
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter remote,
                                                                hxproxy::EndPointAdapter source,
                                                                uint32_t) override {
        asked.push_back({remote, source});
        if (refuse) return nullptr;
        outputs.push_back(std::make_shared<hxtest::FakeOutput>(remote, -1));
        return outputs.back();
    }
    bool refuse = false;
    std::vector<Ask> asked;
    std::vector<std::shared_ptr<hxtest::FakeOutput>> outputs;
    std::vector<Bytes> packets;
};

// Ends every flow it sees.
class BlockingDispatcher : public dispatcher::DefaultDispatcher {
public:
    BlockingDispatcher() : DefaultDispatcher(rapidjson::Value(), "", "", false, "hk") {}
    void Dispatch(const std::shared_ptr<dispatcher::RoutingContext>&,
                  const std::shared_ptr<dispatcher::OutboundContext>& outbound) override {
        ++seen;
        outbound->nextStep |= dispatcher::OutboundContext::kBlock;
    }
    int seen = 0;
};

std::string addressAt(const Bytes& p, size_t at) {
    return std::to_string(p[at]) + "." + std::to_string(p[at + 1]) + "." + std::to_string(p[at + 2]) + "." +
           std::to_string(p[at + 3]);
}

// "source:port>destination:port payload" of a UDP packet the stack wrote,
// with its checksums checked.
std::string describe(const Bytes& p) {
    if (p.size() < 28 || p[9] != kUdp) return "not udp";
    const size_t ihl = (p[0] & 0x0f) * 4u;
    if (fold(sum16(p.data(), ihl)) != 0) return "bad ip checksum";
    const size_t segment = p.size() - ihl;
    const uint32_t pseudo = sum16(&p[12], 8) + kUdp + static_cast<uint32_t>(segment);
    if (get16(&p[ihl + 6]) != 0 && fold(sum16(&p[ihl], segment, pseudo)) != 0) return "bad udp checksum";
    return addressAt(p, 12) + ":" + std::to_string(get16(&p[ihl])) + ">" + addressAt(p, 16) + ":" +
           std::to_string(get16(&p[ihl + 2])) + " " + std::string(p.begin() + ihl + 8, p.end());
}

size_t listedUdpPcbs() {
    size_t n = 0;
    for (const struct udp_pcb* pcb = udp_pcbs; pcb; pcb = pcb->next) ++n;
    for (const struct udp_pcb* pcb = udp_hashed_pcbs; pcb; pcb = pcb->next) ++n;
    return n;
}

class LwipUdpFlowTest : public hxtest::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        io = boost::make_shared<boost::asio::io_context>();
        // TCP stays in lwIP: the tun redirect would listen on the tun's own
        // address, which this test has no device for.
        hxproxy::ClientConfigure::instance()->m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";
        hub = std::make_shared<FlowHub>();
    }
    void TearDown() override {
        if (manager) manager->deInitial();
        hxproxy::LwipStack::instance()->netifDeinitialize();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_natOpenSrcPorts.clear();
        settings->m_natOpenDstPorts.clear();
        settings->m_natOpenPort = false;
        EXPECT_EQ(udp_pcbs, nullptr);
        EXPECT_EQ(udp_hashed_pcbs, nullptr);
        LogCapture::TearDown();
    }

    // The game with its packet filter: DNS requests go "local" but
    // example.com's.
    void configure(const std::string& gameConfig = "{}") {
        hxtest::StartDocument document;
        document.gameId = kGameId;
        document.mode = 8;
        document.gameConfig = gameConfig;
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document.text()));
    }
    void start() {
        manager = std::make_shared<LwipManager>(io);
        manager->setIntermediary(hub);
        manager->initial(kGameId);
    }
    void inject(const Bytes& packet) { manager->recvFromTun(bufferOf(packet)); }
    static hxproxy::BufferPtr bufferOf(const Bytes& bytes) {
        hxproxy::BufferPtr buffer = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
        buffer->write(bytes.data(), bytes.size());
        return buffer;
    }
    static Bytes dnsQueryPacket(const char* name, uint16_t sport, uint16_t id = 0x1234) {
        const hxtest::DnsBytes query = hxtest::dnsQuery(name, 1, id);
        return udp(kApp, sport, "192.0.2.53", 53, std::string(query.begin(), query.end()));
    }

    boost::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<FlowHub> hub;
    std::shared_ptr<LwipManager> manager;
};

TEST_F(LwipUdpFlowTest, LaterDatagramsStayOnTheirFlowAndRepliesLeaveFromTheDestination) {
    configure();
    start();
    inject(udp(kApp, 5000, "198.51.100.1", 4000, "one"));
    inject(udp(kApp, 5000, "198.51.100.1", 4000, "two"));
    ASSERT_EQ(hub->asked.size(), 1u);
    EXPECT_TRUE(hub->asked[0].remote.m_stackSession);
    EXPECT_EQ(hub->asked[0].remote.toString(), "198.51.100.1:4000");
    // A flow to any port but 53 names its destination as its source too.
    EXPECT_EQ(hub->asked[0].source.toString(), "198.51.100.1:4000");
    auto& output = *hub->outputs[0];
    ASSERT_EQ(output.sent.size(), 2u);
    EXPECT_EQ(output.sent[0].bytes, "one");
    EXPECT_EQ(output.sent[1].bytes, "two");
    EXPECT_EQ(manager->sessionCount(), 1u);

    output.deliver("back");
    ASSERT_EQ(hub->packets.size(), 1u);
    EXPECT_EQ(describe(hub->packets[0]), "198.51.100.1:4000>10.10.10.2:5000 back");

    // Another socket of the application is another flow.
    inject(udp(kApp, 5001, "198.51.100.1", 4000, "three"));
    EXPECT_EQ(hub->asked.size(), 2u);
    EXPECT_EQ(manager->sessionCount(), 2u);
}

TEST_F(LwipUdpFlowTest, DnsFlowsAreTaggedByTheFilterRequestByRequest) {
    configure();
    start();
    auto filter = hxproxy::divertComponents::of(kGameId)->packetFilter;
    filter->setDnsVector("block", {"blocked.test"}, true);

    // A blocked request makes no flow, every time.
    for (int i = 0; i < 2; ++i) inject(dnsQueryPacket("blocked.test", 5300));
    EXPECT_TRUE(hub->asked.empty());
    EXPECT_EQ(manager->sessionCount(), 0u);
    EXPECT_EQ(listedUdpPcbs(), 1u) << "only the catch-all stays";

    inject(dnsQueryPacket("alpha.test", 5300, 1));
    ASSERT_EQ(hub->asked.size(), 1u);
    EXPECT_EQ(hub->asked[0].remote.getEndPointType(), "local");
    EXPECT_EQ(hub->asked[0].remote.m_dnsQueryName, "alpha.test");
    // A DNS flow's source is the application.
    EXPECT_EQ(hub->asked[0].source.toString(), "10.10.10.2:5300");

    // The next request of the flow is tagged again: example.com's requests
    // go by the tunnel, so the session asks for an output of that tag.
    inject(dnsQueryPacket("example.com", 5300, 2));
    EXPECT_EQ(manager->sessionCount(), 1u);
    ASSERT_EQ(hub->asked.size(), 2u);
    EXPECT_NE(hub->asked[1].remote.getEndPointType(), "local");

    // Answers pass the filter on their way to the application.
    const hxtest::DnsBytes answer = hxtest::dnsResponse("alpha.test", {{1, "192.0.2.99"}}, -1, 1);
    hub->outputs[0]->deliver(std::string(answer.begin(), answer.end()));
    ASSERT_EQ(hub->packets.size(), 1u);
    EXPECT_EQ(describe(hub->packets[0]).rfind("192.0.2.53:53>10.10.10.2:5300 ", 0), 0u);
}

TEST_F(LwipUdpFlowTest, WithoutDivertConfigurationDnsTakesTheAddressRoute) {
    start();
    inject(dnsQueryPacket("alpha.test", 5300));
    ASSERT_EQ(hub->asked.size(), 1u);
    EXPECT_EQ(hub->asked[0].remote.getEndPointType(), "tunnel");
}

TEST_F(LwipUdpFlowTest, MacShareModeSendsOtherDevicesLocal) {
    configure();
    manager = std::make_shared<LwipManager>(io);
    manager->setIntermediary(hub);
    manager->setMacShareMode(true);
    manager->setShareDeviceAddressSource([] { return std::string("10.10.10.99"); });
    manager->initial(kGameId);
    // example.com's requests would go by the tunnel; this device is not the
    // shared one, so the filter is not asked.
    inject(dnsQueryPacket("example.com", 5300));
    ASSERT_EQ(hub->asked.size(), 1u);
    EXPECT_EQ(hub->asked[0].remote.getEndPointType(), "local");
    EXPECT_TRUE(hub->asked[0].remote.m_dnsQueryName.empty());
}

struct NatReply {
    const char* peer;
    uint16_t port;
    const char* expected;
};

TEST_F(LwipUdpFlowTest, OpenNatRepliesLeaveFromTheirPeer) {
    configure(R"({"nat_open": true})");
    start();
    inject(udp(kApp, 5000, "198.51.100.1", 4000, "a"));
    inject(udp(kApp, 5000, "198.51.100.2", 4001, "b"));
    EXPECT_EQ(manager->sessionCount(), 1u);
    ASSERT_FALSE(hub->outputs.empty());
    std::vector<std::string> destinations;
    for (const auto& output : hub->outputs)
        for (const auto& sent : output->sent) destinations.push_back(sent.destination);
    EXPECT_EQ(destinations, (std::vector<std::string>{"198.51.100.1:4000", "198.51.100.2:4001"}));

    const std::vector<NatReply> replies = {
        {"198.51.100.2", 4001, "198.51.100.2:4001>10.10.10.2:5000 r"},
        {"198.51.100.1", 4000, "198.51.100.1:4000>10.10.10.2:5000 r"},
        // A DNS server's reply keeps the address the flow answered from last.
        {"192.0.2.53", 53, "198.51.100.1:4000>10.10.10.2:5000 r"},
    };
    for (const auto& reply : replies) {
        hub->packets.clear();
        auto peer = hxtest::sharedEndpoint(reply.peer, reply.port)->toSockaddrUnion();
        hub->outputs[0]->deliver("r", peer);
        ASSERT_EQ(hub->packets.size(), 1u) << reply.peer;
        EXPECT_EQ(describe(hub->packets[0]), reply.expected);
    }
}

TEST_F(LwipUdpFlowTest, RefusedFlowsLeaveNothingBehind) {
    configure();
    start();
    const size_t catchAll = listedUdpPcbs();

    hub->refuse = true;
    inject(udp(kApp, 5000, "198.51.100.1", 4000, "x"));
    EXPECT_EQ(hub->asked.size(), 1u);
    EXPECT_TRUE(logged("[listenerUdpCreateSessionFunc]: create udp transporter failed."));
    EXPECT_EQ(listedUdpPcbs(), catchAll);
    EXPECT_EQ(manager->sessionCount(), 0u);
    hub->refuse = false;

    auto dispatcher = std::make_shared<BlockingDispatcher>();
    manager->setDispatcher(dispatcher);
    for (int i = 0; i < 2; ++i) inject(udp(kApp, 5000, "198.51.100.1", 4000, "x"));
    EXPECT_EQ(dispatcher->seen, 2) << "a blocked flow is tried again";
    EXPECT_EQ(hub->asked.size(), 1u);
    EXPECT_EQ(listedUdpPcbs(), catchAll);
}

TEST_F(LwipUdpFlowTest, AnEndedFlowStartsAfreshAndItsInputSendsNothing) {
    configure();
    start();
    inject(udp(kApp, 5000, "198.51.100.1", 4000, "one"));
    ASSERT_EQ(hub->outputs.size(), 1u);
    auto session = hub->outputs[0]->lockSession();
    ASSERT_TRUE(session);
    auto input = std::dynamic_pointer_cast<hxproxy::LwipUdp>(session->getInput());
    ASSERT_TRUE(input);
    session->close();
    EXPECT_EQ(input->send(hxtest::bytesBuffer("late"), nullptr), 0u);
    EXPECT_TRUE(logged("send message lwip udp failed, lwip udp is close"));
    input->shutdown();

    inject(udp(kApp, 5000, "198.51.100.1", 4000, "two"));
    ASSERT_EQ(hub->asked.size(), 2u);
    EXPECT_EQ(hub->outputs[1]->sent.size(), 1u);
}

}  // namespace
