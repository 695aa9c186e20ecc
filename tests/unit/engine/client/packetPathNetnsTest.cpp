// The whole packet path inside a test namespace: a signed-in session starts
// data processing, the tun input brings the device up with its default
// options, a ping from the namespace travels input manager -> intermediary ->
// delegator and its reply comes back through the device; the stop leaves the
// namespace as it found it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "engine/client/intermediary.h"
#include "engine/client/socks5Client.h"
#include "engine/client/tunInput.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/publicDns.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/tun_vo.h"
#include "engine/lwip/lwipOutputUdp.h"
#include "engine/lwip/lwipStack.h"
#include "packetPathSupport.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/twoNamespaces.h"
#include "tests/unit/engine/client/clientTestSupport.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using namespace std::chrono_literals;
using hxproxy::socks5Client;
using hxtest::Bytes;
namespace sc = hxplatform::sysconfig;

// Sends real packets through a tun device in a test network namespace, and checks both the
// addresses, routes and resolver the engine installs and that stopping removes them. The fixture
// points the sysconfig store at a temporary directory with its own resolver file, so snapshot()
// can compare the namespace before and after. InputPath wires an InputManager, an Intermediary and
// a recording delegator on a loop thread that has entered the namespace. NamespaceRun starts a
// whole socks5Client there, with a control session built by a factory. Work on either harness's
// objects goes through runOnLoop, so it runs on their loop thread.
const std::string kOriginalResolv = "# test resolver\nnameserver 192.0.2.1\n";

class PacketPathNetns : public hxtest::TwoNamespaceTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // When the base setup skipped the test, nothing is created, and dir stays empty for
        // TearDown.
        if (IsSkipped()) return;
        makeNetwork();
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/hxpacketpath-XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_TRUE(sc::writeFileAtomically(resolv, kOriginalResolv, 0644));
        // previous keeps the current store settings for TearDown. configure then sends state and
        // resolver writes into the temporary directory.
        previous = sc::currentSettings();
        sc::configure({dir + "/state", resolv});
        hxproxy::ConfigManagerAgg::instance()->setStateDirectory(dir);
        hxproxy::ClientConfigure::instance()->reset();
        // The share settings are static on TunInput, so they are cleared to keep one test from
        // seeing another's.
        hxproxy::TunInput::setShareSettings({});
    }
    void TearDown() override {
        // An empty dir means SetUp returned early and never changed the store settings.
        if (!dir.empty()) {
            sc::configure(previous);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        hxproxy::ClientConfigure::instance()->reset();
        hxproxy::TunInput::setShareSettings({});
        TwoNamespaceTest::TearDown();
    }
    static std::string readFile(const std::string& path) {
        std::string s;
        sc::readFile(path, s);
        return s;
    }
    // Equal snapshots taken before and after a run show that the stop removed every address, route
    // and resolver change.
    std::string snapshot() { return ns->exec({"ip", "addr"}) + ns->exec({"ip", "route"}) + readFile(resolv); }

    // An input manager on a loop inside the namespace, wired to the hub and a
    // recording delegator as the engine client wires them.
    struct InputPath {
        boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
        // The guard keeps io->run from returning while the loop is idle. stop resets it so the
        // thread can end and be joined.
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
            boost::asio::make_work_guard(*io);
        std::thread loop;
        std::shared_ptr<hxproxy::Intermediary> hub = std::make_shared<hxproxy::Intermediary>();
        std::shared_ptr<hxtest::RecordingDelegator> delegator = std::make_shared<hxtest::RecordingDelegator>();
        std::shared_ptr<hxproxy::InputManager> manager;

        void onLoop(const std::function<void()>& fn) { hxtest::runOnLoop(*io, fn); }
        // `configure` runs on the loop before the manager's start; false when
        // the start failed.
        bool start(hxtest::NetNamespace& ns, int mode,
                   const std::function<void(hxproxy::InputManager&)>& configure = {}) {
            loop = std::thread([this, &ns] {
                // Entering the namespace before run means sockets and devices opened by handlers
                // on this loop belong to the namespace.
                hxtest::NetNamespace::Enter inside(ns);
                io->run();
            });
            bool started = false;
            onLoop([&] {
                manager = std::make_shared<hxproxy::InputManager>(mode, 7);
                manager->setIntermediary(hub);
                hub->setInputManager(manager);
                hub->setDataProcessDelegator(delegator);
                if (configure) configure(*manager);
                // started is read only after onLoop has returned.
                started = manager->initial(io, 7);
            });
            return started;
        }
        void stop() {
            onLoop([&] {
                hub->stop();
                if (manager) manager->stop();  // also stops the loop, as at the engine's stop
            });
            // Dropping the guard lets run return once the manager's stop has finished. join then
            // waits for the thread to exit.
            work.reset();
            loop.join();
        }
        ~InputPath() {
            // A test that failed before calling stop is stopped here, so the thread is never
            // destroyed while still joinable.
            if (loop.joinable()) stop();
        }
    };

    std::string dir;
    sc::StoreSettings previous;
};

