// hx-backend: the reference back end as a program. Prints one JSON line {"ready":true,"port":N} when
// it listens; SIGTERM or SIGINT ends it.
//
//   hx-backend --cert FILE --key FILE [--host 127.0.0.1] [--port 0] [--fixtures FILE] [--log FILE]
//              [--user CREDENTIAL=RECORD_JSON]... [--fault PATH=STATUS[:DELAY_MS]]...

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/cli/helpFlag.h"
#include "tests/peers/backend/backendServer.h"

namespace {

const char* const kUsage =
    "usage: hx-backend --cert FILE --key FILE [--host ADDR] [--port N] [--fixtures FILE] [--log FILE]"
    " [--user CREDENTIAL=RECORD_JSON]... [--fault PATH=STATUS[:DELAY_MS]]...\n";

// Status 2 marks a command-line error; status 1 is reserved for a failure while the server runs.
int usage(const std::string& problem) {
    std::cerr << "hx-backend: " << problem << "\n" << kUsage;
    return 2;
}

// Accepts only text that stoi consumes in full: "80" gives 80, while "80x" fails. "" fails, as
// does a value outside int range, because stoi throws.
bool parseInt(const std::string& text, int& out) {
    try {
        std::size_t used = 0;
        out = std::stoi(text, &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (hxplatform::cli::asksForHelp(argc, argv)) return hxplatform::cli::printUsage(kUsage);
    hxtest::BackendServer::Options options;
    std::vector<std::pair<std::string, hxtest::BackendFault>> faults;
    std::vector<std::pair<std::string, nlohmann::json>> users;
    // Every flag takes exactly one value, so a final flag with no value is refused before its name
    // is checked.
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc) return usage("missing value of " + flag);
        std::string value = argv[++i];
        if (flag == "--cert") {
            options.certFile = value;
        } else if (flag == "--key") {
            options.keyFile = value;
        } else if (flag == "--host") {
            options.host = value;
        } else if (flag == "--port") {
            if (!parseInt(value, options.port) || options.port < 0 || options.port > 65535)
                return usage("bad port");
        } else if (flag == "--fixtures") {
            options.fixtureFile = value;
        } else if (flag == "--log") {
            options.logFile = value;
        } else if (flag == "--user") {
            // The split is at the first '=', so the JSON record may contain '=' but the credential
            // may not.
            auto eq = value.find('=');
            if (eq == std::string::npos) return usage("bad --user " + value);
            auto record = nlohmann::json::parse(value.substr(eq + 1), nullptr, false);
            if (!record.is_object()) return usage("--user record is not a JSON object");
            users.emplace_back(value.substr(0, eq), record);
        } else if (flag == "--fault") {
            auto eq = value.find('=');
            if (eq == std::string::npos) return usage("bad --fault " + value);
            // The spec is STATUS or STATUS:DELAY_MS; with no colon, substr(0, npos) takes the
            // whole text. Example: "500:2000" gives status 500 with a 2000 ms delay.
            std::string spec = value.substr(eq + 1);
            hxtest::BackendFault fault;
            auto colon = spec.find(':');
            if (!parseInt(spec.substr(0, colon), fault.status)) return usage("bad fault status " + spec);
            if (colon != std::string::npos && !parseInt(spec.substr(colon + 1), fault.delayMs))
                return usage("bad fault delay " + spec);
            // A nonzero status gets a body that echoes it as code with an empty message. Status 0
            // with a delay keeps the normal answer but sends it late. count stays -1, so the fault
            // covers every request.
            if (fault.status != 0) fault.body = {{"code", fault.status}, {"message", ""}};
            faults.emplace_back(value.substr(0, eq), fault);
        } else {
            return usage("unknown flag " + flag);
        }
    }
    if (options.certFile.empty() || options.keyFile.empty()) return usage("--cert and --key are needed");

    // Both signals are blocked before the server creates its threads, so no thread receives them
    // asynchronously and sigwait collects them here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the server's threads inherit the mask

    try {
        // Users and faults are installed before the ready line is printed, so a reader of stdout
        // finds them already in force.
        hxtest::BackendServer server(options);
        for (auto& [credential, record] : users) server.addUser(credential, record);
        for (auto& [path, fault] : faults) server.setFault(path, fault);
        std::cout << nlohmann::json{{"ready", true}, {"port", server.port()}}.dump() << std::endl;
        int signal = 0;
        // Blocks until SIGTERM or SIGINT arrives; stop then runs on this thread before the server
        // is destroyed at the end of the scope.
        sigwait(&stopSignals, &signal);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
