/*
 * Runs a reference HTTPS back end for tests. Every GET, POST, PUT, DELETE and PATCH goes to
 * handle, which checks the request against a fixed route table and records it. It then answers
 * with an injected fault, a credential lookup, a console route, a fixture answer or an empty
 * success. Answers and users load from a JSON fixture file at construction and can be changed
 * later through addUser, setAnswer and setFault. One mutex guards these maps, the faults, the
 * request log and the stopping flag. Tests read the log through requests and waitForRequests, and
 * stop, also run by the destructor, wakes delayed handlers, stops the server and joins its thread.
 */
#include "tests/peers/backend/backendServer.h"

#include "tests/peers/backend/consoleRoutes.h"
#include "tests/peers/backend/delayReportReceiver.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace hxtest {

namespace {

using nlohmann::json;

// Kept as a named constant because the route table uses it as a key, unlike the other paths, which
// are written inline.
constexpr char kUserInfoPath[] = "/api/user-center/v1/user/info";

// Accepts only 36 characters, with dashes at 8, 13, 18 and 23 and upper-case hex digits everywhere
// else. A lower-case 'a' fails.
bool isUpperUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// model/macOS/system version/App Store/Lumora-MAC/app version/UUID (upper case).
bool wellFormedUserAgent(const std::string& agent) {
    // Splits on every slash and keeps empty fields, so "a//b" gives three parts and a trailing
    // slash adds an empty last part. A slash inside any field makes the count differ from seven.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = agent.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(agent.substr(start, slash - start));
    parts.push_back(agent.substr(start));
    return parts.size() == 7 && !parts[0].empty() && parts[1] == "macOS" && !parts[2].empty() &&
           parts[3] == "App Store" && parts[4] == "Lumora-MAC" && !parts[5].empty() && isUpperUuid(parts[6]);
}

// Goes through unsigned char because tolower on a negative char is undefined. Header names are
// stored and looked up in this lower-case form.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Parsing runs without exceptions. A syntax error gives a discarded value, which is not an object
// and so gets the same error as a non-object document.
json readJsonFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("backend: cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    json doc = json::parse(text.str(), nullptr, false);
    if (!doc.is_object()) throw std::runtime_error("backend: " + path + " is not a JSON object");
    return doc;
}

// The envelope with code 0 used for credential answers and for the default answer of a path with
// no fixture.
json success(json data) {
    return json{{"code", 0}, {"message", "success"}, {"data", std::move(data)}};
}

}  // namespace

// Feeds the one-line JSON written to the log file by record.
json BackendRequestRecord::toJson() const {
    return json{{"method", method}, {"path", path},     {"query", query},        {"headers", headers},
                {"body", body},     {"status", status}, {"violation", violation}};
}

// Routes match exact paths only, because handle uses find, so a trailing slash never matches. An
// empty parameter set admits no parameters and nullopt admits any. The upload route sets the
// log-upload flag, and the delay report route supplies checkDelayReport in place of the common
// checks.
const std::map<std::string, BackendRoute>& BackendServer::routes() {
    static const std::map<std::string, BackendRoute> table = {
        {kUserInfoPath, {"GET", false, true, std::set<std::string>{}}},
        {"/api/user-center/v1/login",
         {"POST", false, false, std::set<std::string>{"product_line", "client_type", "phone", "password"}}},
        {"/api/user-center/v1/agent/admin/sub_account/login",
         {"POST", false, false,
          std::set<std::string>{"product_line", "user_name", "password", "client_type"}}},
        {"/api/accelerate-bff/v2/acct/lines", {"GET", true, false, std::nullopt}},
        {"/api/accelerate-bff/v1/acct/corp_network/lines", {"GET", true, false, std::nullopt}},
        {"/api/accelerate-bff/v1/acct/line/remark", {"POST", true, false, std::nullopt}},
        {"/api/accelerate-bff/v1/acct/out_ip/remark", {"POST", true, false, std::nullopt}},
        {"/api/accelerate-bff/v1/acct/detail", {"GET", true, false, std::nullopt}},
        {"/api/accelerate-bff/v1/config/init", {"GET", true, false, std::nullopt}},
        {"/api/accelerate-bff/v1/config/traffic_line", {"GET", true, false, std::nullopt}},
        {"/api/accelerate-bff/v1/config/split_flow", {"GET", true, false, std::nullopt}},
        {"/api/accelerate-bff/v1/acct/path/up_node", {"GET", true, false, std::nullopt}},
        {"/api/accelerate-bff/v1/acct/path/corp_network/up_node", {"GET", true, false, std::nullopt}},
        {"/api/accelerate-bff/v1/client/submit_try_acct", {"POST", true, false, std::nullopt}},
        {"/api/accelerate-bff/v1/client/acct_quality", {"POST", true, false, std::nullopt}},
        {"/api/log-processing-service/v1/client/all_log/action/upload",
         {"POST", false, false, std::nullopt, true}},
        {kDelayReportPath, {"POST", true, false, std::nullopt, false, &checkDelayReport}},
    };
    return table;
}

