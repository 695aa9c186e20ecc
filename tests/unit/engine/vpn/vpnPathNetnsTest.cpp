// The VPN mode end to end across three namespaces: a client whose TUN the
// test pumps through the control manager (packets read go to tunReceive,
// packets for the tun are written back), hx-vpn-server with its own TUN,
// and a server with an HTTP server and dnsmasq. ping, dig and a 10 MiB
// download pass through, and full-size packets travel in two pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "engine/common/buffer.h"
#include "engine/vpn/vpnControlManager.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/runOnLoop.h"
#include "tests/unit/engine/vpn/vpnManagerSupport.h"

namespace {

using hxproxy::BufferPtr;
using hxproxy::VpnControlManager;
using namespace hxtest::vpn;
using namespace std::chrono_literals;

// Matches the game id the start document's account carries.
constexpr uint32_t kGame = 7;
constexpr uint16_t kHttpPort = 8080;
// 10 MiB is 10485760 bytes, so the download needs more than 6990 full 1500-byte packets
// downstream.
constexpr size_t kFileSize = 10 * 1024 * 1024;

bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

// The client's TUN: what the kernel routes into it goes to the manager, what
// the manager hands the intermediary is written back.
class TunPump : public std::enable_shared_from_this<TunPump> {
public:
    // The stream descriptor owns fd from here and closes it on close() or destruction.
    TunPump(boost::asio::io_context& io, int fd) : m_stream(io, fd) {}
    // The manager is stored before the first read, since the read completion drops packets once
    // m_manager is empty.
    void start(std::shared_ptr<VpnControlManager> manager) {
        m_manager = std::move(manager);
        read();
    }
    void write(const BufferPtr& packet) {
        // A full tun queue loses the packet, as a device would.
        (void)::write(m_stream.native_handle(), packet->c_data(), packet->size());
    }
    // Closing cancels the pending read, whose handler then sees an error and stops; resetting
    // m_manager drops the pump's hold on the manager.
    void close() {
        boost::system::error_code ignored;
        m_stream.close(ignored);
        m_manager.reset();
    }

private:
    void read() {
        // 512 bytes of headroom stay in front of the packet, and the read takes at most 65536
        // bytes, the largest IPv4 packet.
        auto buffer = hxproxy::BufferAllocated::create(512 + 65536, 0);
        buffer->init_headroom(512);
        m_stream.async_read_some(
            boost::asio::buffer(buffer->data(), 65536),
            [self = shared_from_this(), buffer](const boost::system::error_code& ec, size_t n) {
                if (ec || !self->m_manager) return;
                buffer->set_size(n);
                self->m_manager->tunReceive(buffer);
                // One read is outstanding at a time; the next is armed only after tunReceive has
                // taken the packet.
                self->read();
            });
    }

    boost::asio::posix::stream_descriptor m_stream;
    std::shared_ptr<VpnControlManager> m_manager;
};

class VpnPathNetnsTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // Without these tools the test is skipped instead of failing.
        if (!installed("/usr/bin/python3") || !installed("/usr/bin/curl") || !installed("/usr/bin/dig") ||
            !installed("/usr/sbin/dnsmasq") || !installed("/usr/bin/ping"))
            GTEST_SKIP() << "python3, curl, dig, dnsmasq or ping missing";
        loadStartDocument();
        client = &addNamespace();
        vpnNs = &addNamespace();
        server = &addNamespace();
        // clientLink.addrB sits in the VPN namespace and is where the VPN server listens;
        // serverLink.addrA is its side towards the server.
        clientLink = link(*client, *vpnNs);
        serverLink = link(*vpnNs, *server);

        // Listening on port 0 lets the server choose; the chosen port is read back through
        // vpn->port("udp").
        vpn = std::make_unique<hxtest::RelayProcess>(
            HX_VPN_SERVER_PATH, vpnNs->name(),
            std::vector<std::string>{"--listen", clientLink.addrB + ":0", "--tun", "hxvpn0", "--user",
                                     "alice:s3cret-pass", "--vip", "10.8.0.2", "--vgw", "10.8.0.1"});
        vpnNs->exec({"ip", "addr", "add", "10.8.0.1/24", "dev", "hxvpn0"});
        vpnNs->exec({"ip", "link", "set", "hxvpn0", "up"});
        // Forwarding lets the VPN namespace pass packets between hxvpn0 and the link to the
        // server.
        vpnNs->sysctl("net.ipv4.ip_forward", "1");
        server->exec({"ip", "route", "add", "10.8.0.0/24", "via", serverLink.addrA});

