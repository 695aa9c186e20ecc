// The manager's LAN UDP side on loopback ("lo" standing for the bridge): the
// listeners of the settings, one flow per device address and port with
// replies leaving from where the device sent to, and relay-server detection.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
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
#include "engine/flow/eventUpLoad.h"
#include "engine/hotspot/hotspotManager.h"
#include "engine/hotspot/hotspotUdpListener.h"
#include "engine/session/session.h"
#include "tests/support/ioPump.h"
#include "tests/support/startDocument.h"
#include "tests/support/udpReceive.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using boost::asio::ip::make_address;
using hxproxy::HotspotManager;
using hxproxy::UdpEndpoint;
using Bytes = std::vector<uint8_t>;

// Game id that both the built start document and manager->initial use, so the parsed settings are
// the ones the manager looks up.
constexpr uint32_t kGameId = 7;

// Stands in for the intermediary. Each call to onDataMessage opens one fake output for a new flow
// and records it in order, so outputs[i] is the i-th flow opened. While refuse is set it returns
// an empty pointer instead, the case where no output can be had. Tunnel messages are ignored.
class OutputHub : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        if (refuse) return {};
        outputs.push_back(std::make_shared<hxtest::FakeOutput>(endpoint));
        return outputs.back();
    }
    bool refuse = false;
    std::vector<std::shared_ptr<hxtest::FakeOutput>> outputs;
};

// Binds port 0 so the kernel picks an unused UDP port on the address, then returns it. The socket
// closes when the function returns, leaving the port unbound for the manager's listener to take.
uint16_t freePort(const std::string& address) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io, UdpEndpoint(make_address(address), 0));
    return socket.local_endpoint().port();
}

// Builds the 8-byte XOR address value that decodeRelayServer reads: a zero byte, the family byte
// (1 here, 2 in the IPv6 case below), the port XORed with the cookie's high 16 bits, then the IPv4
// address XORed with the whole cookie, all big-endian.
Bytes xorPeer(const std::string& address, uint16_t port, uint8_t family = 1) {
    const uint32_t cookie = hxproxy::HotspotUdpListener::kStunMagicCookie;
    const uint32_t ip = make_address(address).to_v4().to_uint() ^ cookie;
    const uint16_t xport = port ^ static_cast<uint16_t>(cookie >> 16);
    return {0,
            family,
            static_cast<uint8_t>(xport >> 8),
            static_cast<uint8_t>(xport),
            static_cast<uint8_t>(ip >> 24),
            static_cast<uint8_t>(ip >> 16),
            static_cast<uint8_t>(ip >> 8),
            static_cast<uint8_t>(ip)};
}

// Remote endpoint in the socket-address form that FakeOutput::deliver takes; 17 is the UDP
// protocol number.
std::shared_ptr<hxproxy::sockaddr_union> peerOf(const std::string& address, uint16_t port) {
    return hxtest::endpointOf(address, port, 17, "").toSockaddrUnion();
}

