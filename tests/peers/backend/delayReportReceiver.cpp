/*
 * Checks the engine's real-time delay report and returns the first problem as text, or an empty
 * string when the report is acceptable. Header names and the query are read from the
 * already-filled record, whose header names are lower case; Content-Type is read from the raw
 * request. The checks run in a fixed order: headers and query first, then each top-level key and
 * its JSON kind through expectKind, then the nested game, account, client and delay sections.
 * Because the first failure returns at once, a report with several faults names only the earliest
 * one.
 */
#include "tests/peers/backend/delayReportReceiver.h"

#include <httplib.h>

#include "tests/peers/backend/backendServer.h"

namespace hxtest {

namespace {

using nlohmann::json;

// For the integer kind, a value stored as unsigned also passes, since is_number_integer covers
// both. Every other kind must match exactly. Example: {"sn":5} gives "sn is not a string".
std::string expectKind(const json& doc, const char* key, json::value_t kind, const char* what) {
    if (!doc.contains(key)) return std::string("no ") + key;
    const json& v = doc[key];
    const bool ok = kind == json::value_t::number_integer ? v.is_number_integer() : v.type() == kind;
    return ok ? std::string() : std::string(key) + " is not " + what;
}

}  // namespace

std::string checkDelayReport(const httplib::Request& request, BackendRequestRecord& entry) {
    auto credential = entry.headers.find("login-credential");
    if (credential == entry.headers.end() || credential->second.empty()) return "no Login-Credential";
    // operator[] inserts an empty value into the record when the header is absent; that value then
    // fails the comparison and appears as nothing after "User-Agent ".
    if (entry.headers["user-agent"] != "Boost.Beast/144") return "User-Agent " + entry.headers["user-agent"];
    if (entry.headers["connection"] != "close") return "Connection is not close";
    // Everything belongs in the body, so any query parameter fails the report.
    if (!entry.query.empty()) return "query parameters on the report";
    // The match is exact, so "application/json; charset=utf-8" also fails.
    if (request.get_header_value("Content-Type") != "application/json")
        return "report is not application/json";
    const json& doc = entry.body;
    if (!doc.is_object()) return "report is not a JSON object";
    const struct {
        const char* key;
        json::value_t kind;
        const char* what;
    } keys[] = {
        {"username", json::value_t::string, "a string"},
        {"real_report", json::value_t::boolean, "a boolean"},
        {"start_acc_time", json::value_t::string, "a string"},
        {"report_time", json::value_t::string, "a string"},
        {"sn", json::value_t::string, "a string"},
        {"networking_way", json::value_t::string, "a string"},
        {"client_info", json::value_t::object, "an object"},
        {"game_info", json::value_t::object, "an object"},
        {"acc_info", json::value_t::object, "an object"},
        {"client_delay", json::value_t::object, "an object"},
    };
    for (const auto& k : keys) {
        if (auto wrong = expectKind(doc, k.key, k.kind, k.what); !wrong.empty()) return wrong;
    }
    // A report with real_report false fails even though its type is right.
    if (!doc["real_report"].get<bool>()) return "real_report is false";
    // Both values must be non-empty runs of ASCII digits: "1700" passes, while "", "-5" and "1.5"
    // fail.
    for (const char* key : {"start_acc_time", "report_time"}) {
        const std::string text = doc[key].get<std::string>();
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return std::string(key) + " is not decimal";
    }
    const json& game = doc["game_info"];
    // nlohmann stores a parsed non-negative integer as unsigned, so 7 passes and -1 or 7.5 fail.
    if (!game.contains("id") || !game["id"].is_number_unsigned()) return "game_info.id is not unsigned";
    if (!game.contains("name") || !game["name"].is_string()) return "game_info.name is not a string";
    const json& acc = doc["acc_info"];
    if (!acc.contains("group_id") || !acc["group_id"].is_string()) return "acc_info.group_id is not a string";
    if (!acc.contains("server_id") || !acc["server_id"].is_number_unsigned()) return "acc_info.server_id";
    if (!acc.contains("zone") || !acc["zone"].is_string()) return "acc_info.zone";
    if (!acc.contains("mode") || !acc["mode"].is_number_integer()) return "acc_info.mode";
    const json& client = doc["client_info"];
    if (!client.contains("client_type") || !client["client_type"].is_number_integer())
        return "client_info.client_type";
    if (!client.contains("product_line") || !client["product_line"].is_object())
        return "client_info.product_line";
    // Each key must be direct, tunnel or bypass and hold a non-empty object. An empty client_delay
    // object passes, because only the keys present are checked.
    for (auto& [path, value] : doc["client_delay"].items()) {
        if (path != "direct" && path != "tunnel" && path != "bypass") return "client_delay." + path;
        if (!value.is_object() || value.empty()) return "client_delay." + path + " is not a non-empty object";
    }
    return {};
}

}  // namespace hxtest