// The start document with the tun settings left at their defaults.
std::string defaultTunDocument() {
    std::string document = hxtest::clientStartDocument(7, 8);
    const std::string tun = R"("tunIp": "10.20.0.2", "tunMask": "255.255.0.0",)";
    document.erase(document.find(tun), tun.size());
    return document;
}

TEST_F(PacketPathNetns, PingThroughThePathAndStopRestoresTheNamespace) {
    const std::string before = snapshot();
    hxtest::EventRecorder recorder;
    auto client = std::make_shared<socks5Client>(recorder.callback());
    client->initial(hxtest::ProcessLogCapture::instance().callback());
    client->setDohHost("localhost");
    client->setManagementSocketPath(dir + "/management.sock");
    auto delegator = std::make_shared<hxtest::RecordingDelegator>();
    // echo makes the delegator answer, so each ping gets its reply back through the device.
    delegator->echo = true;
    delegator->gameId = 7;
    std::atomic<int> delegatorsMade{0};
    // The factory counts its calls, so the test can show that a second sign-in builds no second
    // delegator.
    client->setDataProcessFactory([&](const socks5Client::IoContextPtr&, uint32_t, uint32_t) {
        ++delegatorsMade;
        return delegator;
    });
    std::shared_ptr<hxtest::TestControlSession> session;
    client->setControlFactory([&](hxproxy::clientSessionDelegator* d, const socks5Client::IoContextPtr& io,
                                  proxyModeType mode, uint32_t gameId,
                                  const std::shared_ptr<hxproxy::AccNodeE>&) {
        session = std::make_shared<hxtest::TestControlSession>(d, *io, mode, gameId, true);
        return session;
    });
    std::string document = defaultTunDocument();
    std::promise<bool> result;
    // start returns only after stop, so it runs on its own thread inside the namespace and hands
    // its result over through the promise.
    std::thread engine([&] {
        hxtest::NetNamespace::Enter inside(*ns);
        result.set_value(client->start(document, nullptr, nullptr));
    });
    auto finished = result.get_future();
    auto onLoop = [&](const std::function<void()>& fn) { hxtest::runOnLoop(*client->getIoContext(), fn); };
    // The client's loop is used only after the recorder has seen CONNECTING.
    ASSERT_TRUE(recorder.waitFor("CONNECTING"));

    std::shared_ptr<hxproxy::Intermediary> hub;
    onLoop([&] {
        ASSERT_TRUE(client->isDataProcessStarted());
        hub = client->getIntermediary();
        // A second sign-in builds nothing.
        client->onSessionConnected(0, 7);
        EXPECT_EQ(client->getIntermediary(), hub);
    });
    EXPECT_EQ(delegatorsMade, 1);

    // The tun input's default options.
    const std::string addr = ns->exec({"ip", "-4", "addr", "show", "dev", "utun0"});
    EXPECT_NE(addr.find("inet 10.10.10.2/24"), std::string::npos) << addr;
    const std::string routes = ns->exec({"ip", "-4", "route"});
    for (const char* r : {"6.6.6.6 via 10.10.10.1 dev utun0", "1.0.0.0/8 via 10.10.10.1 dev utun0",
                          "128.0.0.0/1 via 10.10.10.1 dev utun0"})
        EXPECT_NE(routes.find(r), std::string::npos) << r << "\n" << routes;
    EXPECT_EQ(readFile(resolv), "# test resolver\nnameserver " + hxproxy::getPublicDnsServer() + "\n");

    // The distinct ICMP ids 0x5151 and 0x5152 keep the two pings' replies apart.
    EXPECT_TRUE(hxtest::pingOnce(*ns, "6.6.6.6", 0x5151, {'p', 'a', 't', 'h'}));
    EXPECT_TRUE(hxtest::pingOnce(*ns, "203.0.113.9", 0x5152, {'p', 'a', 't', 'h'}));
    {
        // The delegator records on the loop thread, so its record is read under its mutex.
        std::lock_guard<std::mutex> lock(delegator->mutex);
        ASSERT_GE(delegator->received.size(), 2u);
        EXPECT_EQ(delegator->received[0][9], IPPROTO_ICMP);
        EXPECT_EQ(Bytes(delegator->received[0].begin() + 12, delegator->received[0].begin() + 20),
                  (Bytes{10, 10, 10, 2, 6, 6, 6, 6}));
    }

    const hxproxy::ConnectInfo info = client->getConnectInfo();
    EXPECT_EQ(info.vip4, "10.10.10.2");
    EXPECT_EQ(info.vgw4, "10.10.10.1");
    EXPECT_EQ(info.tunName, "utun0");
    EXPECT_EQ(info.serverAddress, "192.0.2.10");
    EXPECT_EQ(info.serverPort, "443");

    client->stop();
    // start must return within 60 s and report true. The single deInitial and the matching
    // snapshot show that the stop took the path down.
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
    engine.join();
    EXPECT_TRUE(finished.get());
    EXPECT_EQ(delegator->deInitials, 1);
    EXPECT_EQ(snapshot(), before);
}

