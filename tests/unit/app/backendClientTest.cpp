// The back-end client against the reference back end on loopback: headers, sign-in and its cache,
// expired sign-ins, failure answers, certificates and time-outs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "KRLog/Classes/krLogManager.h"
#include "app/Main/Login/ViewControllers/loginViewController.h"
#include "app/Main/Splash/mainViewController.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmLoginManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/Models/lmAccDetailModel.h"
#include "app/Services/Models/lmAccUpNode.h"
#include "app/Services/acceleratorProcessManager.h"
#include "app/Services/lmMacLogManager.h"
#include "app/Utils/Common/lmToastView.h"
#include "app/appDelegate.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsApplication.h"
#include "platform/appkit/nsNotificationCenter.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/deviceid/deviceId.h"
#include "platform/keychain/keychainStore.h"
#include "tests/peers/backend/backendServer.h"
#include "tests/support/command.h"
#include "tests/support/peers/childProcess.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/qtEnvironment.h"
#include "tests/unit/KRLog/krLogLineDecrypt.h"

namespace hxapp {
namespace {

using namespace appkit;
using hxplatform::keychain::KeychainStore;
using hxtest::BackendFault;
using hxtest::BackendServer;

// The configuration directory and the device facts of this run, set before anything reads them.
QTemporaryDir scratchDir;
// kScratch is built by a lambda during static initialisation, so the XDG directories and device-id
// sources point into the temporary directory before any test or shared manager runs. scratchDir is
// declared just above it, so within this file it is constructed first. The final 1 passed to
// setenv overwrites any value inherited from the environment.
const std::string kScratch = [] {
    std::string root = scratchDir.path().toStdString();
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    // The machine-id file is written before setSources names it. No dmi file is ever written here,
    // so of the three named sources only machine-id and os-release exist.
    std::ofstream(root + "/machine-id") << "5a1f0c2e9b7d4e6f8a3b2c1d0e9f8a7b\n";
    hxplatform::deviceid::setSources({root + "/machine-id", root + "/dmi", root + "/os-release"});
    // This is written after setSources, but it still exists before any test body runs, because
    // static initialisation finishes first.
    std::ofstream(root + "/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    return root;
}();

// The normal log's lines, decrypted: (type name, text).
std::vector<std::pair<std::string, std::string>> normalLogLines() {
    // The parse below relies on the callback having run before getNormalLog returns. If it has
    // not, stored stays empty and the function returns an empty vector.
    std::string stored;
    KRLogManager::getNormalLog([&](const std::string& text) { stored = text; });
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(stored);
    // Each stored line is one hex-encoded record, decrypted on its own with the log manager's key
    // and IV.
    for (std::string hex; std::getline(in, hex);) {
        std::string plain = hxtest::decryptLine(hex, KRLogManager::kLineKey, KRLogManager::kLineIV);
        // The type lies between "]-[" and the first "]:" after it. For "[t]-[A]:hello", open is 2
        // and close is 6, so the type is substr(5, 1) = "A" and the text is substr(8) = "hello".
        auto open = plain.find("]-[");
        // Starting the search at open keeps an earlier "]:" from being taken as the end of the
        // type.
        auto close = plain.find("]:", open == std::string::npos ? 0 : open);
        // A line lacking either marker is kept whole with an empty type rather than dropped, so
        // size checks by callers still count it.
        if (open == std::string::npos || close == std::string::npos) {
            lines.emplace_back("", plain);
            continue;
        }
        lines.emplace_back(plain.substr(open + 3, close - open - 3), plain.substr(close + 2));
    }
    return lines;
}

// Faults are registered by exact path, so these strings must match the request paths character for
// character.
constexpr char kDetailPath[] = "/api/accelerate-bff/v1/acct/detail";
constexpr char kLoginPath[] = "/api/user-center/v1/login";
// Sign-in with this credential succeeds against the fixture back end. Tests compare headers,
// memory and cache to it byte for byte.
constexpr char kFixtureCredential[] = "cred-fixture-1";

// machine/macOS/12/App Store/Lumora-MAC/1.0.3/ and an upper-case UUID.
bool userAgentForm(const std::string& agent) {
    // The middle segment must appear after a non-empty machine part, and at must equal the first
    // '/', so the machine part can contain no slash.
    const std::string middle = "/macOS/12/App Store/Lumora-MAC/1.0.3/";
    auto at = agent.find(middle);
    if (at == std::string::npos || at == 0 || at != agent.find('/')) return false;
    // Everything after the middle segment counts as the UUID, so any trailing text fails the
    // 36-character check.
    std::string uuid = agent.substr(at + middle.size());
    if (uuid.size() != 36) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Dashes must sit exactly at 8, 13, 18 and 23, and every other character must be a hex
        // digit. Any lower-case character fails, so hex letters must be upper case. The unsigned
        // char casts keep isxdigit and islower defined for bytes above 127.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (uuid[i] == '-') || (!dash && !std::isxdigit(static_cast<unsigned char>(uuid[i]))) ||
            std::islower(static_cast<unsigned char>(uuid[i])))
            return false;
    }
    return true;
}

// Only the certificate and key are set; every other option keeps the default of
// BackendServer::Options.
BackendServer::Options serverOptions(const std::string& cert, const std::string& key) {
    BackendServer::Options options;
    options.certFile = cert;
    options.keyFile = key;
    return options;
}

using hxtest::pumpUntil;

// This returns a copy of the recorded headers. Tests can then use operator[], which inserts an
// empty string for a missing key, without changing the server's record. Tests look keys up in
// lower case.
std::map<std::string, std::string> appHeaders(const hxtest::BackendRequestRecord& record) {
    return record.headers;
}

// Each test gets a fresh loopback back end, the app's settings pointed at it, cleared singleton
// state and a launched AppDelegate; TearDown clears the singletons again so nothing carries into
// the next test.
class BackendClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& cert = hxtest::TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
        server = std::make_unique<BackendServer>(serverOptions(cert.certFile, cert.keyFile));
        auto& defaults = NSUserDefaults::standardUserDefaults();
        // The base URL and CA file go into defaults first, and reloadSettings follows so the
        // shared manager picks up both keys.
        defaults.setObject(QString::fromStdString(server->baseURL()), LMHttpRequestManager::kBaseURLKey);
        defaults.setObject(QString::fromStdString(hxtest::TestCertificates::perRun().caFile()),
                           LMHttpRequestManager::kCAFileKey);
        auto& shared = LMHttpRequestManager::shared();
        shared.reloadSettings();
        // The settings are copied, changed and set back. The 30-second timeout is what each test
        // starts from; one test lowers it to 300 ms.
        HXHttpSettings settings = shared.requestManager->settings();
        settings.timeoutMs = 30000;
        shared.requestManager->setSettings(settings);

