/*
 * Turns the start document's "delay_detection" object into a DelayDetectionConf. parse reads the
 * scalar settings, and each one replaces its header default only when it is present and within its
 * bound. It then hands the public_server, area and output parts to their own parsers. Areas are
 * keyed by tag and keep only the detection ips that isValidDetectionIp accepts. eraseDetectionIp
 * later removes ips one at a time but never an area's last one. A second parse on the same object
 * would append to the server list and keep area tags it already has.
 */
#include "engine/delay/delayDetectionConf.h"

#include <arpa/inet.h>

#include <algorithm>

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// Returns false and leaves `out` untouched when the member is missing or is not an int64, so a
// caller's preset default survives.
bool readInt64(const rapidjson::Value& obj, const char* name, int64_t& out) {
    const rapidjson::Value* v = json::member(obj, name);
    if (!v || !v->IsInt64()) return false;
    out = v->GetInt64();
    return true;
}

// Same contract in 32 bits: a number outside the int range fails IsInt and `out` keeps its value.
bool readInt(const rapidjson::Value& obj, const char* name, int32_t& out) {
    const rapidjson::Value* v = json::member(obj, name);
    if (!v || !v->IsInt()) return false;
    out = v->GetInt();
    return true;
}

}  // namespace

bool DelayDetectionConf::parse(const std::string& text) {
    if (text.empty()) {
        HXLOG_INFO("delay detection config is empty");
        return false;
    }
    rapidjson::Document doc;
    // Success is judged only by whether the section lookup below finds an object.
    json::parse(doc, text);
    const rapidjson::Value* section = json::object(doc, "delay_detection");
    if (!section) {
        HXLOG_INFO(
            "The acceleration configuration parameters do not include latency detection configuration");
        return false;
    }
    const rapidjson::Value& conf = *section;
    json::getString(conf, "gamename", m_gameName);
    json::getString(conf, "zonename", m_zoneName);
    if (const rapidjson::Value* file = json::object(conf, "output_file")) {
        json::getString(*file, "storage_path", m_outputFile.storagePath);
        int32_t value = 0;
        // Zero counts as absent: single_size 0 keeps the default 512, while 1024 replaces it;
        // expire below follows the same rule with its default 10800.
        if (readInt(*file, "single_size", value) && value != 0)
            m_outputFile.singleSize = static_cast<uint32_t>(value);
        value = 0;
        if (readInt(*file, "expire", value) && value != 0) m_outputFile.expire = static_cast<uint32_t>(value);
    }
    if (const rapidjson::Value* enable = json::member(conf, "enable"); enable && enable->IsBool())
        m_enable = enable->GetBool();
    // Judged by the low 32 bits, which is what the detectors get.
    int64_t interval = 0;
    // Example: 2000 replaces the default 1500, and 1500 or less keeps it; 4294968296 has low 32
    // bits of 1000 and is rejected as well.
    if (readInt64(conf, "interval", interval) && static_cast<uint32_t>(interval) >= 1501)
        m_interval = interval;
    json::getString(conf, "report_url", m_reportUrl);
    uint32_t reportTime = 0;
    // Values below 4 are ignored and the default 3 stays; 4 or more replace it.
    if (json::getUint(conf, "real_time_report_time", reportTime) && reportTime >= 4)
        m_realTimeReportTime = reportTime;
    int32_t expire = 0;
    // Clamped upwards rather than rejected: 600 becomes 1800 and 3600 stays 3600; a missing key
    // keeps the default 10800.
    if (readInt(conf, "cache_expire", expire))
        m_cacheExpire = std::max<uint32_t>(static_cast<uint32_t>(expire), 1800);
    if (const rapidjson::Value* list = json::array(conf, "public_server"); list && !list->Empty())
        parsePublicServers(*list);
    if (const rapidjson::Value* list = json::array(conf, "area"); list && !list->Empty()) parseAreas(*list);
    // A failed output parse is only logged: m_output keeps present == false and parse still
    // succeeds.
    if (const rapidjson::Value* output = json::object(conf, "output"); output && !parseOutput(*output))
        HXLOG_DEBUG("parse output conf failed");
    // Valid as soon as the section exists, whatever the optional parts held.
    m_valid = true;
    return true;
}

void DelayDetectionConf::parsePublicServers(const rapidjson::Value& list) {
    for (const auto& element : list.GetArray()) {
        // Elements that are not objects carry nothing a server could be built from.
        PublicServerConf server;
        // Port and protocol are optional; a missing protocol keeps the "icmp" default.
        if (!json::getString(element, "ip", server.ip)) continue;
        int32_t port = 0;
        // The cast keeps only the low 16 bits of the parsed int.
        if (readInt(element, "port", port)) server.port = static_cast<uint16_t>(port);
        json::getString(element, "protocol", server.protocol);
        m_publicServers.push_back(std::move(server));
    }
}

