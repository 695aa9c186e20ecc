/*
 * Provides the shared test root for the logging tests: a temporary directory made once per
 * process, plus small helpers to read and write whole files. A global gtest environment points the
 * cache and the app container into that root. It then seeds an earlier vpnLog.sqlite and hands the
 * manager its config, all before the first test. The environment's TearDown removes the whole root
 * after the last test.
 */
#include "tests/unit/KRLog/krLogTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "KRLog/Classes/krLogManager.h"

namespace hxtest {

namespace {

// A database left by an earlier run with all nine tables and a row the module never touches.
void seedEarlierDatabase() {
    // The database lives under container/logs, and that folder must exist before sqlite3_open can
    // create the file.
    std::filesystem::create_directories(KRLogTestRoot::container() + "/logs");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(KRLogTestRoot::database().c_str(), &db), SQLITE_OK);
    // All statements run in one sqlite3_exec call, which executes them in sequence. Its single
    // t_log row is the one the records test expects to find unchanged.
    const char* sql =
        "CREATE TABLE t_log (id integer PRIMARY KEY AUTOINCREMENT, time text NOT NULL, content text NOT "
        "NULL);"
        "CREATE TABLE t_mutitunnel_data (id integer PRIMARY KEY AUTOINCREMENT, content text NOT NULL);"
        "CREATE TABLE t_pingTest_data (id integer PRIMARY KEY AUTOINCREMENT, content text NOT NULL);"
        "CREATE TABLE t_try_quality_data (id integer PRIMARY KEY AUTOINCREMENT, is_try interger, content "
        "text NOT "
        "NULL);"
        "CREATE TABLE t_multi_compare_ping_data (id integer PRIMARY KEY AUTOINCREMENT, content text NOT "
        "NULL);"
        "CREATE TABLE t_tls_upload_data (id integer PRIMARY KEY AUTOINCREMENT, success interger, content "
        "text NOT "
        "NULL);"
        "CREATE TABLE t_cn2_upload_data (id integer PRIMARY KEY AUTOINCREMENT, type text NOT NULL, address "
        "text NOT "
        "NULL);"
        "CREATE TABLE t_mutiHopPing_upload_data (id integer PRIMARY KEY AUTOINCREMENT, content text NOT "
        "NULL);"
        "CREATE TABLE t_TrafficDomain_upload_data (id integer PRIMARY KEY AUTOINCREMENT, content text NOT "
        "NULL);"
        "INSERT INTO t_log (time, content) VALUES ('earlier', 'kept');";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

class Environment : public ::testing::Environment {
public:
    // The order matters. The cache variable and the folders exist before the seed, and the config
    // with the container path is set before any test touches the manager, so the manager finds the
    // seeded file.
    void SetUp() override {
        ::setenv("XDG_CACHE_HOME", KRLogTestRoot::caches().c_str(), 1);
        std::filesystem::create_directories(KRLogTestRoot::caches());
        std::filesystem::create_directories(KRLogTestRoot::container());
        // owner_all replaces the container's permissions with read, write and execute for the
        // owner only.
        std::filesystem::permissions(KRLogTestRoot::container(), std::filesystem::perms::owner_all);
        seedEarlierDatabase();
        auto config = hxapp::KRLogConfig::defaultConfig();
        config->groupContainerPath = KRLogTestRoot::container();
        hxapp::KRLogManager::setConfig(config);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(KRLogTestRoot::path(), ec);
    }
};

// Registering during static initialisation makes gtest run this environment's SetUp before the
// first test. gtest takes ownership of the object.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

const std::string& KRLogTestRoot::path() {
    // Created on the first call and shared for the rest of the process. mkdtemp replaces the six X
    // characters in place, and a failure aborts because every other test path derives from this
    // one.
    static const std::string root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "hx-krlog-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return root;
}

// Reads the whole file as bytes. A missing file gives an empty string, because the failed stream
// yields no data.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& text) {
    // Overwrites the file with text, creating it if needed.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace hxtest
