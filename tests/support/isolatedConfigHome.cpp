// Linked into test programs that touch the user defaults: each process gets a
// config home of its own, since test processes run side by side (the defaults
// file is read again on synchronize) and none may write the real user's files.
// The cache and data homes go there too: the application's log set-up empties
// the log folders it finds in them.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct IsolatedConfigHome {
    std::string root;
    IsolatedConfigHome() {
        char pattern[] = "/tmp/hx-confighome-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        root = pattern;
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    }
    ~IsolatedConfigHome() {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
};

const IsolatedConfigHome isolated;

}  // namespace