class HotspotUdpManagerTest : public hxtest::LogCapture {
protected:
    // The manual clock is switched on before the manager exists, so every timer it arms runs on
    // virtual time that the tests advance.
    void SetUp() override {
        LogCapture::SetUp();
        hxproxy::AsioClock::setManual(true);
        io = boost::make_shared<boost::asio::io_context>();
        hub = std::make_shared<OutputHub>();
        hxproxy::ClientConfigure::instance()->m_bridgeInterface = "lo";
        hxproxy::ClientConfigure::instance()->getClientConfig(0).m_mode = 17;
        // Keeps only relay reports. The sink is registered under this fixture so TearDown can
        // remove exactly it.
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t, const std::string& name, const std::string& text) {
                if (name == "RELAY_SERVER_UPLOAD") relayReports.push_back(text);
            },
            nullptr, this);
        // Free ports are taken before the settings text is built, because the document must name
        // the very ports the listeners will bind.
        serverPort = freePort("127.0.0.1");
        relayPort = freePort("127.0.0.2");
        std::string document = hxtest::startDocument(kGameId);
        const std::string settings =
            R"("ns_server": {"server_ip": {"203.0.113.5": "game"}, "server_port": {"game": [3074]}})";
        const auto at = document.find(settings);
        EXPECT_NE(at, std::string::npos);
        document.replace(at, settings.size(),
                         R"("ns_server": {"server_ip": {"127.0.0.1": "game"}, "server_port": {"game": [)" +
                             std::to_string(serverPort) +
                             R"(]}, "relay_server_ip": {"127.0.0.2": "relay", "192.0.2.1": "relay"},
                              "relay_server_port": {"relay": [)" +
                             std::to_string(relayPort) + R"(]}})");
        // Settings are parsed before the manager is created and initialised with kGameId.
        EXPECT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document));
        manager = std::make_shared<HotspotManager>(io, nullptr);
        manager->setIntermediary(hub);
        manager->initial(kGameId);
        // The device socket lives on its own io_context that is never run; it only sends and
        // receives synchronously, so it never competes with the manager's handlers.
        device.open(boost::asio::ip::udp::v4());
        device.bind(UdpEndpoint(make_address("127.0.0.1"), 0));
    }
    void TearDown() override {
        // deInitial before drain lets the close handlers it queues run while io still exists. The
        // singletons are then reset so the next test starts from defaults.
        manager->deInitial();
        drain();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        hxproxy::AsioClock::setManual(false);
        hxproxy::ClientConfigure::instance()->reset();
        hxproxy::ClientConfigure::instance()->m_bridgeInterface =
            hxproxy::ClientConfigure::kDefaultBridgeInterface;
        LogCapture::TearDown();
    }
    void drain() {
        // restart is needed because io stops once it runs out of work. poll then runs only the
        // handlers that are ready, without blocking.
        io->restart();
        io->poll();
    }
    bool runUntil(const std::function<bool()>& done) {
        // Pumps io in 20 ms steps until done holds, for at most 10 seconds. Returns whether done
        // became true.
        return hxtest::runIoUntil(*io, done, std::chrono::seconds(10), std::chrono::milliseconds(20));
    }

    // An empty string on timeout makes a failed EXPECT_EQ show the missing text instead of
    // throwing.
    std::string receive(UdpEndpoint& from) {
        return hxtest::receiveWithin(device, from).value_or(std::string());
    }
    // Session key the manager uses for this device's flow: protocol, device address and device
    // port.
    std::string deviceKey() const {
        return "udp-127.0.0.1:" + std::to_string(device.local_endpoint().port());
    }

    boost::shared_ptr<boost::asio::io_context> io;
    boost::asio::io_context deviceIo;
    boost::asio::ip::udp::socket device{deviceIo};
    std::shared_ptr<OutputHub> hub;
    std::shared_ptr<HotspotManager> manager;
    std::vector<std::string> relayReports;
    uint16_t serverPort = 0, relayPort = 0;
};

