/*
 * Tests the application delegate end to end. Launching builds a fixed-size, centred main window
 * showing the splash controller and drops a saved window frame from the user defaults. A second
 * start of the program reopens the hidden window, and swapping content keeps the window's size
 * fixed. Quitting ends at once unless acceleration is on; then an alert asks first, and confirming
 * stops acceleration before quitting. Every program directory points into a temporary directory
 * before anything reads it. Each test resets the shared acceleration manager in SetUp, and resets
 * the main queue, the application and the main-window reference in TearDown.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/Main/Home/ViewControllers/consoleViewController.h"
#include "app/Main/Splash/splashViewController.h"
#include "app/Services/acceleratorProcessManager.h"
#include "app/appDelegate.h"
#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsTextField.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/appkit/snapshot.h"
#include "tests/support/qtEnvironment.h"

namespace hxapp {
namespace {

using namespace appkit;

// The program's runtime, configuration, cache and data directories, private to this test run; set
// before anything reads them.
QTemporaryDir scratchDir;
// This namespace-scope initialiser runs during static initialisation, after scratchDir, so the XDG
// variables are set before any test code reads them. The runtime directory is made owner-only, as
// the XDG base directory specification expects.
const std::string kScratch = [] {
    std::string root = scratchDir.path().toStdString();
    QDir().mkpath(QString::fromStdString(root + "/runtime"));
    QFile::setPermissions(QString::fromStdString(root + "/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    return root;
}();

// The user defaults live in a JSON file under the scratch config home.
const QString kDefaultsPath = QString::fromStdString(kScratch + "/config/hxaccel/userDefaults.json");

QJsonObject readDefaults() {
    QFile file(kDefaultsPath);
    // A missing or unreadable file reads as an empty object.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

void writeDefaults(const QJsonObject& values) {
    QDir().mkpath(QFileInfo(kDefaultsPath).path());
    QFile file(kDefaultsPath);
    // On failure, ASSERT_TRUE returns from this helper only.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(values).toJson());
    file.close();
    // Read as at a start: the acceleration manager's log set-up read the defaults already.
    NSUserDefaults::standardUserDefaults().synchronize();
}

// Pumps Qt events in 20 ms slices until done holds or ms elapses. It then returns a final check,
// so a success on the last slice still counts.
bool waitFor(const std::function<bool()>& done, int ms = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Adds the view itself, then every descendant depth-first.
void collect(NSView* view, std::vector<NSView*>& out) {
    out.push_back(view);
    for (NSView* sub : view->subviews()) collect(sub, out);
}

std::vector<NSView*> viewsOf(NSWindow& window) {
    std::vector<NSView*> views;
    collect(window.contentView(), views);
    return views;
}

// Returns the first button, in depth-first order, whose title matches exactly, or nullptr.
NSButton* buttonTitled(NSWindow& window, const std::string& title) {
    for (NSView* v : viewsOf(window))
        if (auto* b = dynamic_cast<NSButton*>(v); b && b->title() == title) return b;
    return nullptr;
}

void clickView(NSView* view) {
    NSRect b = view->bounds();
    EventSynthesizer::click(view->rootView(), view->convertPointToRoot({b.midX(), b.midY()}));
}

class AppDelegateTest : public ::testing::Test {
protected:
    // With status off and no recorded stops, quitting needs no confirmation unless a test turns
    // acceleration on.
    void SetUp() override {
        auto& manager = AcceleratorProcessManager::shared();
        manager.status = EAcceleratorStatus::off;
        manager.recordedStops.clear();
    }
    void TearDown() override {
        MainQueue::reset();
        NSApplication::shared().reset();
        MainWindowReference::set(nullptr);
        AcceleratorProcessManager::shared().status = EAcceleratorStatus::off;
    }

    // advance(0) runs the work that launching queued for immediate execution, so the window exists
    // when this returns.
    std::shared_ptr<AppDelegate> launch() {
        auto delegate = std::make_shared<AppDelegate>();
        NSApplication::shared().setDelegate(delegate);
        NSApplication::shared().finishLaunching();
        MainQueue::advance(0);
        return delegate;
    }
};

TEST_F(AppDelegateTest, LaunchShowsTheFixedCentredWindowAndASecondStartReopensIt) {
    // Launch must remove the saved frame key but keep unrelated keys.
    writeDefaults({{AppDelegate::kSavedFrameKey, "0 0 1024 768 0 0 1920 1080"}, {"kLMOther", "kept"}});
    auto& app = NSApplication::shared();
    // Holding the single-instance socket lets the second process started below find this instance
    // and hand over to it.
    ASSERT_TRUE(app.claimSingleInstance(NSApplication::defaultInstanceSocketPath("hxaccel-app")));
    auto delegate = launch();

    QJsonObject defaults = readDefaults();
    EXPECT_FALSE(defaults.contains(AppDelegate::kSavedFrameKey));
    EXPECT_EQ(defaults.value("kLMOther").toString(), "kept");

    // No window came from an interface file: the delegate made its own.
    auto window = delegate->window;
    ASSERT_TRUE(window);
    EXPECT_EQ(app.windows().size(), 1u);
    EXPECT_EQ(MainWindowReference::get(), window);
    EXPECT_EQ(AppDelegate::getMainWindow(), window);
    EXPECT_TRUE(window->titlebarAppearsTransparent());
    EXPECT_EQ(window->titleVisibility(), NSWindowTitleVisibility::Hidden);
    EXPECT_EQ(window->styleMask(), 32775u);
    EXPECT_FALSE(window->isRestorable());
    EXPECT_FALSE(window->isReleasedWhenClosed());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->contentView()->frame(), NSMakeRect(0, 0, 375, 812));
    EXPECT_EQ(window->minSize(), AppDelegate::kWindowSize);
    EXPECT_EQ(window->maxSize(), AppDelegate::kWindowSize);
    EXPECT_EQ(window->widget()->size(), QSize(375, 812));
    QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Horizontally centred; vertically centred but clamped to the top of the area when it is
    // shorter than 812.
    EXPECT_EQ(window->frame().origin.x, area.x() + (area.width() - 375) / 2);
    EXPECT_EQ(window->frame().origin.y, area.y() + std::max(0, (area.height() - 812) / 2));

    auto splash = std::dynamic_pointer_cast<SplashViewController>(window->contentViewController());
    ASSERT_TRUE(splash);
    ASSERT_TRUE(splash->view()->layer());
    EXPECT_EQ(splash->view()->layer()->backgroundColor(), NSColor(9 / 255.0, 21 / 255.0, 30 / 255.0, 1));
    EXPECT_TRUE(
        Snapshot::writePng(window->contentView(), std::string(HX_TEST_OUTPUT_DIR) + "/app-window.png"));

    // Closing hides; the application keeps running, and a second start of the program reopens it.
    window->widget()->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(app.isTerminated());
    // Starts the real binary offscreen. It should reopen this window through the socket, then exit
    // normally with code 0.
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    second.setProcessEnvironment(env);
    second.start(HX_APP_BINARY, {});
    ASSERT_TRUE(second.waitForStarted(30000));
    EXPECT_TRUE(waitFor([&] { return window->isVisible(); }));
    EXPECT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // Reopening reuses the same window and controller instead of building new ones.
    EXPECT_EQ(delegate->window, window);
    EXPECT_EQ(window->contentViewController(), splash);
    EXPECT_EQ(window->widget()->size(), QSize(375, 812));

    // With the window visible, reopening changes nothing.
    NSRect frame = window->frame();
    app.reopen();
    EXPECT_EQ(window->frame(), frame);
    EXPECT_EQ(window->contentViewController(), splash);
}

TEST_F(AppDelegateTest, ContentChangesKeepTheWindowFixedAndCentred) {
    auto delegate = launch();
    auto window = AppDelegate::getMainWindow();
    // The window is moved and resized first, so the checks show setRootViewController restores the
    // fixed size and recentres.
    window->setFrame(NSMakeRect(3, 4, 500, 500), true);
    auto console = std::make_shared<ConsoleViewController>();
    AppDelegate::setRootViewController(console, *window);
    EXPECT_EQ(window->frame().size, AppDelegate::kWindowSize);
    EXPECT_EQ(window->minSize(), AppDelegate::kWindowSize);
    EXPECT_EQ(window->maxSize(), AppDelegate::kWindowSize);
    EXPECT_EQ(window->contentView(), console->view());
    EXPECT_EQ(console->view()->frame(), NSMakeRect(0, 0, 375, 812));
    ASSERT_TRUE(console->coverView);
    EXPECT_TRUE(console->coverView->isHiddenView());
    EXPECT_FALSE(console->isConnected());
    EXPECT_NE(window->frame().origin, (NSPoint{3, 4}));
}

TEST_F(AppDelegateTest, QuitWithAccelerationOffEndsAtOnceByEveryWay) {
    struct Way {
        const char* name;
        std::function<void(NSWindow&)> quit;
    };
    // Three routes to quitting. The SIGTERM route waits up to 30 s, pumping events, for the signal
    // to become a termination.
    const Way ways[] = {
        {"terminate", [](NSWindow&) { NSApplication::shared().terminate(); }},
        {"Ctrl+Q",
         [](NSWindow& window) {
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, "q");
             QCoreApplication::sendEvent(window.widget(), &press);
         }},
        {"SIGTERM",
         [](NSWindow&) {
             ::raise(SIGTERM);
             waitFor([] { return NSApplication::shared().isTerminated(); }, 30000);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Quit triggers are installed before each launch, and application and queue are reset
        // after each way, so every way starts fresh.
        NSApplication::shared().installQuitTriggers();
        auto delegate = launch();
        auto windowsBefore = NSApplication::shared().windows().size();
        way.quit(*delegate->window);
        EXPECT_TRUE(NSApplication::shared().isTerminated());
        // An unchanged window count means no confirmation alert was opened.
        EXPECT_EQ(NSApplication::shared().windows().size(), windowsBefore);  // no alert
        EXPECT_TRUE(AcceleratorProcessManager::shared().recordedStops.empty());
        MainQueue::reset();
        NSApplication::shared().reset();
    }
}

TEST_F(AppDelegateTest, QuitWhileAcceleratingAsksAndCancelKeepsRunning) {
    auto delegate = launch();
    auto& manager = AcceleratorProcessManager::shared();
    manager.status = EAcceleratorStatus::on;
    bool asked = false;
    // Queued before terminate so that it runs inside the alert's modal loop. It checks the visible
    // texts and the presence of a non-empty icon.
    MainQueue::async([&asked] {
        NSWindow* alert = NSApplication::shared().modalWindow();
        ASSERT_NE(alert, nullptr);
        asked = true;
        std::vector<std::string> texts;
        bool icon = false;
        for (NSView* v : viewsOf(*alert)) {
            if (v->isHiddenView()) continue;
            if (auto* t = dynamic_cast<NSTextField*>(v)) texts.push_back(t->stringValue());
            if (auto* i = dynamic_cast<NSImageView*>(v); i && i->image() && !i->image()->isEmpty())
                icon = true;
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"退出应用", "将断开正在加速的连接，确定退出？"}));
        EXPECT_TRUE(icon);
        NSButton* cancel = buttonTitled(*alert, "取消");
        NSButton* confirm = buttonTitled(*alert, "确定");
        ASSERT_TRUE(cancel && confirm);
        // Cancel sits to the left of confirm.
        EXPECT_LT(cancel->convertPointToRoot({0, 0}).x, confirm->convertPointToRoot({0, 0}).x);
        EXPECT_TRUE(
            Snapshot::writePng(alert->contentView(), std::string(HX_TEST_OUTPUT_DIR) + "/quit-alert.png"));
        clickView(cancel);
    });
    NSApplication::shared().terminate();
    EXPECT_TRUE(asked);
    // Advancing 10 s shows that no delayed quit follows a cancel.
    MainQueue::advance(10);
    EXPECT_FALSE(NSApplication::shared().isTerminated());
    EXPECT_EQ(manager.status, EAcceleratorStatus::on);
    EXPECT_TRUE(manager.recordedStops.empty());
    EXPECT_EQ(NSApplication::shared().modalWindow(), nullptr);
}

TEST_F(AppDelegateTest, ConfirmingTheQuitStopsAccelerationAndQuitsOnceTheStopIsAnswered) {
    auto delegate = launch();
    auto& manager = AcceleratorProcessManager::shared();
    manager.status = EAcceleratorStatus::on;
    MainQueue::async([] {
        NSWindow* alert = NSApplication::shared().modalWindow();
        ASSERT_NE(alert, nullptr);
        NSButton* confirm = buttonTitled(*alert, "确定");
        ASSERT_TRUE(confirm);
        clickView(confirm);
    });
    NSApplication::shared().terminate();
    // Confirming records one stop request with false, but terminating waits for the stop's answer.
    EXPECT_EQ(manager.recordedStops, std::vector<bool>{false});
    // A second Quit while the first waits asks nothing more.
    NSApplication::shared().terminate();
    EXPECT_EQ(manager.recordedStops, std::vector<bool>{false});
    // Delivering the disconnect answer lets the pending quit finish.
    MainQueue::advance(0);  // the disconnect answer
    EXPECT_TRUE(NSApplication::shared().isTerminated());
}

}  // namespace
}  // namespace hxapp
