// The LAN UDP side on a real sharing bridge: a device in its own namespace
// sends to the listed game server address; every datagram comes back from
// the address and port it went to, and a reply from a remote the device
// never addressed leaves from a bridge port of its own that the device can
// answer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/hotspot/hotspotManager.h"
#include "engine/session/session.h"
#include "tests/support/ioPump.h"
#include "tests/support/lanFixture.h"
#include "tests/support/netns.h"
#include "tests/support/startDocument.h"
#include "tests/support/udpReceive.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

constexpr uint32_t kGameId = 7;
constexpr const char* kServer = "203.0.113.10";
constexpr uint16_t kServerPort = 3074;

// The far side: every datagram comes back, from the address it was sent to.
class EchoHub : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        auto output = std::make_shared<hxtest::FakeOutput>(endpoint);
        outputs.push_back(output);
        return output;
    }
    // Echoes what the outputs took since the last call.
    void echo() {
        for (auto& output : outputs) {
            for (auto& sent : output->sent) {
                const auto colon = sent.destination.rfind(':');
                auto peer = hxtest::endpointOf(
                                sent.destination.substr(0, colon),
                                static_cast<uint16_t>(std::stoi(sent.destination.substr(colon + 1))), 17, "")
                                .toSockaddrUnion();
                output->deliver(sent.bytes, peer);
                ++echoed;
            }
            output->sent.clear();
        }
    }
    std::vector<std::shared_ptr<hxtest::FakeOutput>> outputs;
    size_t echoed = 0;
};

class HotspotLanNetnsTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        hxproxy::AsioClock::setManual(true);
        hxproxy::ClientConfigure::instance()->getClientConfig(0).m_mode = 17;
    }
    void TearDown() override {
        if (manager) manager->deInitial();
        io->restart();
        io->poll();
        manager.reset();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::AsioClock::setManual(false);
        hxproxy::ClientConfigure::instance()->reset();
        NetnsTest::TearDown();
    }
    bool runUntil(const std::function<bool()>& done) {
        return hxtest::runIoUntil(*io, done, std::chrono::seconds(20), std::chrono::milliseconds(20));
    }


    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    std::shared_ptr<hxproxy::HotspotManager> manager;
};

TEST_F(HotspotLanNetnsTest, DeviceDatagramsComeBackFromWhereTheyWent) {
    auto& client = addNamespace();
    auto& lan = addNamespace();
    hxtest::makeLan(client, lan, {kServer});

    std::string document = hxtest::startDocument(kGameId);
    const std::string settings =
        R"("ns_server": {"server_ip": {"203.0.113.5": "game"}, "server_port": {"game": [3074]}})";
    const auto at = document.find(settings);
    ASSERT_NE(at, std::string::npos);
    document.replace(
        at, settings.size(),
        R"("ns_server": {"server_ip": {"203.0.113.10": "game"}, "server_port": {"game": [3074]}})");
    ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document));

    // The device's socket lives in the lan namespace.
    boost::asio::io_context deviceIo;
    udp::socket device(deviceIo);
    lan.run([&] {
        device.open(udp::v4());
        device.bind(udp::endpoint(make_address(hxtest::LanNetwork::kDeviceAddress), 40000));
    });

    // The engine's sockets are made in the client namespace.
    hxtest::NetNamespace::Enter inClient(client);
    auto hub = std::make_shared<EchoHub>();
    manager = std::make_shared<hxproxy::HotspotManager>(io, nullptr);
    manager->setIntermediary(hub);
    manager->initial(kGameId);
    manager->configUdpListener();
    ASSERT_EQ(manager->udpListenerCount(), 1u);

    const udp::endpoint server(make_address(kServer), kServerPort);
    udp::endpoint from;
    constexpr int kDatagrams = 2000;
    int wrongSource = 0;
    for (int i = 0; i < kDatagrams; ++i) {
        const std::string payload = "datagram " + std::to_string(i);
        device.send_to(boost::asio::buffer(payload), server);
        ASSERT_TRUE(runUntil([&] {
            hub->echo();
            return hub->echoed == static_cast<size_t>(i + 1);
        })) << i;
        ASSERT_EQ(hxtest::receiveWithin(device, from), payload);
        wrongSource += from != server;
    }
    EXPECT_EQ(wrongSource, 0);
    EXPECT_EQ(manager->sessionCount(), 1u);

    // A remote the device never sent to answers through the flow.
    ASSERT_EQ(hub->outputs.size(), 1u);
    hub->outputs[0]->deliver("from player",
                             hxtest::endpointOf("198.51.100.9", 7000, 17, "").toSockaddrUnion());
    EXPECT_EQ(hxtest::receiveWithin(device, from), "from player");
    EXPECT_EQ(from.address().to_string(), hxtest::LanNetwork::kBridgeAddress);
    EXPECT_NE(from.port(), kServerPort);
    device.send_to(boost::asio::buffer(std::string("to player")), from);
    ASSERT_TRUE(runUntil([&] { return !hub->outputs[0]->sent.empty(); }));
    EXPECT_EQ(hub->outputs[0]->sent[0].bytes, "to player");
    EXPECT_EQ(hub->outputs[0]->sent[0].destination, "198.51.100.9:7000");
}

}  // namespace
