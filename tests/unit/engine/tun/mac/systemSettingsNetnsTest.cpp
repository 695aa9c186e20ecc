// The system settings against a real network namespace: iproute2 behind the
// program table, DNS settings applied to the namespace's resolv.conf and
// restored after a crash, proxy settings set and put back.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/tun/mac/action.h"
#include "engine/tun/mac/macDns.h"
#include "engine/tun/mac/macDnsWatchdog.h"
#include "engine/tun/mac/macGwInfo.h"
#include "engine/tun/mac/macProxy.h"
#include "engine/tun/mac/process.h"
#include "platform/sysconfig/resolvConf.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace hxproxy {
namespace {

using CF::Array;
using CF::Dict;
using CF::Value;
namespace sc = hxplatform::sysconfig;

// The namespace's resolv.conf as each test starts. Restores are compared with it byte for byte,
// and its comment, search and options lines show that a full-mode change replaces only the
// nameserver lines.
const std::string kOriginalResolv =
    "# test resolver\nnameserver 192.0.2.1\nsearch home.example\noptions ndots:2\n";

// The result of readFile is ignored, so a failed read only shows up as a mismatch in the caller's
// comparison.
std::string readAll(const std::string& path) {
    std::string s;
    sc::readFile(path, s);
    return s;
}

// Each test gets a client and a gateway namespace joined by a veth pair, with the client's default
// route through the gateway, so pair.nameA is the link the DNS code takes as primary and the store
// keys below are built from it. For the test, the store points at a temporary state directory and
// at the client's resolv.conf, and it is put back afterwards.
class SystemSettingsNetns : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // When the base skips the test, no namespace exists, so nothing after this may run; dir
        // then stays empty, and TearDown checks for that.
        if (IsSkipped()) return;
        client = &addNamespace();
        gateway = &addNamespace();
        pair = link(*client, *gateway);
        client->exec({"ip", "route", "add", "default", "via", pair.addrB});
        char tmpl[] = "/tmp/hxsys-XXXXXX";
        dir = mkdtemp(tmpl);
        // `ip netns exec` bind-mounts files from /etc/netns/<name> over /etc, so the resolv.conf
        // written here is the /etc/resolv.conf that programs in the client namespace read.
        netnsEtc = "/etc/netns/" + client->name();
        std::filesystem::create_directories(netnsEtc);
        resolv = netnsEtc + "/resolv.conf";
        ASSERT_TRUE(sc::writeFileAtomically(resolv, kOriginalResolv, 0644));
        // configure changes process-wide settings, so the earlier ones are kept for TearDown to
        // put back before the next test.
        previous = sc::currentSettings();
        sc::configure({dir + "/state", resolv});
    }
    void TearDown() override {
        // An empty dir means SetUp stopped early and never called configure, so there is nothing
        // of this fixture to undo.
        if (!dir.empty()) {
            sc::configure(previous);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            std::filesystem::remove_all(netnsEtc, ec);
        }
        NetnsTest::TearDown();
    }
    // The settings a full-mode run applies over the primary service.
    static MacDNS::Config fullMode(const std::string& server) {
        // With redirect_dns set this is full mode, which rewrites the primary service's DNS and
        // resolv.conf; split mode, with it cleared, only publishes the program's own service.
        MacDNS::Config config;
        config.redirect_dns = true;
        config.dns_servers.emplace_back(server);
        return config;
    }
    // A run that applied `server` and was killed before it could put anything back.
    void applyInAKilledRun(const std::string& server) {
        // The marker is removed first so that one left by an earlier call cannot satisfy the wait
        // below before the new tool has applied anything.
        const std::string marker = dir + "/applied";
        ::unlink(marker.c_str());
        // The tool runs inside the client namespace with the test's state directory and
        // resolv.conf, and creates the marker once its settings are in place.
        pid_t pid = spawn_process("/usr/bin/env",
                                  {"/usr/bin/env", "ip", "netns", "exec", client->name(), HX_DNS_APPLY_TOOL,
                                   dir + "/state", resolv, marker, "full", server},
                                  nullptr, nullptr);
        ASSERT_GT(pid, 0);
        // This is EXPECT rather than ASSERT, so the process is still killed and reaped if the
        // marker never appears.
        EXPECT_TRUE(hxtest::waitFor([&] { return access(marker.c_str(), F_OK) == 0; }))
            << "the tool did not apply the settings";
        // SIGKILL cannot be caught, so the run gets no chance to undo its settings; waitpid reaps
        // it before any reset starts.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    // Applies `server` in a run that is killed (then the next run's reset) or that
    // stops itself (its own reset); `meanwhile` runs between the two.
    void applyThenReset(bool killed, const std::string& server, const std::function<void()>& meanwhile) {
        // In the killed case `run` never applies anything and the reset comes from a fresh MacDNS,
        // which can only work from what the killed run left in the store and the state directory;
        // otherwise the same object that applied also resets.
        MacDNS run;
        if (killed)
            applyInAKilledRun(server);
        else
            client->run([&] { EXPECT_TRUE(run.setdns(fullMode(server))); });
        // Proves the change reached the file before `meanwhile`, so a later match with the
        // original cannot come from a change that never happened.
        ASSERT_NE(readAll(resolv).find("nameserver " + server), std::string::npos);
        meanwhile();
        MacDNS next;
        client->run([&] { EXPECT_TRUE((killed ? next : run).resetdns()); });
    }
    // Returns an empty Dict both for a missing key and for a value that is not a dictionary, so
    // comparing with Dict{} does not tell them apart; storeHas does.
    Dict storeValue(const std::string& key) {
        auto v = sc::DynamicStore("test").copyValue(key);
        return v && v->isDict() ? v->dict() : Dict{};
    }
    bool storeHas(const std::string& key) { return sc::DynamicStore("test").copyValue(key).has_value(); }

    hxtest::NetNamespace* client = nullptr;
    hxtest::NetNamespace* gateway = nullptr;
    hxtest::VethPair pair;
    std::string dir, netnsEtc, resolv;
    sc::StoreSettings previous;
};

