/*
 * Builds the personal centre in code and fills it from the cached user. viewDidLoad sets the
 * background, stacks the logo and three cards top to bottom (each card is anchored under the view
 * built before it), then writes the account name and verification state into labels that setupUI
 * created. Settings rows come from settingsRows, whose legal-page addresses join the web host read
 * from user defaults with fixed paths. Clicks on a row either open its address, slide in the log
 * upload screen or, on the last card, ask before signing out. Click closures hold only a weak
 * pointer to the controller.
 */
#include "app/Main/PersonalCenter/ViewControllers/mineViewController.h"

#include "app/Main/PersonalCenter/ViewControllers/logUploadViewController.h"
#include "app/Main/PersonalCenter/ViewControllers/mineAccountSummary.h"
#include "app/Services/Api/lmCommonTool.h"
#include "app/Services/Api/lmLoginManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/nsColorHex.h"
#include "app/Utils/Common/nsViewControllerBackground.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsAlert.h"
#include "platform/appkit/nsAnimationContext.h"
#include "platform/appkit/nsStackView.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/appkit/nsWindow.h"
#include "platform/appkit/nsWorkspace.h"

namespace hxapp {

using namespace appkit;

namespace {

const NSColor kGrey = colorWithHex("#8D8D9D", 1);
const NSColor kVerified = colorWithHex("#6BFFC2", 1);

}  // namespace

// The action casts the recogniser back to this class to read url; that cast holds because this
// constructor is the one that installs the action, and url is set before any click can run it.
URLClickGestureRecognizer::URLClickGestureRecognizer(std::string address)
    : NSClickGestureRecognizer([](NSClickGestureRecognizer& recognizer) {
          NSWorkspace::sharedWorkspace().openURL(static_cast<URLClickGestureRecognizer&>(recognizer).url);
      }),
      url(std::move(address)) {}

std::string MineViewController::webHost() {
    return NSUserDefaults::standardUserDefaults().stringForKey(kWebHostKey).value_or(kDefaultWebHost);
}

// Order matters: setupSettingsCard gives index 0, which has no address, the log upload action, and
// only rows with an address open anything. The version row reads e.g. "v1.2.3", or "v—" when no
// short version exists.
std::vector<MineViewController::SettingsRow> MineViewController::settingsRows() {
    std::string host = webHost();
    return {
        {"日志上传", {RowRightType::Kind::chevron, {}}, std::nullopt},
        {"法律条款", {RowRightType::Kind::chevron, {}}, host + kLegalTermsPath},
        {"隐私政策", {RowRightType::Kind::chevron, {}}, host + kPrivacyPath},
        {"当前版本",
         {RowRightType::Kind::text, MineAccountSummary::versionText(LMCommonTool::appVersion())},
         std::nullopt},
    };
}

// Fixed 375 by 812 starting frame; the cards below are laid out against it with constraints.
NSView* MineViewController::loadView() {
    return new NSView(NSMakeRect(0, 0, 375, 812));
}

// setupUI must run before loadUserInfo, which writes to the labels and check image that setupUI
// creates; before that those fields are null.
void MineViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupBackgroundColor(this);
    setupUI();
    loadUserInfo();
}

// Each card is placed under the view built before it, so this order is required; building a card
// earlier would anchor it to a still null view.
void MineViewController::setupUI() {
    setupLogo();
    setupAccountCard();
    setupSettingsCard();
    setupLogoutCard();
}

// Top offset is topBarHeight + 40, i.e. 84 points below the view's top.
void MineViewController::setupLogo() {
    NSView* v = view();
    logoImageView = new NSImageView;
    logoImageView->setImage(NSImage::imageNamed("lumora_mine_logo"));
    logoImageView->setImageScaling(NSImageScaling::ProportionallyUpOrDown);
    logoImageView->setTranslatesAutoresizingMaskIntoConstraints(false);
    v->addSubview(logoImageView);
    NSLayoutConstraint::activateConstraints({
        logoImageView->topAnchor().constraintEqualToAnchor(v->topAnchor(), topBarHeight + 40),
        logoImageView->centerXAnchor().constraintEqualToAnchor(v->centerXAnchor()),
        logoImageView->widthAnchor().constraintEqualToConstant(72),
        logoImageView->heightAnchor().constraintEqualToConstant(82),
    });
}

