// Packet buffers: a byte array with head room in front of the content and
// tail room behind it. BufferType is the view, BufferAllocatedType owns its
// array and is shared through RCPtr; BufferPtr is what the engine passes on.
//
// The one rule for passing a BufferPtr, everywhere in the engine:
//   - by value (`BufferPtr buffer`): the callee takes the packet; it may keep
//     it, change it or pass it on. The caller moves it in and does not touch
//     it again.
//   - by const reference (`const BufferPtr& buffer`): borrowed for the call.
//     A borrower never changes the buffer; it copies the bytes it needs, or
//     the pointer (one more reference) to keep the packet as it is.
// The tun reader lends by value: it reads into the same buffer again only
// after an owner that declared it copies and lets go before returning
// (TunClientParent::copies_packets) had the packet.
// A non-const reference (`BufferPtr&`) passes no packet on; it stays only
// where a contract refills or replaces the caller's buffer: a read buffer
// made ready for the next read, and TunRedirectManager::handleInput, which
// rewrites a device packet in place or empties it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/common/rc.h"

namespace hxproxy {

// Buffer flags.
enum : uint32_t {
    BUF_ZERO_ON_ALLOC = 1,  // a reset that allocates zeroes the new array
    BUF_ZERO_ON_FREE = 2,   // an array is zeroed before it is freed
    BUF_GROW = 4,           // the buffer may grow; without it growth throws buffer_full
    BUF_FULL_SIZE = 8,      // a reset sets size to the whole capacity
};

class BufferException : public std::exception {
public:
    enum Status : uint32_t {
        buffer_full = 0,
        buffer_headroom = 1,
        buffer_underflow = 2,
        buffer_overflow = 3,
        buffer_offset = 4,
        buffer_index = 5,
        buffer_const_index = 6,
        buffer_push_front_headroom = 7,
        buffer_no_reset_impl = 8,
        buffer_pop_back = 9,
        buffer_set_size = 10,
        buffer_range = 11,
        buffer_alloc = 12,
    };

    explicit BufferException(uint32_t status) noexcept : m_status(status) {}

    uint32_t status() const noexcept { return m_status; }
    const char* what() const noexcept override { return statusString(m_status); }

    static const char* statusString(uint32_t status) noexcept {
        static const char* const names[] = {
            "buffer_full",          "buffer_headroom", "buffer_underflow",   "buffer_overflow",
            "buffer_offset",        "buffer_index",    "buffer_const_index", "buffer_push_front_headroom",
            "buffer_no_reset_impl", "buffer_pop_back", "buffer_set_size",    "buffer_range",
            "buffer_alloc",
        };
        return status < sizeof(names) / sizeof(names[0]) ? names[status] : "buffer_???";
    }

private:
    uint32_t m_status;
};

// The view part of a buffer: array, offset (= head room), size, capacity.
// Invariant: offset + size <= capacity.
template <typename T>
class BufferType {
    static_assert(std::is_trivially_copyable_v<T>, "buffers hold plain bytes");

public:
    using value_type = T;

    BufferType() noexcept = default;
    // A view over memory owned elsewhere (it cannot grow or be reset).
    BufferType(T* data, size_t offset, size_t size, size_t capacity)
        : m_data(data), m_offset(offset), m_size(size), m_capacity(capacity) {
        if (offset > capacity || size > capacity - offset)
            throw BufferException(BufferException::buffer_range);
    }

    virtual void reset(size_t /*capacity*/, uint32_t /*flags*/) {
        throw BufferException(BufferException::buffer_no_reset_impl);
    }
    // Growth towards at least `capacity`; a view has nothing to grow with.
    virtual void resize(size_t capacity) {
        if (capacity > m_capacity) throw BufferException(BufferException::buffer_full);
    }
    virtual ~BufferType() = default;

    // Content.
    T* data() noexcept { return m_data + m_offset; }
    const T* data() const noexcept { return m_data + m_offset; }
    const T* c_data() const noexcept { return m_data + m_offset; }
    T* data_end() noexcept { return m_data + m_offset + m_size; }
    const T* c_data_end() const noexcept { return m_data + m_offset + m_size; }
    // Start of the allocation.
    T* data_raw() noexcept { return m_data; }
    const T* c_data_raw() const noexcept { return m_data; }

    size_t size() const noexcept { return m_size; }
    size_t offset() const noexcept { return m_offset; }
    size_t capacity() const noexcept { return m_capacity; }
    size_t headroom() const noexcept { return m_offset; }
    size_t tailroom() const noexcept {
        const size_t used = m_offset + m_size;
        return m_capacity > used ? m_capacity - used : 0;
    }
    // Largest size the content may take at the current offset.
    size_t max_size() const noexcept { return m_capacity - m_offset; }
    bool empty() const noexcept { return m_size == 0; }
    bool defined() const noexcept { return m_size > 0; }
    explicit operator bool() const noexcept { return m_size > 0; }