// Classification on (engine mode 4): packets tagged "local" and the engine's
// own probes go straight back into the device and never reach the delegator.
TEST_F(PacketPathNetns, CheckLocalSendsLocalPacketsAndProbesBack) {
    const std::string before = snapshot();
    InputPath path;
    ASSERT_TRUE(path.start(*ns, 4, [](hxproxy::InputManager& manager) {
        // The classifier reads the destination's first two octets at bytes 16 and 17. The n >= 20
        // check keeps it from reading past a short packet.
        manager.setClassifier([](const uint8_t* p, uint32_t n) {
            // Everything to 6.6.6.6 is local.
            return n >= 20 && p[16] == 6 && p[17] == 6 ? std::string("local") : std::string("tunnel");
        });
    }));
    auto& delegator = path.delegator;
    // A ping carrying exactly the probe marker counts as a probe. One byte more makes it an
    // ordinary packet.
    const Bytes marker(hxproxy::TunInput::kProbeMarker.begin(), hxproxy::TunInput::kProbeMarker.end());
    Bytes longer = marker;
    longer.push_back('x');
    hxtest::pingOnce(*ns, "6.6.6.6", 1, {'l', 'o', 'c'});
    hxtest::pingOnce(*ns, "203.0.113.9", 2, marker);
    hxtest::pingOnce(*ns, "203.0.113.9", 3, longer);
    // Only the third ping reaches the delegator: the first is tagged local, and the second is a
    // probe.
    path.onLoop([&] {
        ASSERT_EQ(delegator->received.size(), 1u);
        const Bytes& seen = delegator->received[0];
        // Byte 28 is past the 20-byte IPv4 header and the 8-byte ICMP header, so what follows is
        // the ping's payload.
        EXPECT_EQ(Bytes(seen.begin() + 28, seen.end()), longer);
    });
    path.stop();
    EXPECT_EQ(snapshot(), before);
}

