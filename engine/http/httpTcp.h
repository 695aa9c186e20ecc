// One connection that the HTTP-filter service opened back to the engine's
// upstream port for a flow it hands over. The service starts it with a
// 52-byte header (the action text, then the address and port of the
// engine's end of the diverted flow), accumulated across reads; the creator
// decides once whether to take the flow, and from then on the connection
// moves bytes as an RPC connection does. The action already types the flow,
// so there is no first-payload classification: bytes reach the session in
// the order they came.
//
// Everything runs on the event loop of the socket. Create it shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/rpc/rpcTcp.h"

namespace hxproxy {

class HttpTcp : public RpcTcp {
public:
    // (destination, this connection's peer port, game id, flag, action);
    // true takes the flow.
    using HttpConnectCallback =
        std::function<bool(const std::shared_ptr<TcpEndpoint>& destination, uint16_t peerPort,
                           uint32_t gameId, uint8_t flag, const std::string& action)>;
    // The connection ended without a usable header: (peer port, itself).
    using DroppedCallback =
        std::function<void(uint16_t peerPort, const std::shared_ptr<HttpTcp>& connection)>;

    static constexpr size_t kHeaderSize = 52;
    static constexpr size_t kActionSize = 32;
    // Five seconds of engine ticks for the whole header.
    static constexpr int64_t kHeaderTimeoutTicks = 5 * 1024;

    struct Header {
        std::string action;
        uint32_t address = 0;  // host order
        uint16_t port = 0;
    };
    // False when the action field has no terminating zero byte.
    static bool parseHeader(const uint8_t* data, size_t size, Header& out);

    HttpTcp();
    ~HttpTcp() override;

    using RpcTcp::initial;
    // Takes the accepted socket and starts reading the header. Throws
    // boost::system::system_error when the peer cannot be read.
    void initial(std::shared_ptr<Socket> socket, HttpConnectCallback callback, DroppedCallback dropped = {});
    // The socket's descriptor, -1 once closed.
    virtual int getSocketFd();

protected:
    size_t headerSize() const override { return kHeaderSize; }
    void rpcBindRequestProcess(const uint8_t* header, const BufferPtr& rest) override;

private:
    void onHeaderTimeout(const boost::system::error_code& error);
    void drop();

    HttpConnectCallback m_httpConnectCallback;
    DroppedCallback m_droppedCallback;
    std::shared_ptr<AsioTimer> m_headerTimer;
    int m_fd = -1;
};

}  // namespace hxproxy
