/*
 * Builds and drives the console's views: a header picture, a status card with the switch and
 * configuration row, a tab bar for enterprise users or a plain list header otherwise, a scrolling
 * line list, a no-data view and a clear cover. Once everything is built, viewDidLoad hands the
 * view controller to ConsoleController as its display and binds the acceleration state. The
 * controller holds all state; each ConsoleDisplay method here only redraws one piece from what the
 * controller passes or exposes. The list is rebuilt from scratch on each render, and rows_ records
 * each row with its inset so layoutDocument can stack them by frame. Every button, row and popup
 * callback holds the controller weakly and does nothing once it is gone.
 */
#include "app/Main/Home/ViewControllers/consoleViewController.h"

#include <limits>
#include <numbers>

#include "app/Main/Home/ViewControllers/consoleArtwork.h"
#include "app/Services/nsColorHex.h"
#include "app/Utils/Common/lmAccSwitchView.h"
#include "app/Utils/Common/lmEditPopView.h"
#include "app/Utils/Common/lmImageLoader.h"
#include "app/Utils/Common/lmProgressHUD.h"
#include "app/Utils/Common/lmToastView.h"
#include "app/Utils/Common/nsButtonTitleColor.h"
#include "app/Utils/Common/nsViewControllerBackground.h"
#include "platform/appkit/caBasicAnimation.h"
#include "platform/appkit/nsAnimationContext.h"
#include "platform/appkit/nsButton.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsLayoutConstraint.h"
#include "platform/appkit/nsScrollView.h"
#include "platform/appkit/nsTextField.h"
#include "platform/appkit/nsWindow.h"

namespace hxapp {

using namespace appkit;

namespace {

// A colour from hex text, always at full opacity.
NSColor hex(const char* text) {
    return colorWithHex(text, 1);
}
// Channels are given as 0–255 and scaled to 0–1, so rgb(109, 112, 130) gives roughly (0.427,
// 0.439, 0.510).
NSColor rgb(int r, int g, int b, double a = 1) {
    return NSColor::colorWithRed(r / 255.0, g / 255.0, b / 255.0, a);
}

// A one-line label with the given font and colour; the caller places it, either with constraints
// or by frame.
NSTextField* label(const std::string& text, double size, NSFontWeight weight, NSColor color) {
    NSTextField* l = NSTextField::labelWithString(text);
    l->setFont(NSFont::systemFontOfSize(size, weight));
    l->setTextColor(color);
    l->setMaximumNumberOfLines(1);
    return l;
}

// A label placed by frame (rows are laid out by hand).
NSTextField* rowLabel(NSView* parent, const std::string& text, double size, NSFontWeight weight,
                      NSColor color, NSRect frame) {
    NSTextField* l = label(text, size, weight, color);
    // The frame set just below is what places the label, so autoresizing constraints are turned
    // back on after label() leaves them at their default.
    l->setTranslatesAutoresizingMaskIntoConstraints(true);
    parent->addSubview(l);
    l->setFrame(frame);
    return l;
}

// Rotates a view about its centre without end, under the given animation key; stopping it means
// removing the animation by that same key, as updateStatusCard and stopRefreshAnimation do.
void spin(NSView* view, const std::string& key) {
    view->setWantsLayer(true);
    CALayer* layer = view->layer();
    // Moving the anchor to the centre would shift the layer, so the position moves by the same
    // offset; for example an anchor of (0, 0) on a 28×28 view moves the position by (+14, +14), so
    // the view stays put and turns about its middle.
    NSPoint anchor = layer->anchorPoint();
    NSSize size = view->bounds().size;
    layer->setAnchorPoint({0.5, 0.5});
    NSPoint position = layer->position();
    layer->setPosition(
        {position.x + (0.5 - anchor.x) * size.width, position.y + (0.5 - anchor.y) * size.height});
    auto rotation = CABasicAnimation::animationWithKeyPath("transform.rotation.z");
    rotation->fromValue = 0.0;
    rotation->toValue = 2 * std::numbers::pi;
    rotation->duration = 1.0;
    // The largest float count makes the rotation repeat for as long as the view lives, and keeping
    // it after completion leaves it on the layer until it is removed by key.
    rotation->repeatCount = std::numeric_limits<float>::max();
    rotation->removedOnCompletion = false;
    layer->addAnimation(rotation, key);
}

// Row heights used both when rows are built and when layoutDocument places node rows inside a
// card.
constexpr double kLineRowHeight = 60;
constexpr double kNodeRowHeight = 46;

}  // namespace

// Builds its own controller, which uses the shared manager and the standard defaults.
ConsoleViewController::ConsoleViewController()
    : ConsoleViewController(std::make_shared<ConsoleController>()) {}

ConsoleViewController::ConsoleViewController(std::shared_ptr<ConsoleController> c)
    : controller(std::move(c)) {}

// The controller can outlive this view controller and can be given another display, so the pointer
// is cleared only while it still points here.
ConsoleViewController::~ConsoleViewController() {
    if (controller && controller->display == this) controller->display = nullptr;
}

// The starting size is 375×812; layoutDocument also caps the list width at 375.
NSView* ConsoleViewController::loadView() {
    return new NSView(NSMakeRect(0, 0, 375, 812));
}

// The order matters: setupTabBar runs before setupListHeader, which checks whether the tab bar
// already made refreshButton; setupListArea then anchors below whichever of the two was built; the
// cover is added last so it sits above the list and tabs; display is set and state bound only
// after every view exists, so any drawing those calls cause finds the views in place.
void ConsoleViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    registerConsoleArtwork();
    setupBackgroundColor(this);
    setupScrollView();
    setupHeaderBackground();
    setupStatusCard();
    setupTabBar();
    setupListHeader();
    setupListArea();
    setupCoverView();
    controller->display = this;
    controller->bindAccelerationState();
}

