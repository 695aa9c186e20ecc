/*
 * Tests a file-backed key-value store and the device-identity helpers. The KeychainStore tests
 * check several things: owner-only modes on the file and its folder; values seen by a new store on
 * the same path; a damaged file reading as empty; and four concurrent writers losing no key.
 * DeviceIdTest points the device-id sources at files in a temporary directory in SetUp and
 * restores the previous sources in TearDown. Each test therefore decides what the machine-id, DMI
 * and os-release files contain.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/deviceid/deviceId.h"
#include "platform/keychain/keychainStore.h"

namespace hxplatform {
namespace {

// Keeps only the nine permission bits, so file-type bits never affect the comparison. A failed
// stat is reported with the path and yields 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Binary mode, so the exact bytes reach the file, including any missing or extra newline.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(KeychainStore, PrivateFileReplacedAtomicallyAndSeenByAFreshStore) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/config/hxaccel/keychain/keychain.json";
    {
        keychain::KeychainStore store(path);
        EXPECT_FALSE(store.get("deviceCode"));
        ASSERT_TRUE(store.set("deviceCode", "ABC"));
        ASSERT_TRUE(store.set("other", "x"));
        EXPECT_EQ(store.get("deviceCode"), "ABC");
        EXPECT_TRUE(store.remove("other"));
        // Removing a key that was never set still reports success.
        EXPECT_TRUE(store.remove("never there"));
    }
    // Checked after the first store has gone: the file must be 0600 and its folder 0700.
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir.path().toStdString() + "/config/hxaccel/keychain"), 0700u);
    keychain::KeychainStore again(path);
    EXPECT_EQ(again.get("deviceCode"), "ABC");
    EXPECT_FALSE(again.get("other"));

    // A widened directory is narrowed again on the next write; no temporary files are left behind.
    chmod((dir.path().toStdString() + "/config/hxaccel/keychain").c_str(), 0755);
    // This write, after the folder was widened to 0755, must narrow the folder back to 0700.
    ASSERT_TRUE(again.set("k", "v"));
    EXPECT_EQ(modeOf(dir.path().toStdString() + "/config/hxaccel/keychain"), 0700u);
    QDir keychainDir(dir.path() + "/config/hxaccel/keychain");
    // Hidden entries are listed too, so a dot-named leftover would push the count above one.
    EXPECT_EQ(keychainDir.entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(KeychainStore, DamagedFileReadsEmptyAndConcurrentWritersLoseNothing) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/keychain/keychain.json";
    keychain::KeychainStore store(path);
    ASSERT_TRUE(store.set("a", "1"));
    // Not JSON, a JSON array, a non-string value and an empty file must each read as missing
    // rather than fail.
    for (const char* damaged : {"not json", "[1,2]", "{\"a\": 5}", ""}) {
        writeFile(path, damaged);
        EXPECT_FALSE(store.get("a")) << damaged;
    }
    // Restores a valid file before the concurrent part.
    ASSERT_TRUE(store.set("a", "1"));

    std::vector<std::thread> writers;
    // 4 threads × 20 keys = 80 distinct keys through one store; every one, and the earlier "a",
    // must be readable afterwards.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 20; ++i) store.set("k" + std::to_string(t) + "_" + std::to_string(i), "v");
        });
    for (auto& w : writers) w.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(store.get("k" + std::to_string(t) + "_" + std::to_string(i)), "v");
    EXPECT_EQ(store.get("a"), "1");
}

class DeviceIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved so TearDown can put back whatever sources the process had before.
        saved = deviceid::sources();
        root = dir.path().toStdString();
        sources.machineIdFile = root + "/machine-id";
        sources.dmiDirectory = root + "/dmi";
        sources.osReleaseFile = root + "/os-release";
        QDir().mkpath(QString::fromStdString(sources.dmiDirectory));
        deviceid::setSources(sources);
    }
    void TearDown() override { deviceid::setSources(saved); }

    QTemporaryDir dir;
    std::string root;
    deviceid::Sources sources, saved;
};

TEST_F(DeviceIdTest, PlatformUuidIsDerivedNeverTheRawMachineId) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    writeFile(sources.machineIdFile, id + "\n");
    auto uuid = deviceid::platformUUID();
    ASSERT_TRUE(uuid);
    // Upper-case hexadecimal, version 4 and the RFC variant.
    ASSERT_EQ(uuid->size(), 36u);
    for (std::size_t i = 0; i < uuid->size(); ++i) {
        char c = (*uuid)[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) << *uuid;
    }
    EXPECT_EQ((*uuid)[14], '4');
    // Position 19 holds the variant digit: one of 8, 9, A or B.
    EXPECT_NE(std::string("89AB").find((*uuid)[19]), std::string::npos);
    std::string compact;
    for (char c : *uuid)
        if (c != '-') compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // With dashes removed and lower-cased, the UUID must still differ from the raw 32-digit id.
    EXPECT_NE(compact, id);
    EXPECT_EQ(deviceid::platformUUID(), uuid);  // stable

    writeFile(sources.machineIdFile, "fedcba9876543210fedcba9876543210");
    EXPECT_NE(deviceid::platformUUID(), uuid);

    // Rejected inputs: empty, a placeholder word, all zeros, only 16 digits, and 32 characters
    // containing a non-hex 'g'.
    for (const char* bad : {"", "uninitialized\n", "00000000000000000000000000000000", "0123456789abcdef",
                            "0123456789abcdefg123456789abcdef"}) {
        writeFile(sources.machineIdFile, bad);
        EXPECT_FALSE(deviceid::platformUUID()) << bad;
    }
    std::remove(sources.machineIdFile.c_str());
    EXPECT_FALSE(deviceid::platformUUID());
}

TEST_F(DeviceIdTest, SerialAndSystemFacts) {
    EXPECT_FALSE(deviceid::serialNumber());
    // Surrounding spaces and the newline are trimmed. A blank value, or one of 5000 characters,
    // gives no serial.
    writeFile(sources.dmiDirectory + "/product_serial", "  C02XYZ123 \n");
    EXPECT_EQ(deviceid::serialNumber(), "C02XYZ123");
    writeFile(sources.dmiDirectory + "/product_serial", "\n");
    EXPECT_FALSE(deviceid::serialNumber());
    writeFile(sources.dmiDirectory + "/product_serial", std::string(5000, 'A'));
    EXPECT_FALSE(deviceid::serialNumber());

    EXPECT_FALSE(deviceid::productName());
    writeFile(sources.osReleaseFile,
              "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
              "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n");
    // NAME is used, not PRETTY_NAME, and the quotes are removed.
    EXPECT_EQ(deviceid::productName(), "Debian GNU/Linux");
    EXPECT_EQ(deviceid::productVersion(), "12");
    writeFile(sources.osReleaseFile, "NAME=Arch\n");
    // An unquoted NAME is accepted too. Without VERSION_ID there is no version.
    EXPECT_EQ(deviceid::productName(), "Arch");
    EXPECT_FALSE(deviceid::productVersion());

    EXPECT_FALSE(deviceid::machine().empty());
}

}  // namespace
}  // namespace hxplatform
