// The VPN wire against hx-vpn-server in another namespace: logins built here
// are accepted there, packets split here are rebuilt there (and answered by
// its kernel through its TUN), altered packages are reported malformed, and
// the server's commands shape what the client reads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/vpn/packageFragment.h"
#include "engine/vpn/vpnAction.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/vpn/vpnPackets.h"

namespace {

using hxproxy::BufferPtr;
using hxproxy::VpnAction;
namespace wire = hxproxy::vpnwire;

// Passed to the server as --key; a successful login must return this key.
constexpr uint32_t kLoginKey = 4242;
const char* const kPassword = "Secr3t-pw";

class VpnServerNetnsTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        client = &addNamespace();
        server = &addNamespace();
        pair = link(*client, *server);
        vpn = std::make_unique<hxtest::RelayProcess>(
            HX_VPN_SERVER_PATH, server->name(),
            std::vector<std::string>{"--tun", "hxvpn0", "--user", std::string("alice:") + kPassword, "--key",
                                     std::to_string(kLoginKey), "--vip", "10.8.0.2", "--vgw", "10.8.0.129",
                                     "--vmask", "255.255.255.128"});
        server->exec({"ip", "addr", "add", "10.8.0.1/24", "dev", "hxvpn0"});
        server->exec({"ip", "link", "set", "hxvpn0", "up"});
        // The socket is created while inside the client namespace and stays there after the scope
        // ends.
        hxtest::NetNamespace::Enter inside(*client);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(vpn->port("udp"));
        to.sin_addr.s_addr = hxtest::vpn::addr(pair.addrB.c_str());
        // Connecting fixes the peer, so send and recv need no address and only the server's
        // datagrams arrive.
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        vpn.reset();
        NetnsTest::TearDown();
    }

    // The whole package must go out in one datagram.
    void send(const BufferPtr& package) {
        ASSERT_EQ(::send(fd, package->c_data(), package->size(), 0), ssize_t(package->size()));
    }
    // The next datagram, or null after `ms` without one.
    BufferPtr receive(int ms = 10000) {
        pollfd p{fd, POLLIN, 0};
        // Gives null on timeout or on a recv error.
        if (poll(&p, 1, ms) != 1) return nullptr;
        auto b = hxproxy::BufferAllocated::create(512 + 65536, 0);
        b->init_headroom(512);
        const ssize_t n = recv(fd, b->data(), 65536, 0);
        if (n < 0) return nullptr;
        b->set_size(size_t(n));
        return b;
    }

    // Sends one login package and reads one answer; no answer within the receive limit gives a
    // default VpnAuthResult.
    hxproxy::VpnAuthResult login(const std::string& password = kPassword, std::string* token = nullptr) {
        hxproxy::VpnLoginFields f;
        f.userName = "alice";
        f.password = password;
        f.clientType = 3;
        f.sn = "SN-1";
        f.gameId = 1234;
        f.productLine = "mac";
        f.clientVersion = "1.0";
        f.zoneId = 7;
        f.zoneFlag = "eu";
        f.gameArea = "west";
        const std::string text = VpnAction::makeLoginBody(f);
        // An empty buffer with 512 bytes of headroom for the builder to fill.
        BufferPtr b = hxtest::vpn::toBuffer({});
        VpnAction::buildLoginPackage(b, text.data(), text.size(), keys);
        send(b);
        BufferPtr answer = receive();
        if (!answer) return {};
        EXPECT_EQ(VpnAction::getPackageType(answer), wire::kControlPackage);
        return VpnAction::parseAuthResult(answer, token);
    }

    std::string eventText() const {
        std::ifstream in(vpn->directory() + "/events.jsonl");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    wire::VpnKeys keys;
    hxtest::NetNamespace* client = nullptr;
    hxtest::NetNamespace* server = nullptr;
    hxtest::VethPair pair;
    std::unique_ptr<hxtest::RelayProcess> vpn;
    int fd = -1;
};

