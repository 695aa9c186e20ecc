/*
 * Keeps one process-wide state for the two encrypted file logs. setup attaches a rotating file
 * sink for the normal or VPN kind. addNormal and addVpn build a time-stamped line, encrypt it to
 * hex and submit it to whichever attached logger's context matches. Reads first settle the sink,
 * then take the first listed file and return its text only if it is valid UTF-8. The reading flag
 * travels between processes through the record-state channel, which is started on first use; while
 * the flag is set, addVpn drops lines. s.mutex guards the shared fields, and user callbacks,
 * clocks and writes run outside it.
 */
#include "KRLog/Classes/krLogManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "KRLog/Classes/krLogRecordStateChannel.h"
#include "KRLog/Classes/krRotatingFileSink.h"

namespace hxapp {

namespace {

// One attached log kind: the sink owns the files, the spdlog logger writes into it, and the
// formatter decides which context's lines it takes.
struct FileLogger {
    std::shared_ptr<KRRotatingFileSink> sink;
    std::shared_ptr<spdlog::logger> logger;
    KRLogFileFormatter formatter;
};

// Reached only through state(), a function-local static, so it is built on first use.
struct ModuleState {
    std::mutex mutex;
    std::shared_ptr<KRLogConfig> config;
    std::map<int64_t, std::string> logTypeMap;
    // Atomic rather than mutex-guarded, because the channel callback and addVpn read and write it
    // without taking s.mutex.
    std::atomic<bool> vpnLogReading{false};
    std::function<std::time_t()> wallClock;
    // The attached file loggers: a new set-up of a kind replaces (detaches) the earlier one, so a
    // line is never written twice.
    std::shared_ptr<FileLogger> normal;
    std::shared_ptr<FileLogger> vpn;
    std::once_flag channelOnce;
    std::unique_ptr<KRLogRecordStateChannel> channel;
};

ModuleState& state() {
    static ModuleState s;
    return s;
}

std::shared_ptr<KRLogConfig> currentConfig() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The default configuration is made lazily, so config() never returns null even before
    // setConfig or setup.
    if (!s.config) s.config = KRLogConfig::defaultConfig();
    return s.config;
}

KRLogRecordStateChannel& channel() {
    auto& s = state();
    // Runs once per process. The container is read from whatever configuration is current at the
    // first call, and later config changes do not move the channel.
    std::call_once(s.channelOnce, [&] {
        auto config = currentConfig();
        s.channel = std::make_unique<KRLogRecordStateChannel>(config->containerDirectory(),
                                                              KRLogManager::kRecordStateIdentifier);
        s.channel->listen(KRLogManager::kRecordStateIdentifier,
                          [](const std::optional<nlohmann::json>& message) {
                              // Only string messages matter: "1" sets the flag and any other
                              // string clears it. Non-strings and empty messages are ignored.
                              if (message && message->is_string())
                                  state().vpnLogReading = message->get<std::string>() == "1";
                          });
    });
    return *s.channel;
}

std::time_t now() {
    std::function<std::time_t()> clock;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        // The clock is copied under the lock and called after it is released. A clock that calls
        // back into this module therefore cannot deadlock on the non-recursive mutex.
        clock = s.wallClock;
    }
    return clock ? clock() : std::time(nullptr);
}

void submit(int64_t context, const std::string& text) {
    std::vector<std::shared_ptr<FileLogger>> loggers;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        // Snapshotting the pointers keeps each logger alive while it writes, even if setup
        // replaces it meanwhile. The write itself happens without holding s.mutex.
        loggers = {s.normal, s.vpn};
    }
    for (const auto& logger : loggers)
        if (logger && logger->formatter.accepts(context)) logger->logger->info(text);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    // A read error returns an empty string instead of a partial text.
    return in.bad() ? std::string() : out.str();
}

