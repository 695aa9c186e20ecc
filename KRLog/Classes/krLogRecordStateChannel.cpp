/*
 * Carries small JSON messages between processes through one directory. post() wraps the message in
 * an envelope with this channel's sender tag, writes it to a hidden temporary file and renames it
 * to <identifier>.json, so a reader finds either the old file or the new one whole. The
 * constructor starts a thread that polls an inotify watch for IN_MOVED_TO events and an eventfd
 * that the destructor signals to stop it. For each accepted name, deliver() copies the
 * identifier's listener under the mutex, reads and parses the file, drops envelopes that carry its
 * own sender tag, and calls the listener on the watcher thread.
 */
#include "KRLog/Classes/krLogRecordStateChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace hxapp {

namespace {
constexpr const char* kStateSuffix = ".json";
// deliver() ignores a file larger than this and does not call the listener.
constexpr std::size_t kMaxMessageFile = 64 * 1024;

bool makeDirectory(const std::string& path) {
    // EEXIST is accepted so that an existing directory is reused. lstat is used rather than stat,
    // so a symlink at the path fails the S_ISDIR test; the directory must also belong to the
    // effective user.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}
}  // namespace

KRLogRecordStateChannel::KRLogRecordStateChannel(const std::string& container, const std::string& folder) {
    std::random_device random;
    // The pid plus two random numbers give each channel its own tag. deliver() compares this tag
    // to skip this channel's own posts.
    m_sender = std::to_string(::getpid()) + "-" + std::to_string(random()) + std::to_string(random());
    // A slash in folder is refused, so the directory stays a direct child of container. In every
    // early return the channel stays closed and post() returns false.
    if (container.empty() || folder.empty() || folder.find('/') != std::string::npos) return;
    m_directory = container + "/" + folder;
    if (!makeDirectory(m_directory)) return;
    // This is set before the watcher is set up, so if inotify or eventfd fails, posting still
    // works but no thread runs.
    m_open = true;
    m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_inotify < 0 || m_stop < 0 || ::inotify_add_watch(m_inotify, m_directory.c_str(), IN_MOVED_TO) < 0)
        return;  // posts still work; listening does not
    m_thread = std::thread([this] { watch(); });
}

KRLogRecordStateChannel::~KRLogRecordStateChannel() {
    // Only a started thread is woken. Writing 1 makes the eventfd readable, poll returns with
    // fds[1] set, and watch() returns.
    if (m_thread.joinable()) {
        uint64_t one = 1;
        (void)!::write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    if (m_inotify >= 0) ::close(m_inotify);
    if (m_stop >= 0) ::close(m_stop);
}

bool KRLogRecordStateChannel::validIdentifier(const std::string& identifier) {
    // Identifiers may contain no dot or slash, so the file name stays inside the directory and
    // never starts with the dot that marks temporary files.
    if (identifier.empty() || identifier.size() > 128) return false;
    for (char c : identifier)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

bool KRLogRecordStateChannel::post(const nlohmann::json& message, const std::string& identifier) {
    if (!m_open || !validIdentifier(identifier)) return false;
    nlohmann::json envelope{{"sender", m_sender}, {"message", message}};
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::string temp = m_directory + "/." + identifier + ".XXXXXX";
    // mkostemp fills in the six X's with a unique suffix. The leading dot keeps the name out of
    // what watch() accepts.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as failure; the temporary file is then removed and the earlier message
    // stays in place.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    std::string path = m_directory + "/" + identifier + kStateSuffix;
    // rename replaces the identifier's earlier file in one step.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void KRLogRecordStateChannel::listen(const std::string& identifier, Listener listener) {
    std::lock_guard lock(m_mutex);
    // The map is guarded by m_mutex because deliver() reads it on the watcher thread.
    m_listeners[identifier] = std::move(listener);
}

void KRLogRecordStateChannel::watch() {
    // The buffer is aligned for inotify_event so the casts below are valid. Each event is a header
    // followed by event->len bytes of NUL-padded name.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stop, POLLIN, 0}};
        // With an infinite timeout, the loop wakes only for events, the stop signal or a signal
        // interrupt; EINTR retries.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A stop signal takes precedence over pending events.
        if (fds[1].revents) return;
        ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        // The read is nonblocking, so EAGAIN or an empty read just polls again.
        if (n <= 0) continue;
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            // The pointer is advanced before any continue, so skipped events are still stepped
            // over.
            p += sizeof(inotify_event) + event->len;
            if (event->len == 0) continue;
            std::string name = event->name;
            // A name passes only if it is longer than the suffix, does not start with '.', and
            // ends in .json. For example, "abc.json" gives identifier "abc", while ".json" is
            // skipped.
            if (name.size() <= std::strlen(kStateSuffix) || name.front() == '.' ||
                name.compare(name.size() - std::strlen(kStateSuffix), std::string::npos, kStateSuffix) != 0)
                continue;
            deliver(name.substr(0, name.size() - std::strlen(kStateSuffix)));
        }
    }
}

void KRLogRecordStateChannel::deliver(const std::string& identifier) {
    // The listener is copied so it runs without the mutex held; a listener may therefore call
    // listen() itself.
    Listener listener;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_listeners.find(identifier);
        if (it == m_listeners.end()) return;
        listener = it->second;
    }
    std::ifstream in(m_directory + "/" + identifier + kStateSuffix, std::ios::binary);
    // Reading one byte past the limit tells an over-long file from one exactly at the limit. For
    // example, a 70000-byte file reads 65537 bytes and is dropped.
    std::string text(kMaxMessageFile + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxMessageFile) return;
    // With exceptions off, bad JSON yields a discarded value, and that value is not an object.
    auto envelope = nlohmann::json::parse(text, nullptr, false);
    if (!envelope.is_object()) return;
    auto sender = envelope.find("sender");
    // An envelope with no sender, or a sender that is not a string, is still delivered.
    if (sender != envelope.end() && sender->is_string() && sender->get<std::string>() == m_sender) return;
    auto message = envelope.find("message");
    // A missing "message" field reaches the listener as nullopt.
    listener(message == envelope.end() ? std::nullopt : std::optional<nlohmann::json>(*message));
}

}  // namespace hxapp