        // These singletons outlive each test, so a sign-in, accelerator state or log capture from
        // one test would otherwise leak into the next. Deleting the normal log lets normalLogLines
        // see only this test's lines.
        LMUserManager::shared().clearUserInfo();
        AcceleratorProcessManager::shared().status = EAcceleratorStatus::off;
        AcceleratorProcessManager::shared().recordedLogoutStops = 0;
        LMMacLogManager::shared().recordingLog = false;
        KRLogManager::deleteAllOldNormalLog();
        // Each login-status notification bumps statusNotifications; tests compare the count to
        // prove a sign-out was announced exactly once.
        notificationToken = NSNotificationCenter::defaultCenter().addObserver(
            LMLoginManager::kLoginStatusChangedNotification, [this] { ++statusNotifications; });

        // The fixture holds the delegate as a shared_ptr. After finishLaunching, advance(0) lets
        // the main queue run what launching scheduled, so getMainWindow has a window to return.
        delegate = std::make_shared<AppDelegate>();
        NSApplication::shared().setDelegate(delegate);
        NSApplication::shared().finishLaunching();
        MainQueue::advance(0);
    }

    void TearDown() override {
        server.reset();
        // Removing the observer matters because its lambda captures this; left registered, it
        // would point at a destroyed fixture.
        NSNotificationCenter::defaultCenter().removeObserver(notificationToken);
        LMToastView::shared().dismiss();
        LMUserManager::shared().clearUserInfo();
        MainQueue::reset();
        NSApplication::shared().reset();
        // The main window reference is cleared so no window from this test survives into the next.
        MainWindowReference::set(nullptr);
        AcceleratorProcessManager::shared().status = EAcceleratorStatus::off;
    }

    // An encoding of -1 means "same as method"; in the tests, method 1 sends a POST with a JSON
    // body and method 0 puts parameters in the query. If pumping times out, the failed expectation
    // names the path, and a default response is returned so later checks fail instead of crashing.
    HXIOSHttpResponse call(int method, const std::string& path,
                           const std::optional<QJsonObject>& parameters = {}, int encoding = -1) {
        std::optional<HXIOSHttpResponse> answer;
        LMHttpRequestManager::shared().send(method, path, parameters, std::nullopt,
                                            encoding < 0 ? method : encoding,
                                            [&answer](const HXIOSHttpResponse& r) { answer = r; });
        EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); })) << path;
        return answer.value_or(HXIOSHttpResponse{});
    }

    // This returns nullopt only when pumping times out, so comparing it to true or false fails in
    // that case.
    std::optional<bool> signIn(const std::optional<std::string>& credential) {
        std::optional<bool> result;
        LMLoginManager::getUserInfo(credential, [&result](bool ok) { result = ok; });
        EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }));
        return result;
    }

    // The toast counts as shown only when it has a superview and a label holding exactly the given
    // text.
    bool toastShows(const std::string& text) {
        auto& toast = LMToastView::shared();
        return toast.superview() && toast.contentLabel && toast.contentLabel->stringValue() == text;
    }

    // This is true only when the main window's content controller is a LoginViewController or
    // derives from one.
    bool windowShowsLogin() {
        auto controller = AppDelegate::getMainWindow()->contentViewController();
        return std::dynamic_pointer_cast<LoginViewController>(controller) != nullptr;
    }

    std::unique_ptr<BackendServer> server;
    std::shared_ptr<AppDelegate> delegate;
    // The token stays 0 until SetUp registers the observer.
    std::uint64_t notificationToken = 0;
    // gtest builds a new fixture for each test, so the count starts at zero every time.
    int statusNotifications = 0;
};

