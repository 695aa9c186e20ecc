/*
 * Sets up one shared networking module for the back end. At construction it installs the header
 * provider, a provider of no common parameters and the response interceptor, and it loads the CA
 * file setting. Requests sent through send get the base URL put in front of their path. Their
 * completion is wrapped so that each answer is logged, with secret fields masked, before the
 * caller sees it. Headers come from the device identity, the system languages and the user held by
 * LMUserManager. A 401 answer signs that user out through LMLoginManager.
 */
#include "app/Services/Api/lmHttpRequestManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QUuid>

#include "KRLog/Classes/krLogManager.h"
#include "app/Services/Api/lmCommonTool.h"
#include "app/Services/Api/lmLoginManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/Models/jsonReader.h"
#include "app/Services/lmMacLogManager.h"
#include "app/Utils/Common/lmToastView.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsColor.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/deviceid/deviceId.h"
#include "platform/keychain/keychainStore.h"

namespace hxapp {

namespace {

// The application ships one localisation; macOS answers it whatever the user prefers.
constexpr const char* kAppLocalizations[] = {"zh-Hans"};

// The match is exact and case-sensitive, so a key such as "Password" is not masked.
bool isSecretKey(const QString& key) {
    return key == "password" || key == "auth_password" || key == "login_credential" || key == "token";
}

// Declared ahead because masked and maskedObject call each other to walk nested objects and
// arrays.
QJsonValue masked(const QJsonValue& value);

QJsonObject maskedObject(const QJsonObject& object) {
    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.insert(it.key(), isSecretKey(it.key()) ? QJsonValue("******") : masked(it.value()));
    return out;
}

QJsonValue masked(const QJsonValue& value) {
    if (value.isObject()) return maskedObject(value.toObject());
    if (value.isArray()) {
        QJsonArray out;
        // Arrays keep their length and order; only the objects inside them are masked.
        for (const QJsonValue& element : value.toArray()) out.append(masked(element));
        return out;
    }
    // Strings, numbers, booleans and null pass through unchanged. A value is hidden only when it
    // sits under one of the listed keys.
    return value;
}

std::string describe(const QJsonObject& object) {
    // Writes the masked copy as compact one-line JSON; the caller's object is left as it was.
    return QJsonDocument(maskedObject(object)).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

LMHttpRequestManager& LMHttpRequestManager::shared() {
    // A function-local static, built on the first call; its constructor reads the user defaults at
    // that point.
    static LMHttpRequestManager manager;
    return manager;
}

LMHttpRequestManager::LMHttpRequestManager() : requestManager(std::make_shared<HXHttpRequestManager>()) {
    reloadSettings();
    requestManager->setHeaderProvider(&LMHttpRequestManager::requestHeaders);
    // The provider gives no common parameters, so a request carries only its own.
    requestManager->setParametersProvider([] { return std::optional<QJsonObject>(); });
    requestManager->setResponseInterceptor(&LMHttpRequestManager::handleResponseError);
}

std::string LMHttpRequestManager::url(const std::string& path) {
    // A stored base URL overrides the default; a missing or empty value falls back to the default.
    std::string base = appkit::NSUserDefaults::standardUserDefaults().stringForKey(kBaseURLKey).value_or("");
    if (base.empty()) base = kDefaultBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

void LMHttpRequestManager::reloadSettings() {
    // The current settings are copied so that only caFile changes. A missing key sets it to empty.
    HXHttpSettings settings = requestManager->settings();
    settings.caFile = appkit::NSUserDefaults::standardUserDefaults().stringForKey(kCAFileKey).value_or("");
    requestManager->setSettings(settings);
}

void LMHttpRequestManager::send(int method, const std::string& path,
                                const std::optional<QJsonObject>& parameters,
                                const std::optional<HXHttpRequestManager::Headers>& extraHeaders,
                                int encoding, HXHttpRequestManager::Completion completion) {
    std::string full = url(path);
    // The full URL and the parameters are captured by value. The log entry can then name them when
    // the answer arrives, after this call has returned.
    requestManager->request(
        method, full, parameters, extraHeaders, encoding,
        [full, parameters, completion = std::move(completion)](const HXIOSHttpResponse& r) {
            logResponse(r, full, parameters, completion);
        });
}

HXHttpRequestManager::Headers LMHttpRequestManager::requestHeaders() {
    HXHttpRequestManager::Headers headers;
    headers["User-Agent"] = userAgent();
    headers["Client-Language"] = preferredLocalization().value_or("");
    const auto& user = LMUserManager::shared().userInfo;
    // The credential is sent only for a user with a non-empty uid, the same test
    // LMUserManager::isSignedIn uses. A cached record without a uid sends no credential.
    if (user && !user->uid.empty()) headers["Login-Credential"] = user->login_credential;
    return headers;
}

std::optional<HXIOSHttpResponse> LMHttpRequestManager::handleResponseError(
    long status, const std::optional<QJsonValue>& body, const std::shared_ptr<const HXHttpRawResponse>& raw) {
    if (status == 401) {
        // The logout replaces the window's content on the main queue, and the toast with it: queued
        // after that switch, the toast shows on the sign-in screen instead of vanishing at once.
        LMLoginManager::logout();
        appkit::MainQueue::async([] {
            LMToastView::show(kExpiredSignInText, std::nullopt, appkit::NSColor::whiteColor(), nullptr, 2.0);
        });
        return std::nullopt;
    }
    // A 400 with a body becomes an error response. It carries the server's "message" member, or
    // the generic failure text when that member is missing or empty, and keeps the raw response.
    if (status == 400 && body) {
        std::string message = json::text(*body, "message");
        if (message.empty()) message = kRequestFailedText;
        HXIOSHttpResponse response;
        response.error = HXIOSHttpError{400, message};
        response.response = raw;
        return response;
    }
    // Other statuses, and a 400 without a body, are not rewritten here.
    return std::nullopt;
}

std::string LMHttpRequestManager::logEntry(const HXIOSHttpResponse& response, const std::string& url,
                                           const std::optional<QJsonObject>& parameters) {
    // Absent parameters are written as "nil"; present ones are masked first.
    std::string entry = "url: " + url + ",\n parameters: " + (parameters ? describe(*parameters) : "nil");
    // On success the masked result object is logged. On failure the error message is logged, or
    // the unknown-error text when the response has no error.
    if (response.success) {
        entry +=
            ",\n response: " + (response.result ? describe(*response.result) : std::string("nil")) + ",\n";
    } else {
        entry +=
            ",\n error: " + (response.error ? response.error->msg : std::string(kUnknownErrorText)) + ",\n";
    }
    return entry;
}

void LMHttpRequestManager::logResponse(const HXIOSHttpResponse& response, const std::string& url,
                                       const std::optional<QJsonObject>& parameters,
                                       const HXHttpRequestManager::Completion& completion) {
    // Logging is checked for each answer. The completion runs either way, after any log entry is
    // written.
    if (LMMacLogManager::shared().recordingLog)
        KRLogManager::addNormal(kAppLogType, logEntry(response, url, parameters));
    if (completion) completion(response);
}

std::string LMHttpRequestManager::userAgent() {
    // The platform UUID is preferred. When it is missing or empty, the device code kept in the
    // keychain is used instead.
    std::string identity = platformUUID().value_or("");
    if (identity.empty()) identity = deviceCode();
    // Fields joined with '/': architecture, system name, system version or "version_unknown", the
    // store and application names, the application version, then the identity.
    return LMCommonTool::deviceModel() + "/" + "macOS" + "/" +
           LMCommonTool::productVersion().value_or("version_unknown") + "/App Store/Lumora-MAC/" +
           LMCommonTool::appVersion() + "/" + identity;
}

std::optional<std::string> LMHttpRequestManager::platformUUID() {
    return hxplatform::deviceid::platformUUID();
}

std::string LMHttpRequestManager::deviceCode() {
    auto& keychain = hxplatform::keychain::KeychainStore::standard();
    // A stored code that is empty counts as none and is replaced.
    if (auto code = keychain.get(kDeviceCodeKey); code && !code->empty()) return *code;
    // A new random UUID, in upper case and without braces.
    std::string code = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    // A failed write is not an error: the code is made again next time.
    keychain.set(kDeviceCodeKey, code);
    return code;
}

// The bundle's preferred localisation: the one the user's languages match best among those the
// application ships; with a single one, that one.
std::optional<std::string> LMHttpRequestManager::preferredLocalization() {
    // Languages are taken in the user's order, and the first whose primary subtag matches a
    // shipped localisation wins. For example, "zh-Hant-TW" matches "zh-Hans" through "zh".
    const QStringList preferred = QLocale::system().uiLanguages();
    for (const QString& language : preferred)
        for (const char* localization : kAppLocalizations)
            if (language.section('-', 0, 0).compare(QString(localization).section('-', 0, 0),
                                                    Qt::CaseInsensitive) == 0)
                return std::string(localization);
    // With no match the first shipped localisation is returned, so the result always holds a
    // value.
    return std::string(kAppLocalizations[0]);
}

}  // namespace hxapp
