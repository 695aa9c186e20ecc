// DNS settings of the system while the tun device is up: full mode overrides
// the primary service's DNS setup (saving the prior values in the store),
// split mode publishes a DNS entry of our own service for some domains.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/common/rc.h"
#include "engine/tun/exception.h"
#include "engine/tun/mac/dsDict.h"

namespace hxproxy {

class TunBuilderCapture;

class MacDNS : public RC<thread_unsafe_refcount> {
public:
    HX_EXCEPTION(macdns_error);

    struct Config : public RC<thread_safe_refcount> {
        using Ptr = RCPtr<Config>;

        Config() = default;
        explicit Config(const TunBuilderCapture& settings);

        std::string to_string() const;

        bool redirect_dns = false;
        int search_order = 5000;
        CF::Array dns_servers;
        CF::Array search_domains;
        std::string adapter_domain_suffix;
    };

    struct Info : public RC<thread_unsafe_refcount> {
        using Ptr = RCPtr<Info>;

        Info(const CF::Store& store, const std::string& sname);
        std::string to_string() const;

        DSDict global_ipv4;
        DSDict service_info;
        DSDict service_dns;
        DSDict setup_dns;
    };

    explicit MacDNS(const std::string& sname = "zidodIrazaze");

    bool setdns(const Config& config);
    bool resetdns();
    void flush_cache();
    std::vector<std::string> get_watched_keys();
    bool reset_primary_dns(Info* info);

    std::string version_text() const;
    int major() const { return m_major; }

    const std::string sname;

private:
    static std::string primaryService(const DSDict& globalIpv4, const DSDict& serviceInfo);
    static std::string setupDnsKey(const std::string& serviceId);
    void resetPreviousIfPrimaryChanged(const Info& now);
    bool resetSetupDns(const CF::Store& store, const std::string& key);
    bool resetRecordedService(const Info& now);
    static void runProgram(const std::vector<std::string>& argv);

    int m_major = -1, m_minor = -1, m_patch = -1;
    Info::Ptr m_prev;
};

}  // namespace hxproxy
