// Host overrides that never resolve a name through the system: a fuzz input
// may name any domain, and no lookup may leave the process.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/divert/packetFilter.h"
#include "engine/host/domainsModify.h"

namespace hxfuzz {

inline void useOfflineHostOverrides() {
    hxproxy::PacketFilter::setDomainsModifyFactory([](uint32_t gameId) {
        return std::make_shared<hxproxy::DomainsModify>(
            gameId, [](const std::string&) { return std::vector<std::string>{"198.51.100.77"}; }, nullptr,
            std::chrono::milliseconds(5));
    });
}

}  // namespace hxfuzz
