// The LAN UDP side on loopback, with "lo" standing for the sharing bridge:
// the bridge listener's reply paths and idle times in virtual time, the STUN
// walk over hostile bytes, the flows' input transport and its queue, and the
// manager's flows and relay-server detection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/hotspot/hotspotManager.h"
#include "engine/hotspot/hotspotUdp.h"
#include "engine/hotspot/hotspotUdpListener.h"
#include "engine/session/session.h"
#include "tests/support/ioPump.h"
#include "tests/support/startDocument.h"
#include "tests/support/udpReceive.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using boost::asio::ip::make_address;
using hxproxy::HotspotUdp;
using hxproxy::HotspotUdpListener;
using hxproxy::UdpEndpoint;
using hxproxy::UdpEndpointPtr;
using Bytes = std::vector<uint8_t>;

// Game id given to each listener through setGameInfo; the socket-hook test installs its hook in
// the client configuration under this same id.
constexpr uint32_t kGameId = 7;

// Builds a shared endpoint from dotted text. Port 0 asks the listener to bind any free port; the
// tests then read the bound one back through localEndpoint.
UdpEndpointPtr ep(const std::string& address, uint16_t port) {
    return std::make_shared<UdpEndpoint>(make_address(address), port);
}

hxproxy::BufferPtr bufferOf(const std::string& text) {
    return hxtest::bytesBuffer(text);
}

// A LAN device: a plain socket on loopback with a receive limit.
class Device {
public:
    // Binds to an ephemeral loopback port, so the listener sees a real source endpoint. The
    // device's own io_context is never run; every send and receive on it is synchronous.
    Device() : socket(io) {
        socket.open(boost::asio::ip::udp::v4());
        socket.bind(UdpEndpoint(make_address("127.0.0.1"), 0));
    }
    UdpEndpoint endpoint() const { return socket.local_endpoint(); }
    void sendTo(const std::string& text, const UdpEndpoint& to) {
        socket.send_to(boost::asio::buffer(text), to);
    }
    void sendTo(const Bytes& bytes, const UdpEndpoint& to) { socket.send_to(boost::asio::buffer(bytes), to); }
    // The next datagram and its source; empty text on time-out.
    std::string receive(UdpEndpoint& from) {
        // Gives up after the helper's wait, so a missing reply shows up as an empty string instead
        // of a hang.
        return hxtest::receiveWithin(socket, from).value_or(std::string());
    }

    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket;
};

// One readCallback call: the payload and the source and destination endpoints the listener
// reported.
struct Read {
    std::string bytes;
    UdpEndpoint source, destination;
};

class HotspotUdpTest : public hxtest::LogCapture {
protected:
    // Manual clock mode lets seconds() move the listener's idle timers without waiting. Setting
    // the bridge interface to "lo" makes the loopback addresses count as the sharing bridge.
    void SetUp() override {
        LogCapture::SetUp();
        hxproxy::AsioClock::setManual(true);
        io = boost::make_shared<boost::asio::io_context>();
        hxproxy::ClientConfigure::instance()->m_bridgeInterface = "lo";
    }
    // Stops every listener first, then drains the loop so that handlers aborted by the stop run
    // while the listeners still exist. ClientConfigure is a process-wide singleton, so the bridge
    // name and the clock mode are put back for the next test.
    void TearDown() override {
        for (auto& l : listeners) l->stopListen();
        drain();
        hxproxy::AsioClock::setManual(false);
        hxproxy::ClientConfigure::instance()->m_bridgeInterface =
            hxproxy::ClientConfigure::kDefaultBridgeInterface;
        LogCapture::TearDown();
    }
    void drain() {
        // restart() is needed because the loop may have run out of work earlier, and a stopped
        // io_context does not run poll handlers.
        io->restart();
        io->poll();
    }
    // Runs the loop until `done` holds, for 10 s of real time at most.
    bool runUntil(const std::function<bool()>& done) {
        return hxtest::runIoUntil(*io, done, std::chrono::seconds(10), std::chrono::milliseconds(20));
    }

