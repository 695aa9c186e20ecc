#pragma once

// Sharing the acceleration with a device on the Mac's shared network: the
// device's address and gateway, its declared platform, and tables that
// recognise a platform by MAC prefix or by domain name.

#include <cstdint>
#include <map>
#include <string>

#include <rapidjson/fwd.h>

namespace hxproxy {

class HostSharedVO {
public:
    enum Platform : uint32_t {
        kXbox = 0,
        kSwitch = 1,
        kPs = 2,
        kPsPortal = 3,
        kOculus = 4,
        kSd = 5,
        kOther = 6,
        kUnknown = 7,
    };

    HostSharedVO() = default;

    // False without usable "npfInput"; the game then goes without this record.
    bool parse(const rapidjson::Value& root);

    // First key (ascending) found anywhere in the text, case-sensitive; kOther when none.
    uint32_t getPlatformByMac(const std::string& mac) const;
    uint32_t getPlatformByDomain(const std::string& name) const;

    std::string getIpAddress() const { return m_ipAddress; }
    std::string getGateway() const { return m_gateway; }
    uint32_t getPlatform() const { return m_platform; }
    std::string getPlatformName() const { return platformToName(m_platform); }

    static std::string platformToName(uint32_t platform);
    static uint32_t platformFromName(const std::string& name);

    const std::map<std::string, uint32_t>& macPlatforms() const { return m_macPlatforms; }
    const std::map<std::string, uint32_t>& dnsPlatforms() const { return m_dnsPlatforms; }

private:
    void readTables(const rapidjson::Value& inner);
    void loadDefaultMacTable();
    void readNpfNames(const rapidjson::Value& npfInput);
    static uint32_t lookup(const std::map<std::string, uint32_t>& table, const std::string& text);

    std::map<std::string, uint32_t> m_dnsPlatforms;
    std::map<std::string, uint32_t> m_macPlatforms;
    std::string m_ipAddress;
    std::string m_gateway;
    // Unknown until "npfInput"."platform" is read.
    uint32_t m_platform = kUnknown;
};

}  // namespace hxproxy
