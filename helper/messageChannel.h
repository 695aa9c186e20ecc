// The message channel shared with the application: the latest message of
// each of six identifiers, one file per identifier in the channel directory.
// A message is written to a temporary file and renamed into place, so a
// reader sees a whole message; the rename is the doorbell (an inotify
// IN_MOVED_TO on the directory names the identifier's file).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace helper {

inline constexpr const char* kAccStatusChangeMessageNotification = "kAccStatusChangeMessageNotification";
inline constexpr const char* kAccLogMessageNotification = "kAccLogMessageNotification";
inline constexpr const char* kAccConfigParamsNotification = "kAccConfigParamsNotification";
inline constexpr const char* kAccPingResultNotification = "kAccPingResultNotification";
inline constexpr const char* kAccConsoleEventNotification = "kAccConsoleEventNotification";
inline constexpr const char* kAccUploadDataNotification = "kAccUploadDataNotification";

// The start document's entry naming its run, and the status message's entry carrying it.
inline constexpr const char* kRunIdKey = "runId";

inline constexpr const char* kAppGroup = "group.ZX9R4PLM2V.com.corvane.lumoraMobile";
inline constexpr const char* kChannelDirectory = "kProxyConfigHelperMessage";
inline constexpr const char* kMessageFileSuffix = ".json";

class MessageChannel {
public:
    static constexpr size_t kMaxMessageFile = 16 * 1024 * 1024;

    static bool isKnownIdentifier(std::string_view identifier);
    static const std::array<const char*, 6>& identifiers();

    // Opens (creating when missing) <container>/kProxyConfigHelperMessage.
    // Files are readable by the owner and, when given, the application's
    // group only.
    MessageChannel(const std::string& container, std::optional<gid_t> group);

    bool isOpen() const { return m_open; }
    const std::string& directory() const { return m_directory; }

    bool post(const nlohmann::json& object, std::string_view identifier);
    std::optional<nlohmann::json> read(std::string_view identifier) const;
    void clearAll();

private:
    std::string pathOf(std::string_view identifier) const;

    std::string m_directory;
    std::optional<gid_t> m_group;
    bool m_open = false;
    mutable std::mutex m_mutex;
};

// The application's side of the doorbell: waits for messages to arrive.
class MessageChannelWatcher {
public:
    explicit MessageChannelWatcher(const std::string& channelDirectory);
    ~MessageChannelWatcher();
    MessageChannelWatcher(const MessageChannelWatcher&) = delete;
    MessageChannelWatcher& operator=(const MessageChannelWatcher&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // The identifier of the next message posted, or nullopt at the time-out.
    std::optional<std::string> wait(std::chrono::milliseconds timeout);

private:
    int m_fd = -1;
    std::string m_pending;  // undelivered inotify bytes
};

// The doorbell as the application uses it: one closure per identifier, run
// on the listener's own thread each time that identifier's message is
// replaced. A directory that does not exist yet is watched once it appears;
// messages already there when the watch begins ring once.
class MessageChannelListener {
public:
    using Listener = std::function<void()>;

    explicit MessageChannelListener(std::string channelDirectory);
    ~MessageChannelListener();
    MessageChannelListener(const MessageChannelListener&) = delete;
    MessageChannelListener& operator=(const MessageChannelListener&) = delete;

    // Before start(); a second closure for an identifier replaces the first.
    void addListener(std::string_view identifier, Listener listener);
    bool start();
    void stop();
    // True once the directory is watched.
    bool isWatching() const { return m_watching; }

private:
    void run();
    bool addWatch();

    std::string m_directory;
    std::map<std::string, Listener, std::less<>> m_listeners;
    int m_inotify = -1;
    int m_wake = -1;
    std::atomic<bool> m_watching{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace helper