// Only the scroll view and its zero-height document are made here; setupListArea adds the
// constraints once it knows which view sits above the list, and layoutDocument sizes the document.
void ConsoleViewController::setupScrollView() {
    scrollView = new NSScrollView;
    scrollView->setVerticalScrollElasticity(NSScrollElasticity::None);
    scrollView->setHorizontalScrollElasticity(NSScrollElasticity::None);
    scrollView->setTranslatesAutoresizingMaskIntoConstraints(false);
    view()->addSubview(scrollView);
    contentView = new FlippedView(NSMakeRect(0, 0, 375, 0));
    scrollView->setDocumentView(contentView);
}

// A 178-point picture pinned to the top and both sides of the root view.
void ConsoleViewController::setupHeaderBackground() {
    headerBgImageView = new NSImageView;
    headerBgImageView->setImage(NSImage::imageNamed("home_header_bg"));
    headerBgImageView->setImageScaling(NSImageScaling::AxesIndependently);
    headerBgImageView->setTranslatesAutoresizingMaskIntoConstraints(false);
    // Below the scroll view: the header picture is the first view of the root.
    NSView* root = view();
    root->addSubview(headerBgImageView);
    headerBgImageView->lower();
    NSLayoutConstraint::activateConstraints({
        headerBgImageView->topAnchor().constraintEqualToAnchor(root->topAnchor()),
        headerBgImageView->leadingAnchor().constraintEqualToAnchor(root->leadingAnchor()),
        headerBgImageView->trailingAnchor().constraintEqualToAnchor(root->trailingAnchor()),
        headerBgImageView->heightAnchor().constraintEqualToConstant(178),
    });
}

// The card's height comes from its contents: the switch sits 14 from the top and is 26 high, the
// configuration row is 24 below it, with 16 below that. Its background picture starts hidden until
// updateStatusCard shows a connected or connecting picture.
void ConsoleViewController::setupStatusCard() {
    NSView* root = view();
    statusCard = new NSView;
    statusCard->setWantsLayer(true);
    statusCard->layer()->setBackgroundColor(NSColor::whiteColor().withAlphaComponent(0.08));
    statusCard->layer()->setCornerRadius(20);
    statusCard->layer()->setMasksToBounds(true);
    statusCard->setTranslatesAutoresizingMaskIntoConstraints(false);

    statusCardBgImageView = new NSImageView;
    statusCardBgImageView->setImageScaling(NSImageScaling::AxesIndependently);
    statusCardBgImageView->setHiddenView(true);
    statusCardBgImageView->setTranslatesAutoresizingMaskIntoConstraints(false);
    statusCard->addSubview(statusCardBgImageView);
    root->addSubview(statusCard);

    statusLabel = label("状态：", 14, NSFontWeight::Regular, NSColor::whiteColor());
    statusValueLabel = label("未连接", 14, NSFontWeight::Regular, hex("#8D8D9D"));
    statusSpinnerView = new NSImageView;
    statusSpinnerView->setImage(NSImage::imageNamed("image_home_acc_content_startAccAnimation"));
    statusSpinnerView->setImageScaling(NSImageScaling::ProportionallyUpOrDown);
    statusSpinnerView->setWantsLayer(true);
    statusSpinnerView->setHiddenView(true);
    statusSpinnerView->setTranslatesAutoresizingMaskIntoConstraints(false);
    toggleSwitch = new LMAccSwitchView;
    toggleSwitch->setTranslatesAutoresizingMaskIntoConstraints(false);
    std::weak_ptr<ConsoleController> weak = controller;
    // The switch's new position is written into the controller before toggleAcceleration runs, so
    // the controller acts on the position the user moved the switch to.
    toggleSwitch->switchChangeBlock = [weak](bool open) {
        if (auto c = weak.lock()) {
            c->switchOpen = open;
            c->toggleAcceleration();
        }
    };
    configRowLabel = label("配置：", 14, NSFontWeight::Regular, NSColor::whiteColor());
    configFlagImageView = new NSImageView;
    configFlagImageView->setWantsLayer(true);
    configFlagImageView->layer()->setCornerRadius(12);
    configFlagImageView->layer()->setMasksToBounds(true);
    configFlagImageView->setImageScaling(NSImageScaling::AxesIndependently);
    configFlagImageView->setHiddenView(true);
    configFlagImageView->setTranslatesAutoresizingMaskIntoConstraints(false);
    configIPLabel = label(ConsoleController::kNoLineText, 14, NSFontWeight::Regular, NSColor::whiteColor());
    configIPLabel->setAlignment(NSTextAlignment::Right);
    // A low horizontal compression resistance lets the address text give way first when it is
    // long; its leading edge only has to stay at least 8 points after the "配置：" label.
    configIPLabel->setContentCompressionResistancePriority(250, NSLayoutConstraintOrientation::Horizontal);
    for (NSView* v :
         std::initializer_list<NSView*>{statusLabel, statusValueLabel, statusSpinnerView, toggleSwitch,
                                        configRowLabel, configFlagImageView, configIPLabel})
        statusCard->addSubview(v);

    NSLayoutConstraint::activateConstraints({
        statusCardBgImageView->topAnchor().constraintEqualToAnchor(statusCard->topAnchor()),
        statusCardBgImageView->bottomAnchor().constraintEqualToAnchor(statusCard->bottomAnchor()),
        statusCardBgImageView->leadingAnchor().constraintEqualToAnchor(statusCard->leadingAnchor()),
        statusCardBgImageView->trailingAnchor().constraintEqualToAnchor(statusCard->trailingAnchor()),
        statusCard->topAnchor().constraintEqualToAnchor(root->topAnchor(), kTopBarHeight + 16),
        statusCard->leadingAnchor().constraintEqualToAnchor(root->leadingAnchor(), 16),
        statusCard->trailingAnchor().constraintEqualToAnchor(root->trailingAnchor(), -16),
        statusLabel->leadingAnchor().constraintEqualToAnchor(statusCard->leadingAnchor(), 16),
        statusLabel->centerYAnchor().constraintEqualToAnchor(toggleSwitch->centerYAnchor()),
        statusValueLabel->trailingAnchor().constraintEqualToAnchor(toggleSwitch->leadingAnchor(), -8),
        statusValueLabel->centerYAnchor().constraintEqualToAnchor(toggleSwitch->centerYAnchor()),
        statusSpinnerView->widthAnchor().constraintEqualToConstant(20),
        statusSpinnerView->heightAnchor().constraintEqualToConstant(20),
        statusSpinnerView->trailingAnchor().constraintEqualToAnchor(statusValueLabel->leadingAnchor(), -4),
        statusSpinnerView->centerYAnchor().constraintEqualToAnchor(toggleSwitch->centerYAnchor()),
        toggleSwitch->widthAnchor().constraintEqualToConstant(40),
        toggleSwitch->heightAnchor().constraintEqualToConstant(26),
        toggleSwitch->trailingAnchor().constraintEqualToAnchor(statusCard->trailingAnchor(), -16),
        toggleSwitch->topAnchor().constraintEqualToAnchor(statusCard->topAnchor(), 14),
        configRowLabel->leadingAnchor().constraintEqualToAnchor(statusCard->leadingAnchor(), 16),
        configRowLabel->topAnchor().constraintEqualToAnchor(toggleSwitch->bottomAnchor(), 24),
        configRowLabel->bottomAnchor().constraintEqualToAnchor(statusCard->bottomAnchor(), -16),
        configFlagImageView->widthAnchor().constraintEqualToConstant(24),
        configFlagImageView->heightAnchor().constraintEqualToConstant(24),
        configFlagImageView->trailingAnchor().constraintEqualToAnchor(configIPLabel->leadingAnchor(), -6),
        configFlagImageView->centerYAnchor().constraintEqualToAnchor(configRowLabel->centerYAnchor()),
        configIPLabel->leadingAnchor().constraintGreaterThanOrEqualToAnchor(configRowLabel->trailingAnchor(),
                                                                            8),
        configIPLabel->trailingAnchor().constraintEqualToAnchor(statusCard->trailingAnchor(), -16),
        configIPLabel->centerYAnchor().constraintEqualToAnchor(configRowLabel->centerYAnchor()),
    });
}

