// A stand-in for the service manager's socket activation: listens on a Unix
// socket and, when a caller connects while the program is not running,
// starts it with the listening socket as descriptor 3 (LISTEN_FDS=1,
// LISTEN_PID set), as systemd does for a socket unit. The program quits by
// itself when idle and is started again by the next caller.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hxtest {

class SocketActivation {
public:
    // `argv[0]` is the program's path, read when each start happens (so an
    // installation done meanwhile is what runs). `netns`: run it inside that
    // namespace (empty: here).
    SocketActivation(std::string socketPath, std::vector<std::string> argv, std::string netns = {});
    ~SocketActivation();
    SocketActivation(const SocketActivation&) = delete;
    SocketActivation& operator=(const SocketActivation&) = delete;

    // Standard output and error of each start are appended to `path` (before start()).
    void setOutputFile(std::string path) { m_output = std::move(path); }

    bool start(std::string& error);
    void stop();

    // How many times the program was started; the running one's pid or -1.
    int starts() const { return m_starts; }
    pid_t running() const;
    // Sends `sig` to the running program (nothing when none runs).
    bool signalRunning(int sig);

private:
    void run();
    void reap();

    std::string m_path;
    std::vector<std::string> m_argv;
    std::string m_netns;
    std::string m_output;
    int m_listen = -1;
    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_starts{0};
    mutable std::mutex m_mutex;
    pid_t m_child = -1;
    std::thread m_thread;
};

}  // namespace hxtest
