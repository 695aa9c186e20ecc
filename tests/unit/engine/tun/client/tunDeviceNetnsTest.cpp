// The tun client against a real TUN device in a test namespace: addresses,
// split routes and DNS come up from the tun input's default options, pings
// into the tun reach the owner and the owner's replies reach the kernel, and
// a stop (or a start that fails half-way) leaves the namespace as it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/common/publicDns.h"
#include "engine/log/nuvixLog.h"
#include "engine/tun/client/myTunClient.h"
#include "engine/tun/mac/exceptionCode.h"
#include "engine/tun/mac/tunSetup.h"
#include "platform/netif/netif.h"
#include "platform/programs/programWait.h"
#include "platform/programs/programs.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"
#include "platform/tun/tun.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/twoNamespaces.h"

namespace hxproxy {
namespace {

namespace sc = hxplatform::sysconfig;
using Bytes = std::vector<uint8_t>;

// Written to the resolver file before each test. The DNS assertions compare the rewritten file
// against the test's public server.
const std::string kOriginalResolv = "# test resolver\nnameserver 192.0.2.1\n";
// Eight-byte ICMP echo payload used by every pingOnce call.
const Bytes kPingPayload = {'h', 'x', 't', 'u', 'n', '!', '!', '!'};

// The tun input's options for a tun address (the gateway stays 10.10.10.1).
std::string defaultOptions(const std::string& address = "10.10.10.2") {
    return "dhcp-option DNS " + getPublicDnsServer() + ",route-gateway 10.10.10.1,topology subnet,ifconfig " +
           address +
           " 255.255.255.0,peer-id 12014848,"
           "route 6.6.6.6/32,route 1.0.0.0/8,route 2.0.0.0/7,route 4.0.0.0/6,route 8.0.0.0/5,route "
           "16.0.0.0/4,"
           "route 32.0.0.0/3,route 64.0.0.0/2,route 128.0.0.0/1";
}

// An event loop on a thread inside the namespace: the engine's loop.
class EngineThread {
public:
    // The work guard is built with the io context, so run() does not return while no handler is
    // queued.
    explicit EngineThread(const hxtest::NetNamespace& ns)
        : io(boost::make_shared<boost::asio::io_context>()), m_work(io->get_executor()) {
        // ns is captured by reference and must outlive this object. Entering the namespace on the
        // loop thread puts the device, routes and commands the client makes inside it.
        m_thread = std::thread([this, &ns] {
            hxtest::NetNamespace::Enter inside(ns);
            io->run();
        });
    }
    ~EngineThread() {
        // The guard is released and the loop stopped before the join, so run() returns even with
        // handlers pending. Joining happens before io and the guard are destroyed.
        m_work.reset();
        io->stop();
        m_thread.join();
    }
    // Runs fn on the loop and waits for it.
    void call(const std::function<void()>& fn) { hxtest::runOnLoop(*io, fn); }

    boost::shared_ptr<boost::asio::io_context> io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

// The tun input's part: keeps what it reads, answers echo requests.
struct EchoOwner : TunInputCallbacks {
    // Guards packets and errors, which the engine thread writes while the test thread reads them.
    std::mutex mutex;
    std::vector<Bytes> packets;
    std::vector<std::pair<uint32_t, std::string>> errors;
    int ups = 0;
    // Set by start() before client->start so onTunPacket can send replies through the tun.
    MyTunClient* client = nullptr;
    std::string upName, upVip4, upVgw4, upVip6;