TEST_F(BackendClientTest, SignedOutRequestCarriesExactlyUserAgentAndClientLanguage) {
    auto response = call(1, kLoginPath, QJsonObject{{"phone", "13800000000"}, {"password", "secret"}});
    EXPECT_TRUE(response.success);
    ASSERT_EQ(server->requests().size(), 1u);
    auto request = server->requests()[0];
    EXPECT_EQ(request.violation, "");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, (nlohmann::json{{"phone", "13800000000"}, {"password", "secret"}}));
    auto headers = appHeaders(request);
    // Any header beyond user-agent and client-language fails this check; the full record is dumped
    // to show which one was extra.
    ASSERT_EQ(headers.size(), 2u) << request.toJson().dump();
    EXPECT_TRUE(userAgentForm(headers["user-agent"])) << headers["user-agent"];
    EXPECT_EQ(headers["client-language"], "zh-Hans");
    // The identity is the derived UUID, never the machine id itself.
    EXPECT_EQ(headers["user-agent"].substr(headers["user-agent"].size() - 36),
              hxplatform::deviceid::platformUUID().value());

    // A user whose uid is empty counts as signed out.
    LMUserManager::shared().saveUserInfo(QJsonObject{{"uid", ""}, {"nickname", "n"}}, "cred-x");
    // Only the absence of login-credential matters here; the refused response is ignored.
    call(0, "/api/user-center/v1/user/info");  // refused by the back end: no Authorization
    EXPECT_EQ(appHeaders(server->requests().back()).count("login-credential"), 0u);
}

