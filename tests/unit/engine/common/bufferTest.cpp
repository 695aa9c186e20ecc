// Buffers, RCPtr, Frame and the buffer manager.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/common/frame.h"
#include "engine/common/getTimeError.h"

namespace hxproxy {
namespace {

// Runs fn and returns the status of any BufferException it throws. UINT32_MAX means nothing was
// thrown, which fails any comparison with a real status. Other exception types pass through.
uint32_t statusOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const BufferException& e) {
        return e.status();
    }
    return UINT32_MAX;
}

TEST(BufferException, NamesEveryCode) {
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0, "buffer_full"},          {1, "buffer_headroom"},
        {2, "buffer_underflow"},     {3, "buffer_overflow"},
        {4, "buffer_offset"},        {5, "buffer_index"},
        {6, "buffer_const_index"},   {7, "buffer_push_front_headroom"},
        {8, "buffer_no_reset_impl"}, {9, "buffer_pop_back"},
        {10, "buffer_set_size"},     {11, "buffer_range"},
        {12, "buffer_alloc"},        {13, "buffer_???"},
        {UINT32_MAX, "buffer_???"},
    };
    for (const auto& [code, name] : cases) {
        BufferException e(code);
        EXPECT_EQ(e.status(), code);
        EXPECT_STREQ(e.what(), name.c_str()) << code;
    }
}

TEST(GetTimeError, Message) {
    EXPECT_STREQ(get_time_error().what(), "get_time_error");
}

// Counts its own destruction in a counter owned by the test, so a test can prove the object is
// deleted exactly once.
struct Counted : RC<thread_safe_refcount> {
    explicit Counted(std::atomic<int>& d) : deleted(d) {}
    ~Counted() override { ++deleted; }
    std::atomic<int>& deleted;
};

TEST(RCPtr, CopyMoveAndRelease) {
    std::atomic<int> deleted{0};
    {
        RCPtr<Counted> a(new Counted(deleted));
        EXPECT_EQ(a.use_count(), 1);
        RCPtr<Counted> b = a;
        EXPECT_EQ(a.use_count(), 2);
        // Moving transfers the reference: b becomes null and the count stays at 2.
        RCPtr<Counted> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(a.use_count(), 2);
        c.reset();
        EXPECT_EQ(a.use_count(), 1);
        RCPtr<Counted> d;
        d = a;
        auto& self = d;
        d = self;  // self-assignment keeps the count
        EXPECT_EQ(a.use_count(), 2);
        EXPECT_EQ(deleted, 0);
    }
    // Leaving the scope drops a and d, the last two references, which deletes the object once.
    EXPECT_EQ(deleted, 1);
    RCPtr<Counted> null;
    // An empty pointer reports a count of 0 and compares equal to nullptr.
    EXPECT_EQ(null.use_count(), 0);
    EXPECT_TRUE(null == nullptr);
}

TEST(RCPtr, CopiesAcrossThreadsDeleteOnce) {
    std::atomic<int> deleted{0};
    RCPtr<Counted> shared(new Counted(deleted));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread holds its own copy through the lambda capture and makes and moves 20000
        // more, so the count is raised and lowered concurrently.
        threads.emplace_back([shared] {
            for (int i = 0; i < 20000; ++i) {
                RCPtr<Counted> copy = shared;
                RCPtr<Counted> moved = std::move(copy);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Every lambda copy is gone after the joins, leaving only shared.
    EXPECT_EQ(shared.use_count(), 1);
    shared.reset();
    EXPECT_EQ(deleted, 1);
}

TEST(RCThreadUnsafe, CountsPlainly) {
    // Frame is also counted through RCPtr, and a plain copy raises its count to 2.
    RCPtr<Frame> f(new Frame());
    RCPtr<Frame> g = f;
    EXPECT_EQ(f.use_count(), 2);
}

TEST(Buffer, ResetAllocatesZeroesAndSetsFullSize) {
    BufferAllocated b;
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.c_data_raw(), nullptr);
    // BUF_FULL_SIZE makes size equal to capacity; without it, size starts at 0.
    b.reset(64, BUF_ZERO_ON_ALLOC | BUF_FULL_SIZE);
    EXPECT_EQ(b.capacity(), 64u);
    EXPECT_EQ(b.size(), 64u);
    EXPECT_EQ(b.offset(), 0u);
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(b[i], 0);
    b[3] = 7;
    b.reset(64, BUF_ZERO_ON_ALLOC);  // same capacity: array kept, zeroed again
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.c_data_raw()[3], 0);
    // Capacity 0 frees the array and leaves the data pointer null.
    b.reset(0, 0);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.c_data_raw(), nullptr);
}

