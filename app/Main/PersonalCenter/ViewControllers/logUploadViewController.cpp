/*
 * Runs the log upload screen: a toggle that turns the shared log manager's recording on or off,
 * and, while it is on, an upload button and a share button. Upload hands the collected logs to the
 * log manager and shows the result in a HUD. Share writes the logs into one owner-only file in a
 * private temporary directory and opens a sharing picker. The controller is the picker's delegate
 * and deletes that file once sharing ends, is cancelled or fails, or when the controller is
 * destroyed. Callbacks hold the controller only weakly, so work that finishes after it is gone
 * does not touch it.
 */
#include "app/Main/PersonalCenter/ViewControllers/logUploadViewController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "KRLog/Classes/krLogManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/lmMacLogManager.h"
#include "app/Services/nsColorHex.h"
#include "app/Utils/Common/lmProgressHUD.h"
#include "app/Utils/Common/nsViewControllerBackground.h"
#include "platform/appkit/caLayer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsAnimationContext.h"
#include "platform/appkit/nsAttributedString.h"
#include "platform/appkit/nsClickGestureRecognizer.h"
#include "platform/appkit/nsImage.h"

namespace hxapp {

using namespace appkit;

namespace {

const NSColor kUploadGreen = colorWithHex("#01F28D", 1);
const NSColor kTrackOff(0.47, 0.47, 0.47, 0.32);
const NSColor kButtonFill = colorWithHex("#18232C", 1);
const NSColor kButtonBorder = colorWithHex("#07573F", 1);
const NSColor kHintGrey = colorWithHex("#8D8D9D", 1);

// Cached export directory, filled lazily by shareDirectory or set by setShareDirectoryForTesting.
// Empty means one is not made yet.
std::string g_shareDirectory;

// Writes the whole text to a new file beside `path` and renames it into place, so that a reader
// never sees half a file. Owner-only: the logs are the user's.
bool writeAtomically(const std::string& path, const std::string& text) {
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // mkstemp replaces the XXXXXX with a unique suffix in place, which is why the name is a
    // writable, NUL-terminated buffer.
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried. A zero or negative count otherwise ends the
        // loop as a failure, so it cannot spin forever.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // A failed close counts as a failed write, because data may not have reached the file.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = std::rename(name.data(), path.c_str()) == 0;
    // On any failure the temp file is removed. After a successful rename that name no longer
    // exists.
    if (!ok) ::unlink(name.data());
    return ok;
}

// The user's fields name a file: nothing in them may lead out of its directory.
std::string fileNameSafe(std::string text) {
    // Only the separator and NUL are replaced, so "a/b" becomes "a_b". The result is always joined
    // with other text, never used alone as a path part.
    for (char& c : text)
        if (c == '/' || c == '\0') c = '_';
    return text;
}

// Where a result HUD goes: the screen's view while it is on screen, else the window's content.
NSView* hudContainer(const std::weak_ptr<LogUploadViewController>& weak) {
    auto self = weak.lock();
    // Returns null when the controller is gone, its view is not loaded, or the view is not in a
    // window.
    if (!self || !self->isViewLoaded() || !self->view()->window()) return nullptr;
    return self->view();
}

void showResult(const std::weak_ptr<LogUploadViewController>& weak, bool success,
                const std::string& message) {
    // While the controller lives, it places the HUD. Otherwise the HUD is shown without a
    // container.
    if (auto self = weak.lock()) {
        self->showUploadResult(success, message);
        return;
    }
    LMProgressHUD::hide();
    if (success)
        LMProgressHUD::showSuccess("上传成功");
    else
        LMProgressHUD::showError(message);
}

}  // namespace

NSTextField* makeLabel(const std::string& text, NSColor color, double fontSize, NSFontWeight weight) {
    auto* label = NSTextField::labelWithString(text);
    label->setTextColor(color);
    label->setFont(NSFont::systemFontOfSize(fontSize, weight));
    // Low horizontal compression resistance lets long label text give way to neighbouring views
    // instead of pushing them aside.
    label->setContentCompressionResistancePriority(NSLayoutPriorityDefaultLow,
                                                   NSLayoutConstraintOrientation::Horizontal);
    return label;
}

LogToggleView::LogToggleView() {
    setWantsLayer(true);
    // The track and the knob are layers of views of their own, drawn in that order.
    track_ = new NSView;
    track_->setWantsLayer(true);
    addSubview(track_);
    knob_ = new NSView;
    knob_->setWantsLayer(true);
    knob_->layer()->setBackgroundColor(NSColor::whiteColor());
    addSubview(knob_);
    updateColors();
    addGestureRecognizer(
        std::make_shared<NSClickGestureRecognizer>([this](NSClickGestureRecognizer&) { toggle(); }));
}

CALayer* LogToggleView::trackLayer() const {
    return track_->layer();
}

CALayer* LogToggleView::knobLayer() const {
    return knob_->layer();
}

void LogToggleView::setOn(bool on) {
    // Setting the current state again is a no-op.
    if (on == on_) return;
    on_ = on;
    updateColors();
    setNeedsLayout();
}

void LogToggleView::updateColors() {
    track_->layer()->setBackgroundColor(on_ ? kUploadGreen : kTrackOff);
}

void LogToggleView::layout() {
    double w = bounds().size.width, h = bounds().size.height;
    // Skipped until the view has a real size.
    if (w <= 0 || h <= 0) return;
    track_->applyFrame(bounds());
    track_->layer()->setCornerRadius(h / 2);
    double k = h - 4;
    // With the 40×24 size set by the controller, k is 20. The knob sits at x 18 when on and x 2
    // when off, with a 2-point inset all round, and the 24-high track gets radius 12.
    knob_->applyFrame(NSMakeRect(on_ ? w - k - 2 : 2, 2, k, k));
    knob_->layer()->setCornerRadius(k / 2);
}

void LogToggleView::toggle() {
    on_ = !on_;
    updateColors();
    setNeedsLayout();
    // Only a click reaches onToggle; setOn stays silent.
    if (onToggle) onToggle(on_);
}

LogActionButton::LogActionButton(const std::string& title) {
    setWantsLayer(true);
    layer()->setBackgroundColor(kButtonFill);
    layer()->setBorderColor(kButtonBorder);
    layer()->setBorderWidth(1);
    layer()->setCornerRadius(8);
    titleLabel = makeLabel(title, kUploadGreen, 10, NSFontWeight::Regular);
    titleLabel->setAlignment(NSTextAlignment::Center);
    titleLabel->setTranslatesAutoresizingMaskIntoConstraints(false);
    addSubview(titleLabel);
    NSLayoutConstraint::activateConstraints({
        titleLabel->centerXAnchor().constraintEqualToAnchor(centerXAnchor()),
        titleLabel->centerYAnchor().constraintEqualToAnchor(centerYAnchor()),
    });
    addGestureRecognizer(std::make_shared<NSClickGestureRecognizer>([this](NSClickGestureRecognizer&) {
        // onTap is assigned after construction, by setupContent.
        if (onTap) onTap();
    }));
}

LogUploadViewController::~LogUploadViewController() {
    // Dismissing first stops a picker still on screen from calling back into a controller being
    // destroyed.
    if (sharePicker) sharePicker->dismiss();
    removePendingShareFile();
}

NSView* LogUploadViewController::loadView() {
    // Initial frame only; the parent may resize it.
    return new NSView(NSMakeRect(0, 0, 375, 812));
}

void LogUploadViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupBackgroundColor(this);
    setupTopBar();
    setupContent();
    // setupContent must run first because setOn and updateCardLayout use the views and constraints
    // it makes. setOn does not fire onToggle, so loading neither writes back to the manager nor
    // animates.
    isCaptureEnabled = LMMacLogManager::shared().recordingLog;
    toggle->setOn(isCaptureEnabled);
    updateCardLayout(false);
}

