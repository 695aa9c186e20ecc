// A game's DNS-pollution settings: the names to watch and the two failure
// thresholds that switch the anti-pollution mode on.
#pragma once

#include <rapidjson/fwd.h>
#include <boost/regex.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace hxproxy {

class DnsPollutionConfigMgr {
public:
    // root: the game's document root.
    bool parse(const rapidjson::Value& root);
    // Plain names compare without regard to case; patterns must match whole.
    bool matchDomain(const std::string& name) const;

    int32_t getDnsNoRespondTime() const { return m_dnsNoRespondTime; }
    int32_t getDomainVisitFailedTime() const { return m_domainVisitFailedTime; }
    std::vector<std::string> getDomainList() const { return m_domainList; }

private:
    int32_t m_dnsNoRespondTime = 9999;
    int32_t m_domainVisitFailedTime = 9999;
    std::vector<std::string> m_domainList;
    std::vector<std::string> m_plainDomains;
    std::vector<boost::regex> m_patterns;
};

}  // namespace hxproxy
