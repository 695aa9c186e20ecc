/*
 * Keeps the latest message of each known identifier as <identifier>.json in one directory.
 * MessageChannel writes a message to a hidden temporary file, renames it over that name, and reads
 * it back as JSON. MessageChannelWatcher blocks until inotify reports such a rename.
 * MessageChannelListener does the same on its own thread and runs the closure registered for that
 * identifier. All three accept only the six names from identifiers(), and both waiters decode the
 * inotify byte stream the same way, keeping a partial event for the next read.
 */
#include "helper/messageChannel.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helper/helperLog.h"
#include "platform/xpc/xpcMessage.h"

namespace helper {

namespace {

// Creates path and any missing parents by recursing at the last slash: for "/a/b/c" it makes
// "/a/b", which first makes "/a". Parents get 0755 and only the last component gets mode. An
// existing symlink fails the lstat directory test, while EEXIST from a concurrent mkdir counts as
// success.
bool makeDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash), 0755))
        return false;
    return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace

const std::array<const char*, 6>& MessageChannel::identifiers() {
    static const std::array<const char*, 6> ids = {
        kAccStatusChangeMessageNotification, kAccLogMessageNotification,   kAccConfigParamsNotification,
        kAccPingResultNotification,          kAccConsoleEventNotification, kAccUploadDataNotification};
    return ids;
}

// Exact match against the six names, so a name still carrying the .json suffix, or any other file
// name, is rejected.
bool MessageChannel::isKnownIdentifier(std::string_view identifier) {
    for (const char* id : identifiers())
        if (identifier == id) return true;
    return false;
}

