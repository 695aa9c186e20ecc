#pragma once
// The reading-flag channel between the application's processes: the latest message of each
// identifier is a file in <container>/<folder>, written whole and renamed into place; a watcher
// thread hands messages that other processes post to the listeners. A process does not hear its
// own posts: whoever posts applies the change locally.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace hxapp {

class KRLogRecordStateChannel {
public:
    using Listener = std::function<void(const std::optional<nlohmann::json>& message)>;

    // An empty container gives a closed channel: posts go nowhere, nothing is heard.
    KRLogRecordStateChannel(const std::string& container, const std::string& folder);
    ~KRLogRecordStateChannel();
    KRLogRecordStateChannel(const KRLogRecordStateChannel&) = delete;
    KRLogRecordStateChannel& operator=(const KRLogRecordStateChannel&) = delete;

    bool isOpen() const { return m_open; }
    const std::string& directory() const { return m_directory; }
    bool post(const nlohmann::json& message, const std::string& identifier);
    // One listener per identifier; a later one replaces the earlier.
    void listen(const std::string& identifier, Listener listener);

private:
    void watch();
    void deliver(const std::string& identifier);
    static bool validIdentifier(const std::string& identifier);

    std::string m_directory;
    std::string m_sender;
    bool m_open = false;
    int m_inotify = -1;
    int m_stop = -1;
    std::mutex m_mutex;
    std::map<std::string, Listener> m_listeners;
    std::thread m_thread;
};

}  // namespace hxapp