TEST_F(BackendClientTest, SignInSendsAuthorizationStoresTheCredentialAndLaterRequestsCarryIt) {
    ASSERT_EQ(signIn(kFixtureCredential), true);
    auto request = server->requests().at(0);
    EXPECT_EQ(request.violation, "");
    EXPECT_EQ(request.path, LMLoginManager::kUserInfoPath);
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.query.empty());
    EXPECT_EQ(appHeaders(request)["authorization"], kFixtureCredential);
    EXPECT_EQ(appHeaders(request).count("login-credential"), 0u);

    // The back end's record says another credential: the one used wins, in memory and in the cache.
    const auto& user = LMUserManager::shared().userInfo;
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid, "10001");
    EXPECT_EQ(user->login_credential, kFixtureCredential);
    EXPECT_DOUBLE_EQ(user->balance, 12.0);
    // The cache is read straight from the keychain file at its default path and parsed as JSON,
    // independently of the in-memory user.
    KeychainStore store(KeychainStore::defaultPath());
    auto cached =
        QJsonDocument::fromJson(QByteArray::fromStdString(store.get(LMUserManager::kCacheKey).value()));
    EXPECT_EQ(cached.object().value("login_credential").toString().toStdString(), kFixtureCredential);
    EXPECT_EQ(cached.object().value("nickname").toString(), QString("测试用户"));
    // The record holds secrets: it lives in the keychain, not the defaults file.
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults().objectForKey(LMUserManager::kCacheKey).isString());
    // The mode masked with 0777 must be exactly 0600, meaning only the owner can read or write the
    // file.
    struct stat st {};
    ASSERT_EQ(stat(store.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Integer parameters on a GET reach the back end as query strings: 5 becomes "5" and 60
    // becomes "60".
    auto detail = call(0, kDetailPath, QJsonObject{{"app_no", 5}, {"client_type", 60}});
    ASSERT_TRUE(detail.success);
    request = server->requests().back();
    EXPECT_EQ(request.violation, "");
    EXPECT_EQ(request.query, (std::map<std::string, std::string>{{"app_no", "5"}, {"client_type", "60"}}));
    auto headers = appHeaders(request);
    // Three headers are expected: the two a signed-out request carries, plus login-credential.
    EXPECT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers["login-credential"], kFixtureCredential);
    // The expected 42, "udp" and 200 are values from the fixture back end's detail answer, parsed
    // out of its "data" member.
    LMAccDetailModel model(detail.result->value("data"));
    EXPECT_EQ(model.line_node_id, 42);
    EXPECT_EQ(model.game_acct_protocol.at(0).protoco, "udp");
    EXPECT_EQ(model.link_config.down_limit, 200);

    auto nodes = call(0, "/api/accelerate-bff/v1/acct/path/up_node");
    ASSERT_TRUE(nodes.success);
    LMAccUpNode node(nodes.result->value("data").toArray().at(0));
    EXPECT_EQ(node.des, (std::vector<std::int64_t>{1, 2, 3}));

    // Re-validation of a signed-in user uses its own credential and sends both headers.
    ASSERT_EQ(signIn(std::nullopt), true);
    // The last recorded request is the re-validation sign-in that just finished.
    headers = appHeaders(server->requests().back());
    EXPECT_EQ(headers["authorization"], kFixtureCredential);
    EXPECT_EQ(headers["login-credential"], kFixtureCredential);
}

