// The standard control session: signs in to a relay node over TCP or TLS and
// keeps the login alive. So far only its construction, start and the state
// the engine client reads are here; the connection logic comes with the
// control channel.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "engine/flow/messagePost.h"
#include "engine/session/controlBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AreaNodeVO;
class clientSessionDelegator;

class ControlSession : public MessagePost,
                       public ControlBase,
                       public std::enable_shared_from_this<ControlSession> {
public:
    ControlSession(clientSessionDelegator* delegator, boost::shared_ptr<boost::asio::io_context> io,
                   uint32_t gameId, uint32_t mode);
    ~ControlSession() override;

    virtual void start(std::shared_ptr<AreaNodeVO> areaNodeVO);
    void stop() override;
    bool pause() override;
    bool resume(const std::string& text) override;
    bool isConnected() override { return m_state == kConnected; }

    uint32_t getMode() const { return m_mode; }
    uint32_t getGameId() const { return m_gameId; }

protected:
    static constexpr uint32_t kConnected = 3;

    uint32_t m_mode;
    uint32_t m_state = 1;
    uint32_t m_gameId;
    clientSessionDelegator* m_delegator;
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<AreaNodeVO> m_areaNodeVO;
};

// The hook mode's control session; same construction as ControlSession.
class HookControlSession : public ControlSession {
public:
    using ControlSession::ControlSession;
};

}  // namespace hxproxy
