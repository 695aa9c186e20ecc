// An outbound as the dispatchers find it: under a tag, with the handler name
// that built it.
#pragma once

#include <memory>
#include <string>

namespace dispatcher {

struct OutboundContext;

class OutboundHandler {
public:
    virtual ~OutboundHandler() = default;
    virtual std::string GetHandlerType() const = 0;
    virtual std::string GetTag() const = 0;
    virtual void Process(const std::shared_ptr<OutboundContext>& context) = 0;
};

}  // namespace dispatcher