TEST_F(HotspotUdpManagerTest, OneFlowPerDeviceAndRepliesFromWhereTheDeviceSent) {
    manager->configUdpListener();
    // The unlisted relay address 192.0.2.1 cannot be bound here.
    EXPECT_EQ(manager->udpListenerCount(), 2u);
    // startedRelayServers is keyed "address:port", without the "udp-" prefix that listener keys
    // carry.
    EXPECT_EQ(manager->startedRelayServers().count("127.0.0.2:" + std::to_string(relayPort)), 1u);
    const UdpEndpoint server(make_address("127.0.0.1"), serverPort);
    const UdpEndpoint relay(make_address("127.0.0.2"), relayPort);

    device.send_to(boost::asio::buffer(std::string("first")), server);
    // The device's first datagram opens its flow, which asks the hub for exactly one output and
    // forwards the payload through it.
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 1 && !hub->outputs[0]->sent.empty(); }));
    EXPECT_EQ(hub->outputs[0]->sent[0].bytes, "first");
    EXPECT_TRUE(manager->hasSession(deviceKey()));

    // Same device, another destination: the same flow carries it.
    device.send_to(boost::asio::buffer(std::string("second")), relay);
    ASSERT_TRUE(runUntil([&] { return hub->outputs[0]->sent.size() == 2; }));
    EXPECT_EQ(hub->outputs[0]->sent[1].bytes, "second");
    // The destination recorded on the output is the listener endpoint the device addressed, not
    // the listener that received it.
    EXPECT_EQ(hub->outputs[0]->sent[1].destination, "127.0.0.2:" + std::to_string(relayPort));
    EXPECT_EQ(hub->outputs.size(), 1u);
    EXPECT_EQ(manager->sessionCount(), 1u);

    // Each reply leaves from the endpoint the device sent to.
    UdpEndpoint from;
    // Delivering as the server must make the datagram reach the device from the server listener's
    // endpoint, so the device sees the address it talked to.
    hub->outputs[0]->deliver("from server", peerOf("127.0.0.1", serverPort));
    EXPECT_EQ(receive(from), "from server");
    EXPECT_EQ(from, server);
    hub->outputs[0]->deliver("from relay", peerOf("127.0.0.2", relayPort));
    EXPECT_EQ(receive(from), "from relay");
    EXPECT_EQ(from, relay);

    // A reply from a remote the device never sent to leaves from a bridge
    // port of its own, and the device's answer there reaches that remote.
    hub->outputs[0]->deliver("from player", peerOf("198.51.100.9", 7000));
    EXPECT_EQ(receive(from), "from player");
    EXPECT_NE(from.port(), serverPort);
    EXPECT_NE(from.port(), relayPort);
    device.send_to(boost::asio::buffer(std::string("to player")), from);
    ASSERT_TRUE(runUntil([&] { return hub->outputs[0]->sent.size() == 3; }));
    EXPECT_EQ(hub->outputs[0]->sent[2].bytes, "to player");
    EXPECT_EQ(hub->outputs[0]->sent[2].destination, "198.51.100.9:7000");

    // deInitial closes every listener, the two configured ones included.
    manager->deInitial();
    EXPECT_EQ(manager->udpListenerCount(), 0u);
}

TEST_F(HotspotUdpManagerTest, ClosedFlowIsReplacedAndRefusedOutputLeavesNoEntry) {
    manager->configUdpListener();
    const UdpEndpoint server(make_address("127.0.0.1"), serverPort);
    // With output refused, the flow cannot open. The datagram is dropped with this log line, which
    // must match the logged text exactly, and no session is kept.
    hub->refuse = true;
    device.send_to(boost::asio::buffer(std::string("lost")), server);
    ASSERT_TRUE(runUntil([&] { return logged("transporter get or seesion get failed"); }));
    EXPECT_EQ(manager->sessionCount(), 0u);

    hub->refuse = false;
    device.send_to(boost::asio::buffer(std::string("one")), server);
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 1 && !hub->outputs[0]->sent.empty(); }));
    ASSERT_TRUE(manager->hasSession(deviceKey()));

    // The flow's session stops; the device's next datagram opens a new flow.
    manager->stopSessionsByDivertOption(
        R"({"operations":[{"type":"divert","value":{"option":"add","outTag":"local","protocol":17}}]})");
    device.send_to(boost::asio::buffer(std::string("two")), server);
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 2 && !hub->outputs[1]->sent.empty(); }));
    EXPECT_EQ(hub->outputs[1]->sent[0].bytes, "two");
    EXPECT_EQ(manager->sessionCount(), 1u);
}

