/*
 * Runs a program without a shell and collects its stdout and stderr through one pipe until the
 * child closes it, then reaps the child for an exit code. runChecked turns any nonzero code into
 * an exception, and python3 picks the interpreter path once.
 */
#include "tests/support/command.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace hxtest {

CommandResult runCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    int pipeFds[2];
    // With an empty argv or a failed pipe, the result keeps exitCode -1 and empty output.
    if (argv.empty() || pipe(pipeFds) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end before reading; while it stayed open, read would never reach
    // end of file.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        result.output = "cannot start " + argv[0];
        return result;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0) result.output.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gets 128 plus the signal number, so SIGKILL (9) gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string runChecked(const std::vector<std::string>& argv) {
    CommandResult r = runCommand(argv);
    if (r.exitCode != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error("command failed (" + std::to_string(r.exitCode) + "): " + cmd + "\n" +
                                 r.output);
    }
    return r.output;
}

std::string python3() {
    // The static is chosen once, on the first call.
    static const std::string path = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    return path;
}

}  // namespace hxtest