std::string BackendServer::defaultFixtureFile() {
    return HX_BACKEND_FIXTURE_FILE;
}

// Fixture sections that are missing or not objects are skipped. The console's default answers are
// added after the fixture's.
BackendServer::BackendServer(Options options) : options_(std::move(options)) {
    json fixtures = readJsonFile(options_.fixtureFile.empty() ? defaultFixtureFile() : options_.fixtureFile);
    if (fixtures.contains("answers") && fixtures["answers"].is_object())
        for (auto& [path, body] : fixtures["answers"].items()) answers_[path] = body;
    if (fixtures.contains("users") && fixtures["users"].is_object())
        for (auto& [credential, record] : fixtures["users"].items()) users_[credential] = record;
    consoleRoutes::addDefaultAnswers(answers_);

    // Throws if the certificate or key cannot be used, before any handler is registered or any
    // thread is started.
    server_ = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
    if (!server_->is_valid())
        throw std::runtime_error("backend: cannot use the certificate " + options_.certFile);
    // One request per connection: a kept-alive idle connection would hold up stop() for seconds.
    server_->set_keep_alive_max_count(1);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    // Each pattern matches every path, so unknown paths also reach handle and are answered there
    // with 404.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    server_->Patch(".*", handler);
    // Port 0 binds any free port, and port_ keeps the real one for baseURL. A failed bind to a
    // fixed port stores -1, which throws below.
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.host.c_str());
    } else {
        port_ = server_->bind_to_port(options_.host.c_str(), options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("backend: cannot listen on " + options_.host);
    // The listen loop runs on thread_. The wait below polls is_running for about 5000 ms at most
    // and continues without error if the loop has not started by then.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the loop runs would be lost and leave stop() joining for ever.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

BackendServer::~BackendServer() {
    stop();
}

// stopping_ is set under the lock before the notify, so a handler sleeping out a fault delay sees
// it and goes on at once. A second call, such as the destructor after an explicit stop, finds the
// thread no longer joinable.
void BackendServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string BackendServer::baseURL() const {
    return "https://" + options_.host + ":" + std::to_string(port_);
}

void BackendServer::addUser(const std::string& credential, json record) {
    std::lock_guard lock(mutex_);
    users_[credential] = std::move(record);
}

void BackendServer::setAnswer(const std::string& path, json body) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(body);
}

void BackendServer::setFault(const std::string& path, BackendFault fault) {
    std::lock_guard lock(mutex_);
    faults_[path] = std::move(fault);
}

void BackendServer::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Returns a copy taken under the lock, so the caller can read it while handlers keep recording.
std::vector<BackendRequestRecord> BackendServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void BackendServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// The count is absolute and not relative to the call, and clearRequests resets it. The result is
// false if fewer than count requests have been recorded when timeoutMs runs out.
bool BackendServer::waitForRequests(std::size_t count, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= count; });
}

// The file line is written under the same lock, so lines from concurrent handlers never
// interleave. Invalid UTF-8 is replaced instead of throwing. Waiters are woken only after the lock
// is released.
void BackendServer::record(BackendRequestRecord entry) {
    {
        std::lock_guard lock(mutex_);
        if (!options_.logFile.empty()) {
            std::ofstream out(options_.logFile, std::ios::app);
            out << entry.toJson().dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        }
        requests_.push_back(std::move(entry));
    }
    changed_.notify_all();
}