        char pattern[] = "/tmp/hx_vpn_path.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        file.resize(kFileSize);
        // The fixed seed 89 makes the file the same on every run; each value is cut to a char.
        std::mt19937 random(89);
        for (auto& c : file) c = char(random());
        std::ofstream(dir + "/big.bin", std::ios::binary).write(file.data(), std::streamsize(file.size()));
        inServer({"/usr/bin/python3", "-m", "http.server", "--bind", "0.0.0.0", "--directory", dir,
                  std::to_string(kHttpPort)});
        // dnsmasq runs in the foreground with no upstream, answers on serverLink.addrB only, and
        // maps game.test to 10.9.9.9.
        inServer({"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                  "--listen-address=" + serverLink.addrB, "--pid-file=", "--address=/game.test/10.9.9.9"});

        // The engine's loop runs inside the client namespace, so that its
        // socket to the VPN server and the TUN live there.
        std::promise<void> ready;
        // ready is set only after the thread has entered the client namespace, so nothing is
        // posted to the loop before its sockets and TUN would land there.
        loop = std::thread([this, &ready] {
            hxtest::NetNamespace::Enter inside(*client);
            ready.set_value();
            // The work guard keeps run() going while no handler is queued.
            io->run();
        });
        ready.get_future().wait();
        // openTun runs on the loop thread, so the TUN device hxvc0 is created inside the client
        // namespace.
        hxtest::runOnLoop(*io, [this] { openTun(); });
        client->exec({"ip", "addr", "add", "10.20.0.2/16", "dev", "hxvc0"});
        client->exec({"ip", "link", "set", "hxvc0", "up"});
        // Only the server's address is routed into the TUN; the manager's own UDP traffic to the
        // VPN server keeps using the veth link.
        client->exec({"ip", "route", "add", serverLink.addrB + "/32", "dev", "hxvc0"});
    }

    void TearDown() override {
        // The thread is joinable only when SetUp got past the skip and started it.
        if (loop.joinable()) {
            // The manager stops and the pump closes on the loop thread, before the loop itself
            // stops.
            hxtest::runOnLoop(*io, [this] {
                if (manager) manager->stop();
                if (pump) pump->close();
            });
            work.reset();
            io->stop();
            loop.join();
            // Completions the stop queued still hold the path's objects.
            io->restart();
            io->poll();
        }
        // The manager and pump go first, then the background programs and the VPN server, then the
        // files.
        manager.reset();
        pump.reset();
        programs.clear();
        vpn.reset();
        if (!dir.empty()) hxtest::runCommand({"rm", "-rf", dir});
        NetnsTest::TearDown();
    }

    void openTun() {
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ifreq request{};
        // IFF_NO_PI makes each read and write a bare IP packet without the packet-information
        // prefix.
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // The request is zero-filled and at most IFNAMSIZ-1 bytes are copied, so the name stays
        // terminated.
        std::strncpy(request.ifr_name, "hxvc0", IFNAMSIZ - 1);
        ASSERT_EQ(ioctl(fd, TUNSETIFF, &request), 0);
        pump = std::make_shared<TunPump>(*io, fd);
    }

    // The program is started through ip netns exec and lives until programs is cleared in
    // TearDown.
    void inServer(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", server->name()});
        programs.push_back(std::make_unique<hxtest::Background>(argv));
    }

    // Runs a program in the client namespace.
    hxtest::CommandResult inClient(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", client->name()});
        return hxtest::runCommand(argv);
    }

    // The whole setup runs on the loop thread, the thread that later drives the manager.
    void startManager() {
        hxtest::runOnLoop(*io, [this] {
            manager = std::make_shared<VpnControlManager>(&delegator, io, 1, kGame);
            auto tun = pump;
            // Only packets meant for the device reach the TUN; since onPacket is set, everything
            // else is dropped rather than recorded.
            intermediary->onPacket = [tun](hxproxy::TunMessageType type, BufferPtr& packet, uint32_t) {
                if (type == hxproxy::TunMessageType::kPacketToDevice && packet) tun->write(packet);
            };
            manager->setIntermediary(intermediary);
            manager->start(node(clientLink.addrB, {vpn->port("udp")}));
            // The pump starts last, so tunReceive is never called before the manager has started.
            pump->start(manager);
        });
    }

    // Checks isConnected on the loop thread, with a 10 s limit.
    bool connected() {
        return hxtest::waitOnLoop(*io, [&] { return manager->isConnected(); }, 10s);
    }


    // A boost::shared_ptr because the manager's constructor takes io in that form.
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        io->get_executor()};
    std::thread loop;
    RecordingDelegator delegator;
    std::shared_ptr<RecordingIntermediary> intermediary = std::make_shared<RecordingIntermediary>();
    std::shared_ptr<VpnControlManager> manager;
    std::shared_ptr<TunPump> pump;
    hxtest::NetNamespace* client = nullptr;
    hxtest::NetNamespace* vpnNs = nullptr;
    hxtest::NetNamespace* server = nullptr;
    hxtest::VethPair clientLink, serverLink;
    std::unique_ptr<hxtest::RelayProcess> vpn;
    std::vector<std::unique_ptr<hxtest::Background>> programs;
    std::string dir;
    std::string file;
};

