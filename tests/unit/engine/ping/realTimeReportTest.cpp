// The real-time report's document as the manager builds it, checked by the
// reference back end's receiver, and the refusal without a URL or token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/ping/httpClient.h"
#include "tests/peers/backend/backendServer.h"
#include "tests/peers/backend/delayReportReceiver.h"
#include "tests/support/ioPump.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/config/game/testSupport.h"
#include "tests/unit/engine/ping/virtualLoop.h"

namespace {

using hxproxy::DelayDetectionManager;
using Json = nlohmann::json;

// The game id is written into the start document, given to init, and expected back as
// game_info.id.
constexpr uint32_t kGame = 7;

// Returns a fragment with a leading comma that is appended to the start document. It turns delay
// detection on with the receiver's URL and a real_time_report_time of 1.
std::string section(const std::string& url) {
    return R"(, "delay_detection": {"enable": true, "gamename": "the game", "report_url": ")" + url +
           R"(", "real_time_report_time": 1})";
}

class RealTimeReportTest : public ::testing::Test {
protected:
    // The manager is a singleton, so it is reset before and after each test to keep state from
    // carrying over.
    void SetUp() override {
        manager()->reset();
        const auto& cert = hxtest::TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
        hxtest::BackendServer::Options options;
        options.certFile = cert.certFile;
        options.keyFile = cert.keyFile;
        server = std::make_unique<hxtest::BackendServer>(options);
        server->addUser("cred-rt", Json::object());
        // These settings are process-wide; the CA file and token are saved here and put back in
        // TearDown.
        auto* settings = hxproxy::ClientConfigure::instance();
        savedCa = settings->m_tlsCaFile;
        savedToken = settings->m_loginToken;
        settings->m_tlsCaFile = hxtest::TestCertificates::perRun().caFile();
        settings->m_loginToken = "cred-rt";
        settings->m_groupId = "group-1";
        url = "https://127.0.0.1:" + std::to_string(server->port()) + hxtest::kDelayReportPath;
        document = hxtest::clientStartDocument(kGame, 8, "", section(url));
        // Clearing the games before parse keeps games from an earlier test out of the aggregated
        // config.
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document));
    }
    void TearDown() override {
        manager()->reset();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_tlsCaFile = savedCa;
        settings->m_loginToken = savedToken;
        server->stop();
    }
    static DelayDetectionManager* manager() { return DelayDetectionManager::instance(); }

    std::unique_ptr<hxtest::BackendServer> server;
    std::string savedCa, savedToken, url, document;
};

TEST_F(RealTimeReportTest, TheDocumentBeforeAnyResultIsAcceptedByTheReceiver) {
    // Nothing has been measured yet, so client_delay is expected to be an empty object.
    ASSERT_TRUE(manager()->init(document, kGame));
    const std::string text = manager()->buildRealTimeReport();
    const Json doc = Json::parse(text);
    EXPECT_EQ(doc["client_delay"], Json::object());
    EXPECT_EQ(doc["real_report"], true);
    EXPECT_EQ(doc["game_info"]["id"], kGame);
    EXPECT_EQ(doc["game_info"]["name"], "the game");
    EXPECT_EQ(doc["acc_info"]["group_id"], "group-1");
    EXPECT_FALSE(doc.contains("area"));
    // Compact, keys in byte order.
    EXPECT_EQ(text.find("\":"), text.find("\"acc_info\"") + 9);
    // Keys appear in byte order, so acc_info comes before username.
    EXPECT_LT(text.find("\"acc_info\""), text.find("\"username\""));

    boost::asio::io_context io;
    std::optional<hxproxy::HttpClient::Result> result;
    // Posts the exact text that was built to the receiver, over HTTPS checked against the
    // fixture's CA.
    hxproxy::HttpClient::create(io)->post(url, text, [&](const auto& r) { result = r; });
    // The loop runs until the completion arrives, for 30 s at most, checking every 10 ms.
    hxtest::runIoUntil(io, [&] { return result.has_value(); }, std::chrono::seconds(30),
                       std::chrono::milliseconds(10));
    ASSERT_TRUE(result);

    EXPECT_EQ(result->code, 0) << result->message;
    ASSERT_TRUE(server->waitForRequests(1));
    // An empty violation means the receiver found nothing wrong with the document.
    EXPECT_EQ(server->requests().at(0).violation, "");
}

// With the token cleared the document still initialises, but starting the real-time report only
// logs the refusal.
TEST_F(RealTimeReportTest, NoTokenArmsNothing) {
    hxtest::LogCapture logs;
    hxproxy::ClientConfigure::instance()->m_loginToken.clear();
    ASSERT_TRUE(manager()->init(document, kGame));
    manager()->startRealTimeReport();
    EXPECT_TRUE(logs.has("report url or token is empty"));
}

}  // namespace
