// The sharing mode (start-document mode 17) inside a test namespace: a signed
// in session starts the LAN-sharing manager and its tun input, the device
// comes up with the sharing option text and carries no packets, the LAN side
// opens once, and the stop leaves the namespace and the manager as before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/client/inputManager.h"
#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/publicDns.h"
#include "engine/config/config_manager_agg.h"
#include "engine/hotspot/hotspotInput.h"
#include "engine/hotspot/hotspotManager.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/controlEvents.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/twoNamespaces.h"
#include "tests/unit/engine/client/clientTestSupport.h"

namespace {

using namespace std::chrono_literals;
using hxproxy::socks5Client;
namespace sc = hxplatform::sysconfig;

// Resolver file written before each test. While sharing runs, the comment line stays and the
// nameserver line is replaced. After the stop, the snapshot must show exactly this text again.
const std::string kOriginalResolv = "# test resolver\nnameserver 192.0.2.1\n";

// Reports the tun's set-up to the front as the relay's control session does.
class TunReportingSession : public hxtest::TestControlSession {
public:
    // m_front keeps the delegator handed to the control session, so tun reports can be raised on
    // it later from the overrides below.
    TunReportingSession(hxproxy::clientSessionDelegator* delegator, boost::asio::io_context& io,
                        uint32_t mode, uint32_t gameId)
        : TestControlSession(delegator, io, mode, gameId, true), m_front(delegator) {}
    void tunConnected(const hxproxy::BufferPtr&) override { hxproxy::controlEvents::tunConnected(m_front); }
    // Forwards the tun's error report to the front with the full errno table. The failing set-up
    // test then finds the tun's own errno and text inside the CONFIG_VPN_FAILED message.
    void tunError(const hxproxy::BufferPtr& report) override {
        hxproxy::controlEvents::tunError(m_front, report, hxproxy::controlEvents::ErrnoTable::full);
    }

private:
    hxproxy::clientSessionDelegator* m_front;
};

class HotspotNetns : public hxtest::TwoNamespaceTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A skipped base set-up returns before dir is assigned, and TearDown relies on an empty
        // dir to skip restoring the settings.
        if (IsSkipped()) return;
        makeNetwork();
        // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable
        // array rather than a string literal.
        char tmpl[] = "/tmp/hxhotspot-XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_TRUE(sc::writeFileAtomically(resolv, kOriginalResolv, 0644));
        // The current sysconfig settings are saved before the state directory and resolver path
        // are pointed into the temporary directory. TearDown reconfigures with them.
        previous = sc::currentSettings();
        sc::configure({dir + "/state", resolv});
        hxproxy::ConfigManagerAgg::instance()->setStateDirectory(dir);
        // Client configuration is a process-wide instance, so it is reset here and again in
        // TearDown to keep one test's settings out of the next.
        hxproxy::ClientConfigure::instance()->reset();
    }
    void TearDown() override {
        if (!dir.empty()) {
            sc::configure(previous);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        hxproxy::ClientConfigure::instance()->reset();
        TwoNamespaceTest::TearDown();
    }
    static std::string readFile(const std::string& path) {
        std::string s;
        sc::readFile(path, s);
        return s;
    }
    // Addresses, routes and resolver file of the namespace in one string. Equal snapshots before
    // and after a run show the stop undid every change the sharing device made.
    std::string snapshot() { return ns->exec({"ip", "addr"}) + ns->exec({"ip", "route"}) + readFile(resolv); }

    // An engine client reporting to `recorder`, its management socket in dir.
    std::shared_ptr<socks5Client> newClient(hxtest::EventRecorder& recorder) {
        auto client = std::make_shared<socks5Client>(recorder.callback());
        client->initial(hxtest::ProcessLogCapture::instance().callback());
        client->setDohHost("localhost");
        // The management socket lives in the temporary directory, so TearDown's remove_all takes
        // it away with everything else.
        client->setManagementSocketPath(dir + "/management.sock");
        return client;
    }

    std::string dir;
    sc::StoreSettings previous;
};

