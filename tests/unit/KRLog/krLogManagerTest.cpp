/*
 * Tests for the encrypted log manager and its rotating file sink. The KRLogFiles fixture resets
 * the manager onto the test container and empties both log folders, so each test starts with no
 * lines. The tests cover how each line is encrypted (the hex length in AES blocks, and decryption
 * with the line key), time formatting, type names, and dropping VPN lines while the read flag is
 * up, whether another process raises it over the record state channel or a local read does. They
 * also cover file ordering, deletion that does not follow links, and rotation, rolling and
 * resuming of sink files. Tests that change the configuration or the environment restore them
 * before they end.
 */
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "KRLog/Classes/krLogManager.h"
#include "KRLog/Classes/krLogRecordStateChannel.h"
#include "KRLog/Classes/krRotatingFileSink.h"
#include "tests/support/descriptorsExhausted.h"
#include "tests/support/wait.h"
#include "tests/unit/KRLog/krLogTestSupport.h"

using hxapp::KRLogConfig;
using hxapp::KRLogManager;
using hxtest::KRLogTestRoot;
namespace fs = std::filesystem;

namespace {

// Uses the default configuration with the container moved under the test root, so no test touches
// a real container.
std::shared_ptr<KRLogConfig> testConfig() {
    auto config = KRLogConfig::defaultConfig();
    config->groupContainerPath = KRLogTestRoot::container();
    return config;
}

// Only lines ended by '\n' are kept. For example, "a\nb" yields {"a"}, and an empty text yields
// none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

std::string decrypt(const std::string& hex) {
    return hxtest::decryptLine(hex, KRLogManager::kLineKey, KRLogManager::kLineIV);
}

std::string normalLog() {
    std::string text;
    KRLogManager::getNormalLog([&](const std::string& t) { text = t; });
    return text;
}

std::string vpnLog() {
    std::string text;
    KRLogManager::getVpnLog([&](const std::string& t) { text = t; });
    return text;
}

template <typename Predicate>
bool eventually(Predicate predicate) {
    // Wraps waitFor with its defaults: checks every 10 ms, up to 10 seconds.
    return hxtest::waitFor(predicate);
}

class KRLogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the read flag, which a previous test may have left raised, so VPN lines are not
        // dropped.
        KRLogManager::setVpnLogReading(false);
        // The first setup points the manager at the test container, so the two deletes empty its
        // folders. The setup with true then runs over empty folders.
        KRLogManager::setup(testConfig(), false);
        KRLogManager::deleteAllOldNormalLog();
        KRLogManager::deleteOldAllVpnLog();
        KRLogManager::setup(testConfig(), true);
    }
};

}  // namespace

TEST_F(KRLogFiles, EmptyLinesEncryptToTwoBlocksThatDecryptWithTheLineKey) {
    // 424242 is the type number whose bracketed name the check at byte 20 expects.
    KRLogManager::addNormal(424242, "");
    KRLogManager::addVpn("");
    auto normal = lines(normalLog());
    auto vpn = lines(vpnLog());
    ASSERT_EQ(normal.size(), 1u);
    ASSERT_EQ(vpn.size(), 1u);
    // 64 hex digits are 32 bytes, which is two AES blocks.
    EXPECT_EQ(normal[0].size(), 64u);
    EXPECT_EQ(vpn[0].size(), 64u);
    std::string plainNormal = decrypt(normal[0]);
    std::string plainVpn = decrypt(vpn[0]);
    // The normal line is 31 bytes: '[' plus the 19-character time makes 20, then "]-[", two 3-byte
    // UTF-8 characters and "]:" add 11. Padding brings this to 32 bytes. The VPN line is 20 + 2 =
    // 22 bytes, which also pads to two blocks.
    EXPECT_EQ(plainNormal.size(), 31u) << plainNormal;
    EXPECT_EQ(plainVpn.size(), 22u) << plainVpn;
    EXPECT_EQ(plainNormal.substr(20), "]-[未知]:");
    EXPECT_EQ(plainVpn.front(), '[');
    EXPECT_EQ(plainVpn.substr(20), "]:");
}

