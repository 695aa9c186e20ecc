#include "KRLog/Classes/krRotatingFileSink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace hxapp {

namespace {
constexpr std::size_t kStampDigits = 19;
constexpr const char* kSuffix = ".log";
}  // namespace

KRRotatingFileSink::KRRotatingFileSink(std::string folder, uint64_t maxFileSize, std::size_t maxFiles)
    : m_folder(std::move(folder)),
      m_maxFileSize(maxFileSize),
      m_maxFiles(std::max<std::size_t>(maxFiles, 1)) {
    set_pattern("%v");
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
}

KRRotatingFileSink::~KRRotatingFileSink() {
    closeFile();
}

bool KRRotatingFileSink::isLogFileName(const std::string& name) {
    if (name.size() != kStampDigits + std::strlen(kSuffix)) return false;
    if (name.compare(kStampDigits, std::string::npos, kSuffix) != 0) return false;
    return std::all_of(name.begin(), name.begin() + kStampDigits,
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> KRRotatingFileSink::listUnlocked() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(m_folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (isLogFileName(name)) names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    for (auto& name : names) name = m_folder + "/" + name;
    return names;
}

std::vector<std::string> KRRotatingFileSink::sortedLogFilePaths() {
    std::lock_guard lock(mutex_);
    return listUnlocked();
}

void KRRotatingFileSink::roll() {
    std::lock_guard lock(mutex_);
    closeFile();
}

void KRRotatingFileSink::resume(const std::string& path) {
    std::lock_guard lock(mutex_);
    const std::string prefix = m_folder + "/";
    if (path.rfind(prefix, 0) != 0 || !isLogFileName(path.substr(prefix.size()))) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::FILE* file = ::fdopen(fd, "a");
    if (!file) {
        ::close(fd);
        return;
    }
    closeFile();
    m_file = file;
    m_path = path;
    // Oldest first; a file that cannot be carried over stays, with the ones after it.
    auto paths = listUnlocked();
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (*it <= path) continue;
        std::ifstream in(*it, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (in.bad() || std::fwrite(text.data(), 1, text.size(), m_file) != text.size() ||
            std::fflush(m_file) != 0)
            break;
        ::unlink(it->c_str());
    }
    struct stat st {};
    m_written = ::fstat(::fileno(m_file), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void KRRotatingFileSink::closeFile() {
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    m_path.clear();
    m_written = 0;
}

bool KRRotatingFileSink::currentFileIsLive() const {
    if (!m_file) return false;
    struct stat st {};
    return ::fstat(::fileno(m_file), &st) == 0 && st.st_nlink > 0;
}

bool KRRotatingFileSink::openNewFile() {
    closeFile();
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
    int64_t stamp;
    {
        // Names order the files by creation, also when two are made in the same nanosecond.
        std::lock_guard lock(s_stampMutex);
        stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
        if (stamp <= s_lastStamp) stamp = s_lastStamp + 1;
        s_lastStamp = stamp;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%019lld%s", static_cast<long long>(stamp), kSuffix);
    std::string path = m_folder + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    m_file = ::fdopen(fd, "a");
    if (!m_file) {
        ::close(fd);
        return false;
    }
    m_path = path;
    removeOldFiles();
    return true;
}

void KRRotatingFileSink::removeOldFiles() {
    auto paths = listUnlocked();
    for (std::size_t i = m_maxFiles; i < paths.size(); ++i) ::unlink(paths[i].c_str());
}

void KRRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (!currentFileIsLive() || (m_written > 0 && m_written + line.size() > m_maxFileSize)) {
        if (!openNewFile()) return;
    }
    if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size()) return;
    std::fflush(m_file);
    m_written += line.size();
}

void KRRotatingFileSink::flush_() {
    if (m_file) std::fflush(m_file);
}

}  // namespace hxapp
