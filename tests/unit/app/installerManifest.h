// The installer's root-owned manifest as the application tests write it: the digest of the only file
// it installs, the tool's place, the units' folder and the service's socket; no unit to enable.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/Services/privilegedHelperManager.h"
#include "tests/support/command.h"

namespace hxtest {

inline std::string fileDigest(const std::string& path) {
    return runCommand({"sha256sum", path}).output.substr(0, 64);
}

inline void writeInstallerManifest(const hxapp::HelperPaths& paths, const std::string& unitDirectory,
                                   const std::string& digest) {
    nlohmann::json m = {{"sha256", digest},
                        {"tool", paths.toolPath},
                        {"unitDirectory", unitDirectory},
                        {"socketPath", paths.socketPath},
                        {"enable", nlohmann::json::array()},
                        {"disable", nlohmann::json::array()}};
    std::ofstream(paths.manifestPath) << m.dump();
    ::chmod(paths.manifestPath.c_str(), 0644);
}

}  // namespace hxtest