TEST_F(VpnServerNetnsTest, LoginIsAcceptedAndLoggedWithoutThePassword) {
    // A wrong password is answered with status 1, not silence.
    EXPECT_EQ(login("wrong").status, 1u);
    std::string token;
    const auto result = login(kPassword, &token);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.key, kLoginKey);
    EXPECT_EQ(result.vip, 0x0A080002u);
    EXPECT_EQ(result.vgw, 2164262922u);    // 10.8.0.129
    EXPECT_EQ(result.vmask, 2164260863u);  // 255.255.255.128
    EXPECT_EQ(token, "token-alice");
    const auto event = vpn->log().waitFor("login", {{"user", "alice"}, {"accepted", true}});
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["game-area"], "west");
    // The server copies game-area into shunt-identifier and lists it as the last member.
    EXPECT_EQ((*event)["shunt-identifier"], "west");
    EXPECT_EQ((*event)["members"].back(), "shunt-identifier");
    // The password must appear nowhere in the event log.
    EXPECT_EQ(eventText().find(kPassword), std::string::npos);

    BufferPtr logout = hxtest::vpn::toBuffer({});
    VpnAction::buildLogoutPackage(logout, result.vip, keys);
    send(logout);
    BufferPtr ack = receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(VpnAction::parseLogoutAck(ack), 0);
}

TEST_F(VpnServerNetnsTest, SplitPacketsAreRebuiltThereAndComeBackSplit) {
    const auto result = login();
    ASSERT_EQ(result.status, 0u);
    // The key comes from the login answer, which must equal kLoginKey.
    hxproxy::PackageFragment fragment(wire::kDefaultThreshold);
    fragment.setKey(result.key);
    // A 1500-byte echo request to the server's TUN address.
    hxtest::vpn::PacketSpec s;
    s.protocol = 1;
    s.source = "10.8.0.2";
    s.destination = "10.8.0.1";
    s.sourcePort = 0x77;
    s.destinationPort = 1;
    // 28 bytes are the IPv4 and ICMP headers, so the packet is exactly 1500 bytes and splits into
    // two packages.
    s.payload = 1500 - 28;
    const auto request = hxtest::vpn::makePacket(s);
    const auto packages = fragment.split(hxtest::vpn::toBuffer(request));
    ASSERT_EQ(packages.size(), 2u);
    for (const auto& p : packages) send(p);
    EXPECT_TRUE(vpn->log().waitFor("packet-in", {{"bytes", 1500}, {"pieces", 2}, {"dst", "10.8.0.1"}}));

    BufferPtr reply;
    // Up to four datagrams are read; the loop stops as soon as reassemble returns a packet.
    for (int i = 0; i < 4 && !reply; ++i) {
        BufferPtr package = receive();
        ASSERT_TRUE(package) << "no answer from the server";
        ASSERT_EQ(VpnAction::getPackageType(package), wire::kDataPackage);
        reply = fragment.reassemble(package);
    }
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 1500u);
    EXPECT_EQ(hxtest::vpn::addrText(reply->c_data() + 12), "10.8.0.1");
    // Byte 20 is the ICMP type; 0 is an echo reply.
    EXPECT_EQ(reply->c_data()[20], 0);  // echo reply
    // Only the payload from byte 28 on is compared, since the headers legitimately differ.
    EXPECT_TRUE(std::equal(request.begin() + 28, request.end(), reply->c_data() + 28));
    EXPECT_TRUE(vpn->log().waitFor("packet-out", {{"bytes", 1500}, {"pieces", 2}}));
}