    // Virtual seconds, each one checked by the listener's one-second timer.
    void seconds(int n) {
        for (int i = 0; i < n; ++i) {
            // Each step advances the manual clock by 1024 units, the span these tests treat as one
            // second. run_one_for must then run exactly one handler, the listener's check. A
            // result of 0 means no timer was pending, and the assertion names the step where that
            // happened.
            hxproxy::AsioClock::advance(hxproxy::TimeType(1024));
            io->restart();
            ASSERT_EQ(io->run_one_for(std::chrono::seconds(10)), 1u) << "no check at second " << i;
        }
    }
    std::shared_ptr<HotspotUdpListener> listen(const std::string& address = "127.0.0.1",
                                               bool timeout = false) {
        hxproxy::HotspotUdpListenerCallbacks callbacks;
        // Copies each payload to text at once, so later asserts do not depend on the buffer
        // staying alive.
        callbacks.readCallback = [this](const std::shared_ptr<HotspotUdpListener>&, hxproxy::BufferPtr buffer,
                                        const UdpEndpointPtr& source, const UdpEndpointPtr& destination) {
            reads.push_back({hxtest::textOf(buffer), *source, *destination});
            order.push_back("read");
        };
        // The relay value is always 8 bytes long, the size of an IPv4 XOR-PEER-ADDRESS. `order`
        // records whether it arrived before or after the read of the same datagram.
        callbacks.relayAddressCallback = [this](const uint8_t* value, uint32_t cookie) {
            relays.push_back(Bytes(value, value + 8));
            cookies.push_back(cookie);
            order.push_back("relay");
        };
        auto listener = std::make_shared<HotspotUdpListener>(io, ep(address, 0), callbacks, "lo");
        // With `timeout` set, the listen socket itself is closed after 181 idle seconds, as in the
        // relay test. The default false keeps it open indefinitely.
        listener->setListenTimeout(timeout);
        listener->setGameInfo(kGameId, false);
        // EXPECT rather than ASSERT because a helper that returns a value cannot use ASSERT. A
        // failed start is still reported, and the listener is still kept for TearDown.
        EXPECT_TRUE(listener->startListen());
        listeners.push_back(listener);
        return listener;
    }

    boost::shared_ptr<boost::asio::io_context> io;
    std::vector<std::shared_ptr<HotspotUdpListener>> listeners;
    std::vector<Read> reads;
    std::vector<Bytes> relays;
    std::vector<uint32_t> cookies;
    std::vector<std::string> order;
};

