#pragma once
// The console: the status card with the connect switch and the chosen node, the tabs or the list
// header, the line list, the empty state and the cover. Its logic lives in ConsoleController; this
// class builds the views and draws what the controller tells it.

#include <QPointer>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/Main/Home/ViewControllers/consoleController.h"
#include "app/Main/Home/ViewControllers/consoleViews.h"
#include "app/Utils/Common/viewController.h"

namespace appkit {
class NSButton;
class NSImageView;
class NSScrollView;
class NSStackView;
class NSTextField;
}  // namespace appkit

namespace hxapp {

class LMAccSwitchView;
class LMEditPopView;

class ConsoleViewController : public ViewController, public ConsoleDisplay {
public:
    static constexpr double kTopBarHeight = 44.0;

    // The shared acceleration manager and the standard defaults.
    ConsoleViewController();
    ~ConsoleViewController() override;
    explicit ConsoleViewController(std::shared_ptr<ConsoleController> controller);

    std::shared_ptr<ConsoleController> controller;

    appkit::NSImageView* statusCardBgImageView = nullptr;
    appkit::NSScrollView* scrollView = nullptr;
    FlippedView* contentView = nullptr;
    appkit::NSImageView* headerBgImageView = nullptr;
    appkit::NSView* statusCard = nullptr;
    appkit::NSTextField* statusLabel = nullptr;
    appkit::NSTextField* statusValueLabel = nullptr;
    appkit::NSImageView* statusSpinnerView = nullptr;
    LMAccSwitchView* toggleSwitch = nullptr;
    appkit::NSTextField* configRowLabel = nullptr;
    appkit::NSImageView* configFlagImageView = nullptr;
    appkit::NSTextField* configIPLabel = nullptr;
    appkit::NSView* tabContainer = nullptr;
    appkit::NSButton* dedicatedTabBtn = nullptr;
    appkit::NSButton* networkTabBtn = nullptr;
    appkit::NSView* tabUnderline = nullptr;
    appkit::NSTextField* sectionTitleLabel = nullptr;
    appkit::NSTextField* sectionSubtitleLabel = nullptr;
    appkit::NSButton* refreshButton = nullptr;
    appkit::NSView* listContainer = nullptr;
    // The rows, top to bottom, with 16 above and below (none in the empty state).
    appkit::NSView* listStack = nullptr;
    appkit::NSView* noDataView = nullptr;
    // The main screen reads it to refuse leaving while a connection is being made.
    QPointer<BlockingView> coverView;
    QPointer<LMEditPopView> editPopView;

    bool isConnected() const { return controller && controller->isConnected; }

    // ConsoleDisplay.
    void updateStatusCard(EAcceleratorStatus status) override;
    void startStatusSpinner() override;
    void setCoverShown(bool shown) override;
    void setSwitchOpen(bool open) override;
    void renderLineList() override;
    void showConfigRow(const std::string& address, const std::string& flagURL) override;
    void showNoData() override;
    void hideNoData() override;
    void updateTabAppearance() override;
    void startRefreshAnimation() override;
    void stopRefreshAnimation() override;
    void toast(const std::string& text) override;
    void hudError(const std::string& text) override;
    void hudSuccess(const std::string& text) override;
    void hudLoading(const std::string& text) override;
    void hudHide() override;

    void showRemarkEditor(const RemarkTarget& target);

protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;

private:
    void setupScrollView();
    void setupHeaderBackground();
    void setupStatusCard();
    void setupTabBar();
    void setupListHeader();
    void setupListArea();
    void setupCoverView();
    TappableView* makeLineRow(const LMLineModel& line);
    TappableView* makeNodeRow(const LMAccNode& node, bool isSelected, bool isConnected, bool network);
    void layoutDocument();
    double listInset_ = 16;
    std::vector<std::pair<appkit::NSView*, double>> rows_;  // each row and its side inset
};

}  // namespace hxapp
