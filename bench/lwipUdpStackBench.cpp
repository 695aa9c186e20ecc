// UDP datagrams (1200 bytes) from a program in the app namespace to a sink in
// the server namespace: through the engine's tun, the userspace stack's UDP
// flow and a local output out of the veth, against the same sender straight
// over the veth pair. The sender sends as fast as it can for a fixed time;
// the figure is what reached the sink. Needs root; every namespace is our own
// and removed at the end; each run is bounded in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/inputManager.h"
#include "engine/client/intermediary.h"
#include "engine/client/tunInput.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"
#include "engine/session/localUdp.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"

namespace {

namespace sc = hxplatform::sysconfig;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kGameId = 7;
constexpr size_t kDatagram = 1200;
constexpr auto kRunTime = std::chrono::milliseconds(2000);
constexpr uint16_t kSinkPort = 9000;
// Added on the server's veth as a /32 and routed from the app namespace through the tun, so
// datagrams to it cross the engine's stack; kServerAddress is reached straight over the veth pair.
constexpr char kSinkViaStack[] = "198.51.100.20";
constexpr char kAppAddress[] = "10.22.0.1";
constexpr char kServerAddress[] = "10.22.0.2";

// Rates are in datagrams per second over the sending time; mbps counts payload bits only, e.g.
// 100000 datagrams/s times 1200 bytes times 8 gives 960 Mbit/s.
struct Figures {
    uint64_t sent = 0;
    uint64_t received = 0;
    double seconds = 0;
    double sentRate() const { return seconds > 0 ? sent / seconds : 0; }
    double rate() const { return seconds > 0 ? received / seconds : 0; }
    double mbps() const { return rate() * kDatagram * 8 / 1e6; }
};

// Every new flow leaves by a local socket out of the veth.
class LocalHub : public hxproxy::Intermediary {
public:
    // Holds the loop's io_context by reference; every output it makes is initialised on that
    // context.
    explicit LocalHub(boost::asio::io_context& io) : m_io(io) {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        // A flow whose local output fails to initialise gets no output; the error is printed and
        // nullptr returned.
        auto output = std::make_shared<hxproxy::LocalUdp>(endpoint);
        try {
            output->init(m_io, endpoint, "");
        } catch (const std::exception& error) {
            std::printf("local output failed: %s\n", error.what());
            return nullptr;
        }
        return output;
    }

private:
    boost::asio::io_context& m_io;
};

// Makes a UDP socket while inside ns, so it belongs to that namespace, and asks for an 8 MiB (8 <<
// 20 bytes) receive buffer.
int socketIn(const hxtest::NetNamespace& ns, const char* address, uint16_t port) {
    int fd = -1;
    ns.run([&] {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // Only the sink binds; the sender passes nullptr and gets a kernel-chosen port on its
        // first sendto. A failed bind is printed and the descriptor is still returned.
        if (address) {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            inet_pton(AF_INET, address, &at.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) std::perror("bind");
        }
    });
    return fd;
}

// The sender blasts for kRunTime; the sink counts until the line is quiet.
Figures run(const hxtest::NetNamespace& app, const hxtest::NetNamespace& server, const char* destination) {
    const int sink = socketIn(server, destination, kSinkPort);
    const int sender = socketIn(app, nullptr, 0);
    std::atomic<bool> sending{true};
    std::atomic<uint64_t> received{0};
    // Counts while the sender runs and then until 300 ms pass with nothing to read, so datagrams
    // still in flight when sending stops are counted.
    std::thread counter([&] {
        char data[2048];
        auto quietSince = Clock::now();
        while (sending || Clock::now() - quietSince < std::chrono::milliseconds(300)) {
            pollfd p{sink, POLLIN, 0};
            // The 20 ms poll timeout lets the loop see sending turn false without data; each
            // wake-up with data drains the socket without blocking and restarts the quiet clock.
            if (poll(&p, 1, 20) != 1) continue;
            while (recv(sink, data, sizeof data, MSG_DONTWAIT) > 0) ++received;
            quietSince = Clock::now();
        }
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSinkPort);
    inet_pton(AF_INET, destination, &to.sin_addr);
    std::vector<char> datagram(kDatagram, 'x');
    Figures f;
    const auto start = Clock::now();
    // Sends in batches of 64 between clock reads; a sendto that fails or sends short is not
    // counted, so sent can fall below the attempts.
    while (Clock::now() - start < kRunTime) {
        for (int i = 0; i < 64; ++i) {
            if (sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) == static_cast<ssize_t>(datagram.size()))
                ++f.sent;
        }
    }
    // The time covers only the sending phase, while received also includes the quiet tail, so
    // rate() divides everything that arrived by the sending time.
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sending = false;
    counter.join();
    f.received = received;
    close(sender);
    close(sink);
    return f;
}

// Runs fn on the loop thread and blocks until it has finished; since that thread sits in the app
// namespace, sockets and the tun made in fn are made there. Calling it from the loop thread itself
// would wait forever.
void runOnLoop(boost::asio::io_context& io, const std::function<void()>& fn) {
    std::promise<void> done;
    boost::asio::post(io, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace

int main() {
    // Exits 0 with a note when not root or when /dev/net/tun is not readable and writable, so the
    // skip counts as success.
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
        std::printf("bench_lwipUdpStack: skipped (needs root and /dev/net/tun)\n");
        return 0;
    }
    auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
    log->setLevel(hxproxy::NuvixLog::parseLevel("ERROR"));
    // Namespace names carry this process's id, so runs side by side do not collide; stale ones are
    // removed first.
    hxtest::removeStaleNamespaces();
    const std::string prefix = "hxt-" + std::to_string(getpid()) + "-";
    hxtest::NetNamespace app(prefix + "0"), server(prefix + "1");
    for (const auto* ns : {&app, &server}) {
        ns->sysctl("net.ipv6.conf.all.disable_ipv6", "1");
        ns->sysctl("net.ipv6.conf.default.disable_ipv6", "1");
    }
    // One veth pair: vu0 in the app namespace, vu1 in the server namespace.
    hxtest::runChecked({"ip", "link", "add", "name", "vu0", "netns", app.name(), "type", "veth", "peer",
                        "name", "vu1", "netns", server.name()});
    app.exec({"ip", "addr", "add", std::string(kAppAddress) + "/24", "dev", "vu0"});
    server.exec({"ip", "addr", "add", std::string(kServerAddress) + "/24", "dev", "vu1"});
    server.exec({"ip", "addr", "add", std::string(kSinkViaStack) + "/32", "dev", "vu1"});
    app.exec({"ip", "link", "set", "vu0", "up"});
    server.exec({"ip", "link", "set", "vu1", "up"});
    app.exec({"ip", "route", "add", "default", "via", kServerAddress});

    // The tun's system settings live in a scratch directory of this run.
    char tmpl[] = "/tmp/hxlwipbench-XXXXXX";
    // A fresh directory per run holds the stack's state; it and the namespace's resolv.conf
    // directory are removed at the end.
    const std::string dir = mkdtemp(tmpl);
    const std::string netnsEtc = "/etc/netns/" + app.name();
    std::filesystem::create_directories(netnsEtc);
    const std::string resolv = netnsEtc + "/resolv.conf";
    sc::writeFileAtomically(resolv, "nameserver 192.0.2.1\n", 0644);
    // The current system settings are saved here and restored after the loop has stopped.
    const sc::StoreSettings previous = sc::currentSettings();
    sc::configure({dir + "/state", resolv});
    hxproxy::ConfigManagerAgg::instance()->setStateDirectory(dir);
    hxproxy::ClientConfigure::instance()->reset();
    hxproxy::TunInput::setShareSettings({});

    auto io = boost::make_shared<boost::asio::io_context>();
    // The io thread enters the app namespace before running; the work guard keeps run() from
    // returning while idle, and only io->stop ends it.
    std::thread loop([&] {
        hxtest::NetNamespace::Enter inside(app);
        auto work = boost::asio::make_work_guard(*io);
        io->run();
    });
    auto hub = std::make_shared<LocalHub>(*io);
    std::shared_ptr<hxproxy::InputManager> input;
    std::shared_ptr<hxproxy::LwipManager> lwip;
    bool up = false;
    // Set-up happens on the loop thread: input, hub and lwIP are wired to each other first, and
    // lwIP is initialised only if the tun input started; any exception leaves up false.
    runOnLoop(*io, [&] {
        input = std::make_shared<hxproxy::InputManager>(0, kGameId);
        lwip = std::make_shared<hxproxy::LwipManager>(io);
        input->setIntermediary(hub);
        hub->setInputManager(input);
        hub->setDataProcessDelegator(lwip);
        lwip->setIntermediary(hub);
        try {
            up = input->initial(io, kGameId);
            if (!up) std::printf("the tun input did not start\n");
            if (up) lwip->initial(kGameId);
        } catch (const std::exception& error) {
            std::printf("stack set-up failed: %s\n", error.what());
            up = false;
        }
    });
    if (up) {
        // The tun's name is read from the one-line link list, from "utun" up to the next colon, so
        // a line "7: utun3: <...>" gives "utun3".
        const std::string links = app.exec({"ip", "-o", "link", "show"});
        const size_t at = links.find("utun");
        if (at != std::string::npos) {
            const std::string tun = links.substr(at, links.find(':', at) - at);
            app.exec({"ip", "route", "add", "198.51.100.0/24", "dev", tun});
        } else {
            std::printf("no tun device in the app namespace:\n%s", links.c_str());
            up = false;
        }
    }

    if (up) {
        std::printf("UDP %zu-byte datagrams, app namespace to server namespace, %.1f s per run\n", kDatagram,
                    std::chrono::duration<double>(kRunTime).count());
        std::printf("%-10s %12s %12s %10s\n", "path", "sent/s", "received/s", "Mbit/s");
        // Warm the flow up once: the first datagram creates the session.
        run(app, server, kSinkViaStack);
        const Figures stack = run(app, server, kSinkViaStack);
        const Figures veth = run(app, server, kServerAddress);
        std::printf("%-10s %12.0f %12.0f %10.1f\n", "stack", stack.sentRate(), stack.rate(), stack.mbps());
        std::printf("%-10s %12.0f %12.0f %10.1f\n", "veth", veth.sentRate(), veth.rate(), veth.mbps());
        std::printf("ratio stack/veth (received/s): %.2f\n",
                    veth.rate() > 0 ? stack.rate() / veth.rate() : 0.0);
    } else {
        std::printf("bench_lwipUdpStack: the stack did not come up\n");
    }

    // Teardown runs on the loop even when set-up failed; the null checks cover parts that were
    // never made.
    runOnLoop(*io, [&] {
        if (lwip) lwip->deInitial();
        hub->stop();
        if (input) input->stop();
    });
    // Stopping io ends run() despite the work guard, so the thread can be joined.
    io->stop();
    loop.join();
    sc::configure(previous);
    // The error_code overloads make a failed removal silent instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(netnsEtc, ec);
    // Exit 1 if the stack never came up; a skip already returned 0 earlier.
    return up ? 0 : 1;
}