// The tun reader reads into the same buffers again while the delegator only
// copies; a delegator that keeps packets gets buffers of their own, and what
// it kept stays as it was read while later packets are read into lent ones.
TEST_F(PacketPathNetns, ReadBuffersAreLentOnlyToADelegatorThatCopies) {
    InputPath path;
    auto& delegator = path.delegator;
    // While copies is true, the delegator copies each packet, so the reader may reuse the buffer.
    delegator->copies = true;
    ASSERT_TRUE(path.start(*ns, 0));
    auto onLoop = [&](const std::function<void()>& fn) { path.onLoop(fn); };
    constexpr uint16_t kPort = 4099;
    // Datagrams to a routed address, each payload tagged (round, index).
    auto burst = [&](uint8_t round, int count) {
        ns->run([&] {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPort);
            inet_pton(AF_INET, "203.0.113.9", &to.sin_addr);
            for (int i = 0; i < count; ++i) {
                // A two-byte payload {round, index} makes each datagram 30 bytes: 20 of IP, 8 of
                // UDP and 2 of payload.
                const uint8_t payload[2] = {round, uint8_t(i)};
                sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            close(fd);
        });
    };
    // Our datagrams of a round as (buffer object, payload tag); the device
    // may carry other packets of the namespace too.
    struct Seen {
        const void* storage;
        Bytes bytes;
    };
    auto round = [&](uint8_t tag) {
        std::vector<Seen> out;
        std::lock_guard<std::mutex> lock(delegator->mutex);
        for (size_t i = 0; i < delegator->received.size(); ++i) {
            const Bytes& b = delegator->received[i];
            // Keeps only this test's datagrams: 30 bytes, UDP, destination port 4099 at bytes 22
            // and 23, and the round's tag at byte 28.
            if (b.size() == 30 && b[9] == IPPROTO_UDP && b[22] == (kPort >> 8) && b[23] == (kPort & 0xff) &&
                b[28] == tag)
                out.push_back({delegator->storage[i], b});
        }
        return out;
    };
    constexpr int kCount = 40;

    burst(1, kCount);
    ASSERT_TRUE(hxtest::waitFor([&] { return round(1).size() == size_t(kCount); }));
    std::set<const void*> lent;
    for (const Seen& s : round(1)) lent.insert(s.storage);
    // 40 datagrams arriving in at most 8 buffers shows the reader reused its buffers.
    EXPECT_LE(lent.size(), 8u);  // one buffer per outstanding read

    // The flags change on the loop, between packets, and never while a packet is being handed
    // over.
    onLoop([&] {
        delegator->copies = false;
        delegator->keep = true;
    });
    burst(2, kCount);
    ASSERT_TRUE(hxtest::waitFor([&] { return round(2).size() == size_t(kCount); }));
    onLoop([&] {
        delegator->keep = false;
        delegator->copies = true;
    });
    burst(3, kCount);
    ASSERT_TRUE(hxtest::waitFor([&] { return round(3).size() == size_t(kCount); }));
    // Round 3 was read into reused buffers after round 2 was kept. The kept packets are 40
    // distinct objects whose bytes still equal what was read in round 2.
    onLoop([&] {
        std::vector<Bytes> keptRound2;
        std::set<const void*> objects;
        for (const hxproxy::BufferPtr& b : delegator->kept) {
            const Bytes bytes = hxtest::bytesOf(b);
            if (bytes.size() == 30 && bytes[28] == 2) {
                keptRound2.push_back(bytes);
                objects.insert(b.get());
            }
        }
        ASSERT_EQ(keptRound2.size(), size_t(kCount));
        EXPECT_EQ(objects.size(), size_t(kCount));
        std::vector<Bytes> read;
        for (const Seen& s : round(2)) read.push_back(s.bytes);
        EXPECT_EQ(keptRound2, read);
        // Cleared on the loop so the kept buffers are released before the stop.
        delegator->kept.clear();
    });
    path.stop();
}

// The sharing mode's alias: a LAN in 10.5.0.0/24 moves the share addresses to
// 10.6.0.0/24, and a stale alias of the share gateway is removed first.
TEST_F(PacketPathNetns, ShareParamsAvoidTheLanAndClearAStaleAlias) {
    // The TunInput is built with null partners. Only its share-parameter helpers are used.
    hxproxy::TunInput input(nullptr, nullptr);
    ns->exec({"ip", "addr", "add", "10.6.0.1/24", "dev", pair.nameA});
    ns->exec({"ip", "route", "replace", "default", "via", "10.5.0.1", "dev", pair.nameA, "onlink"});
    ns->exec({"ip", "addr", "add", "10.5.0.7/24", "dev", pair.nameA});
    bool generated = false;
    // Runs inside the namespace, so it reads that namespace's routes and changes that namespace's
    // interface addresses.
    ns->run([&] { generated = input.generateShareParams(); });
    ASSERT_TRUE(generated);
    EXPECT_EQ(input.getBestIfName(), pair.nameA);
    EXPECT_EQ(input.getShareGatewayIp(), "10.6.0.1");
    EXPECT_EQ(input.getShareDeviceIp(), "10.6.0.2");
    EXPECT_EQ(input.getShareSubnetMask(), "255.255.255.0");
    // The stale alias is gone from the interface.
    EXPECT_EQ(ns->exec({"ip", "-4", "addr", "show", "dev", pair.nameA}).find("10.6.0.1/24"),
              std::string::npos);
    const auto share = hxproxy::TunInput::getShareSettings();
    // The interface's LAN address becomes the local DNS bind address.
    EXPECT_EQ(share.localDnsBindAddress, "10.5.0.7");
    EXPECT_EQ(share.shareGatewayIp, "10.6.0.1");
    std::string options;
    input.appendShareParamsToOpt(options);
    // The fields follow the marker in order: interface, share gateway, share device address, mask.
    EXPECT_EQ(options, ",share_params " + pair.nameA + " 10.6.0.1 10.6.0.2 255.255.255.0");
}