// The flows' index of device ports leaves with the sessions the sweep drops,
// and a device seen again afterwards opens a fresh flow.
TEST_F(HotspotUdpManagerTest, SweptFlowsLeaveTheDeviceIndex) {
    // Three sockets bound to distinct ephemeral ports are three devices, so three flows and three
    // sessions.
    manager->configUdpListener();
    const UdpEndpoint server(make_address("127.0.0.1"), serverPort);
    std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> devices;
    for (int i = 0; i < 3; ++i) {
        devices.push_back(std::make_unique<boost::asio::ip::udp::socket>(deviceIo));
        devices.back()->open(boost::asio::ip::udp::v4());
        devices.back()->bind(UdpEndpoint(make_address("127.0.0.1"), 0));
        devices.back()->send_to(boost::asio::buffer(std::string("hello")), server);
    }
    ASSERT_TRUE(runUntil([&] { return manager->sessionCount() == 3; }));
    EXPECT_EQ(manager->udpFlowCount(), 3u);

    manager->stopSessionsByDivertOption(
        R"({"operations":[{"type":"divert","value":{"option":"add","outTag":"local","protocol":17}}]})");
    // Virtual seconds until the sweep has dropped every stopped session.
    for (uint64_t second = 0; second < 4 * hxproxy::Session::kStopGraceTicks && manager->sessionCount() != 0;
         ++second) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(HotspotManager::kNsCheckTicks));
        hxtest::runIoFor(*io, std::chrono::milliseconds(5));
    }
    ASSERT_EQ(manager->sessionCount(), 0u);
    // The flow index must empty together with the sessions. Otherwise devices[0] would map to its
    // dead flow.
    EXPECT_EQ(manager->udpFlowCount(), 0u);

    devices[0]->send_to(boost::asio::buffer(std::string("again")), server);
    // The fourth output shows that the device seen again got a new flow instead of a stale entry.
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 4 && !hub->outputs[3]->sent.empty(); }));
    EXPECT_EQ(hub->outputs[3]->sent[0].bytes, "again");
    EXPECT_EQ(manager->udpFlowCount(), 1u);
}

TEST_F(HotspotUdpManagerTest, ListenerPortsAndAddressesAreChecked) {
    // Port 0 is rejected. So is 70000, which lies above the 16-bit port range.
    EXPECT_FALSE(manager->configUdpListener("127.0.0.1", 0, false));
    EXPECT_FALSE(manager->configUdpListener("127.0.0.1", 70000, false));
    EXPECT_FALSE(manager->configUdpListener("not an address", 5000, false));
    // An IPv6 address is refused even with a free port.
    EXPECT_FALSE(manager->configUdpListener("::1", freePort("127.0.0.1"), false));
    EXPECT_EQ(manager->udpListenerCount(), 0u);
    // At least one rejection is logged with this prefix.
    EXPECT_TRUE(logged("configUdpListener failed message:"));
}