bool validUtf8(const std::string& text) {
    std::size_t i = 0, size = text.size();
    while (i < size) {
        auto c = static_cast<unsigned char>(text[i]);
        // extra is the number of continuation bytes the lead byte promises. For example, 0xC3 has
        // top bits 110, so extra is 1. A stray continuation byte or an invalid lead sets extra to
        // size, which the next check always rejects.
        std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : size;
        // Rejects a sequence cut off by the end of the text. For a two-byte text with i = 0 and
        // extra = 1, the limit is 2 − 0 − 1 = 1, so it passes.
        if (extra > size - i - 1) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
        i += extra + 1;
    }
    return true;
}

std::string readText(const std::string& path) {
    std::string text = readWhole(path);
    return validUtf8(text) ? text : std::string();
}

bool listEntries(int folder, std::vector<std::string>& names, std::error_code& ec) {
    // fdopendir takes ownership of the descriptor it is given and closedir closes it. Duplicating
    // first leaves the caller's descriptor open.
    int own = ::dup(folder);
    DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
    if (!dir) {
        ec.assign(errno, std::generic_category());
        if (own >= 0) ::close(own);
        return false;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return true;
}

// Removes an entry of an open folder without following any link: a link goes
// as a link, a folder is entered through its own descriptor only.
bool removeEntryAt(int parent, const std::string& name, std::error_code& ec) {
    // unlinkat without AT_REMOVEDIR removes files and links themselves. An entry that has already
    // vanished counts as removed.
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    // A directory is reported as EISDIR or EPERM depending on the system. Only those two errors
    // lead to the recursive path.
    if (errno != EISDIR && errno != EPERM) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    // O_NOFOLLOW makes the open fail if the entry was replaced by a link in the meantime, so
    // removal never walks through a link.
    int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    std::vector<std::string> names;
    bool removed = listEntries(folder, names, ec);
    // Stops at the first failure. ec keeps that error, and the folder itself is then left in
    // place.
    for (std::size_t i = 0; removed && i < names.size(); ++i) removed = removeEntryAt(folder, names[i], ec);
    ::close(folder);
    if (removed && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ec.assign(errno, std::generic_category());
        removed = false;
    }
    return removed;
}

void deleteFolderFiles(const std::string& folder) {
    // A log folder that is itself a link is refused: its target is not ours to empty.
    int fd = folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // When the open fails, its errno becomes the error, so no entry is touched. An empty folder
    // path reports ENOENT.
    std::error_code ec(folder.empty() ? ENOENT : errno, std::generic_category());
    std::vector<std::string> names;
    if (fd >= 0) {
        ec.clear();
        listEntries(fd, names, ec);
    }
    // Entries are removed one by one until the first error. Each success is reported on stdout,
    // and the summary line reflects the first failure only.
    for (std::size_t i = 0; !ec && i < names.size(); ++i) {
        if (removeEntryAt(fd, names[i], ec)) std::printf("Deleted: %s\n", (folder + "/" + names[i]).c_str());
    }
    if (fd >= 0) ::close(fd);
    if (ec) {
        std::printf("Error deleting files: %s\n", ec.message().c_str());
    } else {
        std::printf("All files deleted successfully.\n");
    }
    std::fflush(stdout);
}

}  // namespace

KRLogManager& KRLogManager::share() {
    static KRLogManager manager;
    return manager;
}

std::shared_ptr<KRLogConfig> KRLogManager::config() {
    return currentConfig();
}

void KRLogManager::setConfig(std::shared_ptr<KRLogConfig> config) {
    // A null configuration is ignored, so the current one stays in place.
    if (!config) return;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.config = std::move(config);
}

std::map<int64_t, std::string> KRLogManager::logTypeMap() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.logTypeMap;
}

void KRLogManager::setLogTypeMap(std::map<int64_t, std::string> map) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.logTypeMap = std::move(map);
}

bool KRLogManager::vpnLogReading() {
    return state().vpnLogReading;
}
void KRLogManager::setVpnLogReading(bool reading) {
    state().vpnLogReading = reading;
}

void KRLogManager::setWallClock(std::function<std::time_t()> clock) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.wallClock = std::move(clock);
}

std::string KRLogManager::normalLogFolder() {
    // The normal log folder comes from the caches directory, not from the configuration's paths.
    std::string caches = KRLogConfig::cachesDirectory();
    return caches.empty() ? std::string() : caches + "/hxnormallogs";
}