// Any failure leaves m_open false, which turns post, read and clearAll into no-ops. Modes are
// tightened only on a directory the effective user owns, and owner -1 in chown changes only the
// group.
MessageChannel::MessageChannel(const std::string& container, std::optional<gid_t> group)
    : m_directory(container + "/" + kChannelDirectory), m_group(group) {
    if (!makeDirectories(m_directory, 0750)) {
        helperLog("message channel: cannot open %s: %s", m_directory.c_str(), std::strerror(errno));
        return;
    }
    struct stat st {};
    if (::lstat(m_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        helperLog("message channel: %s is not a directory", m_directory.c_str());
        return;
    }
    if (st.st_uid == ::geteuid()) {
        ::chmod(m_directory.c_str(), m_group ? 0750 : 0700);
        if (m_group) (void)!::chown(m_directory.c_str(), static_cast<uid_t>(-1), *m_group);
    }
    m_open = true;
}

std::string MessageChannel::pathOf(std::string_view identifier) const {
    return m_directory + "/" + std::string(identifier) + kMessageFileSuffix;
}

bool MessageChannel::post(const nlohmann::json& object, std::string_view identifier) {
    if (!m_open || !isKnownIdentifier(identifier)) return false;
    std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string temp = m_directory + "/." + std::string(identifier) + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        helperLog("message channel: cannot write %s: %s", temp.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = ::fchmod(fd, m_group ? 0640 : 0600) == 0;
    if (ok && m_group) ok = ::fchown(fd, static_cast<uid_t>(-1), *m_group) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (ok) ok = ::rename(temp.c_str(), pathOf(identifier).c_str()) == 0;
    if (!ok) {
        helperLog("message channel: cannot post %.*s: %s", static_cast<int>(identifier.size()),
                  identifier.data(), std::strerror(errno));
        ::unlink(temp.c_str());
    }
    return ok;
}

// O_NOFOLLOW refuses a symlink in place of the file. Reading stops at end of file, on an error, or
// before the text would pass kMaxMessageFile. Text nested deeper than kMaxDepth, malformed JSON
// and a missing file all give nullopt.
std::optional<nlohmann::json> MessageChannel::read(std::string_view identifier) const {
    if (!m_open || !isKnownIdentifier(identifier)) return std::nullopt;
    std::lock_guard<std::mutex> lock(m_mutex);
    int fd = ::open(pathOf(identifier).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() + static_cast<size_t>(n) > kMaxMessageFile) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!hxplatform::xpc::depthWithin(text, hxplatform::xpc::kMaxDepth)) return std::nullopt;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

void MessageChannel::clearAll() {
    if (!m_open) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const char* id : identifiers()) ::unlink(pathOf(id).c_str());
}

// On any inotify failure m_fd stays -1, so isOpen() is false and wait() returns nullopt at once.
// Only renames into the directory are reported.
MessageChannelWatcher::MessageChannelWatcher(const std::string& channelDirectory) {
    m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_fd >= 0 && ::inotify_add_watch(m_fd, channelDirectory.c_str(), IN_MOVED_TO) < 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

MessageChannelWatcher::~MessageChannelWatcher() {
    if (m_fd >= 0) ::close(m_fd);
}

// Whole events already buffered are consumed before polling, so several renames read at once come
// back one per call. Each poll waits only for what remains of a fixed deadline: with 500 ms and an
// interruption at 200 ms, the next poll waits 300 ms.
std::optional<std::string> MessageChannelWatcher::wait(std::chrono::milliseconds timeout) {
    if (m_fd < 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string suffix = kMessageFileSuffix;
    for (;;) {
        while (m_pending.size() >= sizeof(inotify_event)) {
            inotify_event ev;
            std::memcpy(&ev, m_pending.data(), sizeof(ev));
            // ev.len includes the name's NUL padding. An event cut off at the buffer's end stays
            // in m_pending until the rest is read.
            size_t total = sizeof(inotify_event) + ev.len;
            if (m_pending.size() < total) break;
            std::string name(m_pending.data() + sizeof(inotify_event), ev.len);
            m_pending.erase(0, total);
            name.resize(std::strlen(name.c_str()));
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                name.resize(name.size() - suffix.size());
                if (MessageChannel::isKnownIdentifier(name)) return name;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[8192] __attribute__((aligned(alignof(inotify_event))));
        ssize_t n = ::read(m_fd, buf, sizeof(buf));
        if (n > 0) m_pending.append(buf, static_cast<size_t>(n));
    }
}

MessageChannelListener::MessageChannelListener(std::string channelDirectory)
    : m_directory(std::move(channelDirectory)) {}

MessageChannelListener::~MessageChannelListener() {
    stop();
}

void MessageChannelListener::addListener(std::string_view identifier, Listener listener) {
    m_listeners[std::string(identifier)] = std::move(listener);
}

// A second call while running returns true. On failure, stop() closes whichever descriptor did
// open. The thread reads m_listeners without a lock, which is why listeners are added before
// start().
bool MessageChannelListener::start() {
    if (m_thread.joinable()) return true;
    m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_inotify < 0 || m_wake < 0) {
        stop();
        return false;
    }
    m_stop = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

// The eventfd write wakes a poll that could otherwise block forever. The join comes before closing
// the descriptors the thread polls.
void MessageChannelListener::stop() {
    m_stop = true;
    if (m_wake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof(one));
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_inotify >= 0) ::close(m_inotify);
    if (m_wake >= 0) ::close(m_wake);
    m_inotify = m_wake = -1;
    m_watching = false;
}

// Gives false while the directory cannot be watched yet. After a new watch it runs the closure of
// each identifier whose file already exists, so messages posted before the watch, or while the
// directory was gone, still ring.
bool MessageChannelListener::addWatch() {
    if (m_watching || ::inotify_add_watch(m_inotify, m_directory.c_str(), IN_MOVED_TO | IN_DELETE_SELF) < 0)
        return m_watching;
    m_watching = true;
    // Messages may have arrived before the watch: ring for each one present.
    for (auto& [identifier, listener] : m_listeners) {
        struct stat st {};
        if (listener && ::stat((m_directory + "/" + identifier + kMessageFileSuffix).c_str(), &st) == 0)
            listener();
    }
    return true;
}

void MessageChannelListener::run() {
    const std::string suffix = kMessageFileSuffix;
    std::string pending;
    addWatch();
    while (!m_stop) {
        pollfd p[2] = {{m_wake, POLLIN, 0}, {m_inotify, POLLIN, 0}};
        // Until the directory exists, look for it again every so often.
        if (::poll(p, 2, m_watching ? -1 : 50) < 0 && errno != EINTR) break;
        if (m_stop) break;
        if (!m_watching) addWatch();
        if (!(p[1].revents & POLLIN)) continue;
        char buf[8192] __attribute__((aligned(alignof(inotify_event))));
        ssize_t n = ::read(m_inotify, buf, sizeof(buf));
        if (n <= 0) continue;
        pending.append(buf, static_cast<size_t>(n));
        while (pending.size() >= sizeof(inotify_event)) {
            inotify_event ev;
            std::memcpy(&ev, pending.data(), sizeof(ev));
            size_t total = sizeof(inotify_event) + ev.len;
            if (pending.size() < total) break;
            std::string name(pending.data() + sizeof(inotify_event), ev.len);
            pending.erase(0, total);
            // The directory went away (a reinstall): watch it again when it is back.
            if (ev.mask & (IN_DELETE_SELF | IN_IGNORED)) m_watching = false;
            name.resize(std::strlen(name.c_str()));
            // Records that name no file stop here, such as IN_IGNORED after the directory was
            // removed. The next round then polls every 50 ms until addWatch succeeds.
            if (name.size() <= suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            name.resize(name.size() - suffix.size());
            auto it = m_listeners.find(name);
            if (it != m_listeners.end() && it->second) it->second();
        }
    }
}

}  // namespace helper
