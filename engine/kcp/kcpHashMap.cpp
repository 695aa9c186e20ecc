/*
 * Wraps uthash macros into a map from 32-bit ids to untyped pointers, with entries taken from
 * kcp_malloc and returned through kcp_free. Every call that may change the first entry returns the
 * map head, which the caller must store back. New tables start with 256 buckets.
 */
#include "engine/kcp/kcpHashMap.h"

#include <cstdio>

#include "engine/kcp/ioblock.h"

// Start every table at 256 buckets: a conversation usually carries many streams.
// Saved and restored: a unity batch compiles the next file after this one.
#pragma push_macro("HASH_INITIAL_NUM_BUCKETS")
#pragma push_macro("HASH_INITIAL_NUM_BUCKETS_LOG2")
#undef HASH_INITIAL_NUM_BUCKETS
#undef HASH_INITIAL_NUM_BUCKETS_LOG2
// The bucket count and its log2 must agree: 256 is 2 to the 8th.
#define HASH_INITIAL_NUM_BUCKETS 256U
#define HASH_INITIAL_NUM_BUCKETS_LOG2 8U

namespace hxproxy::kcpext {

kcp_chash* kcp_add_chash(kcp_chash* map, uint32_t key, void* value, int* status) {
    int dummy = 0;
    // A null status is redirected to a local, so every path can set st without a check.
    int& st = status ? *status : dummy;
    kcp_chash* found = nullptr;
    HASH_FIND(hh, map, &key, sizeof(key), found);
    if (found) {
        st = 0;
        return map;
    }
    auto* entry = static_cast<kcp_chash*>(kcp_malloc(sizeof(kcp_chash)));
    if (!entry) {
        std::fprintf(stderr, "kcp_add_chash: memory allocation failed for key %d\n", static_cast<int>(key));
        st = -1;
        return map;
    }
    *entry = kcp_chash{};
    entry->key = key;
    entry->value = value;
    HASH_ADD(hh, map, key, sizeof(entry->key), entry);
    st = 0;
    return map;
}

void* kcp_find_chash(kcp_chash* map, uint32_t key) {
    kcp_chash* found = nullptr;
    HASH_FIND(hh, map, &key, sizeof(key), found);
    return found ? found->value : nullptr;
}

kcp_chash* kcp_del_chash(kcp_chash* map, uint32_t key) {
    kcp_chash* found = nullptr;
    HASH_FIND(hh, map, &key, sizeof(key), found);
    if (found) {
        HASH_DEL(map, found);
        kcp_free(found);
    }
    return map;
}

void kcp_clear_chash(kcp_chash** map) {
    if (!map) return;
    kcp_chash* entry = nullptr;
    kcp_chash* tmp = nullptr;
    // HASH_ITER keeps the next entry in tmp, so the current one can be unlinked and freed inside
    // the loop.
    HASH_ITER(hh, *map, entry, tmp) {
        HASH_DEL(*map, entry);
        kcp_free(entry);
    }
    *map = nullptr;
}

void kcp_print_chash(kcp_chash* map) {
    std::printf("print common hash map ... ");
    for (kcp_chash* e = map; e; e = static_cast<kcp_chash*>(e->hh.next)) {
        // Only the low 32 bits of each value are printed.
        std::printf("key:%d, value:%x\n", static_cast<int>(e->key),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->value) & 0xFFFFFFFFu));
    }
    std::printf("print common hash map end ... ");
}

uint32_t kcp_count_chash(kcp_chash* map) {
    return HASH_COUNT(map);
}

}  // namespace hxproxy::kcpext

#pragma pop_macro("HASH_INITIAL_NUM_BUCKETS_LOG2")
#pragma pop_macro("HASH_INITIAL_NUM_BUCKETS")