TEST(Buffer, GrowthDoublesOrTakesTheWantedCapacity) {
    // Growth takes the larger of twice the capacity and the wanted capacity: 100 wanting 150 gives
    // 200, wanting 500 gives 500, and wanting 50 still gives 200.
    const std::vector<std::tuple<size_t, size_t, size_t>> cases = {
        // capacity, wanted, result
        {100, 150, 200}, {100, 500, 500}, {100, 50, 200}, {0, 0, 0}, {0, 10, 10},
    };
    for (const auto& [cap, wanted, result] : cases) {
        BufferAllocated b(cap, BUF_GROW | BUF_ZERO_ON_FREE);
        // Only buffers with room for 4 bytes of head room plus 4 bytes of data get content, which
        // checks that growth keeps both the offset and the data.
        if (cap >= 8) {
            b.init_headroom(4);
            b.write(reinterpret_cast<const unsigned char*>("abcd"), 4);
        }
        b.resize(wanted);
        EXPECT_EQ(b.capacity(), result) << cap << " " << wanted;
        if (cap >= 8) {
            EXPECT_EQ(b.offset(), 4u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.c_data()), b.size()), "abcd");
        }
    }
}

TEST(Buffer, GrowthWithoutFlagThrowsBufferFull) {
    BufferAllocated b(100, 0);
    EXPECT_EQ(statusOf([&] { b.resize(150); }), BufferException::buffer_full);
    EXPECT_EQ(b.capacity(), 100u);
    // Growth always asks for at least twice the capacity, so even a smaller
    // wanted capacity throws; only an empty buffer asked for 0 stays put.
    EXPECT_EQ(statusOf([&] { b.resize(10); }), BufferException::buffer_full);
    BufferAllocated empty;
    empty.resize(0);
    EXPECT_EQ(empty.capacity(), 0u);
}

TEST(Buffer, WriteGrowsWhenAllowed) {
    BufferAllocated b(4, BUF_GROW);
    const unsigned char bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Writing 10 bytes into capacity 4 grows it to max(2 × 4, 10) = 10.
    b.write(bytes, 10);
    EXPECT_EQ(b.size(), 10u);
    EXPECT_EQ(b.capacity(), 10u);
    EXPECT_EQ(b[9], 10);
}

