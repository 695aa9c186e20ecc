/*
 * A byte buffer whose header and storage share one allocation: head marks the storage start, end
 * its limit, and readable bytes run from rd to wr, with len kept equal to wr - rd by every call
 * that moves them. Writers append at wr, or write there and commit; readers consume from rd. Reset
 * places both pointers at an offset to leave room in front, and seek can move rd back into that
 * room.
 */
#include "engine/kcp/ioblock.h"

#include <cstdlib>
#include <cstring>

namespace hxproxy::kcpext {

void* kcp_malloc(std::size_t size) {
    return std::malloc(size);
}

void kcp_free(void* ptr) {
    if (ptr) std::free(ptr);
}

// A size of 0 gives a block with no room; ioblock_free releases header and storage together.
IOBLOCK* ioblock_new(int32_t size) {
    if (size < 0) return nullptr;
    // One allocation: the header is a multiple of 8 bytes, so the storage
    // behind it is aligned for the segment record written at its start.
    static_assert(sizeof(IOBLOCK) % 8 == 0);
    auto* blk = static_cast<IOBLOCK*>(kcp_malloc(sizeof(IOBLOCK) + static_cast<std::size_t>(size)));
    if (!blk) return nullptr;
    blk->next = blk->prev = nullptr;
    blk->autofree = 1;
    blk->len = 0;
    blk->head = reinterpret_cast<char*>(blk + 1);
    blk->rd = blk->wr = blk->head;
    blk->end = blk->head + size;
    return blk;
}

void ioblock_free(IOBLOCK* blk) {
    kcp_free(blk);
}

// Moves rd either way within head to wr and adjusts len: with rd at 106 and 30 bytes held, a delta
// of -26 puts rd at 80 with 56 readable, exposing the header room.
int ioblock_seek(IOBLOCK* blk, int32_t delta) {
    if (!blk) return -1;
    const long pos = (blk->rd - blk->head) + static_cast<long>(delta);
    if (pos < 0 || pos > blk->wr - blk->head) return -1;
    blk->rd += delta;
    blk->len -= delta;
    return 0;
}

char* ioblock_head(IOBLOCK* blk) {
    return blk ? blk->head : nullptr;
}
char* ioblock_data(IOBLOCK* blk) {
    return blk ? blk->rd : nullptr;
}
char* ioblock_tail(IOBLOCK* blk) {
    return blk ? blk->wr : nullptr;
}
char* ioblock_end(IOBLOCK* blk) {
    return blk ? blk->end : nullptr;
}
int32_t ioblock_len(const IOBLOCK* blk) {
    return blk ? blk->len : -1;
}
int32_t ioblock_room(const IOBLOCK* blk) {
    return blk ? static_cast<int32_t>(blk->end - blk->wr) : -1;
}
int32_t ioblock_capacity(const IOBLOCK* blk) {
    return blk ? static_cast<int32_t>(blk->end - blk->head) : -1;
}

int ioblock_consume(IOBLOCK* blk, int32_t n) {
    if (!blk || n < 0 || n > blk->len) return -1;
    blk->rd += n;
    blk->len -= n;
    return 0;
}

// Accounts for bytes already written directly at the tail; n may not exceed the room.
int ioblock_commit(IOBLOCK* blk, int32_t n) {
    if (!blk || n < 0 || n > ioblock_room(blk)) return -1;
    blk->wr += n;
    blk->len += n;
    return 0;
}

int ioblock_reset(IOBLOCK* blk, int32_t offset) {
    if (!blk || offset < 0 || offset > ioblock_capacity(blk)) return -1;
    blk->rd = blk->wr = blk->head + offset;
    blk->len = 0;
    return 0;
}

int32_t ioblock_append(IOBLOCK* blk, const void* bytes, int32_t n) {
    if (!blk || !bytes || n < 0 || n > ioblock_room(blk)) return -1;
    if (n > 0) std::memcpy(blk->wr, bytes, static_cast<std::size_t>(n));
    blk->wr += n;
    blk->len += n;
    return n;
}

// The copy holds only the unread bytes, moved to the start of a block of equal capacity, so any
// front offset is lost and autofree is 1 again.
IOBLOCK* ioblock_clone(const IOBLOCK* blk) {
    if (!blk) return nullptr;
    IOBLOCK* copy = ioblock_new(ioblock_capacity(blk));
    if (!copy) return nullptr;
    if (blk->len > 0) std::memcpy(copy->head, blk->rd, static_cast<std::size_t>(blk->len));
    copy->wr = copy->head + blk->len;
    copy->len = blk->len;
    return copy;
}

int32_t ioblock_fill(IOBLOCK* blk, uint8_t byte, int32_t n) {
    if (!blk || n < 0 || n > ioblock_room(blk)) return -1;
    std::memset(blk->wr, byte, static_cast<std::size_t>(n));
    blk->wr += n;
    blk->len += n;
    return n;
}

// A negative value only reads the flag.
int32_t ioblock_autofree(IOBLOCK* blk, int32_t value) {
    if (!blk) return -1;
    if (value < 0) return blk->autofree;
    blk->autofree = value;
    return value;
}

}  // namespace hxproxy::kcpext