TEST_F(BackendClientTest, RestartFindsTheCachedUserAndDamagedCacheCountsAsSignedOut) {
    ASSERT_EQ(signIn(kFixtureCredential), true);
    {
        KeychainStore store(KeychainStore::defaultPath());
        LMUserManager restarted(store);
        ASSERT_TRUE(restarted.isSignedIn());
        EXPECT_EQ(restarted.userInfo->login_credential, kFixtureCredential);
        EXPECT_EQ(restarted.userInfo->nickname, "测试用户");
    }
    // The four values are text that is not JSON, a JSON array, a truncated object and an empty
    // string. Each one written over the cache must leave a new manager signed out.
    for (const char* damaged : {"not json", "[1, 2]", "{\"uid\": ", ""}) {
        KeychainStore store(KeychainStore::defaultPath());
        ASSERT_TRUE(store.set(LMUserManager::kCacheKey, damaged));
        LMUserManager restarted(store);
        EXPECT_FALSE(restarted.isSignedIn()) << damaged;
    }
}

TEST_F(BackendClientTest, FailedOrImpossibleSignInChangesNothing) {
    // No credential and nobody signed in: false at once, no request.
    std::optional<bool> result;
    // No pump runs between the call and the check, so the false result must be delivered
    // synchronously. An empty credential is treated the same as no credential.
    LMLoginManager::getUserInfo(std::nullopt, [&result](bool ok) { result = ok; });
    EXPECT_EQ(result, false);
    LMLoginManager::getUserInfo(std::string(), [&result](bool ok) { result = ok; });
    EXPECT_EQ(result, false);
    EXPECT_TRUE(server->requests().empty());

    ASSERT_EQ(signIn(kFixtureCredential), true);
    // With user info answering 500, a sign-in with another credential must fail and leave the
    // earlier user and credential in place.
    server->setFault(LMLoginManager::kUserInfoPath, BackendFault{500, {{"message", "busy"}}});
    EXPECT_EQ(signIn("cred-other"), false);
    ASSERT_TRUE(LMUserManager::shared().isSignedIn());
    EXPECT_EQ(LMUserManager::shared().userInfo->login_credential, kFixtureCredential);

    // A credential with a line break never reaches the wire as a header.
    server->clearFaults();
    EXPECT_EQ(signIn("evil\r\nX-Injected: 1"), false);
    // The previous request carried an authorization header, so zero here shows a new request was
    // recorded, and it went out without the bad credential.
    auto headers = appHeaders(server->requests().back());
    EXPECT_EQ(headers.count("x-injected"), 0u);
    EXPECT_EQ(headers.count("authorization"), 0u);
    EXPECT_EQ(LMUserManager::shared().userInfo->login_credential, kFixtureCredential);
}

TEST_F(BackendClientTest, ExpiredSignInShowsTheToastOnceAndSignsOut) {
    ASSERT_EQ(signIn(kFixtureCredential), true);
    // The accelerator is marked on so the sign-out path has something to stop, which
    // recordedLogoutStops counts.
    AcceleratorProcessManager::shared().status = EAcceleratorStatus::on;
    server->setFault(kDetailPath, BackendFault{401, {{"message", "expired"}}});

    // A single 401 on a signed-in request shows the toast, clears the user and the keychain cache,
    // stops the accelerator once and posts one notification. The switch to the login window is
    // queued and becomes visible only after drain.
    auto response = call(0, kDetailPath);
    EXPECT_FALSE(response.success);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, 401);
    EXPECT_TRUE(toastShows(LMHttpRequestManager::kExpiredSignInText));
    EXPECT_FALSE(LMUserManager::shared().userInfo);
    EXPECT_EQ(AcceleratorProcessManager::shared().recordedLogoutStops, 1);
    EXPECT_EQ(statusNotifications, 1);
    EXPECT_FALSE(KeychainStore(KeychainStore::defaultPath()).get(LMUserManager::kCacheKey));
    MainQueue::drain();
    EXPECT_TRUE(windowShowsLogin());

    // Signed out: only the toast.
    LMToastView::shared().dismiss();
    AcceleratorProcessManager::shared().status = EAcceleratorStatus::on;
    // With a null body and no back-end message, the error falls back to the fixed failure text.
    server->setFault(kLoginPath, BackendFault{401, nullptr});
    response = call(1, kLoginPath, QJsonObject{});
    EXPECT_EQ(response.error->code, 401);
    EXPECT_EQ(response.error->msg, HXHttpRequestManager::kRequestFailureText);
    EXPECT_TRUE(toastShows(LMHttpRequestManager::kExpiredSignInText));
    EXPECT_EQ(statusNotifications, 1);
    EXPECT_EQ(AcceleratorProcessManager::shared().recordedLogoutStops, 1);
}

