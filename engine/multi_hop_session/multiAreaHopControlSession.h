// The hop control session of one of a game's multi-area links. So far only
// its construction is here; it reports with the multi-area mode value.
#pragma once

#include "engine/multi_hop_session/hopControlSession.h"

namespace hxproxy {

class MultiAreaHopControlSession : public HopControlSession {
public:
    static constexpr uint32_t kMode = 7;

    MultiAreaHopControlSession(clientSessionDelegator* delegator,
                               boost::shared_ptr<boost::asio::io_context> io, uint32_t gameId)
        : HopControlSession(delegator, std::move(io), gameId, kMode) {}
};

}  // namespace hxproxy
