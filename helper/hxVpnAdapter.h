// The front's side of the engine bridge: starts, stops and queries the
// engine through one bridge per run, and hands the engine's events and log
// lines to the state object after mapping each status event's name to a
// number.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "helper/hxProxyClient.h"
#include "helper/vpnClientDelegate.h"

namespace helper {

class HXManager;

class HXVPNAdapter : public HXVPNClientDelegate, public std::enable_shared_from_this<HXVPNAdapter> {
public:
    // manager: the state object the adapter reports to; it outlives the adapter.
    HXVPNAdapter(HXManager* manager, EngineFactory factory);
    ~HXVPNAdapter() override;

    // The status number of an engine event name; 22 when not in the table.
    static int64_t statusOf(const std::string& eventName);

    std::shared_ptr<HXProxyClient> proxyClient();
    bool hasProxyClient();
    // Starts the engine with the document on its own "tunStart" thread.
    void connectWithConfig(const nlohmann::json& config);
    void pause();
    void resumeWithLocalIp(const std::string& localIp);
    void disconnect();
    void deInitial();
    bool startCn2WithConfig(const nlohmann::json& config);
    std::string getVpnGw4Address();
    const std::string& sessionName() const { return m_sessionName; }

    // Whether an engine start is still running, and waiting for it to end.
    bool isEngineRunning();
    bool waitForEngineStop(std::chrono::milliseconds limit);
    // Bounds the wait of deInitial for the run's start to return.
    void setDeInitialWait(std::chrono::milliseconds limit) { m_deInitialWait = limit; }

    // HXVPNClientDelegate
    bool setRemoteAddress(const std::string&) override { return false; }
    bool addIPV4Address(const std::string&, const std::string&, const std::string&) override { return false; }
    bool addIPV6Address(const std::string&, int, const std::string&) override { return false; }
    bool addIPV4Route(const NEIPv4Route&) override { return false; }
    bool addIPV6Route(const NEIPv6Route&) override { return false; }
    bool excludeIPV4Route(const NEIPv4Route&) override { return false; }
    bool excludeIPV6Route(const NEIPv6Route&) override { return false; }
    bool addDNS(const std::string&) override { return false; }
    bool addSearchDomain(const std::string&) override { return false; }
    bool setMTU(int) override { return false; }
    bool setSessionName(const std::string&) override { return false; }
    bool addProxyBypassHost(const std::string&) override { return false; }
    bool setProxyAutoConfigurationURL(const std::string&) override { return false; }
    bool setProxyServer(const NEProxyServer&, int64_t) override { return false; }
    bool establishTunnel() override { return false; }
    int32_t socketHandle() override { return -1; }
    void clientEventName(const std::string& name, int64_t code, const std::string& message) override;
    void clientErrorName(const std::string&, bool, const std::string&) override {}
    void clientLogMessage(const std::string& text) override;
    void clientMutiTunnelData(const std::string&) override {}
    void clientPingData(const std::string& text) override;
    void clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                  const std::string& area, bool isTry) override;
    void clientConsoleEventName(const std::string& name, const std::string& message) override;
    void tick() override {}
    void resetSettings() override;

private:
    void stopIfAskedBeforeRun();
    HXManager* m_manager;
    EngineFactory m_factory;
    std::mutex m_mutex;
    std::shared_ptr<HXProxyClient> m_proxyClient;
    // Bridges of ended runs: their engine clients stay registered with
    // process-wide engine services, so they are kept, never destroyed.
    std::vector<std::shared_ptr<HXProxyClient>> m_retired;
    std::string m_sessionName;
    std::chrono::milliseconds m_deInitialWait{15000};
    // Engine starts handed to their threads and not yet returned.
    std::mutex m_runMutex;
    std::condition_variable m_runCondition;
    int m_starts = 0;
    // A stop that came while a start was on its way to the engine, which
    // would not have seen it: served when that run begins.
    bool m_stopBeforeRun = false;
};

}  // namespace helper
