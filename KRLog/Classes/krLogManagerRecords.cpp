// The record-database operations of KRLogManager.
#include <nlohmann/json.hpp>

#include "KRLog/Classes/krLogManager.h"
#include "KRLog/Classes/krLogMoudule.h"

namespace hxapp {

namespace {

// Opened once per process, on the first operation; without a container there is no database and
// every operation does nothing (gets hand empty lists).
KRLogMoudule* database() {
    static std::once_flag once;
    static std::unique_ptr<KRLogMoudule> module;
    // The path is the configured vpnLogSavePath when set, otherwise container/logs/vpnLog.sqlite,
    // and the logs folder is created first. The configuration is read only on the first call, so a
    // later setConfig does not move the database.
    std::call_once(once, [] {
        auto config = KRLogManager::config();
        std::string path = config->vpnLogSavePath;
        std::string container = config->containerDirectory();
        if (!container.empty()) {
            KRLogConfig::createDirIfNotExist(container + "/logs");
            if (path.empty()) path = container + "/logs/vpnLog.sqlite";
        }
        // With neither a container nor an explicit path, no module is made and every operation
        // becomes a no-op.
        if (container.empty() && config->vpnLogSavePath.empty()) return;
        module = std::make_unique<KRLogMoudule>(KRLogMoudule::KRLogManagerType::vpn, path);
    });
    // A module whose file failed to open counts as absent, so callers see null rather than a
    // closed handle.
    return module && module->isOpen() ? module.get() : nullptr;
}

void insert(const std::string& sql, const std::vector<std::string>& values) {
    if (auto* db = database())
        db->inTransaction([&](sqlite3* connection, bool& rollback) {
            // A failed insert sets rollback, so the transaction writes nothing.
            if (!KRLogMoudule::executeUpdate(connection, sql, values)) rollback = true;
        });
}

void insertText(const std::string& sql, const std::string& text) {
    // An empty text is skipped before the database is touched, so no empty row is ever stored by
    // these adds.
    if (text.empty()) return;
    insert(sql, {text});
}

void removeAll(const std::string& table) {
    if (auto* db = database())
        db->inTransaction([&](sqlite3* connection, bool&) {
            // A failed delete is ignored and the transaction is still committed.
            KRLogMoudule::executeUpdate(connection, "DELETE FROM " + table + " WHERE 1=1");
        });
}

KRLogManager::Texts queryTexts(sqlite3* connection, const std::string& table) {
    KRLogManager::Texts texts;
    // Each row contributes its content column, or an empty string when that column is null or
    // missing.
    if (!KRLogMoudule::executeQuery(connection, "select * from " + table,
                                    [&](const KRLogMoudule::Row& row) { texts.push_back(row("content")); }))
        texts.clear();
    return texts;
}

KRLogManager::Maps queryTLS(sqlite3* connection) {
    KRLogManager::Maps maps;
    if (!KRLogMoudule::executeQuery(
            connection, "select * from t_tls_upload_data", [&](const KRLogMoudule::Row& row) {
                // success is stored as "1" or "0" and comes back as a JSON boolean. Any other
                // stored value reads as false.
                maps.push_back({{"content", row("content")}, {"success", row("success") == "1"}});
            }))
        maps.clear();
    return maps;
}

void getTexts(const std::string& table, const std::function<void(const KRLogManager::Texts&)>& complete) {
    KRLogManager::Texts texts;
    if (auto* db = database())
        db->inDatabase([&](sqlite3* connection) { texts = queryTexts(connection, table); });
    // After the access ends, so that a completion may call another operation.
    if (complete) complete(texts);
}

}  // namespace

void KRLogManager::addMutiTunnel(const std::string& log) {
    insertText("INSERT INTO t_mutitunnel_data (content) VALUES (?)", log);
}
void KRLogManager::addPingResult(const std::string& log) {
    insertText("INSERT INTO t_pingTest_data (content) VALUES (?)", log);
}
void KRLogManager::addMultiComparePing(const std::string& data) {
    insertText("INSERT INTO t_multi_compare_ping_data (content) VALUES (?)", data);
}
void KRLogManager::addTLSDataUpload(const std::string& msg, bool success) {
    insert("INSERT INTO t_tls_upload_data (success, content) VALUES (?,?)", {success ? "1" : "0", msg});
}
void KRLogManager::addCN2DataUpload(const std::string& type, const std::string& address) {
    insert("INSERT INTO t_cn2_upload_data (type, address) VALUES (?,?)", {type, address});
}
void KRLogManager::addMutiHopPingDataUpload(const std::string& msg) {
    insertText("INSERT INTO t_mutiHopPing_upload_data (content) VALUES (?)", msg);
}
void KRLogManager::addTrafficDomainData(const std::string& msg) {
    insertText("INSERT INTO t_TrafficDomain_upload_data (content) VALUES (?)", msg);
}

void KRLogManager::addDataUpload(int64_t code, const std::string& msg, const std::string& ip,
                                 const std::string& area, bool isTry) {
    // The four fields are serialised to JSON text, and only that text plus the is_try flag reach
    // the table.
    nlohmann::json object{{"code", code}, {"msg", msg}, {"ip", ip}, {"area", area}};
    // Texts that are not UTF-8 are written with replacement characters rather than failing.
    std::string content = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Unlike the single-text adds, this insert is made even when every field is empty.
    insert("INSERT INTO t_try_quality_data (is_try, content) VALUES (?,?)", {isTry ? "1" : "0", content});
}

void KRLogManager::getMutitunnelLog(const std::function<void(const Texts&)>& complete) {
    getTexts("t_mutitunnel_data", complete);
}
void KRLogManager::getPingResult(const std::function<void(const Texts&)>& complete) {
    getTexts("t_pingTest_data", complete);
}
void KRLogManager::getMultiComparePingData(const std::function<void(const Texts&)>& complete) {
    getTexts("t_multi_compare_ping_data", complete);
}
void KRLogManager::getMutiHopPingDataUpload(const std::function<void(const Texts&)>& complete) {
    getTexts("t_mutiHopPing_upload_data", complete);
}
void KRLogManager::getTrafficDomainData(const std::function<void(const Texts&)>& complete) {
    getTexts("t_TrafficDomain_upload_data", complete);
}

void KRLogManager::getTLSDataUpload(const std::function<void(const Maps&)>& complete) {
    Maps maps;
    if (auto* db = database()) db->inDatabase([&](sqlite3* connection) { maps = queryTLS(connection); });
    if (complete) complete(maps);
}

void KRLogManager::getCN2DataUpload(const std::function<void(const Maps&)>& complete) {
    Maps maps;
    if (auto* db = database())
        db->inDatabase([&](sqlite3* connection) {
            if (!KRLogMoudule::executeQuery(
                    connection, "select * from t_cn2_upload_data", [&](const KRLogMoudule::Row& row) {
                        // Each row becomes an object with type and address keys. Null columns
                        // appear as empty strings.
                        maps.push_back({{"type", row("type")}, {"address", row("address")}});
                    }))
                maps.clear();
        });
    if (complete) complete(maps);
}

void KRLogManager::getDataUpload(const std::function<void(const Maps&)>& complete) {
    // Raises the reading flag around the read and completion, the same as getVpnLog, so VPN lines
    // are dropped meanwhile.
    postReadingFlag(true);
    Maps maps;
    if (auto* db = database())
        db->inDatabase([&](sqlite3* connection) {
            if (!KRLogMoudule::executeQuery(
                    connection, "select * from t_try_quality_data", [&](const KRLogMoudule::Row& row) {
                        // Parsing does not throw: a content that is not a JSON object becomes an
                        // empty object, which still gets its isTry key.
                        auto parsed = nlohmann::json::parse(row("content"), nullptr, false);
                        nlohmann::json map = parsed.is_object() ? parsed : nlohmann::json::object();
                        // The isTry key is set last, so it replaces any isTry key stored inside
                        // the content.
                        map["isTry"] = row("is_try") == "1";
                        maps.push_back(std::move(map));
                    }))
                maps.clear();
        });
    if (complete) complete(maps);
    // Lowered only after the completion returns.
    postReadingFlag(false);
}

void KRLogManager::getAllTypeData(const std::function<void(const Texts&, const Texts&, const Texts&,
                                                           const Maps&, const Texts&)>& complete) {
    Texts tunnels, pings, compares, hops;
    Maps tls;
    if (auto* db = database())
        db->inDatabase([&](sqlite3* connection) {
            tunnels = queryTexts(connection, "t_mutitunnel_data");
            pings = queryTexts(connection, "t_pingTest_data");
            compares = queryTexts(connection, "t_multi_compare_ping_data");
            tls = queryTLS(connection);
            hops = queryTexts(connection, "t_mutiHopPing_upload_data");
        });
    // Arguments are passed in the same order the tables were read: tunnels, pings, compares, TLS,
    // hops.
    if (complete) complete(tunnels, pings, compares, tls, hops);
}

void KRLogManager::deleteAllMutitunnelLog() {
    removeAll("t_mutitunnel_data");
}
void KRLogManager::deleteAllPingResult() {
    removeAll("t_pingTest_data");
}
void KRLogManager::deleteAllMultiComparePingData() {
    removeAll("t_multi_compare_ping_data");
}
void KRLogManager::deleteTLSDataUpload() {
    removeAll("t_tls_upload_data");
}
void KRLogManager::deleteCN2DataUpload() {
    removeAll("t_cn2_upload_data");
}
void KRLogManager::deleteMutiHopPingDataUpload() {
    removeAll("t_mutiHopPing_upload_data");
}
void KRLogManager::deleteTrafficDomainData() {
    removeAll("t_TrafficDomain_upload_data");
}
void KRLogManager::deleteAllDataUpload() {
    removeAll("t_try_quality_data");
}

}  // namespace hxapp
