/*
 * Keeps a game's host override tables: fixed local addresses map to the address that their domain
 * currently resolves to, and that address maps back to the domain. Domains come in through a
 * bounded single-producer ring, both from the dnsCache config and from host-monitor reports. A
 * worker thread wakes every `m_workerWait`, or at once on stop, drains the ring, resolves each
 * domain with the injected resolver and updates the tables under `m_tableMutex`. `initial` needs
 * the object to be owned by a shared pointer; `stop` clears the tables and joins the worker, and
 * the destructor stops the worker again.
 */
#include "engine/host/domainsModify.h"

#include <rapidjson/document.h>

#include <boost/lockfree/spsc_queue.hpp>

#include "engine/common/common.h"
#include "engine/common/json_util.h"
#include "engine/config/gameLookup.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/dns/dnsManager.h"
#include "engine/host/hostMonitorBase.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

struct DomainsModify::Queue {
    // A fixed-capacity ring: `push` fails instead of growing when it is full, so a flood of
    // domains is cut off rather than buffered.
    boost::lockfree::spsc_queue<std::string, boost::lockfree::capacity<kQueueRoom>> ring;
};

DomainsModify::DomainsModify(uint32_t gameId, Resolver resolver, MonitorFactory monitorFactory,
                             std::chrono::milliseconds workerWait)
    : m_gameId(gameId),
      m_resolver(resolver ? std::move(resolver) : Resolver(&resolveHostIpv4)),
      m_monitorFactory(monitorFactory ? std::move(monitorFactory)
                                      : MonitorFactory([] { return std::make_shared<HostMonitorBase>(); })),
      m_workerWait(workerWait),
      m_queue(std::make_unique<Queue>()) {}

DomainsModify::~DomainsModify() {
    // Without a stop the worker would outlive the object it reads.
    stopWorker();
}

std::string DomainsModify::getHostLocalIp(const std::string& localIp) {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    auto it = m_localToTunnel.find(localIp);
    // An empty string means the local address has no tunnel address yet, because its domain is not
    // resolved or was never configured.
    return it == m_localToTunnel.end() ? std::string{} : it->second;
}

std::string DomainsModify::getHostTunnelIp(const std::string& tunnelIp) {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    auto it = m_tunnelToDomain.find(tunnelIp);
    return it == m_tunnelToDomain.end() ? std::string{} : it->second;
}

void DomainsModify::initial(const std::shared_ptr<DnsManager>& dnsManager, const rapidjson::Value& config) {
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        m_dnsManager = dnsManager;
    }
    auto switches = gameLookup::functionSwitches(m_gameId);
    // The monitor starts only when the game has function switches and the host-monitor switch is
    // on.
    if (switches && switches->getHostMonitorSwitch()) startHostMonitor();
    configDnsCache(config);
    // A second call must not drop a running thread (that would terminate).
    if (m_worker) stopWorker();
    // Cleared before the thread starts, so a worker never sees a stale flag.
    m_stop = false;
    // The thread gets a raw `this`; it stays valid because both `stop` and the destructor join the
    // worker before the object goes away.
    m_worker = std::make_shared<std::thread>(&DomainsModify::workerLoop, this);
}

void DomainsModify::startHostMonitor() {
    if (m_hostMonitor) {
        HXLOG_ERROR("host monitor has already started.");
        return;
    }
    m_hostMonitor = m_monitorFactory();
    if (!m_hostMonitor) return;
    // Needs the object to be owned by a shared pointer already; otherwise shared_from_this throws.
    auto self = shared_from_this();
    m_hostMonitor->start(
        [self](const std::map<std::string, std::string>& hosts) { self->onHostReport(hosts); });
}

void DomainsModify::configDnsCache(const rapidjson::Value& config) {
    // A top-level "dnsCache" array wins; only when it is absent is
    // customProfile.hxproxy_game_config.mobile_cdn.dnsCache looked up.
    if (const rapidjson::Value* list = json::array(config, "dnsCache")) {
        parseDnsCache(*list);
        return;
    }
    const rapidjson::Value* profile = json::object(config, "customProfile");
    const rapidjson::Value* gameConfig = json::object(profile, "hxproxy_game_config");
    const rapidjson::Value* mobileCdn = json::object(gameConfig, "mobile_cdn");
    if (!mobileCdn) return;
    if (const rapidjson::Value* list = json::array(*mobileCdn, "dnsCache")) {
        parseDnsCache(*list);
    } else {
        HXLOG_DEBUG("configDnsCache mobile_cdn dnsCache not exist");
    }
}

void DomainsModify::parseDnsCache(const rapidjson::Value& list) {
    for (const rapidjson::Value& entry : list.GetArray()) {
        std::string domain;
        if (!json::getString(entry, "domainName", domain)) {
            HXLOG_ERROR("parseDnsCache domainName not exist");
            continue;
        }
        const rapidjson::Value* localIps = json::array(entry, "localIp");
        // An entry is skipped whole when "localIp" is missing or not an array, or when any element
        // is not a string; an empty array passes and records an empty set.
        bool allStrings = localIps != nullptr;
        if (localIps) {
            for (const rapidjson::Value& ip : localIps->GetArray()) allStrings = allStrings && ip.IsString();
        }
        if (!allStrings) {
            HXLOG_ERROR("parseDnsCache localIp not exist");
            continue;
        }
        std::set<std::string> ips;
        for (const rapidjson::Value& ip : localIps->GetArray()) ips.insert(json::str(ip));
        {
            std::lock_guard<std::mutex> lock(m_tableMutex);
            // A domain listed again replaces its earlier local addresses and is queued once more.
            m_domains[domain] = std::move(ips);
        }
        HXLOG_DEBUG("domain modify:%s", domain.c_str());
        // When the ring is full the domain still keeps its local addresses, but this push will
        // never resolve it.
        if (!push(domain)) HXLOG_WARN("domainModify dns out of size.");
    }
}