void LogUploadViewController::setupTopBar() {
    NSView* v = view();
    auto* bar = new NSView;
    bar->setTranslatesAutoresizingMaskIntoConstraints(false);
    v->addSubview(bar);
    auto* title = makeLabel("日志上传", NSColor::whiteColor(), 16, NSFontWeight::Medium);
    title->setAlignment(NSTextAlignment::Center);
    title->setTranslatesAutoresizingMaskIntoConstraints(false);
    bar->addSubview(title);
    backButton = new NSButton;
    backButton->setBordered(false);
    backButton->setImage(NSImage::imageNamed("login_back_icon"));
    backButton->setTitle("");
    backButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    // A weak capture lets a back click after the controller is released do nothing.
    backButton->setAction([weak = weak_from_this()](NSButton&) {
        if (auto self = weak.lock()) self->backTapped();
    });
    bar->addSubview(backButton);
    NSLayoutConstraint::activateConstraints({
        bar->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor()),
        bar->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor()),
        bar->topAnchor().constraintEqualToAnchor(v->topAnchor(), 34),
        bar->heightAnchor().constraintEqualToConstant(56),
        title->centerXAnchor().constraintEqualToAnchor(bar->centerXAnchor()),
        title->centerYAnchor().constraintEqualToAnchor(bar->centerYAnchor()),
        backButton->leadingAnchor().constraintEqualToAnchor(bar->leadingAnchor(), 20),
        backButton->centerYAnchor().constraintEqualToAnchor(bar->centerYAnchor()),
        backButton->widthAnchor().constraintEqualToConstant(15),
        backButton->heightAnchor().constraintEqualToConstant(15),
    });
}

