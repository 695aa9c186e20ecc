// An outbound as the dispatchers find it: under a tag, with the handler name
// that built it.
#pragma once

#include <memory>
#include <string>

namespace dispatcher {

struct OutboundContext;

//
// Handlers are built with the dispatcher configuration and held shared by
// its handler manager; they do not change afterwards, so the getters may be
// called from any thread. Process runs on the thread that dispatches the
// flow (the engine's loop), once per route the dispatcher picked.
class OutboundHandler {
public:
    virtual ~OutboundHandler() = default;
    // The handler name the configuration gave ("freedom", "deepcheck", ...).
    virtual std::string GetHandlerType() const = 0;
    // The tag routes name the handler by.
    virtual std::string GetTag() const = 0;
    // Writes the handler's decision into `context` (shared; the dispatcher
    // keeps it): the outbound tag, or the next step and its dispatcher.
    // Never throws; a null context is ignored.
    virtual void Process(const std::shared_ptr<OutboundContext>& context) = 0;
};

}  // namespace dispatcher
