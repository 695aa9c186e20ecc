// Installs or removes the privileged helper, run as root (through pkexec or
// by root itself). Nothing it does is chosen by the caller beyond which
// bundled file to offer: the destinations and the digest the file must have
// come from a manifest that only root can write.
//
//   com.corvane.lumora.helper-installer install MANIFEST BUNDLED_HELPER
//   com.corvane.lumora.helper-installer remove MANIFEST
//
// A helper still running from the file an installation replaces or a removal
// deletes is ended (stopped, so that it restores what its run changed): it
// would answer the next caller with the old version for as long as it runs.
//
// Exit codes: 0 done, 3 the bundled helper is not the one the manifest names,
// 4 enabling failed, 5 the manifest is unusable, 6 a file could not be
// written, 9 the helper's socket is masked, 64 bad usage. (1 and 2 are left
// to pkexec's "cannot run" and "refused".)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "platform/cli/helpFlag.h"

namespace {

constexpr int kDigestMismatch = 3;
constexpr int kEnableFailed = 4;
constexpr int kBadManifest = 5;
constexpr int kWriteFailed = 6;
constexpr int kSocketMasked = 9;
constexpr int kUsage = 64;

constexpr char kName[] = "com.corvane.lumora.helper";

// A stopping helper ends its engine within its own stop wait (15 s) after the
// run-loop slice it is in; one that does not is killed (its next start puts
// back the DNS settings the run left).
constexpr std::chrono::seconds kStopWait{30};
constexpr std::chrono::seconds kKillWait{5};

struct Manifest {
    std::string sha256;
    std::string tool = "/usr/libexec/com.corvane.lumora.helper";
    std::string unitDirectory = "/etc/systemd/system";
    std::string socketPath = "/run/com.corvane.lumora.helper/helper.sock";
    std::vector<std::vector<std::string>> enable = {
        {"/usr/bin/systemctl", "daemon-reload"},
        {"/usr/bin/systemctl", "enable", "--now", std::string(kName) + ".socket"}};
    std::vector<std::vector<std::string>> disable = {
        {"/usr/bin/systemctl", "disable", "--now", std::string(kName) + ".socket"},
        {"/usr/bin/systemctl", "stop", std::string(kName) + ".service"}};
};

void say(const char* format, const std::string& a = {}, const std::string& b = {}) {
    std::fprintf(stderr, "helper-installer: ");
    std::fprintf(stderr, format, a.c_str(), b.c_str());
    std::fprintf(stderr, "\n");
}

bool readAll(int fd, std::string& out, size_t limit) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<size_t>(n) > limit) return false;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool absolute(const std::string& p) {
    return !p.empty() && p[0] == '/' && p.find("/../") == std::string::npos &&
           p.find('\n') == std::string::npos;
}

std::optional<std::vector<std::vector<std::string>>> commands(const nlohmann::json& j) {
    if (!j.is_array()) return std::nullopt;
    std::vector<std::vector<std::string>> out;
    for (const auto& c : j) {
        if (!c.is_array() || c.empty()) return std::nullopt;
        std::vector<std::string> argv;
        for (const auto& a : c) {
            if (!a.is_string()) return std::nullopt;
            argv.push_back(a.get<std::string>());
        }
        if (!absolute(argv[0])) return std::nullopt;
        out.push_back(std::move(argv));
    }
    return out;
}

// Only a manifest root owns and nobody else may change counts.
std::optional<Manifest> readManifest(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && readAll(fd, text, 1 << 20);
    ::close(fd);
    if (!ok) return std::nullopt;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    Manifest m;
    auto text_of = [&j](const char* key, std::string& field) {
        auto it = j.find(key);
        if (it == j.end()) return true;
        if (!it->is_string() || !absolute(it->get<std::string>())) return false;
        field = it->get<std::string>();
        return true;
    };
    auto sha = j.find("sha256");
    if (sha == j.end() || !sha->is_string() || sha->get<std::string>().size() != 64) return std::nullopt;
    m.sha256 = sha->get<std::string>();
    if (!text_of("tool", m.tool) || !text_of("unitDirectory", m.unitDirectory) ||
        !text_of("socketPath", m.socketPath))
        return std::nullopt;
    for (auto [key, field] : {std::pair{"enable", &m.enable}, std::pair{"disable", &m.disable}}) {
        auto it = j.find(key);
        if (it == j.end()) continue;
        auto c = commands(*it);
        if (!c) return std::nullopt;
        *field = std::move(*c);
    }
    return m;
}

std::optional<std::string> sha256Of(int fd) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return std::nullopt;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            EVP_MD_CTX_free(ctx);
            return std::nullopt;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(two, sizeof(two), "%02x", md[i]);
        hex += two;
    }
    return hex;
}

