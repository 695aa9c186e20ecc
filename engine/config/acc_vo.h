// The acceleration record of a start: event id, login type, the authentication
// token and method, the TLS server names and the network way.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace hxproxy {

// TLS server names, ordered; a failed name is dropped unless it is the last.
class SNIVO {
public:
    bool parse(const rapidjson::Value& doc);
    std::string getSni() const;
    void removeSni(const std::string& sni);
    std::set<std::string> getSniSet() const;

private:
    std::set<std::string> m_sniSet;
};

class AccVO {
public:
    AccVO();

    bool parse(const rapidjson::Value& doc);
    bool parseGlobalConfig(const rapidjson::Value& doc);
    bool parseNetworkWay(const rapidjson::Value& doc);
    bool parseSniVO(const rapidjson::Value& doc);

    uint32_t getEventId() const { return m_eventId; }
    uint32_t getLoginType() const { return m_loginType; }
    std::string getAuthToken() const;
    std::string getAuthMethod() const { return m_authMethod; }
    std::shared_ptr<SNIVO> getSniVO() const { return m_sniVO; }
    std::string getNetworkWay() const { return m_networkWay; }

    // First token wins until it is cleared.
    void setAuthToken(const std::string& token);
    void clearAuthToken();

private:
    uint32_t m_eventId = 0;
    std::shared_ptr<SNIVO> m_sniVO;
    uint32_t m_loginType = 0;
    std::string m_authToken;
    std::string m_authMethod;
    std::string m_networkWay;
    // Control sessions of several threads set and clear the token.
    mutable std::mutex m_tokenMutex;
};

}  // namespace hxproxy