// A STUN message with the given attributes (type, value) after its header.
Bytes stun(const std::vector<std::pair<uint16_t, Bytes>>& attributes) {
    // Bytes 0–1 are the message type and 2–3 the message length, which stays zero. Bytes 4–7 hold
    // the magic cookie that the listener reports. The resize pads the transaction id with 0x5A up
    // to the 20-byte header. The cases below bound the attribute walk by the buffer size, not by
    // this length field.
    Bytes out = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    out.resize(20, 0x5A);
    for (const auto& [type, value] : attributes) {
        // Each attribute is type, then length (both big-endian), then the value, padded with zeros
        // to a 4-byte boundary. A 5-byte value therefore takes 8 bytes, and the next attribute
        // starts after the padding.
        out.push_back(static_cast<uint8_t>(type >> 8));
        out.push_back(static_cast<uint8_t>(type));
        out.push_back(static_cast<uint8_t>(value.size() >> 8));
        out.push_back(static_cast<uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
        while (out.size() % 4) out.push_back(0);
    }
    return out;
}

// The XOR-PEER-ADDRESS value of an IPv4 endpoint.
Bytes xorPeer(const std::string& address, uint16_t port, uint8_t family = 1) {
    // The address is XORed with the whole cookie and the port only with the cookie's upper 16
    // bits. The first byte is reserved zero and `family` is the second; the default 1 marks IPv4.
    const uint32_t ip = make_address(address).to_v4().to_uint() ^ HotspotUdpListener::kStunMagicCookie;
    const uint16_t xport = port ^ static_cast<uint16_t>(HotspotUdpListener::kStunMagicCookie >> 16);
    return {0,
            family,
            static_cast<uint8_t>(xport >> 8),
            static_cast<uint8_t>(xport),
            static_cast<uint8_t>(ip >> 24),
            static_cast<uint8_t>(ip >> 16),
            static_cast<uint8_t>(ip >> 8),
            static_cast<uint8_t>(ip)};
}

// A reply whose from-endpoint is the listen endpoint leaves through the listen socket itself, so
// no per-peer socket is opened.
TEST_F(HotspotUdpTest, ReplyFromTheListenEndpointLeavesFromTheListenSocket) {
    auto listener = listen();
    const UdpEndpoint local = listener->localEndpoint();
    Device device;
    device.sendTo("ping", local);
    ASSERT_TRUE(runUntil([&] { return reads.size() == 1; }));
    EXPECT_EQ(reads[0].bytes, "ping");
    EXPECT_EQ(reads[0].source, device.endpoint());
    EXPECT_EQ(reads[0].destination, local);

    // sendMsg returns the number of bytes sent: 4 for "pong".
    EXPECT_EQ(listener->sendMsg(bufferOf("pong"), std::make_shared<UdpEndpoint>(local),
                                std::make_shared<UdpEndpoint>(device.endpoint())),
              4u);
    UdpEndpoint from;
    EXPECT_EQ(device.receive(from), "pong");
    EXPECT_EQ(from, local);
    EXPECT_EQ(listener->peerSocketCount(), 0u);

    // No from-endpoint: nothing leaves.
    EXPECT_EQ(
        listener->sendMsg(bufferOf("x"), UdpEndpointPtr(), std::make_shared<UdpEndpoint>(device.endpoint())),
        0u);
    EXPECT_TRUE(logged("HotspotUdpListener::sendMsg, addr is"));

    // A datagram longer than 1500 bytes arrives as its first 1500.
    device.sendTo(std::string(1600, 'a'), local);
    ASSERT_TRUE(runUntil([&] { return reads.size() == 2; }));
    EXPECT_EQ(reads[1].bytes, std::string(1500, 'a'));
}

TEST_F(HotspotUdpTest, ReplyFromAnotherListenersEndpointLeavesFromThatListener) {
    auto first = listen();
    // A second loopback address gives a distinct endpoint even if the kernel hands out the same
    // port.
    auto second = listen("127.0.0.2");
    ASSERT_NE(first->localEndpoint(), second->localEndpoint());
    // The owner's lookup: the second listener when the from-endpoint is its own.
    auto viaOwner = std::make_shared<HotspotUdpListener>(
        io, ep("127.0.0.3", 0),
        hxproxy::HotspotUdpListenerCallbacks{
            nullptr,
            [&](const UdpEndpointPtr& from, const hxproxy::BufferPtr& buffer, const UdpEndpointPtr& to,
                uint64_t& sent) { return second->sendFromListenSocket(*from, buffer, *to, sent); },
            nullptr},
        "lo");
    ASSERT_TRUE(viaOwner->startListen());
    listeners.push_back(viaOwner);
    Device device;
    EXPECT_EQ(viaOwner->sendMsg(bufferOf("hello"), std::make_shared<UdpEndpoint>(second->localEndpoint()),
                                std::make_shared<UdpEndpoint>(device.endpoint())),
              5u);
    UdpEndpoint from;
    EXPECT_EQ(device.receive(from), "hello");
    EXPECT_EQ(from, second->localEndpoint());
    EXPECT_EQ(viaOwner->peerSocketCount(), 0u);
}

// A foreign from-endpoint gets a socket of its own on the bridge. The device sees a reply from
// that socket's port, and its answers to that port are reported as addressed to the remote peer.
TEST_F(HotspotUdpTest, PerPeerSocketStandsForTheRemoteAndClosesAfter181IdleSeconds) {
    auto listener = listen();
    Device device;
    const auto peer = ep("198.51.100.7", 4000);
    const auto client = std::make_shared<UdpEndpoint>(device.endpoint());
    EXPECT_EQ(listener->sendMsg(bufferOf("from peer"), peer, client), 9u);
    UdpEndpoint from;
    EXPECT_EQ(device.receive(from), "from peer");
    // Returns 0 when no socket exists for that peer, hence the ASSERT before the port is compared.
    const uint16_t port = listener->peerSocketPort(*peer);
    ASSERT_NE(port, 0);
    EXPECT_EQ(from.port(), port);
    EXPECT_NE(port, listener->localEndpoint().port());

    // A second reply reuses the socket.
    EXPECT_EQ(listener->sendMsg(bufferOf("again"), peer, client), 5u);
    EXPECT_EQ(device.receive(from), "again");
    EXPECT_EQ(from.port(), port);
    EXPECT_EQ(listener->peerSocketCount(), 1u);

    // The device's answer to that port is addressed to the peer.
    device.sendTo("answer", UdpEndpoint(make_address("127.0.0.1"), port));
    ASSERT_TRUE(runUntil([&] { return reads.size() == 1; }));
    EXPECT_EQ(reads[0].bytes, "answer");
    EXPECT_EQ(reads[0].source, device.endpoint());
    EXPECT_EQ(reads[0].destination, *peer);

    // After 180 idle seconds the socket is still open, and the 181st second closes it. The
    // device's "answer" counted as traffic only up to the moment it arrived.
    seconds(180);
    EXPECT_EQ(listener->peerSocketCount(), 1u);
    seconds(1);
    EXPECT_EQ(listener->peerSocketCount(), 0u);
    // The listen socket itself has no idle time.
    EXPECT_TRUE(listener->isListenSocketOpen());
}

// Each new per-peer socket goes to the game's hook, with the 4G flag the
// listener was given; the hook's answer does not keep the reply back.
TEST_F(HotspotUdpTest, TheGamesSocketHookSeesEachNewPerPeerSocket) {
    // The hook is keyed by game id, so the game's config entry must exist before getClientConfig
    // can hold it.
    auto* settings = hxproxy::ClientConfigure::instance();
    settings->appendGameConfig(kGameId);
    struct Offer {
        uint16_t port;
        bool is4G;
    };
    std::vector<Offer> offers;
    struct Uninstall {
        // Runs even when an ASSERT leaves the test early. It removes the hook and the game entry
        // from the singleton so later tests do not call a lambda whose captures are gone.
        ~Uninstall() {
            hxproxy::ClientConfigure::instance()->getClientConfig(kGameId).m_socketProtect = nullptr;
            hxproxy::ClientConfigure::instance()->cleanGameConfig(kGameId);
        }
    } uninstall;
    settings->getClientConfig(kGameId).m_socketProtect = [&](int fd, bool is4G) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // The hook gets only a descriptor, so it reads the socket's bound port back to match each
        // offer against peerSocketPort.
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        offers.push_back({ntohs(local.sin_port), is4G});
        // Returning false does not stop the reply: every sendMsg below still returns its full
        // size.
        return false;
    };
    auto listener = listen();
    // Changes the 4G flag after startListen. Both offers carry true, so the flag in force when a
    // per-peer socket is created is what the hook sees.
    listener->setGameInfo(kGameId, true);
    Device device;
    const auto client = std::make_shared<UdpEndpoint>(device.endpoint());
    const auto first = ep("198.51.100.7", 4000);
    const auto second = ep("198.51.100.8", 4000);
    UdpEndpoint from;
    // Four sends, but only two offers. The repeat to `first` reuses its socket, and the listener's
    // own endpoint needs no per-peer socket.
    EXPECT_EQ(listener->sendMsg(bufferOf("one"), first, client), 3u);
    EXPECT_EQ(device.receive(from), "one");
    EXPECT_EQ(listener->sendMsg(bufferOf("again"), first, client), 5u);
    EXPECT_EQ(listener->sendMsg(bufferOf("two"), second, client), 3u);
    EXPECT_EQ(
        listener->sendMsg(bufferOf("own"), std::make_shared<UdpEndpoint>(listener->localEndpoint()), client),
        3u);

    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].port, listener->peerSocketPort(*first));
    EXPECT_EQ(offers[1].port, listener->peerSocketPort(*second));
    EXPECT_TRUE(offers[0].is4G && offers[1].is4G);
}

