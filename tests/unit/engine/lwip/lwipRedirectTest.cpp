// Whether the stack opens the tun redirect's listener, and what a listener
// that cannot open leaves behind. No device: the listener's address is one
// no host of the test machine holds.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

extern "C" {
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/raw.h"
#include "lwip/udp.h"
}

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipStack.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/config/logCapture.h"

namespace {

using hxproxy::LwipManager;

constexpr uint32_t kGameId = 7;
constexpr char kMobileCdn[] = R"({"dnsResponseReplace": [], "dnsCache": []})";

class LwipRedirectTest : public hxtest::LogCapture {
protected:
    void TearDown() override {
        if (manager) manager->deInitial();
        hxproxy::LwipStack::instance()->netifDeinitialize();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
        LogCapture::TearDown();
    }
    // The game in acceleration `mode` with `gameConfig` as its switches, on a
    // tun address no interface here holds.
    void configure(uint32_t mode, const std::string& gameConfig) {
        hxtest::StartDocument document;
        document.gameId = kGameId;
        document.mode = mode;
        document.gameConfig = gameConfig;
        std::string text = document.text();
        const std::string device = R"("tunIp": "10.20.0.2")";
        const size_t at = text.find(device);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, device.size(), R"("tunIp": "192.0.2.254")");
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(text));
    }

    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    std::shared_ptr<LwipManager> manager;
};

TEST_F(LwipRedirectTest, ModesAndSwitchesThatKeepTcpInLwipOpenNoListener) {
    struct Case {
        uint32_t mode;
        const char* gameConfig;
        bool mobileCdn;
    };
    for (const Case c : {Case{4, "{}", false}, Case{9, "{}", false}, Case{10, "{}", false},
                         Case{8, R"({"enableLwip": true})", false}, Case{2, "{}", true}}) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.gameConfig + (c.mobileCdn ? " mobile_cdn" : ""));
        configure(c.mode, c.gameConfig);
        hxproxy::ClientConfigure::instance()->m_mobileCdn = c.mobileCdn ? kMobileCdn : "";
        manager = std::make_shared<LwipManager>(io);
        const size_t skipped = count("do not create tcp server");
        ASSERT_NO_THROW(manager->initial(kGameId));
        EXPECT_TRUE(manager->isInitialized());
        EXPECT_EQ(count("do not create tcp server"), skipped + 1);
        EXPECT_EQ(manager->tunRedirectListenPort(), 0);
        EXPECT_FALSE(manager->getTunRedirectManager());
        EXPECT_TRUE(manager->copiesTunPackets());  // packets are only copied into pbufs
        manager->deInitial();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
    }
}

TEST_F(LwipRedirectTest, AListenerThatCannotOpenFailsTheStartAndLeavesNothing) {
    configure(8, "{}");
    manager = std::make_shared<LwipManager>(io);
    // The system's error, as the engine client catches it.
    EXPECT_THROW(manager->initial(kGameId), boost::system::system_error);
    EXPECT_FALSE(manager->isInitialized());
    EXPECT_EQ(manager->tunRedirectListenPort(), 0);
    EXPECT_FALSE(manager->getTunRedirectManager());
    EXPECT_EQ(netif_default, nullptr);
    EXPECT_EQ(tcp_listen_pcbs.listen_pcbs, nullptr);
    EXPECT_EQ(udp_pcbs, nullptr);
    EXPECT_EQ(raw_pcbs, nullptr);

    // The same manager starts once the game keeps its TCP in lwIP.
    hxproxy::ConfigManagerAgg::instance()->clearGames();
    configure(4, "{}");
    ASSERT_NO_THROW(manager->initial(kGameId));
    EXPECT_TRUE(manager->isInitialized());
}

}  // namespace