NSTextField* LogUploadViewController::makeHintLabel() {
    const NSFont font = NSFont::systemFontOfSize(12, NSFontWeight::Regular);
    // Alternating runs give the two button names a white colour inside the grey hint.
    const std::vector<std::pair<QString, NSColor>> runs = {
        {QStringLiteral("开启后请复现问题，点击“"), kHintGrey},
        {QStringLiteral("上传"), NSColor::whiteColor()},
        {QStringLiteral("”或“"), kHintGrey},
        {QStringLiteral("分享"), NSColor::whiteColor()},
        {QStringLiteral("”发送"), kHintGrey},
    };
    QString whole;
    for (const auto& run : runs) whole += run.first;
    NSMutableAttributedString text(whole, NSTextAttributes{font, kHintGrey});
    qsizetype at = 0;
    // Each run's range starts where the previous run ended. Both sizes are QString lengths, so
    // offsets stay aligned with the joined string.
    for (const auto& [piece, color] : runs) {
        text.addForegroundColor(color, NSRange{at, piece.size()});
        at += piece.size();
    }
    auto* hint = NSTextField::labelWithString("");
    hint->setEditable(false);
    hint->setBordered(false);
    hint->setDrawsBackground(false);
    hint->setFont(font);
    hint->setAttributedStringValue(text);
    hint->setMaximumNumberOfLines(2);
    // The hint column's width: the card width minus 20+20 of row insets, 40 of toggle and 8 of
    // gap. With cardWidth 343 that is 255.
    hint->setPreferredMaxLayoutWidth(cardWidth - 40 - 40 - 8);
    hint->setContentCompressionResistancePriority(NSLayoutPriorityDefaultLow,
                                                  NSLayoutConstraintOrientation::Horizontal);
    return hint;
}

