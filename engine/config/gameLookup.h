// The registry's answers about a game, for parts the registry itself owns
// (a game's packet filter and DNS tables) and so cannot link it.
#pragma once

#include <cstdint>
#include <memory>

namespace hxproxy {

class AccNodeE;
class GameFunctionSwitchVO;

namespace gameLookup {

using AccNodeFn = std::shared_ptr<AccNodeE> (*)(uint32_t gameId);
using FunctionSwitchFn = std::shared_ptr<GameFunctionSwitchVO> (*)(uint32_t gameId);

// A slot: installed by the registry when it is created (the engine client
// creates it).
void install(AccNodeFn accNode, FunctionSwitchFn functionSwitches);
bool installed();

// Empty while no registry exists, as for a game the registry does not hold.
std::shared_ptr<AccNodeE> accNode(uint32_t gameId);
std::shared_ptr<GameFunctionSwitchVO> functionSwitches(uint32_t gameId);

}  // namespace gameLookup
}  // namespace hxproxy
