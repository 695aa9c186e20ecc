// Map from 32-bit stream id to control block (uthash, Jenkins hash);
// iteration follows insertion order.
#pragma once

#include <cstdint>

#include <uthash.h>

namespace hxproxy::kcpext {

struct kcp_chash {
    uint32_t key;
    void* value;
    UT_hash_handle hh;
};

// Returns the map's (possibly new) first entry; status 0 on success or when
// the key is already present (the first value stays), -1 when out of memory.
kcp_chash* kcp_add_chash(kcp_chash* map, uint32_t key, void* value, int* status);
void* kcp_find_chash(kcp_chash* map, uint32_t key);
kcp_chash* kcp_del_chash(kcp_chash* map, uint32_t key);
void kcp_clear_chash(kcp_chash** map);
void kcp_print_chash(kcp_chash* map);
uint32_t kcp_count_chash(kcp_chash* map);

}  // namespace hxproxy::kcpext
