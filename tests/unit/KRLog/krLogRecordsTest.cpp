/*
 * Tests the log manager's record tables against a database that the support file's global
 * environment seeds before any test runs. Each test first empties every table through the static
 * delete calls. It then adds texts or rows through the add calls and reads them back through
 * getters that report through a completion. The helpers texts and maps turn such a getter into a
 * plain return value, which works only because the tests expect each completion to run before its
 * getter returns. Two further cases open a KRLogMoudule directly to check an unopenable path and a
 * rolled-back transaction.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "KRLog/Classes/krLogManager.h"
#include "KRLog/Classes/krLogMoudule.h"
#include "tests/unit/KRLog/krLogTestSupport.h"

using hxapp::KRLogManager;
using hxtest::KRLogTestRoot;

namespace {

// Captures the list that a getter hands to its completion. If the getter never calls the
// completion, the returned list stays empty, so a missing answer reads the same as an empty table.
KRLogManager::Texts texts(void (*get)(const std::function<void(const KRLogManager::Texts&)>&)) {
    KRLogManager::Texts out;
    get([&](const KRLogManager::Texts& t) { out = t; });
    return out;
}

// The same as texts, for getters whose rows come back as JSON dictionaries rather than strings.
KRLogManager::Maps maps(void (*get)(const std::function<void(const KRLogManager::Maps&)>&)) {
    KRLogManager::Maps out;
    get([&](const KRLogManager::Maps& m) { out = m; });
    return out;
}

class KRLogRecords : public ::testing::Test {
protected:
    // Every table the manager writes is emptied before each test, so the counts and contents
    // checked below never include rows from an earlier test. The first test expects the seeded
    // t_log row to survive these calls.
    void SetUp() override {
        KRLogManager::deleteAllMutitunnelLog();
        KRLogManager::deleteAllPingResult();
        KRLogManager::deleteAllMultiComparePingData();
        KRLogManager::deleteTLSDataUpload();
        KRLogManager::deleteCN2DataUpload();
        KRLogManager::deleteMutiHopPingDataUpload();
        KRLogManager::deleteTrafficDomainData();
        KRLogManager::deleteAllDataUpload();
    }
};

}  // namespace

// Expects the database seeded before the manager's first use to be opened as it is. The seeded
// t_log row must still read kept, and the table count must still be nine, so the manager neither
// recreates the file nor adds tables.
TEST_F(KRLogRecords, TheEarlierRunsFileIsReusedUnchanged) {
    // The add and the read go through the manager before the file is opened here, so the queries
    // below see the file as the manager left it.
    KRLogManager::addPingResult("ping");
    EXPECT_EQ(texts(&KRLogManager::getPingResult), KRLogManager::Texts{"ping"});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(KRLogTestRoot::database().c_str(), &db), SQLITE_OK);
    std::vector<std::string> kept;
    // Row callback for sqlite3_exec. It appends the first column of each row, turning SQL NULL
    // into an empty string, and returns 0 so the query carries on.
    auto collect = [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
        return 0;
    };
    // Both queries append into the same vector, so the expected result is the t_log contents
    // followed by the table count as text.
    sqlite3_exec(db, "SELECT content FROM t_log", collect, &kept, nullptr);
    // In LIKE the underscore is a single-character wildcard, so this counts every table whose name
    // starts with t and has at least two characters.
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name LIKE 't_%'", collect,
                 &kept, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(kept, (std::vector<std::string>{"kept", "9"}));
}

// Some add calls drop an empty text and others store it. Only the TLS row and the CN2 row are
// expected to survive, each with its empty fields.
TEST_F(KRLogRecords, EmptyTextsAreIgnoredWhereTheTableSaysSo) {
    KRLogManager::addMutiTunnel("");
    KRLogManager::addPingResult("");
    KRLogManager::addMultiComparePing("");
    KRLogManager::addMutiHopPingDataUpload("");
    KRLogManager::addTrafficDomainData("");
    KRLogManager::addTLSDataUpload("", false);
    KRLogManager::addCN2DataUpload("", "");
    // getAllTypeData hands five lists to one completion. The fourth holds the TLS rows as
    // dictionaries, and the others are checked only for being empty.
    KRLogManager::getAllTypeData(
        [](const auto& a, const auto& b, const auto& c, const auto& tls, const auto& e) {
            EXPECT_TRUE(a.empty() && b.empty() && c.empty() && e.empty());
            ASSERT_EQ(tls.size(), 1u);
            EXPECT_EQ(tls[0], (nlohmann::json{{"content", ""}, {"success", false}}));
        });
    // Traffic domain data is read through its own getter and is also expected to drop the empty
    // text.
    EXPECT_TRUE(texts(&KRLogManager::getTrafficDomainData).empty());
    EXPECT_EQ(maps(&KRLogManager::getCN2DataUpload), (KRLogManager::Maps{{{"type", ""}, {"address", ""}}}));
}

// Each add goes to its own table, and the two tunnel texts must come back in the order they were
// added.
TEST_F(KRLogRecords, EachTableRoundTripsAndDeletesAlone) {
    KRLogManager::addMutiTunnel("tunnel 1");
    KRLogManager::addMutiTunnel("tunnel 2");
    KRLogManager::addPingResult("ping");
    KRLogManager::addMultiComparePing("compare");
    // The TLS content holds a quote, a semicolon and a comment marker. It must come back verbatim,
    // and the ping table that the text names must keep its row, which the check after the deletes
    // confirms.
    KRLogManager::addTLSDataUpload("hello'); DROP TABLE t_pingTest_data; --", true);
    KRLogManager::addCN2DataUpload("cn2", "10.0.0.1");
    KRLogManager::addMutiHopPingDataUpload("hop");
    KRLogManager::addTrafficDomainData("example.test");

    EXPECT_EQ(texts(&KRLogManager::getMutitunnelLog), (KRLogManager::Texts{"tunnel 1", "tunnel 2"}));
    EXPECT_EQ(texts(&KRLogManager::getMultiComparePingData), KRLogManager::Texts{"compare"});
    EXPECT_EQ(texts(&KRLogManager::getMutiHopPingDataUpload), KRLogManager::Texts{"hop"});
    EXPECT_EQ(texts(&KRLogManager::getTrafficDomainData), KRLogManager::Texts{"example.test"});
    auto tls = maps(&KRLogManager::getTLSDataUpload);
    ASSERT_EQ(tls.size(), 1u);
    EXPECT_EQ(tls[0]["success"], true);
    EXPECT_EQ(tls[0]["content"], "hello'); DROP TABLE t_pingTest_data; --");
    EXPECT_EQ(maps(&KRLogManager::getCN2DataUpload),
              (KRLogManager::Maps{{{"type", "cn2"}, {"address", "10.0.0.1"}}}));

    // Deleting one table leaves the others alone. The ping and CN2 rows are still there after the
    // tunnel and TLS tables are cleared.
    KRLogManager::deleteAllMutitunnelLog();
    EXPECT_TRUE(texts(&KRLogManager::getMutitunnelLog).empty());
    EXPECT_EQ(texts(&KRLogManager::getPingResult), KRLogManager::Texts{"ping"});
    KRLogManager::deleteTLSDataUpload();
    EXPECT_TRUE(maps(&KRLogManager::getTLSDataUpload).empty());
    EXPECT_EQ(maps(&KRLogManager::getCN2DataUpload).size(), 1u);
}

// Each addDataUpload call stores one row, which reads back as a dictionary with code, msg, ip,
// area and isTry in the order the rows were added.
TEST_F(KRLogRecords, AttemptQualityRowsCarryTheirJsonAndTheFlag) {
    KRLogManager::addDataUpload(0, "ok", "192.0.2.1", "东京", false);
    KRLogManager::addDataUpload(7, "fail", "", "", true);
    bool flagDuringRead = false;
    KRLogManager::Maps rows;
    // The completion samples vpnLogReading from inside the read. The flag must be set while the
    // completion runs and cleared once getDataUpload returns.
    KRLogManager::getDataUpload([&](const KRLogManager::Maps& m) {
        rows = m;
        flagDuringRead = KRLogManager::vpnLogReading();
    });
    EXPECT_TRUE(flagDuringRead);
    EXPECT_FALSE(KRLogManager::vpnLogReading());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0],
              (nlohmann::json{
                  {"code", 0}, {"msg", "ok"}, {"ip", "192.0.2.1"}, {"area", "东京"}, {"isTry", false}}));
    EXPECT_EQ(rows[1]["code"], 7);
    EXPECT_EQ(rows[1]["isTry"], true);
}

// With every table emptied, the combined read gives five empty lists. Inside its completion the
// test writes and reads again. A final count of 2 shows that the nested completion ran before the
// outer call returned, so the outer call must no longer hold the database while its completion
// runs.
TEST_F(KRLogRecords, FreshTablesGiveEmptyListsAndACompletionMayCallAnotherOperation) {
    int calls = 0;
    KRLogManager::getAllTypeData(
        [&](const auto& a, const auto& b, const auto& c, const auto& tls, const auto& e) {
            ++calls;
            EXPECT_TRUE(a.empty() && b.empty() && c.empty() && tls.empty() && e.empty());
            // The database's access has ended by now: this must not wait for itself.
            KRLogManager::addPingResult("from a completion");
            KRLogManager::getPingResult([&](const KRLogManager::Texts& t) {
                ++calls;
                EXPECT_EQ(t, KRLogManager::Texts{"from a completion"});
            });
        });
    EXPECT_EQ(calls, 2);
    // A null completion must be accepted without a crash; nothing else is checked.
    KRLogManager::getPingResult(nullptr);
}

// The folder in the path does not exist, so opening fails. isOpen is false, and both inDatabase
// and inTransaction return false without running their blocks.
TEST(KRLogMoudule, AnUnopenableFileGivesNoQueue) {
    hxapp::KRLogMoudule module(hxapp::KRLogMoudule::KRLogManagerType::normal,
                               KRLogTestRoot::path() + "/missing-folder/x.sqlite");
    EXPECT_FALSE(module.isOpen());
    bool ran = false;
    EXPECT_FALSE(module.inDatabase([&](sqlite3*) { ran = true; }));
    EXPECT_FALSE(module.inTransaction([&](sqlite3*, bool&) { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(KRLogMoudule, ARolledBackTransactionStoresNothing) {
    // This uses its own file in the test root, apart from the manager's vpnLog.sqlite.
    std::string path = KRLogTestRoot::path() + "/normal.sqlite";
    hxapp::KRLogMoudule module(hxapp::KRLogMoudule::KRLogManagerType::normal, path);
    ASSERT_TRUE(module.isOpen());
    module.inTransaction([](sqlite3* db, bool& rollback) {
        // The three bound values fill time, type and content in that order.
        EXPECT_TRUE(hxapp::KRLogMoudule::executeUpdate(
            db, "INSERT INTO t_log (time, type, content) VALUES (?,?,?)", {"t", "2", "c"}));
        rollback = true;
    });
    // rows starts at -1, so a block that never ran fails the check differently from an empty
    // table.
    int rows = -1;
    module.inDatabase([&](sqlite3* db) {
        rows = 0;
        hxapp::KRLogMoudule::executeQuery(db, "select * from t_log", [&](const auto&) { ++rows; });
    });
    EXPECT_EQ(rows, 0);
}
