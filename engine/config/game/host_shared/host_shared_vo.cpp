/*
 * Classifies devices on the shared host by MAC address or DNS name. parse needs "npfInput" with
 * "ipaddress" and "gateway" strings. It then fills two tables from every "NETCORE_HOST_MAC_DNS"
 * entry of "global_config", whose value is itself JSON text holding "MAC" and "DNS" lists keyed by
 * platform name. A table still empty afterwards falls back: MAC to the built-in prefix groups, DNS
 * to npfInput's per-platform lists plus the Steam domains. A lookup returns the platform of the
 * first table key contained in the queried text.
 */
#include "engine/config/game/host_shared/host_shared_vo.h"

#include "engine/config/game/game_json.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

// Each name's position is its platform code: platformToName and platformFromName index this array
// with codes 0 to kOther.
const char* const kNames[] = {"xbox", "switch", "ps", "ps_portal", "oculus", "sd", "other"};

const char* const kXboxPrefixes[] = {
    "00:03:FF", "00:0D:3A", "00:12:5A", "00:15:5D", "00:17:FA", "00:1D:D8", "00:22:48", "00:25:AE",
    "00:50:F2", "04:27:28", "0C:35:26", "0C:41:3E", "0C:E7:25", "10:2F:6B", "14:9A:10", "14:CB:65",
    "1C:1A:DF", "20:16:42", "20:62:74", "20:A9:9B", "28:16:A8", "28:18:78", "28:EA:0B", "2C:29:97",
    "2C:54:91", "30:59:B7", "38:56:3D", "3C:83:75", "3C:FA:06", "40:8E:2C", "44:16:22", "48:50:73",
    "48:86:E8", "4C:0B:BE", "4C:3B:DF", "50:1A:C5", "54:4C:8A", "58:82:A8", "5C:BA:37", "60:45:BD",
    "6C:15:44", "70:BC:10", "70:F8:AE", "74:E2:8C", "7C:1E:52", "7C:C0:AA", "7C:ED:8D", "80:C5:E6",
    "84:57:33", "84:B1:E2", "90:6A:EB", "94:9A:A9", "98:5F:D3", "98:7A:14", "9C:6C:15", "9C:AA:1B",
    "A0:4A:5E", "A0:85:FC", "A8:8C:3E", "AC:8E:BD", "B4:AE:2B", "B8:31:B5", "B8:4F:D5", "B8:5C:5C",
    "BC:83:85", "C0:33:5E", "C4:61:C7", "C4:9D:ED", "C4:CB:76", "C8:3F:26", "C8:96:65", "CA:12:5C",
    "CC:60:C8", "CC:B0:B3", "D0:92:9E", "D4:8F:33", "D8:E2:DF", "DC:98:40", "E4:2A:AC", "E8:A7:2F",
    "E8:F6:73", "EC:59:E7", "EC:83:50", "F0:6E:0B", "F4:6A:D7", "FC:8C:11"};

const char* const kSwitchPrefixes[] = {
    "00:09:BF", "00:16:56", "00:17:AB", "00:19:1D", "00:19:FD", "00:1A:E9", "00:1B:7A", "00:1B:EA",
    "00:1C:BE", "00:1D:BC", "00:1E:35", "00:1E:A9", "00:1F:32", "00:1F:C5", "00:21:47", "00:21:BD",
    "00:22:4C", "00:22:AA", "00:22:D7", "00:23:31", "00:23:CC", "00:24:1E", "00:24:44", "00:24:F3",
    "00:25:A0", "00:26:59", "00:27:09", "04:03:D6", "18:2A:7B", "1C:45:86", "20:0B:CF", "20:1C:3A",
    "28:CF:51", "2C:10:C1", "34:2F:BD", "34:AF:2C", "40:D2:8A", "40:F4:07", "48:31:77", "48:A5:E7",
    "48:F1:EB", "50:23:6D", "58:2F:40", "58:B0:3E", "58:BD:A3", "5C:0C:E6", "5C:52:1E", "60:1A:C7",
    "60:6B:FF", "64:B5:C6", "70:2C:09", "70:48:F7", "70:F0:88", "74:84:69", "74:F9:CA", "78:20:A5",
    "78:A2:A0", "7C:BB:8A", "80:D2:E5", "8C:56:C5", "8C:CD:E8", "90:45:28", "94:58:CB", "98:41:5C",
    "98:B6:E9", "98:E2:55", "98:E8:FA", "9C:E6:35", "A4:38:CC", "A4:5C:27", "A4:C0:E1", "AC:FA:E4",
    "B8:78:26", "B8:8A:EC", "B8:AE:6E", "BC:74:4B", "BC:9E:BB", "BC:CE:25", "C8:48:05", "CC:5B:31",
    "D0:55:09", "D4:F0:57", "D8:6B:F7", "DC:68:EB", "DC:CD:18", "E0:0C:7F", "E0:E7:51", "E0:F6:B5",
    "E8:4E:CE", "E8:A0:CD", "E8:DA:20", "EC:C4:0D"};

