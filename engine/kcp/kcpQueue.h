// Fixed circular queue of stream ids behind the ready queue of the stream
// container: 1025 slots, so 1024 ids fit.
#pragma once

#include <cstdint>

namespace hxproxy::kcpext {

constexpr int32_t KCP_QUEUE_CAPACITY = 1025;

struct kcp_queue {
    uint32_t slots[KCP_QUEUE_CAPACITY];
    int32_t head;
    int32_t tail;
    int32_t capacity;
};

void kcp_queue_init(kcp_queue* q);
bool kcp_queue_full(const kcp_queue* q);
bool kcp_queue_empty(const kcp_queue* q);
int kcp_queue_push(kcp_queue* q, uint32_t id);
int kcp_queue_pop(kcp_queue* q, uint32_t* out);
// Puts an id back at the head (only after a pop, so there is room).
int kcp_queue_unpop(kcp_queue* q, uint32_t id);
// Drops every occurrence of the id, keeping the order of the others.
void kcp_queue_remove(kcp_queue* q, uint32_t id);
void kcp_queue_clear(kcp_queue* q);
int32_t kcp_queue_size(const kcp_queue* q);

}  // namespace hxproxy::kcpext
