/*
 * Loads the client settings from a TOML file and from a JSON custom profile embedded in it. It
 * also keeps per-game ClientConfig records beside the ClientConfigure's own base record. In the
 * TOML file, a key that is absent leaves its field as it was. A value that fails validation is
 * logged and ignored. Lookups for game id 0 or for an unknown game fall back to the base record.
 * appendGameConfig reuses records that a reset has freed.
 */
#include "engine/common/clientConfigure.h"

#include <arpa/inet.h>

#include <cctype>

#include <cpptoml.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <limits>
#include <utility>

#include "engine/common/cdnOptimizerCfgMgr.h"
#include "engine/common/json_util.h"
#include "engine/common/secret_mask.h"
#include "engine/common/specificProxyCfgMgr.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// 32 hexadecimal digits into `out`; false (and `out` untouched) otherwise.
bool parseControlKey(const std::string& text, ControlKey& out) {
    // Each key byte takes two hex digits, so the text must be exactly twice the key's byte count.
    if (text.size() != out.size() * 2) return false;
    // Decoding into a local copy means a bad digit halfway through leaves the caller's key
    // unchanged.
    ControlKey key{};
    for (size_t i = 0; i < key.size(); ++i) {
        int value = 0;
        for (char c : {text[2 * i], text[2 * i + 1]}) {
            int digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return false;
            }
            // For example, the pair "a3" gives 10*16 + 3 = 163.
            value = value * 16 + digit;
        }
        key[i] = uint8_t(value);
    }
    out = key;
    return true;
}

// 1 to 8 hexadecimal digits into `out`; false (and `out` untouched) otherwise.
bool parseIvConstant(const std::string& text, uint32_t& out) {
    // A ninth digit would shift bits out of the 32-bit value, so longer text is refused.
    if (text.empty() || text.size() > 8) return false;
    uint32_t value = 0;
    for (char c : text) {
        // The char is widened through unsigned char because the ctype functions are undefined for
        // negative values.
        const auto u = static_cast<unsigned char>(c);
        if (!std::isxdigit(u)) return false;
        // Each digit shifts the value by four bits. For example, "1F" gives 1, then 1<<4 | 15 =
        // 31.
        value = value << 4 | uint32_t(std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10);
    }
    out = value;
    return true;
}

bool isIpv4Text(const std::string& text) {
    in_addr parsed{};
    // inet_pton returns 1 only for text in IPv4 form. Text that is not an address gives 0 and is
    // rejected.
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

}  // namespace

// A reset sets the game id to 0, which makes the record free for appendGameConfig to reuse.
// m_cn2DownloadUp goes back to true and m_tableIndex to -1, not zero. Fields not named here keep
// their values.
void ClientConfig::reset() {
    m_gameId = 0;
    m_cn2Connected = false;
    m_cn2DownloadConnected = false;
    m_cn2DownloadUp = true;
    m_localAddress.clear();
    m_rpcAddress.clear();
    m_redirectAddress.clear();
    m_tunName.clear();
    m_multiNetLinkConfig.clear();
    m_httpFilterRpcAddress.clear();
    m_rpcPort = 0;
    m_redirectPort = 0;
    m_httpFilterRpcPort = 0;
    m_httpFilterServicePort = 0;
    m_tableIndex = -1;
    m_socketProtect = nullptr;
    m_natOpenSrcPorts.clear();
    m_natOpenDstPorts.clear();
    m_natOpenPort = false;
    m_httpInterceptDomains.clear();
    m_sessionSize = 0;
    m_serverPort = 0;
}

ClientConfigure::ClientConfigure()
    : m_cdnOptimizerCfgMgr(std::make_shared<CdnOptimizerDiverterCfgMgr>()),
      m_specificProxyCfgMgr(std::make_shared<SpecificProxyCfgMgr>()) {}

ClientConfigure::~ClientConfigure() = default;

// An id that matches no record returns the base record. Writes for a game that was never appended
// therefore change the base settings.
ClientConfig& ClientConfigure::getClientConfig(uint32_t gameId) {
    if (gameId == 0 || gameId == m_gameId) return *this;
    for (ClientConfig& config : m_gameConfigs) {
        if (config.m_gameId == gameId) return config;
    }
    return *this;
}

// An id already in the list is a no-op. The new record is built before that check, but it is used
// only when the id is new.
void ClientConfigure::appendGameConfig(uint32_t gameId) {
    ClientConfig fresh;
    fresh.m_gameId = gameId;
    for (const ClientConfig& config : m_gameConfigs) {
        if (config.m_gameId == gameId) return;
    }
    HXLOG_INFO("append game config, gameId:%d", gameId);
    // Records released by a reset carry id 0 and are found by no lookup;
    // reuse one so the list does not grow with every start.
    for (ClientConfig& config : m_gameConfigs) {
        if (config.m_gameId == 0) {
            config = std::move(fresh);
            return;
        }
    }
    m_gameConfigs.push_back(std::move(fresh));
}

