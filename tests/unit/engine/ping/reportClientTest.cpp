// The report client: verified HTTPS to the reference back end, the host-name
// check, explicit ports, failures of each step, the deadline in virtual time
// and the response body limit.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/ping/httpClient.h"
#include "tests/peers/backend/backendServer.h"
#include "tests/peers/backend/delayReportReceiver.h"
#include "tests/support/ioPump.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace {

using namespace std::chrono_literals;
using hxproxy::HttpClient;
using Json = nlohmann::json;

// The same token is registered with the back end, set as the login token, and searched for in the
// log to prove it never appears there.
constexpr const char* kToken = "cred-report-1";

// A full report with every key the receiver requires, used as the default body.
const std::string kReport =
    R"({"acc_info":{"group_id":"g-1","mode":2,"server_id":17,"zone":"1"},"client_delay":{},)"
    R"("client_info":{"client_type":60,"product_line":{"type":"mac","version":"1.0"}},)"
    R"("game_info":{"id":9,"name":"game"},"networking_way":"wifi","real_report":true,)"
    R"("report_time":"1700000000000","sn":"SN1","start_acc_time":"1699999990000","username":"u-1"})";

class ReportClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& cert = hxtest::TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
        hxtest::BackendServer::Options options;
        options.certFile = cert.certFile;
        options.keyFile = cert.keyFile;
        server = std::make_unique<hxtest::BackendServer>(options);
        server->addUser(kToken, Json::object());
        auto* settings = hxproxy::ClientConfigure::instance();
        savedCa = settings->m_tlsCaFile;
        savedToken = settings->m_loginToken;
        settings->m_tlsCaFile = hxtest::TestCertificates::perRun().caFile();
        // Each test starts with the per-run CA and this token; TearDown puts the saved values
        // back.
        settings->m_loginToken = kToken;
    }
    void TearDown() override {
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_tlsCaFile = savedCa;
        settings->m_loginToken = savedToken;
        server->stop();
        // Switches the manual clock off again after the deadline test, so later tests run on real
        // time.
        hxproxy::AsioClock::setManual(false);
    }
    std::string url(const std::string& host, const std::string& path = hxtest::kDelayReportPath) const {
        return "https://" + host + ":" + std::to_string(server->port()) + path;
    }
    // Posts and runs the loop until the completion (bounded).
    std::optional<HttpClient::Result> post(const std::string& target, const std::string& body = kReport) {
        std::optional<HttpClient::Result> result;
        auto client = HttpClient::create(io);
        client->post(target, body, [&](const HttpClient::Result& r) { result = r; });
        const std::weak_ptr<HttpClient> posting = client;
        // Dropping the test's own reference leaves the post's pending work as the only thing
        // keeping the client alive, which the weak pointer then checks.
        client.reset();
        hxtest::runIoUntil(io, [&] { return result.has_value(); }, 30s, 10ms);
        // The connection's shutdown still holds the client.
        EXPECT_TRUE(hxtest::runIoUntilGone(io, posting)) << "the client outlived its post";
        return result;

    }

    boost::asio::io_context io;
    std::unique_ptr<hxtest::BackendServer> server;
    std::string savedCa, savedToken;
};

TEST_F(ReportClientTest, VerifiedPostWithTheCredentialAndAnExplicitPort) {
    hxtest::LogCapture logs;
    // The query is left out of the request, so the server sees the path alone.
    auto result = post(url("127.0.0.1") + "?drop=me");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0) << result->message;
    ASSERT_TRUE(server->waitForRequests(1));
    const auto request = server->requests().at(0);
    EXPECT_EQ(request.violation, "");
    EXPECT_EQ(request.status, 200);
    EXPECT_EQ(request.path, hxtest::kDelayReportPath);
    EXPECT_TRUE(request.query.empty());
    // The token travels in the login-credential header.
    EXPECT_EQ(request.headers.at("login-credential"), kToken);
    EXPECT_EQ(request.body["username"], "u-1");
    // The credential never reaches the log.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// The certificate does not name localhost, so the handshake fails and the post completes with code
