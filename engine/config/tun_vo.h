// Name, component id and IPv4 addresses of the tun device, with fixed
// defaults for whatever the start document leaves out.
#pragma once

#include <rapidjson/fwd.h>

#include <string>

namespace hxproxy {

class TunVO {
public:
    bool parse(const rapidjson::Value& doc);

    std::string getTunName() const { return m_tunName; }
    std::string getTunId() const { return m_tunId; }
    std::string getTunIp() const { return m_tunIp; }
    std::string getTunMask() const { return m_tunMask; }
    std::string getTunGateway() const { return m_tunGateway; }

    std::string m_tunName = "tun31";
    std::string m_tunId = "tap0901";
    // What the sharing stack uses and the VPN mode overwrites after login.
    std::string m_tunIp = "10.10.10.2";
    std::string m_tunMask = "255.255.255.0";
    std::string m_tunGateway = "10.10.10.1";
    // What the tun device itself is configured with.
    std::string m_deviceIp = "10.10.10.2";
    std::string m_deviceMask = "255.255.255.0";
    std::string m_deviceGateway = "10.10.10.1";
};

}  // namespace hxproxy