// Fixes only the card's top, centring and 343 width; its height comes from the constraints the
// caller adds between the card and its content.
NSView* MineViewController::makeCard(NSView* above, double gap) {
    NSView* v = view();
    auto* card = new NSView;
    card->setWantsLayer(true);
    card->layer()->setBackgroundColor(NSColor(1, 1, 1, 0.08));
    card->layer()->setCornerRadius(20);
    card->setTranslatesAutoresizingMaskIntoConstraints(false);
    v->addSubview(card);
    NSLayoutConstraint::activateConstraints({
        card->topAnchor().constraintEqualToAnchor(above->bottomAnchor(), gap),
        card->centerXAnchor().constraintEqualToAnchor(v->centerXAnchor()),
        card->widthAnchor().constraintEqualToConstant(cardWidth),
    });
    return card;
}

// The row is 20 high and inset 20 from the card's sides; the title can grow only until 8 points
// short of the right view. The caller places the row vertically.
NSView* MineViewController::makeRow(NSView* card, const std::string& title, NSView* right) {
    auto* row = new NSView;
    row->setTranslatesAutoresizingMaskIntoConstraints(false);
    card->addSubview(row);
    auto* titleLabel = makeLabel(title, NSColor::whiteColor(), 14, NSFontWeight::Semibold);
    row->addSubview(titleLabel);
    right->setTranslatesAutoresizingMaskIntoConstraints(false);
    row->addSubview(right);
    NSLayoutConstraint::activateConstraints({
        row->leadingAnchor().constraintEqualToAnchor(card->leadingAnchor(), 20),
        row->trailingAnchor().constraintEqualToAnchor(card->trailingAnchor(), -20),
        row->heightAnchor().constraintEqualToConstant(20),
        titleLabel->leadingAnchor().constraintEqualToAnchor(row->leadingAnchor()),
        titleLabel->centerYAnchor().constraintEqualToAnchor(row->centerYAnchor()),
        titleLabel->trailingAnchor().constraintLessThanOrEqualToAnchor(right->leadingAnchor(), -8),
        right->trailingAnchor().constraintEqualToAnchor(row->trailingAnchor()),
        right->centerYAnchor().constraintEqualToAnchor(row->centerYAnchor()),
    });
    return row;
}

// A 1 point line inset like the rows; the caller places it vertically between rows.
NSView* MineViewController::makeDivider(NSView* card) {
    auto* line = new NSView;
    line->setWantsLayer(true);
    line->layer()->setBackgroundColor(NSColor(1, 1, 1, 0.1));
    line->setTranslatesAutoresizingMaskIntoConstraints(false);
    card->addSubview(line);
    NSLayoutConstraint::activateConstraints({
        line->leadingAnchor().constraintEqualToAnchor(card->leadingAnchor(), 20),
        line->trailingAnchor().constraintEqualToAnchor(card->trailingAnchor(), -20),
        line->heightAnchor().constraintEqualToConstant(1),
    });
    return line;
}