// A signed-in session that keeps what the path hands it (tun message 5).
class KeepingControlSession : public hxtest::TestControlSession {
public:
    using TestControlSession::TestControlSession;
    // Called on the engine's loop while the test reads from its own thread, hence the mutex.
    void tunReceive(hxproxy::BufferPtr buffer) override {
        std::lock_guard<std::mutex> lock(mutex);
        packets.push_back(hxtest::bytesOf(buffer));
    }
    // Returns a copy taken under the lock, so the caller never shares the vector with the engine.
    std::vector<Bytes> kept() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets;
    }

private:
    std::mutex mutex;
    std::vector<Bytes> packets;
};

// An engine client run inside the namespace whose session signs in as
// `reported`; no delegator factory and no input factory unless given.
struct NamespaceRun {
    hxtest::EventRecorder recorder;
    std::shared_ptr<socks5Client> client = std::make_shared<socks5Client>(recorder.callback());
    std::shared_ptr<KeepingControlSession> session;
    std::promise<bool> result;
    // Declared after result, so the future exists before the engine thread can set the value.
    std::future<bool> finished = result.get_future();
    std::thread engine;

    NamespaceRun(hxtest::NetNamespace& ns, const std::string& dir, std::string document, int reported,
                 std::shared_ptr<hxproxy::DataProcessDelegator> delegator = nullptr) {
        client->initial(hxtest::ProcessLogCapture::instance().callback());
        client->setDohHost("localhost");
        client->setManagementSocketPath(dir + "/management.sock");
        if (delegator)
            client->setDataProcessFactory(
                [delegator](const socks5Client::IoContextPtr&, uint32_t, uint32_t) { return delegator; });
        client->setControlFactory([this, reported](hxproxy::clientSessionDelegator* d,
                                                   const socks5Client::IoContextPtr& io, proxyModeType mode,
                                                   uint32_t gameId, const std::shared_ptr<hxproxy::AccNodeE>&) {
            // A negative reported value keeps the mode the client asked for. Otherwise the session
            // reports the given value, such as 14 below.
            const uint32_t as = reported < 0 ? static_cast<uint32_t>(mode) : static_cast<uint32_t>(reported);
            session = std::make_shared<KeepingControlSession>(d, *io, as, gameId, true);
            return session;
        });
        // document is captured by value, so the thread does not depend on the constructor's
        // argument.
        engine = std::thread([this, &ns, document]() mutable {
            hxtest::NetNamespace::Enter inside(ns);
            result.set_value(client->start(document, nullptr, nullptr));
        });
    }
    ~NamespaceRun() {
        // A run still active when the test ends is stopped here, so the engine thread is never
        // destroyed while still joinable.
        if (engine.joinable()) stop();
    }
    void onLoop(const std::function<void()>& fn) { hxtest::runOnLoop(*client->getIoContext(), fn); }
    bool stop() {
        client->stop();
        // The result is true only when start returned within 60 s and reported success.
        const bool done = finished.wait_for(60s) == std::future_status::ready;
        engine.join();
        return done && finished.get();
    }
};

