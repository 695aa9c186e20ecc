/*
 * Builds a game's process rules from its JSON configuration and answers name lookups against them.
 * parse fills every list first and only then checks for a client mode, so the members are
 * populated even when it returns false. Process and app-process entries are stored lower-cased in
 * both their full form and their base-name form. Queries compare a name exactly, then try each
 * entry holding '*' through the shared wildcard matcher. Two lists come from global_config entries
 * whose value is itself JSON text, parsed separately for each matching entry.
 */
#include "engine/config/game/process/process_vo.h"

#include "engine/common/common.h"
#include "engine/config/game/game_json.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

std::string lowered(std::string text) {
    return toLower(text);
}

std::string lowerBaseName(const std::string& text) {
    return getLowerBaseName(text);
}

// The shared matcher takes pointers to the last characters.
const char* lastOf(const std::string& text) {
    // For an empty text this yields data() itself rather than a pointer before it, and the length
    // passed alongside is 0.
    return text.data() + text.size() - (text.empty() ? 0 : 1);
}

}  // namespace

bool ProcessVO::parse(const Value& root) {
    // process_list is read before app_process_list, so the main process name comes from
    // process_list whenever it has a non-empty entry.
    readProcessList(root, "process_list", "process:%s", m_processList);
    readProcessList(root, "app_process_list", "app_process:%s", m_appProcessList);
    readLimitInfo(root);

    readGlobalList(root, "NETCORE_IGNORE_ABORT_TCP", m_ignoreAbortTcpList);
    // Top-level IGNORE_ABORT_TCP strings join the same set as the global NETCORE_IGNORE_ABORT_TCP
    // list, and duplicates collapse.
    if (const Value* list = gamejson::array(root, "IGNORE_ABORT_TCP")) {
        for (const auto& v : list->GetArray()) {
            if (v.IsString()) m_ignoreAbortTcpList.insert(gamejson::text(v));
        }
    }
    readGlobalList(root, "NETCORE_VPN_DETECT_IGNORE_PROCESS", m_vpnDetectIgnoreProcessList);

    const Value* client = gamejson::object(root, "client");
    // Only the returned pointer is tested, not the mode's value.
    if (client && gamejson::uint32(*client, "mode")) return true;
    HXLOG_DEBUG("acc mode not exist");
    return false;
}

void ProcessVO::readProcessList(const Value& root, const char* key, const char* logFmt,
                                std::set<std::string>& target) {
    const Value* list = gamejson::array(root, key);
    if (!list) return;
    for (const auto& v : list->GetArray()) {
        if (!v.IsString()) continue;
        const std::string text = gamejson::text(v);
        const std::string lower = lowered(text);
        // Entries that lower-case to nothing are skipped, but they are still logged below.
        if (!lower.empty()) {
            const std::string base = lowerBaseName(lower);
            // Both forms go in, so a caller's name matches whether it is the full entry or its
            // base name; when the two are equal the set holds one copy.
            target.insert(lower);
            target.insert(base);
            // The first non-empty entry across both lists fixes the main name, and later entries
            // never change it.
            if (m_mainProcessName.empty()) m_mainProcessName = base;
        }
        HXLOG_DEBUG(logFmt, text.c_str());
    }
}

void ProcessVO::readLimitInfo(const Value& root) {
    ProcessLimitInfoVo::Limits limits;
    if (const Value* list = gamejson::array(root, "accprocess_limit_info")) {
        for (const auto& v : list->GetArray()) {
            if (!v.IsObject()) continue;
            const Value* limitV = gamejson::uint32(v, "pro_limit");
            const Value* nameV = gamejson::string(v, "pro_name");
            const uint32_t limit = limitV ? limitV->GetUint() : 0;
            const std::string name = nameV ? lowered(gamejson::text(*nameV)) : std::string();
            // A missing or non-uint32 pro_limit reads as 0, so it is dropped together with zero
            // limits and empty names.
            if (limit == 0 || name.empty()) continue;
            HXLOG_DEBUG("proName:%s, proLimit:%u", name.c_str(), limit);
            limits.insert(std::make_shared<ProcessLimitVo>(name, limit));
        }
    }
    // Always replaced, even when empty, so getProcessLimitInfo is non-null after parse.
    m_processLimitInfo = std::make_shared<ProcessLimitInfoVo>(limits);
    HXLOG_DEBUG("processLimitInfo size:%u", static_cast<unsigned>(limits.size()));
}

void ProcessVO::readGlobalList(const Value& root, const char* key, std::set<std::string>& target) {
    const Value* global = gamejson::array(root, "global_config");
    if (!global || global->Empty()) return;
    for (const auto& entry : global->GetArray()) {
        const Value* k = gamejson::string(entry, "key");
        // Entries with another key, or with no string key, are passed over; every matching entry
        // adds to target.
        if (!k || gamejson::text(*k) != key) continue;
        const Value* value = gamejson::string(entry, "value");
        if (!value) {
            HXLOG_WARN("%s  break", key);
            // A matching entry without a string value ends the whole scan, so later matching
            // entries are ignored, unlike a parse error, which moves on to the next entry.
            break;
        }
        rapidjson::Document inner;
        if (!gamejson::parseText(inner, value->GetString(), value->GetStringLength())) {
            HXLOG_WARN("%s Inner JSON parse error!", key);
            continue;
        }
        // A value that parses to something other than an array adds nothing, and non-string items
        // are skipped.
        if (!inner.IsArray()) continue;
        for (const auto& v : inner.GetArray()) {
            if (v.IsString()) target.insert(gamejson::text(v));
        }
    }
}

bool ProcessVO::wildcardMatch(const std::string& pattern, const std::string& name) {
    return hxproxy::wildcardMatch(lastOf(pattern), pattern.size(), lastOf(name), name.size());
}

bool ProcessVO::matchList(const std::set<std::string>& list, const std::string& name) {
    // The exact lookup covers every entry without '*', so the loop only has to try pattern
    // entries.
    if (list.count(name)) return true;
    for (const auto& entry : list) {
        if (!entry.empty() && entry.find('*') != std::string::npos && wildcardMatch(entry, name)) return true;
    }
    return false;
}

bool ProcessVO::isAccProcess(const std::string& name) const {
    // An empty list accelerates every process, whereas isListedProcess returns false for the same
    // empty list.
    if (m_processList.empty()) return true;
    return matchList(m_processList, name);
}

bool ProcessVO::isAppProcess(const std::string& name) const {
    return matchList(m_appProcessList, name);
}

bool ProcessVO::isListedProcess(const std::string& name) const {
    return matchList(m_processList, name);
}

std::set<std::string> ProcessVO::getAllProcessList() const {
    // A copy; names present in both lists appear once.
    std::set<std::string> all = m_processList;
    all.insert(m_appProcessList.begin(), m_appProcessList.end());
    return all;
}

}  // namespace hxproxy
