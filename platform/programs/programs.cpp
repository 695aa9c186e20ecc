/*
 * Maps a fixed table of macOS program paths onto hx-netcmd. translate rewrites a matching call so
 * that hx-netcmd runs with the original path as its first argument, followed by the original
 * arguments without argv[0]. netcmdPath chooses the executable: a path set through setNetcmdPath
 * comes first, and the mutex guards that one setting.
 */
#include "platform/programs/programs.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <mutex>

namespace hxplatform::programs {

namespace {
constexpr std::array<const char*, 5> kTable = {"/sbin/ifconfig", "/sbin/route", "/usr/sbin/netstat",
                                               "/usr/bin/dscacheutil", "/usr/bin/killall"};

std::mutex g_mutex;
std::string g_standIn;
}  // namespace

void setNetcmdPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_standIn = path;
}

std::string netcmdPath() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_standIn.empty()) return g_standIn;
    }
    char self[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length n; a failure
    // (n <= 0) falls through to HX_NETCMD_BUILD_PATH.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        // Keeps everything up to and including the last slash, e.g. "/opt/hx/bin/helper" becomes
        // "/opt/hx/bin/".
        dir = dir.substr(0, dir.rfind('/') + 1);
        std::string beside = dir + "hx-netcmd";
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return HX_NETCMD_BUILD_PATH;
}

bool translate(const std::string& path, const std::vector<std::string>& argv, std::string& exe,
               std::vector<std::string>& args) {
    for (const char* program : kTable) {
        if (path != program) continue;
        exe = netcmdPath();
        args.clear();
        args.push_back("hx-netcmd");
        args.push_back(path);
        if (argv.size() > 1) args.insert(args.end(), argv.begin() + 1, argv.end());
        return true;
    }
    return false;
}

}  // namespace hxplatform::programs
