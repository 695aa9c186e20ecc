// The control session of a game's cn2 or cn2-download link; the mode value
// tells the two apart. So far only its construction is here.
#pragma once

#include "engine/session/controlSession.h"

namespace hxproxy {

class Cn2ControlSession : public ControlSession {
public:
    static constexpr uint32_t kCn2Mode = 10;
    static constexpr uint32_t kCn2DownloadMode = 11;

    Cn2ControlSession(clientSessionDelegator* delegator, boost::shared_ptr<boost::asio::io_context> io,
                      uint32_t gameId, uint32_t mode)
        : ControlSession(delegator, std::move(io), gameId, mode) {}
};

}  // namespace hxproxy
