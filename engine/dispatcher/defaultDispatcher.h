// The rule dispatcher of one game: reads the game's "dispatcher" rule document
// and answers, for every new flow, which outbound it takes.
#pragma once

#include <rapidjson/fwd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace dispatcher {

class DefaultDispatcher {
public:
    // divert: the game's "divert" object. Never fails; a missing part of the
    // rule document is logged and leaves the dispatcher without it.
    DefaultDispatcher(const rapidjson::Value& divert, const std::string& mmdbPath,
                      const std::string& geositePath, bool nodeExclusive, const std::string& area);

    void ActivateDeepCheck(const std::string& activation);
    void AddServerIps(const std::vector<std::string>& ips);
    void setIpv6TagChecker(std::function<bool(const std::string&)> checker);

    bool isNodeExclusive() const { return m_nodeExclusive; }
    std::string getArea() const { return m_area; }

private:
    std::string m_activation;
    std::vector<std::string> m_serverIps;
    std::mutex m_mutex;
    bool m_nodeExclusive = false;
    std::string m_area;
    std::function<bool(const std::string&)> m_ipv6TagChecker;
};

}  // namespace dispatcher