    void onTunPacket(BufferPtr buf) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The bytes are copied out first because the same buffer may be rewritten into a reply
            // just below.
            packets.emplace_back(buf->c_data(), buf->c_data_end());
        }
        // When makeEchoReply turns the buffer into a reply, it goes back into the kernel through
        // the tun, which lets pingOnce in the namespace succeed.
        if (hxtest::makeEchoReply(*buf)) client->client()->send(*buf);
    }
    // Written without the mutex. Tests read these fields only after engine.call has returned.
    void onTunUp(TunClient* c) override {
        ++ups;
        upName = c->tun_name();
        upVip4 = c->vip4();
        upVgw4 = c->vgw4();
        upVip6 = c->vip6();
    }
    // The fatal flag is ignored; code and message are kept.
    void onTunError(uint32_t code, const std::string& message, bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        errors.emplace_back(code, message);
    }
};

class TunDeviceNetns : public hxtest::TwoNamespaceTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A skipped test leaves dir empty, which TearDown uses to skip the restore steps.
        if (IsSkipped()) return;
        makeNetwork();
        char tmpl[] = "/tmp/hxtundev-XXXXXX";
        // mkdtemp fills in the X's of tmpl in place and returns it.
        dir = mkdtemp(tmpl);
        ASSERT_TRUE(sc::writeFileAtomically(resolv, kOriginalResolv, 0644));
        // Saves the current sysconfig settings, then points state and resolver at the temp dir, so
        // DNS changes land in the test's file.
        previous = sc::currentSettings();
        sc::configure({dir + "/state", resolv});
        // Remembered so TearDown can check that the host's value is unchanged.
        hostForwarding = readFile("/proc/sys/net/ipv4/ip_forward");
    }
    void TearDown() override {
        if (!dir.empty()) {
            // The machine's own forwarding is never touched.
            EXPECT_EQ(readFile("/proc/sys/net/ipv4/ip_forward"), hostForwarding);
            sc::configure(previous);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        TwoNamespaceTest::TearDown();
    }
    static std::string readFile(const std::string& path) {
        std::string s;
        sc::readFile(path, s);
        return s;
    }
    // Addresses, v4 and v6 routes, resolver contents and the forwarding flag in one string. Two
    // equal snapshots are how the tests show nothing was left behind.
    std::string snapshot() {
        return ns->exec({"ip", "addr"}) + ns->exec({"ip", "route"}) + ns->exec({"ip", "-6", "route"}) +
               readFile(resolv) + ns->exec({"cat", "/proc/sys/net/ipv4/ip_forward"});
    }
    // Starts a client on the engine loop as the tun input does.
    void start(EngineThread& engine, const std::string& options,
               TunBuilderSetup::Factory* factory = nullptr) {
        // Creation, configure and start all run on the engine loop. call() waits, so owner's
        // fields are settled when start() returns.
        engine.call([&] {
            client.reset(new MyTunClient(engine.io, &owner));
            owner.client = client.get();
            client->configure();
            // Installed between configure() and start(), so start uses this factory's set-up
            // objects.
            if (factory) client->config()->setup_factory = factory;
            client->start(options, IP::Addr::from_string("10.10.10.2"));
        });
    }
    void stop(EngineThread& engine) {
        engine.call([&] {
            // After a failed start the client or its inner client may be absent, hence the guard.
            if (client && client->client()) client->client()->stop();
            // The reset happens on the loop, so the client's destructor runs on the engine thread.
            client.reset();
        });
    }

    std::string dir, hostForwarding;
    sc::StoreSettings previous;
    EchoOwner owner;
    RCPtr<MyTunClient> client;
};

