// The "dns" directives of an option list: search domains and DNS servers by
// priority. Parsing is strict; every fault is an option_error.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/tun/dnsServer.h"
#include "engine/tun/optionList.h"

namespace hxproxy {

class DnsOptions {
public:
    DnsOptions() = default;
    explicit DnsOptions(const OptionList& options);

    std::vector<std::string> search_domains;
    // Ascending priority, -128 to 127.
    std::map<int, DnsServer> servers;

private:
    void parse_option(const Option& option);
    static int parse_priority(const std::string& text);
    static void parse_address(DnsServer& server, int priority, const std::string& token);
};

}  // namespace hxproxy
