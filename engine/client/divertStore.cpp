/*
 * Keeps one cached entry per game that pairs a weak reference to the game's divert record with the
 * components built from it, and serves those components to the dispatcher through a lookup that
 * the constructor installs. componentsOf compares the cached record with the registry's current
 * one: while they are the same object the components are reused, and when they differ the
 * components are rebuilt. On every call it also sweeps out entries whose record has expired. drop
 * and clear only evict entries, while the RPC calls go through componentsOf, so they can build the
 * components.
 */
#include "engine/client/divertStore.h"

#include <utility>
#include <vector>

#include "engine/client/divertBuilder.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/divert/divert_vo.h"
#include "engine/divert/packetFilter.h"

namespace hxproxy {

DivertStore* DivertStore::instance() {
    // A function-local static is built once, on the first call, and C++ makes that initialisation
    // thread-safe; the constructor installs the lookup at that point.
    static DivertStore store;
    return &store;
}

DivertStore::DivertStore() {
    // The installed lookup goes back through instance() at call time, so it always reaches this
    // single store.
    divertComponents::install([](uint32_t gameId) { return instance()->componentsOf(gameId); });
}

std::shared_ptr<const DivertComponents> DivertStore::componentsOf(uint32_t gameId) {
    std::shared_ptr<const DivertVO> record = ConfigManagerAgg::instance()->getDivertVO(gameId);
    // Replaced components are torn down after the lock is let go.
    std::vector<std::shared_ptr<const DivertComponents>> retired;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second.record.expired()) {
            retired.push_back(std::move(it->second.components));
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    auto it = m_entries.find(gameId);
    // A record whose divert section failed its check is treated like no record: any cached
    // components for the game are evicted and null is returned.
    if (!record || !record->getCheckedRoot()) {
        if (it != m_entries.end()) {
            retired.push_back(std::move(it->second.components));
            m_entries.erase(it);
        }
        return nullptr;
    }
    // This compares record pointers, not contents, so only a newly registered record object
    // triggers a rebuild.
    if (it != m_entries.end() && it->second.record.lock() == record) return it->second.components;
    Entry entry{record, std::make_shared<const DivertComponents>(buildDivertComponents(*record))};
    if (it != m_entries.end()) retired.push_back(std::move(it->second.components));
    auto built = entry.components;
    m_entries[gameId] = std::move(entry);
    return built;
}

void DivertStore::drop(uint32_t gameId) {
    // This is declared before the lock so that it is destroyed after the unlock, because locals
    // die in reverse order.
    std::shared_ptr<const DivertComponents> retired;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(gameId);
    if (it == m_entries.end()) return;
    retired = std::move(it->second.components);
    m_entries.erase(it);
}

void DivertStore::clear() {
    // Swapping moves every entry into this local, which is declared before the lock, so all
    // components are destroyed once the mutex is free.
    std::map<uint32_t, Entry> retired;
    std::lock_guard<std::mutex> lock(m_mutex);
    retired.swap(m_entries);
}

void DivertStore::startDivertRpc(uint32_t gameId) {
    std::shared_ptr<const DivertVO> record = ConfigManagerAgg::instance()->getDivertVO(gameId);
    // Without an RPC address in the record, componentsOf is not called here, so nothing is built.
    if (!record || !record->hasDivertRpc()) return;
    auto components = componentsOf(gameId);
    if (components && components->packetFilter) {
        components->packetFilter->startDivertRpc(record->getDivertRpcAddress(), record->getDivertRpcPort());
    }
}

void DivertStore::stopDivertRpc(uint32_t gameId) {
    auto components = componentsOf(gameId);
    if (components && components->packetFilter) components->packetFilter->stopDivertRpc();
}

}  // namespace hxproxy