TEST_F(TunDeviceNetns, DefaultOptionsBringUpDeviceAndStopPutsEverythingBack) {
    const std::string before = snapshot();
    {
        EngineThread engine(*ns);
        start(engine, defaultOptions());
        // The streamed message is only built when the assertion fails, that is, when errors is
        // non-empty.
        ASSERT_TRUE(owner.errors.empty()) << owner.errors[0].second;
        EXPECT_EQ(owner.ups, 1);
        EXPECT_EQ(owner.upName, "utun0");
        EXPECT_EQ(owner.upVip4, "10.10.10.2");
        EXPECT_EQ(owner.upVgw4, "10.10.10.1");
        EXPECT_EQ(owner.upVip6, "");

        const std::string addr = ns->exec({"ip", "-4", "addr", "show", "dev", "utun0"});
        EXPECT_NE(addr.find("inet 10.10.10.2/24"), std::string::npos) << addr;
        EXPECT_NE(ns->exec({"ip", "link", "show", "utun0"}).find("mtu 1500"), std::string::npos);
        const std::string routes = ns->exec({"ip", "-4", "route"});
        for (const char* r : {"6.6.6.6 via 10.10.10.1 dev utun0", "1.0.0.0/8 via 10.10.10.1 dev utun0",
                              "2.0.0.0/7 via 10.10.10.1 dev utun0", "4.0.0.0/6 via 10.10.10.1 dev utun0",
                              "8.0.0.0/5 via 10.10.10.1 dev utun0", "16.0.0.0/4 via 10.10.10.1 dev utun0",
                              "32.0.0.0/3 via 10.10.10.1 dev utun0", "64.0.0.0/2 via 10.10.10.1 dev utun0",
                              "128.0.0.0/1 via 10.10.10.1 dev utun0", "10.10.10.0/24 dev utun0"})
            EXPECT_NE(routes.find(r), std::string::npos) << r << "\n" << routes;
        // The split routes are more specific, so the namespace's default route via pair.addrB is
        // left as it was.
        EXPECT_NE(routes.find("default via " + pair.addrB), std::string::npos) << routes;
        EXPECT_EQ(readFile(resolv), "# test resolver\nnameserver " + getPublicDnsServer() + "\n");
        // Outgoing sockets are tied to the interface the default route used.
        EXPECT_EQ(hxplatform::netif::uplinkInterface(), pair.nameA);

        // Into the tun, to the owner, answered by the owner back into the kernel.
        EXPECT_TRUE(hxtest::pingOnce(*ns, "6.6.6.6", 0x4242, kPingPayload));
        EXPECT_TRUE(hxtest::pingOnce(*ns, "203.0.113.9", 0x4243, kPingPayload));
        {
            std::lock_guard<std::mutex> lock(owner.mutex);
            ASSERT_GE(owner.packets.size(), 2u);
            const Bytes& p = owner.packets[0];
            EXPECT_EQ(p[0], 0x45);  // the IP header itself, no prefix in front
            EXPECT_EQ(p[9], IPPROTO_ICMP);
            EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 20), (Bytes{10, 10, 10, 2, 6, 6, 6, 6}));
        }
        EXPECT_TRUE(owner.errors.empty());

        stop(engine);
    }
    // Taken after the engine thread has joined, so the stop's undo work is complete.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(hxplatform::netif::uplinkInterface(), "");
}

// A tun address outside the gateway's subnet: the gateway is the link's far
// end, so the routes through it are in place and lead into the tun.
TEST_F(TunDeviceNetns, TunAddressOutsideTheGatewaysSubnetStillCarriesTheRoutes) {
    const std::string before = snapshot();
    {
        EngineThread engine(*ns);
        start(engine, defaultOptions("10.55.0.2"));
        ASSERT_TRUE(owner.errors.empty()) << owner.errors[0].second;
        EXPECT_EQ(owner.upVip4, "10.55.0.2");
        EXPECT_EQ(owner.upVgw4, "10.10.10.1");
        const std::string addr = ns->exec({"ip", "-4", "addr", "show", "dev", "utun0"});
        // An address outside the gateway's /24 is expected as a point-to-point address with the
        // gateway as a /32 peer.
        EXPECT_NE(addr.find("inet 10.55.0.2 peer 10.10.10.1/32"), std::string::npos) << addr;
        const std::string routes = ns->exec({"ip", "-4", "route"});
        for (const char* r : {"6.6.6.6 via 10.10.10.1 dev utun0", "1.0.0.0/8 via 10.10.10.1 dev utun0",
                              "128.0.0.0/1 via 10.10.10.1 dev utun0", "10.55.0.0/24 dev utun0"})
            EXPECT_NE(routes.find(r), std::string::npos) << r << "\n" << routes;
        EXPECT_EQ(readFile(resolv), "# test resolver\nnameserver " + getPublicDnsServer() + "\n");
        EXPECT_TRUE(hxtest::pingOnce(*ns, "6.6.6.6", 0x4244, kPingPayload));
        stop(engine);
    }
    EXPECT_EQ(snapshot(), before);
}

// The namespace refuses the tun's gateway: the routes through it cannot be
// applied, so the start fails with what went up undone, DNS included, and
// nothing is reported as up.
TEST_F(TunDeviceNetns, ARouteThatCannotBeAppliedFailsTheStartAndUndoesTheRest) {
    // Makes the gateway unreachable, so the first route add through it fails. It is done before
    // `before` is taken, so it is part of the baseline.
    ns->exec({"ip", "route", "add", "unreachable", "10.10.10.1/32", "scope", "link"});
    const std::string before = snapshot();
    {
        EngineThread engine(*ns);
        start(engine, defaultOptions());
        ASSERT_EQ(owner.errors.size(), 1u);
        EXPECT_EQ(owner.errors[0].first, 17u);
        EXPECT_EQ(owner.errors[0].second,
                  "tun set-up step failed: /sbin/route add -net 6.6.6.6 -netmask 255.255.255.255 10.10.10.1");
        EXPECT_EQ(owner.ups, 0);
        // Equal while the client still exists: the undo happens at the failure, not at stop.
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(hxplatform::netif::uplinkInterface(), "");
        stop(engine);
    }
    EXPECT_EQ(snapshot(), before);
}