TEST(Buffer, AdvanceSetSizeFrontAndPrepend) {
    // Capacity 32 with head room 8 means that after the write the offset is 8 and the size is 4.
    BufferAllocated b(32, 0);
    b.init_headroom(8);
    const unsigned char bytes[4] = {1, 2, 3, 4};
    b.write(bytes, 4);
    EXPECT_EQ(b.front(), 1);
    // Advancing past the 4 bytes present throws and leaves the size unchanged.
    EXPECT_EQ(statusOf([&] { b.advance(5); }), BufferException::buffer_overflow);
    EXPECT_EQ(b.size(), 4u);
    b.advance(4);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.offset(), 12u);
    EXPECT_EQ(statusOf([&] { b.front(); }), BufferException::buffer_index);
    // Size may reach capacity minus offset, 32 - 12 = 20, so 21 throws.
    EXPECT_EQ(statusOf([&] { b.set_size(21); }), BufferException::buffer_set_size);
    b.set_size(20);
    EXPECT_EQ(b.tailroom(), 0u);
    b.set_size(0);

    // Prepending uses the head room in place.
    const unsigned char* before = b.c_data();
    const unsigned char head[3] = {9, 8, 7};
    b.prepend(head, 3);
    // The data pointer moves back 3 bytes into the head room, making the offset 9; push_front then
    // takes it to 8.
    EXPECT_EQ(b.c_data(), before - 3);
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b.front(), 9);
    b.push_front(5);
    EXPECT_EQ(b.front(), 5);
    // Asking for one byte more than the offset exceeds the head room.
    EXPECT_EQ(statusOf([&] { b.prepend_alloc(b.offset() + 1); }), BufferException::buffer_headroom);
    EXPECT_EQ(b.pop_front(), 5);
    EXPECT_EQ(b.pop_back(), 7);
    unsigned char out[2];
    b.read(out, 2);
    EXPECT_EQ(out[0], 9);
    // After pop_front, pop_back and a 2-byte read the buffer is empty, so each further removal
    // throws.
    EXPECT_EQ(statusOf([&] { b.pop_back(); }), BufferException::buffer_pop_back);
    EXPECT_EQ(statusOf([&] { b.pop_front(); }), BufferException::buffer_underflow);
    EXPECT_EQ(statusOf([&] { b.read(out, 1); }), BufferException::buffer_underflow);
    // A head room of 33 exceeds the capacity of 32.
    EXPECT_EQ(statusOf([&] { b.init_headroom(33); }), BufferException::buffer_headroom);
}

TEST(Buffer, ViewCannotGrowOrReset) {
    unsigned char storage[16] = {};
    const unsigned char source[16] = {};
    // The view uses the caller's storage. The writes show it starts at offset 4 with 16 bytes of
    // capacity, so 12 bytes fill it.
    Buffer view(storage, 4, 0, 16);
    view.write(source, 12);
    EXPECT_EQ(statusOf([&] { view.write(source, 1); }), BufferException::buffer_full);
    EXPECT_EQ(statusOf([&] { view.reset(8, 0); }), BufferException::buffer_no_reset_impl);
    // A null pointer with a non-zero size is rejected at construction.
    EXPECT_EQ(statusOf([] { Buffer bad(nullptr, 10, 0, 4); }), BufferException::buffer_range);
}

TEST(Buffer, CreatePutsObjectAndArrayInOneBlock) {
    // create places the array in the same allocation, right after the object and within 32 bytes
    // of its start.
    BufferPtr b = BufferAllocated::create(100, BUF_ZERO_ON_ALLOC);
    EXPECT_EQ(b.use_count(), 1);
    EXPECT_EQ(b->capacity(), 100u);
    const auto* object = reinterpret_cast<const unsigned char*>(b.get());
    EXPECT_GT(b->c_data_raw(), object);
    EXPECT_LT(b->c_data_raw(), object + sizeof(BufferAllocated) + 32);
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(b->c_data_raw()[i], 0);
    // Resetting to a smaller capacity reuses the inline array; growing leaves it.
    const unsigned char* inlineArray = b->c_data_raw();
    b->reset(50, 0);
    EXPECT_EQ(b->c_data_raw(), inlineArray);
    EXPECT_EQ(b->capacity(), 50u);
    // Going back to 100 stays within the inline array's size, so the array is kept.
    b->reset(100, 0);
    EXPECT_EQ(b->c_data_raw(), inlineArray);
    b->set_flags(BUF_GROW);
    b->write(reinterpret_cast<const unsigned char*>("x"), 1);
    // Growing past the inline array moves the data to a new array and keeps the byte already
    // written.
    b->resize(1000);
    EXPECT_EQ(b->capacity(), 1000u);
    EXPECT_NE(b->c_data_raw(), inlineArray);
    EXPECT_EQ(b->front(), 'x');
}

