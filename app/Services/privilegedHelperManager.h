#pragma once
// Makes sure the privileged helper is installed in the version (and message revision) the application
// carries, installs or replaces it through our installer when it is not, and holds the connection to
// its service with the proxy the application calls it through. Main thread only; every reaction to
// the connection hops to the main queue first.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace appkit {
class NSUserDefaults;
}
namespace hxplatform::xpc {
class AsyncConnection;
}

namespace hxapp {

enum class HelperStatus { installed = 0, noFound = 1, needUpdate = 2, connectionFail = 3 };

// Where the helper and its installation live; each is an application setting (user defaults key
// "kHelper" + the field name with its first letter upper-case, e.g. "kHelperSocketPath").
struct HelperPaths {
    std::string socketPath = "/run/com.corvane.lumora.helper/helper.sock";
    std::string channelDirectory =
        "/var/lib/com.corvane.lumora/group.ZX9R4PLM2V.com.corvane.lumoraMobile/kProxyConfigHelperMessage";
    std::string toolPath = "/usr/libexec/com.corvane.lumora.helper";
    // The helper the application carries.
    std::string bundledHelper;
    // Our installer, run as root; it installs only what the root-owned manifest's digest names.
    std::string installerPath = "/usr/libexec/com.corvane.lumora.helper-installer";
    std::string manifestPath = "/usr/share/com.corvane.lumora/helper-manifest.json";
    std::string pkexecPath = "/usr/bin/pkexec";
    // The user the helper's service must run as.
    std::optional<uid_t> helperUid = 0;
    // Ask through pkexec even when the application runs as root.
    bool alwaysAuthorize = false;

    static HelperPaths fromDefaults(appkit::NSUserDefaults& defaults);
};

// The helper's remote calls as the application makes them; replies run on the connection's queue.
class ProcessHelperProxy {
public:
    using TextReply = std::function<void(std::string)>;
    using DictionaryReply = std::function<void(nlohmann::json)>;

    // `failure` gets the error of every call that gets no answer.
    explicit ProcessHelperProxy(std::shared_ptr<hxplatform::xpc::AsyncConnection> connection,
                                std::function<void(const std::string&)> failure = {});

    void getVersion(TextReply reply);
    void getVpnGw4Address(TextReply reply);
    void getRouterIpddress(TextReply reply);
    void startConfig(nlohmann::json config, nlohmann::json cn2, TextReply reply);
    void disconnect(TextReply reply);
    // An empty slot answers {}: the reply then never runs.
    void getMessage(const std::string& identifier, DictionaryReply reply);

private:
    void callText(const std::string& method, nlohmann::json args, TextReply reply);
    std::shared_ptr<hxplatform::xpc::AsyncConnection> connection_;
    std::function<void(const std::string&)> failure_;
};

class PrivilegedHelperManager {
public:
    static constexpr char kMachServiceName[] = "com.corvane.lumora.helper";
    static constexpr double kVersionTimeoutSeconds = 10.0;
    static constexpr double kLegacyInstallPauseSeconds = 1.0;
    static constexpr char kEnableSocketCommand[] =
        "sudo systemctl enable --now com.corvane.lumora.helper.socket";
    // Installer exit codes besides 0.
    static constexpr int kInstallerCannotRun = 1;
    static constexpr int kInstallerRefused = 2;
    static constexpr int kInstallerSocketMasked = 9;

    static PrivilegedHelperManager& shared();
    explicit PrivilegedHelperManager(HelperPaths paths);
    // Paths read from the standard defaults when first needed.
    PrivilegedHelperManager();
    ~PrivilegedHelperManager();
    PrivilegedHelperManager(const PrivilegedHelperManager&) = delete;
    PrivilegedHelperManager& operator=(const PrivilegedHelperManager&) = delete;

    std::function<void()> connectionSuccessBlock;
    std::function<void()> carchBlock;
    std::function<void()> cancelBlock;
    // Both ways of installing ran and the helper still does not answer.
    std::function<void()> installFailBlock;
    std::shared_ptr<ProcessHelperProxy> processHelper;
    bool isConnected = false;
    bool useLegacyInstall = false;

    const HelperPaths& paths();

    void checkInstall();
    void resetConnection();
    std::shared_ptr<ProcessHelperProxy> createConnectionHelperWithFailture(
        std::function<void(const std::string&)> failure = {});
    void legacyInstallHelper();

    // The installer with its arguments, as root: directly when we are root, else through pkexec.
    // 0 done, 1 it cannot run, 2 the user refused, else the installer's own code.
    int runInstallerWithRootPermission(const std::vector<std::string>& args);

    // What went on the pasteboard last (also without a display).
    std::string lastPasteboardText;
    // Installation runs of the current chain (a check asked for from outside starts a new chain).
    int installRuns() const { return installRuns_; }

private:
    void runCheck(bool fromChain);
    void handleInstallResult(HelperStatus status);
    void installHelper();
    int blessHelper();
    void handleBlessError(int code);

    HelperPaths paths_;
    bool pathsResolved_ = true;
    std::shared_ptr<hxplatform::xpc::AsyncConnection> connection_;
    std::uint64_t timer_ = 0;
    std::uint64_t checkSerial_ = 0;
    int installRuns_ = 0;
    bool inChain_ = false;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace hxapp
