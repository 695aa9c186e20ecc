// Settings of the local CDN-optimiser process to which selected flows could be
// handed; updated by "hlvtm_mapfile" runtime operations.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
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
    // Where the optimiser listens: plain traffic, then TLS.
    uint16_t m_plainPort = 0;
    uint16_t m_tlsPort = 0;
};

}  // namespace hxproxy
