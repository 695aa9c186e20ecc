// The VPN mode's control object. So far only its construction and start are
// here; the VPN login and packet path come with their issue.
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

class VpnControlManager : public MessagePost,
                          public ControlBase,
                          public std::enable_shared_from_this<VpnControlManager> {
public:
    VpnControlManager(clientSessionDelegator* delegator, boost::shared_ptr<boost::asio::io_context> io,
                      uint32_t mode, uint32_t gameId);

    virtual void start(std::shared_ptr<AreaNodeVO> serverNode);
    void stop() override { m_started = false; }
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    bool isConnected() override { return false; }

    uint32_t getMode() const { return m_mode; }

private:
    clientSessionDelegator* m_delegator;
    boost::shared_ptr<boost::asio::io_context> m_io;
    uint32_t m_mode;
    uint32_t m_gameId;
    std::shared_ptr<AreaNodeVO> m_serverNode;
    bool m_started = false;
};

}  // namespace hxproxy