bool DomainsModify::push(const std::string& domain) {
    // Only the worker pops while it runs, and `stop` pops only after joining it, so the ring keeps
    // its single consumer.
    std::lock_guard<std::mutex> lock(m_pushMutex);
    return m_queue->ring.push(domain);
}

void DomainsModify::workerLoop() {
    while (!m_stop) {
        {
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            // Pushes do not notify, so a queued domain waits up to `m_workerWait` (1000 ms by
            // default) to be resolved; a stop wakes the wait at once.
            m_wake.wait_for(lock, m_workerWait, [this] { return m_stop.load(); });
        }
        std::string domain;
        while (m_queue->ring.pop(domain)) {
            // Checked per domain, so a stop waits only for the resolve already in progress, not
            // for the rest of the queue.
            if (m_stop) break;
            resolve(domain);
        }
    }
}

void DomainsModify::resolve(const std::string& domain) {
    try {
        // The resolver runs without `m_tableMutex`, so a slow lookup does not block the packet
        // filter's queries.
        const std::vector<std::string> addresses = m_resolver(domain);
        HXLOG_DEBUG("getHostsByName dns:%s, size:%d", domain.c_str(), static_cast<int>(addresses.size()));
        if (addresses.empty()) {
            HXLOG_ERROR("resolve domain name failed, without resolved ip,dns:%s", domain.c_str());
            return;
        }
        const std::string& tunnelIp = addresses.back();

        std::lock_guard<std::mutex> lock(m_tableMutex);
        // Earlier tunnel addresses of the same domain stay mapped as well, and `stop` leaves this
        // table untouched.
        m_tunnelToDomain[tunnelIp] = domain;
        if (auto it = m_domains.find(domain); it != m_domains.end()) {
            for (const std::string& localIp : it->second) {
                if (localIp.empty()) continue;
                m_localToTunnel[localIp] = tunnelIp;
                HXLOG_DEBUG("local ip:%s to tunnel:%s", localIp.c_str(), tunnelIp.c_str());
            }
        }
        if (auto it = m_hosts.find(domain);
            it != m_hosts.end() && it->second != tunnelIp && !it->second.empty()) {
            m_localToTunnel[it->second] = tunnelIp;
            HXLOG_DEBUG("host local ip:%s to tunnel:%s", it->second.c_str(), tunnelIp.c_str());
        }
    } catch (...) {
        HXLOG_ERROR("resolve domain name failed, invailid ip");
    }
}

void DomainsModify::onHostReport(const std::map<std::string, std::string>& hosts) {
    std::shared_ptr<DnsManager> dnsManager;
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        dnsManager = m_dnsManager;
    }
    // After `stop` the DNS manager is gone, so reports that arrive late are ignored.
    if (!dnsManager) return;

    std::vector<std::string> toResolve;
    for (const auto& [ip, domain] : hosts) {
        bool usedDefault = false;
        // Domains that the DNS manager routes "local" never get an override.
        if (dnsManager->matchDomain(domain, true, usedDefault) == "local") continue;

        // Locked per entry and released before pushing, so `push` never waits while holding the
        // table lock.
        std::lock_guard<std::mutex> lock(m_tableMutex);
        auto known = m_hosts.find(domain);
        if (known == m_hosts.end()) {
            m_hosts.emplace(domain, ip);
            // Only the first report of a domain queues it for resolution; later reports just
            // follow address changes.
            toResolve.push_back(domain);
        } else if (known->second != ip) {
            // The domain moved: the new address takes the old one's tunnel.
            auto tunnel = m_localToTunnel.find(known->second);
            // While the old address has no tunnel mapping yet, the recorded address is left
            // unchanged, so a move that happens before resolution is not recorded.
            if (tunnel != m_localToTunnel.end()) {
                m_localToTunnel[ip] = tunnel->second;
                known->second = ip;
            }
        }
    }
    for (const std::string& domain : toResolve) {
        if (!push(domain)) HXLOG_WARN("host dns out of size.");
    }
}

void DomainsModify::stop() {
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        m_domains.clear();
        m_localToTunnel.clear();
        m_hosts.clear();
    }
    // Stopped outside the table lock: a report in flight takes that lock.
    if (m_hostMonitor) {
        m_hostMonitor->stop();
        m_hostMonitor.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        m_dnsManager.reset();
    }
    // The worker must end before the ring is drained here, because the drain takes the consumer
    // side.
    stopWorker();
    std::string dropped;
    while (m_queue->ring.pop(dropped)) {
    }
}

void DomainsModify::stopWorker() {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        // Set under the wait mutex, so a worker between checking the predicate and starting to
        // wait cannot miss the notify.
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_worker && m_worker->joinable()) {
        // When the last owner drops the object on the worker thread itself, join would wait on its
        // own thread forever, so the thread is detached.
        if (m_worker->get_id() == std::this_thread::get_id()) {
            m_worker->detach();
        } else {
            m_worker->join();
        }
    }
    // Cleared so that a later `initial` starts a fresh thread.
    m_worker.reset();
}

}  // namespace hxproxy