void ConsoleViewController::setupTabBar() {
    // Only enterprise users get tabs. For everyone else tabContainer, the tab buttons and
    // refreshButton stay null here, which setupListHeader, setupListArea and updateTabAppearance
    // all test.
    if (!controller->isEnterprise()) return;
    NSView* root = view();
    tabContainer = new NSView;
    tabContainer->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(tabContainer);
    // Makes one borderless tab button with the given title colour; its click runs the given
    // controller action while the controller is alive.
    auto tab = [&](const char* title, const char* tint, std::function<void(ConsoleController&)> action) {
        auto* button = new NSButton;
        button->setBordered(false);
        button->setFont(NSFont::systemFontOfSize(14, NSFontWeight::Medium));
        button->setTitle(title);
        setTitleColor(button, hex(tint));
        std::weak_ptr<ConsoleController> weak = controller;
        button->setAction([weak, action](NSButton&) {
            if (auto c = weak.lock()) action(*c);
        });
        button->setTranslatesAutoresizingMaskIntoConstraints(false);
        tabContainer->addSubview(button);
        return button;
    };
    // The dedicated tab starts green and the network tab grey; updateTabAppearance repaints both
    // whenever the tab changes.
    dedicatedTabBtn = tab("专线", "#01F28D", [](ConsoleController& c) { c.onDedicatedTap(); });
    networkTabBtn = tab("组网", "#8D8D9D", [](ConsoleController& c) { c.onNetworkTap(); });
    tabUnderline = new NSView;
    tabUnderline->setWantsLayer(true);
    tabUnderline->layer()->setBackgroundColor(hex("#01F28D"));
    tabUnderline->setTranslatesAutoresizingMaskIntoConstraints(false);
    tabContainer->addSubview(tabUnderline);
    // The refresh button is only created and placed here; setupListHeader gives it its picture,
    // size and action, just as it does for the one it builds itself.
    refreshButton = new NSButton;
    tabContainer->addSubview(refreshButton);
    NSLayoutConstraint::activateConstraints({
        tabContainer->topAnchor().constraintEqualToAnchor(statusCard->bottomAnchor(), 16),
        tabContainer->leadingAnchor().constraintEqualToAnchor(root->leadingAnchor(), 16),
        tabContainer->trailingAnchor().constraintEqualToAnchor(root->trailingAnchor(), -16),
        tabContainer->heightAnchor().constraintEqualToConstant(36),
        dedicatedTabBtn->leadingAnchor().constraintEqualToAnchor(tabContainer->leadingAnchor()),
        dedicatedTabBtn->centerYAnchor().constraintEqualToAnchor(tabContainer->centerYAnchor()),
        networkTabBtn->leadingAnchor().constraintEqualToAnchor(dedicatedTabBtn->trailingAnchor(), 16),
        networkTabBtn->centerYAnchor().constraintEqualToAnchor(tabContainer->centerYAnchor()),
        tabUnderline->widthAnchor().constraintEqualToConstant(20),
        tabUnderline->heightAnchor().constraintEqualToConstant(2),
        tabUnderline->bottomAnchor().constraintEqualToAnchor(tabContainer->bottomAnchor()),
        tabUnderline->leadingAnchor().constraintEqualToAnchor(tabContainer->leadingAnchor(), 4),
        refreshButton->trailingAnchor().constraintEqualToAnchor(tabContainer->trailingAnchor()),
        refreshButton->centerYAnchor().constraintEqualToAnchor(tabContainer->centerYAnchor()),
    });
}

