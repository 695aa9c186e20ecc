/*
 * Backs every DynamicStore with one process-wide Backend, so all connections see the same entries.
 * The Backend reads and rewrites a JSON file in the state directory under a single mutex. The two
 * global IPv4/IPv6 keys never reach the file: they are computed from the kernel's default routes
 * on each read and cannot be set. A set or remove saves the whole file, then updates resolv.conf
 * through ResolvConf when the key is a service DNS key. Only after the lock is released does it
 * post the changed key to each subscriber's io_context.
 */
#include "platform/sysconfig/dynamicStore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/netlink/netlink.h"
#include "platform/sysconfig/resolvConf.h"

namespace hxplatform::sysconfig {

namespace {

const char* const kGlobalIpv4 = "State:/Network/Global/IPv4";
const char* const kGlobalIpv6 = "State:/Network/Global/IPv6";
const char* const kStoreFile = "dynamic-store.json";

// Works recursively; anything that is not a string, number or array is written as an object.
nlohmann::json toJson(const Value& v) {
    if (v.isString()) return v.str();
    if (v.isNumber()) return v.num();
    if (v.isArray()) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& e : v.arr()) a.push_back(toJson(e));
        return a;
    }
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, e] : v.dict()) o[k] = toJson(e);
    return o;
}

// Only strings, integers, arrays and objects map back. A float, boolean or null anywhere makes the
// whole result nullopt, and load then treats the file as empty.
std::optional<Value> fromJson(const nlohmann::json& j) {
    if (j.is_string()) return Value(j.get<std::string>());
    if (j.is_number_integer()) return Value(j.get<int64_t>());
    if (j.is_array()) {
        Array a;
        for (const auto& e : j) {
            auto v = fromJson(e);
            if (!v) return std::nullopt;
            a.push_back(std::move(*v));
        }
        return Value(std::move(a));
    }
    if (j.is_object()) {
        Dict d;
        for (auto it = j.begin(); it != j.end(); ++it) {
            auto v = fromJson(it.value());
            if (!v) return std::nullopt;
            d.emplace(it.key(), std::move(*v));
        }
        return Value(std::move(d));
    }
    return std::nullopt;
}

// Converts the 32 hex digits of an ipv6_route field two per byte; any other length gives an empty
// string, which leaves Router unset.
std::string ipv6Hex(const std::string& hex) {
    in6_addr a{};
    if (hex.size() != 32) return {};
    for (int i = 0; i < 16; ++i)
        a.s6_addr[i] = static_cast<uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, text, sizeof(text)) ? text : "";
}

// The default route of each family, read for the calling thread's namespace.
std::optional<Dict> globalState(bool v6) {
    std::string iface, router;
    if (!v6) {
        std::vector<netlink::Ipv4Route> routes;
        if (!netlink::dumpIpv4Routes(routes)) return std::nullopt;
        const netlink::Ipv4Route* best = nullptr;
        for (const auto& r : routes) {
            // Only routes in table 254 with prefix length 0 and an output interface count; the
            // lowest priority wins, and ties keep the first one found.
            if (r.table != 254 || r.dstPrefixLength != 0 || r.outputInterface == 0) continue;
            if (!best || r.priority < best->priority) best = &r;
        }
        if (!best) return std::nullopt;
        char name[IF_NAMESIZE] = {};
        // If the index has no name, this family has no state.
        if (!if_indextoname(static_cast<unsigned>(best->outputInterface), name)) return std::nullopt;
        iface = name;
        if (best->hasGateway) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &best->gateway, text, sizeof(text));
            router = text;
        }
    } else {
        // Each line has ten whitespace-separated fields, all in hex, so metric and flags are
        // parsed base 16.
        std::ifstream in("/proc/thread-self/net/ipv6_route");
        std::string dest, dplen, src, splen, hop, metric, ref, use, flags, dev;
        unsigned long bestMetric = ~0ul;
        while (in >> dest >> dplen >> src >> splen >> hop >> metric >> ref >> use >> flags >> dev) {
            unsigned long f = std::stoul(flags, nullptr, 16), m = std::stoul(metric, nullptr, 16);
            // Skips everything but the all-zero destination with prefix 00, routes on lo and those
            // with flag bit 0x200; the gateway is taken only when flag bit 0x2 is set.
            if (dplen != "00" || dest != std::string(32, '0') || dev == "lo" || (f & 0x200)) continue;
            // Only a strictly lower metric replaces the current choice, so among equal metrics the
            // first line wins.
            if (m >= bestMetric) continue;
            bestMetric = m;
            iface = dev;
            router = (f & 0x2) ? ipv6Hex(hop) : "";
        }
        if (iface.empty()) return std::nullopt;
    }
    // PrimaryService holds the interface name too, and that is what applyDns compares the service
    // id against.
    Dict d{{"PrimaryInterface", iface}, {"PrimaryService", iface}};
    if (!router.empty()) d["Router"] = router;
    return d;
}