std::string KRLogManager::vpnLogFolder() {
    // With no usable container this is empty, and setup then detaches the VPN logger.
    std::string container = currentConfig()->containerDirectory();
    return container.empty() ? std::string() : container + "/hxvpnlogs";
}

void KRLogManager::setup(std::shared_ptr<KRLogConfig> config, bool isVpn) {
    if (!config) return;
    setConfig(config);
    // Registers the network type name for the normal log. A name already stored under that type is
    // overwritten.
    if (!isVpn) addLogType(KRLogType(networkLogType, "SDK网络请求"));
    // Starts the channel listener before any logger exists, so the reading flag from other
    // processes is followed from the first VPN line on.
    channel();

    std::string folder = isVpn ? vpnLogFolder() : normalLogFolder();
    auto& s = state();
    // Detaching here means later lines of this kind go nowhere until setup succeeds with a folder.
    if (folder.empty()) {
        std::lock_guard lock(s.mutex);
        (isVpn ? s.vpn : s.normal).reset();
        return;
    }
    // A size whose byte count overflows is clamped rather than wrapped.
    constexpr int64_t kMiB = 1048576;
    // A zero or negative size becomes 1 MiB. The upper bound keeps mib × 1048576 within int64. For
    // example, the default 3 gives 3145728 bytes per file.
    int64_t mib = std::clamp<int64_t>(config->fileSize, 1, INT64_MAX / kMiB);
    auto logger = std::make_shared<FileLogger>();
    logger->sink =
        std::make_shared<KRRotatingFileSink>(folder, static_cast<uint64_t>(mib * kMiB), kMaxLogFiles);
    logger->logger = std::make_shared<spdlog::logger>(isVpn ? "hxvpnlog" : "hxnormallog", logger->sink);
    logger->logger->set_level(spdlog::level::trace);
    // This context is what submit matches each line against.
    logger->formatter.context = isVpn ? kVpnContext : kNormalContext;
    std::lock_guard lock(s.mutex);
    (isVpn ? s.vpn : s.normal) = logger;
}

void KRLogManager::addLogType(const KRLogType& type) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.logTypeMap[type.type] = type.name;
}

std::string KRLogManager::timeText(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    // The week-based year of the default (Sunday-first) calendar: the days of the week that holds
    // 1 January belong to that year.
    int year = local.tm_year + 1900;
    // In December, the day of the month minus the weekday gives the date of that week's Sunday. If
    // that Sunday falls on the 26th or later, the week reaches into January and so counts toward
    // the next year. For example, tm_mday 30 with tm_wday 3 gives 27, so the year goes up by one.
    if (local.tm_mon == 11 && local.tm_mday - local.tm_wday >= 26) ++year;
    char rest[32];
    std::strftime(rest, sizeof rest, "-%m-%d %I:%M:%S", &local);
    return std::to_string(year) + rest;
}

std::string KRLogManager::encryptLine(const std::string& plain, const std::string& key,
                                      const std::string& iv) {
    // AES-128 needs exactly 16 key bytes and a 16-byte IV. Any other length yields the failure
    // text, not an error.
    if (key.size() != 16 || iv.size() != 16) return kEncryptFailedText;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx) return kEncryptFailedText;
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v) != 1) return kEncryptFailedText;
    // PKCS#7 padding adds between 1 and 16 bytes, so plain.size() + 16 always suffices. For
    // example, 5 plain bytes give 16 cipher bytes and 32 hex characters.
    std::string cipher(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    if (EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + n, &tail) != 1)
        return kEncryptFailedText;
    // Trims the buffer to what the update and final steps actually wrote.
    cipher.resize(static_cast<std::size_t>(n + tail));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(cipher.size() * 2);
    for (unsigned char c : cipher) {
        // The high nibble comes first, so each byte becomes two lower-case hex digits.
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
    }
    return hex;
}

void KRLogManager::addNormal(int64_t type, const std::string& log) {
    std::string name;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        auto it = s.logTypeMap.find(type);
        // Types never registered are written under the unknown-type name rather than dropped.
        name = it == s.logTypeMap.end() ? kUnknownTypeName : it->second;
    }
    std::string plain = "[" + timeText(now()) + "]-[" + name + "]:" + log;
    submit(kNormalContext, encryptLine(plain, kLineKey, kLineIV));
}

