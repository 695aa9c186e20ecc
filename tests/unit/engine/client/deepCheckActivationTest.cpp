// The runtime operation "dynamic_deepcheck" from the engine client to the
// stack: the game's dynamic deep-check rules wait for their activation, the
// next new flow that reaches them hands it on, and from then on datagrams of
// deep-checked flows are answered by the response outbound. Flows run on
// hand-built tun packets; outputs only record.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/support/ioPump.h"
#include "tests/unit/engine/lwip/lwipTestStack.h"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/client/intermediary.h"
#include "engine/client/socks5Client.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipStack.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using namespace hxtest::lwip;
using namespace std::chrono_literals;

constexpr uint32_t kGameId = 7;
constexpr char kApp[] = "10.10.10.2";
constexpr char kServer[] = "198.51.100.1";

// Datagrams to port 27015 are deep-checked by rules that stay inactive until
// an activation names the servers to answer.
constexpr char kDivert[] = R"({
  "defaultRoutingHandler": "tunnel", "defaultDnsHandler": "tunnel", "defaultDomainHandler": "tunnel",
  "dispatcher": {
    "outbounds": [
      {"tag": "proxy", "handler": "tunnel"},
      {"tag": "dc", "handler": "deepCheck", "dynamicSetting": {
        "routing": {"rules": [{"outboundTag": "echo", "dip": ["0.0.0.1"]}]},
        "outbounds": [{"tag": "echo", "handler": "response", "setting": {"type": "echo", "delay": 1}}],
        "dynamicActive": [{"action": "replaceConditionArray", "routingRuleNum": [1], "key": "dip",
                           "valueFrom": "servers"}]}}
    ],
    "routing": {"rules": [{"outboundTag": "dc", "dport": "27015", "transportProtocol": "udp"}]}
  }
})";

// Records the device's packets and makes a recording output for each flow.
class Hub : public hxproxy::Intermediary {
public:
    void onTunMessage(hxproxy::TunMessageType type, hxproxy::BufferPtr buffer, uint32_t gameId) override {
        if (type != hxproxy::TunMessageType::kPacketToDevice) return Intermediary::onTunMessage(type, std::move(buffer), gameId);
        if (buffer) packets.emplace_back(buffer->c_data(), buffer->c_data_end());
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter remote,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        outputs.push_back(std::make_shared<hxtest::FakeOutput>(remote, -1));
        return outputs.back();
    }
    std::vector<std::shared_ptr<hxtest::FakeOutput>> outputs;
    std::vector<Bytes> packets;
};

// The payload of a UDP packet the stack wrote to the device, after its
// "source port>destination port " header; empty for anything else.
std::string udpPayload(const Bytes& p) {
    if (p.size() < 28 || p[9] != kUdp) return {};
    const size_t ihl = (p[0] & 0x0f) * 4u;
    return std::to_string(get16(&p[ihl])) + ">" + std::to_string(get16(&p[ihl + 2])) + " " +
           std::string(p.begin() + static_cast<long>(ihl) + 8, p.end());
}

class DeepCheckActivationTest : public hxtest::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        io = boost::make_shared<boost::asio::io_context>();
        hub = std::make_shared<Hub>();
        hxtest::StartDocument document;
        document.gameId = kGameId;
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document.text()));
        // TCP stays in lwIP: the tun redirect would listen on the tun's own
        // address, which this test has no device for.
        hxproxy::ClientConfigure::instance()->m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";
        manager = std::make_shared<hxproxy::LwipManager>(io);
        manager->setIntermediary(hub);
        hub->setDataProcessDelegator(manager);
        manager->initial(kGameId);
        client = std::make_unique<hxproxy::socks5Client>(nullptr);
        client->setRunComponents(manager, hub, nullptr);
    }
    void TearDown() override {
        hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
        if (!client) return;
        // What the last step left ready runs, as a live loop would run it: a
        // session's answered flow lets go of its timers there.
        hxtest::runIoFor(*io, 20ms);
        client->setRunComponents(nullptr, nullptr, nullptr);
        manager->deInitial();
        hub->stop();
        hxproxy::LwipStack::instance()->netifDeinitialize();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        LogCapture::TearDown();
    }

    void useDispatcher() {
        rapidjson::Document divert;
        divert.Parse(kDivert);
        ASSERT_FALSE(divert.HasParseError());
        rules = std::make_shared<dispatcher::DefaultDispatcher>(divert, "", "", false, "hk");
        manager->setDispatcher(rules);
    }
    void inject(uint16_t sport, const std::string& text) {
        const Bytes packet = udp(kApp, sport, kServer, 27015, text);
        hxproxy::BufferPtr buffer = hxproxy::newBuffer(static_cast<uint32_t>(packet.size()));
        buffer->write(packet.data(), packet.size());
        manager->recvFromTun(buffer);
    }
    // Runs the loop until the device got `count` packets (bounded).
    bool runUntilPackets(size_t count) {
        return hxtest::runIoUntil(*io, [&] { return hub->packets.size() >= count; }, 10s, 10ms);
    }
    void activate(const std::string& value) {
        client->setConfigProcessing(R"({"gameId":7,"operations":[{"type":"dynamic_deepcheck","value":)" +
                                    value + "}]}");
        io->poll();
        io->restart();
    }

    boost::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<Hub> hub;
    std::shared_ptr<hxproxy::LwipManager> manager;
    std::unique_ptr<hxproxy::socks5Client> client;
    std::shared_ptr<dispatcher::DefaultDispatcher> rules;
};

TEST_F(DeepCheckActivationTest, ActivatedRulesAnswerTheNextDatagramOfADeepCheckedFlow) {
    useDispatcher();
    inject(5000, "one");
    ASSERT_EQ(hub->outputs.size(), 1u);
    ASSERT_EQ(hub->outputs[0]->sent.size(), 1u) << "inactive rules let the datagram through";
    EXPECT_EQ(hub->outputs[0]->sent[0].bytes, "one");

    activate(R"({ "servers" : ["198.51.100.1"] })");
    EXPECT_EQ(rules->pendingActivation(), R"({"servers":["198.51.100.1"]})");
    EXPECT_TRUE(logged(R"(lwip deep check activate gameId:7 -->{"servers":["198.51.100.1"]})"));

    // The next flow reaching the rules hands the activation on; its datagram
    // is answered, not sent.
    inject(5001, "two");
    ASSERT_EQ(hub->outputs.size(), 2u);
    EXPECT_TRUE(hub->outputs[1]->sent.empty());
    EXPECT_EQ(rules->pendingActivation(), "");
    ASSERT_TRUE(runUntilPackets(1));
    EXPECT_EQ(udpPayload(hub->packets[0]), "27015>5001 two");

    // The earlier flow shares the rules: its next datagram is answered too.
    inject(5000, "three");
    EXPECT_EQ(hub->outputs[0]->sent.size(), 1u);
    ASSERT_TRUE(runUntilPackets(2));
    EXPECT_EQ(udpPayload(hub->packets[1]), "27015>5000 three");
}

TEST_F(DeepCheckActivationTest, AGameWithoutDispatcherLogsTheActivationAsWrong) {
    activate(R"({"servers":[]})");
    EXPECT_TRUE(logged(R"(lwip deep check activate gameId:7 is wrong,{"servers":[]})"));
}

}  // namespace