// In hx-netcmd's place: one command line hangs (its pid is kept in `hung`),
// the others are performed. The command time-out is 1 s meanwhile.
class HangingCommand {
public:
    // Writes a shell script that compares all its arguments with `line`. On a match it writes its
    // pid to `hung` and execs sleep, which keeps the same pid. Otherwise it execs the netcmd path
    // in effect before the override.
    HangingCommand(const std::string& dir, const std::string& line) : hung(dir + "/hung") {
        const std::string standIn = dir + "/netcmd";
        std::ofstream(standIn) << "#!/bin/sh\nif [ \"$*\" = '" << line << "' ]; then echo $$ > " << hung
                               << "; exec sleep 60; fi\nexec " << hxplatform::programs::netcmdPath()
                               << " \"$@\"\n";
        ::chmod(standIn.c_str(), 0755);
        hxplatform::programs::setNetcmdPath(standIn);
        // A one-second time-out ends the hung command quickly; the log line checked later cites
        // 1000 ms.
        hxplatform::programs::setCommandTimeout(std::chrono::seconds(1));
    }
    ~HangingCommand() {
        hxplatform::programs::setNetcmdPath("");
        hxplatform::programs::setCommandTimeout(hxplatform::programs::kDefaultCommandTimeout);
    }
    // The hung program, reaped: neither running nor a zombie.
    bool endedAndReaped() const {
        pid_t pid = 0;
        std::ifstream(hung) >> pid;
        // pid > 0 shows the script ran. kill(pid, 0) failing with ESRCH means the process is gone,
        // and a zombie would still answer, so this also proves it was reaped.
        return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
    }

    const std::string hung;
};

const char* const kRouteOf6666 = "/sbin/route add -net 6.6.6.6 -netmask 255.255.255.255 10.10.10.1";

TEST_F(TunDeviceNetns, ASetUpCommandThatHangsFailsTheStartAndUndoesTheRest) {
    const std::string before = snapshot();
    {
        // Built before the engine so its settings apply to the start. Being declared first, it is
        // destroyed after the engine has joined.
        HangingCommand hang(dir, kRouteOf6666);
        EngineThread engine(*ns);
        start(engine, defaultOptions());
        ASSERT_EQ(owner.errors.size(), 1u);
        EXPECT_EQ(owner.errors[0].first, 17u);
        EXPECT_EQ(owner.errors[0].second, std::string("tun set-up step failed: ") + kRouteOf6666);
        EXPECT_EQ(owner.ups, 0);
        // The hung route command was ended at the time-out and reaped before the start reported
        // its failure.
        EXPECT_TRUE(hang.endedAndReaped());
        EXPECT_EQ(snapshot(), before);
        stop(engine);
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TunDeviceNetns, AnUndoCommandThatHangsIsEndedLoggedAndTheStopGoesOn) {
    const std::string before = snapshot();
    std::mutex logMutex;
    std::vector<std::string> lines;
    auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
    // Shut down first so init takes the capturing callback.
    log->shutdown();
    log->init([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        lines.push_back(line);
    });
    {
        std::string removal = kRouteOf6666;
        // Turns the add into the matching delete, which is the undo step for the same route.
        removal.replace(removal.find(" add "), 5, " delete ");
        HangingCommand hang(dir, removal);
        EngineThread engine(*ns);
        start(engine, defaultOptions());
        ASSERT_TRUE(owner.errors.empty()) << owner.errors[0].second;
        // The start succeeded and DNS was rewritten, so the undo steps have real work to do.
        EXPECT_NE(readFile(resolv), kOriginalResolv);
        stop(engine);
        EXPECT_TRUE(hang.endedAndReaped());
    }
    // Shut down before reading lines, so no callback appends while the count is taken.
    log->shutdown();
    // The route went with the device; the undo steps after the hung one ran.
    EXPECT_EQ(snapshot(), before);
    std::lock_guard<std::mutex> lock(logMutex);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("[error] /sbin/route still running after 1000 ms: ended") !=
                                       std::string::npos;
                            }),
              1);
}