// A relay listener's idle count restarts on traffic. After 100 idle seconds, "keep" resets it, so
// the close comes 181 seconds after that datagram, not after 181 seconds in all.
TEST_F(HotspotUdpTest, RelayListenSocketClosesAfter181IdleSecondsAndTrafficRestartsTheCount) {
    auto listener = listen("127.0.0.1", true);
    Device device;
    seconds(100);
    device.sendTo("keep", listener->localEndpoint());
    ASSERT_TRUE(runUntil([&] { return reads.size() == 1; }));
    seconds(180);
    EXPECT_TRUE(listener->isListenSocketOpen());
    seconds(1);
    EXPECT_FALSE(listener->isListenSocketOpen());
    // Closing the socket on idle leaves the listener marked as listening. Only its socket is gone,
    // and sendMsg through it returns 0 and logs why.
    EXPECT_TRUE(listener->isListening());
    EXPECT_EQ(listener->sendMsg(bufferOf("late"), std::make_shared<UdpEndpoint>(listener->localEndpoint()),
                                std::make_shared<UdpEndpoint>(device.endpoint())),
              0u);
    EXPECT_TRUE(logged("listen socket is not open"));
}

TEST_F(HotspotUdpTest, StunOnTheListenSocketReportsTheRelayFirstAndOnAPeerSocketNot) {
    auto listener = listen();
    Device device;
    // A dummy 4-byte attribute comes before the XOR-PEER-ADDRESS, so finding the peer address
    // takes one step of the attribute walk.
    const Bytes message = stun({{0x0001, Bytes(4, 1)}, {0x0012, xorPeer("192.0.2.1", 32853)}});
    device.sendTo(message, listener->localEndpoint());
    ASSERT_TRUE(runUntil([&] { return reads.size() == 1; }));
    ASSERT_EQ(relays.size(), 1u);
    // The reported bytes are the attribute's 8 bytes as sent, still XORed. The reported cookie
    // equals header bytes 4–7.
    EXPECT_EQ(relays[0], (Bytes{0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}));
    EXPECT_EQ(cookies[0], 0x2112A442u);
    // The relay callback runs before the read callback of the same datagram.
    EXPECT_EQ(order, (std::vector<std::string>{"relay", "read"}));

    const auto peer = ep("198.51.100.7", 4000);
    // Opens a per-peer socket so the same STUN message can be sent to it. Arriving there, it
    // yields a read but no relay report: only the listen socket looks for relay addresses.
    listener->sendMsg(bufferOf("x"), peer, std::make_shared<UdpEndpoint>(device.endpoint()));
    UdpEndpoint from;
    device.receive(from);
    device.sendTo(message, UdpEndpoint(make_address("127.0.0.1"), listener->peerSocketPort(*peer)));
    ASSERT_TRUE(runUntil([&] { return reads.size() == 2; }));
    EXPECT_EQ(relays.size(), 1u);
}

