// The VPN control manager against a server socket of the test's own on
// loopback: the login and its reports, the packet path both ways with its
// rewrites and splitting, what it drops, the flow requests and the tun
// notifications.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/common.h"
#include "engine/config/acc_vo.h"
#include "engine/config/tun_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/vpn/packageFragment.h"
#include "engine/vpn/vpnAction.h"
#include "engine/vpn/vpnControlManager.h"
#include "tests/unit/engine/vpn/vpnManagerSupport.h"
#include "tests/unit/engine/vpn/vpnPackets.h"

namespace {

using hxproxy::BufferPtr;
using hxproxy::VpnAction;
using hxproxy::VpnControlManager;
namespace wire = hxproxy::vpnwire;
using namespace hxtest::vpn;

constexpr uint32_t kKey = 77;
constexpr uint32_t kGame = 7;

// Builds a control package as the server would send it: the body's bytes, then a header from
// writeControlHeader carrying the type, the control key of a default VpnKeys and the current
// steady seconds.
BufferPtr managerControlPackage(uint8_t controlType, const std::string& body) {
    BufferPtr b = toBuffer(std::vector<uint8_t>(body.begin(), body.end()));
    VpnAction::writeControlHeader(b, controlType, wire::VpnKeys{}.controlKey, VpnAction::steadySeconds());
    return b;
}

// "vgw" and "vmask" as the server writes them: address bytes read little-endian.
uint32_t littleEndianForm(const char* text) {
    // The address's bytes are reinterpreted and read little-endian. For example, the bytes 10, 8,
    // 0, 1 give 0x0100080A.
    const uint32_t a = addr(text);
    return wire::loadLe32(reinterpret_cast<const uint8_t*>(&a));
}

class VpnManagerLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override { SetUpWithMode(1); }

    // The order matters: log capture and the start document come first, then a loopback socket on
    // port 0 so the kernel picks a free port, read back with getsockname. The manager is made
    // last, pointed at that port.
    void SetUpWithMode(uint32_t mode) {
        log = std::make_unique<LogLines>();
        loadStartDocument();
        hxproxy::AsioClock::setManual(true);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        serverPort = ntohs(local.sin_port);
        // start sends the login request at once, which is why login() and other tests begin with
        // receive().
        makeManager(mode);
    }

    void makeManager(uint32_t mode) {
        // The manager holds a pointer to the fixture's delegator, so TearDown drops the manager
        // before the fixture's members go away.
        manager = std::make_shared<VpnControlManager>(&delegator, io, mode, kGame);
        manager->setIntermediary(intermediary);
        manager->start(node("127.0.0.1", {serverPort}));
    }

    // After stop and reset, the io context is pumped briefly so pending handlers run before the
    // socket closes and the manual clock is turned off.
    void TearDown() override {
        if (manager) manager->stop();
        manager.reset();
        pumpFor(*io, std::chrono::milliseconds(20));
        if (fd >= 0) close(fd);
        hxproxy::AsioClock::setManual(false);
        log.reset();
    }

    // The next datagram from the manager, or null after `ms`.
    BufferPtr receive(int ms = 5000) {
        // Waits up to `ms` for a datagram. A time-out or a failed read both give null.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return nullptr;
        // 512 bytes of headroom plus room for the largest UDP datagram. recvfrom also records the
        // manager's address in `client` for reply().
        auto b = hxproxy::BufferAllocated::create(512 + 65536, 0);
        b->init_headroom(512);
        socklen_t length = sizeof client;
        const ssize_t n = recvfrom(fd, b->data(), 65536, 0, reinterpret_cast<sockaddr*>(&client), &length);
        if (n < 0) return nullptr;
        b->set_size(size_t(n));
        return b;
    }
    // Sends to the address of the last datagram received, so at least one receive() must come
    // before. The whole package must go out in one send.
    void reply(const BufferPtr& package) {
        ASSERT_EQ(sendto(fd, package->c_data(), package->size(), 0, reinterpret_cast<sockaddr*>(&client),
                         sizeof client),
                  ssize_t(package->size()));
    }

    std::string authBody(const std::string& extra = {}) const {
        return R"({"status":0,"key":)" + std::to_string(kKey) + R"(,"vip":)" + std::to_string(0x0A080002) +
               R"(,"vgw":)" + std::to_string(littleEndianForm("10.8.0.1")) + R"(,"vmask":)" +
               std::to_string(littleEndianForm("255.255.255.0")) + extra + "}";
    }

