/*
 * Drives the console screen: loads the dedicated lines or network nodes for the current tab, keeps
 * the chosen node (also written to user defaults) and pushes every state change to `display` when
 * one is attached. Turning the switch on runs a chain of requests (account detail, global config,
 * traffic line, split flow, up node) that fills vpnConfig step by step and finally hands the built
 * config to the accelerator. Each step's callback carries the attempt token and stops when
 * attemptLive rejects it. The accelerator reports back through accStatusChanged, which sets
 * switch, card and cover and submits the try report. Every async callback holds a weak pointer, so
 * a destroyed controller ignores late answers.
 */
#include "app/Main/Home/ViewControllers/consoleController.h"

#include <QJsonObject>
#include <charconv>

#include "app/Services/Api/lmCommonTool.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/Models/lmAccGlobalConfig.h"
#include "app/Services/Models/lmAccOtherInfo.h"
#include "app/Services/Models/lmAccUpNode.h"
#include "app/Services/Models/lmSplitFlow.h"
#include "app/Services/lmAccConfigManager.h"
#include "app/Services/lmDataUploadManager.h"
#include "app/Services/stringCco.h"
#include "platform/appkit/clock.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsUserDefaults.h"

namespace hxapp {

using appkit::MainQueue;
namespace {

// Forwards each ConsoleAccelerator call to an AcceleratorProcessManager held by reference, so that
// manager must outlive this adapter; the default constructor passes the shared one.
class ManagerAccelerator : public ConsoleAccelerator {
public:
    explicit ManagerAccelerator(AcceleratorProcessManager& m) : m_(m) {}
    EAcceleratorStatus status() const override { return m_.status; }
    bool isUserStop() const override { return m_.isUserStop; }
    void addDelegate(const std::shared_ptr<AcceleratorProcessManagerDelegate>& d) override {
        m_.addDelegate(d);
    }
    void setAccingGameId(std::int64_t id) override { m_.accingGameId = id; }
    void beginAttempt() override { m_.beginAttempt(); }
    void connect(std::function<void()> success) override { m_.connect(std::move(success)); }
    void startAcceleration(nlohmann::json config, nlohmann::json cn2) override {
        m_.startAcceleration(std::move(config), std::move(cn2));
    }
    void stopAcceleration(bool isUserStop) override { m_.stopAcceleration(isUserStop); }

private:
    AcceleratorProcessManager& m_;
};

// Returns true on the first non-null node whose id matches and stores it in `found`; when nothing
// matches `found` is left as it was.
bool hasNodeWithId(const LMLineModel& line, const std::string& id, LMAccNodePtr& found) {
    for (const auto& node : line.nodeList)
        if (node && node->id == id) {
            found = node;
            return true;
        }
    return false;
}

std::vector<std::string> texts(const std::vector<std::string>& v) {
    return v;
}

}  // namespace

std::shared_ptr<ConsoleAccelerator> ConsoleAccelerator::manager(AcceleratorProcessManager& m) {
    return std::make_shared<ManagerAccelerator>(m);
}

// `user` reads LMUserManager's userInfo on each call, so a later login or logout is seen by every
// step that asks for it.
ConsoleController::ConsoleController(std::shared_ptr<ConsoleAccelerator> accelerator,
                                     appkit::NSUserDefaults& defaults)
    : user([] { return LMUserManager::shared().userInfo; }),
      accelerator_(std::move(accelerator)),
      defaults_(defaults) {}

ConsoleController::ConsoleController()
    : ConsoleController(ConsoleAccelerator::manager(AcceleratorProcessManager::shared()),
                        appkit::NSUserDefaults::standardUserDefaults()) {}

// An account is enterprise when agent_uid is at least 1; with no user, or no `user` function, it
// is not.
bool ConsoleController::isEnterprise() const {
    auto u = user ? user() : std::nullopt;
    return u && u->agent_uid >= 1;
}

// ---- what the views show ----

void ConsoleController::showCard(EAcceleratorStatus status) {
    // The switch can be used only in the settled states on and off; the spinner is started only
    // for connecting.
    card = status;
    switchEnabled = status == EAcceleratorStatus::off || status == EAcceleratorStatus::on;
    if (display) display->updateStatusCard(status);
    if (status == EAcceleratorStatus::connecting && display) display->startStatusSpinner();
}

void ConsoleController::setCover(bool shown) {
    coverShown = shown;
    if (display) display->setCoverShown(shown);
}

void ConsoleController::setSwitch(bool open) {
    // Returns early on an unchanged value, so the display is told only about real changes.
    if (switchOpen == open) return;
    switchOpen = open;
    if (display) display->setSwitchOpen(open);
}

void ConsoleController::showNoData() {
    noDataShown = true;
    if (display) display->showNoData();
}

void ConsoleController::hideNoData() {
    noDataShown = false;
    if (display) display->hideNoData();
}

void ConsoleController::render() {
    if (display) display->renderLineList();
}

// ---- lists ----

void ConsoleController::bindAccelerationState() {
    // Clearing the in-memory choice makes restoreDedicatedSelection fall back to the id remembered
    // in defaults.
    chooseLineModel.reset();
    accelerator_->addDelegate(shared_from_this());
    bool on = accelerator_->status() == EAcceleratorStatus::on;
    isConnected = on;
    setSwitch(on);
    showCard(on ? EAcceleratorStatus::on : EAcceleratorStatus::off);
    setCover(on);
    loadInitialTab();
}

void ConsoleController::loadInitialTab() {
    if (isEnterprise()) {
        QJsonValue stored = defaults_.objectForKey(kSelectedTabIndex);
        // A stored 1 means the network tab; anything else, including nothing stored, gives
        // dedicated. Non-enterprise accounts always get dedicated without reading the stored
        // value.
        currentTabType = stored.toInteger(0) == 1 ? LMTabType::network : LMTabType::dedicated;
        if (display) display->updateTabAppearance();
        if (currentTabType == LMTabType::network) return requestNetworkLines(true, false);
    } else {
        currentTabType = LMTabType::dedicated;
    }
    requestDedicatedLines(true, false);
}

void ConsoleController::requestDedicatedLines(bool isInitialLoad, bool isRefresh) {
    requestLines(false, isInitialLoad, isRefresh);
}

void ConsoleController::requestNetworkLines(bool isInitialLoad, bool isRefresh) {
    requestLines(true, isInitialLoad, isRefresh);
}

void ConsoleController::requestLines(bool network, bool isInitialLoad, bool isRefresh) {
    // The start time is kept so that stopRefresh can hold the animation for at least
    // kRefreshMinimumSeconds.
    if (isRefresh) {
        refreshing = true;
        animationStartTime_ = appkit::Clock::now();
        if (display) display->startRefreshAnimation();
    }
    std::weak_ptr<ConsoleController> weak = weak_from_this();
    LMHttpRequestManager::shared().send(
        HXHttpRequestManager::kMethodGet, network ? kNetworkLinesPath : kDedicatedLinesPath,
        QJsonObject{{"client_type", qint64(LMAccConfigManager::kClientType)}}, std::nullopt, 0,
        [weak, network, isInitialLoad, isRefresh](const HXIOSHttpResponse& response) {
            auto self = weak.lock();
            if (!self) return;
            // Failures go to the handler of the tab the request was made for; both handlers stop
            // the refresh animation.
            if (!response.success) {
                return network ? self->networkLinesFailed(response) : self->dedicatedLinesFailed(response);
            }
            // A missing result object reaches the parser as a null value.
            QJsonValue result = response.result ? QJsonValue(*response.result) : QJsonValue();
            if (network) {
                self->lineGroupDatas = parseNetworkNodes(result);
                self->applyNetworkLines(isInitialLoad, isRefresh);
            } else {
                self->lineDatas = parseDedicatedLines(result);
                self->applyDedicatedLines(isInitialLoad, isRefresh);
            }
        });
}

void ConsoleController::applyDedicatedLines(bool isInitialLoad, bool isRefresh) {
    stopRefresh();
    // With an empty list no selection is restored, so the previous chooseLineModel is left
    // unchanged.
    if (lineDatas.empty()) {
        if (isRefresh && display) display->hudHide();
        showNoData();
        return;
    }
    restoreDedicatedSelection(isInitialLoad);
    rebuildDedicatedDisplayItems();
    hideNoData();
    render();
    updateConfigRow();
    if (isRefresh && display) display->hudSuccess(kRefreshedText);
}

void ConsoleController::applyNetworkLines(bool isInitialLoad, bool isRefresh) {
    stopRefresh();
    // Unlike the dedicated tab, an empty network list also clears the chosen node so the config
    // row shows no line.
    if (lineGroupDatas.empty()) {
        if (isRefresh && display) display->hudHide();
        chooseGroupNode.reset();
        showNoData();
        updateConfigRow();
        return;
    }
    restoreNetworkSelection(isInitialLoad);
    hideNoData();
    render();
    updateConfigRow();
    if (isRefresh && display) display->hudSuccess(kRefreshedText);
}

void ConsoleController::dedicatedLinesFailed(const HXIOSHttpResponse& response) {
    stopRefresh();
    if (display) {
        display->hudHide();
        // Shows the server's error message when there is one, otherwise the fixed
        // kLinesFailedText.
        display->toast(response.error ? response.error->msg : std::string(kLinesFailedText));
    }
    showNoData();
}

void ConsoleController::networkLinesFailed(const HXIOSHttpResponse& response) {
    // Reuses the dedicated failure handling, then also drops the network choice and refreshes the
    // config row.
    dedicatedLinesFailed(response);
    chooseGroupNode.reset();
    showNoData();
    updateConfigRow();
}

// Flattens the lines for the list: each line is followed by its nodes only while it is unfolded.
// Lines A (unfolded, nodes A1, A2) and B (folded) give A, A1, A2, B.
void ConsoleController::rebuildDedicatedDisplayItems() {
    std::vector<ConsoleDisplayItem> items;
    for (const auto& line : lineDatas) {
        items.push_back({ConsoleDisplayItem::Kind::line, line, nullptr});
        if (!line.isUnfold) continue;
        for (const auto& node : line.nodeList) items.push_back({ConsoleDisplayItem::Kind::node, line, node});
    }
    dedicatedDisplayItems = std::move(items);
}

// Keeps a copy of the line narrowed to this single node and writes the node id under both the
// dedicated and the upload key.
void ConsoleController::selectDedicatedPair(const LMLineModel& line, const LMAccNodePtr& node) {
    LMLineModel chosen = line;
    chosen.nodeList = {node};
    chooseLineModel = std::move(chosen);
    defaults_.setObject(QString::fromStdString(node->id), kLastAccDedicatedLine);
    defaults_.setObject(QString::fromStdString(node->id), LMDataUploadManager::kLastChooseLineNodeID);
}

// Looks for the current choice's node first, then the remembered id. A found pair is taken unless
// this is the initial load and its node is "invalid". Otherwise, while not accelerating, the first
// line with nodes whose own status is not "invalid" wins. The invalid pair is used only as a last
// resort.
void ConsoleController::restoreDedicatedSelection(bool isInitialLoad) {
    std::string remembered = defaults_.stringForKey(kLastAccDedicatedLine).value_or("");
    const LMLineModel* pairLine = nullptr;
    LMAccNodePtr pairNode;
    auto findPair = [&](const std::string& id) {
        for (const auto& line : lineDatas)
            if (hasNodeWithId(line, id, pairNode)) {
                pairLine = &line;
                return;
            }
    };
    if (chooseLineModel && !chooseLineModel->nodeList.empty() && chooseLineModel->nodeList.front())
        findPair(chooseLineModel->nodeList.front()->id);
    if (!pairLine && !remembered.empty()) findPair(remembered);

    std::optional<std::pair<LMLineModel, LMAccNodePtr>> candidate;
    if (pairLine) {
        // Example: on a refresh an "invalid" node is still kept; on the initial load it is kept
        // only if no usable line exists or the accelerator is on.
        if (!isInitialLoad || pairNode->status != "invalid") return selectDedicatedPair(*pairLine, pairNode);
        candidate.emplace(*pairLine, pairNode);
    }
    if (accelerator_->status() != EAcceleratorStatus::on) {
        for (const auto& line : lineDatas)
            if (!line.nodeList.empty() && line.status != "invalid")
                return selectDedicatedPair(line, line.nodeList.front());
    }
    if (candidate) selectDedicatedPair(candidate->first, candidate->second);
}

void ConsoleController::selectGroupNode(const LMAccNodePtr& node) {
    defaults_.setObject(QString::fromStdString(node->id), kLastAccGroupNode);
    defaults_.setObject(QString::fromStdString(node->id), LMDataUploadManager::kLastChooseLineNodeID);
    chooseGroupNode = node;
}

// Picks the network node by the same order: current choice, then remembered id, then, when not
// accelerating, the first node not marked "invalid".
void ConsoleController::restoreNetworkSelection(bool isInitialLoad) {
    std::string remembered = defaults_.stringForKey(kLastAccGroupNode).value_or("");
    auto findNode = [&](const std::string& id) -> LMAccNodePtr {
        for (const auto& node : lineGroupDatas)
            if (node && node->id == id) return node;
        return nullptr;
    };
    LMAccNodePtr found;
    if (chooseGroupNode) found = findNode(chooseGroupNode->id);
    if (!found && !remembered.empty()) found = findNode(remembered);
    LMAccNodePtr candidate;
    if (found) {
        if (!isInitialLoad || found->status != "invalid") return selectGroupNode(found);
        candidate = found;
    }
    // While accelerating, the selection never moves to another node; with nothing found it stays
    // as it was.
    if (accelerator_->status() == EAcceleratorStatus::on) {
        if (candidate) selectGroupNode(candidate);
        return;
    }
    for (const auto& node : lineGroupDatas)
        if (node && node->status != "invalid") return selectGroupNode(node);
    // When every node is "invalid", the first one is chosen anyway.
    if (!lineGroupDatas.empty() && lineGroupDatas.front()) selectGroupNode(lineGroupDatas.front());
}

void ConsoleController::selectDedicatedLine(const LMLineModel& line) {
    // Unlike selectDedicatedPair, this keeps the line with all of its nodes; the id remembered is
    // its first node's.
    chooseLineModel = line;
    if (!line.nodeList.empty() && line.nodeList.front()) {
        const std::string& id = line.nodeList.front()->id;
        defaults_.setObject(QString::fromStdString(id), kLastAccDedicatedLine);
        defaults_.setObject(QString::fromStdString(id), LMDataUploadManager::kLastChooseLineNodeID);
    }
    rebuildDedicatedDisplayItems();
    render();
    updateConfigRow();
}

// A null node changes nothing; otherwise the line is narrowed to that one node before being
// selected.
void ConsoleController::selectDedicatedNode(const LMLineModel& parentLine, const LMAccNodePtr& node) {
    if (!node) return;
    LMLineModel chosen = parentLine;
    chosen.nodeList = {node};
    selectDedicatedLine(chosen);
}

void ConsoleController::selectNetworkNode(const LMAccNodePtr& node) {
    chooseGroupNode = node;
    // Only the upload key is written here; kLastAccGroupNode is written only by selectGroupNode
    // during restores.
    if (node)
        defaults_.setObject(QString::fromStdString(node->id), LMDataUploadManager::kLastChooseLineNodeID);
    render();
    updateConfigRow();
}

void ConsoleController::selectNetworkNodeAt(std::size_t index) {
    if (index >= lineGroupDatas.size()) return;
    selectNetworkNode(lineGroupDatas[index]);
}

// Toggles only the first line with this id; an unknown id just rebuilds and redraws.
void ConsoleController::toggleLineUnfold(const std::string& lineId) {
    for (auto& line : lineDatas)
        if (line.id == lineId) {
            line.isUnfold = !line.isUnfold;
            break;
        }
    rebuildDedicatedDisplayItems();
    render();
}

void ConsoleController::updateConfigRow() {
    std::string address;
    std::string flag;
    // The network tab shows the group node's IP and icon; the dedicated tab shows its first node's
    // IP with the line's icon. An empty IP shows kNoLineText.
    if (currentTabType == LMTabType::network) {
        if (chooseGroupNode) {
            address = chooseGroupNode->publicIp;
            flag = chooseGroupNode->imgicon;
        }
    } else if (chooseLineModel && !chooseLineModel->nodeList.empty() && chooseLineModel->nodeList.front()) {
        address = chooseLineModel->nodeList.front()->publicIp;
        flag = chooseLineModel->imgIcon;
    }
    configIPText = address.empty() ? std::string(kNoLineText) : address;
    configFlagURL = flag;
    if (display) display->showConfigRow(configIPText, configFlagURL);
}

void ConsoleController::switchTab(LMTabType tab) {
    // While the cover is shown the tab cannot change, so the chosen node stays the one being
    // connected.
    if (coverShown) {
        if (display) display->toast(kDisconnectFirstText);
        return;
    }
    currentTabType = tab;
    // Stores the tab's integer value; loadInitialTab reads a stored 1 as the network tab.
    defaults_.setObject(static_cast<int>(tab), kSelectedTabIndex);
    if (display) display->updateTabAppearance();
    if (tab == LMTabType::network)
        requestNetworkLines(true, false);
    else
        requestDedicatedLines(true, false);
}

void ConsoleController::onDedicatedTap() {
    if (currentTabType == LMTabType::network) switchTab(LMTabType::dedicated);
}

void ConsoleController::onNetworkTap() {
    if (currentTabType == LMTabType::dedicated) switchTab(LMTabType::network);
}

void ConsoleController::onRefresh() {
    // Drops taps while a refresh is in flight, so two requests never overlap.
    if (refreshing) return;  // the button is disabled while it turns
    if (display) display->hudLoading(kRefreshingText);
    if (currentTabType == LMTabType::network)
        requestNetworkLines(false, true);
    else
        requestDedicatedLines(false, true);
}

void ConsoleController::coverTapped() {
    if (display) display->toast(kDisconnectFirstText);
}

void ConsoleController::stopRefresh() {
    // Keeps the animation up for at least kRefreshMinimumSeconds: with a 1 s minimum and an answer
    // after 0.3 s, the stop runs 0.7 s later on the main queue. Without a start time (no refresh)
    // it stops at once.
    if (animationStartTime_) {
        double elapsed = appkit::Clock::now() - *animationStartTime_;
        if (elapsed < kRefreshMinimumSeconds) {
            std::weak_ptr<ConsoleController> weak = weak_from_this();
            MainQueue::after(kRefreshMinimumSeconds - elapsed, [weak] {
                if (auto self = weak.lock()) self->doStopRefresh();
            });
            return;
        }
    }
    doStopRefresh();
}

void ConsoleController::doStopRefresh() {
    refreshing = false;
    animationStartTime_.reset();
    if (display) display->stopRefreshAnimation();
}

// On the dedicated tab this is the first node of the chosen line, which is the tapped node after
// selectDedicatedNode or a restore.
LMAccNodePtr ConsoleController::chosenNode() const {
    if (currentTabType == LMTabType::network) return chooseGroupNode;
    if (chooseLineModel && !chooseLineModel->nodeList.empty()) return chooseLineModel->nodeList.front();
    return nullptr;
}

// ---- the switch and the connect sequence ----

void ConsoleController::toggleAcceleration() {
    accelerator_->addDelegate(shared_from_this());
    // Any status other than on, including connecting or disconnecting, starts a new connect.
    if (accelerator_->status() != EAcceleratorStatus::on) {
        showCard(EAcceleratorStatus::connecting);
        setCover(true);
        beginConnect();
    } else {
        showCard(EAcceleratorStatus::disconnecting);
        setCover(true);
        accelerator_->stopAcceleration(true);
    }
}

void ConsoleController::beginConnect() {
    // The attempt is owed its report from the click on, so that a click with nothing chosen is
    // reported too.
    LMDataUploadManager::beginConnect();
    LMAccNodePtr node = chosenNode();
    // -1 is the code reported when no node is chosen.
    if (!node) return connectFailed(-1);
    // From the click on: during the wait below an earlier run's status must not end this attempt.
    accelerator_->beginAttempt();
    // vpnConfig is rebuilt for each attempt from the current user, and the steps below fill it in.
    vpnConfig = LMAccConfigManager::makeDefaultVPNConfig(user ? user() : std::nullopt);
    accelerator_->addDelegate(shared_from_this());
    accelerator_->setAccingGameId(LMAccConfigManager::kAppNo);
    // Each attempt gets a fresh number from the counter; callbacks carry it so that only this
    // attempt's answers go on.
    std::uint64_t token = liveAttempt_ = ++attempts_;
    std::weak_ptr<ConsoleController> weak = weak_from_this();
    // Waits kConnectDelaySeconds, then continues only if the controller still exists and
    // attemptLive still accepts the token.
    MainQueue::after(kConnectDelaySeconds, [weak, node, token] {
        auto self = weak.lock();
        if (!self || !self->attemptLive(token)) return;
        self->runConnectSequence(node);
    });
}

void ConsoleController::runConnectSequence(const LMAccNodePtr& node) {
    // Called without beginConnect (liveAttempt_ 0), it starts a token of its own.
    if (liveAttempt_ == 0) liveAttempt_ = ++attempts_;
    std::uint64_t token = liveAttempt_;
    std::weak_ptr<ConsoleController> weak = weak_from_this();
    accelerator_->connect([weak, node, token] {
        auto self = weak.lock();
        if (self && self->attemptLive(token)) self->stepAccDetail(node, token);
    });
}

void ConsoleController::stepAccDetail(const LMAccNodePtr& node, std::uint64_t token) {
    std::weak_ptr<ConsoleController> weak = weak_from_this();
    // No model or a game_acct_permission of 0 fails with 4222; accDetailInfo is stored before the
    // permission check.
    LMAccConfigManager::requestAccDetail([weak, node, token](bool, std::optional<LMAccDetailModel> model) {
        auto self = weak.lock();
        if (!self || !self->attemptLive(token)) return;
        if (!model) return self->connectFailed(4222);
        self->accDetailInfo = *model;
        if (model->game_acct_permission == 0) return self->connectFailed(4222);
        self->applyAccDetail(*model, node->id);
        self->stepGlobalConfig(node, token);
    });
}

void ConsoleController::stepGlobalConfig(const LMAccNodePtr& node, std::uint64_t token) {
    std::weak_ptr<ConsoleController> weak = weak_from_this();
    // The global config and the traffic line are optional: a missing answer skips applying it and
    // the chain continues.
    LMAccConfigManager::requestGlobalConfig([weak, node, token](std::optional<LMAccGlobalConfig> model) {
        auto self = weak.lock();
        if (!self || !self->attemptLive(token)) return;
        if (model) self->applyGlobalConfig(*model);
        self->stepTrafficLine(node, token);
    });
}

void ConsoleController::stepTrafficLine(const LMAccNodePtr& node, std::uint64_t token) {
    std::weak_ptr<ConsoleController> weak = weak_from_this();
    LMAccConfigManager::requestTrafficLine([weak, node, token](std::optional<LMAccOtherInfo> model) {
        auto self = weak.lock();
        if (!self || !self->attemptLive(token)) return;
        if (model) self->applyTrafficLine(*model, node->id);
        self->stepSplitFlow(node, token);
    });
}

void ConsoleController::stepSplitFlow(const LMAccNodePtr& node, std::uint64_t token) {
    std::weak_ptr<ConsoleController> weak = weak_from_this();
    LMAccConfigManager::requestSplitFlow([weak, node, token](std::optional<LMSplitFlow> model) {
        auto self = weak.lock();
        if (!self || !self->attemptLive(token)) return;
        // A missing split flow fails with 4271 and an empty one with 4270; the up-node step below
        // also uses 4270.
        if (!model) return self->connectFailed(4271);
        if (model->split_flow.empty()) return self->connectFailed(4270);
        self->applyDivertConfig(*model);
        self->stepUpNode(node, token);
    });
}

void ConsoleController::stepUpNode(const LMAccNodePtr& node, std::uint64_t token) {
    std::weak_ptr<ConsoleController> weak = weak_from_this();
    bool isNetwork = currentTabType == LMTabType::network;
    LMAccConfigManager::requestUpNodes(node->id, isNetwork, [weak, token](std::optional<LMAccUpNode> model) {
        auto self = weak.lock();
        if (!self || !self->attemptLive(token)) return;
        if (!model) return self->connectFailed(4270);
        self->applyUpNode(*model);
        // Without vpnConfig the attempt ends and a failed report is sent without touching the HUD,
        // switch or card.
        if (!self->vpnConfig) {
            self->endAttempt();
            LMDataUploadManager::submitTryReport(false, -1, kConfigBrokenText, std::nullopt,
                                                 self->currentTabType == LMTabType::network);
            return;
        }
        // The outcome of the start comes back through accStatusChanged.
        auto [config, cn2] = LMAccConfigManager::buildHelperConfig(*self->vpnConfig);
        self->accelerator_->startAcceleration(std::move(config), std::move(cn2));
    });
}

void ConsoleController::connectFailed(std::int64_t code) {
    endAttempt();
    // Code 0 gives the generic text; any other code gives the prefix followed by its digits, so
    // 4270 shows kFailedPrefix + "4270".
    std::string message = code != 0 ? kFailedPrefix + std::to_string(code) : std::string(kFailedGenericText);
    if (display) display->hudError(message);
    LMDataUploadManager::submitTryReport(
        false, code, message, vpnConfig ? std::optional<std::string>(vpnConfig->nodeIp) : std::nullopt,
        currentTabType == LMTabType::network);
    isConnected = false;
    setSwitch(false);
    showCard(EAcceleratorStatus::off);
    setCover(false);
}

// Account "abc" and node "12" give "abc-cn-12-1" on the network tab and "abc-shl-12-1" on the
// dedicated one; with no user the name starts at the dash.
std::string ConsoleController::userName(const std::string& nodeId) const {
    auto u = user ? user() : std::nullopt;
    return (u ? u->authAccount : std::string()) + (currentTabType == LMTabType::network ? "-cn-" : "-shl-") +
           nodeId + "-1";
}

void ConsoleController::applyAccDetail(const LMAccDetailModel& model, const std::string& nodeId) {
    // app_no is saved even when vpnConfig is absent.
    defaults_.setObject(qint64(model.app_no), LMDataUploadManager::kLastAccAppNo);
    if (!vpnConfig) return;
    HXVPNConfigInfo& c = *vpnConfig;
    // Only the first object group is used; without one the flags are "default" and zone id 16088.
    const LMAccelerateObjectGroup* group =
        model.accelerate_object_group.empty() ? nullptr : &model.accelerate_object_group.front();
    c.zoneFlag = group ? group->zone_flag : "default";
    c.zoneId = group ? group->accelerate_object_no : 16088;
    // Parses without exceptions: text that is not valid JSON, or not an object, becomes an empty
    // object, and hxproxy_game_config is taken only when it is an object.
    nlohmann::json custom = nlohmann::json::parse(model.custom_config, nullptr, false);
    if (!custom.is_object()) custom = nlohmann::json::object();
    auto gameConfig = custom.find("hxproxy_game_config");
    c.hxproxy_game_config =
        gameConfig != custom.end() && gameConfig->is_object() ? *gameConfig : nlohmann::json::object();
    c.gameArea = group ? group->split_flow_flag : "default";
    c.gameId = model.app_no;
    c.username = userName(nodeId);
}

void ConsoleController::applyGlobalConfig(const LMAccGlobalConfig& model) {
    if (!vpnConfig) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& attr : model.global_extra_attr)
        if (attr.key.rfind("NETCORE_", 0) == 0) list.push_back({{"key", attr.key}, {"value", attr.value}});
    vpnConfig->netCoreGlobalConfigInfo = std::move(list);
}

