/*
 * Turns the daemon's "--name=value" arguments into a HelperSettings, checking each value as it is
 * stored, and supplies the usage text. Arguments are handled in order, so a later repeat of an
 * option overwrites an earlier one. The first bad or unknown argument stops parsing with a message
 * in `error` and leaves the settings partly updated.
 */
#include "helper/helperSettings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

#include "platform/xpc/peerCredentials.h"

namespace helper {

namespace {

// Accepts only a plain unsigned decimal from 0 up to one day in milliseconds (86,400,000). For
// example, "1500" gives 1500 ms, while "", "12x" and "90000000" fail and leave `out` unchanged.
bool parseMillis(const std::string& text, std::chrono::milliseconds& out) {
    // strtoull accepts a leading minus and wraps it to a huge value, so a minus sign is rejected
    // before parsing.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    // errno is cleared so that an ERANGE left by earlier code is not taken as this call's
    // overflow.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || v > 24ull * 3600 * 1000) return false;
    out = std::chrono::milliseconds(v);
    return true;
}

// inet_pton returns 1 only for dotted-quad IPv4 text, so host names and IPv6 addresses fail.
bool isIpv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

std::string helperUsage() {
    return "usage: com.corvane.lumora.helper [--socket=PATH] [--container=DIR] [--client-group=GROUP]\n"
           "       [--state-dir=DIR] [--resolv-conf=PATH] [--launch-check-ms=N] [--slice-ms=N]\n"
           "       [--stop-wait-ms=N] [--command-timeout-ms=N] [--max-message=BYTES] [--domestic-dns=IPV4]\n"
           "       [--overseas-dns=IPV4] [--help]\n";
}

bool parseHelperSettings(const std::vector<std::string>& args, HelperSettings& s, std::string& error) {
    for (const auto& arg : args) {
        auto eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
        // An argument without '=' (a bare "--help" too) falls through to "bad value for" with the
        // whole argument as its name.
        bool ok = eq != std::string::npos;
        if (!ok) {
        } else if (name == "--socket") {
            s.socketPath = value;
            ok = !value.empty();
        } else if (name == "--container") {
            s.container = value;
            ok = !value.empty();
        } else if (name == "--client-group") {
            s.clientGroup = value;
            // The group must resolve to a gid; an unknown group fails the option, although its
            // text is already stored.
            s.clientGid = hxplatform::xpc::resolveGroup(value);
            ok = s.clientGid.has_value();
        } else if (name == "--state-dir") {
            s.stateDir = value;
            ok = !value.empty();
        } else if (name == "--resolv-conf") {
            s.resolvConf = value;
            ok = !value.empty();
        } else if (name == "--launch-check-ms") {
            ok = parseMillis(value, s.launchCheck);
        } else if (name == "--slice-ms") {
            // The run-loop slice and the command time-out must be positive, while the launch check
            // and the stop wait may be zero.
            ok = parseMillis(value, s.runLoopSlice) && s.runLoopSlice.count() > 0;
        } else if (name == "--stop-wait-ms") {
            ok = parseMillis(value, s.engineStopWait);
        } else if (name == "--command-timeout-ms") {
            ok = parseMillis(value, s.commandTimeout) && s.commandTimeout.count() > 0;
        } else if (name == "--domestic-dns") {
            s.domesticDns = value;
            ok = isIpv4(value);
        } else if (name == "--overseas-dns") {
            s.overseasDns = value;
            ok = isIpv4(value);
        } else if (name == "--max-message") {
            std::chrono::milliseconds n{};
            // The byte limit reuses the millisecond parser's number rules, so it accepts 1024 up
            // to 86,400,000 bytes.
            ok = parseMillis(value, n) && n.count() >= 1024;
            if (ok) s.maxMessage = static_cast<size_t>(n.count());
        } else {
            error = "unknown option " + name;
            return false;
        }
        if (!ok) {
            error = "bad value for " + name;
            return false;
        }
    }
    return true;
}

}  // namespace helper
