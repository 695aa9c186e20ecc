#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "platform/sysconfig/resolvConf.h"

namespace hxplatform::sysconfig {
namespace {

class ResolvConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hxresolv-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/resolv.conf";
        saved = dir + "/resolv.conf.orig";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string read(const std::string& p) {
        std::string s;
        readFile(p, s);
        return s;
    }
    std::string dir, path, saved;
};

TEST_F(ResolvConfTest, ServersAndDomainsReplacedAndOriginalRestoredByteForByte) {
    const std::string original =
        "# keep me\nnameserver 192.0.2.1\nnameserver 192.0.2.2\nsearch a.example\noptions ndots:2\n";
    ASSERT_TRUE(writeFileAtomically(path, original, 0644));
    ResolvConf conf(path, saved);
    std::vector<std::string> servers = {"10.0.0.53"};
    std::vector<std::string> domains = {"corp.example"};
    ASSERT_TRUE(conf.apply(&servers, &domains));
    EXPECT_EQ(read(path), "# keep me\nnameserver 10.0.0.53\nsearch corp.example\noptions ndots:2\n");
    servers = {"10.0.0.54"};
    ASSERT_TRUE(conf.apply(&servers, nullptr));  // builds on the saved original, not on our own change
    EXPECT_EQ(read(path), "# keep me\nnameserver 10.0.0.54\nsearch a.example\noptions ndots:2\n");
    ASSERT_TRUE(conf.restore());
    EXPECT_EQ(read(path), original);
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_TRUE(conf.restore());  // nothing left to restore
}

TEST_F(ResolvConfTest, LinkedFileComesBackAsTheLink) {
    const std::string target = dir + "/stub-resolv.conf";
    ASSERT_TRUE(writeFileAtomically(target, "nameserver 127.0.0.53\n", 0644));
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ResolvConf conf(path, saved);
    std::vector<std::string> servers = {"10.0.0.53"};
    ASSERT_TRUE(conf.apply(&servers, nullptr));
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read(path), "nameserver 10.0.0.53\n");
    EXPECT_EQ(read(target), "nameserver 127.0.0.53\n");  // the resolver's own file is never written
    ASSERT_TRUE(conf.restore());
    ASSERT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(std::filesystem::read_symlink(path).string(), target);
    EXPECT_FALSE(std::filesystem::exists(saved + ".link"));
}

// What the network wrote over our file is its own: a restore leaves it and
// forgets the saved copy, and the next change saves it as the original.
TEST_F(ResolvConfTest, AFileTheNetworkRewroteIsLeftAndBecomesTheOriginal) {
    const std::string original = "nameserver 192.0.2.1\n";
    const std::string renewed = "# new lease\nnameserver 198.51.100.7\n";
    ASSERT_TRUE(writeFileAtomically(path, original, 0644));
    ResolvConf conf(path, saved);
    std::vector<std::string> servers = {"10.0.0.53"};
    ASSERT_TRUE(conf.apply(&servers, nullptr));
    ASSERT_TRUE(writeFileAtomically(path, renewed, 0644));
    EXPECT_TRUE(conf.restore());
    EXPECT_EQ(read(path), renewed);
    EXPECT_FALSE(std::filesystem::exists(saved));

    // Rewritten during a run: the run's next change builds on the new file.
    ASSERT_TRUE(conf.apply(&servers, nullptr));
    ASSERT_TRUE(writeFileAtomically(path, original, 0644));
    ASSERT_TRUE(conf.apply(&servers, nullptr));
    EXPECT_EQ(read(path), "nameserver 10.0.0.53\n");
    ASSERT_TRUE(conf.restore());
    EXPECT_EQ(read(path), original);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"resolv.conf"}) << "nothing of the run is kept";
}

// The resolver put its link back: the link stays as it is.
TEST_F(ResolvConfTest, ALinkTheNetworkPutBackStays) {
    const std::string target = dir + "/stub-resolv.conf";
    ASSERT_TRUE(writeFileAtomically(target, "nameserver 127.0.0.53\n", 0644));
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ResolvConf conf(path, saved);
    std::vector<std::string> servers = {"10.0.0.53"};
    ASSERT_TRUE(conf.apply(&servers, nullptr));
    const std::string other = dir + "/other-resolv.conf";
    ASSERT_TRUE(writeFileAtomically(other, "nameserver 127.0.0.54\n", 0644));
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
    EXPECT_TRUE(conf.restore());
    ASSERT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(std::filesystem::read_symlink(path).string(), other);
    EXPECT_FALSE(std::filesystem::exists(saved + ".link"));
    EXPECT_FALSE(std::filesystem::exists(saved));
}

// A helper of before the record of our writes crashed mid-run: its saved
// original and its rewritten file are what the next helper finds. The saved
// original is put back at the reset and built on by a change, as that helper
// would have done, since no record can tell the file was rewritten since.
TEST_F(ResolvConfTest, ASavedOriginalWithoutARecordOfOurWritesIsStillPutBack) {
    const std::string original = "# keep me\nnameserver 192.0.2.1\nsearch a.example\n";
    const std::string deadRun = "# keep me\nnameserver 10.9.9.9\nsearch a.example\n";
    const struct {
        const char* name;
        bool changedFirst;  // a run's change comes before the reset
    } cases[] = {{"the reset restores it", false}, {"a change builds on it first", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFileAtomically(saved, original, 0600));
        ASSERT_TRUE(writeFileAtomically(path, deadRun, 0644));
        ResolvConf conf(path, saved);
        if (c.changedFirst) {
            std::vector<std::string> servers = {"10.0.0.53"};
            ASSERT_TRUE(conf.apply(&servers, nullptr));
            EXPECT_EQ(read(path), "# keep me\nnameserver 10.0.0.53\nsearch a.example\n");
            EXPECT_EQ(read(saved), original);
        }
        ASSERT_TRUE(conf.restore());
        EXPECT_EQ(read(path), original);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"resolv.conf"});
    }
}

}  // namespace
}  // namespace hxplatform::sysconfig