void ConsoleViewController::setupListHeader() {
    NSView* root = view();
    // With no tab bar, a header with a title and the refresh button is built, with a subtitle
    // under it. So exactly one of tabContainer and sectionSubtitleLabel exists afterwards.
    if (!refreshButton) {
        auto* header = new NSView;
        header->setTranslatesAutoresizingMaskIntoConstraints(false);
        root->addSubview(header);
        sectionTitleLabel = label("选择线路", 16, NSFontWeight::Semibold, NSColor::whiteColor());
        header->addSubview(sectionTitleLabel);
        refreshButton = new NSButton;
        header->addSubview(refreshButton);
        sectionSubtitleLabel = label("选择您需要接入的线路", 12, NSFontWeight::Regular, rgb(109, 112, 130));
        root->addSubview(sectionSubtitleLabel);
        NSLayoutConstraint::activateConstraints({
            header->topAnchor().constraintEqualToAnchor(statusCard->bottomAnchor(), 20),
            header->leadingAnchor().constraintEqualToAnchor(root->leadingAnchor(), 16),
            header->trailingAnchor().constraintEqualToAnchor(root->trailingAnchor(), -16),
            sectionTitleLabel->leadingAnchor().constraintEqualToAnchor(header->leadingAnchor()),
            sectionTitleLabel->topAnchor().constraintEqualToAnchor(header->topAnchor()),
            sectionTitleLabel->bottomAnchor().constraintEqualToAnchor(header->bottomAnchor()),
            refreshButton->trailingAnchor().constraintEqualToAnchor(header->trailingAnchor()),
            refreshButton->centerYAnchor().constraintEqualToAnchor(sectionTitleLabel->centerYAnchor()),
            sectionSubtitleLabel->topAnchor().constraintEqualToAnchor(header->bottomAnchor(), 4),
            sectionSubtitleLabel->leadingAnchor().constraintEqualToAnchor(root->leadingAnchor(), 16),
            sectionSubtitleLabel->trailingAnchor().constraintEqualToAnchor(root->trailingAnchor(), -16),
        });
    }
    // The refresh button, wherever it sits.
    refreshButton->setImage(NSImage::imageNamed("refresh_ic"));
    refreshButton->setBordered(false);
    refreshButton->setWantsLayer(true);
    refreshButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    std::weak_ptr<ConsoleController> weak = controller;
    refreshButton->setAction([weak](NSButton&) {
        if (auto c = weak.lock()) c->onRefresh();
    });
    // The button is 28×28 in both layouts.
    NSLayoutConstraint::activateConstraints({
        refreshButton->widthAnchor().constraintEqualToConstant(28),
        refreshButton->heightAnchor().constraintEqualToConstant(28),
    });
}

void ConsoleViewController::setupListArea() {
    NSView* root = view();
    // The list and the no-data view both hang below the tab bar, or below the subtitle when there
    // are no tabs.
    NSView* above = tabContainer ? tabContainer : static_cast<NSView*>(sectionSubtitleLabel);
    NSLayoutConstraint::activateConstraints({
        scrollView->topAnchor().constraintEqualToAnchor(above->bottomAnchor()),
        scrollView->leadingAnchor().constraintEqualToAnchor(root->leadingAnchor()),
        scrollView->trailingAnchor().constraintEqualToAnchor(root->trailingAnchor()),
        scrollView->bottomAnchor().constraintEqualToAnchor(root->bottomAnchor()),
    });
    // The list container and row stack live inside the scroll view's document and are placed by
    // frame, never by constraints.
    listContainer = new NSView;
    listContainer->setWantsLayer(true);
    listContainer->layer()->setBackgroundColor(NSColor::whiteColor().withAlphaComponent(0.08));
    listContainer->layer()->setCornerRadius(20);
    listContainer->layer()->setMasksToBounds(true);
    contentView->addSubview(listContainer);
    listStack = new NSView;
    listContainer->addSubview(listStack);

    // The no-data view sits on the root view, 10 below the same view the list hangs from. It stays
    // hidden until showNoData runs.
    noDataView = new NSView;
    noDataView->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto* empty = new NSImageView;
    empty->setImage(NSImage::imageNamed("image_home_line_noData"));
    empty->setImageScaling(NSImageScaling::ProportionallyUpOrDown);
    empty->setTranslatesAutoresizingMaskIntoConstraints(false);
    noDataView->addSubview(empty);
    NSTextField* text = label("当前无可用线路，请前往lumora获取", 14, NSFontWeight::Regular, hex("#D0D1D9"));
    text->setAlignment(NSTextAlignment::Center);
    noDataView->addSubview(text);
    noDataView->setHiddenView(true);
    root->addSubview(noDataView);
    NSLayoutConstraint::activateConstraints({
        noDataView->topAnchor().constraintEqualToAnchor(above->bottomAnchor(), 10),
        noDataView->centerXAnchor().constraintEqualToAnchor(root->centerXAnchor()),
        noDataView->widthAnchor().constraintEqualToAnchor(root->widthAnchor()),
        empty->centerXAnchor().constraintEqualToAnchor(noDataView->centerXAnchor()),
        empty->topAnchor().constraintEqualToAnchor(noDataView->topAnchor(), 40),
        empty->widthAnchor().constraintEqualToConstant(64),
        empty->heightAnchor().constraintEqualToConstant(64),
        text->centerXAnchor().constraintEqualToAnchor(noDataView->centerXAnchor()),
        text->topAnchor().constraintEqualToAnchor(empty->bottomAnchor(), 12),
        text->bottomAnchor().constraintEqualToAnchor(noDataView->bottomAnchor(), -16),
    });
    // Lays out the list while it is still empty, so the document has a size before any rows
    // arrive.
    layoutDocument();
}

