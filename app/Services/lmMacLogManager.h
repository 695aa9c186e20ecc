#pragma once
// The application's log manager: sets the logging module up for the app (its private container,
// 20 MiB files, the app's log type), empties the logs of earlier runs, holds the request-capture
// switch, and uploads the two logs to the log service or collects them for export.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace hxapp {

class HXHttpRequestManager;

enum class HXMacLogType { vpn, normal };

class LMMacLogManager {
public:
    static constexpr const char* kGroupIdentifier = "group.ZX9R4PLM2V.com.corvane.lumoraMobile";
    // Settings (user defaults).
    static constexpr const char* kContainerPathKey = "kLMLogContainerPath";
    static constexpr const char* kLogServiceURLKey = "kLMLogServiceBaseURL";
    static constexpr const char* kDefaultLogServiceURL = "https://log.lumora.example";
    static constexpr const char* kUploadPath = "/api/log-processing-service/v1/client/all_log/action/upload";
    static constexpr const char* kNothingText = "暂无日志";
    static constexpr const char* kSucceededText = "上传成功";
    static constexpr const char* kFailedText = "上传失败";

    using Completion = std::function<void(bool success, const std::string& message)>;

    // Main thread for everything but recordingLog. The first call sets the logging module up.
    static LMMacLogManager& shared();
    // <data home>/hxaccel/<group>, unless the setting names another.
    static std::string containerPath();

    std::atomic<bool> recordingLog{false};

    // The files the texts were read from (may be empty): only those are removed after a
    // successful upload of their kind; after a failed one the kind's log goes on in its file.
    void uploadLogs(const std::string& normalLog, const std::string& vpnLog, Completion completion,
                    const std::string& normalFile = {}, const std::string& vpnFile = {});
    // Adds the VPN log; `vpnFileRead` names the file it came from.
    void collectLogs(
        const std::string& normalLog,
        const std::function<void(const std::string& normalLog, const std::string& vpnLog)>& completion,
        std::string* vpnFileRead = nullptr);
    void uploadLogFile(bool isNormal, const std::string* data, Completion completion);

private:
    LMMacLogManager();
    HXHttpRequestManager& client();
    std::unique_ptr<HXHttpRequestManager> m_client;
};

}  // namespace hxapp
