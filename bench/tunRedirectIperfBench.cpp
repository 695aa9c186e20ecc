// iperf3 both ways through the tun redirect and a LocalTcp output against
// iperf3 over the plain veth pair, in the same run. The client namespace
// brings the engine's tun up; the data-process stand-in rewrites its TCP
// towards a listener on the tun's second address, and every accepted
// connection leaves through the uplink to the iperf3 server.
// Needs root; the namespaces are our own and removed at the end.
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/iperf.h"
#include "engine/client/inputManager.h"
#include "engine/client/intermediary.h"
#include "engine/client/tunInput.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/session/controlBase.h"
#include "engine/session/controlSessionManager.h"
#include "engine/session/localTcp.h"
#include "platform/netif/netif.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/redirectDataProcess.h"
#include "tests/support/runOnLoop.h"

namespace {

namespace asio = boost::asio;
namespace sc = hxplatform::sysconfig;

constexpr uint32_t kGameId = 7;

class DirectControl : public hxproxy::ControlBase {
public:
    explicit DirectControl(boost::shared_ptr<asio::io_context> io) : m_io(std::move(io)) {}
    void stop() override {}
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    bool isConnected() override { return true; }
    std::shared_ptr<hxproxy::OutputTransportBase> createTcpTransport(hxproxy::EndPointAdapter dst,
                                                                     hxproxy::EndPointAdapter) override {
        auto local = std::make_shared<hxproxy::LocalTcp>(dst);
        local->connect(*m_io, dst);
        return local;
    }

private:
    boost::shared_ptr<asio::io_context> m_io;
};

}  // namespace

int main() {
    if (geteuid() != 0 || access("/usr/bin/iperf3", X_OK) != 0) {
        std::printf("bench_tunRedirectIperf: skipped (needs root and iperf3)\n");
        return 0;
    }
    hxtest::removeStaleNamespaces();
    const std::string prefix = "hxt-" + std::to_string(getpid()) + "-r";
    hxtest::NetNamespace client(prefix + "0");
    hxtest::NetNamespace server(prefix + "1");
    const std::string clientAddress = "10.234.1.1", serverAddress = "10.234.1.2";
    // Reached through the tun: no connected route covers it in the client.
    const std::string routedAddress = "198.51.100.20";
    hxtest::runChecked({"ip", "link", "add", "name", "veth1a", "netns", client.name(), "type", "veth", "peer",
                        "name", "veth1b", "netns", server.name()});
    client.exec({"ip", "addr", "add", clientAddress + "/24", "dev", "veth1a"});
    server.exec({"ip", "addr", "add", serverAddress + "/24", "dev", "veth1b"});
    server.exec({"ip", "addr", "add", routedAddress + "/32", "dev", "veth1b"});
    client.exec({"ip", "link", "set", "veth1a", "up"});
    server.exec({"ip", "link", "set", "veth1b", "up"});
    client.exec({"ip", "route", "add", "default", "via", serverAddress});

    const std::string etc = "/etc/netns/" + client.name();
    std::filesystem::create_directories(etc);
    char tmpl[] = "/tmp/hxredirectbench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    sc::writeFileAtomically(etc + "/resolv.conf", "nameserver 192.0.2.1\n", 0644);
    const sc::StoreSettings previous = sc::currentSettings();
    sc::configure({dir + "/state", etc + "/resolv.conf"});
    hxproxy::ConfigManagerAgg::instance()->setStateDirectory(dir);
    hxproxy::ClientConfigure::instance()->m_localAddress.clear();
    hxproxy::TunInput::setShareSettings({});

    std::optional<hxtest::Background> iperfServer;
    iperfServer.emplace(std::vector<std::string>{"ip", "netns", "exec", server.name(), "iperf3", "-s"});
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (hxtest::runCommand(
                {"ip", "netns", "exec", client.name(), "iperf3", "-c", serverAddress, "-t", "1", "-n", "1K"})
                .exitCode == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    auto io = boost::make_shared<asio::io_context>();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work(
        asio::make_work_guard(*io));
    std::thread loop([&] {
        hxtest::NetNamespace::Enter inside(client);
        io->run();
    });
    std::shared_ptr<hxproxy::Intermediary> hub;
    std::shared_ptr<hxproxy::InputManager> input;
    std::shared_ptr<hxtest::RedirectDataProcess> standIn;
    std::shared_ptr<hxproxy::ControlSessionManager> sessions;
    bool up = false;
    hxtest::runOnLoop(*io, [&] {
        hub = std::make_shared<hxproxy::Intermediary>();
        input = std::make_shared<hxproxy::InputManager>(0, kGameId);
        standIn = std::make_shared<hxtest::RedirectDataProcess>(io, false);
        sessions = std::make_shared<hxproxy::ControlSessionManager>(kGameId);
        sessions->setIoContext(io);
        sessions->addControlSession("tunnel", std::make_shared<DirectControl>(io));
        hub->setControlSessionManager(sessions, kGameId);
        input->setIntermediary(hub);
        hub->setInputManager(input);
        hub->setDataProcessDelegator(standIn);
        standIn->setIntermediary(hub);
        up = input->initial(io, kGameId);
        if (up) standIn->initial(kGameId);
    });
    hxplatform::netif::setUplinkInterface("veth1a");

    if (up) {
        std::printf("iperf3, %s s per run: plain veth against the tun redirect with a LocalTcp output\n",
                    hxbench::kIperfSeconds);
        std::printf("%-10s %14s %16s %8s\n", "direction", "veth Gbit/s", "redirect Gbit/s", "ratio");
        for (const bool reverse : {false, true}) {
            const double direct = hxbench::runIperf(client, serverAddress, reverse);
            const double redirected = hxbench::runIperf(client, routedAddress, reverse);
            std::printf("%-10s %14.2f %16.2f %8.2f\n", reverse ? "download" : "upload", direct / 1e9,
                        redirected / 1e9, direct > 0 ? redirected / direct : 0.0);
        }
    } else {
        std::printf("bench_tunRedirectIperf: the tun did not come up\n");
    }

    hxtest::runOnLoop(*io, [&] {
        hub->stop();
        standIn->deInitial();
        input->stop();
        sessions->stop();
    });
    work.reset();
    loop.join();
    io->restart();
    io->run_for(std::chrono::seconds(5));
    hxplatform::netif::setUplinkInterface("");
    iperfServer.reset();
    sc::configure(previous);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(etc, ec);
    return 0;
}
