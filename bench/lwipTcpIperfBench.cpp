// iperf3 TCP through the userspace stack against iperf3 over the plain veth,
// measured in the same run, both directions. The app namespace runs the
// engine's tun device and lwIP on one loop thread; each flow's output is a
// direct connection on the uplink to the server namespace. The server's
// address for the stack lives on its loopback and is routed into the tun;
// the baseline goes to its veth address. The ratio checks lwIP's TCP
// options (window, segment size, queue lengths).
// Needs root; every namespace and file is our own and removed at the end.
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "bench/support/iperf.h"
#include "engine/client/inputManager.h"
#include "engine/client/intermediary.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/lwip/lwipManager.h"
#include "engine/session/localTcp.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/startDocument.h"

namespace {

namespace asio = boost::asio;
namespace sc = hxplatform::sysconfig;

// The same game id goes to the start document, InputManager and LwipManager::initial.
constexpr uint32_t kGameId = 7;
// Assigned only to the server namespace's loopback. Runs against it measure the stack path, while
// the baseline uses the veth address.
constexpr const char* kStackServer = "198.51.100.7";

// Every TCP flow goes straight to its destination on the uplink.
class DirectHub : public hxproxy::Intermediary {
public:
    explicit DirectHub(boost::shared_ptr<asio::io_context> io) : m_io(std::move(io)) {}
    // Non-TCP flows get no output. A TCP flow gets a LocalTcp connected on the hub's loop, and any
    // exception while building or connecting it is printed and also yields nullptr.
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        if (endpoint.getProtocol() != hxproxy::EndPointAdapter::kProtocolTcp) return nullptr;
        try {
            auto output = std::make_shared<hxproxy::LocalTcp>(endpoint);
            output->connect(*m_io, endpoint);
            return output;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "output for %s: %s\n", endpoint.toString().c_str(), error.what());
            return nullptr;
        }
    }

private:
    boost::shared_ptr<asio::io_context> m_io;
};

// The engine's loop in the app namespace: tun input, hub and stack.
class Engine {
public:
    // Setup runs on the loop thread inside the app namespace, so the tun device and sockets are
    // created there. The constructor blocks on ready, and the work guard keeps run() going after
    // setup finishes.
    explicit Engine(const hxtest::NetNamespace& app) {
        m_io = boost::make_shared<asio::io_context>();
        std::promise<bool> ready;
        m_thread = std::thread([&] {
            hxtest::NetNamespace::Enter inside(app);
            auto work = asio::make_work_guard(*m_io);
            // The hub, input and stack are linked to each other before the input initializes. The
            // stack initializes only if the input came up, and up() needs both.
            asio::post(*m_io, [&] {
                try {
                    m_hub = std::make_shared<DirectHub>(m_io);
                    m_input = std::make_shared<hxproxy::InputManager>(0, kGameId);
                    m_lwip = std::make_shared<hxproxy::LwipManager>(m_io);
                    m_input->setIntermediary(m_hub);
                    m_hub->setInputManager(m_input);
                    m_hub->setDataProcessDelegator(m_lwip);
                    m_lwip->setIntermediary(m_hub);
                    const bool up = m_input->initial(m_io, kGameId);
                    if (up) m_lwip->initial(kGameId);
                    ready.set_value(up && m_lwip->isInitialized());
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "engine: %s\n", error.what());
                    ready.set_value(false);
                }
            });
            m_io->run();
        });
        m_up = ready.get_future().get();
    }
    // Shutdown runs on the loop thread and is awaited there before the loop stops and the thread
    // is joined. The stack goes first, then the hub, then the input.
    ~Engine() {
        std::promise<void> done;
        asio::post(*m_io, [&] {
            if (m_lwip) m_lwip->deInitial();
            if (m_hub) m_hub->stop();
            if (m_input) m_input->stop();
            done.set_value();
        });
        done.get_future().wait();
        m_io->stop();
        m_thread.join();
    }
    bool up() const { return m_up; }

private:
    boost::shared_ptr<asio::io_context> m_io;
    std::thread m_thread;
    std::shared_ptr<DirectHub> m_hub;
    std::shared_ptr<hxproxy::InputManager> m_input;
    std::shared_ptr<hxproxy::LwipManager> m_lwip;
    bool m_up = false;
};

// The game with the stack on and no first-bytes wait; the tun in the
// subnet of its gateway.
bool configureGame() {
    // Returns false if the generated document lacks the expected tun text or fails to parse. On
    // success m_localAddress is left empty.
    hxtest::StartDocument document;
    document.gameId = kGameId;
    // Stack on, proxy-mode DNS off, and no local DNS servers.
    document.gameConfig = R"({"enableLwip": true, "enableProxyModeDNS": false})";
    document.local = R"({"server": {"localdnsservers": []}})";
    std::string text = document.text();
    const std::string device = R"("tunIp": "10.20.0.2", "tunMask": "255.255.0.0")";
    const size_t at = text.find(device);
    if (at == std::string::npos) return false;
    text.replace(at, device.size(), R"("tunIp": "10.10.10.2", "tunMask": "255.255.255.0")");
    if (!hxproxy::ConfigManagerAgg::instance()->parse(text)) return false;
    hxproxy::ClientConfigure::instance()->m_localAddress.clear();
    return true;
}

}  // namespace