// A clear, hidden view that, when shown, lies over everything below the status card: tabs, refresh
// button and list. The status card and switch stay reachable, and taps on the cover go to
// coverTapped.
void ConsoleViewController::setupCoverView() {
    NSView* root = view();
    coverView = new BlockingView;
    coverView->setWantsLayer(true);
    coverView->layer()->setBackgroundColor(NSColor::clearColor());
    coverView->setHiddenView(true);
    std::weak_ptr<ConsoleController> weak = controller;
    coverView->onTap = [weak] {
        if (auto c = weak.lock()) c->coverTapped();
    };
    coverView->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(coverView);
    NSLayoutConstraint::activateConstraints({
        coverView->topAnchor().constraintEqualToAnchor(statusCard->bottomAnchor()),
        coverView->leadingAnchor().constraintEqualToAnchor(root->leadingAnchor()),
        coverView->trailingAnchor().constraintEqualToAnchor(root->trailingAnchor()),
        coverView->bottomAnchor().constraintEqualToAnchor(root->bottomAnchor()),
    });
}

// ---- the list ----

namespace {

// Labels and backgrounds marked to stretch follow the row's width.
void fitRow(NSView* row, double width) {
    // Only the row's width changes; its position and height stay. Each child flagged "hxStretch"
    // then reaches to 14 points short of the row's right edge, or to the edge itself with
    // "hxStretchFull". For example, a 303-wide row with a label at x = 30 gives the label 303 − 30
    // − 14 = 259. Widths never go below 0.
    NSRect f = row->frame();
    row->setFrame(NSMakeRect(f.origin.x, f.origin.y, width, f.size.height));
    for (NSView* child : row->subviews())
        if (child->property("hxStretch").toBool()) {
            NSRect c = child->frame();
            double right = child->property("hxStretchFull").toBool() ? 0 : 14;
            child->setFrame(
                NSMakeRect(c.origin.x, c.origin.y, std::max(0.0, width - c.origin.x - right), c.size.height));
        }
}

}  // namespace

// Stacks rows_ top to bottom, starting at listInset_. Each row keeps its own height, sits at its
// inset and is inset − inset narrower on both sides. Cards get their node rows re-placed 10 in and
// 46 apart. For example, in a 375-wide view inner is 343, so a card at inset 10 is 323 wide and
// its node rows are 303 wide. With listInset_ 16 and a single 60-high line row, the stack is 16 +
// 60 + 16 = 92 high and the document 124.
void ConsoleViewController::layoutDocument() {
    // On views wider than 375 the list stays 343 wide.
    double width = std::min(375.0, view()->bounds().size.width);
    double inner = width - 32;
    double y = listInset_;
    for (auto& [row, inset] : rows_) {
        double height = row->frame().size.height;
        double rowWidth = inner - 2 * inset;
        row->setFrame(NSMakeRect(inset, y, rowWidth, height));
        if (row->property("hxCard").toBool()) {
            double top = 10;
            for (NSView* nodeRow : row->subviews()) {
                nodeRow->setFrame(NSMakeRect(10, top, rowWidth - 20, kNodeRowHeight));
                fitRow(nodeRow, rowWidth - 20);
                top += kNodeRowHeight;
            }
        }
        y += height;
    }
    y += listInset_;
    listStack->setFrame(NSMakeRect(0, 0, inner, y));
    listContainer->setFrame(NSMakeRect(16, 16, inner, y));
    contentView->setFrame(NSMakeRect(0, 0, width, y + 32));
}

