// The layer's editing, focus, drags, child controllers, animation groups, sheets and URL opening.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThread>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsAlert.h"
#include "platform/appkit/nsAnimationContext.h"
#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsNotificationCenter.h"
#include "platform/appkit/nsSecureTextField.h"
#include "platform/appkit/nsTextField.h"
#include "platform/appkit/nsViewController.h"
#include "platform/appkit/nsWindow.h"
#include "platform/appkit/nsWorkspace.h"
#include "platform/appkit/snapshot.h"
#include "tests/support/qtEnvironment.h"

namespace appkit {
namespace {

// A titled 300×200 window, made key and ordered front. The caller's shared pointer keeps it alive
// for the test.
std::shared_ptr<NSWindow> makeWindow() {
    auto window = NSWindow::create(NSMakeRect(0, 0, 300, 200), NSWindowStyleMaskTitled);
    window->makeKeyAndOrderFront();
    return window;
}

// Press and release go synchronously to the editor, as user typing would. That input path posts
// text-change notifications, which setStringValue does not.
void typeKey(QLineEdit* editor, Qt::Key key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(editor, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(editor, &release);
}

// Each observer is registered with its field as sender, so each hears only its own field. By the
// time a notification arrives, the field's stringValue already holds the edited text ("b:x" and
// then "b:xy"). Text set from code reaches the editor but posts nothing.
TEST(EditingTest, UserEditsPostTheChangeForTheirFieldOnlyAndSettingTheValueStaysSilent) {
    auto window = makeWindow();
    auto* a = new NSTextField(NSMakeRect(10, 10, 200, 30));
    auto* b = new NSSecureTextField(NSMakeRect(10, 50, 200, 30));
    window->contentView()->addSubview(a);
    window->contentView()->addSubview(b);
    a->setEditable(true);
    b->setEditable(true);
    // After setEditable(true) the field has a line editor, and the secure field's editor echoes in
    // password mode.
    ASSERT_NE(a->lineEditor(), nullptr);
    EXPECT_EQ(b->lineEditor()->echoMode(), QLineEdit::Password);

    std::vector<std::string> heard;
    auto& center = NSNotificationCenter::defaultCenter();
    auto ta = center.addObserver(NSControlTextDidChangeNotification, a,
                                 [&] { heard.push_back("a:" + a->stringValue()); });
    auto tb = center.addObserver(NSControlTextDidChangeNotification, b,
                                 [&] { heard.push_back("b:" + b->stringValue()); });

    a->lineEditor()->insert("pasted");
    typeKey(b->lineEditor(), Qt::Key_X, "x");
    typeKey(b->lineEditor(), Qt::Key_Y, "y");
    a->setStringValue("set in code");
    EXPECT_EQ(heard, (std::vector<std::string>{"a:pasted", "b:x", "b:xy"}));
    EXPECT_EQ(a->stringValue(), "set in code");
    EXPECT_EQ(a->lineEditor()->text().toStdString(), "set in code");
    EXPECT_EQ(b->stringValue(), "xy");
    // The default center outlives this test and the callbacks capture locals by reference, so they
    // are removed before those locals go away.
    center.removeObserver(ta);
    center.removeObserver(tb);

    // A label has no editor and takes no focus.
    auto* label = NSTextField::labelWithString("label");
    window->contentView()->addSubview(label);
    EXPECT_EQ(label->lineEditor(), nullptr);
    EXPECT_FALSE(window->makeFirstResponder(label));
}

// Only the first responder has a current editor, and it is its own line editor. Moving the
// responder takes the editor away from the field that loses focus.
TEST(EditingTest, FirstResponderMovesBetweenFieldsAndOnlyTheFocusedOneHasACurrentEditor) {
    auto window = makeWindow();
    auto* a = new NSTextField(NSMakeRect(10, 10, 200, 30));
    auto* b = new NSTextField(NSMakeRect(10, 50, 200, 30));
    window->contentView()->addSubview(a);
    window->contentView()->addSubview(b);
    a->setEditable(true);
    b->setEditable(true);
    EXPECT_TRUE(window->makeFirstResponder(a));
    EXPECT_EQ(window->firstResponder(), a);
    EXPECT_EQ(a->currentEditor(), a->lineEditor());
    EXPECT_EQ(b->currentEditor(), nullptr);
    EXPECT_TRUE(window->makeFirstResponder(b));
    EXPECT_EQ(a->currentEditor(), nullptr);
    EXPECT_EQ(b->currentEditor(), b->lineEditor());
    // Focus the user gives an editor moves the first responder too.
    QFocusEvent focusIn(QEvent::FocusIn, Qt::MouseFocusReason);
    // Sending FocusIn straight to a's editor, as a mouse click would, makes a the first responder
    // again.
    QCoreApplication::sendEvent(a->lineEditor(), &focusIn);
    EXPECT_EQ(window->firstResponder(), a);
    // A view of another window is refused.
    auto other = makeWindow();
    auto* stranger = new NSTextField(NSMakeRect(0, 0, 50, 20));
    other->contentView()->addSubview(stranger);
    stranger->setEditable(true);
    // The field belongs to another window, so this window refuses to make it first responder and
    // leaves it where it is.
    EXPECT_FALSE(window->makeFirstResponder(stranger));
    EXPECT_EQ(stranger->window(), other);
}

// Logs each mouse event it receives. Drags also record the window x, so the test can see which
// moves arrive as drags and where.
class DragProbe : public NSView {
public:
    using NSView::NSView;
    void mouseDown(const NSEvent&) override { log.push_back("down"); }
    void mouseDragged(const NSEvent& e) override {
        log.push_back("drag " + std::to_string(int(e.locationInWindow.x)));
    }
    void mouseUp(const NSEvent&) override { log.push_back("up"); }
    std::vector<std::string> log;
};

// The press at (20,20) lands inside the probe's 10–60 square. The drag to x 150 lies outside the
// probe but still reaches it, and its x is reported in root coordinates. A plain move is not
// logged.
TEST(EditingTest, DragsGoToTheViewThatTookTheMouseDownWhereverThePointerIs) {
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 200, 100));
    auto* probe = new DragProbe(NSMakeRect(10, 10, 50, 50));
    root->addSubview(probe);
    root->show();
    EventSynthesizer::mouseDrag(root.get(), {20, 20});  // no press: nobody hears it
    EventSynthesizer::mouseDown(root.get(), {20, 20});
    EventSynthesizer::mouseDrag(root.get(), {150, 20});
    EventSynthesizer::mouseMove(root.get(), {30, 20});  // no button held: not a drag
    EventSynthesizer::mouseDrag(root.get(), {30, 20});
    EventSynthesizer::mouseUp(root.get(), {30, 20});
    EXPECT_EQ(probe->log, (std::vector<std::string>{"down", "drag 150", "drag 30", "up"}));
}

// Adding the same child twice keeps one entry. Adding it to another parent removes it from the
// first. The parent holds a strong reference to each child.
TEST(EditingTest, ChildControllersKeepTheirParentAndLeaveItCleanly) {
    auto parent = std::make_shared<NSViewController>();
    auto child = std::make_shared<NSViewController>();
    std::weak_ptr<NSViewController> weakChild = child;
    parent->addChildViewController(child);
    parent->addChildViewController(child);  // once only
    ASSERT_EQ(parent->childViewControllers().size(), 1u);
    EXPECT_EQ(child->parentViewController(), parent.get());

    auto other = std::make_shared<NSViewController>();
    other->addChildViewController(child);  // moves
    EXPECT_TRUE(parent->childViewControllers().empty());
    EXPECT_EQ(child->parentViewController(), other.get());

    child.reset();
    // lock() yields a temporary owner that lasts until the end of this statement. The controller
    // is therefore destroyed after the removal returns, when that temporary goes away.
    weakChild.lock()->removeFromParentViewController();  // the parent held the last reference
    EXPECT_TRUE(weakChild.expired());
    EXPECT_TRUE(other->childViewControllers().empty());
}

// There is no fixture here, so the queue is reset first. The frame is animated from x 300 to 0
// over 0.3 s.
TEST(EditingTest, AnimationGroupsMoveFramesAlongTheCurveAndCompleteAtTheEnd) {
    MainQueue::reset();
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 400, 100));
    auto* view = new NSView(NSMakeRect(300, 0, 100, 100));
    root->addSubview(view);
    int completions = 0;
    NSAnimationContext::runAnimationGroup(
        [&](NSAnimationContext& context) {
            context.duration = 0.3;
            context.timingFunction = CAMediaTimingFunction::easeInEaseOut();
            view->animator().setFrame(NSMakeRect(0, 0, 100, 100));
        },
        [&] { ++completions; });
    EXPECT_EQ(view->frame().origin.x, 300);  // nothing moves inside the group
    MainQueue::advance(0.075);
    double quarter = view->frame().origin.x;
    MainQueue::advance(0.075);
    double half = view->frame().origin.x;
    // At a quarter of the time, linear motion would be at 225. Easing in moves less, so x is still
    // above that.
    EXPECT_GT(quarter, 150 + 75);  // ease-in: slower than linear at first
    // The curve is symmetric, so halfway through the time the frame is close to halfway, at x 150.
    EXPECT_NEAR(half, 150, 6);
    // At 0.29 s the group has not finished. At 0.31 s it has completed exactly once and set the
    // final frame; a further second adds no completion.
    MainQueue::advance(0.14);
    EXPECT_EQ(completions, 0);
    MainQueue::advance(0.02);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(view->frame(), NSMakeRect(0, 0, 100, 100));
    MainQueue::advance(1);
    EXPECT_EQ(completions, 1);

    // Outside a group the animator sets the frame at once.
    view->animator().setFrame(NSMakeRect(5, 5, 10, 10));
    EXPECT_EQ(view->frame(), NSMakeRect(5, 5, 10, 10));
    // The ease curve is symmetric about its midpoint and the linear curve is the identity, so both
    // values match their input.
    EXPECT_NEAR(CAMediaTimingFunction::easeInEaseOut().valueAt(0.5), 0.5, 1e-6);
    EXPECT_NEAR(CAMediaTimingFunction::linear().valueAt(0.25), 0.25, 1e-6);
}

