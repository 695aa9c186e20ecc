// Host overrides resolved by the system resolver inside a namespace whose
// resolv.conf names a dnsmasq in a second namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/config/config_manager_agg.h"
#include "engine/dns/dnsManager.h"
#include "engine/host/domainsModify.h"
#include "engine/host/hostMonitorBase.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/unit/engine/host/hostTestSupport.h"

extern char** environ;

namespace hxtest {
namespace {

using hxproxy::DomainsModify;
using namespace std::chrono_literals;

// Game id handed to DomainsModify, and the id the game config is registered under in the monitor
// test.
constexpr uint32_t kGameId = 4712;

// Keeps the callback that DomainsModify passes to start, so the test can feed it maps of local IP
// to domain name; report does nothing until start has run.
class TestMonitor : public hxproxy::HostMonitorBase {
public:
    bool start(Callback callback) override {
        m_callback = std::move(callback);
        return true;
    }
    void report(const std::map<std::string, std::string>& hosts) {
        if (m_callback) m_callback(hosts);
    }

private:
    Callback m_callback;
};

class DomainsModifyNetnsTest : public NetnsTest {
protected:
    // Order matters: the temp dir must exist before dnsmasq is given pid and log paths inside it,
    // and resolv.conf must be written before startDnsmasq, whose readiness check resolves from the
    // client namespace through it. clearGames leaves no game registered, so the first test runs
    // without a host monitor.
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        char pattern[] = "/tmp/hx-host-netns-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_client = &addNamespace();
        NetNamespace& server = addNamespace();
        VethPair pair = link(*m_client, server);

        // `ip netns exec` bind-mounts files from /etc/netns/<name> over /etc, so programs run that
        // way in the client namespace read this resolv.conf, which points at dnsmasq on the server
        // end of the veth pair.
        m_netnsEtc = "/etc/netns/" + m_client->name();
        std::filesystem::create_directories(m_netnsEtc);
        std::ofstream(m_netnsEtc + "/resolv.conf")
            << "nameserver " << pair.addrB << "\noptions timeout:2 attempts:3\n";
        startDnsmasq(server, pair.addrB);
        m_log = std::make_unique<LogLines>();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
    }

    // The object is stopped before dnsmasq is killed, so its worker does not go on querying a
    // server that is gone; waitpid reaps the spawned process.
    void TearDown() override {
        if (m_object) m_object->stop();
        m_object.reset();
        m_log.reset();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        // m_dnsmasq stays -1 when SetUp was skipped or the spawn failed, so there is nothing to
        // kill.
        if (m_dnsmasq > 0) {
            kill(m_dnsmasq, SIGTERM);
            waitpid(m_dnsmasq, nullptr, 0);
        }
        if (!m_netnsEtc.empty()) std::filesystem::remove_all(m_netnsEtc);
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
        NetnsTest::TearDown();
    }

    // Names under .test are answered from the records below; any other
    // .test name is NXDOMAIN and nothing is forwarded.
    void startDnsmasq(const NetNamespace& server, const std::string& address) {
        // --no-resolv and --no-hosts give dnsmasq no upstream and no hosts file; --local=/test/
        // keeps .test answers local, so the four host records are the only names that resolve.
        std::vector<std::string> args = {"ip",
                                         "netns",
                                         "exec",
                                         server.name(),
                                         "dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--no-poll",
                                         "--bind-interfaces",
                                         "--listen-address=" + address,
                                         "--port=53",
                                         "--user=root",
                                         "--pid-file=" + m_dir + "/dnsmasq.pid",
                                         "--log-facility=" + m_dir + "/dnsmasq.log",
                                         "--local=/test/",
                                         "--host-record=game.test,10.77.0.5",
                                         "--host-record=other.test,10.77.0.6",
                                         "--host-record=last.test,10.77.0.7",
                                         "--host-record=moved.test,10.77.0.9"};
        // argv points into the strings of args, which must outlive the spawn; exec needs the
        // trailing nullptr.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // posix_spawnp finds "ip" on PATH and passes this process's environment through environ.
        ASSERT_EQ(posix_spawnp(&m_dnsmasq, "ip", nullptr, nullptr, argv.data(), environ), 0);
        // Ready once a program in the client namespace resolves through it.
        ASSERT_TRUE(waitUntil([&] {
            // getent ahostsv4 goes through the system resolver, so exit code 0 means game.test
            // came back from dnsmasq.
            return runCommand({"ip", "netns", "exec", m_client->name(), "getent", "ahostsv4", "game.test"})
                       .exitCode == 0;
        })) << "dnsmasq did not answer";
    }

    // `initial` runs on a thread that has joined the client namespace and
    // sees its resolv.conf, as a process started there would; the worker
    // thread it creates inherits both.
    void startInClientNamespace(const std::string& document) {
        rapidjson::Document config = parseJson(document);
        // No Resolver function is given, so the answers checked below must come from dnsmasq
        // through the namespace's resolv.conf. The factory keeps the monitor it makes, so
        // m_monitor stays null unless DomainsModify asks for one.
        m_object = std::make_shared<DomainsModify>(kGameId, DomainsModify::Resolver{}, [this] {
            m_monitor = std::make_shared<TestMonitor>();
            return m_monitor;
        });
        m_client->run([&] {
            // A private mount namespace for this thread keeps the bind mount below off the host's
            // /etc/resolv.conf.
            if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare mount namespace");
            // Making every mount a recursive slave stops mounts made here from propagating back to
            // the parent namespace.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
                throw std::runtime_error("make slave");
            const std::string resolv = m_netnsEtc + "/resolv.conf";
            if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
                throw std::runtime_error("bind resolv.conf");
            m_object->initial(std::make_shared<hxproxy::DnsManager>(), config);
        });
    }

