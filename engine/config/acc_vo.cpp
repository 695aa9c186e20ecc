/*
 * Fills the acceleration record from a start document. AccVO::parse needs a client object with an
 * eventId. It then clears the token, sets the login type to 4, and reads the server names,
 * authentication method and network way from the same document. SNIVO and the authentication
 * method both read global_config through one walker, which matches each entry's key and lets the
 * visitor stop early. Of the fields here, only the token is guarded by a mutex.
 */
#include "engine/config/acc_vo.h"

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// Walks global_config for entries whose key equals `key`; `visit` returns
// false to stop the walk.
template <typename Visit>
void forEachGlobalEntry(const rapidjson::Value& doc, const char* key, Visit visit) {
    const rapidjson::Value* list = json::array(doc, "global_config");
    if (!list || list->Empty()) return;
    for (auto it = list->Begin(); it != list->End(); ++it) {
        // Non-object entries and other keys are skipped; matching entries are visited in order
        // until the visitor returns false.
        if (!it->IsObject() || !json::stringEquals(json::member(*it, "key"), key)) continue;
        if (!visit(*it)) return;
    }
}

}  // namespace

bool SNIVO::parse(const rapidjson::Value& doc) {
    forEachGlobalEntry(doc, "NETCORE_TLS_SNI", [this](const rapidjson::Value& entry) {
        const rapidjson::Value* value = json::member(entry, "value");
        // A non-string value stops the walk. Returning true otherwise lets later entries with the
        // same key add more names to the set.
        if (!value || !value->IsString()) return false;
        rapidjson::Document inner;
        // The value is itself JSON text holding an array of names. Text that fails to parse, or is
        // not a non-empty array, adds nothing, but the walk goes on.
        if (json::parseRaw(inner, std::string_view(value->GetString(), value->GetStringLength())) &&
            inner.IsArray() && !inner.Empty()) {
            for (auto it = inner.Begin(); it != inner.End(); ++it) {
                if (it->IsString()) m_sniSet.insert(json::str(*it));
            }
        }
        return true;
    });
    // The top-level SNI array is read only when global_config yielded no names, and parse reports
    // false without it. The set is not cleared here, so names from earlier parses stay.
    if (!m_sniSet.empty()) return true;
    const rapidjson::Value* sni = json::array(doc, "SNI");
    if (!sni) return false;
    for (auto it = sni->Begin(); it != sni->End(); ++it) {
        if (it->IsString()) m_sniSet.insert(json::str(*it));
    }
    return true;
}

std::string SNIVO::getSni() const {
    // std::set keeps the names in lexicographic order, so the smallest name is the one offered.
    return m_sniSet.empty() ? std::string() : *m_sniSet.begin();
}

void SNIVO::removeSni(const std::string& sni) {
    // At least one name is kept: with one name or none, nothing is erased.
    if (m_sniSet.size() < 2) return;
    m_sniSet.erase(sni);
}

std::set<std::string> SNIVO::getSniSet() const {
    return m_sniSet;
}

AccVO::AccVO() : m_sniVO(std::make_shared<SNIVO>()) {}

bool AccVO::parse(const rapidjson::Value& doc) {
    if (!doc.IsObject()) return false;
    const rapidjson::Value* client = json::object(doc, "client");
    uint32_t eventId = 0;
    if (!client || !json::getUint(client, "eventId", eventId)) return false;
    m_eventId = eventId;
    clearAuthToken();
    m_loginType = 4;
    // These results are ignored, so a document with no names or network way still parses
    // successfully.
    m_sniVO->parse(doc);
    parseGlobalConfig(doc);
    parseNetworkWay(doc);
    return true;
}

bool AccVO::parseGlobalConfig(const rapidjson::Value& doc) {
    const rapidjson::Value* oldLink = json::member(doc, "is_old_link");
    // When is_old_link is true, the method lookup is skipped and any earlier method stays.
    if (oldLink && oldLink->IsTrue()) return true;
    forEachGlobalEntry(doc, "NETCORE_AUTH_METHOD", [this](const rapidjson::Value& entry) {
        // Every matching entry is visited, so the last one with a string value sets the method.
        if (json::getString(entry, "value", m_authMethod)) HXLOG_DEBUG("authType:%s", m_authMethod.c_str());
        return true;
    });
    return true;
}

bool AccVO::parseNetworkWay(const rapidjson::Value& doc) {
    return json::getString(json::object(doc, "client"), "network_way", m_networkWay);
}

bool AccVO::parseSniVO(const rapidjson::Value& doc) {
    return m_sniVO->parse(doc);
}

std::string AccVO::getAuthToken() const {
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    return m_authToken;
}

void AccVO::setAuthToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    // A second token is ignored while one is held; clearAuthToken, called by every parse, opens
    // the slot again.
    if (m_authToken.empty()) m_authToken = token;
}

void AccVO::clearAuthToken() {
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    m_authToken.clear();
}

}  // namespace hxproxy
