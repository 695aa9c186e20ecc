#include "engine/flow/pingTrafficSink.h"

#include <atomic>

namespace hxproxy {

namespace {

std::atomic<PingTrafficSink*>& sinkSlot() {
    static std::atomic<PingTrafficSink*> slot{nullptr};
    return slot;
}

}  // namespace

PingTrafficSink* PingTrafficSink::installed() {
    return sinkSlot().load();
}

void PingTrafficSink::install(PingTrafficSink* sink) {
    sinkSlot().store(sink);
}

}  // namespace hxproxy