TEST_F(HotspotNetns, SharingTunComesUpCarriesNothingAndTheStopRestoresEverything) {
    const std::string before = snapshot();
    hxtest::EventRecorder recorder;
    auto client = newClient(recorder);
    std::shared_ptr<hxtest::TestControlSession> session;
    // The factory stores the session it builds so the test holds a reference to it. Its captures
    // are by reference, so it must not be called after this test body ends.
    client->setControlFactory([&](hxproxy::clientSessionDelegator* d, const socks5Client::IoContextPtr& io,
                                  proxyModeType mode, uint32_t gameId,
                                  const std::shared_ptr<hxproxy::AccNodeE>&) {
        session = std::make_shared<hxtest::TestControlSession>(d, *io, mode, gameId, true);
        return session;
    });
    // The tun settings at their defaults.
    std::string document = hxtest::clientStartDocument(7, 17);
    const std::string tun = R"("tunIp": "10.20.0.2", "tunMask": "255.255.0.0",)";
    document.erase(document.find(tun), tun.size());

    std::promise<bool> result;
    // start blocks until stop, so it runs on its own thread. That thread enters the test namespace
    // so the tun, its address and routes are made there, and the promise carries start's return
    // value back.
    std::thread engine([&] {
        hxtest::NetNamespace::Enter inside(*ns);
        result.set_value(client->start(document, nullptr, nullptr));
    });
    auto finished = result.get_future();
    auto onLoop = [&](const std::function<void()>& fn) { hxtest::runOnLoop(*client->getIoContext(), fn); };
    // The checks below need the data process already started, so the test first waits for the
    // CONNECTING event.
    ASSERT_TRUE(recorder.waitFor("CONNECTING"));

    std::shared_ptr<hxproxy::HotspotManager> manager;
    // Inspection runs on the engine's own loop so it does not race the engine thread. An ASSERT
    // inside the lambda only leaves the lambda, hence manager is checked again afterwards.
    onLoop([&] {
        ASSERT_TRUE(client->isDataProcessStarted());
        manager = std::dynamic_pointer_cast<hxproxy::HotspotManager>(client->getDataProcessDelegator());
        ASSERT_TRUE(manager);
        EXPECT_EQ(manager->getModeType(), 18u);
        EXPECT_TRUE(manager->hasSettings());
        ASSERT_TRUE(client->getInputManager());
        EXPECT_TRUE(std::dynamic_pointer_cast<hxproxy::HotspotInput>(client->getInputManager()->getInput()));
    });
    ASSERT_TRUE(manager);
    // The device comes up on its own time; the LAN side opens once.
    uint32_t starts = 0;
    // Polls startCount on the loop every 50 ms for at most 10 s. The wait ends at the first start,
    // and exactly one start is expected.
    hxtest::waitOnLoop(
        *client->getIoContext(),
        [&] {
            starts = manager->startCount();
            return starts != 0;
        },
        10s, 50ms);
    EXPECT_EQ(starts, 1u);


    const std::string addr = ns->exec({"ip", "-4", "addr", "show", "dev", "utun0"});
    EXPECT_NE(addr.find("inet 10.10.10.2/24"), std::string::npos) << addr;
    // The resolver keeps its comment line, and its single nameserver is replaced by the domestic
    // public DNS followed by the overseas one.
    EXPECT_EQ(readFile(resolv), "# test resolver\nnameserver " + std::string(hxproxy::kDomesticPublicDns) +
                                    "\nnameserver " + hxproxy::kOverseasPublicDns + "\n");
    EXPECT_EQ(client->getConnectInfo().vip4, "10.10.10.2");

    // A ping routed into the device reaches nothing.
    ns->exec({"ip", "route", "add", "203.0.113.9/32", "dev", "utun0"});
    // One echo request with id 0x6161 and payload "lan" goes into the device, and no reply is
    // expected. Link statistics are taken before the route is removed so they print if the final
    // snapshot differs.
    EXPECT_FALSE(hxtest::pingOnce(*ns, "203.0.113.9", 0x6161, {'l', 'a', 'n'}));
    const std::string stats = ns->exec({"ip", "-s", "link", "show", "dev", "utun0"});
    ns->exec({"ip", "route", "del", "203.0.113.9/32", "dev", "utun0"});
    // The ping left no LAN session in the manager.
    onLoop([&] { EXPECT_EQ(manager->sessionCount(), 0u); });

    client->stop();
    // Stop makes start return. The wait is bounded to 60 s so a hung engine fails the test instead
    // of blocking it, and the thread is joined before its result is read.
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
    engine.join();
    EXPECT_TRUE(finished.get());
    // After the stop the manager holds no timers, settings, packet filter or sessions, and the
    // protocol filter's BT action is back to an empty string.
    EXPECT_TRUE(manager->isDeInitialized());
    EXPECT_FALSE(manager->hasScanTimer());
    EXPECT_FALSE(manager->hasNsCheckTimer());
    EXPECT_FALSE(manager->hasSettings());
    EXPECT_FALSE(manager->hasPacketFilter());
    EXPECT_EQ(manager->sessionCount(), 0u);
    EXPECT_EQ(hxproxy::ProtocolFilter::instance()->getAction("BT"), "");
    EXPECT_EQ(snapshot(), before) << stats;
}