    // Offset and size.
    void set_size(size_t size) {
        if (size > max_size()) throw BufferException(BufferException::buffer_set_size);
        m_size = size;
    }
    void inc_size(size_t n) {
        if (n > max_size() - m_size) throw BufferException(BufferException::buffer_set_size);
        m_size += n;
    }
    void set_offset(size_t offset) {
        if (offset > m_capacity - m_size) throw BufferException(BufferException::buffer_offset);
        m_offset = offset;
    }
    // Empties the content and leaves `headroom` bytes in front of it.
    void init_headroom(size_t headroom) {
        if (headroom > m_capacity) throw BufferException(BufferException::buffer_headroom);
        m_offset = headroom;
        m_size = 0;
    }
    void reset_size() noexcept { m_size = 0; }
    void reset_content() noexcept {
        m_offset = 0;
        m_size = 0;
    }
    // Consumes n bytes from the front.
    void advance(size_t n) {
        if (n > m_size) throw BufferException(BufferException::buffer_overflow);
        m_offset += n;
        m_size -= n;
    }

    // Elements.
    T& front() {
        if (!m_size) throw BufferException(BufferException::buffer_index);
        return m_data[m_offset];
    }
    const T& front() const {
        if (!m_size) throw BufferException(BufferException::buffer_index);
        return m_data[m_offset];
    }
    T& back() {
        if (!m_size) throw BufferException(BufferException::buffer_index);
        return m_data[m_offset + m_size - 1];
    }
    const T& back() const {
        if (!m_size) throw BufferException(BufferException::buffer_index);
        return m_data[m_offset + m_size - 1];
    }
    T& operator[](size_t i) noexcept { return m_data[m_offset + i]; }
    const T& operator[](size_t i) const noexcept { return m_data[m_offset + i]; }
    T& at(size_t i) {
        if (i >= m_size) throw BufferException(BufferException::buffer_index);
        return m_data[m_offset + i];
    }
    const T& at(size_t i) const {
        if (i >= m_size) throw BufferException(BufferException::buffer_const_index);
        return m_data[m_offset + i];
    }

    // Head room: prepending moves the content start back, nothing is copied
    // except the new head itself.
    T* prepend_alloc(size_t n) {
        if (n > m_offset) throw BufferException(BufferException::buffer_headroom);
        m_offset -= n;
        m_size += n;
        return m_data + m_offset;
    }
    void prepend(const T* src, size_t n) {
        T* dst = prepend_alloc(n);
        if (n) std::memcpy(dst, src, n * sizeof(T));
    }
    void push_front(const T& value) { *prepend_alloc(1) = value; }
    T pop_front() {
        if (!m_size) throw BufferException(BufferException::buffer_underflow);
        --m_size;
        return m_data[m_offset++];
    }

    // Tail: appending grows through resize when the tail room is short.
    T* write_alloc(size_t n) {
        if (tailroom() < n) resize(m_offset + m_size + n);
        T* dst = m_data + m_offset + m_size;
        m_size += n;
        return dst;
    }
    void write(const T* src, size_t n) {
        T* dst = write_alloc(n);
        if (n) std::memcpy(dst, src, n * sizeof(T));
    }
    void push_back(const T& value) { *write_alloc(1) = value; }
    T pop_back() {
        if (!m_size) throw BufferException(BufferException::buffer_pop_back);
        return m_data[m_offset + --m_size];
    }

    // Copies n elements from the front into dst and consumes them.
    void read(T* dst, size_t n) {
        const T* src = read_alloc(n);
        if (n) std::memcpy(dst, src, n * sizeof(T));
    }
    // Consumes n elements from the front and returns where they were.
    const T* read_alloc(size_t n) {
        if (n > m_size) throw BufferException(BufferException::buffer_underflow);
        const T* p = m_data + m_offset;
        m_offset += n;
        m_size -= n;
        return p;
    }

protected:
    BufferType(const BufferType&) noexcept = default;
    BufferType& operator=(const BufferType&) noexcept = default;

    T* m_data = nullptr;
    size_t m_offset = 0;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// A buffer that owns its array and is shared through RCPtr. `create` puts
// the object and its array in one heap block; arrays allocated later (growth,
// reset to another capacity) are separate and freed as arrays.
template <typename T, typename Policy>
class BufferAllocatedType : public BufferType<T>, public RC<Policy> {
    using Base = BufferType<T>;

public:
    using Ptr = RCPtr<BufferAllocatedType>;