void LogUploadViewController::setupContent() {
    NSView* v = view();
    card = new NSView;
    card->setWantsLayer(true);
    card->layer()->setBackgroundColor(NSColor(1, 1, 1, 0.08));
    card->layer()->setCornerRadius(16);
    card->setTranslatesAutoresizingMaskIntoConstraints(false);
    v->addSubview(card);

    auto* switchRow = new NSView;
    switchRow->setTranslatesAutoresizingMaskIntoConstraints(false);
    card->addSubview(switchRow);
    toggle = new LogToggleView;
    toggle->setTranslatesAutoresizingMaskIntoConstraints(false);
    switchRow->addSubview(toggle);
    auto* column = new NSView;
    column->setTranslatesAutoresizingMaskIntoConstraints(false);
    switchRow->addSubview(column);
    auto* title = makeLabel("开启程序抓取", NSColor::whiteColor(), 14, NSFontWeight::Regular);
    title->setTranslatesAutoresizingMaskIntoConstraints(false);
    column->addSubview(title);
    auto* hint = makeHintLabel();
    hint->setTranslatesAutoresizingMaskIntoConstraints(false);
    column->addSubview(hint);

    divider = new NSView;
    divider->setWantsLayer(true);
    divider->layer()->setBackgroundColor(NSColor(1, 1, 1, 0.1));
    divider->setTranslatesAutoresizingMaskIntoConstraints(false);
    card->addSubview(divider);

    buttonRow = new NSView;
    buttonRow->setTranslatesAutoresizingMaskIntoConstraints(false);
    card->addSubview(buttonRow);
    uploadButton = new LogActionButton("上传");
    uploadButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    buttonRow->addSubview(uploadButton);
    shareButton = new LogActionButton("分享");
    shareButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    buttonRow->addSubview(shareButton);

    NSLayoutConstraint::activateConstraints({
        card->topAnchor().constraintEqualToAnchor(v->topAnchor(), 106),
        card->centerXAnchor().constraintEqualToAnchor(v->centerXAnchor()),
        card->widthAnchor().constraintEqualToConstant(cardWidth),

        switchRow->topAnchor().constraintEqualToAnchor(card->topAnchor(), 16),
        switchRow->leadingAnchor().constraintEqualToAnchor(card->leadingAnchor(), 20),
        switchRow->trailingAnchor().constraintEqualToAnchor(card->trailingAnchor(), -20),
        toggle->trailingAnchor().constraintEqualToAnchor(switchRow->trailingAnchor()),
        toggle->centerYAnchor().constraintEqualToAnchor(switchRow->centerYAnchor()),
        toggle->widthAnchor().constraintEqualToConstant(40),
        toggle->heightAnchor().constraintEqualToConstant(24),
        column->leadingAnchor().constraintEqualToAnchor(switchRow->leadingAnchor()),
        column->topAnchor().constraintEqualToAnchor(switchRow->topAnchor()),
        column->bottomAnchor().constraintEqualToAnchor(switchRow->bottomAnchor()),
        column->trailingAnchor().constraintEqualToAnchor(toggle->leadingAnchor(), -8),
        title->topAnchor().constraintEqualToAnchor(column->topAnchor()),
        title->leadingAnchor().constraintEqualToAnchor(column->leadingAnchor()),
        title->trailingAnchor().constraintEqualToAnchor(column->trailingAnchor()),
        hint->topAnchor().constraintEqualToAnchor(title->bottomAnchor(), 4),
        hint->leadingAnchor().constraintEqualToAnchor(column->leadingAnchor()),
        hint->trailingAnchor().constraintEqualToAnchor(column->trailingAnchor()),
        hint->bottomAnchor().constraintEqualToAnchor(column->bottomAnchor()),

        divider->topAnchor().constraintEqualToAnchor(switchRow->bottomAnchor(), 16),
        divider->leadingAnchor().constraintEqualToAnchor(card->leadingAnchor()),
        divider->trailingAnchor().constraintEqualToAnchor(card->trailingAnchor()),
        divider->heightAnchor().constraintEqualToConstant(1),

        buttonRow->topAnchor().constraintEqualToAnchor(divider->bottomAnchor(), 16),
        buttonRow->leadingAnchor().constraintEqualToAnchor(card->leadingAnchor(), 20),
        buttonRow->trailingAnchor().constraintEqualToAnchor(card->trailingAnchor(), -20),
        uploadButton->leadingAnchor().constraintEqualToAnchor(buttonRow->leadingAnchor()),
        uploadButton->topAnchor().constraintEqualToAnchor(buttonRow->topAnchor()),
        uploadButton->bottomAnchor().constraintEqualToAnchor(buttonRow->bottomAnchor()),
        uploadButton->heightAnchor().constraintEqualToConstant(24),
        shareButton->leadingAnchor().constraintEqualToAnchor(uploadButton->trailingAnchor(), 8),
        shareButton->trailingAnchor().constraintEqualToAnchor(buttonRow->trailingAnchor()),
        shareButton->topAnchor().constraintEqualToAnchor(buttonRow->topAnchor()),
        shareButton->bottomAnchor().constraintEqualToAnchor(buttonRow->bottomAnchor()),
        shareButton->widthAnchor().constraintEqualToAnchor(uploadButton->widthAnchor()),
    });
    // The two bottom constraints are created inactive. updateCardLayout makes exactly one active:
    // the card ends under the switch row or under the button row.
    cardOffConstraint = card->bottomAnchor().constraintEqualToAnchor(switchRow->bottomAnchor(), 16);
    cardOnConstraint = card->bottomAnchor().constraintEqualToAnchor(buttonRow->bottomAnchor(), 16);

    std::weak_ptr<LogUploadViewController> weak = weak_from_this();
    toggle->onToggle = [weak](bool on) {
        // The manager's recording flag is written even if the controller is gone, so the setting
        // still follows the click.
        if (auto self = weak.lock()) self->isCaptureEnabled = on;
        LMMacLogManager::shared().recordingLog = on;
        if (auto self = weak.lock()) self->updateCardLayout(true);
    };
    uploadButton->onTap = [weak] {
        if (auto self = weak.lock()) self->uploadLogs();
    };
    shareButton->onTap = [weak] {
        if (auto self = weak.lock()) self->exportLogs();
    };
}

