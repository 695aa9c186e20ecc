// Intrusive reference counting: RC<Policy> is the base of shared objects,
// RCPtr<T> the smart pointer that holds them (the count lives in the object,
// so a buffer and its count are one allocation).
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace hxproxy {

// Count changed with atomic read-modify-write operations: RCPtr copies may
// be made and released on different threads.
class thread_safe_refcount {
public:
    thread_safe_refcount() noexcept = default;
    thread_safe_refcount(const thread_safe_refcount&) = delete;
    thread_safe_refcount& operator=(const thread_safe_refcount&) = delete;

    void inc() noexcept { m_count.fetch_add(1, std::memory_order_relaxed); }
    // True when the count fell to 0 (the caller then deletes the object).
    bool dec() noexcept {
        if (m_count.fetch_sub(1, std::memory_order_release) == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return true;
        }
        return false;
    }
    long count() const noexcept { return m_count.load(std::memory_order_relaxed); }

private:
    std::atomic<long> m_count{0};
};

// Plain arithmetic: for objects that never cross threads (the Frame).
class thread_unsafe_refcount {
public:
    thread_unsafe_refcount() noexcept = default;
    thread_unsafe_refcount(const thread_unsafe_refcount&) = delete;
    thread_unsafe_refcount& operator=(const thread_unsafe_refcount&) = delete;

    void inc() noexcept { ++m_count; }
    bool dec() noexcept { return --m_count == 0; }
    long count() const noexcept { return m_count; }

private:
    long m_count = 0;
};

// Base of reference-counted objects; deleted through the virtual destructor
// when the last RCPtr lets go. Copying an object never copies its count.
template <typename Policy>
class RC {
public:
    using RefcountPolicy = Policy;

    RC() noexcept = default;
    RC(const RC&) noexcept {}
    RC& operator=(const RC&) noexcept { return *this; }
    virtual ~RC() = default;

    long use_count() const noexcept { return m_refcount.count(); }

    void rc_inc_() const noexcept { m_refcount.inc(); }
    bool rc_dec_() const noexcept { return m_refcount.dec(); }

private:
    mutable Policy m_refcount;
};

// Intrusive smart pointer; null is allowed. Copy increments, destruction or
// reassignment decrements (deleting at 0), move transfers without touching
// the count.
template <typename T>
class RCPtr {
public:
    using element_type = T;

    constexpr RCPtr() noexcept = default;
    constexpr RCPtr(std::nullptr_t) noexcept {}
    // Takes a new reference on p (the count of a fresh object is 0).
    explicit RCPtr(T* p) noexcept : m_ptr(p) { addRef(); }

    RCPtr(const RCPtr& other) noexcept : m_ptr(other.m_ptr) { addRef(); }
    RCPtr(RCPtr&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }

    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    RCPtr(const RCPtr<U>& other) noexcept : m_ptr(other.get()) {
        addRef();
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    RCPtr(RCPtr<U>&& other) noexcept : m_ptr(other.release()) {}

    ~RCPtr() { dropRef(); }

    RCPtr& operator=(const RCPtr& other) noexcept {
        RCPtr(other).swap(*this);
        return *this;
    }
    RCPtr& operator=(RCPtr&& other) noexcept {
        RCPtr(std::move(other)).swap(*this);
        return *this;
    }
    RCPtr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    void reset() noexcept { RCPtr().swap(*this); }
    void reset(T* p) noexcept { RCPtr(p).swap(*this); }
    void swap(RCPtr& other) noexcept { std::swap(m_ptr, other.m_ptr); }

    // Gives up the reference without releasing it; the caller owns it now.
    T* release() noexcept {
        T* p = m_ptr;
        m_ptr = nullptr;
        return p;
    }

    T* get() const noexcept { return m_ptr; }
    T& operator*() const noexcept { return *m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    long use_count() const noexcept { return m_ptr ? m_ptr->use_count() : 0; }

    template <typename U>
    RCPtr<U> static_pointer_cast() const noexcept {
        return RCPtr<U>(static_cast<U*>(m_ptr));
    }
    template <typename U>
    RCPtr<U> dynamic_pointer_cast() const noexcept {
        return RCPtr<U>(dynamic_cast<U*>(m_ptr));
    }

private:
    void addRef() noexcept {
        if (m_ptr) m_ptr->rc_inc_();
    }
    void dropRef() noexcept {
        if (m_ptr && m_ptr->rc_dec_()) delete m_ptr;
    }

    T* m_ptr = nullptr;
};

template <typename T, typename U>
bool operator==(const RCPtr<T>& a, const RCPtr<U>& b) noexcept {
    return a.get() == b.get();
}
template <typename T>
bool operator==(const RCPtr<T>& a, std::nullptr_t) noexcept {
    return a.get() == nullptr;
}

template <typename T, typename... Args>
RCPtr<T> makeRc(Args&&... args) {
    return RCPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace hxproxy
