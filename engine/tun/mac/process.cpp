/*
 * Runs external programs with posix_spawn and collects their output under a time-out. RedirectPipe
 * creates pipes, keeps the parent's ends and hands the child's ends to a RedirectStdFD.
 * spawn_process maps those ends onto descriptors 0 to 2 and then closes them in the parent.
 * transact feeds the child's input and reads its output on a private io_context until every pipe
 * closes or the deadline passes, and reap waits for the child, ending it after the deadline.
 * system_cmd chains these steps with SIGPIPE blocked.
 */
#include "engine/tun/mac/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "engine/log/nuvixLog.h"
#include "platform/programs/programWait.h"
#include "platform/programs/programs.h"

extern char** environ;

namespace hxproxy {

namespace {

// Size of each write to the child and of the read buffer; e.g. 5000 bytes of input go out as 2048,
// 2048 and 904.
constexpr size_t kChunk = 2048;

std::string errorText(int err) {
    char buf[128];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof(buf));
    // An empty message is treated like a missing one.
    return text && *text ? text : "UNKNOWN_SYSTEM_ERROR";
}

void makePipe(int fds[2]) {
    if (::pipe(fds) != 0) throw Exception("error creating pipe : " + errorText(errno));
}

void setCloexec(int fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        throw RedirectBase::redirect_std_err("error setting FD_CLOEXEC on pipe : " + errorText(errno));
}

// The pointers alias the strings in items, which must outlive the result. The trailing null ends
// the list as posix_spawn expects.
std::vector<char*> cArray(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

class PipeWriter {
public:
    // Takes the descriptor out of the ScopedFD, so the stream_descriptor closes it. An undefined
    // fd leaves the writer idle.
    PipeWriter(boost::asio::io_context& io, ScopedFD& fd, const std::string& text) : m_text(text) {
        if (fd.defined()) m_sd = std::make_unique<boost::asio::posix::stream_descriptor>(io, fd.release());
    }
    void start() {
        if (!m_sd) return;
        writeNext();
    }

private:
    void writeNext() {
        // Closing after the last byte gives the child end-of-file on its input.
        if (m_offset >= m_text.size()) {
            m_sd->close();
            return;
        }
        size_t n = std::min(kChunk, m_text.size() - m_offset);
        boost::asio::async_write(*m_sd, boost::asio::buffer(m_text.data() + m_offset, n),
                                 [this](const boost::system::error_code& ec, size_t written) {
                                     // A write error, e.g. after the child closed its input, ends
                                     // writing and drops the rest.
                                     if (ec) {
                                         m_sd->close();
                                         return;
                                     }
                                     m_offset += written;
                                     writeNext();
                                 });
    }

    std::string m_text;
    size_t m_offset = 0;
    std::unique_ptr<boost::asio::posix::stream_descriptor> m_sd;
};

class PipeReader {
public:
    PipeReader(boost::asio::io_context& io, ScopedFD& fd) {
        if (fd.defined()) m_sd = std::make_unique<boost::asio::posix::stream_descriptor>(io, fd.release());
    }
    void start() {
        if (m_sd) readNext();
    }
    // True whenever a descriptor was given, even after it has closed.
    bool active() const { return static_cast<bool>(m_sd); }
    const std::string& text() const { return m_text; }

private:
    // Reads until an error; end-of-file arrives as one. The descriptor is then closed, and no
    // further work for this reader remains on the loop.
    void readNext() {
        m_sd->async_read_some(boost::asio::buffer(m_buf),
                              [this](const boost::system::error_code& ec, size_t n) {
                                  if (!ec) {
                                      m_text.append(m_buf.data(), n);
                                      readNext();
                                      return;
                                  }
                                  m_sd->close();
                              });
    }

    std::array<char, kChunk> m_buf{};
    std::string m_text;
    std::unique_ptr<boost::asio::posix::stream_descriptor> m_sd;
};

}  // namespace

void RedirectStdFD::addTo(posix_spawn_file_actions_t& actions) const {
    // The child's ends become 0, 1 and 2. err is added after out, so its own pipe takes descriptor
    // 2 over the combined output.
    if (in.defined()) ::posix_spawn_file_actions_adddup2(&actions, in(), 0);
    if (out.defined()) {
        ::posix_spawn_file_actions_adddup2(&actions, out(), 1);
        if (!err.defined() && combine_out_err) ::posix_spawn_file_actions_adddup2(&actions, out(), 2);
    }
    if (err.defined()) ::posix_spawn_file_actions_adddup2(&actions, err(), 2);
}

void RedirectStdFD::close() {
    in.close();
    out.close();
    err.close();
}

RedirectStdFD::~RedirectStdFD() {
    err.close();
    out.close();
    in.close();
}

RedirectPipe::RedirectPipe(RedirectStdFD& remote, unsigned int f) {
    flags = f;
    try {
        if (!(f & IGNORE_OUT)) {
            int fds[2];
            makePipe(fds);
            // The read end stays here and the write end goes to the child. FD_CLOEXEC keeps this
            // end from being inherited across an exec.
            out.reset(fds[0]);
            remote.out.reset(fds[1]);
            setCloexec(out());
        }
        if (!(f & IGNORE_ERR)) {
            // Combining needs an output pipe, so with IGNORE_OUT set stderr gets its own pipe. The
            // remote copy of the flag is what addTo reads.
            combine_out_err = remote.combine_out_err = (f & COMBINE_OUT_ERR) && !(f & IGNORE_OUT);
            if (!combine_out_err) {
                int fds[2];
                makePipe(fds);
                err.reset(fds[0]);
                remote.err.reset(fds[1]);
                setCloexec(err());
            }
        }
        if (!(f & IGNORE_IN)) {
            if (f & STDIN_PIPE) {
                int fds[2];
                makePipe(fds);
                // Reversed for input: the parent writes and the child reads.
                in.reset(fds[1]);
                remote.in.reset(fds[0]);
                setCloexec(in());
            } else {
                // Without STDIN_PIPE the child reads /dev/null. With IGNORE_IN, no dup is added
                // and the child keeps this process's input.
                int fd = ::open("/dev/null", O_RDONLY);
                if (fd < 0) throw redirect_std_err("error opening /dev/null : " + errorText(errno));
                remote.in.reset(fd);
            }
        }
    } catch (...) {
        // Closes both sides so that a failed pipe leaves no descriptors open, then rethrows.
        close();
        remote.close();
        throw;
    }
}

// Readers over undefined descriptors stay inactive, so their output is not assigned. The writer
// does nothing unless STDIN_PIPE gave it a descriptor.
void RedirectPipe::transact(InOut& inout, std::chrono::steady_clock::time_point deadline) {
    boost::asio::io_context io;
    std::unique_ptr<PipeWriter> writer;
    std::unique_ptr<PipeReader> outReader, errReader;
    if (!(flags & IGNORE_IN)) writer = std::make_unique<PipeWriter>(io, in, inout.in);
    if (!(flags & IGNORE_OUT)) outReader = std::make_unique<PipeReader>(io, out);
    if (!(flags & IGNORE_ERR)) errReader = std::make_unique<PipeReader>(io, err);
    if (writer) writer->start();
    if (outReader) outReader->start();
    if (errReader) errReader->start();
    // Returns once every pipe has closed and no handler is left, or at the deadline; in the second
    // case the text read so far is kept.
    io.run_until(deadline);
    if (outReader && outReader->active()) inout.out = outReader->text();
    if (errReader && errReader->active()) inout.err = errReader->text();
}

pid_t spawn_process(const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>* env, RedirectBase* redir) {
    // macOS programs that the system settings run are performed by the
    // platform's program table.
    std::string exe = path;
    std::vector<std::string> args = argv;
    hxplatform::programs::translate(path, argv, exe, args);

    std::vector<char*> cargv = cArray(args);
    std::vector<char*> cenv;
    if (env) cenv = cArray(*env);
    char* const* envp = env ? cenv.data() : environ;

    // posix_spawn, not fork: a fork copies the page tables of this large,
    // many-threaded process for a child that only runs a program.
    posix_spawn_file_actions_t actions;
    // These posix_spawn functions return an error number instead of setting errno, so each failure
    // copies it into errno and returns -1.
    int rc = ::posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if (redir) redir->addTo(actions);
    // Only the standard descriptors may reach the program: anything else the
    // engine holds (sockets, the tun device) must not leak into it.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A group of its own: a program that outlives its time-out is ended with
    // whatever it started (hx-netcmd's ip steps).
    posix_spawnattr_t attributes;
    // The process group 0 set below makes the child lead a new group whose id is its own pid.
    rc = ::posix_spawnattr_init(&attributes);
    if (rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        errno = rc;
        return -1;
    }
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attributes, cargv.data(), envp);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // The parent's copies of the child's ends must close here. Otherwise the pipes never reach
    // end-of-file, and transact runs until the deadline.
    if (redir) redir->close();
    return pid;
}

