/*
 * Starts a program with fork and execvp, optionally inside a named network namespace, with stdin
 * from /dev/null and stdout and stderr appended to a file. All allocation and file opening happen
 * before fork, so the child only makes system calls before exec. running, signal and stop share
 * the reap state, so a child is waited for once and later calls use the stored status.
 */
#include "tests/support/peers/childProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace hxtest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& netns,
                           const std::string& outputFile) {
    if (argv.empty()) throw std::invalid_argument("no program");
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> args;
    // execvp needs char* pointers; the strings of argv are not changed, and the child's copy of
    // memory keeps them valid until exec.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int nsFd = -1;
    if (!netns.empty()) {
        nsFd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) throw std::runtime_error("cannot open namespace " + netns + ": " + strerror(errno));
    }
    const std::string out = outputFile.empty() ? "/dev/null" : outputFile;
    // O_CLOEXEC closes this descriptor in the exec'd program, but the copies dup2 makes on 1 and 2
    // do not carry the flag and stay open.
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (outFd < 0) {
        if (nsFd >= 0) close(nsFd);
        throw std::runtime_error("cannot open " + out);
    }
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        // A test that crashes takes its peers with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent had already died before prctl, the death signal would never come; a
        // changed parent pid shows that, and the child exits with 125.
        if (getppid() != parent) _exit(125);
        // Exit codes 126 (setns failed) and 127 (execvp failed) reach the test as the value stop
        // returns.
        if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
        dup2(outFd, 1);
        dup2(outFd, 2);
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent closes its copies whether or not fork succeeded.
    if (nsFd >= 0) close(nsFd);
    close(outFd);
    if (m_pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
}

ChildProcess::~ChildProcess() {
    stop();
}

// A finished child is reaped here and its status kept for stop.
bool ChildProcess::running() {
    if (m_reaped || m_pid <= 0) return false;
    if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_reaped = true;
    return !m_reaped;
}

void ChildProcess::signal(int sig) const {
    if (!m_reaped && m_pid > 0) kill(m_pid, sig);
}

// A second call after reaping only returns the stored status; without a started child it returns
// -1.
int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (m_pid <= 0) return -1;
    if (!m_reaped) {
        kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!m_reaped && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
                m_reaped = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &m_status, 0);
            m_reaped = true;
            return -1;
        }
    }
    // A child ended by a signal, including the SIGTERM sent above, also gives -1.
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

}  // namespace hxtest