TEST_F(VpnPathNetnsTest, PingDigAndADownloadPassThroughTheVpn) {
    startManager();
    ASSERT_TRUE(connected()) << "no login";
    // The tunnel is reported up only after login; then exactly one connection callback and one
    // CONNECTED event are expected.
    hxtest::runOnLoop(*io, [this] { manager->tunConnected(nullptr); });
    hxtest::runOnLoop(*io, [this] {
        EXPECT_EQ(delegator.connected.size(), 1u);
        ASSERT_EQ(delegator.countEvents("CONNECTED"), 1u);
    });

    const auto ping = inClient({"ping", "-c", "3", "-i", "0.2", "-W", "5", serverLink.addrB});
    EXPECT_EQ(ping.exitCode, 0) << ping.output;
    // 1500 bytes each way: both cross the VPN in two pieces.
    const auto large = inClient({"ping", "-c", "2", "-i", "0.2", "-W", "5", "-s", "1472", serverLink.addrB});
    EXPECT_EQ(large.exitCode, 0) << large.output;

    std::string answer;
    // dig is retried up to 20 times, 100 ms apart, since dnsmasq may not be answering yet.
    for (int attempt = 0; attempt < 20 && answer.find("10.9.9.9") == std::string::npos; ++attempt) {
        answer =
            inClient({"dig", "@" + serverLink.addrB, "+time=2", "+tries=1", "+short", "game.test"}).output;
        if (answer.find("10.9.9.9") == std::string::npos) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(answer.find("10.9.9.9"), std::string::npos) << answer;

    const std::string out = dir + "/fetched.bin";
    const auto curl = inClient({"curl", "-sS", "--max-time", "120", "-o", out,
                                "http://" + serverLink.addrB + ":" + std::to_string(kHttpPort) + "/big.bin"});
    ASSERT_EQ(curl.exitCode, 0) << curl.output;
    // The fetched file is compared byte for byte with the generated one.
    std::ifstream in(out, std::ios::binary);
    const std::string fetched((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(fetched.size(), file.size());
    EXPECT_TRUE(fetched == file) << "the download differs";

    // Full-size packets went up and came down in two pieces.
    EXPECT_TRUE(vpn->log().waitFor("packet-in", {{"bytes", 1500}, {"pieces", 2}}));
    EXPECT_TRUE(vpn->log().waitFor("packet-out", {{"bytes", 1500}, {"pieces", 2}}));
    hxtest::runOnLoop(*io, [this] {
        EXPECT_EQ(manager->counters().uplinkNatRefused, 0u);
        // At least 6990 downstream packets are needed to carry 10485760 bytes in 1500-byte
        // packets.
        EXPECT_GT(manager->counters().downlinkPackets, kFileSize / 1500);
    });
}

}  // namespace