// A sharing tun whose set-up fails (here a mask the device cannot take):
// the front hears of it with the set-up's code instead of waiting for a
// "CONNECTED" that never comes, the LAN side stays closed and the stop
// leaves the namespace as it was.
TEST_F(HotspotNetns, AFailedSharingTunSetUpReachesTheFront) {
    const std::string before = snapshot();
    hxtest::EventRecorder recorder;
    auto client = newClient(recorder);
    // TunReportingSession, not the plain test session, so the tun's failure is forwarded to the
    // front.
    std::shared_ptr<TunReportingSession> session;
    client->setControlFactory([&](hxproxy::clientSessionDelegator* d, const socks5Client::IoContextPtr& io,
                                  proxyModeType mode, uint32_t gameId,
                                  const std::shared_ptr<hxproxy::AccNodeE>&) {
        session = std::make_shared<TunReportingSession>(d, *io, mode, gameId);
        return session;
    });
    std::string document = hxtest::clientStartDocument(7, 17);
    const std::string mask = R"("tunMask": "255.255.0.0")";
    document.replace(document.find(mask), mask.size(), R"("tunMask": "255.0.255.0")");

    std::promise<bool> result;
    std::thread engine([&] {
        hxtest::NetNamespace::Enter inside(*ns);
        result.set_value(client->start(document, nullptr, nullptr));
    });
    auto finished = result.get_future();
    // Waits up to 30 s for one CONFIG_VPN_FAILED. The report's contents are read only when it
    // came, so a missing report fails once instead of crashing.
    const bool failed = recorder.waitFor("CONFIG_VPN_FAILED", 1, 30s);
    EXPECT_TRUE(failed);
    if (failed) {
        // Exactly one report is expected, with code 201009. Its message must hold the tun's errno
        // 17 and its own text.
        const auto reports = recorder.named("CONFIG_VPN_FAILED");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, 201009u);
        // The tun client's own code and text, as the tun input reports them.
        EXPECT_NE(reports[0].message.find("\"errno\":17,"), std::string::npos) << reports[0].message;
        EXPECT_NE(reports[0].message.find("malformed netmask"), std::string::npos) << reports[0].message;
    }
    EXPECT_TRUE(recorder.named("CONNECTED").empty());
    hxtest::runOnLoop(*client->getIoContext(), [&] {
        auto manager = std::dynamic_pointer_cast<hxproxy::HotspotManager>(client->getDataProcessDelegator());
        ASSERT_TRUE(manager);
        // The LAN side never opened: with the set-up failed, startCount stays 0.
        EXPECT_EQ(manager->startCount(), 0u);
    });

    client->stop();
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
    engine.join();
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