TEST_F(TunDeviceNetns, SecondStartOfARunningClientDoesNothing) {
    EngineThread engine(*ns);
    start(engine, defaultOptions());
    ASSERT_EQ(owner.ups, 1);
    // A second start called directly on the running inner client.
    engine.call([&] { client->client()->start(OptionList::parse_csv_static(defaultOptions()), IP::Addr()); });
    EXPECT_EQ(owner.ups, 1);
    // No second device was opened.
    EXPECT_EQ(ns->exec({"ip", "-o", "link"}).find("utun1"), std::string::npos);
    stop(engine);
}

TEST_F(TunDeviceNetns, TakenUnitsAreSkipped) {
    std::vector<int> held;
    ns->run([&] {
        // Holding units 0 to 2 open in the namespace leaves unit 3 as the first free one.
        for (unsigned unit = 0; unit < 3; ++unit) {
            std::string name;
            hxplatform::tun::OpenFailure failure;
            int err = 0;
            held.push_back(hxplatform::tun::openUnit(unit, name, failure, err));
            ASSERT_GE(held.back(), 0) << err;
        }
    });
    {
        EngineThread engine(*ns);
        start(engine, defaultOptions());
        EXPECT_EQ(owner.upName, "utun3");
        EXPECT_NE(ns->exec({"ip", "-4", "route"}).find("dev utun3"), std::string::npos);
        stop(engine);
    }
    for (int fd : held) close(fd);
}

// Sharing mode: the alias and IP forwarding come first, then no unit is
// free; the failure undoes both and is reported once with code 18.
TEST_F(TunDeviceNetns, NoFreeUnitUndoesShareAliasAndForwarding) {
    // Forwarding is set to 0 first, so turning it on would show in the snapshot.
    ns->sysctl("net.ipv4.ip_forward", "0");
    const std::string before = snapshot();
    std::vector<int> held;
    ns->run([&] {
        // Holding units 0 to 255 leaves the client none to open, per the error expected below.
        for (unsigned unit = 0; unit < 256; ++unit) {
            std::string name;
            hxplatform::tun::OpenFailure failure;
            int err = 0;
            held.push_back(hxplatform::tun::openUnit(unit, name, failure, err));
            ASSERT_GE(held.back(), 0) << err;
        }
    });
    // The baseline includes the devices held open above; `before` is only matched again once they
    // are closed.
    const std::string withUnits = snapshot();
    {
        EngineThread engine(*ns);
        start(engine, defaultOptions() + ",share_params " + pair.nameA + " 10.5.0.1 10.5.0.2 255.255.255.0");
        ASSERT_EQ(owner.errors.size(), 1u);
        EXPECT_EQ(owner.errors[0].first, 18u);
        EXPECT_EQ(owner.errors[0].second, "utun_error: cannot open available utun device");
        EXPECT_EQ(owner.ups, 0);
        // Matches withUnits: the share alias and forwarding were undone when no unit could be
        // opened.
        EXPECT_EQ(snapshot(), withUnits);
        stop(engine);
    }
    for (int fd : held) close(fd);
    EXPECT_EQ(snapshot(), before);
}

// A set-up that brings the device, routes and DNS up and then fails.
struct FailingSetup : TunMac::Setup {
    // The real set-up runs first, so device, routes and DNS are all up when the throw comes. The
    // returned descriptor is kept so the test can close it.
    int establish(const TunBuilderCapture& pull, TunBuilderSetup::Config* config, void* stop,
                  std::ostream& os, const std::string& unused) override {
        int fd = TunMac::Setup::establish(pull, config, stop, os, unused);
        leaked = fd;
        throw std::runtime_error("injected failure after the set-up");
    }
    int leaked = -1;
};

struct FailingFactory : TunBuilderSetup::Factory {
    TunBuilderSetup::Base::Ptr new_setup_obj() override {
        // A raw pointer is kept so the test can read `leaked` after the failed start.
        last = new FailingSetup();
        return TunBuilderSetup::Base::Ptr(last);
    }
    FailingSetup* last = nullptr;
};

