/*
 * A value record whose fields start at the in-class defaults below and are overwritten by parse.
 * The limiter is null until parse, which always creates one, and is null again after clean.
 */
#pragma once

// A game's session numbers (time-outs, MTU, obfuscation, connection limits,
// rate limits) and the rate limiter built from them.

#include <cstdint>
#include <memory>

#include <rapidjson/fwd.h>

namespace hxproxy {

class RateLimiterManager;

class GameSessionConfigVO {
public:
    GameSessionConfigVO();
    ~GameSessionConfigVO();

    // Never fails; always leaves a configured rate limiter.
    bool parse(const rapidjson::Value& root);
    // Resets and drops the rate limiter.
    bool clean();

    uint32_t getRateCapacity() const { return rate_capacity; }
    uint32_t getUpSpeedLimit() const { return upSpeedLimit; }
    uint32_t getDownSpeedLimit() const { return downSpeedLimit; }
    uint32_t getTcpTimeout() const { return tcpTimeout; }
    bool isEnableTcpTimeout() const { return enableTcpTimeout; }
    uint32_t getUdpTimeout() const { return udpTimeout; }
    uint32_t getMtu() const { return mtu; }
    uint32_t getConfuse() const { return confuse; }
    uint32_t getUdpConfuse() const { return udpConfuse; }
    bool isNodelay() const { return nodelay; }
    uint32_t getTcpMaxConnections() const { return tcp_max_connections; }
    uint32_t getUdpMaxConnections() const { return udp_max_connections; }
    uint32_t getIcmpMaxConnections() const { return icmp_max_connections; }
    uint32_t getConnectionIdleTimeoutFast() const { return connection_idle_timeout_fast; }
    uint32_t getConnectionIdleTimeoutTcp() const { return connection_idle_timeout_tcp; }
    uint32_t getConnectionIdleTimeoutUdp() const { return connection_idle_timeout_udp; }
    std::shared_ptr<RateLimiterManager> getRateLimiterManager() const { return m_rateLimiter; }

private:
    // Passed to the limiter as its capacity argument; only the profile's rate_capacity can change
    // it.
    uint32_t rate_capacity = 52428800;
    // Fed by the profile's udp_rate_limit and then the client's total_up_rate_limit; a negative
    // input is refused and the previous value kept.
    uint32_t upSpeedLimit = 384;
    // Fed by the profile's tcp_rate_limit and then the client's total_down_rate_limit, with
    // negatives refused in the same way.
    uint32_t downSpeedLimit = 384;
    uint32_t tcpTimeout = 180;
    bool enableTcpTimeout = false;
    uint32_t udpTimeout = 30;
    uint32_t mtu = 1400;
    uint32_t confuse = 7;
    uint32_t udpConfuse = 0;
    bool nodelay = true;
    // This field and the five after it default to 0 and change only through profile keys of the
    // same name.
    uint32_t tcp_max_connections = 0;
    uint32_t udp_max_connections = 0;
    uint32_t icmp_max_connections = 0;
    uint32_t connection_idle_timeout_fast = 0;
    uint32_t connection_idle_timeout_tcp = 0;
    uint32_t connection_idle_timeout_udp = 0;
    std::shared_ptr<RateLimiterManager> m_rateLimiter;
};

}  // namespace hxproxy
