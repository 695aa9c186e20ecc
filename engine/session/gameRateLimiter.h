// The rate limiter manager a tunnel transport hands its flow's limiter: the
// game's, from the configuration registry.
#pragma once

#include <cstdint>
#include <memory>

namespace hxproxy {

class RateLimiterManager;

// Null, with an error logged, for a game the registry has no manager for:
// the flow is then not limited.
std::shared_ptr<RateLimiterManager> gameRateLimiterManager(uint32_t gameId);

}  // namespace hxproxy
