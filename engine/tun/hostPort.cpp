/*
 * Validates ports and host names by character rules alone and splits "host:port" text.
 * split_host_port takes its result from the two validators, and check_port turns a failed
 * is_valid_port into a thrown host_port_error.
 */
#include "engine/tun/hostPort.h"

#include "engine/tun/printableText.h"

namespace hxproxy::HostPort {

bool is_valid_port(const std::string& port, unsigned* value) {
    // At most five digits bound v to 99999, so unsigned arithmetic cannot overflow before the
    // range check; "0" and "65536" are rejected.
    if (port.empty() || port.size() > 5) return false;
    unsigned v = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < 1 || v > 65535) return false;
    // value is written only on success, so the caller's variable keeps its old content on failure.
    if (value) *value = v;
    return true;
}

bool is_valid_host(const std::string& host) {
    // Only a character-class check: dotted names, IPv4 text and unbracketed IPv6 text all pass,
    // and label structure is not checked.
    if (host.empty() || host.size() > 256) return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

void check_port(const std::string& port, const std::string& title, unsigned* value) {
    if (!is_valid_port(port, value))
        throw host_port_error("bad " + title + " port number: " + printable_text(port, 16));
}

bool split_host_port(const std::string& text, std::string& host, std::string& port,
                     const std::string& defaultPort, unsigned* portNumber) {
    const size_t colon = text.rfind(':');
    const size_t bracket = text.rfind(']');
    // A ':' before the last ']' belongs to an IPv6 literal, so "[::1]" has no port part while
    // "[::1]:80" splits at its last ':'.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
        if (defaultPort.empty()) return false;
        host = text;
        port = defaultPort;
    } else {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Brackets are stripped after the split, so "[::1]:80" gives host "::1" and port "80".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return is_valid_host(host) && is_valid_port(port, portNumber);
}

}  // namespace hxproxy::HostPort