    // The first datagram must be the login request. After the auth result the io context is pumped
    // until the manager reports connected. serverSide then takes the key from the auth result, so
    // its split and reassemble match the manager's packages.
    void login(const std::string& extra = {}) {
        BufferPtr request = receive();
        ASSERT_TRUE(request) << "no login";
        ASSERT_EQ(VpnAction::getControlType(request), wire::kLoginRequest);
        reply(managerControlPackage(wire::kAuthResult, authBody(extra)));
        ASSERT_TRUE(pumpUntil(*io, [&] { return manager->isConnected(); }));
        serverSide.setKey(kKey);
    }

    // Every package the manager sent within `ms`.
    std::vector<BufferPtr> drain(int ms = 100) {
        std::vector<BufferPtr> out;
        while (BufferPtr b = receive(ms)) out.push_back(b);
        return out;
    }

    std::unique_ptr<LogLines> log;
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    // Keeps io from running out of work between the pumps.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io->get_executor()};
    RecordingDelegator delegator;
    std::shared_ptr<RecordingIntermediary> intermediary = std::make_shared<RecordingIntermediary>();
    std::shared_ptr<VpnControlManager> manager;
    // Plays the server's side of packaging: split for downlink, reassemble for uplink.
    hxproxy::PackageFragment serverSide{wire::kDefaultThreshold};
    int fd = -1;
    uint16_t serverPort = 0;
    sockaddr_in client{};
};

TEST_F(VpnManagerLoopbackTest, LoginReportsOnceAndFillsTheTunRecordWithoutLoggingSecrets) {
    login(R"(,"auth-token":"tok-secret-xyz")");
    ASSERT_EQ(delegator.connected.size(), 1u);
    // The report carries the mode (1 by default) and the game id.
    EXPECT_EQ(delegator.connected[0], std::make_pair(1u, kGame));
    const auto tun = hxproxy::ConfigManagerAgg::instance()->getTunVO();
    EXPECT_EQ(tun->m_tunIp, "10.8.0.2");
    EXPECT_EQ(tun->m_tunGateway, "10.8.0.1");
    EXPECT_EQ(tun->m_tunMask, "255.255.255.0");
    EXPECT_EQ(manager->tunnelAddress(), addr("10.8.0.2"));
    EXPECT_EQ(hxproxy::ConfigManagerAgg::instance()->getAccVO()->getAuthToken(), "tok-secret-xyz");

    // A second success while connected changes nothing.
    reply(managerControlPackage(wire::kAuthResult, authBody()));
    pumpFor(*io, std::chrono::milliseconds(50));
    EXPECT_EQ(delegator.connected.size(), 1u);

    // A tun connect with no buffer becomes a CONNECTED event with code 0 and game id -1.
    manager->tunConnected(nullptr);
    ASSERT_EQ(delegator.events.size(), 1u);
    EXPECT_EQ(delegator.events[0].code, 0u);
    EXPECT_EQ(delegator.events[0].name, "CONNECTED");
    EXPECT_EQ(delegator.events[0].gameId, -1);

    EXPECT_TRUE(log->contains("vpn login success, tun ip:10.8.0.2"));
    EXPECT_FALSE(log->contains("s3cret-pass"));
    EXPECT_FALSE(log->contains("tok-secret-xyz"));
}

TEST_F(VpnManagerLoopbackTest, RefusedLoginReportsAuthFailedAndStaysStopped) {
    BufferPtr request = receive();
    ASSERT_TRUE(request);
    // A refused login with error_code 5 is expected as code 200005.
    reply(managerControlPackage(wire::kAuthResult, R"({"status":3,"error_code":5})"));
    ASSERT_TRUE(pumpUntil(*io, [&] { return !delegator.events.empty(); }));
    EXPECT_EQ(delegator.events[0].code, 200005u);
    EXPECT_EQ(delegator.events[0].name, "AUTH_FAILED");
    EXPECT_EQ(delegator.events[0].gameId, -1);
    EXPECT_EQ(manager->state(), VpnControlManager::kStopped);
    EXPECT_TRUE(delegator.connected.empty());
}

