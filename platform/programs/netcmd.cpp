// hx-netcmd: performs one macOS network command line with iproute2, each step
// by execve (no shell). Exit status: 0 when every step succeeded, the first
// failing step's status otherwise, 64 for a form it does not know.
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/programs/netcmdPlan.h"

namespace {

using hxplatform::programs::Argv;

std::string localInterfaceOf(const std::string& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
        if (!it->ifa_addr || (it->ifa_addr->sa_family != AF_INET && it->ifa_addr->sa_family != AF_INET6)) continue;
        char host[NI_MAXHOST];
        socklen_t len = it->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(it->ifa_addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0) {
            std::string text(host);
            text = text.substr(0, text.find('%'));
            if (text == address) found = it->ifa_name;
        }
    }
    freeifaddrs(list);
    return found;
}

const char* ipProgram() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "/sbin/ip";
}

int run(const Argv& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* ip = ipProgram();
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        execv(ip, args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Argv mac(argv + 1, argv + argc);
    auto plan = hxplatform::programs::planCommand(mac, localInterfaceOf);
    if (!plan.error.empty()) {
        fprintf(stderr, "hx-netcmd: %s\n", plan.error.c_str());
        return 64;
    }
    for (const auto& cmd : plan.commands) {
        int rc = run(cmd);
        if (rc != 0) return rc;
    }
    return 0;
}
