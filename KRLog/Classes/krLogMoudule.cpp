/*
 * Wraps one SQLite connection for the log records. The constructor opens or creates the file and
 * runs the schema for its type. inDatabase and inTransaction serialise every use of the connection
 * behind m_queue. executeUpdate and executeQuery are stateless helpers that take the connection
 * handed to those bodies, bind text parameters and step statements to the end.
 */
#include "KRLog/Classes/krLogMoudule.h"

#include <sqlite3.h>

#include <map>

namespace hxapp {

namespace {

// The VPN type creates every record table plus t_log; the normal type creates t_log only. IF NOT
// EXISTS lets the schema run again on an existing file without error.
const std::vector<const char*>& schema(KRLogMoudule::KRLogManagerType type) {
    static const std::vector<const char*> vpn = {
        "CREATE TABLE IF NOT EXISTS t_log (id integer PRIMARY KEY AUTOINCREMENT, time text NOT NULL, content "
        "text "
        "NOT NULL);",
        "CREATE TABLE IF NOT EXISTS t_mutitunnel_data (id integer PRIMARY KEY AUTOINCREMENT, content text "
        "NOT "
        "NULL);",
        "CREATE TABLE IF NOT EXISTS t_pingTest_data (id integer PRIMARY KEY AUTOINCREMENT, content text NOT "
        "NULL);",
        "CREATE TABLE IF NOT EXISTS t_try_quality_data (id integer PRIMARY KEY AUTOINCREMENT, is_try "
        "interger, "
        "content text NOT NULL);",
        "CREATE TABLE IF NOT EXISTS t_multi_compare_ping_data (id integer PRIMARY KEY AUTOINCREMENT, content "
        "text "
        "NOT NULL);",
        "CREATE TABLE IF NOT EXISTS t_tls_upload_data (id integer PRIMARY KEY AUTOINCREMENT, success "
        "interger, "
        "content text NOT NULL);",
        "CREATE TABLE IF NOT EXISTS t_cn2_upload_data (id integer PRIMARY KEY AUTOINCREMENT, type text NOT "
        "NULL, "
        "address text NOT NULL);",
        "CREATE TABLE IF NOT EXISTS t_mutiHopPing_upload_data (id integer PRIMARY KEY AUTOINCREMENT, content "
        "text "
        "NOT NULL);",
        "CREATE TABLE IF NOT EXISTS t_TrafficDomain_upload_data (id integer PRIMARY KEY AUTOINCREMENT, "
        "content "
        "text NOT NULL);"};
    static const std::vector<const char*> normal = {
        "CREATE TABLE IF NOT EXISTS t_log (id integer PRIMARY KEY AUTOINCREMENT, time text NOT NULL, type "
        "text, "
        "content text NOT NULL);"};
    return type == KRLogMoudule::KRLogManagerType::vpn ? vpn : normal;
}

}  // namespace

KRLogMoudule::KRLogMoudule(KRLogManagerType type, std::string filePath)
    : m_type(type), m_filePath(std::move(filePath)) {
    // An empty path leaves m_db null, so every later call returns false without touching SQLite.
    if (m_filePath.empty()) return;
    if (sqlite3_open_v2(m_filePath.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed before being
        // cleared.
        sqlite3_close(m_db);
        m_db = nullptr;
        return;
    }
    // Waits up to 5000 ms on a lock held by another connection before a statement fails with busy.
    sqlite3_busy_timeout(m_db, 5000);
    inDatabase([this](sqlite3* db) {
        // Failures in schema statements are not checked, so the module stays open even if a table
        // could not be made.
        for (const char* statement : schema(m_type)) executeUpdate(db, statement);
    });
}

KRLogMoudule::~KRLogMoudule() {
    if (m_db) sqlite3_close(m_db);
}

bool KRLogMoudule::inDatabase(const std::function<void(sqlite3*)>& body) {
    if (!m_db) return false;
    // The lock covers the whole body, so bodies never overlap and a body must not call back into
    // this module.
    std::lock_guard lock(m_queue);
    body(m_db);
    return true;
}

bool KRLogMoudule::inTransaction(const std::function<void(sqlite3*, bool& rollback)>& body) {
    if (!m_db) return false;
    std::lock_guard lock(m_queue);
    // When BEGIN fails, the body never runs and the call reports false.
    if (!executeUpdate(m_db, "BEGIN EXCLUSIVE TRANSACTION")) return false;
    bool rollback = false;
    body(m_db, rollback);
    // Rolls back when the body asked for it or the commit failed. Either way the call returns
    // true, because true only means the body ran.
    if (rollback || !executeUpdate(m_db, "COMMIT TRANSACTION")) executeUpdate(m_db, "ROLLBACK TRANSACTION");
    return true;
}

bool KRLogMoudule::executeUpdate(sqlite3* db, const std::string& sql,
                                 const std::vector<std::string>& values) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    bool ok = true;
    for (std::size_t i = 0; ok && i < values.size(); ++i)
        ok = sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].data(),
                               static_cast<int>(values[i].size()), SQLITE_TRANSIENT) == SQLITE_OK;
    if (ok) {
        int rc;
        // Any rows produced are stepped through and discarded. Success means the statement reached
        // SQLITE_DONE.
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        }
        ok = rc == SQLITE_DONE;
    }
    sqlite3_finalize(statement);
    return ok;
}

bool KRLogMoudule::executeQuery(sqlite3* db, const std::string& sql,
                                const std::function<void(const Row&)>& eachRow) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    std::map<std::string, int> columns;
    // Maps each result column name to its index. If two columns share a name, the later index
    // wins.
    for (int i = 0; i < sqlite3_column_count(statement); ++i) columns[sqlite3_column_name(statement, i)] = i;
    Row row = [&](const std::string& column) -> std::string {
        auto it = columns.find(column);
        // A column not in the result reads as an empty string, the same as a null value.
        if (it == columns.end()) return {};
        auto* text = sqlite3_column_text(statement, it->second);
        if (!text) return {};
        return std::string(reinterpret_cast<const char*>(text),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, it->second)));
    };
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) eachRow(row);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
}

}  // namespace hxapp
