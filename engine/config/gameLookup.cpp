#include "engine/config/gameLookup.h"

#include <atomic>

namespace hxproxy::gameLookup {

namespace {
// Read from the packet path of any loop.
std::atomic<AccNodeFn> g_accNode{nullptr};
std::atomic<FunctionSwitchFn> g_functionSwitches{nullptr};
}  // namespace

void install(AccNodeFn accNode, FunctionSwitchFn functionSwitches) {
    g_accNode.store(accNode);
    g_functionSwitches.store(functionSwitches);
}

std::shared_ptr<AccNodeE> accNode(uint32_t gameId) {
    AccNodeFn fn = g_accNode.load();
    return fn ? fn(gameId) : nullptr;
}

std::shared_ptr<GameFunctionSwitchVO> functionSwitches(uint32_t gameId) {
    FunctionSwitchFn fn = g_functionSwitches.load();
    return fn ? fn(gameId) : nullptr;
}

}  // namespace hxproxy::gameLookup
