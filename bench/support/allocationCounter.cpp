/*
 * Global operator new is swapped for one that bumps a relaxed atomic counter before each malloc;
 * the deletes free, and allocationCount reads the counter.
 */
#include "bench/support/allocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request asks malloc for 1 byte, so it still yields a usable non-null pointer.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace hxbench {

uint64_t allocationCount() {
    return g_allocations.load(std::memory_order_relaxed);
}

}  // namespace hxbench
