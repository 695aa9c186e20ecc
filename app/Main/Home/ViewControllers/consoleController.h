#pragma once
// The console's logic without views: the two line lists and their selection (restored across
// launches), the tabs, the configuration row, the connect sequence from a click on the switch to the
// helper's start, and the reactions to the acceleration status. The console's views implement
// ConsoleDisplay and draw what it is told; everything runs on the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Services/Models/lmAccDetailModel.h"
#include "app/Services/Models/lmLineModel.h"
#include "app/Services/Models/lmUserInfoModel.h"
#include "app/Services/acceleratorProcessManager.h"
#include "app/Services/hxVpnConfigInfo.h"

namespace appkit {
class NSUserDefaults;
}

namespace hxapp {

struct HXIOSHttpResponse;
struct LMAccGlobalConfig;
struct LMAccOtherInfo;
struct LMAccUpNode;
struct LMSplitFlow;

enum class LMTabType { dedicated = 0, network = 1 };

// One row of the dedicated tab: a line, or one of its nodes (with the whole line it belongs to).
struct ConsoleDisplayItem {
    enum class Kind { line, node } kind = Kind::line;
    LMLineModel line;
    LMAccNodePtr node;
};

// What a remark edit saves: a node's (ip_id) or a line's (line_id) remark.
struct RemarkTarget {
    bool isNode = false;
    std::int64_t id = 0;
    std::string startText;
};

// The views' side. Each call draws one thing; the controller holds the state.
class ConsoleDisplay {
public:
    virtual ~ConsoleDisplay() = default;
    virtual void updateStatusCard(EAcceleratorStatus) {}
    virtual void startStatusSpinner() {}
    virtual void setCoverShown(bool) {}
    // The switch moves to `open` with its animation.
    virtual void setSwitchOpen(bool) {}
    virtual void renderLineList() {}
    // The address text ("未选择线路" when none) and the flag picture's URL (empty: no flag).
    virtual void showConfigRow(const std::string&, const std::string&) {}
    virtual void showNoData() {}
    virtual void hideNoData() {}
    virtual void updateTabAppearance() {}
    virtual void startRefreshAnimation() {}
    virtual void stopRefreshAnimation() {}
    virtual void toast(const std::string&) {}
    virtual void hudError(const std::string&) {}
    virtual void hudSuccess(const std::string&) {}
    virtual void hudLoading(const std::string&) {}
    virtual void hudHide() {}
};

// The acceleration manager as the console uses it; tests put a recording one in its place.
class ConsoleAccelerator {
public:
    virtual ~ConsoleAccelerator() = default;
    virtual EAcceleratorStatus status() const = 0;
    virtual bool isUserStop() const = 0;
    virtual void addDelegate(const std::shared_ptr<AcceleratorProcessManagerDelegate>& delegate) = 0;
    virtual void setAccingGameId(std::int64_t id) = 0;
    // The click's attempt begins: no earlier run may complete or end it.
    virtual void beginAttempt() {}
    virtual void connect(std::function<void()> success) = 0;
    virtual void startAcceleration(nlohmann::json config, nlohmann::json cn2) = 0;
    virtual void stopAcceleration(bool isUserStop) = 0;
    // The shared manager.
    static std::shared_ptr<ConsoleAccelerator> manager(AcceleratorProcessManager& manager);
};

class ConsoleController : public AcceleratorProcessManagerDelegate,
                          public std::enable_shared_from_this<ConsoleController> {
public:
    static constexpr char kSelectedTabIndex[] = "kLMSelectedTabIndex";
    static constexpr char kLastAccDedicatedLine[] = "kLMLastAccDedicatedLine";
    static constexpr char kLastAccGroupNode[] = "kLMLastAccGroupNode";
    static constexpr char kDedicatedLinesPath[] = "/api/accelerate-bff/v2/acct/lines";
    static constexpr char kNetworkLinesPath[] = "/api/accelerate-bff/v1/acct/corp_network/lines";
    static constexpr char kLineRemarkPath[] = "/api/accelerate-bff/v1/acct/line/remark";
    static constexpr char kNodeRemarkPath[] = "/api/accelerate-bff/v1/acct/out_ip/remark";
    static constexpr char kNoLineText[] = "未选择线路";
    static constexpr char kDisconnectFirstText[] = "请先断开连接后重试";
    static constexpr char kLinesFailedText[] = "获取线路失败";
    static constexpr char kRefreshingText[] = "刷新中";
    static constexpr char kRefreshedText[] = "刷新成功";
    static constexpr char kConnectedText[] = "连接成功";
    static constexpr char kFailedPrefix[] = "连接失败，错误:";
    static constexpr char kFailedGenericText[] = "连接失败，请稍后再试，如有问题请咨询Lumora客服";
    static constexpr char kConfigBrokenText[] = "加速配置异常";
    static constexpr char kRemarkSavedText[] = "修改成功";
    static constexpr char kRemarkFailedText[] = "修改失败";
    static constexpr double kConnectDelaySeconds = 3.0;
    static constexpr double kRefreshMinimumSeconds = 1.0;
    static constexpr double kTapSlop = 5.0;

    ConsoleController(std::shared_ptr<ConsoleAccelerator> accelerator, appkit::NSUserDefaults& defaults);
    // The shared manager and the standard defaults.
    ConsoleController();

    ConsoleDisplay* display = nullptr;
    // The signed-in user; by default the user manager's.
    std::function<std::optional<LMUserInfoModel>()> user;

    // State (main queue).
    std::optional<HXVPNConfigInfo> vpnConfig;
    std::optional<LMAccDetailModel> accDetailInfo;
    std::vector<LMLineModel> lineDatas;
    std::optional<LMLineModel> chooseLineModel;
    std::vector<LMAccNodePtr> lineGroupDatas;
    LMAccNodePtr chooseGroupNode;
    LMTabType currentTabType = LMTabType::dedicated;
    std::vector<ConsoleDisplayItem> dedicatedDisplayItems;
    bool isConnected = false;
    // What the views show.
    EAcceleratorStatus card = EAcceleratorStatus::off;
    bool coverShown = false;
    bool switchOpen = false;
    bool switchEnabled = true;
    bool noDataShown = false;
    bool refreshing = false;
    std::string configIPText = kNoLineText;
    std::string configFlagURL;

    bool isEnterprise() const;

    // Lists, tabs, selection.
    void bindAccelerationState();
    void loadInitialTab();
    void requestDedicatedLines(bool isInitialLoad, bool isRefresh);
    void requestNetworkLines(bool isInitialLoad, bool isRefresh);
    void applyDedicatedLines(bool isInitialLoad, bool isRefresh);
    void applyNetworkLines(bool isInitialLoad, bool isRefresh);
    void dedicatedLinesFailed(const HXIOSHttpResponse& response);
    void networkLinesFailed(const HXIOSHttpResponse& response);
    void rebuildDedicatedDisplayItems();
    void restoreDedicatedSelection(bool isInitialLoad);
    void restoreNetworkSelection(bool isInitialLoad);
    void selectDedicatedLine(const LMLineModel& line);
    void selectNetworkNode(const LMAccNodePtr& node);
    // A network row's tap: a position that is no longer in the list does nothing.
    void selectNetworkNodeAt(std::size_t index);
    // A line row's tap: the first line with that id folds or unfolds.
    void toggleLineUnfold(const std::string& lineId);
    // A dedicated node row's tap.
    void selectDedicatedNode(const LMLineModel& parentLine, const LMAccNodePtr& node);
    void updateConfigRow();
    void switchTab(LMTabType tab);
    void onDedicatedTap();
    void onNetworkTap();
    void onRefresh();
    // A click that the cover swallowed.
    void coverTapped();
    // The acceleration manager's status now.
    EAcceleratorStatus acceleratorStatus() const { return accelerator_->status(); }
    // The node an attempt would use now, if any.
    LMAccNodePtr chosenNode() const;

    // Switch, connect sequence, status.
    void toggleAcceleration();
    void beginConnect();
    void runConnectSequence(const LMAccNodePtr& node);
    void connectFailed(std::int64_t code);
    void applyAccDetail(const LMAccDetailModel& model, const std::string& nodeId);
    void applyGlobalConfig(const LMAccGlobalConfig& model);
    void applyTrafficLine(const LMAccOtherInfo& model, const std::string& nodeId);
    void applyUpNode(const LMAccUpNode& model);
    void applyDivertConfig(const LMSplitFlow& model);
    void saveRemark(const std::string& text, bool isNode, std::int64_t id, std::function<void()> onSuccess);
    // The remark editor's target for a line row or a dedicated node row.
    static RemarkTarget remarkTarget(const LMLineModel& line);
    static RemarkTarget remarkTarget(const LMAccNode& node);

    void accStatusChanged(EAcceleratorStatus status, std::optional<std::int64_t> code) override;
    void accAuthorizationCancelled() override;
    void accDurationChanged(const std::string& text) override;

    // Pure rules the rows use.
    // "有效期不足N天，到期时间：<expireAt>" for a node about to expire, else empty.
    static std::string expiryText(const LMAccNode& node);
    static bool isExpiring(const LMAccNode& node) { return node.status == "will_expired"; }
    // A decimal integer with an optional sign; anything else (or an overflow) is 0.
    static std::int64_t decimalId(const std::string& text);
    // A press and release that moved less than the slop on both axes.
    static bool isTap(double dx, double dy);
    // The divert document of a split-flow text: empty when it cannot be decoded or decrypted.
    static nlohmann::json divertDocument(const std::string& splitFlow, const std::string& key);

    // The attempt under way (0: none); steps of an ended attempt do nothing.
    std::uint64_t liveAttempt() const { return liveAttempt_; }

private:
    void showCard(EAcceleratorStatus status);
    void setCover(bool shown);
    void setSwitch(bool open);
    void stopRefresh();
    void doStopRefresh();
    void selectDedicatedPair(const LMLineModel& line, const LMAccNodePtr& node);
    void selectGroupNode(const LMAccNodePtr& node);
    void showNoData();
    void hideNoData();
    void render();
    std::string userName(const std::string& nodeId) const;
    bool attemptLive(std::uint64_t token) const { return token != 0 && token == liveAttempt_; }
    void endAttempt() { liveAttempt_ = 0; }
    void stepAccDetail(const LMAccNodePtr& node, std::uint64_t token);
    void stepGlobalConfig(const LMAccNodePtr& node, std::uint64_t token);
    void stepTrafficLine(const LMAccNodePtr& node, std::uint64_t token);
    void stepSplitFlow(const LMAccNodePtr& node, std::uint64_t token);
    void stepUpNode(const LMAccNodePtr& node, std::uint64_t token);
    void requestLines(bool network, bool isInitialLoad, bool isRefresh);

    std::shared_ptr<ConsoleAccelerator> accelerator_;
    appkit::NSUserDefaults& defaults_;
    std::optional<double> animationStartTime_;
    std::uint64_t attempts_ = 0;
    std::uint64_t liveAttempt_ = 0;
};

}  // namespace hxapp
