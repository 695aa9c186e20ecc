// The engine-side bridge: owns one engine client, receives its events and
// log lines, and is the tun builder of its start, forwarding each builder
// call to the delegate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/client/connectInfo.h"
#include "engine/client/vpnClientBase.h"
#include "engine/flow/uploadEvent.h"
#include "engine/tun/tunBuilderBase.h"
#include "helper/vpnClientDelegate.h"

namespace helper {

// Creates the engine client with the bridge's upload callback.
using EngineFactory = std::function<std::shared_ptr<hxproxy::VpnClientBase>(hxproxy::UploadCallback)>;

// The constructor is private, so every instance comes from create and is shared-owned. That
// ownership is what lets shared_from_this work inside the bridge.
class HXProxyClient : public hxproxy::TunBuilderBase, public std::enable_shared_from_this<HXProxyClient> {
public:
    // The engine client's callback refers back to the bridge, so the bridge
    // is always held shared.
    static std::shared_ptr<HXProxyClient> create(std::weak_ptr<HXVPNClientDelegate> delegate,
                                                 const EngineFactory& factory);
    ~HXProxyClient() override;

    void initialize();
    // The adapter passes the JSON document dumped with four-space indentation, calling this from a
    // detached start thread. It counts the start as over only once this returns.
    bool connect(const std::string& config);
    void disconnect();
    bool pause();
    // The adapter passes its resumeWithLocalIp argument through unchanged and ignores the result,
    // as it does for pause.
    bool resume(const std::string& localIp);
    bool startCn2(const std::string& config);
    // The adapter calls this only after moving the bridge into its retired list and waiting, with
    // a time limit, for the start to end. A timeout does not prevent the call.
    void deInitial();
    // The adapter reads only the vgw4 field of the result.
    hxproxy::ConnectInfo getVpnGw4Address();
    bool isInitialized();

    // True while connect runs the engine; waits at most `limit` for it to end.
    bool isRunning();
    // Returns false when the limit passes first; the adapter then logs and goes on to deInitial
    // anyway.
    bool waitUntilStopped(std::chrono::milliseconds limit);

    void onUploadEvent(hxproxy::UploadEvent& event);
    void onLog(const std::string& line);

    static std::string dottedMask(int prefixLength);

    // hxproxy::TunBuilderBase
    bool tun_builder_new() override;
    bool tun_builder_set_layer(int layer) override;
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
    bool tun_builder_add_address(const std::string& address, int prefixLength, const std::string& gateway,
                                 bool ipv6, bool net30) override;
    bool tun_builder_set_route_metric_default(int metric) override;
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override;
    bool tun_builder_add_route(const std::string& address, int prefixLength, int metric, bool ipv6) override;
    bool tun_builder_exclude_route(const std::string& address, int prefixLength, int metric,
                                   bool ipv6) override;
    bool tun_builder_add_dns_server(const std::string& address, bool ipv6) override;
    bool tun_builder_add_search_domain(const std::string& domain) override;
    bool tun_builder_set_mtu(int mtu) override;
    bool tun_builder_set_session_name(const std::string& name) override;
    bool tun_builder_add_proxy_bypass(const std::string& host) override;
    bool tun_builder_set_proxy_auto_config_url(const std::string& url) override;
    bool tun_builder_set_proxy_http(const std::string& host, int port) override;
    bool tun_builder_set_proxy_https(const std::string& host, int port) override;
    bool tun_builder_add_wins_server(const std::string& address) override;
    bool tun_builder_set_block_ipv6(bool block) override;
    bool tun_builder_set_adapter_domain_suffix(const std::string& suffix) override;
    int tun_builder_establish() override;
    bool tun_builder_persist() override;
    std::vector<std::string> tun_builder_local_networks(bool ipv6) override;
    void tun_builder_establish_lite() override;
    void tun_builder_teardown(bool disconnect) override;

private:
    explicit HXProxyClient(std::weak_ptr<HXVPNClientDelegate> delegate);
    // Locks the weak reference on every call and yields null once the delegate is gone. The
    // adapter hands in weak_from_this, so its own shared pointer to the bridge forms no ownership
    // cycle.
    std::shared_ptr<HXVPNClientDelegate> delegate() const { return m_delegate.lock(); }

    // Built by the EngineFactory, which is given the bridge's upload callback.
    std::shared_ptr<hxproxy::VpnClientBase> m_client;
    std::weak_ptr<HXVPNClientDelegate> m_delegate;
    std::mutex m_initMutex;
    std::mutex m_mutex;
    bool m_initialized = false;

    std::mutex m_runMutex;
    std::condition_variable m_runCondition;
    // Backs isRunning and waitUntilStopped together with m_runMutex and m_runCondition.
    int m_running = 0;
};

}  // namespace helper
