// Delay and loss to a control session's relay node, through the tunnel and
// directly, reported to the front as "ADDITIONAL_NODE_UPLOAD".
//
// For now only its life is here: it keeps what its owner gives it and sends
// no probe and reports nothing.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/flow/messagePost.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class clientSessionDelegator;

class SessionPingProxyManager : public MessagePost {
public:
    // `port` is the first ping port: 9995 for control sessions, 9950 for hop sessions.
    SessionPingProxyManager(clientSessionDelegator* delegate, boost::shared_ptr<boost::asio::io_context> io,
                            uint32_t gameId, uint16_t port);
    ~SessionPingProxyManager() override;

    // On a new manager or after stopPing; `port` is accepted and unused.
    void start(const std::string& address, uint16_t port);
    void stopPing();
    void stop();
    // The mobile-network flag of lines built from now on.
    void setLineFlag(uint8_t flag) { m_lineFlag = flag; }

    const std::string& getAddress() const { return m_address; }
    uint16_t getPort() const { return m_port; }
    uint8_t getLineFlag() const { return m_lineFlag; }
    bool isRunning() const { return m_running; }

private:
    clientSessionDelegator* m_delegate;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    std::string m_address;
    uint16_t m_port;
    uint8_t m_lineFlag = 0;
    uint32_t m_gameId;
    bool m_running = false;
};

}  // namespace hxproxy
