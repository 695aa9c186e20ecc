// hxproxy-manage: drives a running engine through its management socket.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/management/clientManagement.h"
#include "engine/management/managementPort.h"

namespace {

// Prints to stderr; every caller then exits with status 2, the status for a bad command line.
void usage(const char* program) {
    fprintf(stderr,
            "usage: %s [--socket PATH] COMMAND\n"
            "  sessions            print the session table\n"
            "  level NAME          set the log level (TRACE, DEBUG, INFO, WARN, ERROR)\n"
            "  config TEXT         apply a runtime configuration text\n"
            "  session-size N      set the session-table limit\n"
            "The socket defaults to %s/%s.\n",
            program, hxproxy::ManagementPort::kDefaultDirectory, hxproxy::ManagementPort::kSocketName);
}

// Writes size only on success and leaves it untouched otherwise. Example: "70000" gives 70000;
// "12x" fails at the trailing x, "-1" at the sign, "4294967296" by exceeding UINT32_MAX, and ""
// because no digit was read.
bool parseSize(const char* text, uint32_t& size) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > UINT32_MAX) return false;
    size = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath =
        std::string(hxproxy::ManagementPort::kDefaultDirectory) + "/" + hxproxy::ManagementPort::kSocketName;
    int index = 1;
    // --socket is recognised only as the first argument and only when a path follows it, so a lone
    // "--socket" becomes the command and falls to usage.
    if (index + 1 < argc && std::strcmp(argv[index], "--socket") == 0) {
        socketPath = argv[index + 1];
        index += 2;
    }
    if (index >= argc) {
        usage(argv[0]);
        return 2;
    }
    const std::string command = argv[index];
    // Counts what follows the command: for "--socket /tmp/s level DEBUG", index is 3 and arguments
    // is 1.
    const int arguments = argc - index - 1;
    auto& manager = hxproxy::clientManagement::getInstance();
    bool sent = false;
    if (command == "sessions" && arguments == 0) {
        sent = manager.showSessionInfo(socketPath);
    } else if (command == "level" && arguments == 1) {
        sent = manager.changeLogLevel(socketPath, argv[index + 1]);
    } else if (command == "config" && arguments == 1) {
        sent = manager.changeConfig(socketPath, argv[index + 1]);
    } else if (command == "session-size" && arguments == 1) {
        uint32_t size = 0;
        if (!parseSize(argv[index + 1], size)) {
            fprintf(stderr, "invalid session size: %s\n", argv[index + 1]);
            return 2;
        }
        sent = manager.setSessionSize(socketPath, size);
    } else {
        usage(argv[0]);
        return 2;
    }
    // Exit status 0 when the manager reports the request sent, 1 when it does not.
    return sent ? 0 : 1;
}
