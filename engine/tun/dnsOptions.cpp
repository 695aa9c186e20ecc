/*
 * Builds DnsOptions from every "dns" option of an option list. The constructor passes each option
 * to parse_option, which either appends to search_domains or fills the DnsServer in servers keyed
 * by the parsed priority, creating that server the first time the priority appears. Several
 * options may name the same priority, and each adds to that one server. After all options are
 * read, each server must have an address, so a server given only, say, a transport throws.
 */
#include "engine/tun/dnsOptions.h"

#include <algorithm>

#include "engine/tun/hostPort.h"
#include "engine/tun/ipAddr.h"

namespace hxproxy {

namespace {

// Prefix of every per-server error message; priority 5 gives "dns server 5".
std::string server_text(int priority) {
    return "dns server " + std::to_string(priority);
}

}  // namespace

DnsOptions::DnsOptions(const OptionList& options) {
    if (const OptionList::IndexList* indices = options.find_indices("dns"))
        for (unsigned i : *indices) parse_option(options[i]);
    // Checked only after every option is parsed, because an address may come in a later option
    // than the other fields of the same priority.
    for (const auto& [priority, server] : servers)
        if (!server.has_address())
            throw option_error(server_text(priority) + " does not have an address assigned");
}

void DnsOptions::parse_option(const Option& o) {
    const size_t n = o.size();
    const auto invalid = [&]() {
        return option_error("dns option unknown or invalid number of parameters " + o.render());
    };
    // Every form needs the directive, a keyword and at least one argument; "dns search-domains
    // corp" already has size 3.
    if (n < 3) throw invalid();
    if (o.ref(1) == "search-domains") {
        for (size_t i = 2; i < n; ++i) search_domains.push_back(o.ref(i));
        return;
    }
    // A server option reads "dns server PRIORITY FIELD VALUE...", so it needs at least five parts,
    // and any keyword other than search-domains or server is invalid.
    if (n < 5 || o.ref(1) != "server") throw invalid();

    const int priority = parse_priority(o.ref(2));
    // operator[] creates a default server on first use of this priority, and later options for the
    // same priority modify that same entry.
    DnsServer& server = servers[priority];
    const std::string& field = o.ref(3);
    const std::string& value = o.ref(4);
    const std::string who = server_text(priority);

    // One or two addresses (n of 5 or 6). Each is stored by family, so a second address of the
    // same family replaces the first.
    if (field == "address" && n <= 6) {
        for (size_t i = 4; i < n; ++i) parse_address(server, priority, o.ref(i));
    } else if (field == "resolve-domains") {
        // A server has one domain list with one mode, so the mode may not switch; repeated
        // resolve-domains options keep appending to the list.
        if (server.domain_type == DnsServer::DOMAINS_EXCLUDE)
            throw option_error(who + " cannot use resolve-domains and exclude-domains together");
        server.domain_type = DnsServer::DOMAINS_RESOLVE;
        for (size_t i = 4; i < n; ++i) server.domains.push_back(o.ref(i));
    } else if (field == "exclude-domains") {
        if (server.domain_type == DnsServer::DOMAINS_RESOLVE)
            throw option_error(who + " cannot use exclude-domains and resolve-domains together");
        server.domain_type = DnsServer::DOMAINS_EXCLUDE;
        for (size_t i = 4; i < n; ++i) server.domains.push_back(o.ref(i));
    } else if (field == "dnssec" && n == 5) {
        if (value == "no")
            server.dnssec = DnsServer::SECURITY_NO;
        else if (value == "yes")
            server.dnssec = DnsServer::SECURITY_YES;
        else if (value == "optional")
            server.dnssec = DnsServer::SECURITY_OPTIONAL;
        else
            throw option_error(who + " dnssec setting '" + value + "' invalid");
    } else if (field == "transport" && n == 5) {
        if (value == "plain")
            server.transport = DnsServer::TRANSPORT_PLAIN;
        else if (value == "DoH")
            server.transport = DnsServer::TRANSPORT_HTTPS;
        else if (value == "DoT")
            server.transport = DnsServer::TRANSPORT_TLS;
        else
            throw option_error(who + " transport '" + value + "' invalid");
    } else if (field == "sni" && n == 5) {
        server.sni = value;
    } else {
        // Also reached by "address" with more than two values.
        throw option_error(who + " option '" + field + "' unknown or too many parameters");
    }
}

// Accepts an optional '-' followed by decimal digits. "-128" gives -128, while "200" parses but
// fails the range check and "+5" fails the digit check.
int DnsOptions::parse_priority(const std::string& text) {
    const auto invalid = [&]() { return option_error("dns server priority '" + text + "' invalid"); };
    // Four characters bound the magnitude to 9999, so the int arithmetic below cannot overflow.
    if (text.empty() || text.size() > 4) throw invalid();
    const bool negative = text[0] == '-';
    int value = 0;
    for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') throw invalid();
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    // The range of a signed byte.
    if (value < -128 || value > 127) throw invalid();
    return value;
}

// A token is split into host and port only when it is bracketed or has exactly one colon. A bare
// IPv6 address has several colons, so it is parsed whole with port 0: "fd00::1" gives port 0 while
// "[fd00::1]:53" gives port 53.
void DnsOptions::parse_address(DnsServer& server, int priority, const std::string& token) {
    std::string host = token;
    unsigned port = 0;
    const size_t colons = std::count(token.begin(), token.end(), ':');
    if ((!token.empty() && token[0] == '[') || colons == 1) {
        std::string portText;
        // The default port is empty, so a bracketed address with no ":port" fails here.
        if (!HostPort::split_host_port(token, host, portText, "", &port))
            throw option_error(server_text(priority) + " invalid address: " + token);
    }
    // Throws ip_exception for text that is neither family. port stays 0 when the token had no port
    // part.
    const IP::Addr addr = IP::Addr::from_string(host);
    // Writing one family leaves the other family's address and port from earlier options
    // untouched.
    if (addr.is_ipv6()) {
        server.address6 = addr.as_ipv6();
        server.port6 = port;
    } else {
        server.address4 = addr.as_ipv4();
        server.port4 = port;
    }
}

}  // namespace hxproxy
