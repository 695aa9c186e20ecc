// The stack's ICMP flows on hand-built tun packets: the divert decision with
// and without the game's dispatcher (a "local" answer still goes to the
// tunnel, a block ends the echo, the gateway skips the rules and is
// requested for loopback), one flow per identifier, and replies going back
// to the device from the pinged address.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/lwip/icmpDelay.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipStack.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/messagePost.h"
#include "engine/session/session.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/lwip/lwipTestStack.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using namespace hxtest::lwip;
using hxproxy::LwipManager;

constexpr uint32_t kGameId = 7;

// A dispatcher answering every flow with `tag`, or blocking it.
class DecidingDispatcher : public dispatcher::DefaultDispatcher {
public:
    explicit DecidingDispatcher(std::string tag, bool block = false)
        : DefaultDispatcher(rapidjson::Value(), "", "", false, "hk"), m_tag(std::move(tag)), m_block(block) {}
    void Dispatch(const std::shared_ptr<dispatcher::RoutingContext>&,
                  const std::shared_ptr<dispatcher::OutboundContext>& outbound) override {
        ++calls;
        outbound->nextStep |=
            m_block ? dispatcher::OutboundContext::kBlock : dispatcher::OutboundContext::kForward;
        if (outbound->endpoint) outbound->endpoint->setEndPointType(m_tag);
    }
    int calls = 0;

private:
    std::string m_tag;
    bool m_block;
};

// The device and the flows' outputs: packets to the device are kept, every
// output request is recorded and served by a recording output.
class Hub : public hxproxy::IntermediaryBase {
public:
    struct Ask {
        hxproxy::EndPointAdapter remote;
        uint32_t gameId;
        std::shared_ptr<hxtest::FakeOutput> output;
    };
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr buffer, uint32_t) override {
        if (buffer) toDevice.emplace_back(buffer->c_data(), buffer->c_data_end());
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter remote,
                                                                hxproxy::EndPointAdapter,
                                                                uint32_t gameId) override {
        auto output = std::make_shared<hxtest::FakeOutput>(remote, -1);
        asked.push_back({remote, gameId, output});
        return output;
    }
    std::vector<Ask> asked;
    std::vector<Bytes> toDevice;
};

hxproxy::BufferPtr bufferOf(const Bytes& bytes) {
    auto buffer = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

class IcmpDispatchTest : public hxtest::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        hxproxy::ClientConfigure::instance()->reset();
        // TCP stays in lwIP: the tun redirect would listen on the tun's own
        // address, which this test has no device for.
        hxproxy::ClientConfigure::instance()->m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";
        hxproxy::ClientConfigure::instance()->m_gameId = kGameId;
        manager = std::make_shared<LwipManager>(io);
        manager->setIntermediary(hub);
        manager->initial(kGameId);
    }
    void TearDown() override {
        manager->deInitial();
        // Completions still queued hold the loop through their flows.
        hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
        io->restart();
        io->poll();
        hxproxy::LwipStack::instance()->netifDeinitialize();
        hxproxy::ProtocolFilter::instance()->clear();
        EXPECT_EQ(raw_pcbs, nullptr);
        LogCapture::TearDown();
    }
    void ping(const char* to, uint16_t id, uint16_t seq = 1) {
        manager->recvFromTun(bufferOf(echo(kApp, to, id, seq)));
    }

    static constexpr const char* kApp = "10.10.10.5";
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    std::shared_ptr<Hub> hub = std::make_shared<Hub>();
    std::shared_ptr<LwipManager> manager;
};

