// What a relay probe (a detector that probes through a relay, paired with
// a flow of a control session) and its owner know of the probe's flow.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "engine/session/loginGeneration.h"

namespace hxproxy {

class ControlBase;

// The owner's look at a probe's flow at one of the probe's intervals.
enum class RelayFlowTurn {
    carrying,  // the probe goes out on its flow
    reopened,  // the owner paired it with a new flow and sent the probe there
    none,      // nothing carries it now: the interval's probe counts lost
};
using RelayFlowCheck = std::function<RelayFlowTurn()>;

// The flow a probe rides, as its owner remembers it.
struct RelayFlowBinding {
    // The probe's own session at the flow's start; none when it was out of
    // service (another one stands in).
    std::weak_ptr<const ControlBase> object;
    // Its login then; none for an object without logins.
    BoundLogin login;
    // The paths of that session in service when last looked at: a path
    // that comes into service later is one the flow lacks.
    size_t paths = 0;
};

}  // namespace hxproxy