int main() {
    if (geteuid() != 0 || access("/usr/bin/iperf3", X_OK) != 0) {
        std::printf("bench_lwipTcpIperf: skipped (needs root and iperf3)\n");
        return 0;
    }
    hxtest::removeStaleNamespaces();
    // The process id keeps these namespace names from clashing with other runs.
    const std::string prefix = "hxt-" + std::to_string(getpid()) + "-i";
    hxtest::NetNamespace app(prefix + "0");
    hxtest::NetNamespace server(prefix + "1");
    const hxtest::VethPair pair{"veth0a", "veth0b", "10.234.0.1", "10.234.0.2"};
    // runChecked is used for creating the veth pair; the steps after it use exec.
    hxtest::runChecked({"ip", "link", "add", "name", pair.nameA, "netns", app.name(), "type", "veth", "peer",
                        "name", pair.nameB, "netns", server.name()});
    // IPv6 is off in both namespaces.
    for (const auto* ns : {&app, &server}) {
        ns->sysctl("net.ipv6.conf.all.disable_ipv6", "1");
        ns->sysctl("net.ipv6.conf.default.disable_ipv6", "1");
    }
    app.exec({"ip", "addr", "add", pair.addrA + "/24", "dev", pair.nameA});
    server.exec({"ip", "addr", "add", pair.addrB + "/24", "dev", pair.nameB});
    app.exec({"ip", "link", "set", pair.nameA, "up"});
    server.exec({"ip", "link", "set", pair.nameB, "up"});
    // The default route via the server's veth lets direct outputs reach kStackServer on the
    // server's loopback.
    app.exec({"ip", "route", "add", "default", "via", pair.addrB});
    // The /32 on lo is reachable only through routing, not as a veth neighbour.
    server.exec({"ip", "addr", "add", std::string(kStackServer) + "/32", "dev", "lo"});

    // The engine's DNS settings go to files of this run only.
    char tmpl[] = "/tmp/hxlwipiperf-XXXXXX";
    // A directory unique to this run for the engine's state.
    const std::string dir = mkdtemp(tmpl);
    // `ip netns exec` mounts /etc/netns/<name>/resolv.conf over /etc/resolv.conf inside that
    // namespace.
    const std::string netnsEtc = "/etc/netns/" + app.name();
    std::filesystem::create_directories(netnsEtc);
    const std::string resolv = netnsEtc + "/resolv.conf";
    sc::writeFileAtomically(resolv, "nameserver 192.0.2.1\n", 0644);
    // The current store settings are saved so they can be restored whatever the outcome.
    const sc::StoreSettings previous = sc::currentSettings();
    sc::configure({dir + "/state", resolv});
    hxproxy::ConfigManagerAgg::instance()->setStateDirectory(dir);

    int status = 0;
    if (!configureGame()) {
        std::fprintf(stderr, "bench_lwipTcpIperf: the game's configuration failed\n");
        status = 1;
    } else {
        // Probes with a 1 KiB transfer up to 100 times, 100 ms apart (about 10 s), until the
        // server answers. The bench goes on even if it never does.
        hxtest::Background iperfServer({"ip", "netns", "exec", server.name(), "iperf3", "-s"});
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (hxtest::runCommand(
                    {"ip", "netns", "exec", app.name(), "iperf3", "-c", pair.addrB, "-t", "1", "-n", "1K"})
                    .exitCode == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The engine starts only after the iperf3 server answers, and it is torn down at the end
        // of this block, before the settings are restored.
        Engine engine(app);
        if (!engine.up()) {
            std::fprintf(stderr, "bench_lwipTcpIperf: the stack did not come up\n");
            status = 1;
        } else {
            std::printf("iperf3 client (app namespace) -> server namespace, %s s per run\n",
                        hxbench::kIperfSeconds);
            std::printf("%-10s %14s %14s %8s\n", "direction", "veth Gbit/s", "stack Gbit/s", "ratio");
            // Upload first, then download (reverse). In each direction the veth baseline runs
            // before the stack run; values are divided by 1e9 for Gbit/s, and the ratio is 0 when
            // the baseline is 0.
            for (const bool reverse : {false, true}) {
                const double plain = hxbench::runIperf(app, pair.addrB, reverse);
                const double stack = hxbench::runIperf(app, kStackServer, reverse);
                std::printf("%-10s %14.3f %14.3f %8.3f\n", reverse ? "download" : "upload", plain / 1e9,
                            stack / 1e9, plain > 0 ? stack / plain : 0.0);
            }
        }
    }
    // The previous DNS settings come back and both directories are removed on every path,
    // including failures.
    sc::configure(previous);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::remove_all(netnsEtc, ignored);
    return status;
}