void LogUploadViewController::updateCardLayout(bool animated) {
    // Hidden views keep their constraints; the active bottom constraint decides whether the card
    // covers them.
    divider->setHiddenView(!isCaptureEnabled);
    buttonRow->setHiddenView(!isCaptureEnabled);
    if (isCaptureEnabled) {
        // The old constraint is dropped before the new one is activated, so the two never hold
        // together and conflict.
        cardOffConstraint->setActive(false);
        cardOnConstraint->setActive(true);
    } else {
        cardOnConstraint->setActive(false);
        cardOffConstraint->setActive(true);
    }
    if (!animated) return;
    NSView* v = view();
    // Implicit animation inside the group makes the relayout after the constraint swap animate
    // over kCardSeconds.
    NSAnimationContext::runAnimationGroup([v](NSAnimationContext& context) {
        context.duration = kCardSeconds;
        context.allowsImplicitAnimation = true;
        v->layoutSubtreeIfNeeded();
    });
}

void LogUploadViewController::uploadLogs() {
    LMProgressHUD::showLoading("上传中...", view());
    std::string normalLog, normalFile, vpnFile;
    // getNormalLog hands the text to the callback and reports the log's file path through the
    // pointer. collectLogs reports the VPN file path in the same way.
    KRLogManager::getNormalLog([&](const std::string& text) { normalLog = text; }, &normalFile);
    std::weak_ptr<LogUploadViewController> weak = weak_from_this();
    LMMacLogManager::shared().collectLogs(
        normalLog,
        [&](const std::string& normal, const std::string& vpn) {
            LMMacLogManager::shared().uploadLogs(
                normal, vpn,
                [weak](bool success, const std::string& message) { showResult(weak, success, message); },
                normalFile, vpnFile);
        },
        &vpnFile);
}

void LogUploadViewController::showUploadResult(bool success, const std::string& message) {
    // The container is looked up before the loading HUD is hidden. A null container means the
    // screen is off window.
    NSView* container = hudContainer(weak_from_this());
    LMProgressHUD::hide();
    if (success)
        LMProgressHUD::showSuccess("上传成功", container);
    else
        LMProgressHUD::showError(message, container);
}

void LogUploadViewController::exportLogs() {
    LMProgressHUD::showLoading("获取日志中...", view());
    std::string normalLog;
    KRLogManager::getNormalLog([&](const std::string& text) { normalLog = text; });
    std::weak_ptr<LogUploadViewController> weak = weak_from_this();
    LMMacLogManager::shared().collectLogs(normalLog,
                                          [weak](const std::string& normal, const std::string& vpn) {
                                              // Saving and presenting the picker happen on the
                                              // main queue. The strings are copied into the
                                              // closure so they outlive the callback.
                                              MainQueue::async([weak, normal, vpn] {
                                                  if (auto self = weak.lock())
                                                      self->saveAndShareLogs(normal, vpn);
                                              });
                                          });
}

std::string LogUploadViewController::shareText(const std::string& normalLog, const std::string& vpnLog) {
    std::string text;
    // With VPN text "a" and normal text "b" the result is the VPN header, "a", a blank line, then
    // the normal header and "b". With both empty it is empty.
    if (!vpnLog.empty()) text += "===== VPN Log =====\n" + vpnLog + "\n\n";
    if (!normalLog.empty()) text += "===== Normal Log =====\n" + normalLog;
    return text;
}

std::string LogUploadViewController::makeLogFileName() {
    const auto& user = LMUserManager::shared().userInfo;
    // Without a signed-in user, both fields are empty and the name starts with two underscores.
    std::string phone = user ? user->phone : "", uid = user ? user->uid : "";
    // The time includes a space and colons, which stay in the file name.
    std::string time = QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString();
    return fileNameSafe(phone) + "_" + fileNameSafe(uid) + "_" + time + "_all.log";
}