const char* const kPsPrefixes[] = {"00:04:1F", "00:13:15", "00:15:C1", "00:19:C5", "00:1D:0D", "00:1F:A7",
                                   "00:24:8D", "00:D9:D1", "00:E4:21", "04:F7:78", "0C:70:43", "0C:FE:45",
                                   "28:0D:FC", "2C:9E:00", "2C:CC:44", "5C:84:3C", "5C:96:66", "70:66:2A",
                                   "70:9E:29", "78:C8:81", "84:E6:57", "98:FA:2E", "9C:37:CB", "A8:E3:EE",
                                   "B4:0A:D8", "BC:33:29", "BC:60:A7", "C8:4A:A0", "C8:63:F1", "D4:F7:D5",
                                   "E8:6E:3A", "EC:74:8C", "F4:64:12", "F8:46:1C", "F8:D0:AC", "FC:0F:E6"};

// This prefix is also in kPsPrefixes. loadDefaultMacTable loads this group after that one, so the
// table maps it to kPsPortal.
const char* const kPsPortalPrefixes[] = {"B4:0A:D8"};

const char* const kOculusPrefixes[] = {"2C:26:17", "78:C4:FA", "80:F3:EF", "84:57:F7", "88:25:08",
                                       "94:F9:29", "B4:17:A8", "C0:DD:8A", "CC:A1:74", "D0:B3:C2"};

// The Steam service's content-delivery host, store and community domains.
const char* const kSteamDomains[] = {"steamcontent.com", "store.steampowered.com", "steamcommunity.com"};

template <size_t N>
void loadGroup(std::map<std::string, uint32_t>& table, const char* const (&prefixes)[N], uint32_t platform) {
    // Assignment, not insertion, so a prefix already present takes the later group's platform.
    for (const char* p : prefixes) table[p] = platform;
}

void readPlatformLists(const Value& inner, const char* section, std::map<std::string, uint32_t>& table) {
    const Value* lists = gamejson::object(inner, section);
    if (!lists) return;
    for (auto it = lists->MemberBegin(); it != lists->MemberEnd(); ++it) {
        // Non-array members and unknown platform names are skipped. Within a list, non-strings and
        // empty strings are skipped, the latter because an empty key would match every lookup
        // text.
        if (!it->value.IsArray()) continue;
        const uint32_t platform = HostSharedVO::platformFromName(gamejson::text(it->name));
        if (platform == HostSharedVO::kUnknown) continue;
        for (const auto& v : it->value.GetArray()) {
            if (!v.IsString() || v.GetStringLength() == 0) continue;
            table[gamejson::text(v)] = platform;
        }
    }
}

}  // namespace

std::string HostSharedVO::platformToName(uint32_t platform) {
    // Any code above kOther maps to "other".
    return platform <= kOther ? kNames[platform] : "other";
}

uint32_t HostSharedVO::platformFromName(const std::string& name) {
    for (uint32_t i = 0; i <= kOther; ++i) {
        // Exact, case-sensitive comparison, so "Xbox" yields kUnknown.
        if (name == kNames[i]) return i;
    }
    return kUnknown;
}