// Sets authCheckIV and authStatusLabel, which loadUserInfo later updates; the initial state is the
// unverified grey text.
NSView* MineViewController::makeAuthStatusView() {
    auto* stack = new NSStackView;
    stack->setOrientation(NSUserInterfaceLayoutOrientation::Horizontal);
    stack->setSpacing(4);
    stack->setAlignment(NSLayoutAttribute::CenterY);
    authCheckIV = new NSImageView;
    authCheckIV->setImage(
        NSImage::imageWithSystemSymbolName("checkmark.circle.fill", "已认证")
            ->imageWithSymbolConfiguration(
                NSImageSymbolConfiguration::configurationWithPointSize(14, NSFontWeight::Medium)));
    authCheckIV->setImageScaling(NSImageScaling::ProportionallyUpOrDown);
    authCheckIV->setContentTintColor(kVerified);
    authCheckIV->setTranslatesAutoresizingMaskIntoConstraints(false);
    authStatusLabel = makeLabel("未认证", kGrey, 14, NSFontWeight::Regular);
    stack->addArrangedSubview(authCheckIV);
    stack->addArrangedSubview(authStatusLabel);
    NSLayoutConstraint::activateConstraints({
        authCheckIV->widthAnchor().constraintEqualToConstant(16),
        authCheckIV->heightAnchor().constraintEqualToConstant(16),
    });
    return stack;
}

NSImageView* MineViewController::makeChevronView() {
    auto* chevron = new NSImageView;
    chevron->setImage(
        NSImage::imageWithSystemSymbolName("chevron.right")
            ->imageWithSymbolConfiguration(
                NSImageSymbolConfiguration::configurationWithPointSize(12, NSFontWeight::Medium)));
    chevron->setContentTintColor(kGrey);
    return chevron;
}

// Vertical chain 20 + row 20 + 16 + divider 1 + 16 + row 20 + 20 gives the card a height of 113.
void MineViewController::setupAccountCard() {
    accountCard = makeCard(logoImageView, 20);
    accountNameLabel = makeLabel("", kGrey, 14, NSFontWeight::Regular);
    NSView* first = makeRow(accountCard, "平台账号", accountNameLabel);
    NSView* divider = makeDivider(accountCard);
    NSView* second = makeRow(accountCard, "实名认证", makeAuthStatusView());
    NSLayoutConstraint::activateConstraints({
        first->topAnchor().constraintEqualToAnchor(accountCard->topAnchor(), 20),
        divider->topAnchor().constraintEqualToAnchor(first->bottomAnchor(), 16),
        second->topAnchor().constraintEqualToAnchor(divider->bottomAnchor(), 16),
        second->bottomAnchor().constraintEqualToAnchor(accountCard->bottomAnchor(), -20),
    });
}

// The weak pointer is empty when the controller is not owned by a shared_ptr, and the log upload
// click then does nothing.
void MineViewController::setupSettingsCard() {
    settingsCard = makeCard(accountCard, 8);
    std::weak_ptr<MineViewController> weak = weak_from_this();
    NSView* previous = nullptr;
    auto rows = settingsRows();
    // The first row hangs from the card's top; every later one sits under a divider with 16 points
    // on each side. Four rows give 20 + 4×20 + 3×33 + 20 = 219 points.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SettingsRow& entry = rows[i];
        NSView* right =
            entry.right.kind == RowRightType::Kind::text
                ? static_cast<NSView*>(makeLabel(entry.right.text, kGrey, 14, NSFontWeight::Regular))
                : makeChevronView();
        NSView* row = makeRow(settingsCard, entry.title, right);
        if (!previous) {
            row->topAnchor().constraintEqualToAnchor(settingsCard->topAnchor(), 20)->setActive(true);
        } else {
            NSView* divider = makeDivider(settingsCard);
            NSLayoutConstraint::activateConstraints({
                divider->topAnchor().constraintEqualToAnchor(previous->bottomAnchor(), 16),
                row->topAnchor().constraintEqualToAnchor(divider->bottomAnchor(), 16),
            });
        }
        // Rows with neither an address nor index 0, such as the version row, get no click action.
        if (entry.url) {
            row->addGestureRecognizer(std::make_shared<URLClickGestureRecognizer>(*entry.url));
        } else if (i == 0) {
            row->addGestureRecognizer(std::make_shared<NSClickGestureRecognizer>([weak](auto&) {
                if (auto self = weak.lock()) self->logUploadTapped();
            }));
        }
        previous = row;
    }
    // With no rows, previous stays null and nothing ties the card's bottom to its content.
    if (previous)
        previous->bottomAnchor().constraintEqualToAnchor(settingsCard->bottomAnchor(), -20)->setActive(true);
}