namespace {

std::chrono::steady_clock::time_point commandDeadline() {
    return std::chrono::steady_clock::now() + hxplatform::programs::commandTimeout();
}

// A program past its deadline is ended and logged under `name`.
hxplatform::programs::ProgramEnd reap(pid_t pid, std::chrono::steady_clock::time_point deadline,
                                      const std::string& name) {
    const hxplatform::programs::ProgramEnd end = hxplatform::programs::waitProgram(pid, deadline);
    if (end.timedOut)
        HXLOG_ERROR("%s still running after %lld ms: ended", name.c_str(),
                    static_cast<long long>(hxplatform::programs::commandTimeout().count()));
    return end;
}

int statusOf(const hxplatform::programs::ProgramEnd& end) {
    // -1 unless the ProgramEnd reports an exit.
    return end.exited ? end.status : -1;
}

}  // namespace

int wait_process(pid_t pid) {
    // A failed spawn_process result passes straight through as -1, without waiting.
    if (pid < 0) return -1;
    return statusOf(reap(pid, commandDeadline(), "program " + std::to_string(pid)));
}

namespace {
// Blocks SIGPIPE on this thread for the runner's lifetime. A SIGPIPE raised by
// a write to a child that closed its input stays pending while blocked; it is
// taken off before the mask is restored, or it would end the process then.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        // When blocking fails, the destructor restores nothing.
        m_active = ::pthread_sigmask(SIG_BLOCK, &m_set, &m_previous) == 0;
    }
    ~SigpipeBlock() {
        if (!m_active) return;
        // If SIGPIPE was already blocked before, a pending one is left for the code that blocked
        // it. The zero timeout makes sigtimedwait poll: it returns SIGPIPE while one is pending
        // and -1 otherwise.
        if (!sigismember(&m_previous, SIGPIPE)) {
            timespec zero{0, 0};
            while (::sigtimedwait(&m_set, nullptr, &zero) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }

private:
    sigset_t m_set{}, m_previous{};
    bool m_active = false;
};
}  // namespace