TEST(Buffer, DeepCopy) {
    BufferPtr a = BufferAllocated::create(16, 0);
    a->init_headroom(4);
    a->write(reinterpret_cast<const unsigned char*>("hi"), 2);
    // Copy construction copies the offset, size and content into a new array.
    BufferAllocated copy(*a);
    EXPECT_EQ(copy.offset(), 4u);
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_NE(copy.c_data(), a->c_data());
    EXPECT_EQ(copy.front(), 'h');
    BufferAllocated fromBytes(reinterpret_cast<const unsigned char*>("abc"), 3, 0);
    EXPECT_EQ(fromBytes.size(), 3u);
    EXPECT_EQ(fromBytes.offset(), 0u);
}

TEST(Frame, TableForMtu1500) {
    // Built with alignment on and the last argument left out, every context ends with capacity
    // 8720, the capacity of context 16 (4 × 2048 + 528), while the other values stay per context.
    Frame::Ptr f = Frame::build(true, 1500, 65535);
    for (size_t i = 0; i < Frame::kContextCount; ++i) {
        const Frame::Context& c = (*f)[i];
        EXPECT_EQ(c.adjustedCapacity(), 8720u) << i;
        EXPECT_EQ(c.alignBlock(), 16u) << i;
        EXPECT_EQ(c.bufferFlags(), 0u) << i;
        if (i < 16) {
            EXPECT_EQ(c.headroom(), 512u) << i;
            EXPECT_EQ(c.payload(), 2048u) << i;
            EXPECT_EQ(c.tailroom(), 512u) << i;
            // Adjusted head room is the 512 head room plus the 16-byte align block.
            EXPECT_EQ(c.adjustedHeadroom(), 528u) << i;
            EXPECT_EQ(c.alignAdjust(), i == 4 ? 1u : i == 5 ? 3u : 0u) << i;
        }
    }
    // Context 16 has no head room and four times the 2048 payload; context 17 carries no payload
    // and no tail room.
    EXPECT_EQ((*f)[16].headroom(), 0u);
    EXPECT_EQ((*f)[16].payload(), 8192u);
    EXPECT_EQ((*f)[16].adjustedHeadroom(), 16u);
    EXPECT_EQ((*f)[17].payload(), 0u);
    EXPECT_EQ((*f)[17].tailroom(), 0u);
}

TEST(Frame, PayloadRules) {
    // Payload is 2048 for an mtu up to 1536 and mtu + 512 above that (1537 gives 2049, 9000 gives
    // 9512). Context 8 is capped by the control payload, as 4000 and 100 show.
    const std::vector<std::tuple<uint32_t, uint32_t, size_t, size_t>> cases = {
        // mtu, control payload, payload of context 0, payload of context 8
        {1500, 65535, 2048, 2048}, {1536, 65535, 2048, 2048}, {1537, 65535, 2049, 2049},
        {9000, 65535, 9512, 9512}, {9000, 4000, 9512, 4000},  {1500, 100, 2048, 100},
    };
    for (const auto& [mtu, control, p, p8] : cases) {
        Frame::Ptr f = Frame::build(false, mtu, control, false);
        EXPECT_EQ((*f)[0].payload(), p) << mtu;
        // 1040 is the 512 head room, the 512 tail room and the 16-byte align block.
        EXPECT_EQ((*f)[0].adjustedCapacity(), p + 1040) << mtu;
        EXPECT_EQ((*f)[8].payload(), p8) << mtu;
        EXPECT_EQ((*f)[8].adjustedCapacity(), p8 + 1040) << mtu;
        EXPECT_EQ((*f)[4].alignAdjust(), 0u);  // alignment flag off
        // Context 16 is sized from four payloads plus 528.
        EXPECT_EQ((*f)[16].adjustedCapacity(), 4 * p + 528) << mtu;
    }
}