TEST_F(HotspotUdpTest, StunWalkStaysWithinTheDatagram) {
    const Bytes good = xorPeer("192.0.2.1", 32853);
    struct Case {
        const char* what;
        Bytes bytes;
        size_t calls;
    };
    // Without its last byte, the 8-byte value ends one byte short of its declared length.
    Bytes truncatedValue = stun({{0x0012, good}});
    truncatedValue.resize(truncatedValue.size() - 1);
    Bytes lengthPastEnd = stun({{0x0012, good}});
    // Byte 23 is the low byte of the first attribute's length, right after the 20-byte header and
    // the 2-byte type. Setting it to 0xFF claims 255 value bytes that are not there.
    lengthPastEnd[23] = 0xFF;
    Bytes halfHeader = stun({{0x0001, Bytes(4, 0)}});
    // After the 4-byte dummy attribute, only a 2-byte type follows, with no length.
    halfHeader.insert(halfHeader.end(), {0x00, 0x12});
    Bytes badCookie = stun({{0x0012, good}});
    // Byte 7 is the last byte of the magic cookie, so the message is no longer treated as STUN.
    badCookie[7] = 0;
    Bytes shortValue = stun({{0x0012, Bytes(4, 1)}});
    // A 5-byte value padded to 8 must be skipped as 8, or the walk would misread the two peer
    // attributes after it.
    Bytes twoAfterPadding = stun({{0x0001, Bytes(5, 1)}, {0x0012, good}, {0x0012, good}});
    const Case cases[] = {
        {"one attribute", stun({{0x0012, good}}), 1},
        {"two after padding", twoAfterPadding, 2},
        {"value cut short", truncatedValue, 0},
        {"length past the end", lengthPastEnd, 0},
        {"half a header", halfHeader, 0},
        {"another cookie", badCookie, 0},
        {"value under 8 bytes", shortValue, 0},
        {"header only", stun({}), 0},
        {"20 bytes", stun({}), 0},
    };
    for (const Case& c : cases) {
        size_t seen = 0;
        // Returns the number of callback calls. `seen` counts them as well, and every reported
        // value must equal `good`.
        const size_t calls = HotspotUdpListener::parseRelayAddress(
            c.bytes.data(), c.bytes.size(), [&](const uint8_t* value, uint32_t) {
                EXPECT_EQ(Bytes(value, value + 8), good) << c.what;
                ++seen;
            });
        EXPECT_EQ(calls, c.calls) << c.what;
        EXPECT_EQ(seen, c.calls) << c.what;
    }
}