TEST_F(VpnManagerLoopbackTest, UplinkTranslatesTheSourceRewritesTheGatewayAndSplitsLargePackets) {
    login();
    PacketSpec toGateway;
    toGateway.source = "10.10.10.2";
    toGateway.destination = "10.10.10.1";
    toGateway.payload = 100;
    manager->tunReceive(toBuffer(makePacket(toGateway)));
    auto packages = drain();
    ASSERT_EQ(packages.size(), 1u);
    BufferPtr packet = serverSide.reassemble(packages[0]);
    ASSERT_TRUE(packet);
    EXPECT_EQ(addrText(packet->c_data() + 12), "10.8.0.2");
    EXPECT_EQ(addrText(packet->c_data() + 16), "10.8.0.1");
    EXPECT_TRUE(checksumsValid(packet->c_data(), packet->size()));

    PacketSpec large;
    large.source = "10.10.10.2";
    large.destination = "203.0.113.5";
    // 1472 payload bytes plus 28 bytes of IP and UDP headers make a 1500-byte packet, which
    // arrives as two packages. Reassembling the first yields nothing, and the second completes the
    // packet.
    large.payload = 1500 - 28;
    const auto bytes = makePacket(large);
    manager->tunReceive(toBuffer(bytes));
    packages = drain();
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_FALSE(serverSide.reassemble(packages[0]));
    packet = serverSide.reassemble(packages[1]);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 1500u);
    EXPECT_EQ(addrText(packet->c_data() + 12), "10.8.0.2");
    EXPECT_EQ(addrText(packet->c_data() + 16), "203.0.113.5");
    // Everything after the 28 header bytes is unchanged.
    EXPECT_TRUE(std::equal(bytes.begin() + 28, bytes.end(), packet->c_data() + 28));
    // uplinkPackets counts packets, not packages: one small and one split packet make 2.
    EXPECT_EQ(manager->counters().uplinkPackets, 2u);
}

TEST_F(VpnManagerLoopbackTest, UnsoundUplinkPacketsAreDroppedBeforeTheNat) {
    login();
    PacketSpec s;
    s.source = "10.10.10.2";
    const auto good = makePacket(s);
    std::vector<std::vector<uint8_t>> bad;
    bad.emplace_back(good.begin(), good.begin() + 19);  // under 20 bytes
    auto v6 = good;
    // A version nibble of 6.
    v6[0] = 0x65;
    bad.push_back(v6);
    auto shortHeader = good;
    // A header length of 4 words, 16 bytes, which is under the IPv4 minimum of 20.
    shortHeader[0] = 0x44;
    bad.push_back(shortHeader);
    auto tooLong = good;
    // A total-length high byte of 0x05 claims at least 1280 bytes.
    tooLong[2] = 0x05;  // total length past the buffer
    bad.push_back(tooLong);
    for (const auto& packet : bad) manager->tunReceive(toBuffer(packet));
    // A null buffer also counts as malformed, giving four bad packets plus one.
    manager->tunReceive(nullptr);
    EXPECT_TRUE(drain(50).empty());
    EXPECT_EQ(manager->counters().uplinkMalformed, bad.size() + 1);
}

struct DownlinkCase {
    uint32_t mode;
    // Mode 1 writes the start document's tun address.
    const char* destination;  // nullptr: the local address of the default interface
};

class VpnManagerDownlinkTest : public VpnManagerLoopbackTest,
                               public ::testing::WithParamInterface<DownlinkCase> {
protected:
    // Each instantiated case builds its manager with its own mode.
    void SetUp() override { SetUpWithMode(GetParam().mode); }
};

TEST_P(VpnManagerDownlinkTest, PacketsFromTheServerGatewayComeFromTheTunGateway) {
    login();
    PacketSpec s;
    s.source = "10.8.0.1";
    s.destination = "10.8.0.2";
    s.payload = 1500 - 28;  // arrives in two pieces
    // Each server-side piece is sent as its own datagram; the manager must reassemble them before
    // handing the packet on.
    for (const auto& package : serverSide.split(toBuffer(makePacket(s)))) reply(package);
    ASSERT_TRUE(pumpUntil(*io, [&] { return !intermediary->packets.empty(); }));
    const auto& out = intermediary->packets[0];
    EXPECT_EQ(out.type, hxproxy::TunMessageType::kPacketToDevice);
    EXPECT_EQ(out.gameId, kGame);
    ASSERT_EQ(out.buffer->size(), 1500u);
    EXPECT_EQ(addrText(out.buffer->c_data() + 12), "10.10.10.1");
    const std::string expected = GetParam().destination
                                     ? GetParam().destination
                                     : (hxproxy::getLocalIp().empty() ? "0.0.0.0" : hxproxy::getLocalIp());
    EXPECT_EQ(addrText(out.buffer->c_data() + 16), expected);
    EXPECT_TRUE(checksumsValid(out.buffer->c_data(), out.buffer->size()));
}

// Modes 1, 16 and 14 expect fixed destinations; mode 15 expects the local interface address.
INSTANTIATE_TEST_SUITE_P(Modes, VpnManagerDownlinkTest,
                         ::testing::Values(DownlinkCase{1, "10.20.0.2"}, DownlinkCase{15, nullptr},
                                           DownlinkCase{16, "10.8.0.2"}, DownlinkCase{14, "10.8.0.2"}));

