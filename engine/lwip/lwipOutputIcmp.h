// The far side of an ICMP flow on the shared lwIP interface: one raw ICMP pcb
// bound to the interface's address and connected to the flow's destination
// sends the session's ICMP messages there and hands back every ICMP message
// that comes from it (without its IP header), whatever its identifier.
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
struct raw_pcb;
struct ip_addr;

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class lwipOutputIcmp : public OutputTransportBase, public std::enable_shared_from_this<lwipOutputIcmp> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;

    // Binds at once to `netif` and connects to the remote, which must be
    // IPv4; without a pcb the output stays uninitialised and refuses every
    // send.
    lwipOutputIcmp(IoContextPtr io, const EndPointAdapter& remote, struct netif* netif);
    ~lwipOutputIcmp() override;

    // One ICMP message (no IP header) to the flow's destination. Returns the
    // buffer's size, 0 when nothing was sent.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    // Hands a message to the session; 0.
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

    static uint8_t recvCallback(void* arg, struct raw_pcb* pcb, struct pbuf* p, const struct ip_addr* addr);

private:
    bool netifBind(struct netif* netif);
    uint8_t onReceive(struct raw_pcb* pcb, struct pbuf* p, const struct ip_addr* addr);
    void deliver(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer);

    IoContextPtr m_ioContext;
    std::atomic<bool> m_isInitialized{false};
    struct raw_pcb* m_rawPcb = nullptr;
    // lwIP still walks its list after a raw callback: a pcb closed from
    // inside one is removed from the event loop.
    bool m_inReceive = false;
    std::shared_ptr<sockaddr_union> m_peer;
};

}  // namespace hxproxy