TEST_F(HotspotUdpTest, ListenerLifeCycleEdges) {
    // Without an endpoint there is nothing to bind, so startListen fails. stopListen on a listener
    // that never started must do nothing.
    HotspotUdpListener noEndpoint(io, nullptr, {}, "lo");
    EXPECT_FALSE(noEndpoint.startListen());
    noEndpoint.stopListen();
    EXPECT_FALSE(noEndpoint.isListening());
    auto listener = listen();
    listener->stopListen();
    // A second stop on an already stopped listener must also do nothing.
    listener->stopListen();
    EXPECT_FALSE(listener->isListenSocketOpen());
}

// The flows' input transport over a session with a recording output.
class HotspotUdpTransportTest : public HotspotUdpTest {
protected:
    struct Flow {
        std::shared_ptr<HotspotUdp> input;
        std::shared_ptr<hxtest::FakeOutput> output;
        std::shared_ptr<hxproxy::Session> session;
    };
    // Wires input and output to one session from both sides, as a running flow would. A null
    // listener gives an input with no way to reply to the device.
    Flow flow(const std::shared_ptr<HotspotUdpListener>& listener, const UdpEndpoint& device) {
        Flow f;
        f.input = std::make_shared<HotspotUdp>(std::make_shared<UdpEndpoint>(device), listener);
        f.output =
            std::make_shared<hxtest::FakeOutput>(hxtest::endpointOf("203.0.113.10", 3074, 17, "tunnel"));
        f.session = std::make_shared<hxproxy::Session>(io, f.input, f.output);
        f.input->setSession(f.session);
        f.output->setSession(f.session);
        return f;
    }
};

TEST_F(HotspotUdpTransportTest, NameQueueOrderAndWholeDatagrams) {
    auto f = flow(nullptr, UdpEndpoint(make_address("192.168.2.20"), 5000));
    EXPECT_EQ(f.input->getName(), "udp-192.168.2.20:5000");
    auto remote = hxtest::sharedEndpoint("203.0.113.10", 3074);

    // An output that takes nothing makes each upload return 0 and keeps the datagram queued.
    f.output->takeAtMost = 0;
    EXPECT_EQ(f.input->uploadUdpMessage(bufferOf("one"), remote), 0u);
    EXPECT_EQ(f.input->pendingCount(), 1u);
    EXPECT_EQ(f.input->uploadUdpMessage(bufferOf("two"), remote), 0u);
    EXPECT_EQ(f.input->uploadUdpMessage(bufferOf("three"), remote), 0u);
    EXPECT_EQ(f.input->pendingCount(), 3u);

    // An output that takes part of a datagram took all of it: no datagram
    // leaves in pieces.
    f.output->takeAtMost = 2;
    f.output->sent.clear();
    // Flushes the queue in order. Each send that took 2 bytes still counts as the whole datagram,
    // so none is re-sent or split.
    f.input->onOutputConnected();
    EXPECT_EQ(f.input->pendingCount(), 0u);
    ASSERT_EQ(f.output->sent.size(), 3u);
    EXPECT_EQ(f.output->sent[0].bytes, "one");
    EXPECT_EQ(f.output->sent[1].bytes, "two");
    EXPECT_EQ(f.output->sent[2].bytes, "three");

    // The queue keeps the newest 64.
    f.output->takeAtMost = 0;
    // With the queue capped at 64, d0–d5 are dropped and d6–d69 remain.
    for (int i = 0; i < 70; ++i) f.input->uploadUdpMessage(bufferOf("d" + std::to_string(i)), remote);
    EXPECT_EQ(f.input->pendingCount(), HotspotUdp::kMaxPending);
    EXPECT_EQ(f.input->droppedCount(), 6u);
    f.output->takeAtMost = static_cast<size_t>(-1);
    f.output->sent.clear();
    // "last" is the 65th datagram, so d6 is dropped as well. Out go d7–d69 plus "last", 64 in all;
    // the return value is the 4 bytes of "last".
    EXPECT_EQ(f.input->uploadUdpMessage(bufferOf("last"), remote), 4u);
    ASSERT_EQ(f.output->sent.size(), 64u);
    EXPECT_EQ(f.output->sent.front().bytes, "d7");
    EXPECT_EQ(f.output->sent.back().bytes, "last");
}

