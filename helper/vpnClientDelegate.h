// What the engine bridge calls on its delegate (the adapter), and the route
// and proxy records it hands over.
#pragma once

#include <cstdint>
#include <string>

namespace helper {

struct NEIPv4Route {
    std::string destinationAddress;
    std::string destinationSubnetMask;
    static NEIPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
};

struct NEIPv6Route {
    std::string destinationAddress;
    int destinationNetworkPrefixLength = 0;
    static NEIPv6Route defaultRoute() { return {"::", 0}; }
};

struct NEProxyServer {
    std::string address;
    int port = 0;
};

// The bridge's delegate. The tun-builder calls (setRemoteAddress to
// establishTunnel, socketHandle) come from the engine's start on the "tunStart"
// thread, in one set-up each, and answer true when the setting was taken;
// establishTunnel applies them. The client* reports come from the engine's
// threads (loop and logger) at any time and must not block; texts are
// borrowed for the call.
class HXVPNClientDelegate {
public:
    virtual ~HXVPNClientDelegate() = default;

    virtual bool setRemoteAddress(const std::string& address) = 0;
    // gateway: empty for none.
    virtual bool addIPV4Address(const std::string& address, const std::string& subnetMask,
                                const std::string& gateway) = 0;
    virtual bool addIPV6Address(const std::string& address, int prefixLength, const std::string& gateway) = 0;
    virtual bool addIPV4Route(const NEIPv4Route& route) = 0;
    virtual bool addIPV6Route(const NEIPv6Route& route) = 0;
    virtual bool excludeIPV4Route(const NEIPv4Route& route) = 0;
    virtual bool excludeIPV6Route(const NEIPv6Route& route) = 0;
    virtual bool addDNS(const std::string& address) = 0;
    virtual bool addSearchDomain(const std::string& domain) = 0;
    virtual bool setMTU(int mtu) = 0;
    virtual bool setSessionName(const std::string& name) = 0;
    virtual bool addProxyBypassHost(const std::string& host) = 0;
    virtual bool setProxyAutoConfigurationURL(const std::string& url) = 0;
    // protocol 0 HTTP, 1 HTTPS.
    virtual bool setProxyServer(const NEProxyServer& server, int64_t protocol) = 0;
    // Applies the collected settings; false when the device could not be made.
    virtual bool establishTunnel() = 0;
    // The device's descriptor after establishTunnel, -1 when there is none.
    virtual int32_t socketHandle() = 0;
    // An engine status event by name (the adapter maps it to a status number).
    virtual void clientEventName(const std::string& name, int64_t code, const std::string& message) = 0;
    // An engine error; `fatal` ends the run.
    virtual void clientErrorName(const std::string& name, bool fatal, const std::string& message) = 0;
    // One engine log line (the delegate masks secrets before showing it).
    virtual void clientLogMessage(const std::string& text) = 0;
    virtual void clientMutiTunnelData(const std::string& text) = 0;
    virtual void clientPingData(const std::string& text) = 0;
    virtual void clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                          const std::string& area, bool isTry) = 0;
    virtual void clientConsoleEventName(const std::string& name, const std::string& message) = 0;
    // Nothing calls it yet; kept for the bridge's periodic hook.
    virtual void tick() = 0;
    // Forget the collected tun settings: at the start of a set-up and at its
    // teardown.
    virtual void resetSettings() = 0;
};

}  // namespace helper