// loop is borrowed from the caller of setNotificationKeys and is dereferenced at every publish, so
// it must outlive the subscription.
struct Subscription {
    std::vector<std::string> keys;
    boost::asio::io_context* loop = nullptr;
    DynamicStore::Callback callback;
};

class Backend {
public:
    static Backend& instance() {
        // The instance is never destroyed, so it stays usable from DynamicStore destructors that
        // run during static destruction.
        static Backend* backend = new Backend();
        return *backend;
    }

    void configure(const StoreSettings& s) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_settings = s;
    }
    StoreSettings settings() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_settings;
    }

    std::optional<Value> get(const std::string& key) {
        // Global keys skip both the lock and the file: each read asks the kernel afresh.
        if (key == kGlobalIpv4 || key == kGlobalIpv6) {
            auto d = globalState(key == kGlobalIpv6);
            return d ? std::optional<Value>(Value(std::move(*d))) : std::nullopt;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        Dict all = load();
        auto it = all.find(key);
        if (it == all.end()) return std::nullopt;
        return it->second;
    }

    bool set(const std::string& key, const Dict& value) {
        if (key == kGlobalIpv4 || key == kGlobalIpv6) return false;  // kernel state
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Dict all = load();
            all[key] = value;
            // The file is saved before resolv.conf is touched. If applyDns then fails, the new
            // entry stays saved, but false is returned and no notification goes out.
            if (!save(all)) return false;
            if (!applyDns(key, &value)) return false;
        }
        // Runs outside the block because publish takes m_mutex itself, and std::mutex is not
        // recursive.
        publish(key);
        return true;
    }

    bool remove(const std::string& key) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Dict all = load();
            // Removing an absent key fails without writing anything or notifying anyone.
            if (all.erase(key) == 0) return false;
            if (!save(all)) return false;
            if (!applyDns(key, nullptr)) return false;
        }
        publish(key);
        return true;
    }

    void publish(const std::string& key) {
        // Targets are copied under the lock. A subscription removed after the copy may still
        // receive this post, and a key listed twice in one subscription is posted twice.
        std::vector<std::pair<boost::asio::io_context*, DynamicStore::Callback>> targets;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& [id, sub] : m_subscriptions) {
                for (const auto& k : sub.keys)
                    if (k == key) targets.emplace_back(sub.loop, sub.callback);
            }
        }
        for (auto& target : targets) {
            auto cb = target.second;
            // The callback and key are copied into the handler, which later runs on the
            // subscriber's loop with a one-element list.
            boost::asio::post(*target.first, [cb, key] { cb({key}); });
        }
    }

    int subscribe(Subscription sub) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Ids start at 1 and only grow, so the -1 a DynamicStore starts with never names a
        // subscription.
        int id = ++m_nextId;
        m_subscriptions[id] = std::move(sub);
        return id;
    }
    void unsubscribe(int id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscriptions.erase(id);
    }