TEST_F(BackendClientTest, FailureAnswersCarryTheBackEndsMessageOrAFixedText) {
    struct Case {
        int status;
        nlohmann::json body;
        std::string message;
    };
    // Each case gives a status, a body and the expected message. A non-empty "message" is used as
    // is, for both 400 and 500. An empty or missing message, a non-object body or a null body
    // falls back to the fixed text. A 200 whose body is an array still fails, with the bad-answer
    // text and code 200.
    const Case cases[] = {
        {400, {{"message", ""}}, "请求失败"},
        {400, {{"message", "账号不存在"}}, "账号不存在"},
        {400, {{"code", 1}}, "请求失败"},
        {400, nlohmann::json::array({1}), "请求失败"},
        {400, nullptr, "请求失败"},
        {500, {{"message", "内部错误"}}, "内部错误"},
        {500, nullptr, "请求失败"},
        {200, nlohmann::json::array({1, 2}), HXHttpRequestManager::kBadAnswerText},
    };
    for (const auto& c : cases) {
        server->setFault(kLoginPath, BackendFault{c.status, c.body});
        auto response = call(1, kLoginPath, QJsonObject{});
        EXPECT_FALSE(response.success) << c.status << " " << c.body.dump();
        EXPECT_FALSE(response.result);
        ASSERT_TRUE(response.error);
        EXPECT_EQ(response.error->code, c.status);
        EXPECT_EQ(response.error->msg, c.message) << c.body.dump();
        ASSERT_TRUE(response.response);
        EXPECT_EQ(response.response->statusCode, c.status);
    }
    // None of these statuses shows the toast, unlike a 401.
    EXPECT_FALSE(LMToastView::shared().superview());
}

TEST_F(BackendClientTest, ServerCertificateFromAnotherCaFails) {
    QTemporaryDir dir;
    const std::string key = dir.path().toStdString() + "/other.key",
                      cert = dir.path().toStdString() + "/other.pem";
    hxtest::runChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    // The fixture's server is replaced and destroyed. The new one has its own address, so the base
    // URL is set again.
    server = std::make_unique<BackendServer>(serverOptions(cert, key));
    NSUserDefaults::standardUserDefaults().setObject(QString::fromStdString(server->baseURL()),
                                                     LMHttpRequestManager::kBaseURLKey);
    auto response = call(1, kLoginPath, QJsonObject{});
    EXPECT_FALSE(response.success);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->msg, HXHttpRequestManager::kTransportFailureText);
    // A status of 0 with a non-zero transport code means the call failed before any HTTP answer.
    // The server records no request at all.
    EXPECT_EQ(response.response->statusCode, 0);
    EXPECT_NE(response.response->transportCode, 0);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(BackendClientTest, LateAnswerTimesOutAndPlainHttpIsRefused) {
    auto& manager = *LMHttpRequestManager::shared().requestManager;
    HXHttpSettings settings = manager.settings();
    // With the timeout cut to 300 ms, the delayed login answer must end as a transport failure
    // with code 28. These settings are not restored here; the next test's SetUp sets 30 s again.
    settings.timeoutMs = 300;
    manager.setSettings(settings);
    server->setFault(kLoginPath, BackendFault{0, nullptr, 20000});
    auto response = call(1, kLoginPath, QJsonObject{});
    EXPECT_FALSE(response.success);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->msg, HXHttpRequestManager::kTransportFailureText);
    EXPECT_EQ(response.response->transportCode, 28);  // operation timed out

    // This request goes straight to the request manager with a full http URL to the TLS port,
    // bypassing the base URL, and must fail at the transport level.
    std::optional<HXIOSHttpResponse> plain;
    manager.request(0, "http://127.0.0.1:" + std::to_string(server->port()) + kDetailPath, std::nullopt,
                    std::nullopt, 0, [&plain](const HXIOSHttpResponse& r) { plain = r; });
    ASSERT_TRUE(pumpUntil([&] { return plain.has_value(); }));
    EXPECT_FALSE(plain->success);
    EXPECT_NE(plain->response->transportCode, 0);
}

