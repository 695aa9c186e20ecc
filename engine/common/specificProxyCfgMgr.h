// Settings of the local specific-proxy process; updated by
// "steamsale_mapfile" runtime operations.
#pragma once

#include <rapidjson/fwd.h>

#include <string>

namespace hxproxy {

class SpecificProxyCfgMgr {
public:
    // doc: the root of a runtime "operations" document.
    void parse(const rapidjson::Value& doc);

    bool m_verified = false;
    bool m_switch = false;
    std::string m_cdnProxyName;
};

}  // namespace hxproxy