    BufferAllocatedType() noexcept = default;
    BufferAllocatedType(size_t capacity, uint32_t flags) { reset(capacity, flags); }
    // A buffer holding a copy of n elements, with no head room.
    BufferAllocatedType(const T* src, size_t n, uint32_t flags) {
        reset(n, flags & ~BUF_FULL_SIZE);
        if (n) std::memcpy(this->m_data, src, n * sizeof(T));
        this->m_size = n;
    }
    // Deep copy: same capacity, offset, size and flags; a count of its own.
    BufferAllocatedType(const BufferAllocatedType& other) : Base(), RC<Policy>() { copyFrom(other); }
    BufferAllocatedType& operator=(const BufferAllocatedType& other) {
        if (this != &other) copyFrom(other);
        return *this;
    }

    ~BufferAllocatedType() override { freeArray(); }

    // One allocation for the object and a `capacity`-element array.
    static Ptr create(size_t capacity, uint32_t flags) {
        void* mem = ::operator new(headerSize() + capacity * sizeof(T));
        auto* buf = ::new (mem) BufferAllocatedType(InlineTag{}, capacity, flags);
        return Ptr(buf);
    }

    // A plain `new` and `create` both allocate with ::operator new; this
    // pair says so, and is what frees either.
    static void* operator new(std::size_t size) { return ::operator new(size); }
    static void operator delete(void* p) noexcept { ::operator delete(p); }

    void reset(size_t capacity, uint32_t flags) override {
        if (capacity != this->m_capacity) {
            freeArray();
            this->m_capacity = 0;
            if (capacity) {
                if (capacity <= m_inlineCapacity) {
                    this->m_data = inlineArray();
                } else {
                    this->m_data = new T[capacity];
                }
                this->m_capacity = capacity;
            }
        }
        m_flags = flags;
        this->m_offset = 0;
        this->m_size = (flags & BUF_FULL_SIZE) ? capacity : 0;
        if ((flags & BUF_ZERO_ON_ALLOC) && capacity) std::memset(this->m_data, 0, capacity * sizeof(T));
    }

    void resize(size_t wanted) override {
        const size_t cap = this->m_capacity;
        const size_t newCap = std::max(cap * 2, wanted);
        if (newCap <= cap) return;
        if (!(m_flags & BUF_GROW)) throw BufferException(BufferException::buffer_full);
        T* fresh = new T[newCap];
        if (this->m_size)
            std::memcpy(fresh + this->m_offset, this->m_data + this->m_offset, this->m_size * sizeof(T));
        freeArray();
        this->m_data = fresh;
        this->m_capacity = newCap;
    }

    uint32_t flags() const noexcept { return m_flags; }
    void set_flags(uint32_t flags) noexcept { m_flags = flags; }
    void or_flags(uint32_t flags) noexcept { m_flags |= flags; }
    void and_flags(uint32_t flags) noexcept { m_flags &= flags; }

private:
    struct InlineTag {};

    static constexpr size_t headerSize() noexcept {
        constexpr size_t a = alignof(std::max_align_t);
        return (sizeof(BufferAllocatedType) + a - 1) / a * a;
    }
    T* inlineArray() noexcept {
        return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(this) + headerSize());
    }

    BufferAllocatedType(InlineTag, size_t capacity, uint32_t flags) noexcept
        : m_inlineCapacity(capacity), m_flags(flags) {
        if (capacity) {
            this->m_data = inlineArray();
            this->m_capacity = capacity;
            if (flags & BUF_ZERO_ON_ALLOC) std::memset(this->m_data, 0, capacity * sizeof(T));
            if (flags & BUF_FULL_SIZE) this->m_size = capacity;
        }
    }

    void freeArray() noexcept {
        T* data = this->m_data;
        if (!data) return;
        if ((m_flags & BUF_ZERO_ON_FREE) && this->m_capacity)
            std::memset(data, 0, this->m_capacity * sizeof(T));
        if (!(m_inlineCapacity && data == inlineArray())) delete[] data;
        this->m_data = nullptr;
    }

    void copyFrom(const BufferAllocatedType& other) {
        reset(other.m_capacity, other.m_flags & ~BUF_FULL_SIZE);
        if (other.m_capacity) std::memcpy(this->m_data, other.m_data, other.m_capacity * sizeof(T));
        this->m_offset = other.m_offset;
        this->m_size = other.m_size;
    }

    size_t m_inlineCapacity = 0;  // elements of the array that follows the object (create only)
    uint32_t m_flags = 0;
};

using Buffer = BufferType<unsigned char>;
using BufferAllocated = BufferAllocatedType<unsigned char, thread_safe_refcount>;
using BufferPtr = RCPtr<BufferAllocated>;

}  // namespace hxproxy
