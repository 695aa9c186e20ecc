// The control session of a game's "hap" area server. So far only its
// construction is here.
#pragma once

#include "engine/session/controlSession.h"

namespace hxproxy {

class HaProxyControlSession : public ControlSession {
public:
    static constexpr uint32_t kMode = 12;

    HaProxyControlSession(clientSessionDelegator* delegator, boost::shared_ptr<boost::asio::io_context> io,
                          uint32_t gameId)
        : ControlSession(delegator, std::move(io), gameId, kMode) {}
};

}  // namespace hxproxy
