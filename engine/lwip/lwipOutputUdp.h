// The far side of a datagram flow on the shared lwIP interface: one UDP pcb
// bound to the interface's address sends each datagram to the endpoint the
// session names and hands every datagram it receives, with its sender, back
// to the session. No connection, no flow control.
//
// Created shared; everything runs on the stack's event loop. lwIP's receive
// callback finds the output through the stack's client registry by pcb
// address; the pcb goes with the output (close or destructor), so the entry
// does not own it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/common/sockaddrUnion.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/outputTransportBase.h"

struct netif;
struct pbuf;
struct udp_pcb;
struct ip_addr;

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class lwipOutputUdp : public OutputTransportBase, public std::enable_shared_from_this<lwipOutputUdp> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;

    // Binds at once to `netif`'s address and `local`'s port (0: any). The
    // remote must be IPv4; without a pcb the output stays uninitialised and
    // refuses every send.
    lwipOutputUdp(IoContextPtr io, const EndPointAdapter& remote, const EndPointAdapter& local,
                  struct netif* netif);
    ~lwipOutputUdp() override;

    // One datagram to `remote`, or to the flow's destination when it is
    // empty. Returns the buffer's size, 0 when nothing was sent.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    // Hands a datagram from the flow's destination to the session; 0.
    size_t recv(const BufferPtr& buffer) override;
    void asyncSend(BufferPtr, IoHandler) override {}
    void asyncRecv(BufferPtr, IoHandler) override {}
    void asyncReadMessage(BufferPtr) override {}
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override { close(); }
    // Removes the pcb; idempotent.
    void close() override;
    int getNativeHandle() override { return -1; }
    std::string toString() override;
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    bool isInitialized() const { return m_isInitialized.load(); }

    static void recvCallback(void* arg, struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* addr,
                             uint16_t port);

private:
    bool netifBind(struct netif* netif);
    void onReceive(struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* addr, uint16_t port);
    void deliver(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer);

    IoContextPtr m_ioContext;
    EndPointAdapter m_localEndPoint;
    std::atomic<bool> m_isInitialized{false};
    struct udp_pcb* m_udpPcb = nullptr;
    // Reused for every datagram while the session keeps no copy.
    std::shared_ptr<sockaddr_union> m_peer;
};

}  // namespace hxproxy
