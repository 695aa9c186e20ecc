// The control object of the "local" verdict: no relay and no login, only
// direct outputs to the flows' real destinations, and the DNS server that
// direct datagram outputs use. Everything runs on the engine's loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "engine/control/controlBase.h"
#include "engine/session/messagePost.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class clientSessionDelegator;

class LocalControlSession : public MessagePost, public ControlBase {
public:
    // `delegator` may be null: tun notices then go nowhere.
    LocalControlSession(boost::shared_ptr<boost::asio::io_context> io, clientSessionDelegator* delegator);
    ~LocalControlSession() override;
    // The engine client hands it the hub directly; as a control object it
    // refuses the hub, so the manager's hand-over is logged as a failure.
    using MessagePost::setIntermediary;

    // Nothing to end: the outputs belong to their flows, and the object
    // serves every game until its last reference goes.
    void stop() override {}
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    void updateHeartBeat() override {}
    void tunConnected(const BufferPtr& buffer) override;
    void setIs4G(bool is4G) override { m_is4G = is4G ? 1 : 0; }
    // Never connected, so "local" flows are not treated as tunnelled.
    bool isConnected() override { return false; }
    // Empty when the socket cannot be opened; the manager then falls back.
    std::shared_ptr<OutputTransportBase> createTcpTransport(EndPointAdapter dst,
                                                            EndPointAdapter src) override;
    std::shared_ptr<OutputTransportBase> createUdpTransport(EndPointAdapter dst,
                                                            EndPointAdapter src) override;
    // ICMP never leaves directly.
    std::shared_ptr<OutputTransportBase> createIcmpTransport(EndPointAdapter dst,
                                                             EndPointAdapter src) override;

    // Takes the local address and DNS servers of the client settings; the
    // public resolver when none is configured.
    void updateConfig();
    // Lets the engine's loop run again after its stop.
    void clearRunning();

    std::string getLocalAddress() const { return m_localAddress; }
    const std::vector<std::string>& getDnsServers() const { return m_addressList; }
    clientSessionDelegator* getDelegator() const { return m_delegator; }

private:
    std::string m_localAddress;
    std::vector<std::string> m_addressList;
    std::atomic<uint8_t> m_is4G{0};
    boost::shared_ptr<boost::asio::io_context> m_io;
    clientSessionDelegator* m_delegator;
};

}  // namespace hxproxy