void ConsoleController::applyTrafficLine(const LMAccOtherInfo& model, const std::string& nodeId) {
    if (!vpnConfig) return;
    HXVPNConfigInfo& c = *vpnConfig;
    c.exclusive_node_list = model.five_tuple_config.exclusive_node_list;
    c.node_list = model.five_tuple_config.node_list;
    auto u = user ? user() : std::nullopt;
    // cn2Addrs and cn2DownloadAddrs are both filled from cn2_down_ip.
    nlohmann::json server = {{"cn2Addrs", texts(model.cn2_config.cn2_down_ip)},
                             {"bgpAddrs", texts(model.cn2_config.cn2_bgp_ip)},
                             {"cn2Check", 0},
                             {"cn2DnCheck", 0},
                             {"download_server_addr", ""},
                             {"cn2DownloadAddrs", texts(model.cn2_config.cn2_down_ip)},
                             {"password", u ? u->authPassword : std::string()},
                             {"portList", {8060, 8061, 8062, 8063, 8064, 8065, 8066, 8067, 8068, 8069}},
                             {"username", userName(nodeId)},
                             {"server_addr", ""}};
    c.cn2Info = {{"server", std::move(server)}};
}

nlohmann::json ConsoleController::divertDocument(const std::string& splitFlow, const std::string& key) {
    // A failed decryption or text that is not a JSON object gives an empty object, so divertInfo
    // is always an object.
    auto text = CCO::AES128DecryptNoPaddingKey(splitFlow, key);
    if (!text) return nlohmann::json::object();
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    return doc.is_object() ? doc : nlohmann::json::object();
}

