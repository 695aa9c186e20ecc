// Output of a "local" datagram flow: one unconnected UDP socket that sends
// each datagram to the endpoint the session names and hands every reply,
// with its real sender, back to the session. Bound to the machine's own
// address and uplink so that it leaves beside the tun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/session/outputTransportBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class LocalUdp : public OutputTransportBase, public std::enable_shared_from_this<LocalUdp> {
public:
    // Create shared, then init.
    explicit LocalUdp(const EndPointAdapter& remote);
    ~LocalUdp() override;

    // Sends one datagram to `remote`, or to the flow's destination when it
    // is empty. In the DNS-redirecting modes a datagram to port 53 goes to
    // the DNS server instead (`remote`'s address is changed to it).
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    size_t recv(const BufferPtr& buffer) override;
    // Sends the buffer's content to the flow's destination.
    void asyncSend(BufferPtr buffer, IoHandler handler) override;
    void asyncRecv(BufferPtr buffer, IoHandler handler) override;
    void asyncReadMessage(BufferPtr buffer) override;
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override;
    void close() override;
    int getNativeHandle() override;
    std::string toString() override;
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    // Opens the socket for the destination's family, offers it to the
    // game's socket hook, binds it (the local bind address for IPv4 when
    // set, else the wildcard of the family, port 0) and to the uplink, and
    // starts reading. `dnsServer` may be empty. Open and bind failures
    // throw boost::system::system_error.
    void init(boost::asio::io_context& io, const EndPointAdapter& remote, const std::string& dnsServer);

private:
    struct Socket;

    void startReceive(BufferPtr buffer);
    void onReadable(const boost::system::error_code& error, BufferPtr buffer);
    // One datagram off the socket into `buffer` (replaced by a larger one
    // when the datagram does not fit); false when none was waiting.
    bool receiveDatagram(BufferPtr& buffer, sockaddr_union& sender, boost::system::error_code& error);
    bool redirectsDns() const;

    std::shared_ptr<Socket> m_socket;
    std::string m_dnsServer;
};

}  // namespace hxproxy
