// The engine client's own pass over the start document, and the helpers that
// copy facts of the document and of the machine into the client settings.
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <cstring>

#include <rapidjson/document.h>

#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/common/json_util.h"
#include "engine/http/superProxyStart.h"
#include "engine/log/nuvixLog.h"
#include "engine/delay/delayDetectionManager.h"

namespace hxproxy {

namespace {

// The tun gateway address; getLocalDivertInfo drops it from the local DNS list, so the tun's own
// gateway is never recorded as a local resolver.
constexpr const char* kDefaultTunGateway = "10.10.10.1";

// True only when the text, with any leading byte-order mark skipped, parses and its root is an
// object.
bool parseDocument(const std::string& text, rapidjson::Document& doc) {
    return json::parseRaw(doc, json::skipBomBytes(text)) && doc.IsObject();
}

using json::array;
using json::getBool;
using json::getInt;
using json::getString;
using json::getUint;
using json::getUint64;
using json::member;
using json::object;

// Zero passes through unchanged and every other size is held to 50..2000: 30 becomes 50, 5000
// becomes 2000, 300 stays 300.
uint32_t clampSessionSize(uint32_t size) {
    if (size == 0) return 0;
    if (size < 50) return 50;
    if (size > 2000) return 2000;
    return size;
}

}  // namespace

// Copies the start document into the shared client settings. The game id is read first because the
// per-game client config that getClientConfig(m_gameId) selects receives the mode and the
// multi-link text. Then come the client fields, the rpc and redirect endpoints, the optional HTTP
// filter service and delay detection, and last the helpers that each parse the text again. Returns
// false only when the filter service ports cannot be initialised.
bool socks5Client::parseConfig(std::string& config) {
    rapidjson::Document doc;
    // The parse result is not checked here; for a failed parse or a non-object root, root is null
    // and so is every section pointer taken from it below.
    parseDocument(config, doc);
    const rapidjson::Value* root = doc.IsObject() ? &doc : nullptr;
    const rapidjson::Value* client = root ? object(*root, "client") : nullptr;

    uint32_t gameId = 0;
    getUint(root ? object(*root, "gameinfo") : nullptr, "game_id", gameId);
    m_gameId = gameId;

    auto* settings = ClientConfigure::instance();
    // When the settings already hold a different game, this start's game is added alongside it;
    // with no game yet, or the same one, the id is simply stored.
    if (settings->m_gameId != 0 && settings->m_gameId != m_gameId) {
        settings->appendGameConfig(m_gameId);
    } else {
        settings->m_gameId = m_gameId;
    }
    HXLOG_INFO("config, main game id:%d", m_gameId);
    settings->parseCustomProfile(config, m_gameId);

    uint32_t mode = 0;
    getUint(client, "mode", mode);
    settings->getClientConfig(m_gameId).m_mode = mode;

    getString(client, "group_id", settings->m_groupId);
    getString(client, "login_token", settings->m_loginToken);
    getBool(client, "ping_full_link", settings->m_pingFullLink);

    if (const rapidjson::Value* rpc = root ? object(*root, "rpc") : nullptr) {
        // Half a section would point the RPC exchange at a wrong endpoint.
        std::string address;
        uint64_t port = 0;
        // Both address and port must be present. The port keeps only its low 16 bits, so 65536
        // becomes 0 and 70000 becomes 4464.
        if (getString(rpc, "address", address) && getUint64(rpc, "port", port)) {
            settings->m_redirectAddress = address;
            settings->m_redirectPort = static_cast<uint16_t>(port & 0xFFFF);
        }
    }
    // Runs after the rpc section, so a "redirect" section in the same document overrides the
    // endpoint the rpc section set.
    applyRedirectConfig(config);

    uint32_t sessionSize = 0;
    // Only a present sessionSize overwrites the setting, and it is clamped first.
    if (getUint(client, "sessionSize", sessionSize)) settings->m_sessionSize = clampSessionSize(sessionSize);
    getString(client, "tunId", settings->m_tunnelId);
    getString(client, "tunName", settings->m_tunName);
    getInt(client, "tableIndex", settings->m_tableIndex);
    bool multiTunnel = false;
    // The multi-link text is rebuilt only when the flag is present and true; otherwise the game's
    // client config keeps whatever text it held.
    if (getBool(client, "isUseMultiTunnel", multiTunnel) && multiTunnel) makeMultiNetLinkConfig(config);

    const rapidjson::Value* profile = root ? object(*root, "customProfile") : nullptr;
    const rapidjson::Value* gameProfile = profile ? object(*profile, "hxproxy_game_config") : nullptr;
    // The filter service is set up only when customProfile.hxproxy_game_config.superProxy exists.
    // A port failure ends the pass with false, which skips delay detection, the CDN merge, the
    // local divert info and the NAT ports.
    if (const rapidjson::Value* superProxy = gameProfile ? object(*gameProfile, "superProxy") : nullptr) {
        auto* service = SuperProxyStart::instance();
        if (!service->initialServicePorts(2)) {
            HXLOG_ERROR("init http filter service ports failed.");
            return false;
        }
        // The service's listen and upstream ports go into the settings; the filter's RPC side is
        // always on loopback.
        settings->m_httpFilterServicePort = service->m_listenPort;
        settings->m_httpFilterRpcAddress = "127.0.0.1";
        settings->m_httpFilterRpcPort = service->m_upstreamPort;
        getString(superProxy, "logLevel", service->m_logLevel);
        std::string certificate;
        if (getString(superProxy, "certificate", certificate)) service->setCertificate(certificate);
        if (const rapidjson::Value* domains = array(superProxy, "domains")) {
            for (const auto& domain : domains->GetArray()) {
                // Non-string entries are skipped; an empty string still enters the settings' set
                // but not the service's.
                if (!domain.IsString()) continue;
                const std::string name = json::str(domain);
                HXLOG_DEBUG("set http domain intercept:%s", name.c_str());
                settings->m_httpInterceptDomains.insert(name);
                if (!name.empty()) service->m_interceptDomains.insert(name);
            }
        }
        // The start document carries the divert and its "http_filter" section:
        // the service is configured now, not only at a later divert start,
        // else the flows diverted to it would meet no listener. Without the
        // section the ports are cleared and nothing is diverted.
        if (!settings->m_httpInterceptDomains.empty() && service->initCaddyConfig(config)) {
            HXLOG_DEBUG("init http-filter start config success!");
            // The proxy starts only after initCaddyConfig accepts the document. The emptiness test
            // reads the settings' set, which this pass only adds to, so domains left by an earlier
            // pass also count.
            service->startCaddyProxy();
        }
    }

    // A delay-detection failure is logged at debug level and does not fail the start.
    if (!DelayDetectionManager::instance()->init(config, m_gameId))
        HXLOG_DEBUG("delay detection init failed");

    std::string ntkModeIp;
    if (getString(root, "ntkModeIp", ntkModeIp)) HXLOG_DEBUG("ntkModeIp %s", ntkModeIp.c_str());

    // Each of these helpers parses config again on its own.
    mergeMobileCdnConfig(config);
    getLocalDivertInfo(config);
    parseNatOpenPort(config);
    return true;
}

// Unlike the rpc section, address and port are taken independently here, so a section with only
// one of them changes only that one. The port is cut to its low 16 bits as above.
void socks5Client::applyRedirectConfig(const std::string& config) {
    rapidjson::Document doc;
    if (!parseDocument(config, doc)) return;
    const rapidjson::Value* redirect = object(doc, "redirect");
    if (!redirect) return;
    auto* settings = ClientConfigure::instance();
    getString(redirect, "address", settings->m_redirectAddress);
    uint64_t port = 0;
    if (getUint64(redirect, "port", port)) settings->m_redirectPort = static_cast<uint16_t>(port & 0xFFFF);
}

void socks5Client::getLocalDivertInfo(const std::string& config) {
    rapidjson::Document doc;
    parseDocument(config, doc);
    const rapidjson::Value* local = object(doc, "local");
    if (!local) {
        HXLOG_DEBUG("vpn divert config don't have local object");
        return;
    }
    const rapidjson::Value* server = object(*local, "server");
    std::string localAddress;
    std::vector<std::string> dnsServers;
    getString(server, "localaddress", localAddress);
    if (const rapidjson::Value* servers = array(server, "localdnsservers")) {
        for (const auto& entry : servers->GetArray()) {
            if (!entry.IsString()) continue;
            const std::string text = json::str(entry);
            if (text.empty() || text == kDefaultTunGateway) continue;
            dnsServers.push_back(text);
        }
    }
    auto* settings = ClientConfigure::instance();
    std::string bestIfName = getDefaultNetIfName();
    HXLOG_INFO("bestIfName:%s", bestIfName.c_str());
    if (!bestIfName.empty()) {
        settings->m_bestIfName = bestIfName;
        std::string gateway = getDefaultGateway();
        std::string routeIp;
        // When an address is found for the default interface, it replaces the document's
        // localaddress; an empty routeIp keeps the document's value.
        getIPAddressbyIfName(bestIfName, gateway, routeIp);
        HXLOG_INFO("bestIfName:%s, bestIfGatewayIp: %s bestRouteIp:%s", bestIfName.c_str(), gateway.c_str(),
                   routeIp.c_str());
        if (!routeIp.empty()) localAddress = routeIp;
    }
    HXLOG_DEBUG("get local divert info, local address:%s, local dns server size:%d", localAddress.c_str(),
                static_cast<int>(dnsServers.size()));
    // Both settings are overwritten even without a server section, giving an empty address and
    // list unless the interface lookup supplied an address.
    settings->m_localAddress = localAddress;
    settings->m_localDnsServers = dnsServers;
}

// Stores {"nodeAddress": server.address, "multiNetLink": ...} as text in the current game's client
// config. A missing address gives an empty string, and a missing multiNetLink gives null.
void socks5Client::makeMultiNetLinkConfig(const std::string& config) {
    rapidjson::Document doc;
    parseDocument(config, doc);
    rapidjson::Document out(rapidjson::kObjectType);
    auto& alloc = out.GetAllocator();
    std::string nodeAddress;
    const rapidjson::Value* server = object(doc, "server");
    getString(server, "address", nodeAddress);
    out.AddMember("nodeAddress", rapidjson::Value(nodeAddress.c_str(), alloc), alloc);
    const rapidjson::Value* multi = member(doc, "multiNetLink");
    rapidjson::Value copy;
    // CopyFrom makes a deep copy with out's allocator, so out refers to no memory owned by doc.
    if (multi) copy.CopyFrom(*multi, alloc);
    out.AddMember("multiNetLink", copy, alloc);
    ClientConfigure::instance()->getClientConfig(m_gameId).m_multiNetLinkConfig = json::toText(out);
}

// Does nothing without an io context. On a resolution failure m_resolverAddress keeps its previous
// value.
void socks5Client::resolveDohHost() {
    if (!getIoContext()) return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_ADDRCONFIG limits the results to the address families the machine has configured.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* results = nullptr;
    int rc = ::getaddrinfo(m_dohHost.c_str(), "0", &hints, &results);
    if (rc != 0) {
        HXLOG_ERROR("resolve doh host %s failed: %s", m_dohHost.c_str(), ::gai_strerror(rc));
        return;
    }
    // Takes the first result that getnameinfo renders as non-empty numeric text, stores it under
    // m_ioMutex and stops; the result list is freed whether or not one matched.
    for (addrinfo* ai = results; ai; ai = ai->ai_next) {
        char text[NI_MAXHOST] = {0};
        if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (text[0] == '\0') continue;
        HXLOG_DEBUG("dns:%s to %s", m_dohHost.c_str(), text);
        std::lock_guard<std::mutex> lock(m_ioMutex);
        m_resolverAddress = text;
        break;
    }
    ::freeaddrinfo(results);
}

// A fixed operation that closes the sessions whose out tag is cn2_download.
std::string socks5Client::makeCloseSessionsOperation() {
    return R"({"operations":[{"type":"closeSessions","value":{"outTag":"cn2_download"}}]})";
}

// vip4 and its gateway are set only together, when both are present in a vip4Address section; one
// alone changes nothing.
void socks5Client::applyVip4Address(const std::string& config) {
    rapidjson::Document doc;
    if (!parseDocument(config, doc)) return;
    const rapidjson::Value* vip = object(doc, "vip4Address");
    std::string vip4, vip4Gw;
    if (getString(vip, "vip4", vip4) && getString(vip, "vip4Gw", vip4Gw)) {
        auto* settings = ClientConfigure::instance();
        settings->m_vip4 = vip4;
        settings->m_vip4Gw = vip4Gw;
    }
}

}  // namespace hxproxy
