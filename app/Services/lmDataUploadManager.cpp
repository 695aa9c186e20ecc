/*
 * Builds and posts the two acceleration reports from the user, the device and values kept in
 * NSUserDefaults. beginConnect arms tryStart and records the start time. submitTryReport then
 * sends at most one attempt report per armed attempt and stores a quality start time, which the
 * later quality report subtracts to measure how long acceleration ran. Both reports go through
 * submit, which posts the body and, after a failure, schedules another post kRetryDelaySeconds
 * later until the retry count runs out.
 */
#include "app/Services/lmDataUploadManager.h"

#include <QString>
#include <chrono>
#include <cstdio>

#include "app/Services/Api/lmCommonTool.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/lmAccConfigManager.h"
#include "helper/objTools.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsUserDefaults.h"

namespace hxapp {

// Shared by all calls: beginConnect sets both, and submitTryReport clears the flag.
bool LMDataUploadManager::tryStart = false;
std::int64_t LMDataUploadManager::accTryStartTime = 0;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

std::string nodeIdText(appkit::NSUserDefaults& defaults) {
    return defaults.stringForKey(LMDataUploadManager::kLastChooseLineNodeID).value_or("");
}

// A decimal integer with an optional sign, nothing else.
std::optional<qint64> decimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // More than 18 digits is refused, so std::stoll cannot overflow. Examples: "0042" gives 42 and
    // "-7" gives -7, while "+" and "12a" give nothing.
    if (i == text.size() || text.size() - i > 18) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    return std::stoll(text);
}

std::string accountText(const std::string& nodeId, bool isNetwork) {
    const auto& user = LMUserManager::shared().userInfo;
    // Example: account "abc", node "12" and isNetwork false give "abc-shl-12-1". Without a user
    // the text starts with the separator.
    return (user ? user->authAccount : std::string()) + (isNetwork ? "-cn-" : "-shl-") + nodeId + "-1";
}

QJsonObject deviceInfo() {
    std::string serial = LMCommonTool::serialNumber().value_or("");
    // The serial number fills both "mac" and "sn", and the model fills both "device_model" and
    // "cpu".
    return {{"device_model", q(LMCommonTool::deviceModel())},
            {"mac", q(serial)},
            {"os", q(LMCommonTool::systemVersion())},
            {"cpu", q(LMCommonTool::deviceModel())},
            {"sn", q(serial)}};
}

QJsonObject speedMode() {
    return {{"mode_code", 4}, {"mode_name", "hxproxy"}};
}

std::int64_t intDefault(appkit::NSUserDefaults& defaults, const char* key) {
    QJsonValue v = defaults.objectForKey(key);
    // Only a stored number counts; a missing or text value gives 0.
    return v.isDouble() ? static_cast<std::int64_t>(v.toDouble()) : 0;
}

// The path, texts and body are captured by value so that a retry resends the same request.
void submit(const char* path, const char* okText, const char* failText, QJsonObject body, int retries) {
    LMHttpRequestManager::shared().send(
        HXHttpRequestManager::kMethodPost, path, body, std::nullopt, 1,
        [path, okText, failText, body, retries](const HXIOSHttpResponse& response) {
            if (response.success) {
                std::printf("%s\n", okText);
                std::fflush(stdout);
                return;
            }
            // Example with retries 2: the first failure schedules a send with 1, and that one's
            // failure schedules a send with 0, whose failure is only printed. That makes three
            // posts in all.
            if (retries >= 1)
                appkit::MainQueue::after(LMDataUploadManager::kRetryDelaySeconds,
                                         [path, okText, failText, body, retries] {
                                             submit(path, okText, failText, body, retries - 1);
                                         });
            // Printed after every failed post, including the ones followed by a retry.
            std::printf("%s%s\n", failText, response.error ? response.error->msg.c_str() : "");
            std::fflush(stdout);
        });
}

}  // namespace

std::int64_t LMDataUploadManager::nowMilliseconds() {
    // Wall-clock time since the epoch, converted through seconds as a double and truncated to
    // whole milliseconds.
    return static_cast<std::int64_t>(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() * 1000);
}

void LMDataUploadManager::beginConnect() {
    tryStart = true;
    accTryStartTime = nowMilliseconds();
}