TEST_F(BackendClientTest, WithoutMachineIdTheDeviceCodeIsKeptAcrossRestarts) {
    auto saved = hxplatform::deviceid::sources();
    auto sources = saved;
    // Pointing the machine-id source at a missing file forces the device code to come from
    // elsewhere. The code must be stored in the keychain and reused.
    sources.machineIdFile = kScratch + "/no-such-machine-id";
    hxplatform::deviceid::setSources(sources);

    std::string first = LMHttpRequestManager::userAgent();
    std::string code = first.substr(first.size() - 36);
    EXPECT_TRUE(userAgentForm(first)) << first;
    EXPECT_NE(code, saved.machineIdFile);
    EXPECT_EQ(KeychainStore(KeychainStore::defaultPath()).get(LMHttpRequestManager::kDeviceCodeKey), code);
    EXPECT_EQ(LMHttpRequestManager::deviceCode(), code);

    // The next request's user agent must end with the same stored code.
    call(1, kLoginPath, QJsonObject{});
    auto agent = appHeaders(server->requests().back())["user-agent"];
    EXPECT_EQ(agent.substr(agent.size() - 36), code);
    // Every check above is an EXPECT rather than an ASSERT, so this restore of the sources always
    // runs.
    hxplatform::deviceid::setSources(saved);
}

TEST_F(BackendClientTest, RequestLogMasksSecretsAndIsWrittenOnlyWhileCapturing) {
    QJsonObject parameters{
        {"account", "tester"}, {"password", "p@ss"}, {"nested", QJsonObject{{"token", "t0k"}}}};
    // With capture off, a full request writes no log line.
    call(1, kLoginPath, parameters);
    EXPECT_TRUE(normalLogLines().empty());

    // With capture on, one sign-in and one login call must produce exactly two lines, both of the
    // app-level type, and no secret from the parameters, credentials or the two other listed
    // strings may appear in them.
    LMMacLogManager::shared().recordingLog = true;
    ASSERT_EQ(signIn(kFixtureCredential), true);
    call(1, kLoginPath, parameters);
    auto lines = normalLogLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& [type, text] : lines) {
        EXPECT_EQ(type, "应用层日志");
        for (const char* secret :
             {"p@ss", "t0k", "fixture-auth-password", kFixtureCredential, "cred-sent-by-backend"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    // Calling rfind with position 0 and expecting 0 tests whether the line starts with the URL,
    // nil parameters and the start of the response.
    EXPECT_EQ(lines[0].second.rfind("url: " + server->baseURL() + LMLoginManager::kUserInfoPath +
                                        ",\n parameters: nil,\n response: ",
                                    0),
              0u)
        << lines[0].second;
    // The non-secret account value stays readable in compact JSON.
    EXPECT_NE(lines[1].second.find("\"account\":\"tester\""), std::string::npos);

    // A default response with no error object logs the fixed unknown-error text. With an error,
    // its msg is logged and the parameters appear as compact JSON.
    HXIOSHttpResponse failed;
    EXPECT_EQ(LMHttpRequestManager::logEntry(failed, "https://h/p", std::nullopt),
              "url: https://h/p,\n parameters: nil,\n error: 未知错误,\n");
    failed.error = HXIOSHttpError{400, "请求失败"};
    EXPECT_EQ(LMHttpRequestManager::logEntry(failed, "https://h/p", QJsonObject{{"a", 1}}),
              "url: https://h/p,\n parameters: {\"a\":1},\n error: 请求失败,\n");
}

}  // namespace
}  // namespace hxapp

