// Waiting for a system program the network set-up started, for a bounded
// time: a program that hangs must not stall a start or a stop for ever.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace hxplatform::programs {

inline constexpr std::chrono::milliseconds kDefaultCommandTimeout{10000};

// How long one system program may run before it is ended. Process-wide: the
// helper sets it from its settings before the engine runs.
void setCommandTimeout(std::chrono::milliseconds limit);
std::chrono::milliseconds commandTimeout();

struct ProgramEnd {
    bool exited = false;    // ended by exit: `status` is its exit status
    int status = -1;
    bool timedOut = false;  // still running at the deadline, and ended
};

// Reaps the child `pid`. One still running at `deadline` gets SIGTERM, and
// SIGKILL after a short grace; when it leads a process group of its own the
// signals go to the whole group, so what it started ends with it. Either way
// it is reaped before this returns.
ProgramEnd waitProgram(pid_t pid, std::chrono::steady_clock::time_point deadline);
// Without a deadline.
ProgramEnd waitProgram(pid_t pid);

}  // namespace hxplatform::programs
