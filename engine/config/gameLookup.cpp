/*
 * Keeps the two lookup functions as atomic pointers so that install can run while loops look games
 * up. Each lookup reports the empty slot and returns null until install has stored its pointer.
 */
#include "engine/config/gameLookup.h"

#include <atomic>

#include "engine/log/emptySlot.h"

namespace hxproxy::gameLookup {

namespace {
// Read from the packet path of any loop.
std::atomic<AccNodeFn> g_accNode{nullptr};
std::atomic<FunctionSwitchFn> g_functionSwitches{nullptr};
EmptySlotReport g_emptyGameLookup("game lookup");
}  // namespace

void install(AccNodeFn accNode, FunctionSwitchFn functionSwitches) {
    g_accNode.store(accNode);
    g_functionSwitches.store(functionSwitches);
}

// True only once both pointers are non-null.
bool installed() {
    return g_accNode.load() && g_functionSwitches.load();
}

std::shared_ptr<AccNodeE> accNode(uint32_t gameId) {
    AccNodeFn fn = g_accNode.load();
    if (!fn) g_emptyGameLookup.report();
    return fn ? fn(gameId) : nullptr;
}

std::shared_ptr<GameFunctionSwitchVO> functionSwitches(uint32_t gameId) {
    FunctionSwitchFn fn = g_functionSwitches.load();
    if (!fn) g_emptyGameLookup.report();
    return fn ? fn(gameId) : nullptr;
}

}  // namespace hxproxy::gameLookup
