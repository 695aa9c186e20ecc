// The sign-in screens, the splash routing, the main screen with its tab bar and the personal centre,
// offscreen against the reference back end on loopback, in virtual time.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThread>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/Main/Home/ViewControllers/consoleViewController.h"
#include "app/Main/Login/ViewControllers/enterpriseLoginViewController.h"
#include "app/Main/Login/ViewControllers/loginForm.h"
#include "app/Main/Login/ViewControllers/loginViewController.h"
#include "app/Main/PersonalCenter/ViewControllers/logUploadViewController.h"
#include "app/Main/PersonalCenter/ViewControllers/mineViewController.h"
#include "app/Main/Splash/mainViewController.h"
#include "app/Main/Splash/splashViewController.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmLoginManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/acceleratorProcessManager.h"
#include "app/Services/nsColorHex.h"
#include "app/Utils/Common/lmProgressHUD.h"
#include "app/Utils/Common/lmToastView.h"
#include "app/appDelegate.h"
#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsAlert.h"
#include "platform/appkit/nsApplication.h"
#include "platform/appkit/nsNotificationCenter.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/appkit/nsWorkspace.h"
#include "platform/appkit/snapshot.h"
#include "platform/deviceid/deviceId.h"
#include "platform/keychain/keychainStore.h"
#include "tests/peers/backend/backendServer.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/qtEnvironment.h"