void ConsoleController::applyDivertConfig(const LMSplitFlow& model) {
    if (!vpnConfig) return;
    vpnConfig->diverFileName = "divert_config.txt";
    vpnConfig->divertInfo = divertDocument(model.split_flow, LMAccConfigManager::splitFlowKey(defaults_));
}

void ConsoleController::applyUpNode(const LMAccUpNode& model) {
    if (!vpnConfig) return;
    HXVPNConfigInfo& c = *vpnConfig;
    c.total_up_rate_limit = model.up_limit;
    c.total_down_rate_limit = model.down_limit;
    const LMAccPath* first = model.path.empty() ? nullptr : &model.path.front();
    c.nodeIp = first ? first->ip : std::string();
    // Uses the first path's first UDP port, or 443 when there is no path or it lists no port.
    c.udping_port = first && !first->udp_port.empty() ? first->udp_port.front() : 443;
    // Builds the dictionary from a copy whose publicip is the first path's IP, or empty without a
    // path.
    LMAccUpNode changed = model;
    changed.publicip = first ? first->ip : std::string();
    c.multiLink = nlohmann::json::array({LMAccConfigManager::upNodeDictionary(changed)});
}

void ConsoleController::saveRemark(const std::string& text, bool isNode, std::int64_t id,
                                   std::function<void()> onSuccess) {
    // Node remarks send ip_id and line remarks line_id, posted as a JSON body (encoding 1).
    QJsonObject parameters{{isNode ? "ip_id" : "line_id", qint64(id)},
                           {"remark", QString::fromStdString(text)}};
    std::weak_ptr<ConsoleController> weak = weak_from_this();
    LMHttpRequestManager::shared().send(
        HXHttpRequestManager::kMethodPost, isNode ? kNodeRemarkPath : kLineRemarkPath, parameters,
        std::nullopt, 1, [weak, onSuccess = std::move(onSuccess)](const HXIOSHttpResponse& response) {
            auto self = weak.lock();
            // The toast needs a live controller, but onSuccess still runs after the controller is
            // gone.
            if (self && self->display)
                self->display->toast(response.success ? kRemarkSavedText : kRemarkFailedText);
            if (response.success && onSuccess) onSuccess();
        });
}