// Fixed 60 point card with the red text at 80% opacity, centred; the whole card is the click
// target for sign-out.
void MineViewController::setupLogoutCard() {
    logoutCard = makeCard(settingsCard, 8);
    auto* label = makeLabel("退出登录", colorWithHex("#F95050", 1), 14, NSFontWeight::Regular);
    label->setAlphaValue(0.8);
    label->setAlignment(NSTextAlignment::Center);
    logoutCard->addSubview(label);
    NSLayoutConstraint::activateConstraints({
        logoutCard->heightAnchor().constraintEqualToConstant(60),
        label->centerXAnchor().constraintEqualToAnchor(logoutCard->centerXAnchor()),
        label->centerYAnchor().constraintEqualToAnchor(logoutCard->centerYAnchor()),
        label->topAnchor().constraintEqualToAnchor(logoutCard->topAnchor(), 20),
        label->bottomAnchor().constraintEqualToAnchor(logoutCard->bottomAnchor(), -20),
    });
    std::weak_ptr<MineViewController> weak = weak_from_this();
    logoutCard->addGestureRecognizer(std::make_shared<NSClickGestureRecognizer>([weak](auto&) {
        if (auto self = weak.lock()) self->logoutTapped();
    }));
}

// Uses the user info already held by LMUserManager without fetching; verified shows the check and
// green text, otherwise the check is hidden and the text is grey. Can be called again to refresh.
void MineViewController::loadUserInfo() {
    auto summary = MineAccountSummary::of(LMUserManager::shared().userInfo);
    accountNameLabel->setStringValue(summary.accountName);
    authStatusLabel->setStringValue(summary.status);
    authCheckIV->setHiddenView(!summary.verified());
    authStatusLabel->setTextColor(summary.verified() ? kVerified : kGrey);
}

// Adds the upload screen as a sibling child of this controller's parent, at most one at a time. It
// starts one full width to the right (x = 375 for a 375-wide parent) and slides to x = 0 over
// kSlideSeconds. Without a parent nothing happens.
void MineViewController::showLogUpload() {
    NSViewController* parent = parentViewController();
    if (!parent) return;
    for (const auto& child : parent->childViewControllers())
        if (std::dynamic_pointer_cast<LogUploadViewController>(child)) return;
    auto upload = std::make_shared<LogUploadViewController>();
    parent->addChildViewController(upload);
    NSRect b = parent->view()->bounds();
    double w = b.size.width, h = b.size.height;
    NSView* uploadView = upload->view();
    uploadView->setFrame(NSMakeRect(w, 0, w, h));
    parent->view()->addSubview(uploadView);
    NSAnimationContext::runAnimationGroup([uploadView, w, h](NSAnimationContext& context) {
        context.duration = LogUploadViewController::kSlideSeconds;
        context.timingFunction = CAMediaTimingFunction::easeInEaseOut();
        uploadView->animator().setFrame(NSMakeRect(0, 0, w, h));
    });
}

// Only the first button, "退出", signs out; the logout is queued on the main queue after the sheet
// closes. Without a window no sheet is shown and nothing happens.
void MineViewController::confirmLogout() {
    auto alert = std::make_shared<NSAlert>();
    alert->alertStyle = NSAlertStyle::Warning;
    alert->messageText = "退出登录";
    alert->informativeText = "确定要退出登录吗？";
    alert->addButtonWithTitle("退出");
    alert->addButtonWithTitle("取消");
    auto window = view()->window();
    if (!window) return;
    alert->beginSheetModalForWindow(*window, [](NSModalResponse response) {
        if (response == NSAlertFirstButtonReturn) MainQueue::async([] { LMLoginManager::logout(); });
    });
}

}  // namespace hxapp