namespace hxapp {
namespace {

using namespace appkit;
using hxplatform::keychain::KeychainStore;
using hxtest::BackendFault;
using hxtest::BackendServer;

// One scratch directory for the whole run; kScratch's initialiser below reads it during static
// initialisation, which works because it is declared first in this file.
QTemporaryDir scratchDir;
// Points the XDG config, cache and data homes into the scratch directory and gives the device-id
// reader fixture files. Files the app keeps under those homes, and the device id, therefore come
// from here and not from the user running the tests. This runs once, before any test.
const std::string kScratch = [] {
    std::string root = scratchDir.path().toStdString();
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    std::ofstream(root + "/machine-id") << "5a1f0c2e9b7d4e6f8a3b2c1d0e9f8a7b\n";
    std::ofstream(root + "/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    // The dmi source is listed but not created here, so the reader finds that one missing.
    hxplatform::deviceid::setSources({root + "/machine-id", root + "/dmi", root + "/os-release"});
    return root;
}();

constexpr char kUserInfoPath[] = "/api/user-center/v1/user/info";
// Sign-ins in these tests are expected to yield this credential, and cached users are saved with
// it.
constexpr char kCredential[] = "cred-fixture-1";

std::string png(const std::string& name) {
    return std::string(HX_TEST_OUTPUT_DIR) + "/" + name + ".png";
}

using hxtest::pumpUntil;

// The centre of a view's bounds converted to root coordinates, the space in which clicks are
// synthesised on the root view.
NSPoint centreOf(NSView* view) {
    return view->convertPointToRoot({view->bounds().size.width / 2, view->bounds().size.height / 2});
}

// Each test gets a fresh loopback back end with the per-run certificate and points the HTTP
// manager at it through user defaults. It starts signed out with the accelerator off, counts
// login-status notifications, and swaps the desktop opener for a script that logs its calls.
class SignInScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& cert = hxtest::TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
        BackendServer::Options options;
        options.certFile = cert.certFile;
        options.keyFile = cert.keyFile;
        server = std::make_unique<BackendServer>(options);
        auto& defaults = NSUserDefaults::standardUserDefaults();
        defaults.setObject(QString::fromStdString(server->baseURL()), LMHttpRequestManager::kBaseURLKey);
        defaults.setObject(QString::fromStdString(hxtest::TestCertificates::perRun().caFile()),
                           LMHttpRequestManager::kCAFileKey);
        defaults.setObject("https://web.hx.test", MineViewController::kWebHostKey);
        // Reloaded after the defaults are written, so the manager uses this run's base URL and CA
        // file.
        LMHttpRequestManager::shared().reloadSettings();

        LMUserManager::shared().clearUserInfo();
        AcceleratorProcessManager::shared().status = EAcceleratorStatus::off;
        notificationToken = NSNotificationCenter::defaultCenter().addObserver(
            LMLoginManager::kLoginStatusChangedNotification, [this] { ++statusNotifications; });

        // The desktop opener is a script that writes its arguments down.
        openerLog = kScratch + "/opened.txt";
        // Removed first so opened() sees only this test's calls.
        std::remove(openerLog.c_str());
        std::string opener = kScratch + "/opener";
        // The script appends one line per call: the argument count, then the first argument. A URL
        // opened with one argument therefore logs as "1 " followed by the URL.
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" << openerLog << "'\n";
        // Owner read, write and execute, so the opener can be run as a program.
        QFile::setPermissions(QString::fromStdString(opener),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        NSWorkspace::sharedWorkspace().setOpenProgram(opener);
    }

    // The user cache is cleared only after the queue has drained, so nothing still queued runs
    // after it. The default opener is restored because the workspace is shared by every test.
    void TearDown() override {
        server.reset();
        NSNotificationCenter::defaultCenter().removeObserver(notificationToken);
        LMToastView::shared().dismiss();
        LMProgressHUD::hide();
        MainQueue::drain();
        LMUserManager::shared().clearUserInfo();
        MainQueue::reset();
        NSApplication::shared().reset();
        MainWindowReference::set(nullptr);
        NSWorkspace::sharedWorkspace().setOpenProgram(NSWorkspace::kDefaultOpenProgram);
    }

    // Installs a fresh delegate and finishes launching, then advances zero so the launch's queued
    // blocks run and the first screen is in place.
    void launch() {
        delegate = std::make_shared<AppDelegate>();
        NSApplication::shared().setDelegate(delegate);
        NSApplication::shared().finishLaunching();
        MainQueue::advance(0);
    }

    // The main window's current content controller cast to Screen, or null while another screen is
    // shown.
    template <class Screen>
    std::shared_ptr<Screen> shown() {
        return std::dynamic_pointer_cast<Screen>(AppDelegate::getMainWindow()->contentViewController());
    }

    NSView* root() { return AppDelegate::getMainWindow()->contentView(); }
    // Clicks the view's centre through the root view, so hit-testing decides what receives it and
    // a covering HUD or screen takes the click instead. It then drains the blocks the click
    // queued.
    void click(NSView* view) {
        EventSynthesizer::click(root(), centreOf(view));
        MainQueue::drain();
    }

    // Types into the active field as a user would: a password input whose text is not visible uses
    // the secure field, and every other input uses the plain one.
    static void type(LoginInputView* input, const std::string& text) {
        NSTextField* field = input->isPassword && !input->isPasswordVisible
                                 ? static_cast<NSTextField*>(input->secureTextField)
                                 : input->plainTextField;
        field->lineEditor()->insert(QString::fromStdString(text));
    }

    // True only while the HUD is attached and shows exactly text; a detached HUD with the right
    // text does not count.
    static bool hudShows(const std::string& text) {
        auto& hud = LMProgressHUD::shared();
        return hud.superview() && hud.contentLabel()->stringValue() == text;
    }
    static bool toastShows(const std::string& text) {
        auto& toast = LMToastView::shared();
        // contentLabel is checked for null before it is read.
        return toast.superview() && toast.contentLabel && toast.contentLabel->stringValue() == text;
    }

    // A signed-in user in the cache, as a previous run would have left it.
    void cacheUser(const std::string& credential) {
        LMUserManager::shared().saveUserInfo(QJsonObject{{"uid", "10001"}, {"phone", "13800000000"}},
                                             credential);
    }

    // The lines the opener script has logged so far, in call order; empty when it has not run.
    std::vector<std::string> opened() {
        std::vector<std::string> lines;
        std::ifstream in(openerLog);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Launches, signed out as SetUp leaves it, and waits out the splash's login delay. The login
    // screen is then laid out so its controls have frames to click; the result is null if another
    // screen is shown.
    std::shared_ptr<LoginViewController> showLogin() {
        launch();
        MainQueue::advance(SplashViewController::kLoginDelaySeconds);
        auto login = shown<LoginViewController>();
        if (login) login->view()->layoutSubtreeIfNeeded();
        return login;
    }

    std::unique_ptr<BackendServer> server;
    std::shared_ptr<AppDelegate> delegate;
    // Handle used to remove the observer in TearDown; the observer increments statusNotifications
    // on each login-status change.
    std::uint64_t notificationToken = 0;
    int statusNotifications = 0;
    std::string openerLog;
};

// Without a cache, the splash hands over to the sign-in screen between 0.79 and 0.81 s, and the
// login button enables only once both fields hold text. A late sign-in answer shows the loading
// HUD, then the succeeded HUD on the main screen.
TEST_F(SignInScreensTest, WithoutACacheTheSignInFollowsTheSplashAndSignsInToTheConsole) {
    launch();
    auto splash = shown<SplashViewController>();
    ASSERT_TRUE(splash);
    EXPECT_TRUE(Snapshot::writePng(root(), png("splash")));
    MainQueue::advance(0.79);
    EXPECT_TRUE(shown<SplashViewController>());
    MainQueue::advance(0.02);
    auto login = shown<LoginViewController>();
    ASSERT_TRUE(login);
    root()->layoutSubtreeIfNeeded();
    EXPECT_TRUE(Snapshot::writePng(root(), png("login-account")));

    EXPECT_EQ(login->loginButton->buttonState(), LoginButton::ButtonState::disabled);
    type(login->accountInputView, "13800000000");
    EXPECT_FALSE(login->loginButton->isEnabled());
    type(login->passwordInputView, "pass word 1");
    EXPECT_TRUE(login->loginButton->isEnabled());
    EXPECT_EQ(login->loginButton->buttonState(), LoginButton::ButtonState::normal);

    // Only the delay matters in this row: the answer comes late enough for the loading HUD to be
    // seen.
    server->setFault(LoginForm::kAccountLoginPath,
                     BackendFault{0, nullptr, 2000, 1});  // late, so the HUD shows
    // Asked in the queue right behind the click's own blocks: on a loaded machine the layout that
    // follows may outlast the late answer, which the same drain would run before a later look.
    EventSynthesizer::click(root(), centreOf(login->loginButton));
    bool loadingShown = false;
    MainQueue::async([&loadingShown] { loadingShown = hudShows(LoginForm::kLoadingText); });
    MainQueue::drain();
    EXPECT_TRUE(loadingShown);
    // The answer comes over loopback, so this waits until the condition holds rather than
    // advancing virtual time.
    ASSERT_TRUE(pumpUntil([&] { return shown<MainViewController>() != nullptr; }));
    EXPECT_TRUE(hudShows(LoginForm::kSucceededText));
    // Exactly one login-status notification for the sign-in.
    EXPECT_EQ(statusNotifications, 1);

    // The sign-in and the user, then the console's line list.
    auto requests = server->requests();
    // At least the sign-in and the user request are expected; any further requests must all be
    // line-list fetches made by the console.
    ASSERT_GE(requests.size(), 2u);
    for (std::size_t i = 2; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].path, "/api/accelerate-bff/v2/acct/lines");
    EXPECT_EQ(requests[0].path, LoginForm::kAccountLoginPath);
    EXPECT_EQ(requests[0].violation, "");
    EXPECT_EQ(requests[0].body, (nlohmann::json{{"product_line", "lumora"},
                                                {"client_type", 60},
                                                {"phone", "13800000000"},
                                                {"password", "pass word 1"}}));
    EXPECT_EQ(requests[1].path, kUserInfoPath);
    // The user request carries the credential from the sign-in answer as its authorization header,
    // and the same credential is stored on the user.
    EXPECT_EQ(requests[1].headers["authorization"], kCredential);
    EXPECT_EQ(requests[1].violation, "");
    EXPECT_EQ(LMUserManager::shared().userInfo->login_credential, kCredential);

    auto main = shown<MainViewController>();
    // The main screen opens on the console tab: index 0, with the console shown and the personal
    // centre hidden.
    EXPECT_EQ(main->selectedIndex, 0);
    EXPECT_FALSE(main->consoleVC->view()->isHiddenView());
    EXPECT_TRUE(main->mineVC->view()->isHiddenView());
    // The succeeded HUD is hidden before the snapshot and the tab click, since a shown HUD takes
    // clicks.
    LMProgressHUD::hide();
    MainQueue::drain();
    root()->layoutSubtreeIfNeeded();
    EXPECT_TRUE(Snapshot::writePng(root(), png("main-console")));
    // Clicking the second tab item switches to the personal centre.
    click(main->bottomTabBar->tabItemViews[1]);
    EXPECT_EQ(main->selectedIndex, 1);
    root()->layoutSubtreeIfNeeded();
    EXPECT_TRUE(Snapshot::writePng(root(), png("main-mine")));
}

TEST_F(SignInScreensTest, ACachedUserGoesToTheMainScreenOnceTheBackEndConfirmsIt) {
    cacheUser(kCredential);
    // The user-info answer is delayed so the splash can be checked while it waits: the answer
    // moves it on, not a timer.
    server->setFault(kUserInfoPath, BackendFault{0, nullptr, 300, 1});
    launch();
    MainQueue::advance(1);  // no timer decides here: the answer does
    EXPECT_TRUE(shown<SplashViewController>());
    ASSERT_TRUE(pumpUntil([&] { return shown<MainViewController>() != nullptr; }));
    EXPECT_EQ(shown<MainViewController>()->selectedIndex, 0);
    // The first request is the user check, authorised with the cached credential.
    EXPECT_EQ(server->requests().at(0).headers["authorization"], kCredential);
}

TEST_F(SignInScreensTest, ACachedUserTheBackEndRefusesIsSignedOutToTheSignInScreen) {
    cacheUser(kCredential);
    // A 500 on user info signs the cached user out: the in-memory user is gone and the keychain
    // holds nothing under the cache key.
    server->setFault(kUserInfoPath, BackendFault{500, {{"code", 500}, {"message", "down"}}});
    launch();
    ASSERT_TRUE(pumpUntil([&] { return shown<LoginViewController>() != nullptr; }));
    EXPECT_FALSE(LMUserManager::shared().userInfo);
    EXPECT_FALSE(KeychainStore(KeychainStore::defaultPath()).get(LMUserManager::kCacheKey));
}

TEST_F(SignInScreensTest, RefusedFormsToastAndSendNothing) {
    auto login = showLogin();
    ASSERT_TRUE(login);
    // A plus-prefixed account fails the digit check, so the login only toasts the account text and
    // the back end receives no request.
    type(login->accountInputView, "+8613800000");
    type(login->passwordInputView, "x");
    click(login->loginButton);
    EXPECT_TRUE(toastShows(LoginForm::kAccountText));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(SignInScreensTest, FailedAnswersAndUnusableTokensShowTheFailureAndStay) {
    auto login = showLogin();
    ASSERT_TRUE(login);
    type(login->accountInputView, "1380000");
    type(login->passwordInputView, "secret");
    // A failure or answer set on the sign-in path, the text the HUD must end up showing, and how
    // many requests the back end must receive.
    struct Case {
        BackendFault fault;
        nlohmann::json answer;
        std::string shown;
        std::size_t requests;
    };
    // Rows: a 400 whose message is shown, an answer without a token key, a numeric token, an empty
    // token that never reaches the user request, and an unknown credential that costs one failing
    // user request.
    const std::vector<Case> cases = {
        {BackendFault{400, {{"code", 1}, {"message", "账号或密码错误"}}}, nullptr, "账号或密码错误", 1},
        {{}, {{"code", 0}, {"data", {{"login_credential", "x"}}}}, LoginForm::kFailedText, 1},
        {{}, {{"code", 0}, {"data", {{"token", 42}}}}, LoginForm::kFailedText, 1},
        {{}, {{"code", 0}, {"data", {{"token", ""}}}}, LoginForm::kFailedText, 1},  // no user request
        {{}, {{"code", 0}, {"data", {{"token", "unknown-credential"}}}}, LoginForm::kFailedText, 2},
    };
    for (const auto& c : cases) {
        LMProgressHUD::hide();  // a shown HUD takes the clicks
        MainQueue::drain();
        server->clearFaults();
        server->clearRequests();
        // A zero status means the row sets no failure, and a null answer keeps the server's
        // default sign-in answer.
        if (c.fault.status) server->setFault(LoginForm::kAccountLoginPath, c.fault);
        if (!c.answer.is_null()) server->setAnswer(LoginForm::kAccountLoginPath, c.answer);
        click(login->loginButton);
        EXPECT_TRUE(pumpUntil([&] { return hudShows(c.shown) && server->requests().size() >= c.requests; }))
            << c.shown << " after " << c.answer.dump();
        // Pumps with a condition that never holds, up to a limit of 200, so that any late request
        // arrives before the count is checked.
        pumpUntil([] { return false; }, 200);  // nothing more comes
        EXPECT_EQ(server->requests().size(), c.requests) << c.answer.dump();
        EXPECT_TRUE(shown<LoginViewController>());
        EXPECT_FALSE(LMUserManager::shared().userInfo);
    }
    // No row signs in, so no login-status notification fires.
    EXPECT_EQ(statusNotifications, 0);
}

TEST_F(SignInScreensTest, EnterpriseScreenSlidesInOnceChecksItsFormSignsInAndSlidesOut) {
    auto login = showLogin();
    ASSERT_TRUE(login);
    type(login->accountInputView, "138");  // kept under the enterprise screen
    click(login->enterpriseLoginLabel);
    // A second click during the slide-in must not add a second child controller.
    click(login->enterpriseLoginLabel);  // still sliding: no second screen
    ASSERT_EQ(login->childViewControllers().size(), 1u);
    auto enterprise =
        std::dynamic_pointer_cast<EnterpriseLoginViewController>(login->childViewControllers()[0]);
    ASSERT_TRUE(enterprise);
    // The enterprise screen starts off-screen at x = 375, the window width, and after 0.31 s fills
    // 0, 0, 375, 812.
    EXPECT_EQ(enterprise->view()->frame().origin.x, 375);
    MainQueue::advance(0.31);
    EXPECT_EQ(enterprise->view()->frame(), NSMakeRect(0, 0, 375, 812));
    click(login->enterpriseLoginLabel);  // covered by the enterprise screen anyway
    EXPECT_EQ(login->childViewControllers().size(), 1u);
    root()->layoutSubtreeIfNeeded();
    EXPECT_TRUE(Snapshot::writePng(root(), png("login-enterprise")));

    type(enterprise->accountInputView, "bad name");
    type(enterprise->passwordInputView, "bad");
    // Both fields are wrong: only the user-name toast shows, and nothing is sent.
    click(enterprise->loginButton);
    EXPECT_TRUE(toastShows(LoginForm::kUserNameText));
    EXPECT_TRUE(server->requests().empty());

    // Back: gone only once the slide-out is over; the account screen is as it was.
    click(enterprise->backButton);
    // 0.25 s after the back click the enterprise screen is still a child; by 0.35 s the slide-out
    // has ended and it has been removed.
    MainQueue::advance(0.25);
    EXPECT_EQ(login->childViewControllers().size(), 1u);
    MainQueue::advance(0.1);
    EXPECT_TRUE(login->childViewControllers().empty());
    // The account text typed before the enterprise screen opened is still there.
    EXPECT_EQ(login->accountInputView->text(), "138");

    click(login->enterpriseLoginLabel);
    MainQueue::advance(0.31);
    enterprise =
        std::dynamic_pointer_cast<EnterpriseLoginViewController>(login->childViewControllers().at(0));
    type(enterprise->accountInputView, "sub_user_01");
    type(enterprise->passwordInputView, "pass_01");
    // A valid form signs in through the enterprise path, with user_name in place of phone, and
    // reaches the main screen.
    click(enterprise->loginButton);
    ASSERT_TRUE(pumpUntil([&] { return shown<MainViewController>() != nullptr; }));
    auto request = server->requests().at(0);
    EXPECT_EQ(request.path, LoginForm::kEnterpriseLoginPath);
    EXPECT_EQ(request.violation, "");
    EXPECT_EQ(request.body, (nlohmann::json{{"product_line", "lumora"},
                                            {"user_name", "sub_user_01"},
                                            {"password", "pass_01"},
                                            {"client_type", 60}}));
    // The user request that follows carries the same credential.
    EXPECT_EQ(server->requests().at(1).headers["authorization"], kCredential);
}

// Reaches the main screen through a cached user the back end knows. The server gets a user for
// cred-37 with agent uid 37 and real-name state 2, which the personal-centre test reads back as
// the name 37 and verified.
class MainScreenTest : public SignInScreensTest {
protected:
    std::shared_ptr<MainViewController> showMain() {
        server->addUser(
            "cred-37",
            {{"uid", "20002"}, {"agent_uid", 37}, {"phone", "13900000000"}, {"real_name_state", 2}});
        cacheUser("cred-37");
        launch();
        // Null when the main screen never appears, so callers can assert on the result.
        if (!pumpUntil([&] { return shown<MainViewController>() != nullptr; })) return nullptr;
        root()->layoutSubtreeIfNeeded();
        return shown<MainViewController>();
    }
};

TEST_F(MainScreenTest, ThePersonalCentreIsRefusedWhileTheConsoleConnects) {
    auto main = showMain();
    ASSERT_TRUE(main);
    auto& tabs = main->bottomTabBar->tabItemViews;
    EXPECT_EQ(tabs[0]->titleLabel->stringValue(), "控制台");
    // The selected tab's title uses #34D178 and the other's #9D9D9E.
    EXPECT_EQ(tabs[0]->titleLabel->textColor(), colorWithHex("#34D178", 1));
    EXPECT_EQ(tabs[1]->titleLabel->stringValue(), "我的");
    EXPECT_EQ(tabs[1]->titleLabel->textColor(), colorWithHex("#9D9D9E", 1));

    // Showing the console's cover view puts it in the connecting state. A click on the second tab
    // then only toasts, leaving the selection, the tab states and the colours on the console.
    main->consoleVC->coverView->setHiddenView(false);  // connecting
    click(tabs[1]);
    EXPECT_TRUE(toastShows(MainViewController::kConnectingText));
    EXPECT_EQ(main->selectedIndex, 0);
    EXPECT_EQ(main->bottomTabBar->selectedIndex, 0);
    EXPECT_TRUE(tabs[0]->isSelected);
    EXPECT_FALSE(tabs[1]->isSelected);
    EXPECT_EQ(tabs[0]->titleLabel->textColor(), colorWithHex("#34D178", 1));
    EXPECT_TRUE(main->mineVC->view()->isHiddenView());

    // Marking the controller connected, with the cover still shown, is enough for the same click
    // to switch.
    main->consoleVC->controller->isConnected = true;  // connected: the switch happens
    click(tabs[1]);
    EXPECT_EQ(main->selectedIndex, 1);
    EXPECT_TRUE(main->consoleVC->view()->isHiddenView());
    EXPECT_FALSE(main->mineVC->view()->isHiddenView());
    click(tabs[0]);
    EXPECT_EQ(main->selectedIndex, 0);
}

TEST_F(MainScreenTest, PersonalCentreShowsTheAccountOpensItsPagesAndSignsOutAfterConfirming) {
    auto main = showMain();
    ASSERT_TRUE(main);
    click(main->bottomTabBar->tabItemViews[1]);
    root()->layoutSubtreeIfNeeded();
    auto mine = main->mineVC;
    EXPECT_EQ(mine->accountNameLabel->stringValue(), "37");
    EXPECT_EQ(mine->authStatusLabel->stringValue(), "已认证");
    EXPECT_EQ(mine->authStatusLabel->textColor(), colorWithHex("#6BFFC2", 1));
    EXPECT_FALSE(mine->authCheckIV->isHiddenView());

    // The settings rows: log upload, legal terms, privacy, version.
    auto cardRows = [&] {
        std::vector<NSView*> rows;
        for (NSView* v : mine->settingsCard->subviews())
            if (v->frame().size.height == 20) rows.push_back(v);
        return rows;
    };
    auto rows = cardRows();
    ASSERT_EQ(rows.size(), 4u);
    click(rows[1]);
    click(rows[2]);
    click(rows[3]);  // the version opens nothing
    // Two opener calls are expected, each with one argument: the legal terms and privacy pages on
    // the configured web host. The extra pump shows that the version row adds no third.
    ASSERT_TRUE(pumpUntil([&] { return opened().size() >= 2; }));
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(opened(), (std::vector<std::string>{"1 https://web.hx.test/doc/legalterms",
                                                  "1 https://web.hx.test/doc/privacy"}));

    // The log upload screen slides in once, over the tab bar, and out again.
    click(rows[0]);
    // A second click while the screen slides in must not push another log upload screen.
    click(rows[0]);
    auto uploads = [&] {
        int n = 0;
        for (const auto& c : main->childViewControllers())
            n += std::dynamic_pointer_cast<LogUploadViewController>(c) != nullptr;
        return n;
    };
    EXPECT_EQ(uploads(), 1);
    MainQueue::advance(0.31);
    auto upload = std::dynamic_pointer_cast<LogUploadViewController>(main->childViewControllers().back());
    ASSERT_TRUE(upload);
    // After 0.31 s it covers the whole 375 by 812 window, tab bar included.
    EXPECT_EQ(upload->view()->frame(), NSMakeRect(0, 0, 375, 812));
    click(rows[0]);  // covered now
    EXPECT_EQ(uploads(), 1);
    click(upload->backButton);
    MainQueue::advance(0.31);
    // The back button slides it out, and it is removed within 0.31 s.
    EXPECT_EQ(uploads(), 0);

    // Sign-out asks first: cancel keeps the user, leave signs out.
    click(mine->logoutCard);
    auto window = AppDelegate::getMainWindow();
    // Sign-out first shows a sheet on the main window.
    ASSERT_TRUE(window->attachedSheet());
    root()->layoutSubtreeIfNeeded();
    EXPECT_TRUE(Snapshot::writePng(root(), png("main-logout-sheet")));
    // Searches depth first through the sheet's subviews for the first button with the given title,
    // returning null if there is none.
    auto buttonTitled = [&](const std::string& title) -> NSButton* {
        std::function<NSButton*(NSView*)> find = [&](NSView* v) -> NSButton* {
            if (auto* b = dynamic_cast<NSButton*>(v); b && b->title() == title) return b;
            for (NSView* s : v->subviews())
                if (NSButton* b = find(s)) return b;
            return nullptr;
        };
        return find(window->attachedSheet());
    };
    ASSERT_TRUE(buttonTitled("取消"));
    click(buttonTitled("取消"));
    // Cancel closes the sheet and keeps the user signed in on the main screen.
    MainQueue::advance(0);
    EXPECT_FALSE(window->attachedSheet());
    EXPECT_TRUE(LMUserManager::shared().isSignedIn());
    EXPECT_TRUE(shown<MainViewController>());

    click(mine->logoutCard);
    ASSERT_TRUE(buttonTitled("退出"));
    click(buttonTitled("退出"));
    // Leave signs out, returns to the sign-in screen and sends exactly one login-status
    // notification.
    MainQueue::advance(0);
    EXPECT_FALSE(LMUserManager::shared().isSignedIn());
    EXPECT_TRUE(shown<LoginViewController>());
    EXPECT_EQ(statusNotifications, 1);
}

}  // namespace
}  // namespace hxapp
