// The control session of a game added while the engine runs. So far only its
// construction and the mode it reports with are here; the rest is the
// standard control session's.
#pragma once

#include "engine/session/controlSession.h"

namespace hxproxy {

class MultiProcessControlSession : public ControlSession {
public:
    static constexpr uint32_t kMode = 6;

    MultiProcessControlSession(clientSessionDelegator* delegator,
                               boost::shared_ptr<boost::asio::io_context> io, uint32_t gameId)
        : ControlSession(delegator, std::move(io), gameId, kMode) {}
};

}  // namespace hxproxy
