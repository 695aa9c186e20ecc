/*
 * Reads a game's session numbers from the game profile and two rate-limit totals from the client
 * object. It then builds a rate limiter from the final up and down limits and the capacity. Each
 * helper writes its field only when the key is present with the kind it asks for; otherwise the
 * header defaults stand. Both objects write the same up and down fields, and the client is read
 * second, so its values win.
 */
#include "engine/config/game/custom/game_session_config_vo.h"

#include "engine/config/game/game_json.h"
#include "engine/log/nuvixLog.h"
#include "engine/ratelimit/rateLimiterManager.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

// Used for time-outs and MTU, which are taken as signed 32-bit integers and stored in the unsigned
// field.
void readSigned(const Value& obj, const char* key, uint32_t& field, const char* logFmt) {
    if (const Value* v = gamejson::int32(obj, key)) {
        field = static_cast<uint32_t>(v->GetInt());
        HXLOG_DEBUG(logFmt, v->GetInt());
    }
}

// A rate limit is a count of KiB/s: a negative one would wrap to a huge
// unsigned limit, so it is refused and the previous value stays.
void readLimit(const Value& obj, const char* key, uint32_t& field, const char* logFmt) {
    const Value* v = gamejson::int32(obj, key);
    if (!v) return;
    if (v->GetInt() < 0) {
        HXLOG_WARN("%s negative rate limit ignored:%d", key, v->GetInt());
        return;
    }
    field = static_cast<uint32_t>(v->GetInt());
    HXLOG_DEBUG(logFmt, v->GetInt());
}

void readUnsigned(const Value& obj, const char* key, uint32_t& field, const char* logFmt) {
    if (const Value* v = gamejson::uint32(obj, key)) {
        field = v->GetUint();
        HXLOG_DEBUG(logFmt, field);
    }
}

void readBool(const Value& obj, const char* key, bool& field, const char* logFmt) {
    if (const Value* v = gamejson::boolean(obj, key)) {
        field = v->GetBool();
        HXLOG_DEBUG(logFmt, field ? 1 : 0);
    }
}

}  // namespace

GameSessionConfigVO::GameSessionConfigVO() = default;
GameSessionConfigVO::~GameSessionConfigVO() = default;

bool GameSessionConfigVO::parse(const Value& root) {
    if (const Value* profile = gamejson::gameProfile(root)) {
        readSigned(*profile, "tcp_session_timeout", tcpTimeout, "tcpTimeout:%d");
        readBool(*profile, "enableTcpTimeout", enableTcpTimeout, "enableTcpTimeout:%d");
        readSigned(*profile, "udp_session_timeout", udpTimeout, "udpTimeout:%d");
        readSigned(*profile, "mtu", mtu, "mtu:%d");
        readUnsigned(*profile, "confuse", confuse, "tcp confuse:%d");
        readUnsigned(*profile, "udpConfuse", udpConfuse, "udp confuse:%d");
        readBool(*profile, "nodelay", nodelay, "nodelay:%d");
        // The profile's tcp_rate_limit feeds the down limit, and its udp_rate_limit feeds the up
        // limit.
        readLimit(*profile, "tcp_rate_limit", downSpeedLimit, "downSpeedLimit:%d");
        readLimit(*profile, "udp_rate_limit", upSpeedLimit, "upSpeedLimit:%d, ");
        readUnsigned(*profile, "rate_capacity", rate_capacity, "rate_capacity:%d");
        readUnsigned(*profile, "tcp_max_connections", tcp_max_connections, "tcp_max_connections:%u");
        readUnsigned(*profile, "udp_max_connections", udp_max_connections, "udp_max_connections:%u");
        readUnsigned(*profile, "icmp_max_connections", icmp_max_connections, "icmp_max_connections:%u");
        readUnsigned(*profile, "connection_idle_timeout_fast", connection_idle_timeout_fast,
                     "connection_idle_timeout_fast:%u");
        readUnsigned(*profile, "connection_idle_timeout_tcp", connection_idle_timeout_tcp,
                     "connection_idle_timeout_tcp:%u");
        readUnsigned(*profile, "connection_idle_timeout_udp", connection_idle_timeout_udp,
                     "connection_idle_timeout_udp:%u");
    }
    if (const Value* client = gamejson::object(root, "client")) {
        // Read after the profile, so a client total overrides it: profile tcp_rate_limit 100 with
        // client total_down_rate_limit 200 ends with a down limit of 200.
        readLimit(*client, "total_up_rate_limit", upSpeedLimit, "upSpeedLimit:%d");
        readLimit(*client, "total_down_rate_limit", downSpeedLimit, "downSpeedLimit:%d");
    }
    // Each parse makes a fresh limiter, configured with the final up limit, down limit and
    // capacity, in that order.
    m_rateLimiter = std::make_shared<RateLimiterManager>();
    m_rateLimiter->configure(upSpeedLimit, downSpeedLimit, rate_capacity);
    return true;
}

bool GameSessionConfigVO::clean() {
    // After clean the pointer is null, and the method always returns true.
    if (m_rateLimiter) m_rateLimiter->reset();
    m_rateLimiter.reset();
    return true;
}

}  // namespace hxproxy
