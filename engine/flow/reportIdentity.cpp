#include "engine/flow/reportIdentity.h"

#include <mutex>

namespace hxproxy {

namespace {

struct SourceSlot {
    std::mutex mutex;
    ReportIdentity::Source source;
};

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
    return source ? source() : ReportIdentity{};
}

void ReportIdentity::setSource(Source source) {
    std::lock_guard<std::mutex> lock(slot().mutex);
    slot().source = std::move(source);
}

}  // namespace hxproxy
