// A program started by a test, optionally inside a network namespace; the
// destructor ends it with SIGTERM (SIGKILL after a grace period) and reaps it.
// It also gets SIGTERM when the thread that started it ends, so start
// long-lived peers from the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace hxtest {

class ChildProcess {
public:
    // `netns` empty: the test's own namespace. Output goes to `outputFile`
    // (appended) when given, else is discarded.
    ChildProcess(const std::vector<std::string>& argv, const std::string& netns = {},
                 const std::string& outputFile = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    void signal(int sig) const;
    // SIGTERM, then waits; returns the exit status (-1 when it had to be killed).
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
};

}  // namespace hxtest
