// One DNS server of the "dns" directives: addresses with ports per family,
// the domains it serves or must not serve, DNSSEC and transport choices.
#pragma once

#include <string>
#include <vector>

#include "engine/tun/ipv4Addr.h"
#include "engine/tun/ipv6Addr.h"

namespace hxproxy {

class DnsServer {
public:
    enum DomainType { DOMAINS_NONE = 0, DOMAINS_RESOLVE = 1, DOMAINS_EXCLUDE = 2 };
    enum Security { SECURITY_UNSET = 0, SECURITY_NO = 1, SECURITY_YES = 2, SECURITY_OPTIONAL = 3 };
    enum Transport { TRANSPORT_UNSET = 0, TRANSPORT_PLAIN = 1, TRANSPORT_HTTPS = 2, TRANSPORT_TLS = 3 };

    bool has_address() const { return !address4.all_zeros() || !address6.all_zeros(); }

    IPv4::Addr address4;  // all zero when not given
    unsigned port4 = 0;
    IPv6::Addr address6;  // all zero when not given
    unsigned port6 = 0;
    std::vector<std::string> domains;
    DomainType domain_type = DOMAINS_NONE;
    Security dnssec = SECURITY_UNSET;
    Transport transport = TRANSPORT_UNSET;
    std::string sni;
};

}  // namespace hxproxy
