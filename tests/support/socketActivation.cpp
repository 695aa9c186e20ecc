/*
 * Listens on a Unix socket from a background thread and starts a program on demand, with the
 * listening socket as descriptor 3. start binds, listens and makes an eventfd, then runs run() on
 * m_thread. That loop polls the socket only while no child runs, and forks the program when a
 * connection is pending. m_child is shared between the thread and callers under m_mutex; reap
 * clears it once the child exits, so the next caller starts a fresh one. stop wakes and joins the
 * thread, ends any child, and closes both descriptors; the destructor calls it.
 */
#include "tests/support/socketActivation.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace hxtest {

SocketActivation::SocketActivation(std::string socketPath, std::vector<std::string> argv, std::string netns)
    : m_path(std::move(socketPath)), m_argv(std::move(argv)), m_netns(std::move(netns)) {}

SocketActivation::~SocketActivation() {
    stop();
}

bool SocketActivation::start(std::string& error) {
    sockaddr_un addr{};
    // The size check uses >= because sun_path needs room for the terminating nul copied below.
    if (m_path.size() >= sizeof(addr.sun_path) || m_argv.empty()) {
        error = "bad socket path or program";
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    ::unlink(m_path.c_str());
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen, 16) != 0) {
        error = m_path + ": " + std::strerror(errno);
        // Here the thread has not been started and m_wake is still -1, so stop only closes the
        // socket if it was opened.
        stop();
        return false;
    }
    ::chmod(m_path.c_str(), 0666);
    // stop writes to this eventfd to end the thread's 50 ms poll at once.
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Reset so that start works again after a stop.
    m_stop = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void SocketActivation::stop() {
    // Set before the wake write, so the thread sees it as soon as poll returns.
    m_stop = true;
    if (m_wake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof(one));
    }
    // The thread is joined before the child is handled, so run() cannot start another child
    // meanwhile.
    if (m_thread.joinable()) m_thread.join();
    pid_t child;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared under the lock, so running() and signalRunning see no child from here on.
        child = std::exchange(m_child, -1);
    }
    if (child > 0) {
        ::kill(child, SIGTERM);
        // After SIGTERM the child gets up to 200 × 50 ms = 10 s to exit, then SIGKILL and a
        // blocking wait.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(child, nullptr, WNOHANG) == child) {
                child = -1;
                break;
            }
            ::usleep(50000);
        }
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    if (m_listen >= 0) {
        ::close(m_listen);
        ::unlink(m_path.c_str());
    }
    if (m_wake >= 0) ::close(m_wake);
    // Set to -1 so a later stop (the destructor after an explicit stop) closes nothing twice.
    m_listen = m_wake = -1;
}

pid_t SocketActivation::running() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_child;
}

bool SocketActivation::signalRunning(int sig) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_child > 0 && ::kill(m_child, sig) == 0;
}

void SocketActivation::reap() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // WNOHANG keeps this from blocking. A child that has exited is collected, and m_child frees up
    // for the next start.
    if (m_child > 0 && ::waitpid(m_child, nullptr, WNOHANG) == m_child) m_child = -1;
}

void SocketActivation::run() {
    while (!m_stop) {
        reap();
        // Reaped first so that an exit since the last pass makes the socket watched again on this
        // pass.
        bool idle = running() < 0;
        // While the program runs it accepts on the socket itself.
        pollfd p[2] = {{m_wake, POLLIN, 0}, {m_listen, static_cast<short>(idle ? POLLIN : 0), 0}};
        ::poll(p, 2, 50);
        if (m_stop) break;
        // Continue while a child runs or no caller is waiting. The 50 ms timeout still brings the
        // loop back to reap.
        if (!idle || !(p[1].revents & POLLIN)) continue;
        struct stat st {};
        // Checked at each start, so a program installed later is found without restarting this
        // loop.
        if (::stat(m_argv[0].c_str(), &st) != 0) {
            // Nothing installed: refuse the caller as a dead service would.
            int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) ::close(c);
            continue;
        }
        // Everything the child needs is made before fork: it only fills in its pid.
        std::vector<char*> raw;
        // These pointers point into m_argv's strings, which stay alive through execve.
        for (const auto& a : m_argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        char pidEntry[64] = "LISTEN_PID=";
        char fdsEntry[] = "LISTEN_FDS=1";
        std::vector<char*> env;
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "LISTEN_", 7) != 0) env.push_back(*e);
        env.push_back(fdsEntry);
        // pidEntry is completed in the child, since only there is its pid known.
        env.push_back(pidEntry);
        env.push_back(nullptr);
        std::string nsPath = m_netns.empty() ? std::string() : "/var/run/netns/" + m_netns;
        pid_t pid = ::fork();
        if (pid == 0) {
            if (!nsPath.empty()) {
                int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
                // Setup failures exit with 126, distinct from 127 for a failed execve.
                if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
            }
            if (!m_output.empty()) {
                int out = ::open(m_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
            }
            // If m_listen is already descriptor 3, dup2 changes nothing and FD_CLOEXEC would stay
            // set. The fcntl clears it so the socket survives execve.
            if (::dup2(m_listen, 3) < 0) ::_exit(126);
            ::fcntl(3, F_SETFD, 0);
            // Decimal pid without the allocating formatters.
            char digits[24];
            int n = 0;
            // Digits come out in reverse: for pid 4521 this fills "1254", and the loop below
            // writes them back as "4521".
            for (pid_t v = ::getpid(); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
            char* out = pidEntry + std::strlen(pidEntry);
            while (n > 0) *out++ = digits[--n];
            *out = '\0';
            ::execve(raw[0], raw.data(), env.data());
            ::_exit(127);
        }
        // A failed fork (pid < 0) leaves m_child at -1, so the pending caller triggers another try
        // on the next pass.
        if (pid > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_child = pid;
            ++m_starts;
        }
    }
}

}  // namespace hxtest
