// Settings of the VPN detector, carried as a global_config switch whose value
// is a JSON text of its own.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hxproxy {

class VpnDetectorVO {
public:
    bool parse(const rapidjson::Value& doc);
    bool parseInnerConfig(const std::string& text);
    void reset();
    int32_t getNoTrafficTime() const { return m_noTrafficTime; }

    uint32_t m_counter = 0;
    int32_t m_noTrafficTime = 0;
    std::vector<std::string> m_stringList;
};

}  // namespace hxproxy
