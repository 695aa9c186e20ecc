// The engine client's divert components of each game: built from the game's
// divert record on first demand, rebuilt when the registry holds a new record,
// and handed to the flows' managers through divertComponents::of.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "engine/dispatcher/divertComponents.h"

namespace hxproxy {

class DivertVO;

class DivertStore {
public:
    // The first call installs the store as the managers' lookup.
    static DivertStore* instance();

    // Empty when the registry holds no divert record for the game.
    std::shared_ptr<const DivertComponents> componentsOf(uint32_t gameId);
    // The engine client drops a game's components with its configuration.
    void drop(uint32_t gameId);
    void clear();

    // Starts the game's RPC-divert listener when its record names one.
    void startDivertRpc(uint32_t gameId);
    void stopDivertRpc(uint32_t gameId);

private:
    DivertStore();

    struct Entry {
        std::weak_ptr<const DivertVO> record;
        std::shared_ptr<const DivertComponents> components;
    };

    std::mutex m_mutex;
    std::map<uint32_t, Entry> m_entries;
};

}  // namespace hxproxy
