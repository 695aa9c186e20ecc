/*
 * Builds the log configuration. It takes a caches directory from the environment, derives the
 * default database path under it and creates the logs folder there. It hands out the group
 * container path only after checking that it names an existing directory.
 */
#include "KRLog/Classes/krLogConfig.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace hxapp {

KRLogConfig::KRLogConfig(std::string normalLogSavePath, std::string groupIdentifier)
    : normalLogSavePath(std::move(normalLogSavePath)), groupIdentifier(std::move(groupIdentifier)) {}

std::string KRLogConfig::cachesDirectory() {
    // Only an absolute value counts. A relative or empty XDG_CACHE_HOME falls through to HOME, and
    // with neither set the result is empty.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::string(home) + "/.cache";
    return {};
}

std::shared_ptr<KRLogConfig> KRLogConfig::defaultConfig() {
    std::string caches = cachesDirectory();
    // With no caches directory, both the folder and the database path stay empty and nothing is
    // created.
    std::string logs = caches.empty() ? std::string() : caches + "/logs";
    if (!logs.empty()) createDirIfNotExist(logs);
    return std::make_shared<KRLogConfig>(logs.empty() ? std::string() : logs + "/normalLog.sqlite", "");
}

void KRLogConfig::createDirIfNotExist(const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    // symlink_status does not follow links, so a link already at the path counts as present and is
    // left alone. Errors from both calls are swallowed through ec.
    if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return;
    std::filesystem::create_directories(dir, ec);
}

std::string KRLogConfig::containerDirectory() const {
    if (groupContainerPath.empty() || groupContainerPath.front() != '/') return {};
    struct stat st {};
    // A path that cannot be stat'ed, or that names a file rather than a directory, is treated like
    // an unset one.
    if (::stat(groupContainerPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return groupContainerPath;
}

}  // namespace hxapp