TEST(KRLogLine, CipherBlocksAndFailures) {
    struct Case {
        std::string plain, key, iv;
        // The plaintext byte count, padded to the next full block, sets the length. 0 and 15 bytes
        // each give one 16-byte block (32 hex digits). 16 bytes need a whole padding block, giving
        // 64 digits. "中文 line" is 6 + 5 = 11 bytes, giving 32 digits.
        std::size_t hexDigits;
    } cases[] = {
        {"", KRLogManager::kLineKey, KRLogManager::kLineIV, 32},
        {std::string(15, 'a'), KRLogManager::kLineKey, KRLogManager::kLineIV, 32},
        {std::string(16, 'a'), KRLogManager::kLineKey, KRLogManager::kLineIV, 64},
        {"中文 line", KRLogManager::kLineKey, KRLogManager::kLineIV, 32},
    };
    for (const auto& c : cases) {
        std::string hex = KRLogManager::encryptLine(c.plain, c.key, c.iv);
        EXPECT_EQ(hex.size(), c.hexDigits) << c.plain;
        EXPECT_EQ(hxtest::decryptLine(hex, c.key, c.iv), c.plain);
    }
    // A key that is too short, or an empty IV, makes encryptLine return this fixed text instead of
    // hex.
    EXPECT_EQ(KRLogManager::encryptLine("x", "short", KRLogManager::kLineIV), "加密失败");
    EXPECT_EQ(KRLogManager::encryptLine("x", KRLogManager::kLineKey, ""), "加密失败");
}

TEST(KRLogLine, TimeUsesTheWeekBasedYearAndTheTwelveHourClock) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    auto at = [](int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi,
        tm.tm_sec = s;
        return ::timegm(&tm);
    };
    // 13:05 reads as 01:05 and midnight reads as 12:00. No AM or PM marker is expected in the
    // text.
    EXPECT_EQ(KRLogManager::timeText(at(2026, 12, 14, 13, 5, 9)), "2026-12-14 01:05:09");
    EXPECT_EQ(KRLogManager::timeText(at(2026, 12, 14, 0, 0, 0)), "2026-12-14 12:00:00");
    // Sunday 28 December 2025 starts the week of 1 January 2026.
    EXPECT_EQ(KRLogManager::timeText(at(2025, 12, 28, 23, 59, 59)), "2026-12-28 11:59:59");
    // 27 December 2025 is still in a week of 2025, so its year stays 2025.
    EXPECT_EQ(KRLogManager::timeText(at(2025, 12, 27, 10, 0, 0)), "2025-12-27 10:00:00");
    EXPECT_EQ(KRLogManager::timeText(at(2027, 1, 1, 12, 30, 0)), "2027-01-01 12:30:00");
}

TEST_F(KRLogFiles, TypeNamesComeFromTheMapAndTheNetworkTypeIsRegisteredAtSetUp) {
    KRLogManager::addNormal(KRLogManager::networkLogType, "request");
    // Renaming the type affects only lines added after the call. The first line keeps the name in
    // force when it was written.
    KRLogManager::addLogType(hxapp::KRLogType(KRLogManager::networkLogType, "renamed"));
    KRLogManager::addNormal(KRLogManager::networkLogType, "again");
    auto normal = lines(normalLog());
    ASSERT_EQ(normal.size(), 2u);
    EXPECT_NE(decrypt(normal[0]).find("]-[SDK网络请求]:request"), std::string::npos) << decrypt(normal[0]);
    EXPECT_NE(decrypt(normal[1]).find("]-[renamed]:again"), std::string::npos) << decrypt(normal[1]);
    // VPN lines stay out of the normal log and the other way round.
    KRLogManager::addVpn("vpn only");
    EXPECT_EQ(lines(normalLog()).size(), 2u);
    auto vpn = lines(vpnLog());
    ASSERT_EQ(vpn.size(), 1u);
    EXPECT_NE(decrypt(vpn[0]).find("]:vpn only"), std::string::npos);
}

TEST_F(KRLogFiles, VpnLinesAreDroppedWhileAnotherProcessReadsTheFile) {
    // Opens a second channel on the same container and identifier, acting as another process.
    hxapp::KRLogRecordStateChannel other(KRLogTestRoot::container(), KRLogManager::kRecordStateIdentifier);
    ASSERT_TRUE(other.isOpen());
    KRLogManager::addVpn("before");
    ASSERT_TRUE(other.post("1", KRLogManager::kRecordStateIdentifier));
    // The post arrives asynchronously, so the test waits until the manager has seen it before
    // adding the line that must be dropped.
    ASSERT_TRUE(eventually([] { return KRLogManager::vpnLogReading(); }));
    KRLogManager::addVpn("while reading");
    ASSERT_TRUE(other.post("0", KRLogManager::kRecordStateIdentifier));
    ASSERT_TRUE(eventually([] { return !KRLogManager::vpnLogReading(); }));
    KRLogManager::addVpn("after");
    // A non-text object leaves the flag alone.
    ASSERT_TRUE(other.post(nlohmann::json::object(), KRLogManager::kRecordStateIdentifier));
    auto vpn = lines(vpnLog());
    // Only "before" and "after" remain: the line added while the flag was up was dropped.
    ASSERT_EQ(vpn.size(), 2u);
    EXPECT_NE(decrypt(vpn[0]).find("]:before"), std::string::npos);
    EXPECT_NE(decrypt(vpn[1]).find("]:after"), std::string::npos);
}