TEST(Frame, EqualizeSelectedContextsOnly) {
    // With equalisation off, context 17 has only its 16-byte align block.
    Frame::Ptr f = Frame::build(true, 1500, 65535, false);
    EXPECT_EQ((*f)[17].adjustedCapacity(), 16u);
    // The mask selects contexts 16 and 17 by bit. Both rise to the largest capacity, 4 × 2048 +
    // 528 = 8720, while the others keep their own.
    f->equalizeCapacity((1u << 16) | (1u << 17));
    EXPECT_EQ((*f)[16].adjustedCapacity(), 4u * 2048 + 528);
    EXPECT_EQ((*f)[17].adjustedCapacity(), 4u * 2048 + 528);
    EXPECT_EQ((*f)[0].adjustedCapacity(), 2048u + 1040);
    EXPECT_EQ((*f)[8].adjustedCapacity(), 2048u + 1040);
}

TEST(BufferManager, FrameBufferIsAlignedWithHeadroom) {
    for (int i = 0; i < 64; ++i) {
        // These buffers come from the default manager and match the mtu 1500 table, with capacity
        // 8720.
        BufferPtr b = newFrameBuffer();
        EXPECT_EQ(b.use_count(), 1);
        EXPECT_EQ(b->capacity(), 8720u);
        EXPECT_EQ(b->size(), 0u);
        // The offset is 512 plus up to 15 bytes, chosen so that the address one past the first
        // data byte is a multiple of 16.
        EXPECT_GE(b->offset(), 512u);
        EXPECT_LE(b->offset(), 527u);
        EXPECT_EQ((reinterpret_cast<uintptr_t>(b->c_data()) + 1) % 16, 0u);
        EXPECT_EQ(b->flags() & BUF_GROW, 0u);
    }
}

TEST(BufferManager, SizedBuffers) {
    const std::vector<std::pair<uint32_t, size_t>> cases = {
        {0, 512}, {1, 513}, {4, 516}, {1400, 1912}, {65535, 66047}};
    for (const auto& [n, capacity] : cases) {
        BufferPtr b = newBuffer(n);
        EXPECT_EQ(b->capacity(), capacity) << n;
        EXPECT_EQ(b->offset(), 512u) << n;
        EXPECT_EQ(b->size(), 0u) << n;
        EXPECT_EQ(b->tailroom(), n) << n;
    }
}

TEST(BufferManager, WritingPastASizedBufferThrowsBufferFull) {
    BufferPtr b = newBuffer(4);
    const unsigned char bytes[10] = {};
    // Sized buffers have no grow flag, so an overlong write throws and writes nothing.
    EXPECT_EQ(statusOf([&] { b->write(bytes, 10); }), BufferException::buffer_full);
    EXPECT_EQ(b->size(), 0u);
    b->write(bytes, 4);
    EXPECT_EQ(b->tailroom(), 0u);
}

TEST(BufferManager, HeadroomLargerThanTheArrayThrows) {
    // A head room of 600 against an array of 100 bytes throws when a buffer is made.
    Frame::Context tooSmall(600, 0, 0, 0, 16, 0);
    tooSmall.setAdjustedCapacity(100);
    EXPECT_EQ(statusOf([&] { tooSmall.newFrameBuffer(); }), BufferException::buffer_headroom);
    // All zeros is allowed and gives an empty buffer.
    Frame::Context empty(0, 0, 0, 0, 16, 0);
    empty.setAdjustedCapacity(0);
    BufferPtr b = empty.newFrameBuffer();
    EXPECT_EQ(b->capacity(), 0u);
}

TEST(BufferManager, OwnManagerWithOtherMtu) {
    BufferManager m(true, 9000, 65535, true);
    // An mtu of 9000 gives a payload of 9512, so capacity is 4 × 9512 + 528 = 38576. Sized buffers
    // still add 512, so 10 gives 522.
    EXPECT_EQ(m.newFrameBuffer()->capacity(), 4u * 9512 + 528);
    EXPECT_EQ(m.newBuffer(10)->capacity(), 522u);
}

}  // namespace
}  // namespace hxproxy