// The log service's upload: the session header only with a signed-in user, two form fields and one
// text file whose name carries the kind that log_type names.
std::string BackendServer::checkLogUpload(const httplib::Request& request, BackendRequestRecord& entry) {
    auto session = entry.headers.find("login-credential");
    if (session != entry.headers.end() && session->second.empty()) return "empty Login-Credential";
    if (!entry.query.empty()) return "POST with query parameters";
    // Part names form a set, so a repeated part counts once. A missing or extra part fails the
    // exact comparison.
    if (!request.is_multipart_form_data()) return "upload is not multipart/form-data";
    std::set<std::string> names;
    for (const auto& [name, part] : request.files) names.insert(name);
    if (names != std::set<std::string>{"log_type", "encrypted", "file"})
        return "upload parts are not log_type, encrypted, file";
    auto logType = request.get_file_value("log_type").content;
    auto encrypted = request.get_file_value("encrypted").content;
    auto file = request.get_file_value("file");
    // The parts are copied into the record before the value checks, so a rejected upload still
    // shows what was sent.
    entry.body = json{{"log_type", logType},
                      {"encrypted", encrypted},
                      {"file_name", file.filename},
                      {"file_type", file.content_type},
                      {"file_content", file.content}};
    if (logType != "application" && logType != "basic") return "log_type " + logType;
    if (encrypted != "1") return "encrypted " + encrypted;
    if (file.content_type != "text/plain") return "file part type " + file.content_type;
    // For example, log_type basic needs a name ending in _vpn.log, such as x_vpn.log. A name equal
    // to the suffix alone also passes.
    std::string kind = logType == "application" ? "_normal.log" : "_vpn.log";
    if (file.filename.size() < kind.size() ||
        file.filename.compare(file.filename.size() - kind.size(), std::string::npos, kind) != 0)
        return "file name " + file.filename + " does not end in " + kind;
    return {};
}

// The first failure is returned as text, and an empty string means accepted. A route's own check
// replaces all later checks. The upload branch skips the language, authorization and JSON checks.
std::string BackendServer::checkRequest(const httplib::Request& request, const BackendRoute& route,
                                        BackendRequestRecord& entry) const {
    if (request.method != route.method) return "method " + request.method + ", expected " + route.method;
    if (route.check) return route.check(request, entry);

    auto userAgent = entry.headers.find("user-agent");
    if (userAgent == entry.headers.end()) return "no User-Agent";
    if (!wellFormedUserAgent(userAgent->second)) return "malformed User-Agent: " + userAgent->second;
    if (route.logUpload) return checkLogUpload(request, entry);
    if (!entry.headers.count("client-language")) return "no Client-Language";

    auto session = entry.headers.find("login-credential");
    if (session != entry.headers.end() && session->second.empty()) return "empty Login-Credential";
    // A present but empty session header fails on every route. A missing header fails only where
    // the route needs a session.
    if (route.needsSession && session == entry.headers.end()) return "no Login-Credential";
    auto authorization = entry.headers.find("authorization");
    if (route.needsAuthorization && (authorization == entry.headers.end() || authorization->second.empty()))
        return "no Authorization";
    // Authorization works both ways: where it is required it must be present and non-empty, and on
    // other routes any Authorization header fails, even an empty one.
    if (!route.needsAuthorization && authorization != entry.headers.end()) return "unexpected Authorization";

    std::set<std::string> names;
    if (route.method == "GET") {
        if (!request.body.empty()) return "GET with a body";
        for (const auto& [name, value] : entry.query) names.insert(name);
    } else {
        if (!entry.query.empty()) return "POST with query parameters";
        // Matches a prefix through rfind at position 0, so "application/json; charset=utf-8"
        // passes.
        if (request.get_header_value("Content-Type").rfind("application/json", 0) != 0)
            return "POST body is not application/json";
        // An empty body, stored as null, fails here, and so does an unparsable one, stored as
        // discarded.
        if (!entry.body.is_object()) return "POST body is not a JSON object";
        for (auto& [name, value] : entry.body.items()) names.insert(name);
    }
    if (route.parameters)
        for (const auto& name : names)
            if (!route.parameters->count(name)) return "unexpected parameter " + name;
    return consoleRoutes::checkParameters(request.path, entry.query, entry.body);
}