// The commands are written in ifconfig/route form and run as Command actions inside the client
// namespace, and the checks read the result back with ip, so they pass only if each command became
// the matching iproute2 change.
TEST_F(SystemSettingsNetns, ProgramTableDrivesIproute2) {
    client->exec({"ip", "link", "add", "dum0", "type", "veth", "peer", "name", "dum1"});
    client->exec({"ip", "link", "set", "dum1", "up"});
    std::ostringstream log;
    client->run([&] {
        ActionList list;
        auto add = [&list](std::vector<std::string> argv) {
            list.add(RCPtr<Action>(new Command(std::move(argv))));
        };
        add({"/sbin/ifconfig", "dum0", "10.77.0.2", "10.77.0.1", "netmask", "255.255.255.0", "mtu", "1400",
             "up"});
        add({"/sbin/route", "add", "-net", "198.51.100.0", "-netmask", "255.255.255.0", "10.77.0.1"});
        add({"/sbin/route", "add", "-net", "203.0.113.0", "-netmask", "255.255.255.0", "-iface", "dum0", ""});
        add({"/sbin/ifconfig", "dum0", "alias", "10.78.0.1", "netmask", "255.255.0.0"});
        // The log is printed with the address check so that a failed step can be seen.
        list.execute(log);
    });
    std::string addrs = client->exec({"ip", "-4", "addr", "show", "dev", "dum0"});
    EXPECT_NE(addrs.find("10.77.0.2/24"), std::string::npos) << addrs << log.str();
    EXPECT_NE(addrs.find("10.78.0.1/16"), std::string::npos) << addrs;
    EXPECT_NE(client->exec({"ip", "link", "show", "dum0"}).find("mtu 1400"), std::string::npos);
    std::string routes = client->exec({"ip", "-4", "route"});
    EXPECT_NE(routes.find("198.51.100.0/24 via 10.77.0.1 dev dum0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("203.0.113.0/24 dev dum0"), std::string::npos) << routes;

    client->run([&] {
        RedirectPipe::InOut io;
        std::vector<std::string> del = {"/sbin/route", "delete",        "-net",     "198.51.100.0",
                                        "-netmask",    "255.255.255.0", "10.77.0.1"};
        // COMBINE_OUT_ERR merges the command's error output into io.out, which is printed on
        // failure and is searched for "unsupported" below.
        EXPECT_EQ(system_cmd(del[0], del, nullptr, io, RedirectPipe::COMBINE_OUT_ERR), 0) << io.out;
        // A failing step's own status comes back: the last step's, and a first
        // one's, which stops the steps after it.
        EXPECT_EQ(system_cmd(del[0], del, nullptr, io, RedirectPipe::COMBINE_OUT_ERR), 2) << io.out;
        std::vector<std::string> missing = {"/sbin/ifconfig", "nodev0", "10.79.0.2", "10.79.0.1", "netmask",
                                            "255.255.255.0",  "mtu",    "1400",      "up"};
        EXPECT_EQ(system_cmd(missing[0], missing, nullptr, io, RedirectPipe::COMBINE_OUT_ERR), 1) << io.out;
        std::vector<std::string> bad = {"/sbin/route", "frobnicate"};
        EXPECT_EQ(system_cmd(bad[0], bad, nullptr, io, RedirectPipe::COMBINE_OUT_ERR), 64);
        EXPECT_NE(io.out.find("unsupported"), std::string::npos);
    });
    // The first delete removed the route, and the failing second one left the table as it was.
    EXPECT_EQ(client->exec({"ip", "-4", "route"}).find("198.51.100.0/24"), std::string::npos);
}

// MacGWInfo is built inside the client namespace, where the only default route goes through
// pair.addrB on pair.nameA; there is no IPv6 default route, so the IPv6 side stays empty.
TEST_F(SystemSettingsNetns, GatewayInfoFromTheDefaultRoute) {
    client->run([&] {
        MacGWInfo info;
        EXPECT_EQ(info.ipv4.iface, pair.nameA);
        EXPECT_EQ(info.ipv4.router.to_string(), pair.addrB);
        EXPECT_TRUE(info.ipv6.iface.empty());
        EXPECT_TRUE(info.ipv6.router.unspecified());
    });
}

// The tool is started inline rather than through applyInAKilledRun because the applied state is
// inspected while the tool is still alive.
TEST_F(SystemSettingsNetns, FullModeIsRestoredAfterACrash) {
    const std::string marker = dir + "/applied";
    pid_t pid = spawn_process("/usr/bin/env",
                              {"/usr/bin/env", "ip", "netns", "exec", client->name(), HX_DNS_APPLY_TOOL,
                               dir + "/state", resolv, marker, "full", "10.234.1.2"},
                              nullptr, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(hxtest::waitFor([&] { return access(marker.c_str(), F_OK) == 0; }))
        << "the tool did not apply the settings";

    std::string applied = readAll(resolv);
    EXPECT_EQ(applied, "# test resolver\nnameserver 10.234.1.2\nsearch home.example\noptions ndots:2\n");
    EXPECT_EQ(client->exec({"cat", "/etc/resolv.conf"}), applied);  // what programs in the namespace see
    // The primary service's setup key is named after the interface that the default route uses.
    const std::string setupKey = "Setup:/Network/Service/" + pair.nameA + "/DNS";
    Dict setup = storeValue(setupKey);
    EXPECT_EQ(setup.at("ServerAddresses"), Value(Array{Value("10.234.1.2")}));
    EXPECT_EQ(setup.at("SearchOrder"), Value(5000));
    // The saved original of the server list is this delete marker rather than an address list, and
    // after the reset the setup value is empty, so the reset removes the servers instead of
    // writing old ones back.
    EXPECT_EQ(setup.at("zidodIrazazeOrigServerAddresses"), Value("zidodIrazazeDeleteValue"));
    // The Info key records which service was changed; the reset after the default route has moved
    // relies on it to find that service again.
    EXPECT_EQ(storeValue("State:/Network/Service/zidodIrazaze/Info"),
              (Dict{{"PrimaryService", Value(pair.nameA)}}));

    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);

    // The next run finds the saved values in the store and puts everything back.
    client->run([&] { EXPECT_TRUE(MacDNS().resetdns()); });
    // The next run finds the saved original in the state directory, writes it back, and then
    // removes it along with the store values.
    EXPECT_EQ(readAll(resolv), kOriginalResolv);
    EXPECT_EQ(storeValue(setupKey), Dict{});
    EXPECT_FALSE(storeHas("State:/Network/Service/zidodIrazaze/Info"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/state/resolv.conf.orig"));
    // A second reset finds no saved state and reports false.
    client->run([&] { EXPECT_FALSE(MacDNS().resetdns()); });  // nothing left to undo
}

// The network rewrote resolv.conf after the run changed it (a new lease, a
// reconnect): the reset at the next start after a crash, and the run's own
// at its stop, leave the file as the network wrote it; the run's saved values
// go from the store all the same.
TEST_F(SystemSettingsNetns, AResolvConfTheNetworkRewroteIsLeftAsTheNetworkWroteIt) {
    const std::string renewed = "# the new network\nnameserver 198.51.100.7\n";
    const std::string setupKey = "Setup:/Network/Service/" + pair.nameA + "/DNS";
    // Both paths are checked: true uses the tool and a fresh MacDNS for the reset, while false
    // lets the same object reset at its stop.
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "after a crash" : "at the run's stop");
        // Each pass starts from the original file because the previous pass left the renewed one.
        ASSERT_TRUE(sc::writeFileAtomically(resolv, kOriginalResolv, 0644));
        applyThenReset(killed, "10.234.1.2",
                       [&] { ASSERT_TRUE(sc::writeFileAtomically(resolv, renewed, 0644)); });
        // The reset leaves the rewritten file untouched and drops the saved original, yet it still
        // removes the run's store values.
        EXPECT_EQ(readAll(resolv), renewed);
        EXPECT_EQ(storeValue(setupKey), Dict{});
        EXPECT_FALSE(storeHas("State:/Network/Service/zidodIrazaze/Info"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/state/resolv.conf.orig"));
    }
}

// The default route moved to another link after the run changed the DNS of
// the first: the reset puts back the service the run changed, and with it
// resolv.conf, whether the run was killed or stops itself.
TEST_F(SystemSettingsNetns, TheChangedServiceIsRestoredAfterTheDefaultRouteMoved) {
    // A second veth pair between the same namespaces gives the default route somewhere else to go.
    const auto second = link(*client, *gateway);
    const std::string setupKey = "Setup:/Network/Service/" + pair.nameA + "/DNS";
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "after a crash" : "at the run's stop");
        // Each pass puts the default route back on the first link because the previous pass moved
        // it.
        client->exec({"ip", "route", "replace", "default", "via", pair.addrB});
        ASSERT_TRUE(sc::writeFileAtomically(resolv, kOriginalResolv, 0644));
        applyThenReset(killed, "10.234.1.2", [&] {
            // From here on the primary service is the second link, not the one the run changed.
            client->exec({"ip", "route", "replace", "default", "via", second.addrB});
        });
        // The restore still reaches the first link's setup key, and the resolv.conf changed with
        // it, through the service recorded in the Info key.
        EXPECT_EQ(readAll(resolv), kOriginalResolv);
        EXPECT_EQ(storeValue(setupKey), Dict{});
        EXPECT_FALSE(storeHas("State:/Network/Service/zidodIrazaze/Info"));
        client->run([&] { EXPECT_FALSE(MacDNS().resetdns()); });  // nothing left to undo
    }
}

// In split mode the servers go only under the program's own State key, with the search domains as
// match domains; the reset removes both of the program's own keys and never touches resolv.conf.
TEST_F(SystemSettingsNetns, SplitModePublishesOwnServiceOnly) {
    client->run([&] {
        MacDNS dns;
        MacDNS::Config config;
        config.redirect_dns = false;
        config.dns_servers.emplace_back("10.234.1.2");
        config.search_domains.emplace_back("corp.example");
        EXPECT_TRUE(dns.setdns(config));
        // setdns returns whether anything changed, so the same config a second time gives false.
        EXPECT_FALSE(dns.setdns(config));  // the same again changes nothing
    });
    Dict own = storeValue("State:/Network/Service/zidodIrazaze/DNS");
    EXPECT_EQ(own, (Dict{{"ServerAddresses", Value(Array{Value("10.234.1.2")})},
                         {"SupplementalMatchDomains", Value(Array{Value("corp.example")})},
                         {"SupplementalMatchDomainsNoSearch", Value(1)}}));
    EXPECT_EQ(readAll(resolv), kOriginalResolv);  // the primary service is untouched
    client->run([&] { EXPECT_TRUE(MacDNS().resetdns()); });
    EXPECT_FALSE(storeHas("State:/Network/Service/zidodIrazaze/DNS"));
    EXPECT_FALSE(storeHas("State:/Network/Service/zidodIrazaze/Info"));
    EXPECT_EQ(readAll(resolv), kOriginalResolv);
}

TEST_F(SystemSettingsNetns, NoPrimaryServiceIsAnError) {
    // Without a default route there is no primary service for full mode to change.
    client->exec({"ip", "route", "del", "default"});
    client->run([&] {
        MacDNS dns;
        MacDNS::Config config;
        config.redirect_dns = true;
        try {
            // Its result is ignored because it is expected to throw before returning.
            dns.setdns(config);
            ADD_FAILURE() << "expected macdns_error";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "macdns_error: no primary service");
        }
        // Since nothing was applied, the reset has nothing to undo and returns false.
        EXPECT_FALSE(dns.resetdns());
    });
}

// add_actions fills create with the actions that apply the config and destroy with those that undo
// it; run in the namespace, they must change resolv.conf and then bring it back byte for byte.
TEST_F(SystemSettingsNetns, WatchdogActionsApplyAndReset) {
    ActionList create, destroy;
    MacDNS::Config::Ptr config(new MacDNS::Config());
    config->redirect_dns = true;
    config->dns_servers.emplace_back("10.234.1.2");
    MacDNSWatchdog::add_actions(config, MacDNSWatchdog::FLUSH_RECONFIG, create, destroy);
    // The action's text form shows the config's fields: the one server, and empty DOM and ADS
    // values because none were set.
    EXPECT_EQ(create[0]->to_string(), "MacDNSAction: FLAGS=F RD=1 SO=5000 DNS=10.234.1.2 DOM= ADS=");
    std::ostringstream log;
    client->run([&] { create.execute(log); });
    EXPECT_NE(readAll(resolv).find("nameserver 10.234.1.2"), std::string::npos);
    destroy.enable_destroy(true);
    client->run([&] { destroy.destroy(log); });
    // The log is printed on failure to show what the destroy steps did.
    EXPECT_EQ(readAll(resolv), kOriginalResolv) << log.str();
}

TEST_F(SystemSettingsNetns, WatchdogReappliesAfterAnOutsideChange) {
    MacDNS::Config::Ptr config(new MacDNS::Config());
    config->redirect_dns = true;
    config->dns_servers.emplace_back("10.234.1.2");
    MacDNSWatchdog::Ptr watchdog(new MacDNSWatchdog());
    // A short push delay lets the watchdog's reapply land well within waitFor's wait.
    watchdog->setPushDelay(std::chrono::milliseconds(20));
    const std::string setupKey = "Setup:/Network/Service/" + pair.nameA + "/DNS";
    // With ENABLE_WATCHDOG, a watchdog keeps running after the config is applied, and the next
    // check confirms it.
    client->run([&] { EXPECT_TRUE(watchdog->setdns(config, MacDNSWatchdog::ENABLE_WATCHDOG)); });
    EXPECT_TRUE(watchdog->watchdogRunning());

    // Another program puts its own server back; the watchdog wins again.
    Dict other = storeValue(setupKey);
    other["ServerAddresses"] = Value(Array{Value("192.0.2.99")});
    client->run([&] { sc::DynamicStore("other").setValue(setupKey, other); });
    EXPECT_TRUE(hxtest::waitFor(
        [&] { return storeValue(setupKey).at("ServerAddresses") == Value(Array{Value("10.234.1.2")}); }));

    // A null config with the watchdog flag removes the settings and stops the watchdog, and
    // resolv.conf is restored with them.
    client->run(
        [&] { EXPECT_TRUE(watchdog->setdns(MacDNS::Config::Ptr(), MacDNSWatchdog::ENABLE_WATCHDOG)); });
    EXPECT_FALSE(watchdog->watchdogRunning());
    EXPECT_EQ(readAll(resolv), kOriginalResolv);
}

TEST_F(SystemSettingsNetns, ProxySettingsSetAndPutBack) {
    const std::string key = "Setup:/Network/Service/" + pair.nameA + "/Proxies";
    // The Proxies key is given a prior value so that the put-back can be compared with something
    // non-empty.
    sc::DynamicStore("test").setValue(key, Dict{{"HTTPEnable", Value(0)}});
    MacProxySettings proxy("http://pac.test/proxy.pac");
    // false applies the PAC URL; true, below, puts back what was there before.
    client->run([&] { proxy.set_proxy(false); });
    Dict set = storeValue(key);
    EXPECT_EQ(set.at("ProxyAutoConfigEnable"), Value(1));
    EXPECT_EQ(set.at("ProxyAutoConfigURLString"), Value("http://pac.test/proxy.pac"));
    client->run([&] { proxy.set_proxy(false); });
    EXPECT_EQ(storeValue(key), set);  // applying twice keeps the first backups
    client->run([&] { proxy.set_proxy(true); });
    // The put-back leaves exactly the prior value, so the PAC keys added by set_proxy(false) are
    // gone.
    EXPECT_EQ(storeValue(key), (Dict{{"HTTPEnable", Value(0)}}));

    MacProxySettings none("");
    none.set_proxy(false);  // no URL: the store is not even read
    EXPECT_EQ(storeValue(key), (Dict{{"HTTPEnable", Value(0)}}));
}

}  // namespace
}  // namespace hxproxy
