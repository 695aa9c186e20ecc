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
    // Where connections redirected through the tun are accepted, and the
    // gateway they appear to come from: the document's device address,
    // unless the VPN gave the tun another one (the device address is then
    // on no interface).
    const std::string& redirectAddress() const { return vpnAddressed() ? m_tunIp : m_deviceIp; }
    const std::string& redirectGateway() const { return vpnAddressed() ? m_tunGateway : m_deviceGateway; }

    std::string m_tunName = "tun31";
    std::string m_tunId = "tap0901";
    // The addresses the tun device comes up with; the VPN mode overwrites
    // them with what its server hands out after login.
    std::string m_tunIp = "10.10.10.2";
    std::string m_tunMask = "255.255.255.0";
    std::string m_tunGateway = "10.10.10.1";
    // The document's addresses, which the VPN login leaves alone.
    std::string m_deviceIp = "10.10.10.2";
    std::string m_deviceMask = "255.255.255.0";
    std::string m_deviceGateway = "10.10.10.1";

private:
    bool vpnAddressed() const { return !m_tunIp.empty() && m_tunIp != m_deviceIp; }
};

}  // namespace hxproxy