    // True once the local IP maps to the expected tunnel IP; false if waitUntil gives up first.
    bool resolvedTo(const std::string& localIp, const std::string& tunnelIp) {
        return waitUntil([&] { return m_object->getHostLocalIp(localIp) == tunnelIp; });
    }

    std::string m_dir;
    std::string m_netnsEtc;
    NetNamespace* m_client = nullptr;
    pid_t m_dnsmasq = -1;
    std::unique_ptr<LogLines> m_log;
    std::shared_ptr<DomainsModify> m_object;
    std::shared_ptr<TestMonitor> m_monitor;
};

TEST_F(DomainsModifyNetnsTest, DnsCacheDomainsResolveThroughTheNamespaceResolver) {
    // Only well-formed entries count toward the queue: game.test is 1, the 98 fillers bring it to
    // 99, other.test is the 100th, and last.test is the 101st.
    std::vector<std::string> entries = {
        cacheEntry("game.test", {"192.0.2.10", "192.0.2.11"}),
        R"({"domainName":"other.test","localIp":"192.0.2.99"})",  // skipped: not an array
    };
    // The fillers have no host record, so --local=/test/ returns NXDOMAIN for each; each one logs
    // a resolve failure (98 in all) and maps no local IP.
    for (int i = 0; i < 98; ++i)
        entries.push_back(cacheEntry("f" + std::to_string(i) + ".test", {"198.18.0.1"}));
    entries.push_back(cacheEntry("other.test", {"192.0.2.12"}));
    entries.push_back(cacheEntry("last.test", {"192.0.2.13"}));  // the 101st: no room left
    startInClientNamespace(cacheDocument(entries));

    // One error line for the entry whose localIp is a string, and one warning for last.test.
    EXPECT_EQ(m_log->countAt("error", "parseDnsCache localIp not exist"), 1u);
    EXPECT_EQ(m_log->countAt("warning", "domainModify dns out of size."), 1u);

    ASSERT_TRUE(resolvedTo("192.0.2.12", "10.77.0.6"));  // queued last, so all before it are done
    EXPECT_EQ(m_object->getHostLocalIp("192.0.2.10"), "10.77.0.5");
    EXPECT_EQ(m_object->getHostLocalIp("192.0.2.11"), "10.77.0.5");
    EXPECT_EQ(m_object->getHostTunnelIp("10.77.0.5"), "game.test");
    EXPECT_EQ(m_object->getHostTunnelIp("10.77.0.6"), "other.test");
    EXPECT_EQ(m_object->getHostLocalIp("192.0.2.99"), "");
    EXPECT_EQ(m_object->getHostLocalIp("198.18.0.1"), "");
    EXPECT_EQ(m_log->count("resolve domain name failed, without resolved ip,dns:f"), 98u);
    EXPECT_EQ(m_object->getHostLocalIp("192.0.2.13"), "");
    // last.test was never queued, so the worker never asks for it.
    EXPECT_EQ(m_log->count("getHostsByName dns:last.test"), 0u);

    // stop must return well inside 700ms while the worker sits in its wait. Afterwards local IPs
    // map to nothing, but the tunnel IP still maps to its domain.
    const auto before = std::chrono::steady_clock::now();
    m_object->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 700ms);
    EXPECT_EQ(m_object->getHostLocalIp("192.0.2.10"), "");
    EXPECT_EQ(m_object->getHostTunnelIp("10.77.0.5"), "game.test");
}

TEST_F(DomainsModifyNetnsTest, MonitorReportMovesADomainToItsNewAddress) {
    // enableHostMonitor is on for this game id, so initial asks the factory for a monitor.
    ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parseMultiProcessConfig(
        R"({"gameinfo":{"game_id":)" + std::to_string(kGameId) +
        R"(},"client":{"mode":8,"serverid":17,"select_zone_flag":"1"},)"
        R"("server":{"address":"192.0.2.20","port":443},"process_list":["game.exe"],)"
        R"("divert":{"confVersion":"v3","apiVersion":"2","dns":{"servers":[],"defaultOutTag":"tunnel"},)"
        R"("routing":{"defaultOutTag":"tunnel","rules":[]}},)"
        R"("customProfile":{"hxproxy_game_config":{"enableHostMonitor":true}}})"));
    startInClientNamespace(cacheDocument({}));
    ASSERT_NE(m_monitor, nullptr);

    // The report maps a local IP to a domain; the worker resolves moved.test through dnsmasq to
    // 10.77.0.9.
    m_monitor->report({{"198.51.100.1", "moved.test"}});
    ASSERT_TRUE(resolvedTo("198.51.100.1", "10.77.0.9"));
    EXPECT_EQ(m_object->getHostTunnelIp("10.77.0.9"), "moved.test");
    // moved.test is already resolved, so a report with a new local IP maps it at once, with no
    // wait.
    m_monitor->report({{"198.51.100.2", "moved.test"}});
    EXPECT_EQ(m_object->getHostLocalIp("198.51.100.2"), "10.77.0.9");
}

}  // namespace
}  // namespace hxtest