TEST_F(KRLogFiles, ReadingTheVpnLogRaisesTheFlagLocallyAndOnTheChannel) {
    std::mutex mutex;
    std::vector<std::string> heard;
    hxapp::KRLogRecordStateChannel other(KRLogTestRoot::container(), KRLogManager::kRecordStateIdentifier);
    other.listen(KRLogManager::kRecordStateIdentifier, [&](const std::optional<nlohmann::json>& message) {
        std::lock_guard lock(mutex);
        if (message && message->is_string()) heard.push_back(message->get<std::string>());
    });
    bool flagDuringRead = false;
    // The flag is up only inside the callback. The text is empty because SetUp removed the VPN
    // files, and the line added inside the callback is dropped.
    KRLogManager::getVpnLog([&](const std::string& text) {
        EXPECT_EQ(text, "");
        flagDuringRead = KRLogManager::vpnLogReading();
        KRLogManager::addVpn("lost");
    });
    EXPECT_TRUE(flagDuringRead);
    EXPECT_FALSE(KRLogManager::vpnLogReading());
    // After the read, "0" is posted on the channel, so the other process lowers its flag too.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !heard.empty() && heard.back() == "0";
    }));
    EXPECT_EQ(vpnLog(), "");
}

TEST_F(KRLogFiles, VpnFilesListGreatestNameFirst) {
    std::string folder = KRLogManager::vpnLogFolder();
    ASSERT_EQ(folder, KRLogTestRoot::container() + "/hxvpnlogs");
    // Removes any file that the setup in SetUp may have created, so only the three written files
    // are listed.
    KRLogManager::deleteOldAllVpnLog();
    for (const char* name : {"a.log", "c.log", "b.log"}) hxtest::writeFile(folder + "/" + name, name);
    EXPECT_EQ(KRLogManager::getLogFilePaths(true),
              (std::vector<std::string>{folder + "/c.log", folder + "/b.log", folder + "/a.log"}));
    // vpnLog reads the first listed file, and each file holds its own name.
    EXPECT_EQ(vpnLog(), "c.log");
}

