#pragma once
// Where the log files and the record database lie, and how large a log file grows.

#include <cstdint>
#include <memory>
#include <string>

namespace hxapp {

class KRLogConfig {
public:
    KRLogConfig(std::string normalLogSavePath, std::string groupIdentifier);

    // A new configuration on every call; creates <caches>/logs on the way.
    static std::shared_ptr<KRLogConfig> defaultConfig();
    static void createDirIfNotExist(const std::string& dir);
    // The user's caches directory ($XDG_CACHE_HOME, else ~/.cache); empty when neither is known.
    static std::string cachesDirectory();

    std::string normalLogSavePath;
    std::string vpnLogSavePath;  // empty: <container>/logs/vpnLog.sqlite
    std::string groupIdentifier;
    // The app's private container for the VPN logs, the record database and the reading-flag channel.
    // Empty or missing: VPN logging and the record database stay off.
    std::string groupContainerPath;
    int64_t fileSize = 3;  // MiB

    // The container when it exists as a directory, else empty.
    std::string containerDirectory() const;
};

class KRLogType {
public:
    KRLogType(int64_t type, std::string name) : type(type), name(std::move(name)) {}
    int64_t type;
    std::string name;
};

// Passes the messages of one log context to a file logger and drops the others.
class KRLogFileFormatter {
public:
    int64_t context = 0;
    bool accepts(int64_t messageContext) const { return messageContext == context; }
};

}  // namespace hxapp