void BackendServer::handle(const httplib::Request& request, httplib::Response& response) {
    BackendRequestRecord entry;
    entry.method = request.method;
    entry.path = request.path;
    for (const auto& [name, value] : request.params) entry.query[name] = value;
    for (const auto& [name, value] : request.headers) {
        // Lower-casing lets lookups like "login-credential" match whatever case the client sent. A
        // repeated header keeps the last value seen.
        std::string key = lower(name);
        // Transport headers say nothing about the application.
        if (key == "host" || key == "accept" || key == "content-length" || key == "content-type" ||
            key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port")
            continue;
        entry.headers[key] = value;
    }
    // A body that is not JSON becomes a discarded value instead of an exception, and checkRequest
    // rejects it on JSON routes.
    entry.body = request.body.empty() ? json(nullptr) : json::parse(request.body, nullptr, false);

    // Moves entry into the log, so it must be the last use of entry. Each path below calls it
    // exactly once.
    auto answer = [&](int status, const json& body) {
        entry.status = status;
        response.status = status;
        if (!body.is_null())
            response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                                 "application/json");
        record(std::move(entry));
    };

    auto route = routes().find(request.path);
    if (route == routes().end()) {
        entry.violation = "unknown path";
        return answer(404, json{{"code", 404}, {"message", "not found"}});
    }
    // The violation is both recorded with the request and echoed in the 400 message.
    if (std::string violation = checkRequest(request, route->second, entry); !violation.empty()) {
        entry.violation = violation;
        return answer(400, json{{"code", 400}, {"message", "reference back end: " + violation}});
    }

    // A count of 0 means the fault is used up, a positive count falls by one per use and a
    // negative count never runs out. For example, setFault with count 2 fails the next two
    // matching requests.
    std::optional<BackendFault> fault;
    {
        std::lock_guard lock(mutex_);
        // Uploads may fail per kind: "<path>#<log_type>" before the path itself.
        auto it = faults_.end();
        // For example, "/upload#basic" fails only basic uploads, while a fault on the bare path
        // catches every kind that has no fault of its own.
        if (route->second.logUpload && entry.body.is_object())
            it = faults_.find(request.path + "#" + entry.body.value("log_type", std::string()));
        if (it == faults_.end()) it = faults_.find(request.path);
        if (it != faults_.end() && it->second.count != 0) {
            fault = it->second;
            if (it->second.count > 0) --it->second.count;
        }
    }
    // wait_for releases the lock while waiting, so other requests proceed. stop ends the delay
    // early through stopping_. With status 0, the request carries on normally after the delay.
    if (fault && fault->delayMs > 0) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(fault->delayMs), [this] { return stopping_; });
    }
    if (fault && fault->status != 0) return answer(fault->status, fault->body);

    std::unique_lock lock(mutex_);
    auto session = entry.headers.find("login-credential");
    // A session header naming no known user gets 401, even on routes that do not need a session.
    if (session != entry.headers.end() && !users_.count(session->second)) {
        lock.unlock();
        return answer(401, json{{"code", 401}, {"message", "login expired"}});
    }
    if (route->second.needsAuthorization) {
        // checkRequest has already made sure a non-empty Authorization header exists on this
        // route, so operator[] finds it instead of adding one. The user's record answers and the
        // fixtures are not used.
        auto user = users_.find(entry.headers["authorization"]);
        if (user == users_.end()) {
            lock.unlock();
            return answer(401, json{{"code", 401}, {"message", "invalid credential"}});
        }
        json body = success(user->second);
        lock.unlock();
        return answer(200, body);
    }
    // Console routes come before the fixtures and may read answers_ under the lock. A non-zero
    // code in their reply gives status 400.
    if (auto saved = consoleRoutes::handle(request.path, entry.body, answers_)) {
        lock.unlock();
        return answer(saved->value("code", 0) == 0 ? 200 : 400, *saved);
    }
    // The body is copied while the lock is held, because setAnswer may replace the entry once the
    // lock is released.
    auto fixed = answers_.find(request.path);
    json body = fixed != answers_.end() ? fixed->second : success(json::object());
    lock.unlock();
    answer(200, body);
}

}  // namespace hxtest
