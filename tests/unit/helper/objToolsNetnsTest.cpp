// Network facts read from a namespace's kernel and a test resolv.conf.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "helper/objTools.h"
#include "platform/sysconfig/dynamicStore.h"
#include "tests/support/netns.h"

using helper::ObjTools;

// Namespace tests whose dynamic store reads a private resolv.conf and state path; the previous
// store settings are restored on teardown.
class ObjToolsNetns : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        hxtest::NetnsTest::SetUp();
        // A skipped test leaves m_dir empty, which tells TearDown there is nothing to restore or
        // remove.
        if (IsSkipped()) return;
        char tmpl[] = "/tmp/hx-facts-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_dir = tmpl;
        std::ofstream(m_dir + "/resolv.conf")
            << "# test\nnameserver 10.234.1.2\nsearch example\nnameserver 10.234.1.3\n";
        m_previous = hxplatform::sysconfig::currentSettings();
        hxplatform::sysconfig::configure({m_dir + "/state", m_dir + "/resolv.conf"});
    }
    void TearDown() override {
        if (!m_dir.empty()) {
            hxplatform::sysconfig::configure(m_previous);
            std::filesystem::remove_all(m_dir);
        }
        hxtest::NetnsTest::TearDown();
    }
    std::string m_dir;
    hxplatform::sysconfig::StoreSettings m_previous;
};

TEST_F(ObjToolsNetns, PrimaryInterfaceAddressRouterAndDns) {
    auto& a = addNamespace();
    auto& b = addNamespace();
    auto pair = link(a, b);
    a.exec({"ip", "addr", "add", "10.234.1.9/24", "dev", pair.nameA});
    // Namespace a gets its own address and a default route through b's end of the link, making
    // pair.nameA its primary interface.
    a.exec({"ip", "route", "add", "default", "via", pair.addrB});
    a.run([&] {
        EXPECT_EQ(ObjTools::getCurrentBsdName(), pair.nameA);
        EXPECT_EQ(ObjTools::getLocalIp(), "10.234.1.9") << "the address listed last";
        EXPECT_EQ(ObjTools::getRouterGatewayIp(), pair.addrB);
        EXPECT_EQ(ObjTools::getAllSystemDns(), (std::vector<std::string>{"10.234.1.2", "10.234.1.3"}));
        // The veth link is treated as wired, type 1.
        EXPECT_EQ(ObjTools::getNetType(), 1);
        EXPECT_EQ(ObjTools::getNetTypeString(), "Wired");
        auto map = ObjTools::getIPAddresses();
        ASSERT_TRUE(map);
        // Loopback keys have the form interface/family.
        EXPECT_EQ(map->at("lo/ipv4"), "127.0.0.1");
    });
    // Namespace b has no default route, so every fact falls back to its empty default.
    b.run([&] {
        // No default route: no primary interface, so en0 is looked up.
        EXPECT_EQ(ObjTools::getCurrentBsdName(), "");
        EXPECT_EQ(ObjTools::getLocalIp(), "0.0.0.0");
        EXPECT_EQ(ObjTools::getRouterGatewayIp(), "");
        EXPECT_TRUE(ObjTools::getAllSystemDns().empty());
        EXPECT_EQ(ObjTools::getNetTypeString(), "Wi-Fi");
    });
    // A default route straight onto the link has no router.
    b.exec({"ip", "route", "add", "default", "dev", pair.nameB});
    // Once the default route goes straight onto the link, b's primary interface is its link end
    // and its local address is b's link address, but there is still no gateway.
    b.run([&] {
        EXPECT_EQ(ObjTools::getCurrentBsdName(), pair.nameB);
        EXPECT_EQ(ObjTools::getRouterGatewayIp(), "");
        EXPECT_EQ(ObjTools::getLocalIp(), pair.addrB);
    });
}
