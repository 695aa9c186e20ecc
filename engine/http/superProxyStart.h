// The local HTTP-filter service: the two local TCP ports it and the engine
// use, its JSON configuration built from the divert document's
// "http_filter" section, and the thread that runs it. The engine's stop
// destroys the instance, so every start picks its ports afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <rapidjson/fwd.h>

namespace hxproxy {

class SuperProxyStart {
public:
    static constexpr uint16_t kFirstPort = 49252;
    static constexpr uint16_t kLastPort = 65535;
    // The service and the engine talk over loopback only.
    static constexpr const char* kServiceAddress = "127.0.0.1";
    static constexpr const char* kDefaultCertificate = "./cert/LumoraNode_CA.crt";

    // The service runs beside the helper and reads its configuration from
    // kConfigFileName in this directory; empty (the default) writes nothing.
    // The helper's start sets it.
    static constexpr const char* kConfigFileName = "http-filter.json";
    static void setServiceDirectory(const std::string& directory);
    static std::string serviceDirectory();
    // Removes the configuration a run that ended without its stop (a crash)
    // left in the service directory; true when there was one.
    static bool removeLeftConfig();

    static SuperProxyStart* instance();
    // Destroys the instance (if any) under the creation lock.
    static void destroyInstance();

    SuperProxyStart();
    ~SuperProxyStart();
    SuperProxyStart(const SuperProxyStart&) = delete;
    SuperProxyStart& operator=(const SuperProxyStart&) = delete;

    // Picks `count` free ports from 49252 up: the first is the upstream
    // port, the second the listen port.
    bool initialServicePorts(uint8_t count);
    // Up to max(count, 1) ports in [first, last) that the system does not use.
    static std::vector<uint16_t> findAvailableTcpPort(int count, uint16_t first, uint16_t last);
    // The same over a given list of ports in use.
    static std::vector<uint16_t> findAvailableTcpPort(int count, uint16_t first, uint16_t last,
                                                      std::vector<uint16_t> inUse);
    // Local ports of every TCP socket of this network namespace (v4 and v6).
    static std::vector<uint16_t> getAllTcpConnectionsPort();
    // Local ports named by the text of /proc/net/tcp or tcp6.
    static std::vector<uint16_t> parseProcNetTcp(std::string_view text);

    // Builds the service's configuration text from the divert document.
    bool initCaddyConfig(const std::string& divertConfig);
    // Gives every "filter_proxy" handler with a string type the upstreams,
    // also inside nested subroutes.
    static void recursiveSetUpstream(rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>& allocator,
                                     rapidjson::Value& routes, const rapidjson::Value& upstreams);
    // Keeps the CA certificate path only when it stays inside the helper's
    // data directory (relative, no ".."); false otherwise, and the old path stays.
    bool setCertificate(const std::string& path);

    // Writes the configuration text where the service reads it (owner-only,
    // replaced whole); false when it could not be written. Removed again when
    // this object goes, so a stopped engine leaves no service configuration.
    bool publishConfig();

    void startCaddyProxy();
    void caddyProxy_run();
    void stopPorxy();
    void stopService() {}

    const std::string& configText() const { return m_configText; }
    bool initialised() const { return m_initialised.load(); }
    uint32_t startCount() const { return m_startCount.load(); }

    std::unique_ptr<std::thread> m_thread;
    std::atomic<bool> m_initialised{false};
    // Set by whatever runs the service, while it runs.
    std::atomic<bool> m_running{false};
    uint16_t m_upstreamPort = 0;
    uint16_t m_listenPort = 0;
    std::string m_configText;
    std::string m_logLevel;
    std::string m_certificate;
    std::unordered_set<std::string> m_interceptDomains;

private:
    std::atomic<uint32_t> m_startCount{0};
    std::string m_publishedPath;
};

}  // namespace hxproxy