namespace hxapp {
namespace {

// If the file is missing or empty, this returns an empty string, which the ready poll below treats
// as not ready yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(BackendClientTest, ProgramServesTheSameBackEndAndLogsJsonLines) {
    // The in-process server is stopped. The separate back-end program is started with a 500 fault
    // on the detail path and a JSON-lines request log.
    server.reset();
    QTemporaryDir dir;
    const std::string output = dir.path().toStdString() + "/out.txt",
                      log = dir.path().toStdString() + "/requests.jsonl";
    const auto& cert = hxtest::TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
    hxtest::ChildProcess program({HX_BACKEND_BINARY, "--cert", cert.certFile, "--key", cert.keyFile, "--log",
                                  log, "--fault", std::string(kDetailPath) + "=500"},
                                 {}, output);
    nlohmann::json ready;
    // The first output line is parsed without exceptions, so a partly written line yields a
    // discarded value and polling continues. Ready means an object whose "ready" is true.
    ASSERT_TRUE(pumpUntil([&] {
        auto text = readFile(output);
        auto line = text.substr(0, text.find('\n'));
        ready = nlohmann::json::parse(line, nullptr, false);
        return ready.is_object() && ready.value("ready", false);
    })) << readFile(output);
    // The base URL comes from the port the program reported on its ready line.
    NSUserDefaults::standardUserDefaults().setObject(
        QString("https://127.0.0.1:%1").arg(ready.value("port", 0)), LMHttpRequestManager::kBaseURLKey);

    ASSERT_EQ(signIn(kFixtureCredential), true);
    auto failed = call(0, kDetailPath);
    EXPECT_EQ(failed.error->code, 500);

    // The log holds one JSON object per line. There must be exactly two: the user-info sign-in
    // with status 200 and the detail call with status 500.
    std::vector<nlohmann::json> lines;
    std::istringstream text(readFile(log));
    for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["path"], LMLoginManager::kUserInfoPath);
    EXPECT_EQ(lines[0]["status"], 200);
    EXPECT_EQ(lines[0]["violation"], "");
    EXPECT_EQ(lines[0]["headers"]["authorization"], kFixtureCredential);
    EXPECT_EQ(lines[1]["path"], kDetailPath);
    EXPECT_EQ(lines[1]["status"], 500);
    EXPECT_EQ(lines[1]["headers"]["login-credential"], kFixtureCredential);
    // Stopping the program must give exit status 0.
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace hxapp

namespace hxapp {
namespace {

TEST_F(BackendClientTest, WindowSwitchesGoThroughOurDelegateOnly) {
    // The switch is queued, so the window changes only after drain.
    LMLoginManager::showMainViewController();
    auto window = AppDelegate::getMainWindow();
    EXPECT_FALSE(std::dynamic_pointer_cast<MainViewController>(window->contentViewController()));  // queued
    MainQueue::drain();
    EXPECT_TRUE(std::dynamic_pointer_cast<MainViewController>(window->contentViewController()));

    // Signed out, a logout does nothing at all.
    LMLoginManager::logout();
    MainQueue::drain();
    EXPECT_TRUE(std::dynamic_pointer_cast<MainViewController>(window->contentViewController()));
    EXPECT_EQ(statusNotifications, 0);

    // With a plain NSApplicationDelegate installed, setRootViewController must leave the window as
    // it is. No drain follows, so only the immediate effect is checked.
    NSApplication::shared().setDelegate(std::make_shared<NSApplicationDelegate>());
    LMLoginManager::setRootViewController<LoginViewController>();
    EXPECT_TRUE(std::dynamic_pointer_cast<MainViewController>(window->contentViewController()));
}

}  // namespace
}  // namespace hxapp