TappableView* ConsoleViewController::makeLineRow(const LMLineModel& line) {
    // A 343×60 row with a round 24-point icon, the remark as its title (the name when no remark is
    // set), and the region below. A fold arrow appears only when the line has nodes, and the title
    // turns semibold green only when the line is unfolded and has nodes.
    bool hasNodes = !line.nodeList.empty();
    bool unfolded = line.isUnfold && hasNodes;
    auto* row = new TappableView(NSMakeRect(0, 0, 343, kLineRowHeight));
    row->setWantsLayer(true);
    row->layer()->setBackgroundColor(NSColor::clearColor());
    auto* icon = new NSImageView(NSMakeRect(12, 18, 24, 24));
    icon->setWantsLayer(true);
    icon->layer()->setCornerRadius(12);
    icon->layer()->setMasksToBounds(true);
    icon->setImageScaling(NSImageScaling::AxesIndependently);
    row->addSubview(icon);
    LMImageLoader::shared().load(icon, line.imgIcon);
    // The text width leaves room for the arrow: 343 − 46 − 42 = 255 with nodes, and 343 − 46 − 14
    // = 283 without.
    double textWidth = 343 - 46 - (hasNodes ? 42 : 14);
    rowLabel(row, line.remark.empty() ? line.name : line.remark, 15,
             unfolded ? NSFontWeight::Semibold : NSFontWeight::Regular,
             unfolded ? hex("#01F28D") : NSColor::whiteColor(), NSMakeRect(46, 12, textWidth, 20));
    rowLabel(row, line.region, 12, NSFontWeight::Regular, rgb(109, 112, 130),
             NSMakeRect(46, 34, textWidth, 15));
    if (hasNodes) {
        auto* arrow = new NSImageView(NSMakeRect(343 - 34, 20, 20, 20));
        arrow->setImage(NSImage::imageNamed(line.isUnfold ? "home_arrow_up_ic" : "home_arrow_down_ic"));
        arrow->setContentTintColor(rgb(109, 112, 130));
        row->addSubview(arrow);
    }
    return row;
}

TappableView* ConsoleViewController::makeNodeRow(const LMAccNode& node, bool isSelected, bool connected,
                                                 bool network) {
    // A 323×46 node row. The look depends on selection: selected and connected shows a full-width
    // background picture; selected alone shows a dark green fill. A selected row also gets rounded
    // corners, a green dot at x = 14, and text moved from x = 14 to x = 30.
    auto* row = new TappableView(NSMakeRect(0, 0, 323, kNodeRowHeight));
    row->setWantsLayer(true);
    bool expiring = ConsoleController::isExpiring(node);
    std::string expiry = ConsoleController::expiryText(node);
    if (isSelected && connected) {
        row->layer()->setBackgroundColor(NSColor::clearColor());
        auto* bg = new NSImageView(row->bounds());
        bg->setImage(NSImage::imageNamed("node_bg_has_connection"));
        bg->setImageScaling(NSImageScaling::AxesIndependently);
        bg->setProperty("hxStretch", true);
        bg->setProperty("hxStretchFull", true);
        row->addSubview(bg);
    } else {
        row->layer()->setBackgroundColor(isSelected ? rgb(7, 87, 63) : NSColor::clearColor());
    }
    row->layer()->setCornerRadius(isSelected ? 12 : 0);
    if (isSelected) {
        auto* dot = new NSView(NSMakeRect(14, 19, 8, 8));
        dot->setWantsLayer(true);
        dot->layer()->setBackgroundColor(hex("#01F28D"));
        dot->layer()->setCornerRadius(4);
        row->addSubview(dot);
    }
    double inset = isSelected ? 30 : 14;
    // An expiring node has a red title. The subtitle on network rows is the remark alone, which
    // may be empty; dedicated rows fall back to the public IP when there is no remark. When the
    // node is expiring and expiryText is not empty, an orange expiry notice replaces the subtitle.
    NSColor titleColor = expiring ? rgb(255, 91, 91) : (isSelected ? hex("#6BFFC2") : hex("#D1FFEB"));
    NSColor subtitleColor = isSelected ? hex("#6BFFC2") : hex("#8D8D9D");
    std::string subtitle = network ? node.remark : (node.remark.empty() ? node.publicIp : node.remark);
    if (expiring && !expiry.empty()) {
        subtitle = expiry;
        subtitleColor = rgb(255, 138, 0);
    }
    auto* title =
        rowLabel(row, node.publicIp, 12, isSelected ? NSFontWeight::Semibold : NSFontWeight::Regular,
                 titleColor, NSMakeRect(inset, 8, 323 - inset - 14, 15));
    // Both labels are flagged to stretch, so fitRow widens them to the row's final width, 14 short
    // of its right edge.
    title->setProperty("hxStretch", true);
    auto* second = rowLabel(row, subtitle, 10, NSFontWeight::Regular, subtitleColor,
                            NSMakeRect(inset, 25, 323 - inset - 14, 13));
    second->setProperty("hxStretch", true);
    return row;
}