TEST_F(TunDeviceNetns, FailureAfterTheSetUpUndoesItsChanges) {
    const std::string before = snapshot();
    FailingFactory factory;
    {
        EngineThread engine(*ns);
        start(engine, defaultOptions() + ",share_params " + pair.nameA + " 10.5.0.1 10.5.0.2 255.255.255.0",
              &factory);
        ASSERT_EQ(owner.errors.size(), 1u);
        EXPECT_EQ(owner.errors[0].first, 17u);
        EXPECT_EQ(owner.errors[0].second, "injected failure after the set-up");
        // The device lingers while the descriptor the set-up handed out is
        // open; everything else is undone by the failed start itself, while
        // the client still exists.
        ASSERT_NE(factory.last, nullptr);
        // Closing the descriptor from the set-up lets the device go, so the snapshot can match.
        if (factory.last->leaked >= 0) close(factory.last->leaked);
        EXPECT_EQ(snapshot(), before);
        stop(engine);
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TunDeviceNetns, ShareModeAliasAndForwardingLiveUntilStop) {
    ns->sysctl("net.ipv4.ip_forward", "0");
    const std::string before = snapshot();
    {
        EngineThread engine(*ns);
        start(engine, defaultOptions() + ",share_params " + pair.nameA + " 10.5.0.1 10.5.0.2 255.255.255.0");
        ASSERT_TRUE(owner.errors.empty()) << owner.errors[0].second;
        EXPECT_NE(ns->exec({"ip", "-4", "addr", "show", "dev", pair.nameA}).find("inet 10.5.0.1/24"),
                  std::string::npos);
        EXPECT_EQ(ns->exec({"cat", "/proc/sys/net/ipv4/ip_forward"}), "1\n");
        stop(engine);
    }
    EXPECT_EQ(snapshot(), before);
}

// Excluded routes and the redirect of the default route depend on the
// namespace's own default gateway.
TEST_F(TunDeviceNetns, GatewayDependentRoutes) {
    // A capture built by hand, with no client involved.
    TunBuilderCapture pull;
    pull.tun_builder_set_remote_address("198.51.100.7", false);
    pull.tun_builder_add_address("10.10.10.2", 24, "10.10.10.1", false, false);
    pull.tun_builder_exclude_route("192.0.2.0", 24, -1, false);
    pull.tun_builder_exclude_route("2001:db8::", 32, -1, true);
    pull.tun_builder_reroute_gw(true, false, 0);
    // Actions are built inside the namespace so gateway lookups see its routes. Only Command
    // actions are collected.
    auto build = [&](std::ostringstream& os) {
        std::vector<std::vector<std::string>> cmds;
        ns->run([&] {
            ActionList add, remove;
            TunMac::Setup::build_actions("utun0", pull, add, remove, os);
            for (const auto& a : add)
                if (auto* c = dynamic_cast<Command*>(a.get())) cmds.push_back(c->argv);
        });
        return cmds;
    };
    using Argv = std::vector<std::string>;
    std::ostringstream withGateway;
    const auto cmds = build(withGateway);
    // The first three commands are skipped; the size comment below names them: down, ifconfig,
    // subnet.
    const std::vector<Argv> routes(cmds.begin() + 3, cmds.end());
    // The excluded network and the remote address go via the namespace's default gateway,
    // pair.addrB. The default route is redirected as two /1 halves through the tun gateway.
    const std::vector<Argv> expected = {
        {"/sbin/route", "add", "-net", "192.0.2.0", "-netmask", "255.255.255.0", pair.addrB},
        {"/sbin/route", "add", "-net", "198.51.100.7", "-netmask", "255.255.255.255", pair.addrB},
        {"/sbin/route", "add", "-net", "0.0.0.0", "-netmask", "128.0.0.0", "10.10.10.1"},
        {"/sbin/route", "add", "-net", "128.0.0.0", "-netmask", "128.0.0.0", "10.10.10.1"},
    };
    EXPECT_EQ(routes, expected);
    EXPECT_EQ(withGateway.str(), "NOTE: cannot determine gateway for exclude IPv6 routes\n");

    // With no default route there is no gateway, so the exclude and remote routes are left out.
    ns->exec({"ip", "route", "del", "default"});
    std::ostringstream without;
    // Only the three leading commands and the two /1 halves remain.
    EXPECT_EQ(build(without).size(), 5u);  // down, ifconfig, subnet, 0/1, 128/1
    EXPECT_EQ(without.str(),
              "NOTE: cannot determine gateway for exclude IPv4 routes\n"
              "NOTE: cannot determine gateway for exclude IPv6 routes\n"
              "ERROR: cannot detect IPv4 default gateway\n");
}

}  // namespace
}  // namespace hxproxy
