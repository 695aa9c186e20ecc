/*
 * Reads and writes the system's DNS configuration through the dynamic store under one service
 * name. Each setdns or resetdns builds a fresh Info, whose four DSDicts load the global IPv4
 * state, our service's Info and DNS entries, and the primary service's setup DNS entry. Full mode
 * edits that setup entry with its old values saved beside them; split mode replaces our own DNS
 * entry. The Info of the last setdns stays in m_prev, so a later call can restore the service it
 * changed once the primary service has moved, and the primary service id is also written into the
 * store, so a fresh process can find that service.
 */
#include "engine/tun/mac/macDns.h"

#include "engine/log/nuvixLog.h"
#include "engine/tun/mac/process.h"
#include "engine/tun/split.h"
#include "engine/tun/tunBuilderCapture.h"
#include "platform/sysctl/sysctl.h"

namespace hxproxy {

namespace {

// An optional '-' then digits only; a lone "-" gives 0.
bool parseSigned(const std::string& s, int& out) {
    // Example: "21" gives 21 and "-3" gives -3, while "" and "4a" return false and leave out
    // untouched.
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == s.size() && !negative) return false;
    long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
        // Checked after every digit, so v stays below 10000010 and the cast to int below cannot
        // overflow; "1000001" fails.
        if (v > 1000000) return false;
    }
    out = static_cast<int>(negative ? -v : v);
    return true;
}

}  // namespace

MacDNS::Config::Config(const TunBuilderCapture& settings) {
    for (const auto& server : settings.dns_servers) dns_servers.emplace_back(server.address);
    for (const auto& domain : settings.search_domains) search_domains.emplace_back(domain);
    adapter_domain_suffix = settings.adapter_domain_suffix;
    // Rerouting the IPv4 default gateway always selects full mode. Otherwise full mode is chosen
    // only for servers without domains: two servers and no search domain give true, while two
    // servers and one domain give false, which means split DNS for that domain.
    if (settings.reroute_gw.ipv4)
        redirect_dns = true;
    else
        redirect_dns = !dns_servers.empty() && search_domains.empty();
}

std::string MacDNS::Config::to_string() const {
    // The arrays are wrapped in shared pointers only because array_to_string takes them.
    auto servers = std::make_shared<const CF::Array>(dns_servers);
    auto domains = std::make_shared<const CF::Array>(search_domains);
    return "RD=" + std::string(redirect_dns ? "1" : "0") + " SO=" + std::to_string(search_order) +
           " DNS=" + CF::array_to_string(servers, ',') + " DOM=" + CF::array_to_string(domains, ',') +
           " ADS=" + adapter_domain_suffix;
}

// setup_dns is initialised from global_ipv4 and service_info, which works only because they are
// declared before it in Info. primaryService throws macdns_error when neither names a service, so
// constructing an Info can throw.
MacDNS::Info::Info(const CF::Store& store, const std::string& sname)
    : global_ipv4(store, sname, "State:/Network/Global/IPv4"),
      service_info(store, sname, "State:/Network/Service/" + sname + "/Info"),
      service_dns(store, sname, "State:/Network/Service/" + sname + "/DNS"),
      setup_dns(store, sname, setupDnsKey(primaryService(global_ipv4, service_info))) {}

std::string MacDNS::Info::to_string() const {
    return global_ipv4.to_string() + service_info.to_string() + service_dns.to_string() +
           setup_dns.to_string();
}

std::string MacDNS::setupDnsKey(const std::string& serviceId) {
    return "Setup:/Network/Service/" + serviceId + "/DNS";
}

std::string MacDNS::primaryService(const DSDict& globalIpv4, const DSDict& serviceInfo) {
    std::string id = primaryServiceId(globalIpv4, serviceInfo);
    if (id.empty()) throw macdns_error("no primary service");
    return id;
}

// Keeps up to three dot-separated numeric fields of the release string. A field that is absent or
// fails parseSigned keeps its -1: "21.6.0" gives 21, 6 and 0, and a failed sysctl leaves all three
// at -1.
MacDNS::MacDNS(const std::string& name) : sname(name) {
    std::string release;
    if (!hxplatform::sysctl::readString("kern.osrelease", release)) return;
    if (release.size() > 256) release.resize(256);
    auto parts = Split::by_char(release, '.');
    int* fields[] = {&m_major, &m_minor, &m_patch};
    for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
        int v;
        if (parseSigned(parts[i], v)) *fields[i] = v;
    }
}

std::string MacDNS::version_text() const {
    return std::to_string(m_major) + "." + std::to_string(m_minor) + "." + std::to_string(m_patch);
}

// Acts only when an earlier setdns was recorded and the primary service's setup key has changed
// since. The old service's saved values are then put back, and the record is dropped so they are
// not restored twice.
void MacDNS::resetPreviousIfPrimaryChanged(const Info& now) {
    if (m_prev && m_prev->setup_dns.dskey != now.setup_dns.dskey) {
        reset_primary_dns(m_prev.get());
        m_prev.reset();
    }
}

