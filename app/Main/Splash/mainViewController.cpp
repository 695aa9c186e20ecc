/*
 * Lays out the main screen as a content area above a 64 point tab bar. Both child controllers are
 * added once, their views pinned to fill the content area and hidden; selectTab then shows one and
 * hides the other. The bar reports clicks through onTabSelected, and selectTab may refuse and
 * restore the bar's mark through markSelection. The controller keeps its own selectedIndex apart
 * from the bar's.
 */
#include "app/Main/Splash/mainViewController.h"

#include "app/Utils/Common/lmToastView.h"
#include "app/Utils/Common/nsViewControllerBackground.h"

namespace hxapp {

using namespace appkit;

NSView* MainViewController::loadView() {
    return new NSView(NSMakeRect(0, 0, 375, 812));
}

void MainViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupBackgroundColor(this);
    NSView* v = view();

    contentAreaView = new NSView;
    contentAreaView->setWantsLayer(true);
    contentAreaView->setTranslatesAutoresizingMaskIntoConstraints(false);
    v->addSubview(contentAreaView);

    bottomTabBar = new BottomTabBarView(allMainItemTypes());
    // With no shared_ptr owning this controller the weak pointer is empty and tab clicks do
    // nothing.
    std::weak_ptr<MainViewController> weak = weak_from_this();
    bottomTabBar->onTabSelected = [weak](long index) {
        if (auto self = weak.lock()) self->selectTab(index);
    };
    bottomTabBar->setTranslatesAutoresizingMaskIntoConstraints(false);
    v->addSubview(bottomTabBar);
    NSLayoutConstraint::activateConstraints({
        bottomTabBar->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor()),
        bottomTabBar->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor()),
        bottomTabBar->bottomAnchor().constraintEqualToAnchor(v->bottomAnchor()),
        bottomTabBar->heightAnchor().constraintEqualToConstant(64),
        contentAreaView->leadingAnchor().constraintEqualToAnchor(v->leadingAnchor()),
        contentAreaView->trailingAnchor().constraintEqualToAnchor(v->trailingAnchor()),
        contentAreaView->topAnchor().constraintEqualToAnchor(v->topAnchor()),
        contentAreaView->bottomAnchor().constraintEqualToAnchor(bottomTabBar->topAnchor()),
    });

    consoleVC = std::make_shared<ConsoleViewController>();
    mineVC = std::make_shared<MineViewController>();
    // Console first, then the personal centre; each view stays hidden until selectTab shows it.
    for (const std::shared_ptr<NSViewController>& child :
         {std::static_pointer_cast<NSViewController>(consoleVC),
          std::static_pointer_cast<NSViewController>(mineVC)}) {
        addChildViewController(child);
        NSView* childView = child->view();
        childView->setTranslatesAutoresizingMaskIntoConstraints(false);
        contentAreaView->addSubview(childView);
        NSLayoutConstraint::activateConstraints({
            childView->leadingAnchor().constraintEqualToAnchor(contentAreaView->leadingAnchor()),
            childView->trailingAnchor().constraintEqualToAnchor(contentAreaView->trailingAnchor()),
            childView->topAnchor().constraintEqualToAnchor(contentAreaView->topAnchor()),
            childView->bottomAnchor().constraintEqualToAnchor(contentAreaView->bottomAnchor()),
        });
        childView->setHiddenView(true);
    }
    // selectedIndex starts at -1, so this first call passes the equality check, sets it to 0 and
    // shows the console.
    selectTab(long(MainItemType::console));
}

// Same marking loop as the bar's selectItem but without calling onTabSelected, so restoring a mark
// does not re-enter selectTab.
void MainViewController::markSelection(long index) {
    bottomTabBar->selectedIndex = index;
    for (std::size_t k = 0; k < bottomTabBar->tabItemViews.size(); ++k) {
        bottomTabBar->tabItemViews[k]->isSelected = long(k) == index;
        bottomTabBar->tabItemViews[k]->updateAppearance();
    }
}

// Example: on the console (0) with its cover showing and not connected, a click on the personal
// centre (1) has already marked item 1; this shows the toast for 2 seconds and marks 0 again,
// leaving the console visible.
void MainViewController::selectTab(long index) {
    if (index == long(MainItemType::mine) && consoleVC && consoleVC->coverView &&
        !consoleVC->coverView->isHiddenView() && !consoleVC->isConnected()) {
        LMToastView::show(kConnectingText, std::nullopt, NSColor::whiteColor(), nullptr, 2.0);
        markSelection(selectedIndex);
        return;
    }
    // Repeated clicks on the current tab change nothing; the bar has already marked it.
    if (index == selectedIndex) return;
    selectedIndex = index;
    markSelection(index);
    consoleVC->view()->setHiddenView(index != long(MainItemType::console));
    mineVC->view()->setHiddenView(index != long(MainItemType::mine));
}

}  // namespace hxapp
