/*
 * Builds and runs an application-modal alert. show sets the controller's fields and then asks for
 * its window. loadWindow creates the borderless window and lays out its views with constraints.
 * windowDidLoad then calls setupUI, which styles the window, fills in the texts, creates one
 * tagged button per style and resizes the window to fit. Button callbacks hold the controller only
 * weakly. A click runs the caller's action, closes the window and stops the modal loop, which lets
 * show return and close the window.
 */
#include "app/Utils/Common/customWindowAlert.h"

#include "app/Utils/Common/appArtwork.h"
#include "app/Utils/Common/nsButtonTitleColor.h"
#include "platform/appkit/nsApplication.h"
#include "platform/appkit/nsLog.h"

namespace hxapp {

using namespace appkit;

namespace {

constexpr double kWidth = 320;
constexpr double kMargin = 24;
constexpr NSColor kAlertGreen{52 / 255.0, 209 / 255.0, 120 / 255.0, 1};
const NSColor kWhite = NSColor::whiteColor();

NSTextField* makeLabel(double fontSize, NSFontWeight weight, NSColor color) {
    auto* label = new NSTextField;
    label->setBordered(false);
    label->setEditable(false);
    label->setDrawsBackground(false);
    label->setFont(NSFont::systemFontOfSize(fontSize, weight));
    label->setTextColor(color);
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    return label;
}

}  // namespace

void CustomWindowAlert::show(TitleStyle title, std::string subtitle, bool showClose,
                             std::vector<ActionBtnStyle> actionBtns, BtnAction btnAction) {
    // Without a button or a close cross, nothing could stop the modal loop, so the alert is
    // refused here.
    if (actionBtns.empty() && !showClose) {
        NSLog("alert without buttons and without close button not shown: nothing could close it");
        return;
    }
    // Created through make_shared, because setupUI and the click handlers rely on weak_from_this
    // and shared_from_this.
    auto alert = std::make_shared<CustomWindowAlert>();
    alert->title = std::move(title);
    alert->subtitle = std::move(subtitle);
    alert->showClose = showClose;
    alert->actionBtns = std::move(actionBtns);
    alert->btnAction = std::move(btnAction);
    // Asking for the window builds it through loadWindow and windowDidLoad, so the fields must be
    // set before this call.
    auto window = alert->window();
    if (!window) return;
    // Blocks until a click handler calls stopModal. The local alert keeps the controller alive
    // throughout.
    NSApplication::shared().runModalForWindow(*window);
    window->close();
}

std::shared_ptr<NSWindow> CustomWindowAlert::loadWindow() {
    // The 200-point height is provisional; fitWindowToContent replaces it once the content is laid
    // out.
    auto window = NSWindow::create(NSMakeRect(0, 0, kWidth, 200),
                                   NSWindowStyleMaskBorderless | NSWindowStyleMaskFullSizeContentView);
    NSView* content = window->contentView();

    closeBtn = new PLHoverButton;
    closeBtn->setBordered(false);
    closeBtn->setImage(NSImage::imageNamed("icon_alert_close"));
    closeBtn->setTranslatesAutoresizingMaskIntoConstraints(false);
    content->addSubview(closeBtn);

    auto* titleRow = new NSStackView;
    titleRow->setOrientation(NSUserInterfaceLayoutOrientation::Horizontal);
    titleRow->setAlignment(NSLayoutAttribute::CenterY);
    titleRow->setSpacing(8);
    titleRow->setTranslatesAutoresizingMaskIntoConstraints(false);
    content->addSubview(titleRow);
    titleIcon = new NSImageView;
    titleRow->addArrangedSubview(titleIcon);
    titleLabel = makeLabel(16, NSFontWeight::Medium, kWhite);
    titleRow->addArrangedSubview(titleLabel);

    subTitleLabel = makeLabel(14, NSFontWeight::Regular, kWhite.withAlphaComponent(0.7));
    subTitleLabel->setAlignment(NSTextAlignment::Center);
    // Gives the subtitle 272 points, the 320 width less both 24 margins, so long text wraps within
    // the margins.
    subTitleLabel->setPreferredMaxLayoutWidth(kWidth - 2 * kMargin);
    content->addSubview(subTitleLabel);

    actionBtnsGroup = new NSStackView;
    actionBtnsGroup->setOrientation(NSUserInterfaceLayoutOrientation::Horizontal);
    actionBtnsGroup->setAlignment(NSLayoutAttribute::CenterY);
    actionBtnsGroup->setSpacing(16);
    actionBtnsGroup->setTranslatesAutoresizingMaskIntoConstraints(false);
    content->addSubview(actionBtnsGroup);

    // From the top down: the close button is 20×20, inset 12 from the top-right corner. The title
    // row sits 32 below the top, centred. The subtitle follows 12 below the title with 24-point
    // side margins. The button row follows 24 below the subtitle, centred.
    NSLayoutConstraint::activateConstraints({
        closeBtn->topAnchor().constraintEqualToAnchor(content->topAnchor(), 12),
        closeBtn->trailingAnchor().constraintEqualToAnchor(content->trailingAnchor(), -12),
        closeBtn->widthAnchor().constraintEqualToConstant(20),
        closeBtn->heightAnchor().constraintEqualToConstant(20),
        titleRow->topAnchor().constraintEqualToAnchor(content->topAnchor(), 32),
        titleRow->centerXAnchor().constraintEqualToAnchor(content->centerXAnchor()),
        titleIcon->widthAnchor().constraintEqualToConstant(20),
        titleIcon->heightAnchor().constraintEqualToConstant(20),
        subTitleLabel->topAnchor().constraintEqualToAnchor(titleRow->bottomAnchor(), 12),
        subTitleLabel->leadingAnchor().constraintEqualToAnchor(content->leadingAnchor(), kMargin),
        subTitleLabel->trailingAnchor().constraintEqualToAnchor(content->trailingAnchor(), -kMargin),
        actionBtnsGroup->topAnchor().constraintEqualToAnchor(subTitleLabel->bottomAnchor(), 24),
        actionBtnsGroup->centerXAnchor().constraintEqualToAnchor(content->centerXAnchor()),
    });
    return window;
}

void CustomWindowAlert::windowDidLoad() {
    NSWindowController::windowDidLoad();
    setupUI();
}

void CustomWindowAlert::setupUI() {
    // Makes sure named images such as the caller's title icon can be found; repeated calls add
    // nothing.
    registerAppArtwork();
    auto window = this->window();
    window->setMovableByWindowBackground(true);
    // A clear window behind a layer with 20-point corners and masking leaves only the dark rounded
    // panel visible.
    window->setBackgroundColor(NSColor::clearColor());
    NSView* content = window->contentView();
    content->setWantsLayer(true);
    content->layer()->setBackgroundColor(NSColor(42 / 255.0, 53 / 255.0, 61 / 255.0, 1));
    content->layer()->setCornerRadius(20);
    content->layer()->setMasksToBounds(true);

    // A limit of zero lines lets a subtitle of any length wrap over as many lines as it needs.
    subTitleLabel->setMaximumNumberOfLines(0);

    closeBtn->normalBackColor = NSColor::clearColor();
    closeBtn->hoverBackColor = NSColor::clearColor();
    // Weak captures keep the button's callbacks from holding the controller alive. Once the
    // controller is released, a hover or click does nothing.
    closeBtn->hoverStateCallback = [weak = weak_from_this()](bool inside) {
        if (auto self = weak.lock()) self->updateCloseButtonHover(inside);
    };
    closeBtn->setAction([weak = weak_from_this()](NSButton&) {
        if (auto self = weak.lock()) self->closeBtnAction();
    });

    switch (title.kind) {
        case TitleStyle::Kind::iconTitle:
            titleIcon->setImage(NSImage::imageNamed(title.icon));
            titleLabel->setStringValue(title.title);
            break;
        case TitleStyle::Kind::text:
            titleIcon->setHiddenView(true);
            titleLabel->setStringValue(title.title);
            break;
        case TitleStyle::Kind::hidden:
            titleIcon->setHiddenView(true);
            titleLabel->setHiddenView(true);
            break;
    }
    subTitleLabel->setStringValue(subtitle);
    closeBtn->setHiddenView(!showClose);

    const NSColor white = NSColor::whiteColor();
    for (std::size_t i = 0; i < actionBtns.size(); ++i) {
        const ActionBtnStyle& style = actionBtns[i];
        PLHoverButton* button = nullptr;
        switch (style.kind) {
            case ActionBtnStyle::Kind::confirm:
                // Confirm: translucent green background with green text and no border. Hover only
                // raises the background to half-opaque green.
                button = makeActionButton(style.text, kAlertGreen.withAlphaComponent(0.38), kAlertGreen,
                                          std::nullopt, std::nullopt, kAlertGreen.withAlphaComponent(0.5),
                                          std::nullopt);
                break;
            case ActionBtnStyle::Kind::normal:
                // Normal: a faint white fill, 80% white text and a thin white border. Hover turns
                // the border and the text green.
                button = makeActionButton(style.text, white.withAlphaComponent(0.06),
                                          white.withAlphaComponent(0.8), white.withAlphaComponent(0.12),
                                          kAlertGreen.withAlphaComponent(0.3), std::nullopt, kAlertGreen);
                break;
            case ActionBtnStyle::Kind::custom:
                // Custom: the caller's three colours with no hover change, since every hover value
                // falls back to its normal value.
                button = makeActionButton(style.text, style.bgColor, style.textColor, style.borderColor,
                                          std::nullopt, std::nullopt, std::nullopt);
                break;
        }
        // The tag encodes the button's position. The third button gets 1002, and a click on it
        // reports index 2.
        button->setTag(actionBtnTag + long(i));
        button->setAction([weak = weak_from_this()](NSButton& sender) {
            if (auto self = weak.lock()) self->actionBtnClickWithBtn(sender);
        });
        actionBtnsGroup->addArrangedSubview(button);
        NSLayoutConstraint::activateConstraints({
            button->widthAnchor().constraintEqualToConstant(104),
            button->heightAnchor().constraintEqualToConstant(32),
        });
    }
    // Runs after the buttons are added, because the window's height is measured from the button
    // row.
    fitWindowToContent();
}

// The window is as high as its content, and centred.
void CustomWindowAlert::fitWindowToContent() {
    auto window = this->window();
    NSView* content = window->contentView();
    // Layout must happen first so the button row's frame is current before it is read.
    content->setNeedsLayout();
    content->layoutSubtreeIfNeeded();
    // The height is the row's maxY plus the 24-point margin; a maxY of 156 gives a 180-point
    // window.
    double height = actionBtnsGroup->frame().maxY() + kMargin;
    window->setFrame(NSRect{window->frame().origin, {kWidth, height}}, true);
    window->center();
    // The resize changes the content view's size, so constraints pinned to it are laid out again.
    content->layoutSubtreeIfNeeded();
}

void CustomWindowAlert::actionBtnClickWithBtn(NSButton& sender) {
    long index = sender.tag() - actionBtnTag;
    // The controller may be released by the action; keep it until the loop has stopped.
    auto keep = shared_from_this();
    // The caller's action runs while the modal loop is still active, before the window closes.
    if (btnAction) btnAction(index);
    close();
    NSApplication::shared().stopModal();
}

void CustomWindowAlert::closeBtnAction() {
    auto keep = shared_from_this();
    // Closing through the cross stops the loop without calling btnAction, so the caller gets no
    // index.
    close();
    NSApplication::shared().stopModal();
}

void CustomWindowAlert::updateCloseButtonHover(bool inside) {
    if (closeBtn) closeBtn->setAlphaValue(inside ? 0.5 : 1.0);
}

PLHoverButton* CustomWindowAlert::makeActionButton(const std::string& title, NSColor bgColor,
                                                   NSColor textColor, std::optional<NSColor> borderColor,
                                                   std::optional<NSColor> hoverBorderColor,
                                                   std::optional<NSColor> hoverBgColor,
                                                   std::optional<NSColor> hoverTextColor) {
    // Sets the hover button's normal and hover values, so its mouse tracking can swap them later.
    // Each hover value missing from the arguments falls back to its normal value.
    auto* button = new PLHoverButton;  // owned by the button row it is added to
    button->setBordered(false);
    button->setFont(NSFont::systemFontOfSize(12));
    button->setTitle(title);
    setTitleColor(button, textColor);
    button->normalTitleColor = textColor;
    button->setWantsLayer(true);
    // A radius of 16, half the 32-point height, gives the button fully rounded ends.
    button->layer()->setCornerRadius(16);
    button->layer()->setMasksToBounds(true);
    button->layer()->setBackgroundColor(bgColor);
    button->normalBackColor = bgColor;
    button->hoverBackColor = hoverBgColor.value_or(bgColor);
    button->hoverTitleColor = hoverTextColor.value_or(textColor);
    // The border width and both border colours are set only when a border colour is given.
    if (borderColor) {
        button->layer()->setBorderWidth(1);
        button->layer()->setBorderColor(*borderColor);
        button->normalBoardColor = *borderColor;
        button->hoverBoardColor = hoverBorderColor.value_or(*borderColor);
    }
    // The 104×32 frame matches the size constraints added in setupUI.
    button->setFrame(NSMakeRect(0, 0, 104, 32));
    return button;
}

}  // namespace hxapp
