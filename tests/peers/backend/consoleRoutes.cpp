/*
 * Answers the console's part of the reference back end from one map of path to answer body, which
 * the caller owns. addDefaultAnswers fills that map from the console fixture without replacing
 * answers already in it. checkParameters judges a request's query or body against per-path rules.
 * handle applies a remark save by rewriting the remark fields inside the stored dedicated-line and
 * network-line lists of that same map. The remark paths are judged by their JSON body; the list
 * and config paths are judged only by their query.
 */
#include "tests/peers/backend/consoleRoutes.h"

#include <fstream>
#include <set>
#include <sstream>

namespace hxtest::consoleRoutes {

namespace {

using nlohmann::json;

// The two lists that remark saves rewrite, and the two remark-save paths that handle recognises.
constexpr char kDedicatedLines[] = "/api/accelerate-bff/v2/acct/lines";
constexpr char kNetworkLines[] = "/api/accelerate-bff/v1/acct/corp_network/lines";
constexpr char kLineRemark[] = "/api/accelerate-bff/v1/acct/line/remark";
constexpr char kNodeRemark[] = "/api/accelerate-bff/v1/acct/out_ip/remark";

// The query names each listed path accepts. A path in this table is judged by its query alone; a
// path not in it goes on to the remark checks or passes.
const std::map<std::string, std::set<std::string>>& queryParameters() {
    static const std::map<std::string, std::set<std::string>> table = {
        {kDedicatedLines, {"client_type"}},
        {kNetworkLines, {"client_type"}},
        {"/api/accelerate-bff/v1/acct/detail", {"app_no", "client_type"}},
        {"/api/accelerate-bff/v1/config/init", {"app_no", "client_type"}},
        {"/api/accelerate-bff/v1/config/traffic_line", {"app_no", "client_type"}},
        {"/api/accelerate-bff/v1/config/split_flow", {"app_no", "client_type"}},
        {"/api/accelerate-bff/v1/acct/path/up_node", {"line_node_id"}},
        {"/api/accelerate-bff/v1/acct/path/corp_network/up_node", {"line_node_id"}},
    };
    return table;
}

// A successful answer carries code 0 and puts the payload under data.
json success(json data) {
    return json{{"code", 0}, {"message", "success"}, {"data", std::move(data)}};
}

// A failed save reports code 400 inside the JSON body.
json failure(const std::string& message) {
    return json{{"code", 400}, {"message", message}};
}

// Ids are numbers or numeric texts in the lists; the saves send integers.
bool sameId(const json& id, std::int64_t wanted) {
    // Example: wanted 17 matches 17 and "17", but not 17.0 (a float) or "017".
    if (id.is_number_integer()) return id.get<std::int64_t>() == wanted;
    if (id.is_string()) return id.get<std::string>() == std::to_string(wanted);
    return false;
}

// Walks answers[path]["data"]["list"]. A missing level, a step that is not an object, or an end
// that is not an array gives null, so callers skip a list whose fixture has another shape. The
// pointer refers into the map entry and stays valid while that entry is not erased.
json* listOf(std::map<std::string, json>& answers, const char* path) {
    auto it = answers.find(path);
    if (it == answers.end()) return nullptr;
    json* list = &it->second;
    for (const char* key : {"data", "list"}) {
        if (!list->is_object() || !list->contains(key)) return nullptr;
        list = &(*list)[key];
    }
    return list->is_array() ? list : nullptr;
}

}  // namespace

// An unreadable or missing file reads as empty text. parse, with exceptions off, turns that into a
// discarded value, so nothing is added. emplace keeps any answer already stored under a path.
void addDefaultAnswers(std::map<std::string, json>& answers) {
    std::ifstream in(HX_BACKEND_CONSOLE_FIXTURE_FILE);
    std::stringstream text;
    text << in.rdbuf();
    json doc = json::parse(text.str(), nullptr, false);
    if (!doc.is_object() || !doc.contains("answers") || !doc["answers"].is_object()) return;
    for (auto& [path, body] : doc["answers"].items()) answers.emplace(path, body);
}

std::string checkParameters(const std::string& path, const std::map<std::string, std::string>& query,
                            const json& body) {
    // Passes only if every query name is in the path's set and the values are right: client_type
    // "60", app_no "5", line_node_id non-empty. Absent parameters are not flagged. Example:
    // client_type=60&x=1 on the lines path gives "unexpected parameter x".
    if (auto it = queryParameters().find(path); it != queryParameters().end()) {
        for (const auto& [name, value] : query)
            if (!it->second.count(name)) return "unexpected parameter " + name;
        if (query.count("client_type") && query.at("client_type") != "60") return "client_type is not 60";
        if (query.count("app_no") && query.at("app_no") != "5") return "app_no is not 5";
        if (query.count("line_node_id") && query.at("line_node_id").empty()) return "empty line_node_id";
        return {};
    }
    // A remark save's body must have exactly two keys: the path's id key and remark.
    // {"line_id":3,"remark":"a","x":1} fails because its size is 3.
    if (path == kLineRemark || path == kNodeRemark) {
        const char* idKey = path == kLineRemark ? "line_id" : "ip_id";
        if (!body.is_object() || body.size() != 2 || !body.contains(idKey) || !body.contains("remark"))
            return std::string("remark save needs exactly ") + idKey + " and remark";
        // An id sent as the text "3" is refused here, although the stored lists may hold ids as
        // text; sameId bridges that when the save is applied.
        if (!body[idKey].is_number_integer()) return std::string(idKey) + " is not an integer";
        if (!body["remark"].is_string()) return "remark is not a string";
    }
    return {};
}

std::optional<json> handle(const std::string& path, const json& body, std::map<std::string, json>& answers) {
    // Any other path gives nullopt, leaving the answer to the caller.
    if (path != kLineRemark && path != kNodeRemark) return std::nullopt;
    bool isLine = path == kLineRemark;
    // A missing id reads as 0 and a missing remark as empty. A key of another type makes value
    // throw nlohmann's type_error; checkParameters rejects exactly that case.
    std::int64_t id = body.value(isLine ? "line_id" : "ip_id", std::int64_t{0});
    std::string remark = body.value("remark", std::string());
    bool found = false;
    // A line save changes dedicated lines whose id matches. A node save changes matching nodes in
    // every dedicated line's node_list, and matching entries of the network list below. Every
    // match changes, not only the first.
    if (json* lines = listOf(answers, kDedicatedLines)) {
        for (json& line : *lines) {
            if (!line.is_object()) continue;
            if (isLine && sameId(line.value("id", json()), id)) {
                line["remark"] = remark;
                found = true;
            }
            if (!isLine && line.contains("node_list") && line["node_list"].is_array())
                for (json& node : line["node_list"])
                    if (node.is_object() && sameId(node.value("id", json()), id)) {
                        node["remark"] = remark;
                        found = true;
                    }
        }
    }
    if (!isLine)
        if (json* nodes = listOf(answers, kNetworkLines))
            for (json& node : *nodes)
                if (node.is_object() && sameId(node.value("id", json()), id)) {
                    node["remark"] = remark;
                    found = true;
                }
    // Succeeds if at least one entry changed; an id found nowhere answers code 400 with "no such
    // line" or "no such node".
    return found ? success(json::object()) : failure("no such " + std::string(isLine ? "line" : "node"));
}

}  // namespace hxtest::consoleRoutes
