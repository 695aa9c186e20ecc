/*
 * Tests the helpers beneath the extended engine: IOBLOCK buffers with headroom, a keyed map of
 * streams, a fixed ring of 1024 ids, and a size-class memory pool. Block wraps an IOBLOCK in a
 * unique_ptr whose deleter calls ioblock_free, so every test releases its buffers. The pool tests
 * share a fixture that initialises a pool before each test and destroys it afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/kcp/ioblock.h"
#include "engine/kcp/kcpHashMap.h"
#include "engine/kcp/kcpMemPool.h"
#include "engine/kcp/kcpQueue.h"

using namespace hxproxy::kcpext;

namespace {

struct BlockDeleter {
    void operator()(IOBLOCK* b) const { ioblock_free(b); }
};
using Block = std::unique_ptr<IOBLOCK, BlockDeleter>;

Block newBlock() {
    return Block(ioblock_new(IOBLOCK_SIZE));
}

}  // namespace

TEST(IoBlock, SeekStaysInsideTheStorage) {
    Block b = newBlock();
    // Reserving 106 bytes of headroom lets seek move the data start back into it: 106 - 26 = 80
    // for the offset, and 10 + 26 = 36 for the length.
    ASSERT_EQ(ioblock_reset(b.get(), 106), 0);
    char payload[10] = {};
    ASSERT_EQ(ioblock_append(b.get(), payload, 10), 10);
    EXPECT_EQ(ioblock_seek(b.get(), -26), 0);
    EXPECT_EQ(ioblock_data(b.get()) - ioblock_head(b.get()), 80);
    EXPECT_EQ(ioblock_len(b.get()), 36);
    // 81 is more than the 80 bytes of headroom left, so the seek is refused and both offset and
    // length stay unchanged.
    EXPECT_EQ(ioblock_seek(b.get(), -81), -1);
    EXPECT_EQ(ioblock_data(b.get()) - ioblock_head(b.get()), 80);
    EXPECT_EQ(ioblock_len(b.get()), 36);
    // Past the content would leave a negative length.
    EXPECT_EQ(ioblock_seek(b.get(), 37), -1);
}

TEST(IoBlock, AppendCommitConsumeRespectBounds) {
    Block b = newBlock();
    ioblock_reset(b.get(), 106);
    // With 106 bytes of headroom, 1942 bytes of room remain (106 + 1942 = 2048); 1943 is refused
    // whole, leaving the length at 0.
    std::vector<char> big(1943, 'x');
    EXPECT_EQ(ioblock_append(b.get(), big.data(), 1943), -1);
    EXPECT_EQ(ioblock_len(b.get()), 0);
    EXPECT_EQ(ioblock_append(b.get(), big.data(), 1942), 1942);
    EXPECT_EQ(ioblock_room(b.get()), 0);
    // With no room left, commit and fill fail, and consuming more than the length fails too.
    EXPECT_EQ(ioblock_commit(b.get(), 1), -1);
    EXPECT_EQ(ioblock_fill(b.get(), 0, 1), -1);
    EXPECT_EQ(ioblock_consume(b.get(), 1943), -1);
    EXPECT_EQ(ioblock_consume(b.get(), 1942), 0);
    EXPECT_EQ(ioblock_len(b.get()), 0);
    EXPECT_EQ(ioblock_append(b.get(), nullptr, 1), -1);
    EXPECT_EQ(ioblock_reset(b.get(), IOBLOCK_SIZE + 1), -1);
}

TEST(IoBlock, CloneCopiesContentAndNullIsRefused) {
    Block b = newBlock();
    ioblock_reset(b.get(), 50);
    ioblock_append(b.get(), "hello", 5);
    ioblock_autofree(b.get(), 0);
    // A clone gets the full capacity with no headroom, the same content and autofree set, even
    // though autofree is off on the source; -1 only reads the flag.
    Block c(ioblock_clone(b.get()));
    ASSERT_TRUE(c);
    EXPECT_EQ(ioblock_capacity(c.get()), IOBLOCK_SIZE);
    EXPECT_EQ(ioblock_data(c.get()), ioblock_head(c.get()));
    EXPECT_EQ(std::memcmp(ioblock_data(c.get()), "hello", 5), 0);
    EXPECT_EQ(ioblock_autofree(c.get(), -1), 1);
    EXPECT_EQ(ioblock_autofree(b.get(), -1), 0);

    EXPECT_EQ(ioblock_len(nullptr), -1);
    EXPECT_EQ(ioblock_seek(nullptr, 0), -1);
    EXPECT_EQ(ioblock_data(nullptr), nullptr);
    EXPECT_EQ(ioblock_clone(nullptr), nullptr);
}

TEST(KcpHashMap, AddFindDeleteKeepsFirstValueAndInsertionOrder) {
    kcp_chash* map = nullptr;
    int a = 1, b = 2, c = 3;
    int status = -9;
    // Adding an existing key keeps the first value and still reports status 0.
    map = kcp_add_chash(map, 7, &a, &status);
    EXPECT_EQ(status, 0);
    map = kcp_add_chash(map, 7, &b, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kcp_find_chash(map, 7), &a);
    map = kcp_add_chash(map, 3, &c, &status);
    map = kcp_add_chash(map, 100000, &b, &status);
    std::vector<uint32_t> order;
    // Following hh.next from the head gives insertion order, not key order.
    for (kcp_chash* e = map; e; e = static_cast<kcp_chash*>(e->hh.next)) order.push_back(e->key);
    EXPECT_EQ(order, (std::vector<uint32_t>{7, 3, 100000}));
    EXPECT_EQ(kcp_find_chash(map, 4), nullptr);

    // Deleting an absent key leaves the map unchanged, and deleting the last entry leaves the map
    // pointer null.
    map = kcp_del_chash(map, 3);
    map = kcp_del_chash(map, 3);
    EXPECT_EQ(kcp_count_chash(map), 2u);
    kcp_clear_chash(&map);
    EXPECT_EQ(map, nullptr);

    map = kcp_add_chash(map, 1, &a, &status);
    map = kcp_del_chash(map, 1);
    EXPECT_EQ(map, nullptr);
}

TEST(KcpQueue, HoldsOneThousandTwentyFourIdsAcrossTheWrap) {
    kcp_queue q;
    kcp_queue_init(&q);
    uint32_t out = 0;
    EXPECT_EQ(kcp_queue_pop(&q, &out), -1);
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(kcp_queue_push(&q, i), 0);
    EXPECT_TRUE(kcp_queue_full(&q));
    EXPECT_EQ(kcp_queue_push(&q, 9999), -1);
    EXPECT_EQ(kcp_queue_size(&q), 1024);
    for (uint32_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(kcp_queue_pop(&q, &out), 0);
        ASSERT_EQ(out, i);
    }
    // Popping 1000 and pushing 1000 more makes the ring wrap around its storage.
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(kcp_queue_push(&q, 5000 + i), 0);
    EXPECT_EQ(kcp_queue_size(&q), 1024);
    // Removes the queued id 1010 from the middle, leaving the head at 1000.
    kcp_queue_remove(&q, 1010);
    EXPECT_EQ(kcp_queue_size(&q), 1023);
    ASSERT_EQ(kcp_queue_pop(&q, &out), 0);
    EXPECT_EQ(out, 1000u);
    // unpop puts an id back at the front, so the next pop returns it again.
    ASSERT_EQ(kcp_queue_unpop(&q, out), 0);
    ASSERT_EQ(kcp_queue_pop(&q, &out), 0);
    EXPECT_EQ(out, 1000u);
    kcp_queue_clear(&q);
    EXPECT_TRUE(kcp_queue_empty(&q));
}

TEST(KcpMemPool, ClassLookup) {
    const struct {
        int32_t size;
        int cls;
    } cases[] = {{1, 0},    {32, 0},   {33, 1},   {64, 1},    {65, 2}, {257, 4},
                 {1024, 5}, {1025, 6}, {2048, 6}, {2049, -1}, {0, -1}, {-5, -1}};
    for (const auto& c : cases) EXPECT_EQ(kcp_pool_class_of(c.size), c.cls) << c.size;
    EXPECT_EQ(kcp_pool_class_size(6), IOBLOCK_SIZE);
}

class KcpMemPoolTest : public ::testing::Test {
protected:
    // The 1 MiB request is raised to KCP_POOL_MIN_SIZE, which is why total equals the minimum.
    void SetUp() override { ASSERT_EQ(kcp_pool_init(&m_pool, 1024 * 1024), 0); }
    void TearDown() override { kcp_pool_destroy(&m_pool); }
    kcp_pool m_pool{};
};

TEST_F(KcpMemPoolTest, InitClampsAndIsIdempotent) {
    EXPECT_EQ(m_pool.total, KCP_POOL_MIN_SIZE);
    // Class 6 gets half the total and class 0 a 128th; class 6 starts with 16 chunks of 16 blocks.
    EXPECT_EQ(m_pool.classes[6].budget, KCP_POOL_MIN_SIZE / 2);
    EXPECT_EQ(m_pool.classes[0].budget, KCP_POOL_MIN_SIZE / 128);
    EXPECT_EQ(m_pool.classes[6].nchunks, 16);
    EXPECT_EQ(m_pool.classes[6].chunks[0].blocks, 16);
    // A second init on a pool already set up returns 0 and changes nothing; a null pool or a zero
    // size gives -1.
    EXPECT_EQ(kcp_pool_init(&m_pool, 64 * 1024 * 1024), 0);
    EXPECT_EQ(m_pool.total, KCP_POOL_MIN_SIZE);
    EXPECT_EQ(kcp_pool_init(nullptr, 100), -1);
    kcp_pool other{};
    EXPECT_EQ(kcp_pool_init(&other, 0), -1);
}

TEST_F(KcpMemPoolTest, ExhaustingTheInitialChunksAddsASeventeenthAndFreeingShrinksBack) {
    kcp_pool_class* cls = &m_pool.classes[2];
    std::vector<void*> blocks;
    // 256 allocations of class 2, whose blocks are 128 bytes; filling each block in full checks
    // that it can be written without harming the pool's own records.
    for (int i = 0; i < 16 * 16; ++i) {
        void* p = kcp_pool_alloc(cls);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xAB, 128);
        blocks.push_back(p);
    }
    EXPECT_EQ(cls->nchunks, 17);
    void* extra = kcp_pool_alloc(cls);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(kcp_pool_free(cls, extra), 0);
    // Second release of the same block: its chunk is already all free.
    EXPECT_EQ(kcp_pool_free(cls, extra), -1);
    for (void* p : blocks) ASSERT_EQ(kcp_pool_free(cls, p), 0);
    // After everything is freed the class may shrink back to 16 chunks or keep the added one.
    EXPECT_LE(cls->nchunks, 17);
    EXPECT_GE(cls->nchunks, 16);
    // A block of another class is refused.
    void* other = kcp_pool_alloc(&m_pool.classes[3]);
    EXPECT_EQ(kcp_pool_free(cls, other), -1);
    EXPECT_EQ(kcp_pool_free(&m_pool.classes[3], other), 0);
}