// Engine mode 14: the nfs input feeds the process's shared lwIP stack, which
// the run brings up; a datagram flow opened on the stack's interface (as the
// VPN mode opens its flows) goes out to the control session, and the answer
// handed to the nfs input comes back to the flow. The stop takes the stack down.
TEST_F(PacketPathNetns, NfsInputFeedsTheSharedStackAndItsOutputReachesTheSession) {
    constexpr const char* kFar = "198.51.100.20";
    const uint8_t far[4] = {198, 51, 100, 20};
    // Reads a big-endian 16-bit field such as a UDP port.
    auto get16 = [](const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); };
    NamespaceRun run(*ns, dir, hxtest::clientStartDocument(7, 8), 14);
    ASSERT_TRUE(run.recorder.waitFor("CONNECTING"));

    auto input = std::make_shared<hxtest::FakeInput>();
    std::shared_ptr<hxproxy::lwipOutputUdp> output;
    std::shared_ptr<hxproxy::Session> flow;
    std::string tunIp;
    run.onLoop([&] {
        ASSERT_TRUE(run.client->isDataProcessStarted());
        auto* stack = hxproxy::LwipStack::instance();
        ASSERT_TRUE(stack->isInitialized());
        ASSERT_TRUE(std::dynamic_pointer_cast<hxproxy::NfsVpnInput>(run.client->getInputManager()->getInput()));
        tunIp = hxproxy::ConfigManagerAgg::instance()->getTunVO()->getTunIp();
        output = std::make_shared<hxproxy::lwipOutputUdp>(stack->getIoContext(),
                                                          hxtest::endpointOf(kFar, 5300, 17, "tunnel"),
                                                          hxtest::endpointOf(tunIp, 0, 17, "tunnel"),
                                                          stack->getNetif());
        flow = std::make_shared<hxproxy::Session>(stack->getIoContext(), input, output);
        input->setSession(flow);
        output->setSession(flow);
        // send reports the 5 payload bytes of "query".
        EXPECT_EQ(output->send(hxtest::bytesBuffer("query"), nullptr), 5u);
    });
    ASSERT_TRUE(output);
    ASSERT_EQ(tunIp, "10.20.0.2");

    const auto kept = run.session->kept();
    ASSERT_EQ(kept.size(), 1u);
    const Bytes& sent = kept[0];
    ASSERT_GE(sent.size(), 33u);
    EXPECT_EQ(sent[9], IPPROTO_UDP);
    EXPECT_EQ(Bytes(sent.begin() + 12, sent.begin() + 20), (Bytes{10, 20, 0, 2, 198, 51, 100, 20}));
    EXPECT_EQ(get16(&sent[22]), 5300);
    EXPECT_EQ(std::string(sent.begin() + 28, sent.end()), "query");
    // The source port the stack chose becomes the reply's destination port.
    const uint16_t port = get16(&sent[20]);
    const uint8_t tun[4] = {10, 20, 0, 2};

    run.onLoop([&] {
        // Tun message 1, as the VPN control manager posts what the server sends back.
        run.client->getIntermediary()->onTunMessage(hxproxy::TunMessageType::kPacketToDevice,
                                                    hxtest::bufferOf(hxtest::ipv4Packet(IPPROTO_UDP, hxtest::udpPayload(5300, port, {'a', 'n', 's'}), far, tun)),
                                                    7);
        ASSERT_EQ(input->delivered.size(), 1u);
        EXPECT_EQ(input->delivered[0].bytes, "ans");
        // The flow is closed on the stack's loop before the run stops.
        output->close();
    });

    EXPECT_TRUE(run.stop());
    // After the stop, the shared stack is no longer initialized.
    EXPECT_FALSE(hxproxy::LwipStack::instance()->isInitialized());
}

// The client record's product line chooses the resolver the tun is given:
// an overseas line takes the overseas one.
TEST_F(PacketPathNetns, OverseasProductLineHandsTheOverseasResolverToTheTun) {
    const std::string before = snapshot();
    std::string document = defaultTunDocument();
    const std::string line = R"("product_line": {"type": "mac")";
    // Only the product line's type changes. Everything else in the default tun document stays.
    document.replace(document.find(line), line.size(), R"("product_line": {"type": "tarvolo-pc")");
    auto delegator = std::make_shared<hxtest::RecordingDelegator>();
    // With -1 the session reports the mode the client asked for. The recording delegator lets data
    // processing start.
    NamespaceRun run(*ns, dir, document, -1, delegator);
    ASSERT_TRUE(run.recorder.waitFor("CONNECTING"));
    run.onLoop([&] { ASSERT_TRUE(run.client->isDataProcessStarted()); });
    // The two resolvers must differ, or the next check would pass whichever one had been written.
    ASSERT_NE(hxproxy::getOverseasPublicDns(), hxproxy::getDomesticPublicDns());
    EXPECT_EQ(readFile(resolv), "# test resolver\nnameserver " + hxproxy::getOverseasPublicDns() + "\n");
    EXPECT_TRUE(run.stop());
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
