// The local HTTP-filter service. Unlike other process-wide services, the
// engine's stop destroys it, and the next use creates a fresh one. So far
// only what the engine client touches is here.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace hxproxy {

class SuperProxyStart {
public:
    static SuperProxyStart* instance();
    // Destroys the instance (if any) under the creation lock.
    static void destroyInstance();

    SuperProxyStart();
    ~SuperProxyStart();
    SuperProxyStart(const SuperProxyStart&) = delete;
    SuperProxyStart& operator=(const SuperProxyStart&) = delete;

    // Finds `count` free local TCP ports in 49252..65535; keeps the first two.
    bool pickAvailablePorts(uint32_t count);
    // Takes the service's settings from the text's "http_filter" section.
    bool initConfig(const std::string& text);
    void start();
    uint32_t startCount() const { return m_startCount; }

    bool m_configured = false;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    uint16_t m_firstPort = 0;
    uint16_t m_secondPort = 0;
    std::string m_logLevel;
    std::string m_certificate;
    std::unordered_set<std::string> m_interceptDomains;

private:
    std::atomic<uint32_t> m_startCount{0};
};

}  // namespace hxproxy
