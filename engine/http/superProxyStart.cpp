#include "engine/http/superProxyStart.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

std::mutex g_instanceMutex;
SuperProxyStart* g_instance = nullptr;

bool tcpPortFree(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return free;
}

}  // namespace

SuperProxyStart* SuperProxyStart::instance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_instance) g_instance = new SuperProxyStart();
    return g_instance;
}

void SuperProxyStart::destroyInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

SuperProxyStart::SuperProxyStart() = default;

SuperProxyStart::~SuperProxyStart() {
    HXLOG_INFO("http-filter destruction");
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
}

bool SuperProxyStart::pickAvailablePorts(uint32_t count) {
    std::vector<uint16_t> ports;
    for (uint32_t port = 49252; port <= 65535 && ports.size() < count; ++port) {
        if (tcpPortFree(static_cast<uint16_t>(port))) ports.push_back(static_cast<uint16_t>(port));
    }
    if (count == 0 || ports.size() != count) {
        HXLOG_ERROR("filter proxy start failed: `Available Tcp Port were empty!`");
        return false;
    }
    m_firstPort = ports[0];
    m_secondPort = ports.size() > 1 ? ports[1] : 0;
    return true;
}

bool SuperProxyStart::initConfig(const std::string& text) {
    rapidjson::Document doc;
    const rapidjson::Value* section = json::parse(doc, text) ? json::object(&doc, "http_filter") : nullptr;
    if (!section) {
        HXLOG_ERROR("Don't receive the http filter initial config.");
        auto* settings = ClientConfigure::instance();
        settings->m_httpFilterRpcPort = 0;
        settings->m_httpFilterServicePort = 0;
        return false;
    }
    m_configured = true;
    return true;
}

void SuperProxyStart::start() {
    if (!m_configured || m_running) return;
    if (m_thread.joinable()) m_thread.join();
    m_running = true;
    ++m_startCount;
    // The service itself comes with its own issue; its thread has nothing to do yet.
    m_thread = std::thread([] {});
}

}  // namespace hxproxy
