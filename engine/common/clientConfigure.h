// The engine's process-wide client settings: one record per game (the store
// itself is the main game's record), filled at start from the start document
// and published to by running components (cn2 link state, local ports).
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/common/controlKey.h"
#include "engine/log/singleton.h"

namespace hxproxy {

class CdnOptimizerDiverterCfgMgr;
class SpecificProxyCfgMgr;

class ClientConfig {
public:
    using SocketProtect = std::function<bool(int, bool)>;

    // Back to the reset state; the fields the next start always rewrites
    // (mode, tokens, DNS servers, addresses of the tun) are kept.
    void reset();

    // Port 0 stands for no port; any other one also switches NAT-open on.
    void addNatOpenDstPort(uint32_t port) {
        if (port == 0) return;
        m_natOpenDstPorts.insert(port);
        m_natOpenPort = true;
    }
    void addNatOpenSrcPort(uint32_t port) {
        if (port == 0) return;
        m_natOpenSrcPorts.insert(port);
        m_natOpenPort = true;
    }

    uint32_t m_gameId = 0;
    uint32_t m_mode = 0;
    std::string m_groupId;
    std::string m_loginToken;
    SocketProtect m_socketProtect;
    std::vector<std::string> m_localDnsServers;
    std::string m_localAddress;
    std::string m_rpcAddress;
    uint16_t m_rpcPort = 0;
    std::string m_vip4;
    std::string m_vip4Gw;
    std::string m_httpFilterRpcAddress;
    uint16_t m_httpFilterRpcPort = 0;
    uint16_t m_httpFilterServicePort = 0;
    std::unordered_set<std::string> m_httpInterceptDomains;
    std::string m_tunnelId;
    std::string m_multiNetLinkConfig;
    int32_t m_tableIndex = -1;
    std::string m_tunName;
    std::string m_redirectAddress;
    uint16_t m_redirectPort = 0;
    std::set<uint32_t> m_natOpenSrcPorts;
    std::set<uint32_t> m_natOpenDstPorts;
    bool m_natOpenPort = false;
    bool m_cn2Connected = false;
    bool m_cn2DownloadConnected = false;
    bool m_cn2DownloadUp = true;
    uint32_t m_sessionSize = 0;
    // The remote port of the game's signed-in control stream.
    uint16_t m_serverPort = 0;
    std::string m_bestIfName;
    std::string m_mobileCdn;
    bool m_pingFullLink = false;
};

class ClientConfigure : public ClientConfig, public Singleton<ClientConfigure> {
public:
    static constexpr const char* kDefaultTlsCaFile = "/etc/ssl/certs/ca-certificates.crt";
    static constexpr const char* kDefaultCellularInterface = "pdp_ip0";
    static constexpr const char* kDefaultBridgeInterface = "bridge100";
    static constexpr uint32_t kDefaultTcpTunnelTimeout = 15;
    // The cn2 and ha-proxy nodes' shared login password unless settings name another.
    static constexpr const char* kDefaultNodePassword = "qlvhmz";
    // Hook mode: where a connection whose host is unknown goes, and the
    // resolver its tunnelled queries ask when the client names none.
    static constexpr const char* kDefaultHookRemote = "1.1.1.1";
    static constexpr const char* kDefaultHookDnsServer = "223.5.5.5";
    static constexpr uint32_t kDefaultRpcDnsTimeoutMs = 5000;

    ClientConfigure();
    virtual ~ClientConfigure();

    // The game's record; the default record for 0 or an unknown id.
    ClientConfig& getClientConfig(uint32_t gameId);
    void appendGameConfig(uint32_t gameId);
    void cleanGameConfig(uint32_t gameId);
    void reset();

    void parseCustomProfile(const std::string& text, uint32_t gameId);
    void parseSection(const char* name, const rapidjson::Value& parent, uint32_t gameId);
    // Reads a TOML settings file into the default record: 0, or -1 on failure.
    int load(const char* path);

    std::shared_ptr<CdnOptimizerDiverterCfgMgr> getCdnOptimizerCfgMgr() const { return m_cdnOptimizerCfgMgr; }
    std::shared_ptr<SpecificProxyCfgMgr> getSpecificProxyCfgMgr() const { return m_specificProxyCfgMgr; }
    size_t gameConfigCount() const { return m_gameConfigs.size(); }

    std::shared_ptr<CdnOptimizerDiverterCfgMgr> m_cdnOptimizerCfgMgr;
    std::shared_ptr<SpecificProxyCfgMgr> m_specificProxyCfgMgr;
    std::vector<ClientConfig> m_gameConfigs;
    // Trust anchor (PEM bundle) of relay TLS connections, `[relay] tls_ca_file`.
    // Process-wide: set before the engine runs, kept by reset().
    std::string m_tlsCaFile = kDefaultTlsCaFile;
    // The interface of the cellular path that probes asking for it are tied
    // to, `[client] cellular_interface`. Process-wide, kept by reset().
    std::string m_cellularInterface = kDefaultCellularInterface;
    // The LAN-sharing bridge that every socket of the sharing mode's LAN
    // side is tied to, `[hotspot] bridge_interface`. Process-wide, kept by
    // reset().
    std::string m_bridgeInterface = kDefaultBridgeInterface;
    // Seconds a TCP tunnel may take to connect, finish its TLS handshake and
    // get the relay's session reply, `[relay] tcp_tunnel_timeout`.
    // Process-wide like the trust anchor.
    uint32_t m_tcpTunnelTimeout = kDefaultTcpTunnelTimeout;
    // Key of the relays' control cipher, `[relay] control_key` (32 hex
    // digits), and the hop control frame's IV, `[relay] hop_control_iv`.
    // Process-wide like the trust anchor; never logged.
    ControlKey m_controlKey = kDefaultControlKey;
    ControlKey m_hopControlIv = kDefaultHopControlIv;
    // Password of the cn2 and ha-proxy node logins, `[relay] node_password`.
    // Process-wide like the trust anchor; never logged.
    std::string m_nodePassword = kDefaultNodePassword;
    // First half of the VPN login cipher's IV text, `[vpn] auth_iv_constant`
    // (up to 8 hex digits). Process-wide like the control key.
    uint32_t m_vpnAuthIvConstant = kDefaultVpnAuthIvConstant;
    // Hook mode's default remote address, `[hook] default_remote`, and its
    // fallback resolver, `[hook] dns_server` (IPv4 texts). Process-wide.
    std::string m_hookDefaultRemote = kDefaultHookRemote;
    std::string m_hookDnsServer = kDefaultHookDnsServer;
    // Check constant of the P2P heartbeat, `[p2p] check_constant` (up to 8
    // hex digits). Process-wide like the control key.
    uint32_t m_p2pCheckConstant = kDefaultP2pCheckConstant;
    // RPC mode: how long a flow's host may take to resolve through the
    // tunnel before the flow leaves for its original destination,
    // `[rpc] dns_timeout_ms`; and destinations (IPv4 texts) of flows without
    // a host that leave for another address instead, `[rpc] exchange_list`
    // and `[rpc] exchange_address` (empty: no exchange). Process-wide.
    uint32_t m_rpcDnsTimeoutMs = kDefaultRpcDnsTimeoutMs;
    std::vector<std::string> m_rpcExchangeList;
    std::string m_rpcExchangeAddress;
};

}  // namespace hxproxy