TEST_F(KRLogFiles, AWriterWhoseFileWasDeletedStartsANewOne) {
    KRLogManager::addNormal(2, "one");
    auto first = KRLogManager::getLogFilePaths(false);
    ASSERT_EQ(first.size(), 1u);
    KRLogManager::deleteAllOldNormalLog();
    EXPECT_TRUE(KRLogManager::getLogFilePaths(false).empty());
    KRLogManager::addNormal(2, "two");
    auto second = KRLogManager::getLogFilePaths(false);
    ASSERT_EQ(second.size(), 1u);
    auto normal = lines(normalLog());
    ASSERT_EQ(normal.size(), 1u);
    EXPECT_NE(decrypt(normal[0]).find("]:two"), std::string::npos);
    // The new file is created with permissions for the owner's read and write only.
    EXPECT_EQ(fs::status(second[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(KRLogFiles, RollingStartsANewFileListedFirst) {
    KRLogManager::addVpn("old");
    bool called = false;
    // The callback has already run when resetNewVpnLog returns.
    KRLogManager::resetNewVpnLog([&] { called = true; });
    EXPECT_TRUE(called);
    KRLogManager::addVpn("new");
    auto paths = KRLogManager::getLogFilePaths(true);
    ASSERT_EQ(paths.size(), 2u);
    // The newest file holds only the line written after the roll. "old" stays in the second file.
    auto newest = lines(vpnLog());
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_NE(decrypt(newest[0]).find("]:new"), std::string::npos);
}

TEST_F(KRLogFiles, DeletingAFolderRemovesEveryEntryButNoLinkTarget) {
    std::string folder = KRLogManager::vpnLogFolder();
    std::string outside = KRLogTestRoot::path() + "/outside";
    fs::create_directories(outside + "/dir");
    hxtest::writeFile(outside + "/file", "outside");
    hxtest::writeFile(outside + "/dir/file", "outside");
    hxtest::writeFile(folder + "/x.log", "x");
    fs::create_directories(folder + "/sub/inner");
    hxtest::writeFile(folder + "/sub/inner/file", "inner");
    fs::create_directory_symlink(outside + "/dir", folder + "/sub/link-inside");
    fs::create_directory_symlink(outside + "/dir", folder + "/dir-link");
    fs::create_symlink(outside + "/file", folder + "/file-link");
    fs::create_symlink(outside + "/gone", folder + "/dangling");
    // Only top-level entries are printed. The contents of "sub", including the link inside it, are
    // removed without a line of their own.
    const std::vector<std::string> entries = {"x.log", "sub", "dir-link", "file-link", "dangling"};

    ::testing::internal::CaptureStdout();
    KRLogManager::deleteOldAllVpnLog();
    std::string printed = ::testing::internal::GetCapturedStdout();
    for (const auto& name : entries)
        EXPECT_NE(printed.find("Deleted: " + folder + "/" + name + "\n"), std::string::npos) << name;
    // Five "Deleted:" lines plus the closing success line make six newlines.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), static_cast<long>(entries.size() + 1))
        << printed;
    const std::string last = "All files deleted successfully.\n";
    // std::min keeps substr in range when less than that line was printed.
    EXPECT_EQ(printed.substr(printed.size() - std::min(printed.size(), last.size())), last);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(hxtest::readFile(outside + "/file"), "outside");
    EXPECT_EQ(hxtest::readFile(outside + "/dir/file"), "outside");
    fs::remove_all(outside);
}

TEST(KRLogDelete, AMissingFolderPrintsOneErrorLine) {
    auto config = testConfig();
    config->groupContainerPath = KRLogTestRoot::path() + "/no-such-container";
    auto saved = KRLogManager::config();
    KRLogManager::setConfig(config);
    // With the container missing, the folder path is empty, and the delete prints only its error
    // line.
    EXPECT_EQ(KRLogManager::vpnLogFolder(), "");
    ::testing::internal::CaptureStdout();
    KRLogManager::deleteOldAllVpnLog();
    std::string printed = ::testing::internal::GetCapturedStdout();
    KRLogManager::setConfig(saved);
    // rfind with position 0 matches only at the start, so this checks the output begins with the
    // error prefix.
    EXPECT_EQ(printed.rfind("Error deleting files: ", 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
}

// A log folder that is itself a link is refused whole: the folder it points
// at belongs to someone else, and its files stay.
TEST(KRLogDelete, AFolderThatIsALinkIsNotEmptiedThroughIt) {
    struct Case {
        const char* name;
        std::string folderName;
        void (*remove)();
    };
    const Case cases[] = {{"normal", "hxnormallogs", &KRLogManager::deleteAllOldNormalLog},
                          {"vpn", "hxvpnlogs", &KRLogManager::deleteOldAllVpnLog}};
    const std::string root = KRLogTestRoot::path() + "/linked-folders";
    const std::string outside = root + "/outside";
    // The cache home is pointed at the same root and restored afterwards, or unset if it was unset
    // before, so the other tests see the environment unchanged.
    const char* cacheHome = std::getenv("XDG_CACHE_HOME");
    const std::string savedCacheHome = cacheHome ? cacheHome : "";
    auto saved = KRLogManager::config();
    auto config = testConfig();
    config->groupContainerPath = root;
    KRLogManager::setConfig(config);
    ::setenv("XDG_CACHE_HOME", root.c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the root from nothing. The log folder is a link to `outside`, which
        // holds a file and a subfolder file that must survive.
        fs::remove_all(root);
        fs::create_directories(outside + "/dir");
        hxtest::writeFile(outside + "/file.log", "keep");
        hxtest::writeFile(outside + "/dir/file.log", "keep");
        fs::create_directory_symlink(outside, root + "/" + c.folderName);

        ::testing::internal::CaptureStdout();
        c.remove();
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.rfind("Error deleting files: ", 0), 0u) << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        EXPECT_EQ(hxtest::readFile(outside + "/file.log"), "keep");
        EXPECT_EQ(hxtest::readFile(outside + "/dir/file.log"), "keep");
    }
    if (cacheHome)
        ::setenv("XDG_CACHE_HOME", savedCacheHome.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
    KRLogManager::setConfig(saved);
    fs::remove_all(root);
}

TEST(KRLogSetUp, DefaultConfiguration) {
    auto config = testConfig();
    EXPECT_EQ(config->fileSize, 3);
    // The normal log path lies under the test caches directory, and setting up the config creates
    // its "logs" folder.
    EXPECT_EQ(config->normalLogSavePath, KRLogTestRoot::caches() + "/logs/normalLog.sqlite");
    EXPECT_TRUE(fs::is_directory(KRLogTestRoot::caches() + "/logs"));
}

TEST(KRRotatingFileSink, RotatesAtTheSizeAndKeepsTheNewestFiles) {
    std::string folder = KRLogTestRoot::path() + "/rotating";
    auto sink = std::make_shared<hxapp::KRRotatingFileSink>(folder, 100, 5);
    spdlog::logger logger("rotating", sink);
    EXPECT_TRUE(sink->sortedLogFilePaths().empty()) << "no file before the first line";
    for (int i = 0; i < 20; ++i) logger.info("{:039d}", i);  // 40 bytes with the newline: two per file
    auto paths = sink->sortedLogFilePaths();
    ASSERT_EQ(paths.size(), 5u);
    EXPECT_EQ(hxtest::readFile(paths[0]), std::string(37, '0') + "18\n" + std::string(37, '0') + "19\n");
    EXPECT_EQ(hxtest::readFile(paths[4]), std::string(37, '0') + "10\n" + std::string(37, '0') + "11\n");
    // A second sink over the same folder never continues the first one's file.
    auto next = std::make_shared<hxapp::KRRotatingFileSink>(folder, 100, 5);
    spdlog::logger nextLogger("rotating2", next);
    nextLogger.info("x");
    EXPECT_EQ(hxtest::readFile(next->sortedLogFilePaths()[0]), "x\n");
    fs::remove_all(folder);
}

// No descriptor is free when the resume comes: nothing goes, the lines go on
// in the newest file, and the read that follows finishes the resume.
TEST(KRRotatingFileSink, AResumeWithoutDescriptorsIsFinishedBeforeTheNextRead) {
    std::string folder = KRLogTestRoot::path() + "/resumedLater";
    auto sink = std::make_shared<hxapp::KRRotatingFileSink>(folder, 1000, 5);
    spdlog::logger logger("resumedLater", sink);
    logger.info("a");
    std::string rolled = sink->sortedLogFilePaths().at(0);
    // After the roll, "b" starts a second file, and `rolled` keeps the path of the file holding
    // "a".
    sink->roll();
    logger.info("b");
    {
        hxtest::DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.lowered());
        // With no descriptor free, the resume does nothing yet and "c" is appended to the newest
        // file.
        sink->resume(rolled);
        logger.info("c");
    }
    auto paths = sink->sortedLogFilePaths();
    ASSERT_EQ(paths.size(), 2u) << "nothing went";
    EXPECT_EQ(hxtest::readFile(paths[0]), "b\nc\n") << "the lines went on where a read looks";
    // settle completes the pending resume: the rolled file takes back "b" and "c", and "d" follows
    // in that single file.
    sink->settle();
    logger.info("d");
    paths = sink->sortedLogFilePaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(hxtest::readFile(paths[0]), "a\nb\nc\nd\n");
    fs::remove_all(folder);
}

TEST(KRRotatingFileSink, ResumingARolledFileTakesBackWhatWasWrittenSince) {
    std::string folder = KRLogTestRoot::path() + "/resumed";
    auto sink = std::make_shared<hxapp::KRRotatingFileSink>(folder, 100, 5);
    spdlog::logger logger("resumed", sink);
    logger.info("a");
    std::string rolled = sink->sortedLogFilePaths().at(0);
    sink->roll();
    logger.info("b");
    ASSERT_EQ(sink->sortedLogFilePaths().size(), 2u);
    // Resuming joins the lines written since the roll onto the rolled file, so a single file holds
    // "a", "b" and "c".
    sink->resume(rolled);
    logger.info("c");
    const auto joined = sink->sortedLogFilePaths();
    ASSERT_EQ(joined.size(), 1u) << "one file, the one the next read takes";
    EXPECT_EQ(hxtest::readFile(joined[0]), "a\nb\nc\n");

    // A rolled file that went meanwhile leaves the current one as it is.
    sink->roll();
    logger.info("d");
    fs::remove(joined[0]);
    // The file being resumed no longer exists, so the current file, holding "d", stays and
    // receives "e".
    sink->resume(joined[0]);
    logger.info("e");
    auto paths = sink->sortedLogFilePaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(hxtest::readFile(paths[0]), "d\ne\n");
    fs::remove_all(folder);
}
