/*
 * Sends named notifications to blocks kept in a map keyed by increasing tokens; removeObserver
 * takes the token that addObserver returned. An observer with a null object hears the name from
 * any sender; otherwise it hears only that object. Blocks run in token order, which is
 * registration order.
 */
#include "platform/appkit/nsNotificationCenter.h"

#include <map>
#include <vector>

namespace appkit {

namespace {
struct Observer {
    std::string name;
    const void* object;
    NSNotificationCenter::Block block;
};
std::map<std::uint64_t, Observer> g_observers;
std::uint64_t g_nextToken = 1;
}  // namespace

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
    static NSNotificationCenter center;
    return center;
}

std::uint64_t NSNotificationCenter::addObserver(const std::string& name, const void* object, Block block) {
    std::uint64_t token = g_nextToken++;
    g_observers.emplace(token, Observer{name, object, std::move(block)});
    return token;
}

void NSNotificationCenter::removeObserver(std::uint64_t token) {
    g_observers.erase(token);
}

void NSNotificationCenter::postNotificationName(const std::string& name, const void* object) {
    // An observer may add or remove observers: run a snapshot, skipping those removed meanwhile.
    std::vector<std::uint64_t> tokens;
    for (const auto& [token, observer] : g_observers)
        if (observer.name == name && (!observer.object || observer.object == object)) tokens.push_back(token);
    for (auto token : tokens) {
        auto it = g_observers.find(token);
        if (it == g_observers.end()) continue;
        // Copied before the call, so a block that removes its own observer does not destroy itself
        // while it runs.
        Block block = it->second.block;
        block();
    }
}

}  // namespace appkit
