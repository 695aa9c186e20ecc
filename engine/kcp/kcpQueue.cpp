/*
 * Circular buffer of ids in which one slot always stays empty. head == tail means empty, and tail
 * one step behind head means full.
 */
#include "engine/kcp/kcpQueue.h"

namespace hxproxy::kcpext {

void kcp_queue_init(kcp_queue* q) {
    if (!q) return;
    q->head = q->tail = 0;
    q->capacity = KCP_QUEUE_CAPACITY;
}

bool kcp_queue_full(const kcp_queue* q) {
    // A null queue counts as both full and empty, so push and pop refuse it.
    return !q || (q->tail + 1) % q->capacity == q->head;
}

bool kcp_queue_empty(const kcp_queue* q) {
    return !q || q->head == q->tail;
}

int kcp_queue_push(kcp_queue* q, uint32_t id) {
    if (kcp_queue_full(q)) return -1;
    q->slots[q->tail] = id;
    q->tail = (q->tail + 1) % q->capacity;
    return 0;
}

int kcp_queue_pop(kcp_queue* q, uint32_t* out) {
    if (kcp_queue_empty(q)) return -1;
    if (out) *out = q->slots[q->head];
    q->head = (q->head + 1) % q->capacity;
    return 0;
}

int kcp_queue_unpop(kcp_queue* q, uint32_t id) {
    if (kcp_queue_full(q)) return -1;
    // Adding capacity keeps the index non-negative: head 0 moves to 1024.
    q->head = (q->head - 1 + q->capacity) % q->capacity;
    q->slots[q->head] = id;
    return 0;
}

void kcp_queue_remove(kcp_queue* q, uint32_t id) {
    if (!q) return;
    int32_t n = kcp_queue_size(q);
    // Rotates each queued id once, and matching ids are not pushed back. A push right after a pop
    // always has room.
    for (int32_t i = 0; i < n; ++i) {
        uint32_t v = 0;
        kcp_queue_pop(q, &v);
        if (v != id) kcp_queue_push(q, v);
    }
}

void kcp_queue_clear(kcp_queue* q) {
    if (q) q->head = q->tail = 0;
}

int32_t kcp_queue_size(const kcp_queue* q) {
    if (!q) return 0;
    // Example: head 1020 and tail 2 give (2 - 1020 + 1025) % 1025 = 7.
    return (q->tail - q->head + q->capacity) % q->capacity;
}

}  // namespace hxproxy::kcpext