TEST_F(VpnServerNetnsTest, FlippedBytesAreReportedMalformed) {
    ASSERT_EQ(login().status, 0u);
    hxproxy::PackageFragment fragment(wire::kDefaultThreshold);
    fragment.setKey(kLoginKey);
    hxtest::vpn::PacketSpec s;
    s.source = "10.8.0.2";
    s.destination = "10.8.0.1";
    s.payload = 100;
    auto packages = fragment.split(hxtest::vpn::toBuffer(hxtest::vpn::makePacket(s)));
    // A 100-byte UDP payload gives a 128-byte packet, one package that the server logs as 152
    // bytes.
    ASSERT_EQ(packages.size(), 1u);
    // Flipping one bit inside the package must fail its check word.
    packages[0]->data()[60] ^= 0x01;
    send(packages[0]);
    EXPECT_TRUE(vpn->log().waitFor("malformed", {{"reason", "check word"}, {"bytes", 152}}));

    BufferPtr keepAlive = hxtest::vpn::toBuffer({});
    VpnAction::buildKeepAlivePackage(keepAlive, 0x0A080002, keys);
    // The same check covers control packages such as keep-alives.
    keepAlive->data()[20] ^= 0x01;
    send(keepAlive);
    EXPECT_TRUE(vpn->log().waitFor("malformed", {{"reason", "check word"}, {"bytes", keepAlive->size()}}));

    // Under another login key the same packet does not pass either.
    fragment.setKey(kLoginKey + 1);
    auto wrongKey = fragment.split(hxtest::vpn::toBuffer(hxtest::vpn::makePacket(s)));
    send(wrongKey[0]);
    // Polls every 20 ms for up to 20 s until the third malformed event arrives.
    hxtest::waitFor([&] { return vpn->log().events("malformed").size() >= 3; }, std::chrono::seconds(20),
                    std::chrono::milliseconds(20));
    const auto malformed
 = vpn->log().events("malformed");
    ASSERT_EQ(malformed.size(), 3u);
    EXPECT_EQ(malformed[2]["reason"], "check word");
}

TEST_F(VpnServerNetnsTest, CommandsShapeTheAnswers) {
    // refuse makes every login answer with the given status and error code until it is turned off
    // again with on false.
    EXPECT_EQ(vpn->command({{"command", "refuse"}, {"status", 7}, {"error_code", 99}})["ok"], true);
    auto refused = login();
    EXPECT_EQ(refused.status, 7u);
    EXPECT_EQ(refused.errorCode, 99u);
    vpn->command({{"command", "refuse"}, {"on", false}});

    vpn->command({{"command", "status-65536"}});
    // Any status other than 0, here 65536, counts as a failed login.
    EXPECT_EQ(login().status, 65536u);  // not success
    vpn->command({{"command", "status-65536"}, {"on", false}});

    const auto result = login();
    ASSERT_EQ(result.status, 0u);
    // keepalive makes the server push a keep-alive carrying the client's virtual address, which
    // the client then answers.
    vpn->command({{"command", "keepalive"}});
    BufferPtr push = receive();
    ASSERT_TRUE(push);
    ASSERT_EQ(VpnAction::parsePushType(push), wire::kPushKeepAlive);
    EXPECT_EQ(VpnAction::parsePushVip(push), result.vip);
    BufferPtr reply = hxtest::vpn::toBuffer({});
    VpnAction::buildKeepAliveReplyPackage(reply, result.vip, keys);
    send(reply);
    EXPECT_TRUE(vpn->log().waitFor("keepalive-reply", {{"user", "alice"}}));

    BufferPtr ours = hxtest::vpn::toBuffer({});
    VpnAction::buildKeepAlivePackage(ours, result.vip, keys);
    send(ours);
    BufferPtr answer = receive();
    ASSERT_TRUE(answer);
    // A keep-alive the client sends is answered with a keep-alive reply push.
    EXPECT_EQ(VpnAction::parsePushType(answer), wire::kPushKeepAliveReply);

    // force-offline pushes the given error code to the named user.
    vpn->command({{"command", "force-offline"}, {"user", "alice"}, {"error_code", 3001}});
    BufferPtr offline = receive();
    ASSERT_TRUE(offline);
    ASSERT_EQ(VpnAction::parsePushType(offline), wire::kPushForceOffline);
    EXPECT_EQ(VpnAction::parseErrorCode(offline), 3001u);

    vpn->command({{"command", "silent"}});
    BufferPtr unheard = hxtest::vpn::toBuffer({});
    VpnAction::buildKeepAlivePackage(unheard, result.vip, keys);
    send(unheard);
    EXPECT_TRUE(vpn->log().waitFor("ignored"));
    // While silent, the server logs the package as ignored and sends nothing back within 300 ms.
    EXPECT_FALSE(receive(300));
}

}  // namespace