void KRLogManager::addVpn(const std::string& log) {
    // The line is discarded, not queued, while any process reads the VPN log.
    if (vpnLogReading()) return;
    std::string plain = "[" + timeText(now()) + "]:" + log;
    submit(kVpnContext, encryptLine(plain, kLineKey, kLineIV));
}

void KRLogManager::postReadingFlag(bool reading) {
    // Applied here as well: the channel does not echo a process's own posts.
    setVpnLogReading(reading);
    // The local flag is set before posting, so addVpn in this process stops at once.
    channel().post(reading ? "1" : "0", kRecordStateIdentifier);
}

std::vector<std::string> KRLogManager::getLogFilePaths(bool isVpn) {
    if (!isVpn) {
        std::shared_ptr<FileLogger> normal;
        {
            auto& s = state();
            std::lock_guard lock(s.mutex);
            normal = s.normal;
        }
        // The normal list comes from the sink, which knows its files. With no logger attached the
        // list is empty.
        return normal ? normal->sink->sortedLogFilePaths() : std::vector<std::string>{};
    }
    std::string folder = vpnLogFolder();
    std::vector<std::string> names;
    // A missing or unopenable VPN folder simply yields an empty list.
    if (DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    // Names are sorted in descending order, and getVpnLog reads the first one.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (auto& name : names) name = folder + "/" + name;
    return names;
}

namespace {

// A resume left unfinished is finished first, so that the read finds every line in the file it takes.
void settleLog(bool isVpn) {
    std::shared_ptr<FileLogger> logger;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        logger = isVpn ? s.vpn : s.normal;
    }
    if (logger) logger->sink->settle();
}

}  // namespace

void KRLogManager::getNormalLog(const std::function<void(const std::string&)>& complete,
                                std::string* pathRead) {
    // Settling before listing lets a pending resume finish, so the file chosen is the one being
    // written.
    settleLog(false);
    auto paths = getLogFilePaths(false);
    std::string text = paths.empty() ? std::string() : readText(paths.front());
    if (pathRead) *pathRead = paths.empty() ? std::string() : paths.front();
    if (complete) complete(text);
}

void KRLogManager::getVpnLog(const std::function<void(const std::string&)>& complete, std::string* pathRead) {
    // The flag goes up before settling and listing, so no VPN line lands in the file while it is
    // read. It is lowered again after the completion returns.
    postReadingFlag(true);
    settleLog(true);
    auto paths = getLogFilePaths(true);
    std::string text = paths.empty() ? std::string() : readText(paths.front());
    if (pathRead) *pathRead = paths.empty() ? std::string() : paths.front();
    if (complete) complete(text);
    postReadingFlag(false);
}

void KRLogManager::resetNewVpnLog(const std::function<void()>& complete) {
    std::shared_ptr<FileLogger> vpn;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        vpn = s.vpn;
    }
    // With no VPN logger attached, nothing rolls and the completion is not called.
    if (!vpn) return;
    vpn->sink->roll();
    if (complete) complete();
}

void KRLogManager::resetNewNormalLog() {
    std::shared_ptr<FileLogger> normal;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        normal = s.normal;
    }
    if (normal) normal->sink->roll();
}

void KRLogManager::resumeLog(bool isVpn, const std::string& path) {
    std::shared_ptr<FileLogger> logger;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        logger = isVpn ? s.vpn : s.normal;
    }
    // Ignored when the kind has no attached logger.
    if (logger) logger->sink->resume(path);
}

void KRLogManager::deleteAllOldNormalLog() {
    deleteFolderFiles(normalLogFolder());
}
void KRLogManager::deleteOldAllVpnLog() {
    deleteFolderFiles(vpnLogFolder());
}

void KRLogManager::deleteLogFiles(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        struct stat st {};
        // lstat does not follow links, so only regular files are unlinked. Links, folders and
        // paths that cannot be read are skipped silently.
        if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
}

}  // namespace hxapp
