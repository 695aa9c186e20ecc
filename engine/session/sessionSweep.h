// One pass of an owner's session aging over its ordered table of sessions,
// resumed where the previous pass stopped so that a large table is covered a
// batch at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/session/session.h"

namespace hxproxy {

// From `cursor` (or the next key after it), at most `batch` entries: an
// expired session is stopped, one that is closed by then (or an empty slot)
// leaves the table and is handed back for the owner to log and release.
// `cursor` becomes the first entry not looked at, the table's first key once
// the pass reached the end, or the key type's default for an empty table.
template <class Table>
std::vector<std::pair<typename Table::key_type, std::shared_ptr<Session>>> sweepSessionTable(
    Table& table, typename Table::key_type& cursor, uint32_t batch, uint64_t now) {
    using Key = typename Table::key_type;
    std::vector<std::pair<Key, std::shared_ptr<Session>>> finished;
    if (table.empty()) {
        cursor = Key{};
        return finished;
    }
    auto it = table.lower_bound(cursor);
    if (it == table.end()) it = table.begin();
    std::vector<Key> gone;
    for (uint32_t examined = 0; it != table.end() && examined < batch; ++it, ++examined) {
        Session* session = it->second.get();
        if (session && !session->isTimeout(now)) continue;
        if (!session || session->isClosed()) {
            gone.push_back(it->first);
        } else {
            session->stop();
        }
    }
    const bool wrapped = it == table.end();
    if (!wrapped) cursor = it->first;
    for (const Key& key : gone) {
        auto found = table.find(key);
        if (found == table.end()) continue;
        finished.emplace_back(key, std::move(found->second));
        table.erase(found);
    }
    if (wrapped) cursor = table.empty() ? Key{} : table.begin()->first;
    return finished;
}

}  // namespace hxproxy
