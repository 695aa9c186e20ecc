/*
 * Sets up the logging library with a per-user container directory and uploads the normal and VPN
 * logs to the log service. The singleton's constructor prepares the container, configures
 * KRLogManager and removes old log files. uploadLogs sends each non-empty log as its own multipart
 * upload through an HTTP client made on first use, and joins both results into one completion. A
 * file that was sent successfully is deleted; a file that failed is resumed, so its text is kept
 * for another try.
 */
#include "app/Services/lmMacLogManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QJsonObject>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "KRLog/Classes/krLogManager.h"
#include "app/KRNetwork/hxHttpRequestManager.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "platform/appkit/nsLog.h"
#include "platform/appkit/nsUserDefaults.h"

namespace hxapp {

namespace {

constexpr int64_t kAppLogTypeNumber = 2;

// A stored empty text counts as unset, so the fallback is used.
std::string setting(const char* key, const std::string& fallback) {
    auto value = appkit::NSUserDefaults::standardUserDefaults().stringForKey(key);
    return value && !value->empty() ? *value : fallback;
}

// The container is private to the user: created 0700, and refused when someone else owns it.
bool prepareContainer(const std::string& path) {
    // Refuses an empty or relative path, and any path whose mkdir fails for a reason other than an
    // existing entry.
    if (path.empty() || path.front() != '/') return false;
    std::error_code ec;
    // Errors here are ignored; the mkdir below decides.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the directory is refused.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Also tightens an existing directory that had wider permissions.
    return ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

std::string LMMacLogManager::containerPath() {
    std::string base;
    // Example: HOME=/home/u with XDG_DATA_HOME unset gives /home/u/.local/share/hxaccel/ followed
    // by the group identifier. Relative or missing variables give an empty default, which
    // prepareContainer refuses unless a non-empty path is stored under kContainerPathKey.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        base = data;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        base = std::string(home) + "/.local/share";
    return setting(kContainerPathKey, base.empty() ? std::string() : base + "/hxaccel/" + kGroupIdentifier);
}

LMMacLogManager& LMMacLogManager::shared() {
    static LMMacLogManager manager;
    return manager;
}

LMMacLogManager::LMMacLogManager() {
    auto config = KRLogConfig::defaultConfig();
    config->groupIdentifier = kGroupIdentifier;
    config->fileSize = 20;
    std::string container = containerPath();
    // When preparation fails, groupContainerPath keeps the default config's value.
    if (prepareContainer(container))
        config->groupContainerPath = container;
    else
        appkit::NSLog("log: no private container at " + container + ": the VPN log is off");
    // Setup runs once with false before the log type is added and old logs are deleted, then again
    // with true.
    KRLogManager::setup(config, false);
    KRLogManager::addLogType(KRLogType(kAppLogTypeNumber, "应用层日志"));
    KRLogManager::deleteAllOldNormalLog();
    KRLogManager::deleteOldAllVpnLog();
    KRLogManager::setup(config, true);
}

HXHttpRequestManager& LMMacLogManager::client() {
    // Created on first use. The CA file setting is read on every call, so a change applies to the
    // next upload.
    if (!m_client) m_client = std::make_unique<HXHttpRequestManager>();
    HXHttpSettings settings = m_client->settings();
    settings.caFile = setting(LMHttpRequestManager::kCAFileKey, "");
    m_client->setSettings(settings);
    return *m_client;
}

void LMMacLogManager::uploadLogs(const std::string& normalLog, const std::string& vpnLog,
                                 Completion completion, const std::string& normalFile,
                                 const std::string& vpnFile) {
    // With nothing to send, the completion gets false and kNothingText and no request is made.
    if (normalLog.empty() && vpnLog.empty()) {
        if (completion) completion(false, kNothingText);
        return;
    }
    enum class Slot { pending, succeeded, failed };
    struct Uploads {
        // A kind with no log starts as succeeded, so settle waits only for the kinds actually
        // sent.
        Slot normal = Slot::succeeded;
        Slot vpn = Slot::succeeded;
        Completion completion;
    };
    // Shared by both callbacks, which keeps the state alive until the last of them runs.
    auto uploads = std::make_shared<Uploads>();
    uploads->completion = std::move(completion);
    if (!normalLog.empty()) uploads->normal = Slot::pending;
    if (!vpnLog.empty()) uploads->vpn = Slot::pending;
    auto settle = [uploads](bool isNormal, bool ok, const std::string& file) {
        // A failed kind's file is written on, so that the next upload or share reads it again.
        if (!file.empty()) {
            if (ok)
                KRLogManager::deleteLogFiles({file});
            else
                KRLogManager::resumeLog(!isNormal, file);
        }
        (isNormal ? uploads->normal : uploads->vpn) = ok ? Slot::succeeded : Slot::failed;
        // Example: if the normal log has succeeded and the VPN log is still pending, settle waits.
        // If the VPN log then fails, both is false and kFailedText is reported.
        if (uploads->normal == Slot::pending || uploads->vpn == Slot::pending) return;
        bool both = uploads->normal == Slot::succeeded && uploads->vpn == Slot::succeeded;
        // The completion is moved out so that it runs only once, even if settle is reached again.
        if (auto done = std::move(uploads->completion)) done(both, both ? "" : kFailedText);
    };
    // The files being sent are no longer written: later lines go to new files that stay.
    if (!normalLog.empty()) {
        if (!normalFile.empty()) KRLogManager::resetNewNormalLog();
        uploadLogFile(true, &normalLog,
                      [settle, normalFile](bool ok, const std::string&) { settle(true, ok, normalFile); });
    }
    if (!vpnLog.empty()) {
        if (!vpnFile.empty()) KRLogManager::resetNewVpnLog(nullptr);
        uploadLogFile(false, &vpnLog,
                      [settle, vpnFile](bool ok, const std::string&) { settle(false, ok, vpnFile); });
    }
}

void LMMacLogManager::collectLogs(
    const std::string& normalLog,
    const std::function<void(const std::string& normalLog, const std::string& vpnLog)>& completion,
    std::string* vpnFileRead) {
    std::string vpnLog;
    KRLogManager::getVpnLog([&](const std::string& text) { vpnLog = text; }, vpnFileRead);
    // After the read, so that the completion may use the file's name.
    if (completion) completion(normalLog, vpnLog);
}

void LMMacLogManager::uploadLogFile(bool isNormal, const std::string* data, Completion completion) {
    const auto& user = LMUserManager::shared().userInfo;
    std::string phone = user ? user->phone : "";
    std::string uid = user ? user->uid : "";
    // Example: phone 138, uid 7 and a VPN log give "138_7_" plus the time text plus "_vpn.log".
    // Without a user, both the phone and uid parts are empty.
    std::string fileName = phone + "_" + uid + "_" + KRLogManager::timeText(std::time(nullptr)) + "_" +
                           (isNormal ? "normal" : "vpn") + ".log";
    HXHttpRequestManager::Headers headers{{"User-Agent", LMHttpRequestManager::userAgent()}};
    // The credential header is sent only for a user with a non-empty uid.
    if (user && !user->uid.empty()) headers["Login-Credential"] = user->login_credential;
    QJsonObject parameters{{"log_type", isNormal ? "application" : "basic"}, {"encrypted", 1}};
    std::optional<HXHttpFilePart> file;
    // A null data pointer sends the parameters with no file part.
    if (data) file = HXHttpFilePart{"file", fileName, "text/plain", *data};
    // Trailing slashes are then removed so that appending kUploadPath does not double them.
    std::string base = setting(kLogServiceURLKey, kDefaultLogServiceURL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Success is any 2xx answer: the body is not read.
    client().upload(base + kUploadPath, parameters, headers, std::move(file),
                    [completion = std::move(completion)](const HXIOSHttpResponse& response) {
                        auto raw = response.response;
                        bool ok =
                            raw && raw->transportCode == 0 && raw->statusCode >= 200 && raw->statusCode < 300;
                        if (completion) completion(ok, ok ? kSucceededText : kFailedText);
                    });
}

}  // namespace hxapp
