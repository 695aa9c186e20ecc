// The tun input without a device: its option text, its set-up and error
// reports, and its behaviour once stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "engine/client/tunInput.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/publicDns.h"
#include "engine/config/config_manager_agg.h"
#include "packetPathSupport.h"
#include "tests/unit/engine/client/clientTestSupport.h"

namespace {

using hxtest::Bytes;

// Stands in for the intermediary and records each tun message's type and buffer text in arrival
// order, so tests can compare both.
class RecordingHub : public hxproxy::Intermediary {
public:
    void onTunMessage(hxproxy::TunMessageType type, hxproxy::BufferPtr buffer, uint32_t) override {
        types.push_back(type);
        texts.emplace_back(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
    }
    std::vector<hxproxy::TunMessageType> types;
    std::vector<std::string> texts;
};

// Returns fixed addresses and names. tun_guid holds a double quote, so any JSON report built from
// it must escape it.
struct FakeTunClient : hxproxy::TunClient {
    void start(const hxproxy::OptionList&, const hxproxy::IP::Addr&) override {}
    void stop() override {}
    bool send(hxproxy::BufferAllocated&) override { return true; }
    std::string tun_name() const override { return "utun4"; }
    std::string vip4() const override { return "10.10.10.2"; }
    std::string vip6() const override { return ""; }
    std::string vgw4() const override { return "10.10.10.1"; }
    std::string vgw6() const override { return ""; }
    std::string tun_index() const override { return ""; }
    std::string tun_guid() const override { return "g\"1"; }
};

class TunInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->init(
            hxtest::ProcessLogCapture::instance().callback());
        hub = std::make_shared<RecordingHub>();
        manager = std::make_shared<hxproxy::InputManager>(0, 7);
        manager->setIntermediary(hub);
        // The input keeps the manager's raw pointer. Members are destroyed in reverse order, so
        // input goes before manager and hub.
        input = std::make_unique<hxproxy::TunInput>(manager.get(), nullptr);
    }
    // A test sets m_tunName on the shared configuration singleton, so it is cleared here to keep
    // it from reaching other tests.
    void TearDown() override { hxproxy::ClientConfigure::instance()->reset(); }

    std::shared_ptr<RecordingHub> hub;
    std::shared_ptr<hxproxy::InputManager> manager;
    std::unique_ptr<hxproxy::TunInput> input;
};

TEST_F(TunInputTest, DefaultOptionText) {
    // The DNS entry comes from getPublicDnsServer, so the expectation follows whatever that
    // returns; the rest is fixed text joined by commas.
    const std::string expected =
        "dhcp-option DNS " + hxproxy::getPublicDnsServer() +
        ",route-gateway 10.10.10.1,topology subnet,ifconfig 10.10.10.2 255.255.255.0,peer-id 12014848,"
        "route 6.6.6.6/32,route 1.0.0.0/8,route 2.0.0.0/7,route 4.0.0.0/6,route 8.0.0.0/5,route 16.0.0.0/4,"
        "route 32.0.0.0/3,route 64.0.0.0/2,route 128.0.0.0/1";
    // The arguments are inet_addr results, which are addresses in network byte order.
    EXPECT_EQ(
        input->makeOptions(inet_addr("10.10.10.2"), inet_addr("10.10.10.1"), inet_addr("255.255.255.0")),
        expected);
    hxproxy::ClientConfigure::instance()->m_tunName = "utun9";
    // A non-empty tun name adds one more option, dev with that name, at the end.
    EXPECT_EQ(
        input->makeOptions(inet_addr("10.10.10.2"), inet_addr("10.10.10.1"), inet_addr("255.255.255.0")),
        expected + ",dev utun9");
    // An address that is no address is all bits set, as the C library has it.
    hxproxy::ClientConfigure::instance()->m_tunName.clear();
    EXPECT_NE(input->makeOptions(inet_addr("bogus"), inet_addr("10.10.10.1"), inet_addr("255.255.255.0"))
                  .find("ifconfig 255.255.255.255 255.255.255.0"),
              std::string::npos);
}

TEST_F(TunInputTest, SetUpReportCarriesTheSevenMembersInOrder) {
    FakeTunClient client;
    // One kTunUp message carries the seven client values as JSON, and the manager's connect info
    // keeps the guid and the name.
    input->onTunUp(&client);
    ASSERT_EQ(hub->types, std::vector<hxproxy::TunMessageType>{hxproxy::TunMessageType::kTunUp});
    EXPECT_EQ(
        hub->texts[0],
        R"({"vip4":"10.10.10.2","vgw4":"10.10.10.1","vip6":"","vgw6":"","tunName":"utun4","tunIndex":"",)"
        R"("tunGuid":"g\"1"})");
    EXPECT_EQ(manager->getConnectInfo().tunGuid, "g\"1");
    EXPECT_EQ(manager->getConnectInfo().tunName, "utun4");
}

TEST_F(TunInputTest, OnlyFatalErrorsAreReported) {
    // Counted before the errors, since the log capture is shared by the whole process.
    const size_t before =
        hxtest::ProcessLogCapture::instance().count("tun set up error code 18, message:no \"unit\"");
    // The last argument, false, marks the error as non-fatal, so nothing reaches the hub.
    input->onTunError(20, "TUN I/O error", false);
    EXPECT_TRUE(hub->types.empty());
    input->onTunError(18, "no \"unit\"", true);
    ASSERT_EQ(hub->types, std::vector<hxproxy::TunMessageType>{hxproxy::TunMessageType::kInputError});
    // The quotes inside the message are escaped in the JSON text.
    EXPECT_EQ(hub->texts[0], R"({"errno":18,"message":"no \"unit\""})");
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("tun set up error code 18, message:no \"unit\""),
              before + 1);
}

TEST_F(TunInputTest, WithoutDeviceSendAndStopDoNothing) {
    const Bytes echo = hxtest::ipv4Packet(1, hxtest::icmpEcho(1, {}));
    auto packet = hxtest::bufferOf(echo);
    // The input was built with nullptr and never started, so it has no device; sending and
    // stopping, even twice, must return quietly.
    input->send(packet);
    input->stop();
    input->stop();
    input->send(packet);
    // The packet is dropped as it came, held by nobody, and nobody hears of it.
    EXPECT_EQ(packet->use_count(), 1);
    EXPECT_EQ(hxtest::bytesOf(packet), echo);
    EXPECT_TRUE(hub->types.empty());
}

}  // namespace