TEST(EditingTest, SheetsCoverTheContentAndReportTheClickedButton) {
    MainQueue::reset();
    auto window = makeWindow();
    int contentClicks = 0;
    auto* under = new NSButton(NSMakeRect(10, 10, 80, 30));
    under->setAction([&](NSButton&) { ++contentClicks; });
    window->contentView()->addSubview(under);

    std::vector<NSModalResponse> responses;
    auto alert = std::make_shared<NSAlert>();
    alert->messageText = "Message";
    alert->informativeText = "Informative";
    alert->addButtonWithTitle("First");
    alert->addButtonWithTitle("Second");
    // The callback receives the response of the clicked button.
    alert->beginSheetModalForWindow(*window, [&](NSModalResponse r) { responses.push_back(r); });
    std::weak_ptr<NSAlert> weakAlert = alert;
    // Only the weak pointer remains here. The alert stays alive through the sheet it is attached
    // to.
    alert.reset();  // the sheet keeps it
    ASSERT_NE(window->attachedSheet(), nullptr);
    auto buttons = weakAlert.lock()->buttons();
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[1]->title(), "Second");
    EXPECT_TRUE(
        Snapshot::writePng(window->contentView(), std::string(HX_TEST_OUTPUT_DIR) + "/alert-sheet.png"));

    // The sheet covers the content, so a click at the button's position does not reach the button.
    EventSynthesizer::click(window->contentView(), {20, 20});  // under the sheet
    EXPECT_EQ(contentClicks, 0);
    // The button's local point is converted to root coordinates because clicks are sent to the
    // content view.
    NSPoint second = buttons[1]->convertPointToRoot({5, 5});
    EventSynthesizer::click(window->contentView(), second);
    EXPECT_EQ(responses, (std::vector<NSModalResponse>{NSAlertSecondButtonReturn}));
    EXPECT_EQ(window->attachedSheet(), nullptr);
    // The alert outlives detaching from the sheet, and is released only once the main queue runs.
    MainQueue::advance(0);
    EXPECT_TRUE(weakAlert.expired());
    EventSynthesizer::click(window->contentView(), {20, 20});
    EXPECT_EQ(contentClicks, 1);
}

