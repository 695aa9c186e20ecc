/*
 * Looks up the game's rate limiter manager in the aggregated configuration registry and logs an
 * error when none is registered.
 */
#include "engine/session/gameRateLimiter.h"

#include "engine/config/config_manager_agg.h"
#include "engine/log/nuvixLog.h"
#include "engine/ratelimit/rateLimiterManager.h"

namespace hxproxy {

std::shared_ptr<RateLimiterManager> gameRateLimiterManager(uint32_t gameId) {
    auto manager = ConfigManagerAgg::instance()->getRateLimiterManager(gameId);
    // A null result still goes back to the caller.
    if (!manager) HXLOG_ERROR("get rate limiter manager failed, gameid:%u", gameId);
    return manager;
}

}  // namespace hxproxy