int system_cmd(const std::string& path, const std::vector<std::string>& argv,
               const std::vector<std::string>* env, RedirectPipe::InOut& inout, unsigned int flags) {
    SigpipeBlock sigpipe;
    RedirectStdFD remote;
    // Input text turns on the input pipe; empty input leaves the child reading /dev/null.
    if (!inout.in.empty()) flags |= RedirectPipe::STDIN_PIPE;
    // This can throw before any process starts. The RedirectStdFD destructor and SigpipeBlock
    // still clean up as the stack unwinds.
    RedirectPipe local(remote, flags);
    pid_t pid = spawn_process(path, argv, env, &remote);
    // A program that cannot be run ends as a shell reports it.
    if (pid <= 0) return errno == EAGAIN || errno == ENOMEM ? -1 : 127;
    // The deadline starts after the spawn and covers both the pipe traffic and the wait.
    const auto deadline = commandDeadline();
    // Output open past the deadline (the program, or something it started,
    // hangs): the wait below ends the program at once.
    local.transact(inout, deadline);
    const hxplatform::programs::ProgramEnd end = reap(pid, deadline, path);
    if (end.timedOut) {
        // With COMBINE_OUT_ERR, stderr shares the output pipe, so the note goes to out; otherwise
        // it goes to err.
        const long long ms = hxplatform::programs::commandTimeout().count();
        (flags & RedirectPipe::COMBINE_OUT_ERR ? inout.out : inout.err) +=
            "ended after " + std::to_string(ms) + " ms without finishing\n";
    }
    return statusOf(end);
}

}  // namespace hxproxy
