#include "engine/session/loginGeneration.h"

#include <algorithm>

namespace hxproxy {

uint64_t LoginGeneration::current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

uint64_t LoginGeneration::watch(std::weak_ptr<const void> owner, OnReplaced onReplaced) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_watchers.size() >= m_pruneAt) pruneLocked();
    m_watchers.push_back({std::move(owner), std::move(onReplaced)});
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
        told.swap(m_watchers);
        m_pruneAt = 64;
    }
    for (Watcher& w : told) {
        const std::shared_ptr<const void> owner = w.owner.lock();
        if (owner && w.onReplaced) w.onReplaced();
    }
    return generation;
}

}  // namespace hxproxy
