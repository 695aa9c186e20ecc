/*
 * Implements an spdlog sink that writes each formatted line to a file in one folder. Each file is
 * named with a zero-padded 19-digit nanosecond stamp plus .log, so reverse name order is newest
 * first. sink_it_ opens a new file when there is no live file or when the next line would pass
 * maxFileSize, then prunes the folder down to maxFiles. roll() closes the current file, and
 * resume() and settle() merge a rolled-from file and every newer file into one file under a fresh
 * name. Public entry points take base_sink's mutex_, and the private helpers assume it is held;
 * stamps are ordered across all instances by a static mutex.
 */
#include "KRLog/Classes/krRotatingFileSink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>

namespace hxapp {

namespace {
// Nineteen digits hold any non-negative int64 nanosecond count, and the zero padding makes string
// order match numeric order.
constexpr std::size_t kStampDigits = 19;
constexpr const char* kSuffix = ".log";

bool writeWhole(int out, const char* data, std::size_t size) {
    // This loops over short writes and retries on EINTR; a zero or failed write returns false.
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(out, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Appends all of `path` to `out`; false when it cannot be read or written whole.
bool appendWhole(int out, const std::string& path) {
    // O_NOFOLLOW refuses a symlink standing in for a log file.
    int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file counts as success; a read error counts as failure.
            ok = n == 0;
            break;
        }
        if (!(ok = writeWhole(out, buf, static_cast<std::size_t>(n)))) break;
    }
    ::close(in);
    return ok;
}
}  // namespace

KRRotatingFileSink::KRRotatingFileSink(std::string folder, uint64_t maxFileSize, std::size_t maxFiles)
    : m_folder(std::move(folder)),
      m_maxFileSize(maxFileSize),
      m_maxFiles(std::max<std::size_t>(maxFiles, 1)) {
    // "%v" formats the message text alone, without spdlog's time and level prefix.
    set_pattern("%v");
    std::error_code ec;
    // A failure here is ignored; openNewFile() tries again before each new file.
    std::filesystem::create_directories(m_folder, ec);
}

KRRotatingFileSink::~KRRotatingFileSink() {
    closeFile();
}

bool KRRotatingFileSink::isLogFileName(const std::string& name) {
    // A name passes only if it is exactly 19 digits followed by .log. Staging names such as
    // ".joining" fail this test.
    if (name.size() != kStampDigits + std::strlen(kSuffix)) return false;
    if (name.compare(kStampDigits, std::string::npos, kSuffix) != 0) return false;
    return std::all_of(name.begin(), name.begin() + kStampDigits,
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> KRRotatingFileSink::listUnlocked(bool* listed) const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(m_folder.c_str());
    // An unreadable folder gives an empty list with listed set to false, so carryUnlocked() can
    // tell it apart from an empty folder.
    if (listed) *listed = dir != nullptr;
    if (dir) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (isLogFileName(name)) names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    // Every name gets the same prefix after sorting, so the order is kept.
    for (auto& name : names) name = m_folder + "/" + name;
    return names;
}

std::vector<std::string> KRRotatingFileSink::sortedLogFilePaths() {
    std::lock_guard lock(mutex_);
    return listUnlocked();
}

void KRRotatingFileSink::roll() {
    std::lock_guard lock(mutex_);
    // Closing is enough: at the next line, sink_it_ finds no live file and opens a new one.
    closeFile();
}

void KRRotatingFileSink::resume(const std::string& path) {
    std::lock_guard lock(mutex_);
    const std::string prefix = m_folder + "/";
    // Anything other than a direct child with a log file name is ignored, and nothing changes.
    if (path.rfind(prefix, 0) != 0 || !isLogFileName(path.substr(prefix.size()))) return;
    m_resumeFrom = path;
    carryUnlocked();
}

void KRRotatingFileSink::settle() {
    std::lock_guard lock(mutex_);
    carryUnlocked();
}

void KRRotatingFileSink::carryUnlocked() {
    if (m_resumeFrom.empty()) return;
    struct stat st {};
    // Only a vanished file ends the resume; after any other lstat error, the code goes on to the
    // listing.
    if (::lstat(m_resumeFrom.c_str(), &st) != 0 && errno == ENOENT) {
        // The file went meanwhile: what is written now stays where it is.
        m_resumeFrom.clear();
        return;
    }
    bool listed = false;
    auto paths = listUnlocked(&listed);
    std::vector<std::string> carried;  // oldest first
    // Walking the newest-first list backwards collects the resume file and every newer file,
    // oldest first. Plain string comparison works because all paths share the prefix and have
    // fixed-width names.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it)
        if (*it >= m_resumeFrom) carried.push_back(*it);
    // The resume stays pending when the folder cannot be listed or the start file is not among the
    // listed files.
    if (!listed || carried.empty() || carried.front() != m_resumeFrom) return;
    // A lone file is reopened for appending; several files are joined. For example, resuming from
    // A with newer files B and C joins [A, B, C] into a new file D that sorts after C. Either
    // success ends the resume.
    if ((carried.size() == 1 && appendTo(carried.front())) || joinIntoNewFile(carried)) {
        m_resumeFrom.clear();
        return;
    }
    // Reads take the newest file: so do the lines until the next try.
    appendTo(carried.back());
}

bool KRRotatingFileSink::useFile(int fd, const std::string& path) {
    // On success, fdopen takes ownership of fd; on failure, the fd is closed here, so the caller
    // never closes it either way.
    std::FILE* file = ::fdopen(fd, "a");
    if (!file) {
        ::close(fd);
        return false;
    }
    // The old file is closed only once the new stream exists.
    closeFile();
    m_file = file;
    m_path = path;
    struct stat st {};
    // Counting starts from the current size, so a reopened file's earlier bytes count against
    // maxFileSize.
    m_written = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

bool KRRotatingFileSink::appendTo(const std::string& path) {
    // If the sink is already writing a live file at that path, there is nothing to reopen.
    if (m_file && m_path == path && currentFileIsLive()) return true;
    // Without O_CREAT, a file that has gone away is not recreated.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 && useFile(fd, path);
}

// Written aside and renamed to a name newer than every file, so that a reader never finds half of
// it and a source that cannot go does not hide it; the sources go only once it is in place.
bool KRRotatingFileSink::joinIntoNewFile(const std::vector<std::string>& paths) {
    const std::string staging = m_folder + "/.joining";
    ::unlink(staging.c_str());
    int out = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return false;
    bool ok = true;
    for (const auto& path : paths)
        if (!(ok = appendWhole(out, path))) break;
    // The new name is derived from the newest source, so the joined file sorts before all of them.
    const std::string joined = newFilePath(paths.back());
    if (!ok || ::rename(staging.c_str(), joined.c_str()) != 0) {
        ::close(out);
        ::unlink(staging.c_str());
        return false;
    }
    for (const auto& path : paths) ::unlink(path.c_str());
    // The staging fd is still open and becomes the sink's stream under its new name, so writing
    // continues after the joined contents.
    if (!useFile(out, joined)) closeFile();
    return true;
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
    // An st_nlink of 0 means the file was unlinked while still open, so it is treated as dead.
    return ::fstat(::fileno(m_file), &st) == 0 && st.st_nlink > 0;
}

std::string KRRotatingFileSink::newFilePath(const std::string& newest) {
    // Reads take the greatest name: a new file sorts after every file there is, also after a clock
    // that went back.
    int64_t after = 0;
    if (!newest.empty()) {
        std::string name = newest.substr(newest.rfind('/') + 1);
        // from_chars leaves after at 0 when the digits exceed the int64 range.
        if (isLogFileName(name)) std::from_chars(name.data(), name.data() + kStampDigits, after);
    }
    // A name no stamp can follow is left to sort where it does.
    if (after == std::numeric_limits<int64_t>::max()) after = 0;
    int64_t stamp;
    {
        // Names order the files by creation, also when two are made in the same nanosecond.
        std::lock_guard lock(s_stampMutex);
        stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
        // For example, if the clock reads 100, the last stamp was 150 and the newest file has 120,
        // the stamp becomes 151.
        stamp = std::max({stamp, s_lastStamp + 1, after + 1});
        s_lastStamp = stamp;
    }
    char name[32];
    // The %019lld format pads to the 19 digits that isLogFileName requires.
    std::snprintf(name, sizeof name, "%019lld%s", static_cast<long long>(stamp), kSuffix);
    return m_folder + "/" + name;
}

bool KRRotatingFileSink::openNewFile() {
    // The old file is closed even if the new one cannot be opened; sink_it_ then drops the line.
    closeFile();
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
    auto paths = listUnlocked();
    // paths.front() is the newest file, so the new name sorts after it.
    std::string path = newFilePath(paths.empty() ? std::string() : paths.front());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || !useFile(fd, path)) return false;
    // Pruning runs after the new file exists, so that file counts among the maxFiles kept.
    removeOldFiles();
    return true;
}

void KRRotatingFileSink::removeOldFiles() {
    auto paths = listUnlocked();
    // For example, maxFiles 3 with 5 files deletes the two oldest, which are the last two entries
    // of the list.
    for (std::size_t i = m_maxFiles; i < paths.size(); ++i) ::unlink(paths[i].c_str());
}

void KRRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // The m_written > 0 test lets a single line longer than the limit still go into an empty file
    // rather than loop over new files.
    if (!currentFileIsLive() || (m_written > 0 && m_written + line.size() > m_maxFileSize)) {
        if (!openNewFile()) return;
    }
    // On a short write, m_written is not advanced.
    if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size()) return;
    // Each line is flushed at once, so the file on disk holds every line written so far.
    std::fflush(m_file);
    m_written += line.size();
}

void KRRotatingFileSink::flush_() {
    if (m_file) std::fflush(m_file);
}

}  // namespace hxapp