void ConsoleViewController::renderLineList() {
    // Every call throws away all rows and rebuilds them from the controller's current state.
    // Before the list area exists it does nothing.
    if (!listStack) return;
    for (auto& [row, inset] : rows_) row->removeFromSuperview();  // dropping the result destroys it
    rows_.clear();
    // Rows start 16 points in from the container's top and bottom; showNoData sets this back to 0.
    listInset_ = 16;
    bool connected =
        controller->acceleratorStatus() == EAcceleratorStatus::on;
    std::weak_ptr<ConsoleController> weak = controller;
    auto addRow = [&](NSView* row, double inset) {
        listStack->addSubview(row);
        rows_.emplace_back(row, inset);
    };
    // A card holding node rows, 10 in from its edges.
    auto makeCard = [&](const NSColor& color, double radius, const std::vector<NSView*>& nodeRows) {
        // Card height is 20 plus 46 per node row; for example, three nodes make 20 + 138 = 158.
        auto* card = new NSView(NSMakeRect(0, 0, 343, 20 + kNodeRowHeight * double(nodeRows.size())));
        card->setWantsLayer(true);
        card->layer()->setBackgroundColor(color);
        card->layer()->setCornerRadius(radius);
        // Only rounded cards clip their contents; the network tab's card has radius 0 and does
        // not.
        card->layer()->setMasksToBounds(radius > 0);
        card->setProperty("hxCard", true);
        for (NSView* r : nodeRows) card->addSubview(r);
        return card;
    };
    if (controller->currentTabType == LMTabType::dedicated) {
        for (const auto& line : controller->lineDatas) {
            auto* row = makeLineRow(line);
            std::string lineId = line.id;
            // Only lines that have nodes fold or unfold when tapped; the tap carries the line id,
            // not its position.
            if (!line.nodeList.empty())
                row->onTap = [weak, lineId] {
                    if (auto c = weak.lock()) c->toggleLineUnfold(lineId);
                };
            // Each callback keeps its own copy of the line, so a later change to lineDatas does
            // not alter what an earlier row's tap selects or what its editor starts with.
            LMLineModel copy = line;
            ConsoleViewController* me = this;
            std::weak_ptr<ConsoleController> owner = controller;
            // The remark editor opens only while the controller is still alive.
            row->onEditMenu = [owner, me, copy] {
                if (owner.lock()) me->showRemarkEditor(ConsoleController::remarkTarget(copy));
            };
            addRow(row, 0);
            // A folded line, or one without nodes, gets no card of node rows.
            if (!line.isUnfold || line.nodeList.empty()) continue;
            std::vector<NSView*> nodeRows;
            for (const auto& node : line.nodeList) {
                // A node row counts as selected when its id matches the first node of
                // chooseLineModel; with no chosen line, or one with an empty node list, no row is
                // selected.
                bool selected = controller->chooseLineModel &&
                                !controller->chooseLineModel->nodeList.empty() &&
                                controller->chooseLineModel->nodeList.front()->id == node->id;
                auto* nodeRow = makeNodeRow(*node, selected, connected, false);
                LMAccNodePtr tapped = node;
                nodeRow->onTap = [weak, copy, tapped] {
                    if (auto c = weak.lock()) c->selectDedicatedNode(copy, tapped);
                };
                nodeRow->onEditMenu = [owner, me, tapped] {
                    if (owner.lock()) me->showRemarkEditor(ConsoleController::remarkTarget(*tapped));
                };
                nodeRows.push_back(nodeRow);
            }
            addRow(makeCard(rgb(9, 21, 30), 14, nodeRows), 10);
        }
    } else if (!controller->lineGroupDatas.empty()) {
        std::vector<NSView*> nodeRows;
        for (std::size_t i = 0; i < controller->lineGroupDatas.size(); ++i) {
            const auto& node = controller->lineGroupDatas[i];
            bool selected = controller->chooseGroupNode && controller->chooseGroupNode->id == node->id;
            auto* nodeRow = makeNodeRow(*node, selected, connected, true);
            // The tap carries the row's index, which selectNetworkNodeAt checks against the list
            // as it stands when tapped.
            nodeRow->onTap = [weak, i] {
                if (auto c = weak.lock()) c->selectNetworkNodeAt(i);
            };
            nodeRows.push_back(nodeRow);
        }
        addRow(makeCard(NSColor::clearColor(), 0, nodeRows), 0);
    }
    // Rebuilt rows still carry the sizes they were built with, so they are placed and stretched
    // here.
    layoutDocument();
}

// Opens a popup over the whole root view, starting from the target's current text. Confirming
// saves through the controller using the target's node-or-line flag and id. On success the
// dedicated lines are requested again, neither as the initial load nor as a refresh. Both
// callbacks hold the controller weakly, so neither the popup nor the pending save keeps it alive.
void ConsoleViewController::showRemarkEditor(const RemarkTarget& target) {
    NSView* root = view();
    auto* pop = new LMEditPopView;
    pop->initialText = target.startText;
    pop->textField->setStringValue(target.startText);
    // The text is filled in before the confirm button's state is worked out from it.
    pop->updateConfirmButtonState();
    std::weak_ptr<ConsoleController> weak = controller;
    pop->onConfirm = [weak, target](const std::string& text) {
        auto c = weak.lock();
        if (!c) return;
        std::weak_ptr<ConsoleController> again = c;
        c->saveRemark(text, target.isNode, target.id, [again] {
            if (auto cc = again.lock()) cc->requestDedicatedLines(false, false);
        });
    };
    pop->setFrame(root->bounds());
    pop->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(pop);
    NSLayoutConstraint::activateConstraints({
        pop->topAnchor().constraintEqualToAnchor(root->topAnchor()),
        pop->bottomAnchor().constraintEqualToAnchor(root->bottomAnchor()),
        pop->leadingAnchor().constraintEqualToAnchor(root->leadingAnchor()),
        pop->trailingAnchor().constraintEqualToAnchor(root->trailingAnchor()),
    });
    // The field gets keyboard focus only when the view is in a window.
    if (auto window = root->window()) window->makeFirstResponder(pop->textField);
    // The popup starts fully transparent and fades in through animateShow.
    pop->setAlphaValue(0);
    pop->animateShow();
    // Only the most recently opened popup is kept here.
    editPopView = pop;
}

// ---- ConsoleDisplay ----

