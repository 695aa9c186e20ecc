/*
 * Keeps one identity source in a mutex-guarded slot that lasts for the whole process, and current
 * calls that source on every read.
 */
#include "engine/flow/reportIdentity.h"

#include <mutex>

#include "engine/log/emptySlot.h"

namespace hxproxy {

namespace {

struct SourceSlot {
    std::mutex mutex;
    ReportIdentity::Source source;
};

EmptySlotReport g_emptyReportIdentity("report identity");

SourceSlot& slot() {
    static SourceSlot* const value = new SourceSlot();  // outlives late reports at exit
    return *value;
}

}  // namespace

ReportIdentity ReportIdentity::current() {
    Source source;
    {
        std::lock_guard<std::mutex> lock(slot().mutex);
        source = slot().source;
    }
    if (!source) {
        g_emptyReportIdentity.report();
        return {};
    }
    return source();
}

bool ReportIdentity::installed() {
    std::lock_guard<std::mutex> lock(slot().mutex);
    return static_cast<bool>(slot().source);
}

void ReportIdentity::setSource(Source source) {
    std::lock_guard<std::mutex> lock(slot().mutex);
    slot().source = std::move(source);
}

}  // namespace hxproxy
