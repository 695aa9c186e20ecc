#include "platform/programs/programWait.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

namespace hxplatform::programs {

namespace {

using Clock = std::chrono::steady_clock;

// A program that ignores SIGTERM gets this long before SIGKILL.
constexpr std::chrono::milliseconds kTermGrace{1000};
// Polling step when no process descriptor can be had (descriptors used up).
constexpr std::chrono::milliseconds kPollStep{10};

std::atomic<long long> g_timeoutMs{kDefaultCommandTimeout.count()};

enum class Waited { ended, deadline, failed };

ProgramEnd endOf(int status) {
    ProgramEnd end;
    end.exited = WIFEXITED(status);
    end.status = end.exited ? WEXITSTATUS(status) : -1;
    return end;
}

// Until the child ends or `deadline`. The child is left unreaped, so that its
// id (and its group's) cannot be handed to another process meanwhile.
Waited waitUntil(pid_t pid, Clock::time_point deadline) {
    // Readable when the child ends: no busy polling.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    Waited result = Waited::failed;
    for (;;) {
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid) {
            result = Waited::ended;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            result = Waited::deadline;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, kPollStep));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return result;
}

}  // namespace

void setCommandTimeout(std::chrono::milliseconds limit) {
    g_timeoutMs = limit.count();
}

std::chrono::milliseconds commandTimeout() {
    return std::chrono::milliseconds(g_timeoutMs.load());
}

ProgramEnd waitProgram(pid_t pid) {
    if (pid <= 0) return {};
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? endOf(status) : ProgramEnd{};
}

ProgramEnd waitProgram(pid_t pid, Clock::time_point deadline) {
    if (pid <= 0) return {};
    switch (waitUntil(pid, deadline)) {
        case Waited::ended:
            return waitProgram(pid);
        case Waited::failed:
            return {};
        case Waited::deadline:
            break;
    }
    const bool leadsGroup = ::getpgid(pid) == pid;
    const auto signal = [&](int number) { ::kill(leadsGroup ? -pid : pid, number); };
    signal(SIGTERM);
    const bool ended = waitUntil(pid, Clock::now() + kTermGrace) != Waited::deadline;
    // Even when it ended: members of its group may have ignored SIGTERM.
    if (!ended || leadsGroup) signal(SIGKILL);
    waitProgram(pid);
    ProgramEnd end;
    end.timedOut = true;
    return end;
}

}  // namespace hxplatform::programs
