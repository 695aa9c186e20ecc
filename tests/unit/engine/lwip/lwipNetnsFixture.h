// The stack behind a real tun device: `ns` runs the engine's input and the
// manager (its tun device and routes), `peer` is a server namespace joined by
// a veth pair; the engine's loop runs inside `ns`.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/client/inputManager.h"
#include "engine/client/intermediary.h"
#include "engine/client/tunInput.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"
#include "tests/support/netns.h"
#include "tests/support/runOnLoop.h"
#include "tests/unit/engine/client/clientTestSupport.h"

namespace hxtest {

namespace sc = hxplatform::sysconfig;

constexpr uint32_t kLwipGameId = 7;

class LwipNetnsTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->init(hxtest::ProcessLogCapture::instance().callback());
        log->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
        ns = &addNamespace();
        peer = &addNamespace();
        for (auto* n : {ns, peer}) {
            n->sysctl("net.ipv6.conf.all.disable_ipv6", "1");
            n->sysctl("net.ipv6.conf.default.disable_ipv6", "1");
        }
        pair = link(*ns, *peer);
        ns->exec({"ip", "route", "add", "default", "via", pair.addrB});
        char tmpl[] = "/tmp/hxlwipnetns-XXXXXX";
        dir = mkdtemp(tmpl);
        netnsEtc = "/etc/netns/" + ns->name();
        std::filesystem::create_directories(netnsEtc);
        resolv = netnsEtc + "/resolv.conf";
        ASSERT_TRUE(sc::writeFileAtomically(resolv, "nameserver 192.0.2.1\n", 0644));
        previous = sc::currentSettings();
        sc::configure({dir + "/state", resolv});
        hxproxy::ConfigManagerAgg::instance()->setStateDirectory(dir);
        hxproxy::ClientConfigure::instance()->reset();
        hxproxy::TunInput::setShareSettings({});
        // TCP stays in lwIP unless a test asks for the tun redirect.
        hxproxy::ClientConfigure::instance()->m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";

        io = boost::make_shared<boost::asio::io_context>();
        loop = std::thread([this] {
            hxtest::NetNamespace::Enter inside(*ns);
            auto work = boost::asio::make_work_guard(*io);
            io->run();
        });
    }
    void TearDown() override {
        if (loop.joinable()) {
            io->stop();
            loop.join();
            // The stop queued completions (cancelled reads and timers) that
            // hold the stack's objects, which hold the loop: run them, or the
            // cycle outlives the test.
            lwip.reset();
            input.reset();
            hub.reset();
            io->restart();
            io->poll();
        }
        if (!dir.empty()) {
            sc::configure(previous);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            std::filesystem::remove_all(netnsEtc, ec);
        }
        hxproxy::ClientConfigure::instance()->reset();
        hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
        NetnsTest::TearDown();
    }
    void onLoop(const std::function<void()>& fn) { hxtest::runOnLoop(*io, fn); }

    // The engine's input (the tun device in `ns`) in proxy `mode`,
    // `hubToUse` and a manager for the game, joined as a run joins them. A
    // test may pass its own intermediary to decide the outputs of new flows.
    // In a VPN mode the manager's host check classifies the device's packets.
    void startStack(std::shared_ptr<hxproxy::Intermediary> hubToUse, uint32_t mode = 0) {
        hub = std::move(hubToUse);
        onLoop([&] {
            input = std::make_shared<hxproxy::InputManager>(mode, kLwipGameId);
            lwip = std::make_shared<hxproxy::LwipManager>(io);
            if (mode != 0) {
                std::weak_ptr<hxproxy::LwipManager> weak = lwip;
                input->setClassifier([weak](const uint8_t* data, uint32_t length) {
                    auto held = weak.lock();
                    return held ? held->checkDataHost(data, length) : std::string();
                });
            }
            input->setIntermediary(hub);
            hub->setInputManager(input);
            hub->setDataProcessDelegator(lwip);
            lwip->setIntermediary(hub);
            ASSERT_TRUE(input->initial(io, kLwipGameId));
            lwip->initial(kLwipGameId);
            EXPECT_TRUE(lwip->isInitialized());
        });
    }
    void stopStack() {
        onLoop([&] {
            if (lwip) lwip->deInitial();
            if (hub) hub->stop();
            if (input) input->stop();
        });
    }

    hxtest::NetNamespace* ns = nullptr;
    hxtest::NetNamespace* peer = nullptr;
    hxtest::VethPair pair;
    std::string dir, netnsEtc, resolv;
    sc::StoreSettings previous;
    boost::shared_ptr<boost::asio::io_context> io;
    std::thread loop;
    std::shared_ptr<hxproxy::Intermediary> hub;
    std::shared_ptr<hxproxy::InputManager> input;
    std::shared_ptr<hxproxy::LwipManager> lwip;
};

}  // namespace hxtest