QJsonObject LMDataUploadManager::tryReportBody(appkit::NSUserDefaults& defaults, bool isSuccess,
                                               std::int64_t code, const std::string& message,
                                               const std::optional<std::string>& nodeIp, bool isNetwork) {
    QJsonObject body;
    std::string nodeId = nodeIdText(defaults);
    body["game"] = 60;
    body["networking_way"] = q(helper::ObjTools::getNetTypeString());
    body["account"] = q(accountText(nodeId, isNetwork));
    // The node id is sent only when it is a plain decimal; otherwise the key is left out.
    if (auto id = decimal(nodeId)) body["line_node_id"] = *id;
    std::int64_t now = nowMilliseconds();
    // Saved here so that qualityReportBody can measure acceleration time from this report.
    defaults.setObject(static_cast<double>(now), kAccQualityStartTime);
    body["device_info"] = deviceInfo();
    body["error_detail"] = QJsonObject{{"error_code", static_cast<qint64>(code)}, {"error_msg", q(message)}};
    body["client_type"] = 60;
    body["client_version"] = q(LMCommonTool::appVersion());
    // May create and save the group id; qualityReportBody later only reads it.
    body["group_id"] = q(LMAccConfigManager::groupId(defaults));
    body["speed_mode"] = speedMode();
    body["is_success"] = isSuccess ? 1 : 0;
    body["client_to_frontnode"] = QJsonObject{{"ip", q(nodeIp.value_or(""))}};
    // Time since beginConnect; submitTryReport builds this body only after beginConnect has armed
    // the attempt.
    body["try_time"] = QJsonObject{{"try_time_millisecond", static_cast<qint64>(now - accTryStartTime)}};
    // Stored next to the start time, and both are flushed by the synchronize that follows.
    defaults.setObject(isNetwork, kDataUploadisNetWork);
    defaults.synchronize();
    return body;
}

QJsonObject LMDataUploadManager::qualityReportBody(appkit::NSUserDefaults& defaults, bool isNormal,
                                                   std::int64_t code, const std::string& reason,
                                                   bool isNetwork) {
    QJsonObject body;
    std::string nodeId = nodeIdText(defaults);
    // The game number is the stored last app number, or 0 when none is stored.
    body["game"] = static_cast<qint64>(intDefault(defaults, kLastAccAppNo));
    body["account"] = q(accountText(nodeId, isNetwork));
    if (auto id = decimal(nodeId)) body["line_node_id"] = *id;
    body["networking_way"] = q(helper::ObjTools::getNetTypeString());
    // A normal close is code 1 named NORMAL; any other close is code 2 named by the reason, which
    // is also the error message.
    body["close_way"] =
        QJsonObject{{"code", isNormal ? 1 : 2}, {"name", isNormal ? QString("NORMAL") : q(reason)}};
    body["error_detail"] = QJsonObject{{"error_code", static_cast<qint64>(code)}, {"error_msg", q(reason)}};
    body["client_to_frontnode"] =
        QJsonObject{{"ip", q(defaults.stringForKey(kRecentAccNodeIP).value_or(""))}};
    body["device_info"] = deviceInfo();
    body["client_type"] = 60;
    body["client_version"] = q(LMCommonTool::appVersion());
    // Read without being created, so it is empty until an attempt report or a helper config has
    // made an id.
    body["group_id"] = q(defaults.stringForKey(LMAccConfigManager::kGroupIdKey).value_or(""));
    body["speed_mode"] = speedMode();
    body["acct_time"] =
        QJsonObject{{"acct_time_millisecond",
                     static_cast<qint64>(nowMilliseconds() - intDefault(defaults, kAccQualityStartTime))}};
    return body;
}

void LMDataUploadManager::submitTryReport(bool isSuccess, std::int64_t code, const std::string& message,
                                          const std::optional<std::string>& nodeIp, bool isNetwork) {
    // The flag is cleared before sending, so a second call for the same attempt does nothing,
    // whatever the first outcome.
    if (!tryStart) return;
    tryStart = false;
    submitTryRequest(tryReportBody(appkit::NSUserDefaults::standardUserDefaults(), isSuccess, code, message,
                                   nodeIp, isNetwork),
                     2);
}

void LMDataUploadManager::submitQualityReport(bool isNormal, std::int64_t code, const std::string& reason,
                                              bool isNetwork) {
    // Not gated by any flag: every call sends a report.
    submitQualityRequest(
        qualityReportBody(appkit::NSUserDefaults::standardUserDefaults(), isNormal, code, reason, isNetwork),
        2);
}

void LMDataUploadManager::submitTryRequest(const QJsonObject& body, int retries) {
    submit(kTryReportPath, "加速尝试上报成功", "加速尝试上报失败 msg: ", body, retries);
}

void LMDataUploadManager::submitQualityRequest(const QJsonObject& body, int retries) {
    submit(kQualityReportPath, "加速质量上报成功", "加速质量上报失败 msg: ", body, retries);
}

}  // namespace hxapp
