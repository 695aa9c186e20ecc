#pragma once
// The back-end configuration every request shares: the headers (User-Agent with the device identity,
// the language, the signed-in user's credential), the interceptor for expired sign-ins and 400
// answers, and the request log. Callers reach the networking module through `shared().requestManager`
// or `send`, which also writes the log entry.

#include <QJsonObject>
#include <memory>
#include <optional>
#include <string>

#include "app/KRNetwork/hxHttpRequestManager.h"

namespace hxapp {

class LMHttpRequestManager {
public:
    // User defaults: the back end's base URL (scheme and host) and an optional CA file for it.
    static constexpr char kBaseURLKey[] = "kLMBackendBaseURL";
    static constexpr char kCAFileKey[] = "kLMBackendCAFile";
    static constexpr char kDefaultBaseURL[] = "https://api.lumora.example";

    static constexpr char kDeviceCodeKey[] = "deviceCode";
    static constexpr char kExpiredSignInText[] = "当前登录已过期，请重新登录";
    static constexpr char kRequestFailedText[] = "请求失败";
    static constexpr char kUnknownErrorText[] = "未知错误";
    static constexpr int kAppLogType = 2;

    // Main thread only, like everything here.
    static LMHttpRequestManager& shared();

    std::shared_ptr<HXHttpRequestManager> requestManager;

    // Base URL + path.
    static std::string url(const std::string& path);
    // Reads the CA file setting again.
    void reloadSettings();

    // The request operation with the log wrapper around the completion.
    void send(int method, const std::string& path, const std::optional<QJsonObject>& parameters,
              const std::optional<HXHttpRequestManager::Headers>& extraHeaders, int encoding,
              HXHttpRequestManager::Completion completion);

    static HXHttpRequestManager::Headers requestHeaders();
    static std::optional<HXIOSHttpResponse> handleResponseError(
        long status, const std::optional<QJsonValue>& body,
        const std::shared_ptr<const HXHttpRawResponse>& raw);
    static void logResponse(const HXIOSHttpResponse& response, const std::string& url,
                            const std::optional<QJsonObject>& parameters,
                            const HXHttpRequestManager::Completion& completion);
    // The entry logResponse writes; secrets ("password", "auth_password", "login_credential", "token")
    // are masked at any depth.
    static std::string logEntry(const HXIOSHttpResponse& response, const std::string& url,
                                const std::optional<QJsonObject>& parameters);

    static std::string userAgent();
    static std::optional<std::string> platformUUID();
    static std::string deviceCode();
    // The first of the application's localisations that the user prefers.
    static std::optional<std::string> preferredLocalization();

private:
    LMHttpRequestManager();
};

}  // namespace hxapp