TEST_F(VpnManagerLoopbackTest, DownlinkFromOtherSourcesKeepsItsAddressesAndUnsoundOnesAreDropped) {
    login();
    PacketSpec s;
    // A TCP packet (protocol 6) from a source other than the gateway must arrive byte for byte as
    // sent.
    s.protocol = 6;
    s.source = "203.0.113.9";
    s.destination = "10.8.0.2";
    s.sourcePort = 443;
    s.destinationPort = 40000;
    const auto bytes = makePacket(s);
    for (const auto& package : serverSide.split(toBuffer(bytes))) reply(package);
    ASSERT_TRUE(pumpUntil(*io, [&] { return !intermediary->packets.empty(); }));
    const auto& out = intermediary->packets[0];
    ASSERT_EQ(out.buffer->size(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.buffer->c_data()));

    // A data package whose content claims more than it carries.
    auto broken = bytes;
    // A total-length high byte of 0x7f claims far more than the packet holds.
    broken[2] = 0x7f;
    for (const auto& package : serverSide.split(toBuffer(broken, 512))) reply(package);
    // The broken package is counted once and produces no second packet.
    ASSERT_TRUE(pumpUntil(*io, [&] { return manager->counters().downlinkMalformed == 1; }));
    EXPECT_EQ(intermediary->packets.size(), 1u);
}

// Before login the state is 2. TCP and UDP share the connect message, so it is logged twice; ICMP
// logs its own. After login the state is 3, but without the shared stack flows are still refused.
TEST_F(VpnManagerLoopbackTest, FlowsNeedALoginAndTheSharedStack) {
    const hxproxy::EndPointAdapter remote(boost::asio::ip::make_address_v4("203.0.113.5"), 80, 6, "tunnel",
                                          false, false);
    const hxproxy::EndPointAdapter local(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, 6, "tunnel",
                                         false, false);
    EXPECT_FALSE(manager->createTcpTransport(remote, local));
    EXPECT_FALSE(manager->createUdpTransport(remote, local));
    EXPECT_FALSE(manager->createIcmpTransport(remote, local));
    EXPECT_EQ(log->count("vpn control manager connect faied, state 2, lwipstack Initialized 0"), 2u);
    EXPECT_EQ(log->count("vpn control manager bindICMP faied, state 2"), 1u);
    login();
    EXPECT_FALSE(manager->createUdpTransport(remote, local));
    EXPECT_EQ(log->count("vpn control manager connect faied, state 3, lwipstack Initialized 0"), 1u);
}

TEST_F(VpnManagerLoopbackTest, TunErrorsBecomeConfigFailedMessages) {
    struct Case {
        const char* text;  // nullptr: no buffer
        uint32_t code;
    };
    // A missing buffer, an errno outside the mapped ones and text that isn't JSON all give 201009.
    // A leading byte-order mark still lets errno 18 map to 201004.
    const Case cases[] = {{nullptr, 201009},
                          {R"({"errno":18})", 201004},
                          {R"({"errno":19})", 201023},
                          {R"({"errno":-62})", 201027},
                          {R"({"errno":-12})", 201028},
                          {R"({"errno":5})", 201009},
                          {"not json", 201009},
                          {"\xEF\xBB\xBF{\"errno\":18}", 201004}};
    for (const auto& c : cases) {
        BufferPtr b;
        if (c.text) b = toBuffer(std::vector<uint8_t>(c.text, c.text + std::strlen(c.text)));
        manager->tunError(b);
        ASSERT_FALSE(delegator.messages.empty());
        EXPECT_EQ(delegator.messages.back().code, c.code) << (c.text ? c.text : "no buffer");
        EXPECT_EQ(delegator.messages.back().name, "CONFIG_VPN_FAILED");
        // The message text is the buffer as given, or empty without one.
        EXPECT_EQ(delegator.messages.back().text, c.text ? c.text : "");
    }
}

TEST_F(VpnManagerLoopbackTest, StopBeforeLoginStillLogsOutAndNothingIsSentAfterIt) {
    ASSERT_TRUE(receive());  // the login
    manager->stop();
    BufferPtr logout = receive();
    ASSERT_TRUE(logout);
    EXPECT_EQ(VpnAction::getControlType(logout), wire::kLogoutRequest);
    // The body is taken to start 16 bytes in. A logout sent before any login carries vip 0.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(logout->c_data()) + 16, logout->size() - 16)
                  .find(R"("vip":0)"),
              std::string::npos);
    EXPECT_EQ(manager->state(), VpnControlManager::kStopped);
    PacketSpec s;
    // After stop, a tun packet must produce no datagram.
    manager->tunReceive(toBuffer(makePacket(s)));
    pumpFor(*io, std::chrono::milliseconds(20));
    EXPECT_TRUE(drain(50).empty());
}

}  // namespace
