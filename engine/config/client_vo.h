// The client record of a start: product line, client type, serial number and
// the session-information settings.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>

namespace hxproxy {

class ClientVO {
public:
    // stateDirectory: the only directory the session file may live in; with
    // an empty one no session file path is accepted.
    bool parse(const rapidjson::Value& doc, const std::string& stateDirectory = std::string());

    std::string getProductLineType() const { return m_productLineType; }
    std::string getProductLineVersion() const { return m_productLineVersion; }
    uint32_t getClientType() const { return m_clientType; }
    std::string getSn() const { return m_sn; }

    std::string m_productLineType;
    std::string m_productLineVersion;
    uint32_t m_clientType = 0;
    std::string m_sn;
    uint32_t m_sessionSize = 0;
    std::string m_sessionFilePath;
};

}  // namespace hxproxy
