/*
 * Keeps the privileged helper installed at the bundled version and talks to it over an
 * asynchronous connection. checkInstall starts a chain. runCheck compares the helper's getVersion
 * answer with the bundled helper's version under a time-out. handleInstallResult then either
 * reports success or calls installHelper, which runs the root installer directly or through pkexec
 * and checks again. Every check carries a serial and captures the life_ token, so a late reply, a
 * late time-out or a queued block after destruction does nothing. ProcessHelperProxy wraps the
 * connection, sends only methods listed in the helper's protocol, and turns answers into text or
 * dictionaries.
 */
#include "app/Services/privilegedHelperManager.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QString>
#include <cerrno>
#include <climits>

#include "KRLog/Classes/krLogManager.h"
#include "app/Services/helperBundleInfo.h"
#include "helper/processRemoteCallProtocol.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/xpc/xpcAsyncClient.h"

extern char** environ;

namespace hxapp {

namespace {

std::string besideProgram(const std::string& name) {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the returned length n builds the string. If readlink fails,
    // the bare name comes back as a relative path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return name;
    std::string self(buf, static_cast<size_t>(n));
    // Example: "/opt/app/bin/app" with name "x" gives "/opt/app/bin/x". A path without a slash
    // makes rfind return npos, and npos + 1 wraps to 0, leaving just the name.
    return self.substr(0, self.rfind('/') + 1) + name;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Only a program root owns and nobody else may change is run as root.
bool rootOwnedProgram(const std::string& path) {
    struct stat st {};
    // Requires a regular file owned by uid 0, writable by neither group nor others, and executable
    // by its owner.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_mode & S_IXUSR);
}

int spawnAndWait(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = -1;
    // raw[0] is used as a path as given, since posix_spawn does not search PATH. The child
    // inherits this process's environment.
    if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
    int status = 0;
    // waitpid is retried when a signal interrupts it. Any other failure, or a child that ended by
    // a signal, reports -1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

HelperPaths HelperPaths::fromDefaults(appkit::NSUserDefaults& defaults) {
    HelperPaths p;
    // The bundled helper defaults to a file named like the Mach service beside the running
    // program. A non-empty setting overrides a field; an empty or missing one keeps the default.
    p.bundledHelper = besideProgram(PrivilegedHelperManager::kMachServiceName);
    auto take = [&defaults](const char* key, std::string& field) {
        if (auto v = defaults.stringForKey(key); v && !v->empty()) field = *v;
    };
    take("kHelperSocketPath", p.socketPath);
    take("kHelperChannelDirectory", p.channelDirectory);
    take("kHelperToolPath", p.toolPath);
    take("kHelperBundledHelper", p.bundledHelper);
    take("kHelperInstallerPath", p.installerPath);
    take("kHelperManifestPath", p.manifestPath);
    take("kHelperPkexecPath", p.pkexecPath);
    return p;
}

ProcessHelperProxy::ProcessHelperProxy(std::shared_ptr<hxplatform::xpc::AsyncConnection> connection,
                                       std::function<void(const std::string&)> failure)
    : connection_(std::move(connection)), failure_(std::move(failure)) {}

void ProcessHelperProxy::callText(const std::string& method, nlohmann::json args, TextReply reply) {
    // The helper's own interface says what may be sent.
    if (!helper::processRemoteCallProtocol().find(method)) return;
    connection_->call(
        method, std::move(args),
        [reply = std::move(reply)](nlohmann::json value) {
            // A non-string answer reaches the reply as an empty string.
            if (reply) reply(value.is_string() ? value.get<std::string>() : std::string());
        },
        failure_);
}

void ProcessHelperProxy::getVersion(TextReply reply) {
    callText("getVersion:", nlohmann::json::array(), std::move(reply));
}

void ProcessHelperProxy::getVpnGw4Address(TextReply reply) {
    callText("getVpnGw4Address:", nlohmann::json::array(), std::move(reply));
}

void ProcessHelperProxy::getRouterIpddress(TextReply reply) {
    callText("getRouterIpddress:", nlohmann::json::array(), std::move(reply));
}

void ProcessHelperProxy::startConfig(nlohmann::json config, nlohmann::json cn2, TextReply reply) {
    callText("startConfig:cn2:reply:", nlohmann::json::array({std::move(config), std::move(cn2)}),
             std::move(reply));
}

void ProcessHelperProxy::disconnect(TextReply reply) {
    callText("disconnect:", nlohmann::json::array(), std::move(reply));
}

void ProcessHelperProxy::getMessage(const std::string& identifier, DictionaryReply reply) {
    connection_->call(
        "getMessage:reply:", nlohmann::json::array({identifier}),
        [reply = std::move(reply)](nlohmann::json value) {
            // Only a non-empty object reaches the reply; any other answer is dropped.
            if (reply && value.is_object() && !value.empty()) reply(std::move(value));
        },
        failure_);
}

PrivilegedHelperManager& PrivilegedHelperManager::shared() {
    static PrivilegedHelperManager manager;
    return manager;
}

PrivilegedHelperManager::PrivilegedHelperManager(HelperPaths paths) : paths_(std::move(paths)) {}

PrivilegedHelperManager::PrivilegedHelperManager() : pathsResolved_(false) {}

const HelperPaths& PrivilegedHelperManager::paths() {
    // pathsResolved_ is false only after the default constructor, so paths given to the other
    // constructor are never replaced.
    if (!pathsResolved_) {
        paths_ = HelperPaths::fromDefaults(appkit::NSUserDefaults::standardUserDefaults());
        pathsResolved_ = true;
    }
    return paths_;
}

PrivilegedHelperManager::~PrivilegedHelperManager() {
    // Resetting life_ first expires every weak copy held by queued blocks, so none of them touches
    // this object once it is gone.
    life_.reset();
    appkit::MainQueue::cancel(timer_);
    if (connection_) connection_->invalidate();
}

void PrivilegedHelperManager::checkInstall() {
    runCheck(false);
}

void PrivilegedHelperManager::runCheck(bool fromChain) {
    // A check from outside starts a new chain with the installation count at zero. Checks chained
    // from installHelper keep counting.
    if (!fromChain) installRuns_ = 0;
    appkit::MainQueue::cancel(std::exchange(timer_, 0));
    // One result per check: the reply and the time-out both land on the main queue, and whichever
    // comes first wins.
    const std::uint64_t serial = ++checkSerial_;
    std::weak_ptr<int> life = life_;
    auto complete = [this, life, serial](HelperStatus status) {
        // Bumping checkSerial_ on completion turns whichever of reply and time-out comes second
        // into a no-op. A new runCheck also bumps it, which discards any older check still
        // pending.
        if (life.expired() || serial != checkSerial_) return;
        ++checkSerial_;
        appkit::MainQueue::cancel(std::exchange(timer_, 0));
        handleInstallResult(status);
    };

    // What the bundled helper would answer: its version and the revision of its messages, so that a
    // helper of an earlier build under the same version is replaced rather than followed in vain.
    auto info = readHelperInfo(paths().bundledHelper);
    auto bundled = info ? helper::versionAnswer(*info) : std::nullopt;
    // Without readable version info for the bundled helper, or without an installed tool, the
    // helper counts as missing, which leads to an installation.
    if (!bundled || !fileExists(paths().toolPath)) return complete(HelperStatus::noFound);
    // A helper already connected is reported installed without asking its version again.
    if (isConnected) return complete(HelperStatus::installed);

    timer_ =
        appkit::MainQueue::after(kVersionTimeoutSeconds, [complete] { complete(HelperStatus::noFound); });
    auto proxy = createConnectionHelperWithFailture();
    if (!proxy) return;
    proxy->getVersion([complete, version = *bundled](std::string answer) {
        // The answer arrives on the connection's queue, so it hops to the main queue, where
        // checkSerial_ and timer_ are handled.
        appkit::MainQueue::async([complete, version, answer] {
            // Any mismatch with the bundled answer, including an empty answer, means needUpdate.
            complete(!answer.empty() && answer == version ? HelperStatus::installed
                                                          : HelperStatus::needUpdate);
        });
    });
}

void PrivilegedHelperManager::handleInstallResult(HelperStatus status) {
    switch (status) {
        case HelperStatus::installed:
            isConnected = true;
            if (connectionSuccessBlock) connectionSuccessBlock();
            break;
        case HelperStatus::noFound:
        case HelperStatus::needUpdate:
            installHelper();
            break;
        case HelperStatus::connectionFail:
            // runCheck only ever reports installed, noFound or needUpdate, so this case does
            // nothing.
            break;
    }
}

void PrivilegedHelperManager::installHelper() {
    // Bless then the legacy way, once each: a helper that still does not answer after both ends the
    // chain instead of asking for the administrator's password again and again.
    if (++installRuns_ > 2) {
        KRLogManager::addVpn("加速状态：子进程安装失败");
        // The connect that asked for the helper ends here instead of waiting for good.
        if (installFailBlock) installFailBlock();
        return;
    }
    if (useLegacyInstall) {
        useLegacyInstall = false;
        legacyInstallHelper();
        return;
    }
    int code = blessHelper();
    if (code == 0) {
        runCheck(true);
    } else if (code == kInstallerCannotRun) {
        useLegacyInstall = true;
        runCheck(true);
    } else if (code == kInstallerRefused) {
        // The user refused authorisation, so the chain stops here and cancelBlock is told;
        // installFailBlock is not called.
        useLegacyInstall = false;
        if (cancelBlock) cancelBlock();
    } else if (code == kInstallerSocketMasked) {
        handleBlessError(code);
        // The chain ends here: the connect that asked for the helper ends with it.
        KRLogManager::addVpn("加速状态：子进程安装失败");
        if (installFailBlock) installFailBlock();
    } else {
        // Any other installer code also switches the next run to the legacy path.
        useLegacyInstall = true;
        runCheck(true);
    }
}

int PrivilegedHelperManager::blessHelper() {
    int code = runInstallerWithRootPermission({"install", paths().manifestPath, paths().bundledHelper});
    // The old connection reached the helper that was just replaced, so it is dropped before the
    // next check.
    resetConnection();
    return code;
}

void PrivilegedHelperManager::handleBlessError(int) {
    // The text is recorded even when there is no GUI application or no clipboard.
    lastPasteboardText = kEnableSocketCommand;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        if (QClipboard* clipboard = app->clipboard()) {
            clipboard->clear();
            clipboard->setText(QString::fromLatin1(kEnableSocketCommand));
        }
}

void PrivilegedHelperManager::legacyInstallHelper() {
    // The installer's result is ignored here; the check one second later decides.
    runInstallerWithRootPermission({"install", paths().manifestPath, paths().bundledHelper});
    resetConnection();
    std::weak_ptr<int> life = life_;
    // The pause gives the newly installed helper time before it is asked for its version. The
    // life_ token stops the block from running after destruction.
    appkit::MainQueue::after(kLegacyInstallPauseSeconds, [this, life] {
        if (!life.expired()) runCheck(true);
    });
}

int PrivilegedHelperManager::runInstallerWithRootPermission(const std::vector<std::string>& args) {
    // The installer must pass rootOwnedProgram before it is run with root rights.
    if (!rootOwnedProgram(paths().installerPath)) return kInstallerCannotRun;
    std::vector<std::string> argv;
    // pkexec is used unless the process already runs as root, and always when alwaysAuthorize is
    // set.
    bool viaPkexec = ::geteuid() != 0 || paths().alwaysAuthorize;
    if (viaPkexec) argv.push_back(paths().pkexecPath);
    argv.push_back(paths().installerPath);
    argv.insert(argv.end(), args.begin(), args.end());
    int code = spawnAndWait(argv);
    if (code < 0) return kInstallerCannotRun;
    // pkexec exits with 126 when authorisation is refused or dismissed, and with 127 when it
    // cannot authorise or run the program. These are mapped onto the manager's own codes.
    if (viaPkexec && code == 126) return kInstallerRefused;
    if (viaPkexec && code == 127) return kInstallerCannotRun;
    return code;
}

void PrivilegedHelperManager::resetConnection() {
    isConnected = false;
    if (connection_) connection_->invalidate();
    connection_.reset();
    processHelper.reset();
}

std::shared_ptr<ProcessHelperProxy> PrivilegedHelperManager::createConnectionHelperWithFailture(
    std::function<void(const std::string&)> failure) {
    // A connection left open would keep the helper running: the previous one ends here.
    if (connection_) connection_->invalidate();
    connection_ = hxplatform::xpc::AsyncConnection::create({paths().socketPath, paths().helperUid});
    std::weak_ptr<int> life = life_;
    // The weak pointer lets the interruption handler tell whether it still belongs to the current
    // connection.
    std::weak_ptr<hxplatform::xpc::AsyncConnection> opened = connection_;
    connection_->setInterruptionHandler([this, life, opened] {
        appkit::MainQueue::async([this, life, opened] {
            if (life.expired()) return;
            // A connection given up meanwhile (an installation ended the helper it reached) is no crash.
            auto interrupted = opened.lock();
            if (!interrupted || interrupted != connection_) return;
            isConnected = false;
            if (carchBlock) carchBlock();
        });
    });
    // Invalidation triggers no reaction; only an interruption clears isConnected and calls
    // carchBlock.
    connection_->setInvalidationHandler([] {});
    connection_->resume();
    // Each call replaces processHelper. Proxies handed out earlier still hold their invalidated
    // connection.
    processHelper = std::make_shared<ProcessHelperProxy>(connection_, std::move(failure));
    return processHelper;
}

}  // namespace hxapp