TEST_F(HotspotUdpTransportTest, RepliesLeaveThroughTheListenerUntilClosed) {
    auto listener = listen();
    Device device;
    auto f = flow(listener, device.endpoint());
    auto fromListen = std::make_shared<hxproxy::sockaddr_union>();
    *fromListen =
        *hxtest::endpointOf("127.0.0.1", listener->localEndpoint().port(), 17, "").toSockaddrUnion();
    // send takes the from-address as a sockaddr_union. The listen endpoint as source sends the
    // reply out of the listen socket.
    EXPECT_EQ(f.input->send(bufferOf("reply"), fromListen), 5u);
    UdpEndpoint from;
    EXPECT_EQ(device.receive(from), "reply");
    EXPECT_EQ(from, listener->localEndpoint());

    // An answer of the relay's own resolver (a loopback source) leaves from
    // the endpoint the device asked, not from a per-peer port.
    auto fromResolver = std::make_shared<hxproxy::sockaddr_union>();
    *fromResolver = *hxtest::endpointOf("127.0.0.1", 53, 17, "").toSockaddrUnion();
    EXPECT_EQ(f.input->send(bufferOf("answer"), fromResolver), 6u);
    EXPECT_EQ(device.receive(from), "answer");
    EXPECT_EQ(from, listener->localEndpoint());
    EXPECT_EQ(listener->peerSocketCount(), 0u);

    // Both close() and shutdown() leave the input refusing sends and uploads with 0. The failure
    // message is counted twice over the two flows.
    for (bool viaClose : {false, true}) {
        auto g = flow(listener, device.endpoint());
        viaClose ? g.input->close() : g.input->shutdown();
        EXPECT_EQ(g.input->send(bufferOf("reply"), fromListen), 0u);
        EXPECT_EQ(g.input->uploadUdpMessage(bufferOf("up"), hxtest::sharedEndpoint("203.0.113.10", 1)), 0u);
    }
    EXPECT_EQ(count("send message HotspotUdp failed, is close"), 2u);
}

}  // namespace

namespace {

TEST(HotspotBridgeSetting, NamesTheBridgeAndEmptyMeansTheDefault) {
    auto* settings = hxproxy::ClientConfigure::instance();
    // TempDir holds the file so the test writes nowhere else. The loop writes, loads and checks
    // one config per case.
    const std::string path = ::testing::TempDir() + "hotspot_bridge.toml";
    for (const auto& [text, expected] : {std::pair<std::string, std::string>{"br-lan", "br-lan"},
                                         {"", hxproxy::ClientConfigure::kDefaultBridgeInterface}}) {
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fprintf(file, "[hotspot]\nbridge_interface = \"%s\"\n", text.c_str());
        std::fclose(file);
        // Loads the file into the shared singleton, so the bridge name is restored at the end.
        settings->load(path.c_str());
        EXPECT_EQ(settings->m_bridgeInterface, expected);
    }
    std::remove(path.c_str());
    settings->m_bridgeInterface = hxproxy::ClientConfigure::kDefaultBridgeInterface;
}

}  // namespace
