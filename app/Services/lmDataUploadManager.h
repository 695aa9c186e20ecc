#pragma once
// The two reports to the acceleration back end: the attempt report (once per connect attempt) and the
// quality report (when an acceleration ends). Each is sent up to three times, 1.0 s apart; the outcome
// is only printed. Main thread only.

#include <QJsonObject>
#include <cstdint>
#include <optional>
#include <string>

namespace appkit {
class NSUserDefaults;
}

namespace hxapp {

class LMDataUploadManager {
public:
    static constexpr char kTryReportPath[] = "/api/accelerate-bff/v1/client/submit_try_acct";
    static constexpr char kQualityReportPath[] = "/api/accelerate-bff/v1/client/acct_quality";
    static constexpr char kLastChooseLineNodeID[] = "kLMLastChooseLineNodeID";
    static constexpr char kLastAccAppNo[] = "kLMLastAccAppNo";
    static constexpr char kAccQualityStartTime[] = "kAccQualityStartTime";
    static constexpr char kDataUploadisNetWork[] = "kDataUploadisNetWork";
    static constexpr char kRecentAccNodeIP[] = "kRecentAccNodeIP";
    static constexpr double kRetryDelaySeconds = 1.0;

    // An attempt report is owed for the current attempt.
    static bool tryStart;
    static std::int64_t accTryStartTime;

    // An attempt begins: one attempt report becomes due.
    static void beginConnect();

    static void submitTryReport(bool isSuccess, std::int64_t code, const std::string& message,
                                const std::optional<std::string>& nodeIp, bool isNetwork);
    static void submitQualityReport(bool isNormal, std::int64_t code, const std::string& reason,
                                    bool isNetwork);

    static void submitTryRequest(const QJsonObject& body, int retries);
    static void submitQualityRequest(const QJsonObject& body, int retries);

    // The bodies, built from the defaults given (the reports use the standard ones).
    static QJsonObject tryReportBody(appkit::NSUserDefaults& defaults, bool isSuccess, std::int64_t code,
                                     const std::string& message, const std::optional<std::string>& nodeIp,
                                     bool isNetwork);
    static QJsonObject qualityReportBody(appkit::NSUserDefaults& defaults, bool isNormal, std::int64_t code,
                                         const std::string& reason, bool isNetwork);

    static std::int64_t nowMilliseconds();
};

}  // namespace hxapp
