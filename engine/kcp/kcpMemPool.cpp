/*
 * Carves blocks of seven power-of-two payload sizes out of malloc'd chunks, and each block starts
 * with an 8-byte header naming its class and chunk. Each class keeps a list of the chunks that
 * still have free blocks. Allocation takes from the first chunk on that list, unlinks a chunk once
 * it is full, and formats a fresh chunk slot when the list empties. Freeing checks the header,
 * returns the block to its chunk, relinks a chunk that was full, and releases a wholly free chunk
 * while more than 16 remain. kcp_pool_init must run first.
 */
#include "engine/kcp/kcpMemPool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/kcp/ioblock.h"

namespace hxproxy::kcpext {
namespace {

constexpr int32_t kClassSize[KCP_POOL_CLASSES] = {32, 64, 128, 256, 512, 1024, 2048};

// Class by (n - 1) / 32 for 1 <= n <= 2048.
constexpr auto kClassTable = [] {
    struct T {
        int8_t v[64];
    } t{};
    // Each entry holds the smallest class at least as large as the first size of its bucket.
    // Because every class size is a multiple of 32, that class also covers the bucket's last size.
    // Example: size 100 gives entry 3, first size 97, class 2 (128 bytes).
    for (int i = 0; i < 64; ++i) {
        const int n = i * 32 + 1;
        int cls = 0;
        while (kClassSize[cls] < n) ++cls;
        t.v[i] = static_cast<int8_t>(cls);
    }
    return t;
}();

kcp_pool g_pool{};

int32_t blocksPerChunk(int32_t total) {
    // Takes half the pool in 2048-byte units, then one block per 256 units, capped at 64. Example:
    // 16 MiB gives h = 4096 and 16 blocks; 64 MiB gives 64 blocks.
    const int32_t h = (total / 2) / 2048;
    if (h < 2048) return 8;
    return h / 256 < 64 ? h / 256 : 64;
}

int32_t blockStride(const kcp_pool_class* c) {
    return KCP_POOL_BLOCK_HEADER + kClassSize[c->index];
}

// One bit per chunk slot, set while that slot owns memory.
void bitSet(kcp_pool_class* c, uint32_t i) {
    c->bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}
void bitClear(kcp_pool_class* c, uint32_t i) {
    c->bitmap[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
}
bool bitTest(const kcp_pool_class* c, uint32_t i) {
    return (c->bitmap[i / 8] >> (i % 8)) & 1u;
}

// A free block's payload holds the link to the next free block.
char*& freeLink(char* block) {
    // Works because every payload, 32 bytes at least, can hold a pointer. The link is meaningful
    // only while the block is free.
    return *reinterpret_cast<char**>(block + KCP_POOL_BLOCK_HEADER);
}

// The class list holds only chunks with a free block, and allocation reads its head.
void listAppend(kcp_pool_class* c, kcp_pool_chunk* ch) {
    ch->next = nullptr;
    ch->prev = c->tail;
    if (c->tail)
        c->tail->next = ch;
    else
        c->head = ch;
    c->tail = ch;
}

void listRemove(kcp_pool_class* c, kcp_pool_chunk* ch) {
    if (ch->prev)
        ch->prev->next = ch->next;
    else
        c->head = ch->next;
    if (ch->next)
        ch->next->prev = ch->prev;
    else
        c->tail = ch->prev;
    ch->next = ch->prev = nullptr;
}

bool chunkFormat(kcp_pool_class* c, uint32_t idx, int32_t blocks) {
    kcp_pool_chunk* ch = &c->chunks[idx];
    const int32_t stride = blockStride(c);
    ch->memory =
        static_cast<char*>(std::malloc(static_cast<std::size_t>(stride) * static_cast<std::size_t>(blocks)));
    if (!ch->memory) return false;
    ch->index = idx;
    ch->cls = static_cast<uint32_t>(c->index);
    ch->blocks = blocks;
    ch->freeblocks = blocks;
    ch->freehead = ch->freetail = nullptr;
    for (int32_t i = 0; i < blocks; ++i) {
        char* b = ch->memory + static_cast<std::ptrdiff_t>(i) * stride;
        // The header holds two magic bytes, the class, the chunk slot and four zero bytes.
        // kcp_pool_free checks the magic and the class, and uses the slot byte to find the chunk.
        const uint8_t hdr[KCP_POOL_BLOCK_HEADER] = {
            0xFE, 0xEF, static_cast<uint8_t>(c->index), static_cast<uint8_t>(idx), 0, 0, 0, 0};
        std::memcpy(b, hdr, sizeof(hdr));
        freeLink(b) = nullptr;
        if (ch->freetail)
            freeLink(ch->freetail) = b;
        else
            ch->freehead = b;
        ch->freetail = b;
    }
    bitSet(c, idx);
    ++c->nchunks;
    listAppend(c, ch);
    return true;
}

void chunkRelease(kcp_pool_class* c, kcp_pool_chunk* ch) {
    std::free(ch->memory);
    bitClear(c, ch->index);
    const uint32_t idx = ch->index;
    *ch = kcp_pool_chunk{};
    ch->index = idx;
    ch->cls = static_cast<uint32_t>(c->index);
    --c->nchunks;
}

}  // namespace

int32_t kcp_pool_class_size(int cls) {
    return cls >= 0 && cls < KCP_POOL_CLASSES ? kClassSize[cls] : -1;
}

int kcp_pool_class_of(int32_t size) {
    if (size < 1 || size > kClassSize[KCP_POOL_CLASSES - 1]) return -1;
    return kClassTable.v[(size - 1) / 32];
}

int kcp_pool_init(kcp_pool* pool, int32_t size) {
    if (!pool || size < 1) return -1;
    // An initialised pool is left unchanged and reports success.
    if (pool->total != 0) return 0;
    if (size < KCP_POOL_MIN_SIZE) size = KCP_POOL_MIN_SIZE;
    if (size > KCP_POOL_MAX_SIZE) size = KCP_POOL_MAX_SIZE;
    const int32_t blocks = blocksPerChunk(size);
    for (int cls = KCP_POOL_CLASSES - 1; cls >= 0; --cls) {
        kcp_pool_class* c = &pool->classes[cls];
        *c = kcp_pool_class{};
        c->index = cls;
        // The budget halves for each smaller class: with 16 MiB, class 6 gets 8 MiB and class 0
        // gets 128 KiB.
        c->budget = size >> (KCP_POOL_CLASSES - cls);
        for (uint32_t i = 0; i < KCP_POOL_CHUNKS; ++i) {
            c->chunks[i].index = i;
            c->chunks[i].cls = static_cast<uint32_t>(cls);
        }
        for (uint32_t i = 0; i < KCP_POOL_INITIAL_CHUNKS; ++i) {
            if (!chunkFormat(c, i, blocks)) {
                // Frees every chunk made so far. total stays 0, so the pool still reads as
                // uninitialised.
                kcp_pool_destroy(pool);
                return -1;
            }
        }
    }
    pool->total = size;
    std::printf("初始化分配器：%p, 总内存池大小: %d 成功\n", static_cast<void*>(pool), pool->total);
    return 0;
}

void kcp_pool_destroy(kcp_pool* pool) {
    if (!pool) return;
    if (pool->total != 0)
        std::printf("销毁分配器：%p, 总内存池大小: %d\n", static_cast<void*>(pool), pool->total);
    for (int cls = 0; cls < KCP_POOL_CLASSES; ++cls) {
        kcp_pool_class* c = &pool->classes[cls];
        for (int i = 0; i < KCP_POOL_CHUNKS; ++i) std::free(c->chunks[i].memory);
        *c = kcp_pool_class{};
        c->index = cls;
    }
    pool->total = 0;
}

void* kcp_pool_alloc(kcp_pool_class* c) {
    if (!c || !c->head) return nullptr;
    kcp_pool_chunk* ch = c->head;
    char* b = ch->freehead;
    ch->freehead = freeLink(b);
    if (!ch->freehead) ch->freetail = nullptr;
    --ch->freeblocks;
    if (ch->freeblocks == 0) {
        listRemove(c, ch);
        // The last chunk with room has just filled, so the first unused slot is formatted. If no
        // slot is left or malloc fails, the list stays empty and later calls return null.
        if (!c->head) {
            const int32_t blocks = ch->blocks;
            for (uint32_t i = 0; i < KCP_POOL_CHUNKS; ++i) {
                if (!bitTest(c, i)) {
                    chunkFormat(c, i, blocks);
                    break;
                }
            }
        }
    }
    return b + KCP_POOL_BLOCK_HEADER;
}

int kcp_pool_free(kcp_pool_class* c, void* payload) {
    if (!c || !payload) return -1;
    char* b = static_cast<char*>(payload) - KCP_POOL_BLOCK_HEADER;
    const auto* hdr = reinterpret_cast<const uint8_t*>(b);
    // A block that does not carry this class's header, or lies outside the
    // chunk its header names, is refused rather than corrupting a free list.
    if (hdr[0] != 0xFE || hdr[1] != 0xEF || hdr[2] != c->index) return -1;
    kcp_pool_chunk* ch = &c->chunks[hdr[3]];
    // A chunk whose blocks are all free cannot own a block being returned.
    if (!ch->memory || ch->freeblocks >= ch->blocks) return -1;
    const std::ptrdiff_t off = b - ch->memory;
    const int32_t stride = blockStride(c);
    // The offset must fall on a block start inside the chunk.
    if (off < 0 || off >= static_cast<std::ptrdiff_t>(stride) * ch->blocks || off % stride != 0) return -1;

    freeLink(b) = nullptr;
    if (ch->freetail)
        freeLink(ch->freetail) = b;
    else
        ch->freehead = b;
    ch->freetail = b;
    const bool wasFull = ch->freeblocks == 0;
    ++ch->freeblocks;
    if (wasFull) listAppend(c, ch);
    // A wholly free chunk goes back to the system unless it heads the list or the class would drop
    // below 16 chunks.
    if (ch->freeblocks == ch->blocks && c->head != ch && c->nchunks > KCP_POOL_INITIAL_CHUNKS) {
        listRemove(c, ch);
        chunkRelease(c, ch);
    }
    return 0;
}

void kcp_pool_print() {
    kcp_pool* pool = &g_pool;
    std::printf("当前分配器：%p, 总内存池大小: %d\n", static_cast<void*>(pool), pool->total);
    for (int cls = KCP_POOL_CLASSES - 1; cls >= 0; --cls) {
        const kcp_pool_class* c = &pool->classes[cls];
        std::printf("内存池类型: %d, 总字节数: %d, 链表数量: %d\n", c->index, c->budget, c->nchunks);
    }
}

kcp_pool* kcp_pool_global() {
    return &g_pool;
}
int kcp_pool_global_init(int32_t size) {
    return kcp_pool_init(&g_pool, size);
}
void kcp_pool_global_destroy() {
    kcp_pool_destroy(&g_pool);
}

}  // namespace hxproxy::kcpext
