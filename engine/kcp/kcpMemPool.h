// Size-class memory pool (32 to 2048 bytes in seven classes) whose largest
// class fixes the block size of the KCP engine. The engine itself allocates
// from the system heap; the pool is kept for callers that want it.
#pragma once

#include <cstdint>

namespace hxproxy::kcpext {

constexpr int KCP_POOL_CLASSES = 7;
constexpr int KCP_POOL_CHUNKS = 256;
constexpr int KCP_POOL_INITIAL_CHUNKS = 16;
constexpr int KCP_POOL_BLOCK_HEADER = 8;
constexpr int32_t KCP_POOL_MIN_SIZE = 16 * 1024 * 1024;
constexpr int32_t KCP_POOL_MAX_SIZE = 64 * 1024 * 1024;

struct kcp_pool_chunk {
    uint32_t index;
    uint32_t cls;
    int32_t freeblocks;
    int32_t blocks;
    char* memory;
    char* freehead;
    char* freetail;
    kcp_pool_chunk* next;
    kcp_pool_chunk* prev;
};

struct kcp_pool_class {
    int32_t budget;
    int32_t index;
    int32_t nchunks;
    uint8_t bitmap[KCP_POOL_CHUNKS / 8];
    kcp_pool_chunk* head;
    kcp_pool_chunk* tail;
    kcp_pool_chunk chunks[KCP_POOL_CHUNKS];
};

struct kcp_pool {
    int32_t total;  // 0: not initialised
    kcp_pool_class classes[KCP_POOL_CLASSES];
};

int32_t kcp_pool_class_size(int cls);
int kcp_pool_class_of(int32_t size);
int kcp_pool_init(kcp_pool* pool, int32_t size);
void kcp_pool_destroy(kcp_pool* pool);
void* kcp_pool_alloc(kcp_pool_class* cls);
int kcp_pool_free(kcp_pool_class* cls, void* payload);
void kcp_pool_print();

kcp_pool* kcp_pool_global();
int kcp_pool_global_init(int32_t size);
void kcp_pool_global_destroy();

}  // namespace hxproxy::kcpext
