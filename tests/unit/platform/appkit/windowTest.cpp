/*
 * Tests stack-view layout, the file-backed user defaults store and the shared NSApplication. The
 * application checks cover single-instance handover over a local socket, deferred termination,
 * modal loops and window controllers. These tests share one NSApplication singleton, so the
 * fixture installs a fresh Recorder delegate before each test and resets the main queue and the
 * application afterwards. Asynchronous results are awaited with waitFor, which pumps the Qt event
 * loop. The modal test relies on MainQueue::async work running inside runModalForWindow's loop.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <vector>

#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsApplication.h"
#include "platform/appkit/nsStackView.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/appkit/nsViewController.h"
#include "platform/appkit/nsWindow.h"
#include "tests/support/qtEnvironment.h"

namespace appkit {
namespace {

// Processes events in 20 ms slices until done holds or ms milliseconds pass. It then checks done
// once more, so a condition met in the last slice still counts; it returns false on timeout.
bool waitFor(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// A directory of its own for each use, removed when the program ends.
std::string scratchDir() {
    // Static, so every QTemporaryDir, and with it its directory, lives until the program exits.
    static std::vector<std::unique_ptr<QTemporaryDir>> dirs;
    dirs.push_back(std::make_unique<QTemporaryDir>());
    return dirs.back()->path().toStdString();
}

// A view of a fixed natural size, as an icon or a label has.
class SizedView : public NSView {
public:
    explicit SizedView(NSSize size) : size_(size) {}
    NSSize intrinsicContentSize() const override { return size_; }

private:
    NSSize size_;
};

TEST(StackViewTest, RowsAndColumnsFillAlongCentreAcrossAndGiveHiddenViewsNoRoom) {
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 300, 200));
    auto* row = new NSStackView;
    row->setSpacing(6);
    row->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(row);
    auto* icon = new SizedView({18, 18});
    auto* label = new SizedView({80, 20});
    row->addArrangedSubview(icon);
    row->addArrangedSubview(label);
    NSLayoutConstraint::activateConstraints(
        {row->leftAnchor().constraintEqualToAnchor(root->leftAnchor(), 10),
         row->topAnchor().constraintEqualToAnchor(root->topAnchor(), 10)});
    root->layoutSubtreeIfNeeded();
    // The row is 18 + 6 + 80 = 104 wide and as tall as its tallest item, 20; the 18-high icon is
    // centred across at (20 - 18) / 2 = 1.
    EXPECT_EQ(row->frame(), NSMakeRect(10, 10, 104, 20));
    EXPECT_EQ(icon->frame(), NSMakeRect(0, 1, 18, 18));
    EXPECT_EQ(label->frame(), NSMakeRect(24, 0, 80, 20));

    // A hidden arranged view gets neither width nor the spacing after it, so the label moves to x
    // 0 and the row shrinks to 80.
    icon->setHiddenView(true);
    root->layoutSubtreeIfNeeded();
    EXPECT_EQ(label->frame(), NSMakeRect(0, 0, 80, 20));
    EXPECT_EQ(row->frame().size, (NSSize{80, 20}));
    icon->setHiddenView(false);
    root->layoutSubtreeIfNeeded();
    EXPECT_EQ(label->frame().origin.x, 24);

    auto* column = new NSStackView;
    column->setOrientation(NSUserInterfaceLayoutOrientation::Vertical);
    column->setSpacing(8);
    // The insets are 16 top and bottom and 20 on each side. That gives a width of 20 + 60 + 20 =
    // 100 from the wider item and a height of 16 + 24 + 8 + 20 + 16 = 84.
    column->setEdgeInsets({16, 20, 16, 20});
    column->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(column);
    auto* top = new SizedView({24, 24});
    auto* text = new SizedView({60, 20});
    column->addArrangedSubview(top);
    column->addArrangedSubview(text);
    NSLayoutConstraint::activateConstraints(
        {column->leftAnchor().constraintEqualToAnchor(root->leftAnchor()),
         column->topAnchor().constraintEqualToAnchor(root->topAnchor(), 50)});
    root->layoutSubtreeIfNeeded();
    EXPECT_EQ(column->frame().size, (NSSize{100, 84}));
    // Items centre across the inner width: top at (100 - 24) / 2 = 38, text at (100 - 60) / 2 = 20
    // with y = 16 + 24 + 8 = 48.
    EXPECT_EQ(top->frame(), NSMakeRect(38, 16, 24, 24));
    EXPECT_EQ(text->frame(), NSMakeRect(20, 48, 60, 20));
    // Resets the shared main queue before the next test runs.
    MainQueue::reset();
}

TEST(UserDefaultsTest, ChangesReachTheFileAtOnceReadableByTheUserOnly) {
    // The directories in this path do not exist yet, so the store must create them on its first
    // write.
    std::string path = scratchDir() + "/config/hxaccel/userDefaults.json";
    {
        NSUserDefaults defaults(path);
        defaults.removeObjectForKey("absent");
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));  // nothing to write, nothing written
        // Each change is written at once, so the file is complete when the scope ends without any
        // explicit flush.
        defaults.setObject(QString("value"), "kLMText");
        defaults.setObject(true, "kLMFlag");
        defaults.setObject(QString("gone soon"), "NSWindow Frame IQv-IB-iLA");
        // Setting and then removing a key must leave no entry behind, as the reopened store
        // checks.
        defaults.removeObjectForKey("NSWindow Frame IQv-IB-iLA");
    }
    QFile file(QString::fromStdString(path));
    // Only the group and other read bits are kept by the mask, and both must be clear.
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    NSUserDefaults again(path);
    EXPECT_EQ(again.stringForKey("kLMText"), "value");
    EXPECT_TRUE(again.boolForKey("kLMFlag"));
    EXPECT_FALSE(again.stringForKey("NSWindow Frame IQv-IB-iLA"));
    EXPECT_FALSE(again.stringForKey("kLMFlag"));  // not a text

    // A damaged file reads as empty and says so; the next change replaces it whole.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{\"kLMText\": ");
    file.close();
    // synchronize re-reads the file, returns false for the unparsable content, and leaves the
    // store holding nothing.
    EXPECT_FALSE(again.synchronize());
    EXPECT_FALSE(again.stringForKey("kLMText"));
    // This write replaces the damaged file whole, so a fresh instance parses it and synchronize
    // succeeds.
    again.setObject(QString("fresh"), "kLMText");
    EXPECT_TRUE(NSUserDefaults(path).synchronize());
    EXPECT_EQ(NSUserDefaults(path).stringForKey("kLMText"), "fresh");
}

class Recorder : public NSApplicationDelegate {
public:
    // Counts reopen handovers and keeps the visibility flag passed with the last one.
    int reopens = 0;
    bool lastVisible = false;
    // The answer every termination request gets; tests change it before calling terminate.
    NSApplicationTerminateReply reply = NSApplicationTerminateReply::TerminateNow;
    int asked = 0;
    bool applicationShouldHandleReopen(bool visible) override {
        ++reopens;
        lastVisible = visible;
        return true;
    }
    NSApplicationTerminateReply applicationShouldTerminate() override {
        ++asked;
        return reply;
    }
};

class ApplicationTest : public ::testing::Test {
protected:
    // The singleton outlives each test, so a fresh delegate goes in here and TearDown resets the
    // application and the main queue, keeping one test's state out of the next.
    void SetUp() override { NSApplication::shared().setDelegate(recorder); }
    void TearDown() override {
        MainQueue::reset();
        NSApplication::shared().reset();
    }
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(ApplicationTest, ALaterStartHandsOverAsAReopenAndStrangersAreCutOff) {
    std::string path = scratchDir() + "/app.sock";
    auto& app = NSApplication::shared();
    // The first claim owns the socket at path. The second, made from the same process, fails and
    // reaches the owner as a reopen.
    ASSERT_TRUE(app.claimSingleInstance(path));
    auto window = NSWindow::create(NSMakeRect(0, 0, 100, 100), NSWindowStyleMaskTitled);
    EXPECT_FALSE(app.claimSingleInstance(path));
    // The handover arrives through the event loop, so it must be awaited. The window exists but
    // was never shown, hence visible is false.
    EXPECT_TRUE(waitFor([&] { return recorder->reopens == 1; }));
    EXPECT_FALSE(recorder->lastVisible);

    QLocalSocket stranger;
    stranger.connectToServer(QString::fromStdString(path));
    ASSERT_TRUE(stranger.waitForConnected(10000));
    // 200 bytes of junk are not a valid handover, so the owner must drop the connection without
    // calling the delegate.
    stranger.write(QByteArray(200, 'x'));
    stranger.flush();
    EXPECT_TRUE(waitFor([&] { return stranger.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_EQ(recorder->reopens, 1);
}

TEST_F(ApplicationTest, TerminateLaterWaitsForTheReplyAndAsksOnlyOnce) {
    auto& app = NSApplication::shared();
    recorder->reply = NSApplicationTerminateReply::TerminateLater;
    // A second terminate while a TerminateLater reply is pending must not ask the delegate again.
    app.terminate();
    app.terminate();
    EXPECT_EQ(recorder->asked, 1);
    EXPECT_FALSE(app.isTerminated());
    // A false reply cancels. Only the next terminate asks again, and a true reply to it ends the
    // application.
    app.replyToApplicationShouldTerminate(false);
    EXPECT_FALSE(app.isTerminated());
    app.terminate();
    EXPECT_EQ(recorder->asked, 2);
    app.replyToApplicationShouldTerminate(true);
    EXPECT_TRUE(app.isTerminated());
    recorder->reply = NSApplicationTerminateReply::TerminateCancel;
}

TEST_F(ApplicationTest, ModalLoopEndsByStopOrWhenItsWindowIsClosed) {
    auto& app = NSApplication::shared();
    auto window = NSWindow::create(NSMakeRect(0, 0, 200, 100), NSWindowStyleMaskBorderless);
    // Queued work runs inside the modal loop while the window is modal. Stopping with 7 makes
    // runModalForWindow return 7 and clears the modal window.
    MainQueue::async([&] {
        EXPECT_EQ(app.modalWindow(), window.get());
        app.stopModalWithCode(7);
    });
    EXPECT_EQ(app.runModalForWindow(*window), 7);
    EXPECT_EQ(app.modalWindow(), nullptr);

    // Closed without stopping the loop: it ends anyway rather than running forever.
    MainQueue::async([&] { window->close(); });
    EXPECT_EQ(app.runModalForWindow(*window), NSModalResponseAbort);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(ApplicationTest, WindowsShowTheirControllersViewAndHideWhenClosed) {
    auto window = NSWindow::create(NSMakeRect(0, 0, 200, 100), NSWindowStyleMaskTitled);
    auto first = std::make_shared<NSViewController>();
    first->view()->setFrame(NSMakeRect(0, 0, 300, 150));
    window->setContentViewController(first);
    EXPECT_EQ(window->contentView(), first->view());
    // Installing the controller sizes the window to its view, 300 by 150, in place of the 200 by
    // 100 it was created with.
    EXPECT_EQ(window->frame().size, (NSSize{300, 150}));
    // QPointer clears itself when the view is destroyed, so it shows whether anything still keeps
    // the view alive.
    QPointer<NSView> firstView = first->view();
    window->setContentViewController(std::make_shared<NSViewController>());
    EXPECT_TRUE(firstView);  // its controller still holds it
    first.reset();
    // With the window on another controller and the first controller released, the old view is
    // destroyed.
    EXPECT_FALSE(firstView);

    window->makeKeyAndOrderFront();
    // Closing the backing widget hides the window but keeps it among the application's windows, so
    // it can be shown again.
    window->widget()->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(NSApplication::shared().windows().size(), 1u);
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace appkit
