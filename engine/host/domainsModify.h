// A game's host overrides: fixed local addresses from its "dnsCache" list
// stand for domains; a worker thread of the object's own resolves each
// queued domain, and the tables map a local address to the domain's current
// address (the tunnel address) and that address back to the domain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/domainsModifyBase.h"

namespace hxproxy {

class HostMonitorBase;

class DomainsModify : public DomainsModifyBase, public std::enable_shared_from_this<DomainsModify> {
public:
    // Every IPv4 address of a name, as dotted text, in the answer's order.
    using Resolver = std::function<std::vector<std::string>(const std::string& domain)>;
    using MonitorFactory = std::function<std::shared_ptr<HostMonitorBase>()>;

    static constexpr size_t kQueueRoom = 100;
    static constexpr std::chrono::milliseconds kWorkerWait{1000};

    // Defaults: the system resolver and the base monitor. Must be held by a
    // shared pointer before `initial`.
    explicit DomainsModify(uint32_t gameId, Resolver resolver = {}, MonitorFactory monitorFactory = {},
                           std::chrono::milliseconds workerWait = kWorkerWait);
    ~DomainsModify() override;
    DomainsModify(const DomainsModify&) = delete;
    DomainsModify& operator=(const DomainsModify&) = delete;

    std::string getHostLocalIp(const std::string& localIp) override;
    std::string getHostTunnelIp(const std::string& tunnelIp) override;
    // Starts the host monitor when the game switches it on, queues the
    // dnsCache domains and starts the worker; throws std::system_error when
    // the thread cannot be created.
    void initial(const std::shared_ptr<DnsManager>& dnsManager, const rapidjson::Value& config) override;
    // Empties all tables but tunnel -> domain, stops the monitor and joins
    // the worker.
    void stop() override;

private:
    struct Queue;

    void startHostMonitor();
    void configDnsCache(const rapidjson::Value& config);
    void parseDnsCache(const rapidjson::Value& list);
    bool push(const std::string& domain);
    void workerLoop();
    void resolve(const std::string& domain);
    void onHostReport(const std::map<std::string, std::string>& hosts);
    void stopWorker();

    const uint32_t m_gameId;
    const Resolver m_resolver;
    const MonitorFactory m_monitorFactory;
    const std::chrono::milliseconds m_workerWait;

    // Guards the four tables and the DNS manager; never held while resolving.
    std::mutex m_tableMutex;
    std::map<std::string, std::set<std::string>> m_domains;  // domain -> local IPs
    std::map<std::string, std::string> m_localToTunnel;      // local IP -> tunnel IP
    std::map<std::string, std::string> m_hosts;              // domain -> IP the monitor reported
    std::map<std::string, std::string> m_tunnelToDomain;     // tunnel IP -> domain
    std::shared_ptr<DnsManager> m_dnsManager;

    std::shared_ptr<HostMonitorBase> m_hostMonitor;
    std::atomic<bool> m_stop{false};
    std::shared_ptr<std::thread> m_worker;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::unique_ptr<Queue> m_queue;
    // The ring takes one producer at a time; the monitor may report while
    // `initial` still fills it.
    std::mutex m_pushMutex;
};

}  // namespace hxproxy
