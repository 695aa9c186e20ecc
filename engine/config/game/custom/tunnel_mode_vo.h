/*
 * An immutable record of the UDP tunnel settings, set once through the constructor.
 */
#pragma once

// How a game uses the UDP tunnel.

#include <cstdint>

namespace hxproxy {

class TunnelModeVO {
public:
    // Takes the two flags before the count, unlike the member order.
    TunnelModeVO(bool turnOffKcpTunnel, bool turnOnKcpTunnelForce, uint32_t tunnelCount)
        : m_tunnelCount(tunnelCount),
          m_turnOffKcpTunnel(turnOffKcpTunnel),
          m_turnOnKcpTunnelForce(turnOnKcpTunnelForce) {}

    uint32_t getTunnelCount() const { return m_tunnelCount; }
    bool isTurnOffKcpTunnel() const { return m_turnOffKcpTunnel; }
    bool isTurnOnKcpTunnelForce() const { return m_turnOnKcpTunnelForce; }

private:
    // 2 when the profile gives no tunnelCount.
    uint32_t m_tunnelCount;
    bool m_turnOffKcpTunnel;
    bool m_turnOnKcpTunnelForce;
};

}  // namespace hxproxy