// 1.
TEST_F(ReportClientTest, ACertificateForAnotherNameIsRefusedBeforeAnyRequest) {
    hxtest::LogCapture logs;
    auto result = post(url("localhost"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 1);
    EXPECT_TRUE(logs.has("handshake error"));
    // The pause gives the server time to record any request that slipped through, so the empty
    // check means something.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ReportClientTest, AnUntrustedAuthorityIsRefused) {
    // A CA file that cannot be read leaves nothing to verify the server against.
    hxproxy::ClientConfigure::instance()->m_tlsCaFile = "/nonexistent/ca.pem";
    hxtest::LogCapture logs;
    auto result = post(url("127.0.0.1"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 1);
    EXPECT_TRUE(logs.has("handshake error"));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ReportClientTest, AnotherStatusCompletesWithFailure) {
    hxtest::LogCapture logs;
    // The server does not serve /r, and the 404 is logged with its status code and reason.
    auto result = post(url("127.0.0.1", "/r"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 1);
    EXPECT_TRUE(logs.has("response error: code=404, msg=Not Found"));
    // The receiver refuses a report that lacks the keys.
    auto partial = post(url("127.0.0.1"), R"({"username":"u"})");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->code, 1);
}

// The table shows the rules: http is assumed when there is no scheme, and the query is cut from
// the target. A missing path, an empty host, an empty port, a port above 65535 or a scheme other
// than http or https makes the URL invalid.
TEST_F(ReportClientTest, UrlForms) {
    struct Case {
        const char* url;
        bool valid;
        const char* host;
        const char* port;
        const char* scheme;
        const char* target;
    } cases[] = {
        {"https://h.example/r/x?q=1", true, "h.example", "", "https", "/r/x"},
        {"h.example/r", true, "h.example", "", "http", "/r"},
        {"http://h.example:8080/r", true, "h.example", "8080", "http", "/r"},
        {"https://host:8443/r", true, "host", "8443", "https", "/r"},
        {"ftp://h.example/r", false, "", "", "", ""},
        {"https://h.example", false, "", "", "", ""},
        {"https://h.example:/r", false, "", "", "", ""},
        {"https://h.example:70000/r", false, "", "", "", ""},
        {"https://:443/r", false, "", "", "", ""},
        {"", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        HttpClient::UrlInfo info;
        info.url = c.url;
        EXPECT_EQ(HttpClient::parseUrl(info), c.valid) << c.url;
        if (!c.valid) continue;
        EXPECT_EQ(info.host, c.host) << c.url;
        EXPECT_EQ(info.port, c.port) << c.url;
        EXPECT_EQ(info.scheme, c.scheme) << c.url;
        EXPECT_EQ(info.target, c.target) << c.url;
    }
    HttpClient::UrlInfo info;
    info.url = "https://host:8443/r";
    ASSERT_TRUE(HttpClient::parseUrl(info));
    // With an explicit port, the Host field carries host:port and the service is the port string.
    EXPECT_EQ(info.hostField(), "host:8443");
    EXPECT_EQ(info.service(), "8443");

    hxtest::LogCapture logs;
    // An invalid URL still completes through the callback, with the message "url invalid", and the
    // URL is logged.
    auto result = post("ftp://h.example/r");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 1);
    EXPECT_EQ(result->message, "url invalid");
    EXPECT_TRUE(logs.has("url invalid: ftp://h.example/r"));
}

// A plain loopback server that reads one request and answers with `answer`
// (or nothing at all).
class RawServer {
public:
    // Binds to port 0 so the system picks a free port. The thread accepts a single connection,
    // reads up to the end of the headers, writes the answer if there is one, and then blocks on a
    // one-byte read until the client closes.
    explicit RawServer(std::optional<std::string> answer)
        : acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), thread([this, answer] {
              boost::system::error_code ec;
              boost::asio::ip::tcp::socket socket(io);
              acceptor.accept(socket, ec);
              // An accept error ends the thread, which is also how the destructor's poke stops a
              // server that was never contacted.
              if (ec) return;
              boost::asio::streambuf request;
              boost::asio::read_until(socket, request, "\r\n\r\n", ec);
              if (answer) boost::asio::write(socket, boost::asio::buffer(*answer), ec);
              // Held open until the test ends: the client decides.
              char byte;
              socket.read_some(boost::asio::buffer(&byte, 1), ec);
          }) {}
    // Every test's client has closed its connection by now; the poke ends
    // an accept that never saw one.
    ~RawServer() {
        // Connects once so that an accept still waiting returns, then closes, so the thread's last
        // read ends and the join can finish.
        boost::system::error_code ec;
        boost::asio::io_context pokeIo;
        boost::asio::ip::tcp::socket poke(pokeIo);
        poke.connect(endpoint, ec);
        poke.close(ec);
        thread.join();
    }
    uint16_t port() const { return endpoint.port(); }

private:
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    // Members are set up in declaration order, so the acceptor is bound before its endpoint is
    // read and before the thread starts.
    boost::asio::ip::tcp::endpoint endpoint = acceptor.local_endpoint();
    std::thread thread;
};

TEST_F(ReportClientTest, PlainHttpDeadlineInVirtualTime) {
    // Under the manual clock no deadline passes in real time, so only advance can make the timeout
    // fire.
    hxproxy::AsioClock::setManual(true);
    RawServer silent(std::nullopt);
    std::optional<HttpClient::Result> result;
    auto client = HttpClient::create(io);
    client->post("http://127.0.0.1:" + std::to_string(silent.port()) + "/r", "{}",
                 [&](const HttpClient::Result& r) { result = r; });
    // restart lets the context run again after an earlier run returned. About 200 ms of real time
    // passes without an answer.
    for (int i = 0; i < 20 && !result; ++i) {
        io.restart();
        io.run_for(10ms);
    }
    EXPECT_FALSE(result);  // connected, waiting for the answer
    // The clock runs at 1024 ticks per second, as the callback-timer test shows with 60 s at 61440
    // ticks, so 31 * 1024 ticks is 31 s of virtual time, enough to trip the deadline.
    hxproxy::AsioClock::advance(hxproxy::TimeType(31 * 1024));
    for (int i = 0; i < 200 && !result; ++i) {
        io.restart();
        io.run_for(10ms);
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 1);
    EXPECT_EQ(result->message, "timeout");
}

TEST_F(ReportClientTest, AnOversizedBodyFailsTheRead) {
    // A 100 KiB body goes over the client's body limit, so the read fails instead of completing.
    const std::string body(100 * 1024, 'x');
    RawServer big("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    hxtest::LogCapture logs;
    auto result = post("http://127.0.0.1:" + std::to_string(big.port()) + "/r");
    ASSERT_TRUE(result);
    // On failure, the size of the message is printed.
    EXPECT_EQ(result->code, 1) << result->message.size();
    EXPECT_TRUE(logs.has("read error"));
    // A Content-Length of 0 completes successfully with an empty message.
    RawServer small("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto empty = post("http://127.0.0.1:" + std::to_string(small.port()) + "/r");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->code, 0);
    EXPECT_EQ(empty->message, "");
}

}  // namespace
