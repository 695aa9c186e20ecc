// hx-netcmd: performs one macOS network command line with iproute2, each step
// by execve (no shell), the last in this process's place. Exit status: 0 when
// every step succeeded, the first failing step's status otherwise, 64 for a
// form it does not know.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/cli/helpFlag.h"
#include "platform/netlink/netlink.h"
#include "platform/programs/netcmdPlan.h"
#include "platform/programs/programWait.h"

namespace {

using hxplatform::programs::Argv;

std::string localInterfaceOf(const std::string& address) {
    std::vector<hxplatform::netlink::InterfaceEntry> entries;
    if (!hxplatform::netlink::listInterfaces(entries)) return {};
    for (const auto& entry : entries) {
        if (hxplatform::netlink::addressText(entry) == address) return entry.name;
    }
    return {};
}

const char* ipProgram() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "/sbin/ip";
}

std::vector<char*> argumentsOf(const Argv& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

int run(const Argv& argv) {
    auto args = argumentsOf(argv);
    const char* ip = ipProgram();
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        execv(ip, args.data());
        _exit(127);
    }
    // No deadline of its own: the engine bounds the whole command, and when
    // that runs out it ends this program's process group, this step included.
    const hxplatform::programs::ProgramEnd end = hxplatform::programs::waitProgram(pid);
    return end.exited ? end.status : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (hxplatform::cli::asksForHelp(argc, argv)) {
        return hxplatform::cli::printUsage(
            "usage: hx-netcmd PROGRAM ARGUMENT...\n"
            "  performs one macOS network command line (/sbin/ifconfig, /sbin/route and the like,\n"
            "  by its program path) with iproute2; 64 for a form it does not know\n");
    }
    Argv mac(argv + 1, argv + argc);
    auto plan = hxplatform::programs::planCommand(mac, localInterfaceOf);
    if (!plan.error.empty()) {
        fprintf(stderr, "hx-netcmd: %s\n", plan.error.c_str());
        return 64;
    }
    if (plan.commands.empty()) return 0;
    for (size_t i = 0; i + 1 < plan.commands.size(); ++i) {
        int rc = run(plan.commands[i]);
        if (rc != 0) return rc;
    }
    // The last step takes this process's place, so its status is ours
    // without another fork and wait (the engine runs dozens per start).
    auto args = argumentsOf(plan.commands.back());
    execv(ipProgram(), args.data());
    perror("hx-netcmd: ip");
    return 127;
}
