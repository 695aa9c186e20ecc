// One POST of a JSON text over HTTP or HTTPS, reported once through a
// completion. HTTPS verifies the server against the engine's trust anchor
// with a host-name (or IP address) check and sends SNI for names. The whole
// exchange has a deadline and the response body a size limit. Runs on the
// event loop it is given; created shared, each pending step holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    struct UrlInfo {
        std::string url;
        bool valid = false;
        std::string host;    // without the port
        std::string port;    // the explicit port, else empty
        std::string scheme;  // "http" or "https"
        std::string target;  // the path
        std::string query;
        // Host field: host, with ":port" when the URL named one.
        std::string hostField() const { return port.empty() ? host : host + ":" + port; }
        // Service to resolve: the port, else the scheme.
        std::string service() const { return port.empty() ? scheme : port; }
    };
    struct Result {
        int code = 0;         // 0 success, 1 failure
        std::string message;  // the body on success, the error text on failure
    };
    using Completion = std::function<void(const Result&)>;

    static constexpr uint32_t kDeadlineMs = 30000;
    static constexpr size_t kBodyLimit = 64 * 1024;

    static std::shared_ptr<HttpClient> create(boost::asio::io_context& io);
    ~HttpClient();

    // One post per client; returns at once.
    void post(const std::string& url, const std::string& body, Completion completion);

    static bool parseUrl(UrlInfo& info);

private:
    explicit HttpClient(boost::asio::io_context& io);
    struct State;

    void onResolve(const std::string& error);
    void connectNext();
    void onConnect(const std::string& error);
    void onHandshake(const std::string& error);
    void onWrite(const std::string& error);
    void onRead(const std::string& error);
    void onDeadline();
    void fail(const char* step, const std::string& error);
    void complete(int code, const std::string& message);
    void shutdown();

    std::unique_ptr<State> m_state;
};

}  // namespace hxproxy