void LogUploadViewController::setShareDirectoryForTesting(std::string directory) {
    g_shareDirectory = std::move(directory);
}

std::string LogUploadViewController::shareDirectory() {
    // Made on first use and kept for the run. A failed mkdtemp leaves it empty, so the next call
    // tries again.
    if (g_shareDirectory.empty()) {
        std::string pattern = QDir::tempPath().toStdString() + "/hxaccel-share-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data())) g_shareDirectory = name.data();  // mkdtemp makes it 0700
    }
    return g_shareDirectory;
}

void LogUploadViewController::saveAndShareLogs(const std::string& normalLog, const std::string& vpnLog) {
    // Nothing to write: the loading HUD gives way to the manager's nothing-to-share message.
    if (normalLog.empty() && vpnLog.empty()) {
        LMProgressHUD::hide();
        LMProgressHUD::showError(LMMacLogManager::kNothingText, view());
        return;
    }
    std::string directory = shareDirectory();
    std::string path = directory + "/" + makeLogFileName();
    // The empty check comes first by short-circuit; otherwise the path would point at the
    // filesystem root.
    if (directory.empty() || !writeAtomically(path, shareText(normalLog, vpnLog))) {
        LMProgressHUD::hide();
        LMProgressHUD::showError("日志保存失败", view());
        return;
    }
    LMProgressHUD::hide();
    // Deleting the previous file before recording the new path keeps at most one export file
    // pending.
    removePendingShareFile();
    pendingShareFileURL = path;
    presentSharePicker(path);
}

void LogUploadViewController::presentSharePicker(const std::string& fileURL) {
    // Replaces any earlier picker. The weak delegate leaves the picker unable to keep the
    // controller alive.
    sharePicker = std::make_shared<NSSharingServicePicker>(std::vector<std::string>{fileURL});
    sharePicker->delegate = weak_from_this();
    // Anchored to the button row's lower edge.
    sharePicker->showRelativeToRect(buttonRow->bounds(), buttonRow, NSRectEdge::MinY);
}

void LogUploadViewController::removePendingShareFile() {
    if (!pendingShareFileURL) return;
    std::string path = *pendingShareFileURL;
    // Clearing before unlinking makes later calls, from delegate callbacks or the destructor, do
    // nothing. The unlink result is ignored.
    pendingShareFileURL.reset();
    ::unlink(path.c_str());
}

std::weak_ptr<NSSharingServiceDelegate> LogUploadViewController::delegateForSharingService(
    NSSharingServicePicker&, NSSharingService&) {
    // Returning the controller routes each chosen service's completion callbacks to the two
    // handlers below.
    return weak_from_this();
}

void LogUploadViewController::didChooseSharingService(NSSharingServicePicker&, NSSharingService* service) {
    // A null service means the picker closed with no choice, so the file goes now. Otherwise it
    // stays until the service reports success or failure.
    if (!service) removePendingShareFile();
}

void LogUploadViewController::sharingServiceDidShareItems(NSSharingService&,
                                                          const std::vector<std::string>&) {
    removePendingShareFile();
}

void LogUploadViewController::sharingServiceDidFailToShareItems(NSSharingService&,
                                                                const std::vector<std::string>&,
                                                                const std::string&) {
    removePendingShareFile();
}

void LogUploadViewController::backTapped() {
    NSViewController* parent = parentViewController();
    // Without a parent there is nowhere to slide back into, so nothing happens.
    if (!parent) return;
    double w = parent->view()->bounds().size.width;
    NSView* own = view();
    NSRect frame = own->frame();
    NSAnimationContext::runAnimationGroup(
        [own, w, frame](NSAnimationContext& context) {
            context.duration = kSlideSeconds;
            context.timingFunction = CAMediaTimingFunction::easeInEaseOut();
            // Moves the view to x equal to the parent's width, just past its right edge, keeping
            // the view's size.
            own->animator().setFrame(NSMakeRect(w, 0, frame.size.width, frame.size.height));
        },
        [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            // Runs after the slide. The weak capture skips this if the controller was released
            // while the animation ran.
            if (self->isViewLoaded()) self->view()->removeFromSuperview();
            self->removeFromParentViewController();
        });
}

}  // namespace hxapp