bool makeDirectories(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) return false;
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes through a temporary file beside `path` and renames it into place.
bool writeFileFrom(const std::string& path, mode_t mode, int sourceFd, const std::string* text) {
    if (!makeDirectories(directoryOf(path))) return false;
    std::string temp = path + ".new-XXXXXX";
    int out = ::mkstemp(temp.data());
    if (out < 0) return false;
    bool ok = true;
    auto put = [&](const char* data, size_t size) {
        size_t done = 0;
        while (ok && done < size) {
            ssize_t n = ::write(out, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                done += static_cast<size_t>(n);
        }
    };
    if (text) {
        put(text->data(), text->size());
    } else {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(sourceFd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            put(buf, static_cast<size_t>(n));
        }
    }
    ok = ok && ::fchown(out, 0, 0) == 0 && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
    ok = ::close(out) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

int run(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char*> raw;
        for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
        ::execve(raw[0], raw.data(), env);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string serviceUnit(const Manifest& m) {
    return "# The privileged helper; it quits by itself when no caller needs it, and the\n"
           "# socket starts it again on the next connection.\n"
           "[Unit]\nDescription=Lumora acceleration helper\nRequires=" +
           std::string(kName) + ".socket\n\n[Service]\nType=simple\nExecStart=" + m.tool + "\nRestart=no\n";
}

std::string socketUnit(const Manifest& m) {
    return "# Starts the helper when the application first connects.\n"
           "[Unit]\nDescription=Lumora acceleration helper socket\n\n[Socket]\nListenStream=" +
           m.socketPath + "\nSocketMode=0666\nDirectoryMode=0755\n\n[Install]\nWantedBy=sockets.target\n";
}

bool masked(const Manifest& m) {
    std::string unit = m.unitDirectory + "/" + kName + ".socket";
    struct stat st {};
    if (::lstat(unit.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char target[256];
    ssize_t n = ::readlink(unit.c_str(), target, sizeof(target) - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == "/dev/null";
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

bool runsFrom(pid_t pid, const FileIdentity& tool) {
    auto exe = identityOf("/proc/" + std::to_string(pid) + "/exe");
    return exe && exe->device == tool.device && exe->inode == tool.inode;
}

// Every process whose program is that file, replaced or deleted since it started or not.
std::vector<pid_t> processesRunning(const FileIdentity& tool) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        if (runsFrom(static_cast<pid_t>(pid), tool)) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

bool endsWithin(int pidfd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{pidfd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool signalThrough(int pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// Asks each instance running from `tool` to stop and waits until it has ended.
void endInstancesOf(const FileIdentity& tool) {
    for (pid_t pid : processesRunning(tool)) {
        // The descriptor pins the process: its id cannot go to another one meanwhile.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        if (runsFrom(pid, tool) && signalThrough(pidfd, SIGTERM) && !endsWithin(pidfd, kStopWait)) {
            say("the running helper %s did not stop: killed", std::to_string(pid));
            signalThrough(pidfd, SIGKILL);
            endsWithin(pidfd, kKillWait);
        }
        ::close(pidfd);
    }
}

int writeUnitsAndEnable(const Manifest& m) {
    std::string service = serviceUnit(m), socket = socketUnit(m);
    if (!writeFileFrom(m.unitDirectory + "/" + kName + ".service", 0644, -1, &service) ||
        !writeFileFrom(m.unitDirectory + "/" + kName + ".socket", 0644, -1, &socket)) {
        say("cannot write the units in %s", m.unitDirectory);
        return kWriteFailed;
    }
    for (const auto& c : m.enable)
        if (run(c) != 0) {
            say("%s failed", c[0]);
            return kEnableFailed;
        }
    return 0;
}

int install(const Manifest& m, const std::string& bundled) {
    if (masked(m)) {
        say("%s.socket is masked", kName);
        return kSocketMasked;
    }
    int fd = ::open(bundled.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        say("cannot open the bundled helper %s", bundled);
        return kDigestMismatch;
    }
    auto digest = sha256Of(fd);
    if (!digest || *digest != m.sha256) {
        ::close(fd);
        say("the bundled helper's digest is not the manifest's");
        return kDigestMismatch;
    }
    const auto replaced = identityOf(m.tool);
    // The very file that was checked is the one copied.
    bool ok = ::lseek(fd, 0, SEEK_SET) == 0 && writeFileFrom(m.tool, 0755, fd, nullptr);
    ::close(fd);
    if (!ok) {
        say("cannot write %s", m.tool);
        return kWriteFailed;
    }
    const int result = writeUnitsAndEnable(m);
    // The new file is in place whatever followed: a socket already served
    // starts it for the next caller, where the old one would answer again.
    if (replaced) endInstancesOf(*replaced);
    return result;
}

int remove(const Manifest& m) {
    const auto removed = identityOf(m.tool);
    for (const auto& c : m.disable) run(c);
    ::unlink((m.unitDirectory + "/" + kName + ".socket").c_str());
    ::unlink((m.unitDirectory + "/" + kName + ".service").c_str());
    ::unlink(m.tool.c_str());
    if (removed) endInstancesOf(*removed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string usage =
        std::string("usage: ") + kName + "-installer install MANIFEST BUNDLED_HELPER | remove MANIFEST\n";
    if (hxplatform::cli::asksForHelp(argc, argv)) return hxplatform::cli::printUsage(usage.c_str());
    if (args.size() < 2 || (args[0] == "install" && args.size() != 3) ||
        (args[0] == "remove" && args.size() != 2) || (args[0] != "install" && args[0] != "remove")) {
        std::fputs(usage.c_str(), stderr);
        return kUsage;
    }
    ::umask(022);
    auto manifest = readManifest(args[1]);
    if (!manifest) {
        say("%s is not a manifest root owns", args[1]);
        return kBadManifest;
    }
    return args[0] == "install" ? install(*manifest, args[2]) : remove(*manifest);
}
