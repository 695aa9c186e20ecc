// iperf3 both ways through the tun redirect and a LocalTcp output against
// iperf3 over the plain veth pair, in the same run. The client namespace
// brings the engine's tun up; the data-process stand-in rewrites its TCP
// towards a listener on the tun's second address, and every accepted
// connection leaves through the uplink to the iperf3 server.
// Needs root; the namespaces are our own and removed at the end.
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/iperf.h"
#include "bench/support/vethPair.h"
#include "engine/client/inputManager.h"
#include "engine/client/intermediary.h"
#include "engine/client/tunInput.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/control/controlBase.h"
#include "engine/control/controlSessionManager.h"
#include "engine/session/localTcp.h"
#include "platform/netif/netif.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"
#include "tests/support/background.h"
#include "tests/support/netns.h"
#include "tests/support/redirectDataProcess.h"

namespace {

namespace asio = boost::asio;
namespace sc = hxplatform::sysconfig;

constexpr uint32_t kGameId = 7;

// A control session that always reports being connected. It serves each TCP transport request with
// a LocalTcp to `dst` on the engine's loop, and ignores the second endpoint.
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
        // The connect starts on m_io before the transport is returned to the caller.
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
    // Clears stale namespaces, then creates the client and server namespaces joined by the veth
    // pair.
    hxbench::VethNamespaces net("r");
    hxtest::NetNamespace& client = net.client;
    const std::string serverAddress = net.serverAddress();
    // Reached through the tun: no connected route covers it in the client.
    const std::string routedAddress = "198.51.100.20";
    net.server.exec({"ip", "addr", "add", routedAddress + "/32", "dev", net.pair.nameB});
    client.exec({"ip", "route", "add", "default", "via", serverAddress});

    // `ip netns exec` bind-mounts /etc/netns/<name>/resolv.conf. The system-config layer is
    // pointed at this file and a per-run state directory, and `previous` is restored at the end.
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

    // The engine's objects outlive the loop's last completions.
    std::shared_ptr<hxproxy::Intermediary> hub;
    std::shared_ptr<hxproxy::InputManager> input;
    std::shared_ptr<hxtest::RedirectDataProcess> standIn;
    std::shared_ptr<hxproxy::ControlSessionManager> sessions;
    {
        // The iperf3 server lives for this block. It is declared before the loop, so the loop and
        // its drain end first.
        hxtest::Background iperfServer({"ip", "netns", "exec", net.server.name(), "iperf3", "-s"});
        hxbench::waitForIperf(client, serverAddress);

        // Five seconds of drain after stop, for completions left by the engine's tear-down.
        hxbench::NamespaceLoop loop(client, std::chrono::seconds(5));
        const auto& io = loop.io;
        bool up = false;
        loop.run([&] {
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
        // Set after the engine is wired and before any traffic: the client's veth end is the
        // uplink.
        hxplatform::netif::setUplinkInterface(net.pair.nameA);

        if (up) {
            std::printf("iperf3, %s s per run: plain veth against the tun redirect with a LocalTcp output\n",
                        hxbench::kIperfSeconds);
            hxbench::compareIperf(client, {"veth Gbit/s", serverAddress}, {"redirect Gbit/s", routedAddress});
        } else {
            std::printf("bench_tunRedirectIperf: the tun did not come up\n");
        }

        loop.run([&] {
            hub->stop();
            standIn->deInitial();
            input->stop();
            sessions->stop();
        });
    }
    // Once the namespaces' traffic is over, the uplink is cleared and the previous settings are
    // restored. The temporary directories are then removed, with errors ignored through the
    // error_code overload.
    hxplatform::netif::setUplinkInterface("");
    sc::configure(previous);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(etc, ec);
    return 0;
}
