/*
 * Bridges the engine object an EngineFactory makes and an HXVPNClientDelegate. It initialises,
 * starts and stops the engine and routes its upload events and log lines to delegate callbacks. It
 * also answers the engine's tun-builder calls by forwarding addresses, routes, DNS and proxy
 * settings to the delegate. The delegate is held weakly: once it is gone, calls needing it fail or
 * do nothing. connect counts itself as running for as long as the engine's start call lasts, so
 * other threads can use isRunning and waitUntilStopped.
 */
#include "helper/hxProxyClient.h"

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "helper/helperLog.h"

namespace helper {

namespace {

// Whether a text can be taken as a URL: a scheme, a colon, and no blanks or
// control characters.
bool looksLikeUrl(const std::string& text) {
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    // The scheme starts with a letter and holds only letters, digits, '+', '-' and '.'.
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    // Any space, control byte or DEL anywhere rejects the text.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::shared_ptr<HXProxyClient> HXProxyClient::create(std::weak_ptr<HXVPNClientDelegate> delegate,
                                                     const EngineFactory& factory) {
    // The upload callback holds only a weak pointer, so events arriving after the bridge is gone
    // are dropped.
    std::shared_ptr<HXProxyClient> bridge(new HXProxyClient(std::move(delegate)));
    std::weak_ptr<HXProxyClient> weak = bridge;
    bridge->m_client = factory([weak](hxproxy::UploadEvent& event) {
        if (auto self = weak.lock()) self->onUploadEvent(event);
    });
    return bridge;
}

HXProxyClient::HXProxyClient(std::weak_ptr<HXVPNClientDelegate> delegate) : m_delegate(std::move(delegate)) {}

HXProxyClient::~HXProxyClient() = default;

bool HXProxyClient::isInitialized() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_initialized;
}

void HXProxyClient::initialize() {
    // Two first uses at once (a start and a query) initialise the engine once.
    std::lock_guard<std::mutex> once(m_initMutex);
    // Without an engine from the factory there is nothing to initialise, and the flag stays false.
    if (isInitialized() || !m_client) return;
    std::weak_ptr<HXProxyClient> weak = weak_from_this();
    m_client->initial([weak](const std::string& line) {
        if (auto self = weak.lock()) self->onLog(line);
    });
    // The flag is set only after initial returned and is guarded by m_mutex, so queries do not
    // wait behind a running initialisation.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_initialized = true;
}

bool HXProxyClient::connect(const std::string& config) {
    if (!isInitialized()) initialize();
    if (!m_client) return false;
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        // The counter brackets the start call; the notify after the decrement wakes
        // waitUntilStopped.
        ++m_running;
    }
    std::string text = config;
    bool ok = m_client->start(text, this, {});
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        --m_running;
    }
    m_runCondition.notify_all();
    return ok;
}

bool HXProxyClient::isRunning() {
    std::lock_guard<std::mutex> lock(m_runMutex);
    return m_running > 0;
}

bool HXProxyClient::waitUntilStopped(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_runMutex);
    // True as soon as no start call is in progress, false when the limit passes first; a zero
    // limit only checks the count.
    return m_runCondition.wait_for(lock, limit, [this] { return m_running == 0; });
}

void HXProxyClient::disconnect() {
    if (m_client) m_client->stop();
}

bool HXProxyClient::pause() {
    // Before initialisation these engine calls answer false without touching the engine.
    return isInitialized() && m_client->pause();
}

bool HXProxyClient::resume(const std::string& localIp) {
    return isInitialized() && m_client->resume(localIp);
}

bool HXProxyClient::startCn2(const std::string& config) {
    return isInitialized() && m_client->startDivert(config);
}

void HXProxyClient::deInitial() {
    if (!isInitialized()) return;
    m_client->deInitial();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clearing the flag makes the next connect initialise the engine again.
    m_initialized = false;
}

hxproxy::ConnectInfo HXProxyClient::getVpnGw4Address() {
    if (!isInitialized()) return {};
    return m_client->getConnectInfo();
}

void HXProxyClient::onUploadEvent(hxproxy::UploadEvent& event) {
    auto d = delegate();
    const std::string& name = event.eventName;
    const std::string& message = event.message;
    if (d) {
        int64_t code = event.code;
        // ADDITIONAL_NODE_UPLOAD goes to ping data. Single-area events pass message and extra as
        // they are, while multi-link events take address and area from the JSON message and keep
        // the message only for a non-zero code. Share events go to the console handler and all
        // others to clientEventName.
        if (name == "ADDITIONAL_NODE_UPLOAD") {
            d->clientPingData(message);
        } else if (name == "MULTI_AREA_TRYACC_EVENT" || name == "MULTI_AREA_QUALITY_EVENT") {
            d->clientReceivedUploadData(code, message, event.extra, "", name == "MULTI_AREA_TRYACC_EVENT");
        } else if (name == "MULTI_LINK_AREA_TRYACC_EVENT" || name == "MULTI_LINK_AREA_QUALITY_EVENT") {
            auto j = nlohmann::json::parse(message, nullptr, false);
            std::string address, area;
            if (j.is_object()) {
                if (auto it = j.find("address"); it != j.end() && it->is_string())
                    address = it->get<std::string>();
                if (auto it = j.find("area"); it != j.end() && it->is_string()) area = it->get<std::string>();
            }
            d->clientReceivedUploadData(code, code != 0 ? message : std::string(), address, area,
                                        name == "MULTI_LINK_AREA_TRYACC_EVENT");
        } else if (name == "REPORT_MAC_SHARE_START" || name == "REPORT_MAC_SHARE_DEVICE_STATE") {
            d->clientConsoleEventName(name, message);
        } else {
            d->clientEventName(name, code, message);
        }
    }
    // Every event is logged, masked, even when the delegate is gone.
    helperLog("eventName = %s, eventMsg = %s", name.c_str(), maskSecrets(message).c_str());
}

