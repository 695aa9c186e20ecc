// Starting programs without a shell: redirection of the child's standard
// descriptors, and a runner that feeds standard input and captures output on
// a private event loop until the child ends.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/tun/exception.h"
#include "engine/tun/mac/scopedFD.h"

namespace hxproxy {

class RedirectBase {
public:
    HX_EXCEPTION(redirect_std_err);

    // The child's descriptor changes, made before the program runs.
    virtual void addTo(posix_spawn_file_actions_t& actions) const = 0;
    virtual void close() = 0;              // in the parent, after the start
    virtual ~RedirectBase() = default;
};

class RedirectStdFD : public RedirectBase {
public:
    void addTo(posix_spawn_file_actions_t& actions) const override;
    void close() override;
    ~RedirectStdFD() override;

    ScopedFD in;
    ScopedFD out;
    ScopedFD err;
    bool combine_out_err = false;
    unsigned int flags = 0;
};

class RedirectPipe : public RedirectStdFD {
public:
    enum : unsigned int {
        COMBINE_OUT_ERR = 1,
        STDIN_PIPE = 2,
        IGNORE_IN = 4,
        IGNORE_OUT = 8,
        IGNORE_ERR = 16,
    };

    struct InOut {
        std::string in;
        std::string out;
        std::string err;
    };

    RedirectPipe() = default;
    // Creates the pipes the flags ask for: this object keeps the parent's
    // ends, `remote` receives the child's.
    RedirectPipe(RedirectStdFD& remote, unsigned int flags);

    // Feeds `inout.in` and drains the output pipes until both sides are
    // done or `deadline`.
    void transact(InOut& inout, std::chrono::steady_clock::time_point deadline);
};

// Starts the program at `path`, in a process group of its own; returns the
// child's pid, or -1 with errno set when it cannot be started. Does not wait.
pid_t spawn_process(const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>* env, RedirectBase* redir);

// Runs the program to its end; returns its exit status, 127 when the program
// cannot be run, or -1 when no process could be made or waited for, it ended
// by a signal or it ran past the command time-out
// (hxplatform::programs::commandTimeout()) and was ended.
int system_cmd(const std::string& path, const std::vector<std::string>& argv,
               const std::vector<std::string>* env, RedirectPipe::InOut& inout, unsigned int flags);

// Waits for a child started with spawn_process, at most the command
// time-out: its exit status, or -1 as for system_cmd.
int wait_process(pid_t pid);

}  // namespace hxproxy
