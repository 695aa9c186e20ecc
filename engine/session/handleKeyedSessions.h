// Owners' tables of sessions keyed by their output's native handle. The
// number is handed out again once its socket closes, and some outputs change
// it while their flow lives: a datagram tunnel moved to a fresh socket by a
// mobile-link switch, a multi-link flow whose first link went.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

// A new flow's output took `key`, under which `older` was filed. When the
// older flow still runs with its output on another handle, the key was not
// its own any more: it is filed again under that handle, or under a key of
// its own (`nextOwnKey`, counted up) when that one is taken, and the answer
// is true. False when the key was really the older flow's (it ended, or its
// output still names it): the owner ends it.
template <class Table>
bool refileMovedSession(Table& table, uint64_t key, const std::shared_ptr<Session>& older,
                        uint64_t& nextOwnKey) {
    if (!older || older->isClosed()) return false;
    const std::shared_ptr<OutputTransportBase>& output = older->getOutput();
    if (!output) return false;
    const int handle = output->getNativeHandle();
    if (handle == -1) return false;
    uint64_t current = static_cast<uint32_t>(handle);
    if (current == key) return false;
    if (table.count(current)) current = nextOwnKey++;
    table.emplace(current, older);
    return true;
}

}  // namespace hxproxy
