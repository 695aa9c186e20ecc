// The reference back end: the service's HTTPS API as the application calls it, answering from fixture
// JSON. Strict about what the application must send (method, path, parameters, the User-Agent form,
// Login-Credential exactly with a session, Authorization on the user information); every request is
// logged as one JSON line. Answers 400/401/500 or late per path on demand. Runs in-process for unit
// tests and as the hx-backend program for end-to-end runs and the demo.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace hxtest {

struct BackendRoute {
    std::string method;  // "GET" or "POST"
    // Whether a request needs a session's Login-Credential (else it must come without one, or with a
    // valid one).
    bool needsSession = true;
    bool needsAuthorization = false;
    // Parameter names allowed; nothing: any (the calling screen's issue fixes them).
    std::optional<std::set<std::string>> parameters;
    // The log upload: a multipart form (log_type, encrypted, the file part) instead of JSON.
    bool logUpload = false;
    // A service other than the application's: its own check of the whole request.
    std::string (*check)(const httplib::Request&, struct BackendRequestRecord&) = nullptr;
};

struct BackendFault {
    int status = 0;                 // 0: the normal answer
    nlohmann::json body = nullptr;  // the fault's body; null: none
    int delayMs = 0;                // late answers
    int count = -1;                 // how many requests it applies to; -1: all
};

struct BackendRequestRecord {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names in lower case
    nlohmann::json body;
    int status = 0;
    std::string violation;  // empty when the request was as the application must send it
    nlohmann::json toJson() const;
};

class BackendServer {
public:
    struct Options {
        std::string certFile;
        std::string keyFile;
        std::string host = "127.0.0.1";
        int port = 0;  // 0: any free port
        // Fixture document: {"answers": {path: body}, "users": {credential: record}}.
        std::string fixtureFile;
        // Every request's JSON line is appended here too when set.
        std::string logFile;
    };

    // Paths and methods the application calls.
    static const std::map<std::string, BackendRoute>& routes();
    static std::string defaultFixtureFile();

    explicit BackendServer(Options options);
    ~BackendServer();
    BackendServer(const BackendServer&) = delete;
    BackendServer& operator=(const BackendServer&) = delete;

    int port() const { return port_; }
    std::string baseURL() const;

    // A credential that the user information accepts, with the record it answers.
    void addUser(const std::string& credential, nlohmann::json record);
    void setAnswer(const std::string& path, nlohmann::json body);
    // For the log upload the path may end in "#application" or "#basic": a fault of that kind only.
    void setFault(const std::string& path, BackendFault fault);
    void clearFaults();

    std::vector<BackendRequestRecord> requests() const;
    void clearRequests();
    // Waits (bounded) until `count` requests were answered.
    bool waitForRequests(std::size_t count, int timeoutMs = 30000) const;

    void stop();

private:
    void handle(const httplib::Request& request, httplib::Response& response);
    std::string checkRequest(const httplib::Request& request, const BackendRoute& route,
                             BackendRequestRecord& record) const;
    void record(BackendRequestRecord record);
    static std::string checkLogUpload(const httplib::Request& request, BackendRequestRecord& record);

    Options options_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, nlohmann::json> answers_;
    std::map<std::string, nlohmann::json> users_;
    std::map<std::string, BackendFault> faults_;
    std::vector<BackendRequestRecord> requests_;
};

}  // namespace hxtest
