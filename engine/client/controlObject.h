// The control object a start's engine mode asks for, made and started as
// the engine client makes it (its default control factory).
#pragma once

#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "engine/flow/proxyMode.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AccNodeE;
class ControlBase;
class clientSessionDelegator;

std::shared_ptr<ControlBase> makeControlObject(clientSessionDelegator* delegator,
                                               const boost::shared_ptr<boost::asio::io_context>& io,
                                               proxyModeType mode, uint32_t gameId,
                                               const std::shared_ptr<AccNodeE>& accNode);

}  // namespace hxproxy