RemarkTarget ConsoleController::remarkTarget(const LMLineModel& line) {
    // A line's shown text is its remark, or its name when the remark is empty; an id that is not a
    // number becomes 0.
    return {false, decimalId(line.id), line.remark.empty() ? line.name : line.remark};
}

RemarkTarget ConsoleController::remarkTarget(const LMAccNode& node) {
    return {true, decimalId(node.id), node.remark};
}

// ---- status ----

void ConsoleController::accStatusChanged(EAcceleratorStatus status, std::optional<std::int64_t> code) {
    // Updates the switch, card and cover for each reported status; disconnecting changes nothing
    // here.
    switch (status) {
        case EAcceleratorStatus::off:
            isConnected = false;
            setSwitch(false);
            showCard(EAcceleratorStatus::off);
            setCover(false);
            render();
            // An off the user did not ask for counts as a failed attempt, with the reported code
            // or 0 (the generic text); a user stop just ends the attempt.
            if (!accelerator_->isUserStop())
                connectFailed(code.value_or(0));
            else
                endAttempt();
            break;
        case EAcceleratorStatus::on: {
            endAttempt();
            isConnected = true;
            setSwitch(true);
            showCard(EAcceleratorStatus::on);
            setCover(true);
            render();
            std::optional<std::string> nodeIp;
            if (vpnConfig) {
                nodeIp = vpnConfig->nodeIp;
                defaults_.setObject(QString::fromStdString(vpnConfig->nodeIp),
                                    LMDataUploadManager::kRecentAccNodeIP);
            }
            LMDataUploadManager::submitTryReport(true, 0, "", nodeIp, currentTabType == LMTabType::network);
            if (display) display->toast(kConnectedText);
            break;
        }
        // A connecting status from the accelerator shows the spinner card and the cover, as a
        // local click does.
        case EAcceleratorStatus::connecting:
            showCard(EAcceleratorStatus::connecting);
            setCover(true);
            break;
        case EAcceleratorStatus::disconnecting:
            break;
    }
}

