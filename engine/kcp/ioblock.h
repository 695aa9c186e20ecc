// Fixed-size buffer block in which every segment and datagram of the
// stream-multiplexing KCP engine lives; moves are bounds-checked, never
// writing outside the storage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hxproxy::kcpext {

// Storage size of every block the engine creates (the largest pool class).
constexpr int32_t IOBLOCK_SIZE = 2048;

struct IOBLOCK {
    IOBLOCK* next;
    IOBLOCK* prev;
    int32_t autofree;  // 1: released after it was handed to the output
    int32_t len;
    char* rd;
    char* wr;
    char* head;
    char* end;
};

IOBLOCK* ioblock_new(int32_t size);
void ioblock_free(IOBLOCK* blk);
int ioblock_seek(IOBLOCK* blk, int32_t delta);
char* ioblock_head(IOBLOCK* blk);
char* ioblock_data(IOBLOCK* blk);
char* ioblock_tail(IOBLOCK* blk);
char* ioblock_end(IOBLOCK* blk);
int32_t ioblock_len(const IOBLOCK* blk);
int32_t ioblock_room(const IOBLOCK* blk);
int32_t ioblock_capacity(const IOBLOCK* blk);
int ioblock_consume(IOBLOCK* blk, int32_t n);
int ioblock_commit(IOBLOCK* blk, int32_t n);
int ioblock_reset(IOBLOCK* blk, int32_t offset);
int32_t ioblock_append(IOBLOCK* blk, const void* bytes, int32_t n);
IOBLOCK* ioblock_clone(const IOBLOCK* blk);
int32_t ioblock_fill(IOBLOCK* blk, uint8_t byte, int32_t n);
int32_t ioblock_autofree(IOBLOCK* blk, int32_t value);

// The engine's two allocation functions: the system heap.
void* kcp_malloc(std::size_t size);
void kcp_free(void* ptr);

}  // namespace hxproxy::kcpext