private:
    std::string storePath() const { return m_settings.stateDir + "/" + kStoreFile; }

    // Another process (an earlier run of the helper) may have written the
    // file, so it is read afresh for every operation.
    Dict load() {
        std::ifstream in(storePath());
        if (!in) return {};
        // Parsing does not throw: a damaged or non-object file reads as an empty store, and the
        // next save overwrites it.
        nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return {};
        auto v = fromJson(j);
        return v && v->isDict() ? v->dict() : Dict{};
    }

    bool save(const Dict& all) {
        ::mkdir(m_settings.stateDir.c_str(), 0700);
        return writeFileAtomically(storePath(), toJson(Value(all)).dump(1) + "\n", 0600);
    }

    // The primary service's DNS setup is what the resolver must use.
    bool applyDns(const std::string& key, const Dict* value) {
        const std::string prefix = "Setup:/Network/Service/", suffix = "/DNS";
        // Only keys of the form Setup:/Network/Service/<id>/DNS with a non-empty id reach
        // resolv.conf, e.g. "Setup:/Network/Service/eth0/DNS" gives service "eth0". Any other key
        // succeeds at once.
        if (key.rfind(prefix, 0) != 0 || key.size() <= prefix.size() + suffix.size() ||
            key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
            return true;
        std::string service = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
        ResolvConf resolv(m_settings.resolvConf, m_settings.stateDir + "/resolv.conf.orig");
        std::vector<std::string> servers, domains;
        // The presence of a list is what counts, not its contents. An empty ServerAddresses still
        // replaces all nameserver lines, while a missing one leaves them as they are.
        bool haveServers = false, haveDomains = false;
        if (value) {
            auto s = value->find("ServerAddresses");
            if (s != value->end() && s->second.isArray()) {
                haveServers = true;
                for (const auto& e : s->second.arr())
                    if (e.isString()) servers.push_back(e.str());
            }
            auto d = value->find("SearchDomains");
            if (d != value->end() && d->second.isArray()) {
                haveDomains = true;
                for (const auto& e : d->second.arr())
                    if (e.isString()) domains.push_back(e.str());
            }
        }
        // Also when the service is no longer the primary one (the default
        // route moved meanwhile): the file holds what its DNS setup put
        // there for as long as it is still ours.
        if (!haveServers && !haveDomains) return resolv.restore();
        auto v4 = globalState(false);
        auto v6 = globalState(true);
        // The service counts as primary when it holds the default route of either family.
        bool primary = (v4 && v4->at("PrimaryService").str() == service) ||
                       (v6 && v6->at("PrimaryService").str() == service);
        // A non-primary service's DNS stays in the store but is not applied, and this still counts
        // as success.
        if (!primary) return true;
        return resolv.apply(haveServers ? &servers : nullptr, haveDomains ? &domains : nullptr);
    }

    std::mutex m_mutex;
    StoreSettings m_settings;
    std::map<int, Subscription> m_subscriptions;
    int m_nextId = 0;
};

}  // namespace

// Numbers print as integers and strings in quotes, e.g. a dictionary prints as {a = "x", n = 3}.
std::string Value::describe() const {
    if (isString()) return "\"" + str() + "\"";
    if (isNumber()) return std::to_string(num());
    if (isArray()) {
        std::string t = "[";
        for (size_t i = 0; i < arr().size(); ++i) t += (i ? ", " : "") + arr()[i].describe();
        return t + "]";
    }
    return sysconfig::describe(dict());
}

std::string describe(const Dict& d) {
    std::string t = "{";
    bool first = true;
    for (const auto& [k, v] : d) {
        t += (first ? "" : ", ") + k + " = " + v.describe();
        first = false;
    }
    return t + "}";
}

void configure(const StoreSettings& settings) {
    Backend::instance().configure(settings);
}
StoreSettings currentSettings() {
    return Backend::instance().settings();
}

DynamicStore::DynamicStore(std::string name) : m_name(std::move(name)) {}

DynamicStore::~DynamicStore() {
    // -1 means setNotificationKeys was never called.
    if (m_subscription >= 0) Backend::instance().unsubscribe(m_subscription);
}

std::optional<Value> DynamicStore::copyValue(const std::string& key) {
    return Backend::instance().get(key);
}
bool DynamicStore::setValue(const std::string& key, const Dict& value) {
    return Backend::instance().set(key, value);
}
bool DynamicStore::removeValue(const std::string& key) {
    return Backend::instance().remove(key);
}

bool DynamicStore::notifyValue(const std::string& key) {
    // Only notifies, without reading or writing anything, so subscribers of key are told even when
    // it has no value.
    Backend::instance().publish(key);
    return true;
}

bool DynamicStore::setNotificationKeys(const std::vector<std::string>& keys, boost::asio::io_context& loop,
                                       Callback callback) {
    // Replaces any earlier subscription, so each DynamicStore watches at most one set of keys.
    if (m_subscription >= 0) Backend::instance().unsubscribe(m_subscription);
    m_subscription = Backend::instance().subscribe({keys, &loop, std::move(callback)});
    return true;
}

}  // namespace hxplatform::sysconfig