TEST_F(HotspotUdpManagerTest, RelayDetection) {
    manager->configUdpListener();
    // before counts the two listeners from the settings.
    const size_t before = manager->udpListenerCount();

    // The documented vector: 192.0.2.1:32853, a listed relay address.
    const Bytes vector = {0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
    // The byte table is handed over as it stands, with the cookie given separately.
    manager->decodeRelayServer(vector.data(), 0x2112A442);
    EXPECT_EQ(manager->startedRelayServers().count("192.0.2.1:32853"), 1u);

    // A listed relay address with a new port: one listener, a repeat none.
    const uint16_t port = freePort("127.0.0.2");
    const Bytes detected = xorPeer("127.0.0.2", port);
    manager->decodeRelayServer(detected.data(), 0x2112A442);
    EXPECT_EQ(manager->udpListenerCount(), before + 1);
    EXPECT_NE(manager->getUdpListener("udp-127.0.0.2:" + std::to_string(port)), nullptr);
    manager->decodeRelayServer(detected.data(), 0x2112A442);
    EXPECT_EQ(manager->udpListenerCount(), before + 1);
    // An endpoint the settings list starts no second listener.
    const Bytes listed = xorPeer("127.0.0.2", relayPort);
    manager->decodeRelayServer(listed.data(), 0x2112A442);
    EXPECT_EQ(manager->udpListenerCount(), before + 1);

    // Unknown addresses: every report lists all of them in order.
    const Bytes first = xorPeer("198.51.100.3", 1000);
    const Bytes second = xorPeer("198.51.100.20", 1000);
    manager->decodeRelayServer(first.data(), 0x2112A442);
    manager->decodeRelayServer(second.data(), 0x2112A442);
    manager->decodeRelayServer(second.data(), 0x2112A442);
    ASSERT_EQ(relayReports.size(), 2u);
    EXPECT_EQ(relayReports[0], R"({"relayInfo":["198.51.100.3"]})");
    EXPECT_EQ(relayReports[1], R"({"relayInfo":["198.51.100.20","198.51.100.3"]})");
    // IPv6 relay addresses are not handled.
    const Bytes v6 = xorPeer("198.51.100.4", 1000, 2);
    manager->decodeRelayServer(v6.data(), 0x2112A442);
    EXPECT_EQ(relayReports.size(), 2u);

    // The collection stops growing at its limit.
    for (uint32_t i = 0; i < 100; ++i) {
        const Bytes value = xorPeer("198.18.0." + std::to_string(i), 1);
        manager->decodeRelayServer(value.data(), 0x2112A442);
    }
    EXPECT_EQ(manager->unknownRelayServers().size(), HotspotManager::kMaxUnknownRelayServers);
}

TEST_F(HotspotUdpManagerTest, StunThroughAListenerOpensTheRelayListener) {
    manager->configUdpListener();
    const size_t before = manager->udpListenerCount();
    const uint16_t port = freePort("127.0.0.2");
    // STUN header: type 0x0001, length 0x000C (12 = 4-byte attribute header + 8-byte value), the
    // cookie bytes, then a 12-byte transaction id filled with 0x11 by the resize to 20.
    Bytes message = {0x00, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
    message.resize(20, 0x11);
    // Attribute header with type 0x0012 and length 8, followed by the xorPeer value.
    message.insert(message.end(), {0x00, 0x12, 0x00, 0x08});
    const Bytes value = xorPeer("127.0.0.2", port);
    message.insert(message.end(), value.begin(), value.end());
    // Sent to the game server listener. That listener finds the address in the message and hands
    // it to the manager's relay detection.
    device.send_to(boost::asio::buffer(message), UdpEndpoint(make_address("127.0.0.1"), serverPort));
    ASSERT_TRUE(runUntil([&] { return manager->udpListenerCount() == before + 1; }));
    EXPECT_EQ(manager->startedRelayServers().count("127.0.0.2:" + std::to_string(port)), 1u);
}

// A relay listener whose listen socket closed after its idle life no longer
// claims the relay's replies, and opens again when the relay is seen again.
TEST_F(HotspotUdpManagerTest, ARelayListenerClosedForIdlenessOpensAgainWhenItsRelayIsSeen) {
    manager->configUdpListener();
    const UdpEndpoint server(make_address("127.0.0.1"), serverPort);
    const uint16_t port = freePort("127.0.0.2");
    const UdpEndpoint relay(make_address("127.0.0.2"), port);
    const std::string key = "udp-127.0.0.2:" + std::to_string(port);
    // Same message layout as in the previous test. It is sent twice: once to open the relay
    // listener, and once to reopen it after it has closed.
    Bytes stun = {0x00, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
    stun.resize(20, 0x11);
    stun.insert(stun.end(), {0x00, 0x12, 0x00, 0x08});
    const Bytes value = xorPeer("127.0.0.2", port);
    stun.insert(stun.end(), value.begin(), value.end());
    UdpEndpoint from;

    device.send_to(boost::asio::buffer(stun), server);
    ASSERT_TRUE(runUntil([&] { return manager->getUdpListener(key) != nullptr; }));
    auto listener = manager->getUdpListener(key);
    ASSERT_TRUE(listener->isListenSocketOpen());
    // Saved so that reopening can be shown to reuse the entry instead of adding a listener.
    const size_t listeners = manager->udpListenerCount();

    // Nothing on the relay listener for its whole idle life closes it.
    for (int second = 0; second < 200 && listener->isListenSocketOpen(); ++second) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(1024));
        hxtest::runIoFor(*io, std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(listener->isListenSocketOpen());

    // A reply from the relay is not swallowed by the closed listener.
    device.send_to(boost::asio::buffer(std::string("still here")), server);
    ASSERT_TRUE(runUntil([&] {
        return !hub->outputs.empty() && !hub->outputs.back()->sent.empty() &&
               hub->outputs.back()->sent.back().bytes == "still here";
    }));
    // With the relay listener closed, the reply still reaches the device, but from some other
    // bridge endpoint.
    hub->outputs.back()->deliver("relay while closed", peerOf("127.0.0.2", port));
    EXPECT_EQ(receive(from), "relay while closed");
    EXPECT_NE(from, relay) << "no listener stands on the relay's endpoint now";

    // The relay seen again: its listener serves again, both ways.
    device.send_to(boost::asio::buffer(stun), server);
    ASSERT_TRUE(runUntil([&] {
        auto again = manager->getUdpListener(key);
        return again && again->isListenSocketOpen();
    })) << "the relay seen again is not served";
    EXPECT_EQ(manager->udpListenerCount(), listeners);
    // The device now addresses the relay endpoint itself. The reopened listener must carry the
    // datagram out with the relay as destination, and its reply back from that endpoint.
    device.send_to(boost::asio::buffer(std::string("to relay")), relay);
    ASSERT_TRUE(runUntil([&] {
        return !hub->outputs.back()->sent.empty() && hub->outputs.back()->sent.back().bytes == "to relay";
    }));
    EXPECT_EQ(hub->outputs.back()->sent.back().destination, "127.0.0.2:" + std::to_string(port));
    hub->outputs.back()->deliver("from relay", peerOf("127.0.0.2", port));
    EXPECT_EQ(receive(from), "from relay");
    EXPECT_EQ(from, relay);
}

}  // namespace

namespace {

// Cut and mutated STUN messages in exact-size storage, so that a read past
// the datagram is a sanitizer report; the manager decodes what is found.
TEST_F(HotspotUdpManagerTest, MutatedStunMessagesAreWalkedWithinTheirBytes) {
    // A linear congruential generator with a fixed seed makes all 20000 cases the same on every
    // run. Shifting out the low 8 bits drops its least random bits.
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // The header's length field says 0x18, while the attributes after it take 20 bytes: one
    // address attribute of 12 and an 8-byte attribute of type 0x8028.
    Bytes base = {0x00, 0x01, 0x00, 0x18, 0x21, 0x12, 0xA4, 0x42};
    base.resize(20, 0x33);
    base.insert(base.end(), {0x00, 0x12, 0x00, 0x08});
    const Bytes value = xorPeer("198.51.100.77", 3478);
    base.insert(base.end(), value.begin(), value.end());
    base.insert(base.end(), {0x80, 0x28, 0x00, 0x04, 1, 2, 3, 4});
    size_t found = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes message = base;
        // Zero to three random bytes after the 20-byte header are overwritten, so the header stays
        // intact while attribute types, lengths and values get corrupted.
        for (uint32_t flips = next() % 4; flips; --flips)
            message[20 + next() % (message.size() - 20)] = next() & 0xFF;
        // The message is cut to a random length from 0 to its full size. Empty and header-only
        // messages are included.
        message.resize(next() % (message.size() + 1));
        // A heap copy of exactly message.size() bytes puts any read past the end outside the
        // allocation.
        auto exact = std::make_unique<uint8_t[]>(message.size());
        std::copy(message.begin(), message.end(), exact.get());
        // parseRelayAddress returns how many addresses it passed to the callback, and the callback
        // sends each one into the manager's relay detection.
        found += hxproxy::HotspotUdpListener::parseRelayAddress(
            exact.get(), message.size(),
            [&](const uint8_t* v, uint32_t cookie) { manager->decodeRelayServer(v, cookie); });
    }
    // At least one case left the address attribute readable, so the walk did find something.
    EXPECT_GT(found, 0u);
    // However many of the decoded addresses were unknown, the collection never grows past its
    // limit.
    EXPECT_LE(manager->unknownRelayServers().size(), HotspotManager::kMaxUnknownRelayServers);
}

}  // namespace