bool MacDNS::setdns(const Config& config) {
    // A fresh store and Info on each call, so the choices below use the store's current content
    // rather than the copy from the last run.
    auto store = CF::dynamic_store_create(sname);
    Info::Ptr info(new Info(store, sname));
    resetPreviousIfPrimaryChanged(*info);

    bool changed;
    if (config.redirect_dns) {
        DSDict& setup = info->setup_dns;
        // Full mode edits the primary service's setup entry. Every key it changes is passed to
        // backup_orig first, so restore_orig in resetSetupDns can bring each one back.
        setup.will_modify();
        if (!config.dns_servers.empty()) {
            setup.backup_orig("ServerAddresses", true);
            setup.mod_set_value("ServerAddresses", CF::Value(config.dns_servers));
        }
        // SearchDomains is backed up even when no suffix is set, and SearchOrder even when no
        // servers are given, so both are handled on reset.
        setup.backup_orig("SearchDomains", true);
        if (!config.adapter_domain_suffix.empty())
            setup.mod_set_value("SearchDomains",
                                CF::Value(CF::Array{CF::Value(config.adapter_domain_suffix)}));
        setup.backup_orig("SearchOrder", true);
        setup.mod_set_int("SearchOrder", config.search_order);
        changed = setup.push_to_store();
    } else {
        DSDict& own = info->service_dns;
        // Split mode: mod is a new empty dictionary, so the push replaces our whole DNS entry.
        // Without both servers and domains, an empty entry is pushed.
        own.mod = std::make_shared<CF::Dict>();
        if (!config.dns_servers.empty() && !config.search_domains.empty()) {
            own.mod_set_value("ServerAddresses", CF::Value(config.dns_servers));
            own.mod_set_value("SupplementalMatchDomains", CF::Value(config.search_domains));
            own.mod_set_int("SupplementalMatchDomainsNoSearch", 1);
        }
        changed = own.push_to_store();
    }

    // Only a change writes the primary service id into our own service's Info entry.
    // resetRecordedService reads it back to find that service when no m_prev exists.
    if (changed) {
        std::string primary = CF::dict_get_str(info->global_ipv4.dict, "PrimaryService");
        if (!primary.empty()) {
            info->service_info.mod =
                std::make_shared<CF::Dict>(CF::Dict{{"PrimaryService", CF::Value(primary)}});
            info->service_info.push_to_store();
        }
        m_prev = info;
        HXLOG_DEBUG("MacDNS: SETDNS %s:%s", version_text().c_str(), info->to_string().c_str());
        return true;
    }
    // m_prev is replaced even when nothing changed, so the next call compares against this run's
    // primary service.
    m_prev = info;
    return false;
}

// Returns false for a null record; otherwise it restores the setup DNS key the record holds.
bool MacDNS::reset_primary_dns(Info* info) {
    if (!info) return false;
    return resetSetupDns(info->setup_dns.store, info->setup_dns.dskey);
}

bool MacDNS::resetSetupDns(const CF::Store& store, const std::string& key) {
    // Read the key afresh: a record may be older than the store's content,
    // and the saved values live in the store.
    DSDict current(store, sname, key);
    current.will_modify();
    current.restore_orig();
    return current.push_to_store();
}

bool MacDNS::resetRecordedService(const Info& now) {
    // The service a run changed, recorded in our own service: when the
    // default route has left it since (and after a crash no earlier record
    // says so), its saved values go back as well.
    const std::string recorded = CF::dict_get_str(now.service_info.dict, "PrimaryService");
    if (recorded.empty()) return false;
    const std::string key = setupDnsKey(recorded);
    // Skips the current primary service, since reset_primary_dns has already restored it.
    return key != now.setup_dns.dskey && resetSetupDns(now.setup_dns.store, key);
}

// Restores the previous, the current and the recorded primary service, then deletes our own DNS
// and Info entries. Each call sits left of ||, so it runs even when changed is already true. Any
// exception, such as a missing primary service in Info's constructor, is logged, and the changes
// counted up to then are returned.
bool MacDNS::resetdns() {
    bool changed = false;
    try {
        auto store = CF::dynamic_store_create(sname);
        Info::Ptr info(new Info(store, sname));
        resetPreviousIfPrimaryChanged(*info);
        changed = reset_primary_dns(info.get());
        changed = resetRecordedService(*info) || changed;
        // Removing only non-empty entries keeps a reset with nothing to undo from counting as a
        // change.
        if (!info->service_dns.dict->empty()) changed = info->service_dns.remove_from_store() || changed;
        if (!info->service_info.dict->empty()) changed = info->service_info.remove_from_store() || changed;
        if (changed) HXLOG_DEBUG("MacDNS: RESETDNS %s:%s", version_text().c_str(), info->to_string().c_str());
    } catch (const std::exception& e) {
        HXLOG_ERROR("MacDNS: resetdns exception: %s", e.what());
    }
    return changed;
}

// argv[0] doubles as the program path. The joined command line is logged before the program runs,
// and its exit status is discarded.
void MacDNS::runProgram(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    HXLOG_INFO("%s", text.c_str());
    wait_process(spawn_process(argv[0], argv, nullptr, nullptr));
}

// Chooses by m_major: 10 runs only dscacheutil, 11 and 12 only killall, and 13 or more both.
// Anything below 10, including the -1 left by a failed sysctl, only logs.
void MacDNS::flush_cache() {
    if (m_major < 10) HXLOG_ERROR("MacDNS: Error: No support for Mac OS X versions earlier than 10.6");
    if (m_major == 10 || m_major >= 13) runProgram({"/usr/bin/dscacheutil", "-flushcache"});
    if (m_major >= 11) runProgram({"/usr/bin/killall", "-HUP", "mDNSResponder"});
}

// The keys the watchdog subscribes to. Building Info throws macdns_error when there is no primary
// service.
std::vector<std::string> MacDNS::get_watched_keys() {
    auto store = CF::dynamic_store_create(sname);
    Info info(store, sname);
    return {info.global_ipv4.dskey, info.service_info.dskey, info.service_dns.dskey, info.setup_dns.dskey};
}

}  // namespace hxproxy