// Resets the controls to off like a failed attempt, but shows no error and sends no report.
void ConsoleController::accAuthorizationCancelled() {
    endAttempt();
    isConnected = false;
    setSwitch(false);
    showCard(EAcceleratorStatus::off);
    setCover(false);
}

void ConsoleController::accDurationChanged(const std::string&) {}

// ---- pure rules ----

std::string ConsoleController::expiryText(const LMAccNode& node) {
    // Empty when the node is not expiring; otherwise the remaining days and the expiry time come
    // from expireAt.
    if (!isExpiring(node)) return {};
    double expiry = LMCommonTool::timeInterval(node.expireAt, "yyyy-MM-dd HH:mm:ss");
    return "有效期不足" + std::to_string(LMCommonTool::remainingDays(expiry)) + "天，到期时间：" +
           node.expireAt;
}

// Accepts an optional sign and then digits only; anything else, or a value outside int64, gives 0.
// "+7" → 7, "12a" → 0, "9223372036854775808" → 0, "-9223372036854775808" → INT64_MIN.
std::int64_t ConsoleController::decimalId(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        // INT64_MIN's magnitude is kMax + 1, which fits only in the unsigned value, so it is
        // returned directly rather than negated.
        if (magnitude > kMax + 1) return 0;
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    return magnitude > kMax ? 0 : static_cast<std::int64_t>(magnitude);
}

bool ConsoleController::isTap(double dx, double dy) {
    // A touch is a tap only when both offsets are strictly below kTapSlop in either direction.
    return std::abs(dx) < kTapSlop && std::abs(dy) < kTapSlop;
}

}  // namespace hxapp