// The symbol keeps its template flag and accessibility description when resized. A 20-point
// configuration gives a 20×20 image.
TEST(EditingTest, SymbolsAreTintedTemplatesAtTheirConfiguredSize) {
    auto symbol = NSImage::imageWithSystemSymbolName("person.fill", "Me");
    ASSERT_FALSE(symbol->isEmpty());
    EXPECT_TRUE(symbol->isTemplate());
    EXPECT_EQ(symbol->accessibilityDescription(), "Me");
    auto big = symbol->imageWithSymbolConfiguration(
        NSImageSymbolConfiguration::configurationWithPointSize(20, NSFontWeight::Medium));
    EXPECT_EQ(big->size(), (NSSize{20, 20}));
    EXPECT_EQ(big->accessibilityDescription(), "Me");

    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 40, 40));
    auto* view = new NSImageView(NSMakeRect(0, 0, 40, 40));
    view->setImageScaling(NSImageScaling::ProportionallyUpOrDown);
    view->setImage(NSImage::imageWithSystemSymbolName("checkmark.circle.fill"));
    view->setContentTintColor(NSColor(0, 1, 0, 1));
    root->addSubview(view);
    QImage image = Snapshot::render(root.get());
    // In a 40×40 view, x 8 at mid-height falls on the disc's body, which must be drawn in the
    // green tint.
    NSColor at = Snapshot::colorAt(image, {8, 20});  // the disc's left side
    EXPECT_GT(at.greenComponent(), 0.8);
    EXPECT_LT(at.redComponent(), 0.2);
}

