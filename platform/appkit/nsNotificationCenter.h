#pragma once
// The default notification centre: named notifications posted to the blocks observing the name, in
// the order they were added. An observer given an object hears only that object's posts; one without
// hears them all. Main thread only.

#include <cstdint>
#include <functional>
#include <string>

namespace appkit {

class NSNotificationCenter {
public:
    using Block = std::function<void()>;

    static NSNotificationCenter& defaultCenter();

    std::uint64_t addObserver(const std::string& name, Block block) {
        return addObserver(name, nullptr, std::move(block));
    }
    std::uint64_t addObserver(const std::string& name, const void* object, Block block);
    void removeObserver(std::uint64_t token);
    void postNotificationName(const std::string& name, const void* object = nullptr);
};

}  // namespace appkit
