/*
 * Checks which control-session type the engine client creates for each acceleration mode, with and
 * without a multi-link list in the start document. It also checks how a control session manager
 * handles names, replacement, stopping and a tunnel notification after stop.
 */
#include <gtest/gtest.h>

#include <string>

#include "clientTestSupport.h"
#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/multi_hop_session/hopControlSession.h"
#include "engine/control/controlSession.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/hookControlSession.h"
#include "engine/control/localControlSession.h"
#include "engine/vpn/vpnControlManager.h"

namespace {

enum class Kind { Control, Hook, Hop, Vpn };

// Tries the casts in turn and returns Control for any other type, a null pointer included.
Kind kindOf(const std::shared_ptr<hxproxy::ControlBase>& control) {
    if (std::dynamic_pointer_cast<hxproxy::VpnControlManager>(control)) return Kind::Vpn;
    if (std::dynamic_pointer_cast<hxproxy::HookControlSession>(control)) return Kind::Hook;
    if (std::dynamic_pointer_cast<hxproxy::HopControlSession>(control)) return Kind::Hop;
    return Kind::Control;
}

TEST(ControlChoiceTest, ControlObjectByEngineMode) {
    const std::string oneLink =
        R"(, "multiLink": [{"server":"sa","delay":80,"path":[{"ip":"198.51.100.1","tcp_port":[1]}]}])";
    struct Case {
        uint32_t accMode;
        std::string rootExtra;
        Kind kind;
    };
    // Each case gives the acceleration mode, extra root JSON and expected type; a multi-link list
    // turns mode 8's plain session into a hop session but leaves the Hook and Vpn modes as they
    // are.
    const Case cases[] = {
        {8, "", Kind::Control},   {2, "", Kind::Vpn},      {16, "", Kind::Vpn},     {17, "", Kind::Control},
        {7, "", Kind::Hook},      {6, "", Kind::Control},  {13, "", Kind::Control}, {8, oneLink, Kind::Hop},
        {7, oneLink, Kind::Hook}, {2, oneLink, Kind::Vpn},
    };
    for (const auto& c : cases) {
        std::string document = hxtest::clientStartDocument(7, c.accMode, "", c.rootExtra);
        // The shared document carries an empty multi-link list; one case replaces it.
        if (!c.rootExtra.empty()) document.replace(document.find(R"("multiLink": [],)"), 16, "");
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document))
            << hxtest::ProcessLogCapture::instance().errors();
        hxtest::EventRecorder recorder;
        hxproxy::socks5Client client(recorder.callback());
        auto mode = hxproxy::translateAccMode(c.accMode);
        ASSERT_TRUE(client.createControlSession(mode, 7));
        auto manager = client.getControlSessionManager(7);
        ASSERT_TRUE(manager);
        auto sessions = manager->getSessions();
        ASSERT_EQ(sessions.size(), 1u);
        // In every case the one session is registered under the name "hk".
        EXPECT_EQ(sessions.begin()->first, "hk") << c.accMode;
        EXPECT_EQ(kindOf(sessions.begin()->second), c.kind) << c.accMode << c.rootExtra;
        // Clears parsed games so the next case's document starts fresh.
        hxproxy::ConfigManagerAgg::instance()->clearGames();
    }
    hxproxy::ClientConfigure::instance()->reset();
}

TEST(ControlChoiceTest, ManagerDefaultNameAndForwarding) {
    hxproxy::Singleton<hxproxy::NuvixLog>::instance()->init(hxtest::ProcessLogCapture::instance().callback());
    hxproxy::ControlSessionManager manager(7);
    auto first = std::make_shared<hxproxy::LocalControlSession>(nullptr, nullptr);
    auto second = std::make_shared<hxproxy::LocalControlSession>(nullptr, nullptr);
    // A session with an empty name, or a null session, does not set the tunnel type.
    manager.addControlSession("", first);
    EXPECT_EQ(manager.getTunnelType(), "");
    manager.addControlSession("local", nullptr);
    EXPECT_EQ(manager.getTunnelType(), "");
    manager.addControlSession("local", first);
    manager.addControlSession("local", second);
    manager.addControlSession("tunnel", first);
    // The type comes from the first accepted name: adding 'tunnel' later leaves it 'local', while
    // a repeated name replaces the earlier session.
    EXPECT_EQ(manager.getTunnelType(), "local");
    EXPECT_EQ(manager.getSessions().at("local"), second);
    EXPECT_FALSE(manager.isConnected("local"));
    EXPECT_FALSE(manager.isConnected("nothing"));
    manager.stop();
    EXPECT_TRUE(manager.getSessions().empty());
    // Stopping empties the sessions but keeps the tunnel type.
    EXPECT_EQ(manager.getTunnelType(), "local");
    // Counted before the call so lines from earlier tests do not affect the check.
    size_t errors =
        hxtest::ProcessLogCapture::instance().count("tunConnected failed, tunnel type is nullptr");
    manager.tunConnected(hxproxy::BufferPtr());
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("tunConnected failed, tunnel type is nullptr"),
              errors + 1);
}

}  // namespace