void HXProxyClient::onLog(const std::string& line) {
    if (auto d = delegate()) d->clientLogMessage(line);
}

std::string HXProxyClient::dottedMask(int prefixLength) {
    if (prefixLength < 0 || prefixLength > 32) return {};
    uint32_t mask = prefixLength == 0 ? 0 : 0xffffffffu << (32 - prefixLength);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff,
                  mask & 0xff);
    return text;
}

bool HXProxyClient::tun_builder_new() {
    if (auto d = delegate()) d->resetSettings();
    return true;
}

bool HXProxyClient::tun_builder_set_layer(int) {
    return true;
}

bool HXProxyClient::tun_builder_set_remote_address(const std::string& address, bool) {
    auto d = delegate();
    return d && d->setRemoteAddress(address);
}

bool HXProxyClient::tun_builder_add_address(const std::string& address, int prefixLength,
                                            const std::string& gateway, bool ipv6, bool) {
    auto d = delegate();
    if (!d) return false;
    // An empty or "UNSPEC" gateway reaches the delegate as an empty string.
    std::string gw = gateway.empty() || gateway == "UNSPEC" ? std::string() : gateway;
    if (ipv6) return d->addIPV6Address(address, prefixLength, gw);
    return d->addIPV4Address(address, dottedMask(prefixLength), gw);
}

bool HXProxyClient::tun_builder_set_route_metric_default(int) {
    return true;
}

bool HXProxyClient::tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int) {
    auto d = delegate();
    // Without a delegate, the call succeeds only when neither family was to be rerouted.
    if (!d) return !ipv4 && !ipv6;
    // The IPv4 default route comes first; its failure returns before IPv6 is tried.
    if (ipv4 && !d->addIPV4Route(NEIPv4Route::defaultRoute())) return false;
    if (ipv6) return d->addIPV6Route(NEIPv6Route::defaultRoute());
    return true;
}

bool HXProxyClient::tun_builder_add_route(const std::string& address, int prefixLength, int, bool ipv6) {
    auto d = delegate();
    if (!d) return false;
    if (ipv6) return d->addIPV6Route({address, prefixLength});
    return d->addIPV4Route({address, dottedMask(prefixLength)});
}

bool HXProxyClient::tun_builder_exclude_route(const std::string& address, int prefixLength, int, bool ipv6) {
    auto d = delegate();
    if (!d) return false;
    if (ipv6) return d->excludeIPV6Route({address, prefixLength});
    return d->excludeIPV4Route({address, dottedMask(prefixLength)});
}

bool HXProxyClient::tun_builder_add_dns_server(const std::string& address, bool) {
    auto d = delegate();
    return d && d->addDNS(address);
}

bool HXProxyClient::tun_builder_add_search_domain(const std::string& domain) {
    auto d = delegate();
    return d && d->addSearchDomain(domain);
}

bool HXProxyClient::tun_builder_set_mtu(int mtu) {
    auto d = delegate();
    return d && d->setMTU(mtu);
}

bool HXProxyClient::tun_builder_set_session_name(const std::string& name) {
    auto d = delegate();
    return d && d->setSessionName(name);
}

bool HXProxyClient::tun_builder_add_proxy_bypass(const std::string& host) {
    auto d = delegate();
    return d && d->addProxyBypassHost(host);
}

bool HXProxyClient::tun_builder_set_proxy_auto_config_url(const std::string& url) {
    if (!looksLikeUrl(url)) return false;
    auto d = delegate();
    return d && d->setProxyAutoConfigurationURL(url);
}

bool HXProxyClient::tun_builder_set_proxy_http(const std::string& host, int port) {
    auto d = delegate();
    // HTTP and HTTPS differ only in the second argument passed, 0 and 1.
    return d && d->setProxyServer({host, port}, 0);
}

bool HXProxyClient::tun_builder_set_proxy_https(const std::string& host, int port) {
    auto d = delegate();
    return d && d->setProxyServer({host, port}, 1);
}

bool HXProxyClient::tun_builder_add_wins_server(const std::string&) {
    // WINS servers are always refused.
    return false;
}

bool HXProxyClient::tun_builder_set_block_ipv6(bool block) {
    // Returns the request itself, so asking to block IPv6 succeeds and asking not to block fails.
    return block;
}

bool HXProxyClient::tun_builder_set_adapter_domain_suffix(const std::string&) {
    return true;
}

int HXProxyClient::tun_builder_establish() {
    auto d = delegate();
    // The delegate's socket handle is returned only once the tunnel was established; otherwise -1.
    if (d && d->establishTunnel()) return d->socketHandle();
    return -1;
}

bool HXProxyClient::tun_builder_persist() {
    return true;
}

std::vector<std::string> HXProxyClient::tun_builder_local_networks(bool) {
    return {};
}

void HXProxyClient::tun_builder_establish_lite() {}

void HXProxyClient::tun_builder_teardown(bool) {
    // Like tun_builder_new, teardown clears the delegate's settings.
    if (auto d = delegate()) d->resetSettings();
}

}  // namespace helper
