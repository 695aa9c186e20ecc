/*
 * Keeps the installed sink in one atomic pointer that is read and written without a lock. A lookup
 * that finds no sink tells the empty-slot report before returning null.
 */
#include "engine/flow/pingTrafficSink.h"

#include <atomic>

#include "engine/log/emptySlot.h"

namespace hxproxy {

namespace {

EmptySlotReport g_emptyPingTrafficSink("ping traffic sink");

std::atomic<PingTrafficSink*>& sinkSlot() {
    static std::atomic<PingTrafficSink*> slot{nullptr};
    return slot;
}

}  // namespace

PingTrafficSink* PingTrafficSink::installed() {
    PingTrafficSink* sink = sinkSlot().load();
    if (!sink) g_emptyPingTrafficSink.report();
    return sink;
}

void PingTrafficSink::install(PingTrafficSink* sink) {
    sinkSlot().store(sink);
}

}  // namespace hxproxy
