/*
 * Loads the watched names and two failure thresholds from a game's JSON settings and matches names
 * against them. parse splits the list into plain names and expressions marked by a "reg:" prefix.
 * matchDomain tries the plain names first, then the expressions, and finds nothing before a
 * successful parse.
 */
#include "engine/dns/dnsPollutionConfigMgr.h"

#include <rapidjson/document.h>
#include <strings.h>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// Patterns come from outside input; the parser recurses on nesting, so
// overly long ones are refused rather than risk the stack.
constexpr size_t kMaxPatternLength = 256;

// Null when obj is not an object or lacks the member, so lookups can be chained without type
// checks.
const rapidjson::Value* findMember(const rapidjson::Value& obj, const char* name) {
    if (!obj.IsObject()) return nullptr;
    auto it = obj.FindMember(name);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

int32_t thresholdOf(const rapidjson::Value& section, const char* name) {
    const rapidjson::Value* v = findMember(section, name);
    // A missing or non-integer threshold becomes 3; the member defaults of 9999 hold only until a
    // parse reaches this point.
    return v && v->IsInt() ? v->GetInt() : 3;
}

}  // namespace

bool DnsPollutionConfigMgr::parse(const rapidjson::Value& root) {
    const rapidjson::Value* divert = findMember(root, "divert");
    const rapidjson::Value* section =
        divert && divert->IsObject() ? findMember(*divert, "dnsPollution") : nullptr;
    if (!section || !section->IsObject()) {
        HXLOG_DEBUG("dns pollution config not exist");
        return false;
    }
    const rapidjson::Value* check = findMember(*section, "domainCheck");
    if (!check || !check->IsArray()) {
        HXLOG_WARN("dns pollution config domain check key not exist");
        return false;
    }
    // A repeated parse replaces the list rather than appending to it.
    if (!m_domainList.empty()) {
        HXLOG_WARN("dns pollution domain check is not empty,size:%d,clear it",
                   static_cast<int>(m_domainList.size()));
        m_domainList.clear();
    }
    for (auto it = check->Begin(); it != check->End(); ++it) {
        if (!it->IsString()) {
            HXLOG_WARN("divert dns pollution config domain check type is not string");
            return false;
        }
        m_domainList.emplace_back(it->GetString(), it->GetStringLength());
    }
    m_dnsNoRespondTime = thresholdOf(*section, "dnsNoRespondTime");
    m_domainVisitFailedTime = thresholdOf(*section, "domainVisitFailedTime");
    m_plainDomains.clear();
    m_patterns.clear();
    for (const std::string& entry : m_domainList) {
        // An entry starting with "reg:" is an expression made from the rest of it, so
        // "reg:.*\.cdn\.net" compiles ".*\.cdn\.net"; any other entry is a plain name.
        if (entry.size() > 3 && entry.compare(0, 4, "reg:") == 0) {
            if (entry.size() - 4 > kMaxPatternLength) {
                HXLOG_ERROR("dns pollution parse reg exception %s what:%s", entry.c_str(),
                            "pattern too long");
                continue;
            }
            // An expression that fails to compile is logged and skipped, and the other entries
            // still load.
            try {
                m_patterns.emplace_back(entry.substr(4), boost::regex::ECMAScript);
            } catch (const std::exception& e) {
                HXLOG_ERROR("dns pollution parse reg exception %s what:%s", entry.c_str(), e.what());
            }
        } else {
            m_plainDomains.push_back(entry);
        }
    }
    HXLOG_DEBUG("dns pollution check, %d, %d", m_dnsNoRespondTime, m_domainVisitFailedTime);
    return true;
}

bool DnsPollutionConfigMgr::matchDomain(const std::string& name) const {
    for (const std::string& plain : m_plainDomains) {
        // Equal length is checked first so strncasecmp compares whole names: "Game.Net" matches
        // "game.net", but "game.netx" does not.
        if (plain.size() == name.size() && ::strncasecmp(plain.c_str(), name.c_str(), name.size()) == 0)
            return true;
    }
    for (const boost::regex& pattern : m_patterns) {
        try {
            if (boost::regex_match(name, pattern)) return true;
        } catch (const std::exception&) {
            // A pattern too complex for this name counts as no match.
        }
    }
    return false;
}

}  // namespace hxproxy
