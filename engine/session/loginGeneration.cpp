/*
 * Counts the logins and tells the objects bound to them, all under one mutex. watch and
 * watchUntilBack add a watcher and return the generation it joins; advance and giveUp raise the
 * generation. advance, giveUp and backInService move the watchers they concern out under the lock
 * and call them after releasing it. Watchers whose owner has expired are skipped when told and
 * pruned as the list grows.
 */
#include "engine/session/loginGeneration.h"

#include <algorithm>
#include <iterator>

namespace hxproxy {

uint64_t LoginGeneration::current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

uint64_t LoginGeneration::watch(std::weak_ptr<const void> owner, OnReplaced onReplaced) {
    return add({std::move(owner), std::move(onReplaced), false});
}

uint64_t LoginGeneration::watchUntilBack(std::weak_ptr<const void> owner, OnReplaced onBack) {
    return add({std::move(owner), std::move(onBack), true});
}

size_t LoginGeneration::returnWatchers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count_if(m_watchers.begin(), m_watchers.end(), [](const Watcher& w) {
        return w.untilBack && !w.owner.expired();
    }));
}

uint64_t LoginGeneration::add(Watcher watcher) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The prune runs only when the list reaches the threshold, which then becomes twice the
    // survivors and at least 64: for example, a prune at 120 that leaves 100 live watchers moves
    // the next prune to 200.
    if (m_watchers.size() >= m_pruneAt) pruneLocked();
    m_watchers.push_back(std::move(watcher));
    return m_current;
}

void LoginGeneration::pruneLocked() {
    std::erase_if(m_watchers, [](const Watcher& w) { return w.owner.expired(); });
    m_pruneAt = std::max<size_t>(64, m_watchers.size() * 2);
}

uint64_t LoginGeneration::advance() {
    std::vector<Watcher> told;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        generation = ++m_current;
        // Every watcher of either kind is taken, so the list starts empty and the prune threshold
        // returns to 64.
        told.swap(m_watchers);
        m_pruneAt = 64;
    }
    tell(told);
    return generation;
}

uint64_t LoginGeneration::giveUp() {
    std::vector<Watcher> told;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        generation = ++m_current;
        // Only the login's watchers go; the return watchers stay for backInService.
        told = takeLocked(false);
    }
    tell(told);
    return generation;
}

void LoginGeneration::backInService() {
    std::vector<Watcher> told;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        told = takeLocked(true);
    }
    tell(told);
}

std::vector<LoginGeneration::Watcher> LoginGeneration::takeLocked(bool untilBack) {
    // stable_partition moves the wanted kind to the tail and keeps the order on both sides, so the
    // tail can be moved out and erased as one range.
    auto taken = std::stable_partition(m_watchers.begin(), m_watchers.end(),
                                       [untilBack](const Watcher& w) { return w.untilBack != untilBack; });
    std::vector<Watcher> told(std::make_move_iterator(taken), std::make_move_iterator(m_watchers.end()));
    m_watchers.erase(taken, m_watchers.end());
    return told;
}

void LoginGeneration::tell(std::vector<Watcher>& told) {
    for (Watcher& w : told) {
        // The owner is locked for the call, so it cannot be destroyed while its callback runs; an
        // expired owner's callback is skipped.
        const std::shared_ptr<const void> owner = w.owner.lock();
        if (owner && w.onReplaced) w.onReplaced();
    }
}

}  // namespace hxproxy
