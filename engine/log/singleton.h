// Process-wide services: created on first use, never destroyed.
#pragma once

namespace hxproxy {

template <typename T>
class Singleton {
public:
    // A function-local static makes the first creation race-free; the object
    // itself is leaked on purpose so that it outlives every static destructor
    // that might still log or allocate buffers.
    static T* instance() {
        static T* const value = new T();
        return value;
    }
};

}  // namespace hxproxy