TEST_F(IcmpDispatchTest, EachIdentifierIsAFlowAndRepliesLeaveFromThePingedAddress) {
    ping("203.0.113.5", 0x0101, 1);
    ping("203.0.113.5", 0x0101, 2);
    ping("203.0.113.5", 0x0202, 1);
    ASSERT_EQ(hub->asked.size(), 2u);
    const auto& first = hub->asked[0];
    EXPECT_EQ(first.remote.getAddressString(), "203.0.113.5");
    EXPECT_EQ(first.remote.getProtocol(), 1);
    EXPECT_EQ(first.remote.getEndPointType(), "tunnel");
    EXPECT_TRUE(first.remote.m_stackSession);
    EXPECT_FALSE(first.remote.m_isGame);
    EXPECT_EQ(first.gameId, kGameId);
    ASSERT_EQ(first.output->sent.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(first.output->sent[0].bytes[0]), 8);
    EXPECT_EQ(first.output->sent[0].bytes.size(), 12u);  // the message without its IP header
    EXPECT_EQ(hub->asked[1].output->sent.size(), 1u);
    EXPECT_EQ(manager->sessionCount(), 2u);

    // The far side's reply reaches the application from the pinged address.
    Bytes reply = {0, 0, 0, 0, 0x01, 0x01, 0, 1, 'p', 'o', 'n', 'g'};
    put16(&reply[2], fold(sum16(reply.data(), reply.size())));
    hub->toDevice.clear();
    first.output->deliver(std::string(reply.begin(), reply.end()));
    ASSERT_EQ(hub->toDevice.size(), 1u);
    const Bytes& packet = hub->toDevice[0];
    ASSERT_EQ(packet.size(), 20 + reply.size());
    EXPECT_EQ(Bytes(packet.begin() + 12, packet.begin() + 20), (Bytes{203, 0, 113, 5, 10, 10, 10, 5}));
    EXPECT_EQ(Bytes(packet.begin() + 20, packet.end()), reply);
}

TEST_F(IcmpDispatchTest, TheDispatcherDecidesButIcmpNeverLeavesDirectly) {
    auto local = std::make_shared<DecidingDispatcher>("local");
    manager->setDispatcher(local);
    ping("203.0.113.5", 0x0303);
    ASSERT_EQ(hub->asked.size(), 1u);
    EXPECT_EQ(local->calls, 1);
    EXPECT_EQ(hub->asked[0].remote.getEndPointType(), "tunnel");
    EXPECT_TRUE(hub->asked[0].remote.m_isGame);
    EXPECT_EQ(hub->asked[0].remote.getGameId(), kGameId);

    auto area = std::make_shared<DecidingDispatcher>("hk_area");
    manager->setDispatcher(area);
    ping("203.0.113.6", 0x0404);
    ASSERT_EQ(hub->asked.size(), 2u);
    EXPECT_EQ(hub->asked[1].remote.getEndPointType(), "hk_area");

    // The gateway skips the rules and is asked for loopback.
    ping("10.10.10.1", 0x0505);
    EXPECT_EQ(area->calls, 1);
    ASSERT_EQ(hub->asked.size(), 3u);
    EXPECT_EQ(hub->asked[2].remote.getAddressString(), "127.0.0.1");
    EXPECT_EQ(hub->asked[2].remote.getEndPointType(), "tunnel");
    EXPECT_EQ(count("gw 10.10.10.1 default to tunnel"), 1u);

    // A block ends the echo without a session; the next one asks again.
    auto block = std::make_shared<DecidingDispatcher>("tunnel", true);
    manager->setDispatcher(block);
    const size_t sessions = manager->sessionCount();
    ping("203.0.113.7", 0x0606, 1);
    ping("203.0.113.7", 0x0606, 2);
    EXPECT_EQ(block->calls, 2);
    EXPECT_EQ(hub->asked.size(), 3u);
    EXPECT_EQ(manager->sessionCount(), sessions);
    EXPECT_EQ(count("dispatch end the session icmp"), 2u);
}

TEST_F(IcmpDispatchTest, CamouflagedDestinationsAreAnsweredWithoutAnOutput) {
    hxproxy::ProtocolFilter::instance()->initial(
        kGameId, R"({"divert":{"protocol":{"icmp":[{"rulerName":"delayCamouflage","rulers":[
            {"delay":"40","ip":["10.9.8.0/24"]}]}]}}})",
        io);
    ping("10.9.8.20", 0x0707, 1);
    ping("10.9.8.20", 0x0808, 1);
    EXPECT_TRUE(hub->asked.empty());
    // Both flows share the destination's key: the later replaced the earlier.
    EXPECT_EQ(manager->sessionCount(), 1u);
    auto session = manager->findSession(0x0A090814);
    ASSERT_TRUE(session);
    EXPECT_TRUE(std::dynamic_pointer_cast<hxproxy::IcmpDelay>(session->getOutput()));
}

}  // namespace
