// Settings of the local CDN-optimiser process to which selected flows could be
// handed; updated by "hlvtm_mapfile" runtime operations.
#pragma once

#include <rapidjson/fwd.h>

#include <regex>
#include <string>
#include <vector>

namespace hxproxy {

class CdnOptimizerDiverterCfgMgr {
public:
    // doc: the root of a runtime "operations" document.
    void parse(const rapidjson::Value& doc);

    bool m_verified = false;
    std::string m_cdnProxyName;
    std::vector<std::string> m_hosts;
    std::vector<std::regex> m_hostPatterns;
};

}  // namespace hxproxy
