#pragma once
// One record database: an SQLite file behind a serial queue that runs one closure at a time.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace hxapp {

class KRLogMoudule {
public:
    enum class KRLogManagerType { normal = 0, vpn = 1 };

    // Opens the file and creates the type's tables that are missing.
    KRLogMoudule(KRLogManagerType type, std::string filePath);
    ~KRLogMoudule();
    KRLogMoudule(const KRLogMoudule&) = delete;
    KRLogMoudule& operator=(const KRLogMoudule&) = delete;

    KRLogManagerType type() const { return m_type; }
    const std::string& filePath() const { return m_filePath; }
    bool isOpen() const { return m_db != nullptr; }

    // Exclusive access; false without an open database (the closure does not run).
    bool inDatabase(const std::function<void(sqlite3*)>& body);
    // The same inside a transaction, committed unless the closure sets its rollback flag.
    bool inTransaction(const std::function<void(sqlite3*, bool& rollback)>& body);

    // One statement with text values bound in order; false on failure.
    static bool executeUpdate(sqlite3* db, const std::string& sql,
                              const std::vector<std::string>& values = {});
    // Each row as a reader of columns by name (missing or NULL values read as "").
    using Row = std::function<std::string(const std::string& column)>;
    static bool executeQuery(sqlite3* db, const std::string& sql,
                             const std::function<void(const Row&)>& eachRow);

private:
    KRLogManagerType m_type;
    std::string m_filePath;
    sqlite3* m_db = nullptr;
    std::mutex m_queue;
};

}  // namespace hxapp