// When no per-game record has this id, the base record is reset instead, whatever id was passed,
// including 0.
void ClientConfigure::cleanGameConfig(uint32_t gameId) {
    for (ClientConfig& config : m_gameConfigs) {
        if (config.m_gameId == gameId) {
            config.reset();
            HXLOG_INFO("clean game config, gameId:%d", gameId);
            return;
        }
    }
    ClientConfig::reset();
    HXLOG_INFO("clean game config, gameId:%d, targetgameid:%d", m_gameId, gameId);
}

// Resets every per-game record and the base record. Fields that ClientConfig::reset does not
// cover, such as the TOML-loaded ones, stay as they are.
void ClientConfigure::reset() {
    for (ClientConfig& config : m_gameConfigs) config.reset();
    ClientConfig::reset();
}

// Text that is not JSON, or that has no "customProfile" object, changes nothing. The sections are
// read in this order, so when several carry an address or port, the "rpc" section's value is the
// one kept.
void ClientConfigure::parseCustomProfile(const std::string& text, uint32_t gameId) {
    rapidjson::Document doc;
    if (!json::parse(doc, text)) return;
    const rapidjson::Value* profile = json::object(doc, "customProfile");
    if (!profile) return;
    for (const char* name : {"hxproxy_global_config", "hxproxy_game_config", "hxproxy_config", "rpc"}) {
        parseSection(name, *profile, gameId);
    }
}

void ClientConfigure::parseSection(const char* name, const rapidjson::Value& parent, uint32_t gameId) {
    const rapidjson::Value* section = json::object(parent, name);
    if (!section) return;
    std::string address;
    // The address and the port are set independently. A section may change one and leave the
    // other.
    if (json::getString(section, "address", address)) getClientConfig(gameId).m_rpcAddress = address;
    uint32_t port = 0;
    if (json::getUint(section, "port", port)) getClientConfig(gameId).m_rpcPort = static_cast<uint16_t>(port);
    // m_mobileCdn belongs to ClientConfigure, not to a game record. It is replaced only when
    // mobile_cdn has both dnsResponseReplace and dnsCache, so a section missing either key keeps
    // the earlier text.
    const rapidjson::Value* mobileCdn = json::object(section, "mobile_cdn");
    if (!mobileCdn || !json::member(mobileCdn, "dnsResponseReplace") || !json::member(mobileCdn, "dnsCache"))
        return;
    m_mobileCdn = json::toText(*mobileCdn);
}