// Polls every 20 ms for up to 30 s until the file exists and is not empty. The opener runs apart
// from the test and renames its output into place, so a non-empty file is complete.
bool waitForFile(const QString& path) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        QFile file(path);
        if (file.exists() && file.size() > 0) return true;
        QThread::msleep(20);
    }
    return false;
}

TEST(EditingTest, OpeningAURLRunsTheOpenerWithTheURLAsItsOnlyArgument) {
    QTemporaryDir dir;
    QString script = dir.filePath("opener");
    QString out = dir.filePath("args");
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The script prints the argument count, then each argument, each followed by "|". It
        // writes a temporary file and moves it into place so the reader never sees a partial
        // write.
        file.write(("#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" +
                    out + "'\n")
                       .toUtf8());
    }
    // Read, write and execute for the owner, so the path can be run as a program.
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    auto& workspace = NSWorkspace::sharedWorkspace();
    workspace.setOpenProgram(script.toStdString());

    // These three inputs are rejected and return false.
    EXPECT_FALSE(workspace.openURL("--help"));
    EXPECT_FALSE(workspace.openURL("not a url"));
    EXPECT_FALSE(workspace.openURL("https://www.example.test/a b"));
    // Characters a shell would act on reach the opener as they are.
    EXPECT_TRUE(workspace.openURL("https://www.example.test/doc/a;$(id)&b='c'"));
    ASSERT_TRUE(waitForFile(out));
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Exactly one argument arrived, byte for byte, with the semicolon, $( ) and quotes untouched.
    EXPECT_EQ(file.readAll().toStdString(), "1|https://www.example.test/doc/a;$(id)&b='c'|");
    // The workspace is shared, so the default opener is restored for later tests.
    workspace.setOpenProgram(NSWorkspace::kDefaultOpenProgram);
}

}  // namespace
}  // namespace appkit
namespace appkit {
namespace {
// The view spans x 50–150 and y 25–75, so (100,50) is its centre. At scales 1 and 2 that point
// must be the opaque red background, not the shadow. The scale is passed to colorAt so the same
// logical point is read.
TEST(SnapshotTest, ShadowedLayersRenderAtEveryScale) {
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 200, 100));
    auto* v = new NSView(NSMakeRect(50, 25, 100, 50));
    v->setWantsLayer(true);
    v->layer()->setBackgroundColor(NSColor(1, 0, 0, 1));
    v->layer()->setShadowColor(NSColor(0, 0, 0, 0.4));
    v->layer()->setShadowOpacity(1);
    root->addSubview(v);
    for (double scale : {1.0, 2.0}) {
        QImage image = Snapshot::render(root.get(), scale);
        EXPECT_EQ(Snapshot::colorAt(image, {100, 50}, scale), NSColor(1, 0, 0, 1)) << scale;
    }
}
}  // namespace
}  // namespace appkit