void DelayDetectionConf::parseAreas(const rapidjson::Value& list) {
    for (const auto& element : list.GetArray()) {
        DetectionAreaConf area;
        // An area without a string "tag" is skipped entirely.
        if (!json::getString(element, "tag", area.tag)) continue;
        json::getUint(element, "zone_id_multi", area.zoneIdMulti);
        json::getUint(element, "zone_id_old", area.zoneIdOld);
        int32_t threshold = 0;
        // Threshold 0 counts as absent and keeps the default 1048576.
        if (readInt(element, "threshold", threshold) && threshold != 0)
            area.threshold = static_cast<uint32_t>(threshold);
        if (const rapidjson::Value* ips = json::array(element, "detection_ip")) {
            // A present but empty detection_ip array drops the whole area. An area with no array,
            // or whose strings all fail validation, is still kept with no ips.
            if (ips->Empty()) continue;
            for (const auto& ip : ips->GetArray()) {
                if (!ip.IsString()) continue;
                std::string text = json::str(ip);
                if (isValidDetectionIp(text)) area.detectionIps.push_back(std::move(text));
            }
        }
        // The key is copied first because the area is moved in the same call, and the unspecified
        // argument order could otherwise read a moved-from tag.
        std::string tag = area.tag;
        // emplace never overwrites, so with a duplicated tag the first area wins.
        m_areas.emplace(std::move(tag), std::move(area));
    }
}

bool DelayDetectionConf::parseOutput(const rapidjson::Value& output) {
    const rapidjson::Value* file = json::object(output, "file");
    if (!file) {
        HXLOG_DEBUG("output file field not found or not object");
        return false;
    }
    const rapidjson::Value* lumora = json::object(*file, "lumora");
    if (!lumora) {
        HXLOG_DEBUG("output lumora field not found or not object");
        return false;
    }
    std::string filename;
    if (!json::getString(*lumora, "filename", filename)) {
        HXLOG_DEBUG("output filename field not found or not string");
        return false;
    }
    std::string tempFilename;
    if (!json::getString(*lumora, "temp_filename", tempFilename)) {
        HXLOG_DEBUG("output temp_filename field not found or not string");
        return false;
    }
    uint32_t threshold = 0;
    // Example: a missing threshold or 500000 becomes kDefaultLumoraThreshold (2097152), while
    // 1048576 is taken as it is.
    if (!json::getUint(*lumora, "threshold", threshold) || threshold < 1048576) {
        HXLOG_DEBUG("lumora file use default threshold %u", kDefaultLumoraThreshold);
        threshold = kDefaultLumoraThreshold;
    }
    // m_output is written only after every check has passed, so a failed parse leaves it fully at
    // its defaults.
    m_output.present = true;
    m_output.filename = std::move(filename);
    m_output.tempFilename = std::move(tempFilename);
    m_output.threshold = threshold;
    return true;
}

std::vector<DetectionAreaConf> DelayDetectionConf::getAreas() const {
    std::vector<DetectionAreaConf> areas;
    areas.reserve(m_areas.size());
    // The order follows unordered_map iteration and is unspecified; each area is copied.
    for (const auto& [tag, area] : m_areas) areas.push_back(area);
    return areas;
}

bool DelayDetectionConf::eraseDetectionIp(const std::string& tag, const std::string& ip) {
    auto area = m_areas.find(tag);
    if (area == m_areas.end()) return false;
    auto& ips = area->second.detectionIps;
    auto it = std::find(ips.begin(), ips.end(), ip);
    // Refuses when the ip is absent or the area holds fewer than two ips. Example: from ["a","b"],
    // erasing "a" leaves ["b"], and erasing "b" then returns false. Only the first matching entry
    // is removed.
    if (it == ips.end() || ips.size() < 2) return false;
    ips.erase(it);
    HXLOG_WARN("erase detection ip %s from area %s", ip.c_str(), tag.c_str());
    return true;
}

bool DelayDetectionConf::isValidDetectionIp(const std::string& ip) {
    // Loopback and the any address are rejected as text, before any parsing.
    if (ip.empty() || ip == "127.0.0.1" || ip == "0.0.0.0") return false;
    in_addr address{};
    // Only dotted IPv4 can be probed; anything else is dropped here rather
    // than failing the whole engine start.
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        HXLOG_DEBUG("detection ip %s is not an ipv4 address", ip.c_str());
        return false;
    }
    // Converted to host order so that the range below compares numerically.
    const uint32_t value = ntohl(address.s_addr);
    if (value >= 0xAC100000u && value <= 0xAC1FFFFFu) return false;
    // rfind(prefix, 0) == 0 is a starts-with test on the original text.
    if (ip.rfind("10.", 0) == 0 || ip.rfind("192.168.", 0) == 0) return false;
    return true;
}

}  // namespace hxproxy