// Returns -1 when the file does not parse or lacks an authenticate or network table, and 0
// otherwise. A null path becomes an empty name instead of being dereferenced.
int ClientConfigure::load(const char* path) {
    std::shared_ptr<cpptoml::table> root;
    try {
        root = cpptoml::parse_file(path ? path : "");
    } catch (const std::exception& e) {
        std::printf("configure parse failed: %s\n", e.what());
        return -1;
    }
    if (auto client = root->get_table("client")) {
        if (auto cellular = client->get_as<std::string>("cellular_interface")) {
            // An empty string selects the built-in default interface, while an absent key leaves
            // the current value.
            m_cellularInterface = cellular->empty() ? std::string(kDefaultCellularInterface) : *cellular;
            HXLOG_INFO("cellular_interface:%s", m_cellularInterface.c_str());
        }
    }
    if (auto hotspot = root->get_table("hotspot")) {
        if (auto bridge = hotspot->get_as<std::string>("bridge_interface")) {
            m_bridgeInterface = bridge->empty() ? std::string(kDefaultBridgeInterface) : *bridge;
            HXLOG_INFO("bridge_interface:%s", m_bridgeInterface.c_str());
        }
    }
    if (auto relay = root->get_table("relay")) {
        if (auto caFile = relay->get_as<std::string>("tls_ca_file")) {
            m_tlsCaFile = caFile->empty() ? std::string(kDefaultTlsCaFile) : *caFile;
            HXLOG_INFO("tls_ca_file:%s", m_tlsCaFile.c_str());
        }
        // The values are secrets: a bad one is named, never shown.
        if (auto key = relay->get_as<std::string>("control_key")) {
            // The field keeps its previous key on failure, because parseControlKey writes only on
            // success.
            if (!parseControlKey(*key, m_controlKey))
                HXLOG_WARN("configure control_key is not 32 hex digits");
        }
        if (auto iv = relay->get_as<std::string>("hop_control_iv")) {
            if (!parseControlKey(*iv, m_hopControlIv))
                HXLOG_WARN("configure hop_control_iv is not 32 hex digits");
        }
        if (auto password = relay->get_as<std::string>("node_password")) {
            if (password->empty())
                HXLOG_WARN("configure node_password is empty");
            else
                m_nodePassword = *password;
        }
        if (auto timeout = relay->get_as<int64_t>("tcp_tunnel_timeout")) {
            // Only 1 to 3600 is accepted, so 0 or 7200 is logged and the old timeout stays.
            if (*timeout > 0 && *timeout <= 3600) {
                m_tcpTunnelTimeout = static_cast<uint32_t>(*timeout);
            } else {
                HXLOG_WARN("configure tcp_tunnel_timeout out of range:%lld",
                           static_cast<long long>(*timeout));
            }
        }
    }
    if (auto vpn = root->get_table("vpn")) {
        if (auto constant = vpn->get_as<std::string>("auth_iv_constant")) {
            if (!parseIvConstant(*constant, m_vpnAuthIvConstant))
                HXLOG_WARN("configure auth_iv_constant is not 1 to 8 hex digits");
        }
    }
    if (auto hook = root->get_table("hook")) {
        // Pairing each key with its field lets both hook addresses share one IPv4 check.
        const std::pair<const char*, std::string*> settings[] = {{"default_remote", &m_hookDefaultRemote},
                                                                  {"dns_server", &m_hookDnsServer}};
        for (const auto& [name, field] : settings) {
            auto value = hook->get_as<std::string>(name);
            if (!value) continue;
            // A value that is not an IPv4 address leaves the field as it was.
            if (isIpv4Text(*value)) {
                *field = *value;
            } else {
                HXLOG_WARN("configure hook %s is not an IPv4 address", name);
            }
        }
    }
    if (auto rpc = root->get_table("rpc")) {
        if (auto timeout = rpc->get_as<int64_t>("dns_timeout_ms")) {
            if (*timeout > 0 && *timeout <= 60000) {
                m_rpcDnsTimeoutMs = static_cast<uint32_t>(*timeout);
            } else {
                HXLOG_WARN("configure rpc dns_timeout_ms out of range:%lld", static_cast<long long>(*timeout));
            }
        }
        if (auto list = rpc->get_array_of<std::string>("exchange_list")) {
            m_rpcExchangeList.clear();
            for (const std::string& entry : *list) {
                if (isIpv4Text(entry)) {
                    m_rpcExchangeList.push_back(entry);
                } else {
                    HXLOG_WARN("configure rpc exchange_list entry is not an IPv4 address");
                }
            }
        }
        if (auto address = rpc->get_as<std::string>("exchange_address")) {
            // An empty string is accepted and clears the exchange address.
            if (address->empty() || isIpv4Text(*address)) {
                m_rpcExchangeAddress = *address;
            } else {
                HXLOG_WARN("configure rpc exchange_address is not an IPv4 address");
            }
        }
    }
    if (auto p2p = root->get_table("p2p")) {
        if (auto constant = p2p->get_as<std::string>("check_constant")) {
            if (!parseIvConstant(*constant, m_p2pCheckConstant))
                HXLOG_WARN("configure check_constant is not 1 to 8 hex digits");
        }
    }
    auto authenticate = root->get_table("authenticate");
    // Tables applied above stay applied even when this returns -1.
    if (!authenticate) return -1;
    if (auto gameId = authenticate->get_as<int64_t>("game_id")) {
        // The range check comes before the cast so that a negative or oversized id cannot wrap
        // into another game's id.
        if (*gameId >= 0 && *gameId <= std::numeric_limits<uint32_t>::max()) {
            m_gameId = static_cast<uint32_t>(*gameId);
        } else {
            HXLOG_WARN("configure game_id out of range:%lld", static_cast<long long>(*gameId));
        }
    }
    if (auto tunnelId = authenticate->get_as<std::string>("tunnel_id")) m_tunnelId = *tunnelId;

    auto network = root->get_table("network");
    // A missing network table returns -1 after the authenticate values have already been stored.
    if (!network) return -1;
    if (auto devName = network->get_as<std::string>("dev_name")) m_tunName = *devName;
    if (auto tableIndex = network->get_as<int64_t>("table_index")) {
        // table_index must fit a signed 32-bit value; -1 is the value a reset gives.
        if (*tableIndex >= std::numeric_limits<int32_t>::min() &&
            *tableIndex <= std::numeric_limits<int32_t>::max()) {
            m_tableIndex = static_cast<int32_t>(*tableIndex);
        } else {
            HXLOG_WARN("configure table_index out of range:%lld", static_cast<long long>(*tableIndex));
        }
    }
    if (auto redirectAddress = network->get_as<std::string>("redirectAddress")) {
        m_redirectAddress = *redirectAddress;
        HXLOG_INFO("redirectAddress:%s", m_redirectAddress.c_str());
    }
    if (auto redirectPort = network->get_as<int64_t>("redirectPort")) {
        // Only 0 to 65535 fits a port. A larger value is logged and the old port stays.
        if (*redirectPort >= 0 && *redirectPort <= 0xFFFF) {
            m_redirectPort = static_cast<uint16_t>(*redirectPort);
            HXLOG_INFO("redirectPort:%d", m_redirectPort);
        } else {
            HXLOG_WARN("configure redirectPort out of range:%lld", static_cast<long long>(*redirectPort));
        }
    }
    if (auto customProfile = network->get_as<std::string>("customProfile")) {
        // Game id 0 sends the profile's rpc address and port to the base record.
        parseCustomProfile(*customProfile, 0);
        rapidjson::Document doc;
        // The profile is parsed a second time only for logging, and maskedJsonText is logged
        // instead of the raw text. Text that is not JSON logs a placeholder.
        const std::string logged =
            json::parse(doc, *customProfile) ? maskedJsonText(doc) : std::string("(not json)");
        HXLOG_INFO("customProfile:%s", logged.c_str());
    }
    return 0;
}

}  // namespace hxproxy