void ConsoleViewController::updateStatusCard(EAcceleratorStatus status) {
    if (!statusCard) return;
    // The text is picked by the status's integer value, so this array's order has to follow the
    // order of EAcceleratorStatus.
    static const char* texts[] = {"未连接", "已连接", "连接中···", "断开中···"};
    int i = static_cast<int>(status);
    statusValueLabel->setStringValue(texts[i]);
    // On and connecting are the bright states. They get green text and a background picture, and
    // the card's translucent fill is cleared so the picture shows.
    bool bright = status == EAcceleratorStatus::on || status == EAcceleratorStatus::connecting;
    statusValueLabel->setTextColor(hex(bright ? "#6BFFC2" : "#8D8D9D"));
    statusCardBgImageView->setHiddenView(!bright);
    if (bright)
        statusCardBgImageView->setImage(NSImage::imageNamed(
            status == EAcceleratorStatus::on ? "card_bg_has_connection" : "card_bg_connectioning"));
    statusCard->layer()->setBackgroundColor(bright ? NSColor::clearColor()
                                                   : NSColor::whiteColor().withAlphaComponent(0.08));
    // Only disconnecting draws a 2-point grey border; every other status sets the border width
    // back to 0.
    bool closing = status == EAcceleratorStatus::disconnecting;
    statusCard->layer()->setBorderWidth(closing ? 2.0 : 0);
    if (closing) statusCard->layer()->setBorderColor(hex("#8D8D9D"));
    // The spinner is visible only while connecting, and its rotation is removed in every other
    // state. Starting the rotation is left to startStatusSpinner.
    statusSpinnerView->setHiddenView(status != EAcceleratorStatus::connecting);
    if (status != EAcceleratorStatus::connecting)
        statusSpinnerView->layer()->removeAnimationForKey("statusRotation");
    // The switch's enabled state is read from the controller on every status redraw.
    toggleSwitch->setEnabled(controller->switchEnabled);
}

void ConsoleViewController::startStatusSpinner() {
    // Before the status card is built, this does nothing.
    if (statusSpinnerView) spin(statusSpinnerView, "statusRotation");
}

void ConsoleViewController::setCoverShown(bool shown) {
    if (coverView) coverView->setHiddenView(!shown);
}

void ConsoleViewController::setSwitchOpen(bool open) {
    if (!toggleSwitch) return;
    // The switch is moved and animated only when its position differs, so a call with the position
    // it already shows does nothing.
    if (toggleSwitch->isOpen() != open) {
        toggleSwitch->setOpen(open);
        toggleSwitch->startSwitchAnimation();
    }
}

void ConsoleViewController::showConfigRow(const std::string& address, const std::string& flagURL) {
    if (!configIPLabel) return;
    configIPLabel->setStringValue(address);
    // The flag is shown only for a URL the loader accepts. Otherwise the picture is cleared as
    // well as hidden, so an old flag cannot come back with the next address.
    bool flag = LMImageLoader::isLoadableURL(flagURL);
    configFlagImageView->setHiddenView(!flag);
    if (flag)
        LMImageLoader::shared().load(configFlagImageView, flagURL);
    else
        configFlagImageView->setImage(nullptr);
}

void ConsoleViewController::showNoData() {
    if (!noDataView) return;
    noDataView->setHiddenView(false);
    // Removes every row and drops the list inset to 0. The layout then gives a zero-height list
    // container and a 32-point document under the no-data view.
    for (auto& [row, inset] : rows_) row->removeFromSuperview();
    rows_.clear();
    listInset_ = 0;
    layoutDocument();
}

void ConsoleViewController::hideNoData() {
    if (noDataView) noDataView->setHiddenView(true);
}

void ConsoleViewController::updateTabAppearance() {
    // Does nothing for users without the tab bar.
    if (!controller->isEnterprise() || !dedicatedTabBtn) return;
    bool dedicated = controller->currentTabType == LMTabType::dedicated;
    setTitleColor(dedicatedTabBtn, hex(dedicated ? "#01F28D" : "#8D8D9D"));
    setTitleColor(networkTabBtn, hex(dedicated ? "#8D8D9D" : "#01F28D"));
    NSButton* under = dedicated ? dedicatedTabBtn : networkTabBtn;
    NSRect b = under->frame();
    // The underline is 20 wide and is centred under the selected button, 3 points past its far
    // edge. For example, a button at x = 0 that is 28 wide and 20 high puts the underline at (4,
    // 23).
    NSAnimationContext::runAnimationGroup([&](NSAnimationContext& context) {
        context.duration = 0.25;
        context.allowsImplicitAnimation = true;
        tabUnderline->animator().setFrame(
            NSMakeRect(b.origin.x + b.size.width / 2 - 10, b.origin.y + b.size.height + 5 - 2, 20, 2));
    });
}

void ConsoleViewController::startRefreshAnimation() {
    if (!refreshButton) return;
    // The button stays disabled while it spins; stopRefreshAnimation removes the same "rotation"
    // key and enables it again.
    refreshButton->setEnabled(false);
    spin(refreshButton, "rotation");
}

void ConsoleViewController::stopRefreshAnimation() {
    if (!refreshButton) return;
    if (refreshButton->layer()) refreshButton->layer()->removeAnimationForKey("rotation");
    refreshButton->setEnabled(true);
}

void ConsoleViewController::toast(const std::string& text) {
    // A white toast that stays for 2 seconds.
    LMToastView::show(text, std::nullopt, NSColor::whiteColor(), nullptr, 2.0);
}

void ConsoleViewController::hudError(const std::string& text) {
    // The error is shown in this view only once the view has loaded; until then no view is passed.
    LMProgressHUD::showError(text, isViewLoaded() ? view() : nullptr);
}

void ConsoleViewController::hudSuccess(const std::string& text) {
    LMProgressHUD::showSuccess(text);
}

void ConsoleViewController::hudLoading(const std::string& text) {
    LMProgressHUD::showLoading(text);
}

void ConsoleViewController::hudHide() {
    LMProgressHUD::hide();
}

}  // namespace hxapp