bool HostSharedVO::parse(const Value& root) {
    const Value* npfInput = gamejson::object(root, "npfInput");
    // Without npfInput the parse fails silently, and GameAgg's buildOptional then drops this
    // record.
    if (!npfInput) return false;
    const Value* ip = gamejson::string(*npfInput, "ipaddress");
    if (!ip) {
        HXLOG_ERROR("no platform config");
        return false;
    }
    const Value* gateway = gamejson::string(*npfInput, "gateway");
    if (!gateway) {
        HXLOG_ERROR("no platform config");
        return false;
    }
    m_gateway = gamejson::text(*gateway);
    m_ipAddress = gamejson::text(*ip);

    const Value* global = gamejson::array(root, "global_config");
    if (global && !global->Empty()) {
        for (const auto& entry : global->GetArray()) {
            const Value* key = gamejson::string(entry, "key");
            // Entries with another key are passed over. Every matching entry is read, so several
            // merge into the same tables, with later ones overwriting repeated keys.
            if (!key || gamejson::text(*key) != "NETCORE_HOST_MAC_DNS") continue;
            const Value* value = gamejson::string(entry, "value");
            // A matching entry without a string value ends the scan, so later entries are not
            // read. An entry whose text fails to parse is only skipped.
            if (!value) break;
            rapidjson::Document inner;
            if (!gamejson::parseText(inner, value->GetString(), value->GetStringLength())) continue;
            HXLOG_DEBUG("host_shared_vo parse NETCORE_HOST_MAC_DNS:%s", value->GetString());
            // The tables copy every string they keep, so nothing refers to inner once it leaves
            // scope.
            readTables(inner);
        }
    }
    // Each fallback runs only when its table got nothing from the configuration, so a configured
    // MAC list replaces every built-in prefix.
    if (m_macPlatforms.empty()) loadDefaultMacTable();
    if (m_dnsPlatforms.empty()) readNpfNames(*npfInput);
    return true;
}

void HostSharedVO::readTables(const Value& inner) {
    if (!inner.IsObject()) return;
    readPlatformLists(inner, "MAC", m_macPlatforms);
    readPlatformLists(inner, "DNS", m_dnsPlatforms);
}

void HostSharedVO::loadDefaultMacTable() {
    loadGroup(m_macPlatforms, kXboxPrefixes, kXbox);
    loadGroup(m_macPlatforms, kSwitchPrefixes, kSwitch);
    loadGroup(m_macPlatforms, kPsPrefixes, kPs);
    loadGroup(m_macPlatforms, kPsPortalPrefixes, kPsPortal);
    loadGroup(m_macPlatforms, kOculusPrefixes, kOculus);
}

void HostSharedVO::readNpfNames(const Value& npfInput) {
    const Value* platform = gamejson::string(npfInput, "platform");
    if (!platform) {
        HXLOG_ERROR("no platform config");
        // Without a platform name no list is read, which leaves the DNS table empty, so every
        // domain lookup returns kOther.
        return;
    }
    m_platform = platformFromName(gamejson::text(*platform));

    auto addList = [&](const char* key, uint32_t code) {
        const Value* list = gamejson::array(npfInput, key);
        if (!list) return;
        for (const auto& v : list->GetArray()) {
            if (v.IsString()) m_dnsPlatforms[gamejson::text(v)] = code;
        }
    };
    addList("xbox", kXbox);
    addList("ps", kPs);
    addList("switch", kSwitch);
    addList("sd", kSd);
    // These are added after the "sd" list, so they map to kSd even if an earlier list named them.
    // The "ps_portal" and "oculus" lists, read later, can still override them.
    for (const char* domain : kSteamDomains) m_dnsPlatforms[domain] = kSd;
    addList("ps_portal", kPsPortal);
    addList("oculus", kOculus);
}

uint32_t HostSharedVO::lookup(const std::map<std::string, uint32_t>& table, const std::string& text) {
    for (const auto& [key, platform] : table) {
        // std::map walks keys in ascending order, so the smallest matching key wins, not the
        // longest. For "store.steampowered.com", a key "steampowered.com" is tried before
        // "store.steampowered.com". Matching is case-sensitive, so a lowercase MAC misses the
        // uppercase prefixes. An empty key matches any text.
        if (key.empty() || text.find(key) != std::string::npos) return platform;
    }
    return kOther;
}

uint32_t HostSharedVO::getPlatformByMac(const std::string& mac) const {
    // A full address such as "00:03:FF:12:34:56" contains the prefix "00:03:FF" and so takes that
    // group's platform.
    return lookup(m_macPlatforms, mac);
}

uint32_t HostSharedVO::getPlatformByDomain(const std::string& name) const {
    return lookup(m_dnsPlatforms, name);
}

}  // namespace hxproxy
