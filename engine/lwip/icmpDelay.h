// The output of an ICMP flow whose destination the camouflage ruler gives a
// delay: it sends nothing to the network, but turns each echo request into
// its reply and hands that back to the flow's input after the delay. Every
// request re-arms the one timer, so only a request followed by a quiet
// period of the delay is answered. Runs on the engine's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/session/outputTransportBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;

class IcmpDelay : public OutputTransportBase, public std::enable_shared_from_this<IcmpDelay> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;

    IcmpDelay(IoContextPtr io, std::shared_ptr<EndPointAdapter> source,
              std::shared_ptr<EndPointAdapter> destination);
    ~IcmpDelay() override;

    // One ICMP message (no IP header): an echo request becomes its reply in
    // place and is scheduled; its size, or 0 when nothing is scheduled for
    // the address, the delay or the kind of message.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    size_t recv(const BufferPtr&) override { return 0; }
    void asyncSend(BufferPtr, IoHandler) override {}
    void asyncRecv(BufferPtr, IoHandler) override {}
    void asyncReadMessage(BufferPtr) override {}
    void onInputSent(size_t, BufferPtr) override {}
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    // Stops the timer for good: a waiting reply is dropped.
    void cancel() override;
    void close() override;
    // The destination's IPv4 address (host order): the flow's key, shared by
    // every flow to the same destination.
    int getNativeHandle() override;
    std::string toString() override;
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    // An echo request turned into its reply: type 0 and the checksum
    // adjusted for it. False, with the message untouched, for anything else.
    static bool makeEchoReply(uint8_t* message, size_t length);

private:
    void onReplyTimer(const std::shared_ptr<Session>& session, const BufferPtr& reply);
    void stopTimer();

    IoContextPtr m_io;
    std::shared_ptr<AsioTimer> m_replyTimer;
    uint32_t m_dstIpv4 = 0;
    std::shared_ptr<EndPointAdapter> m_srcEndPoint;
    std::shared_ptr<EndPointAdapter> m_dstEndPoint;
};

}  // namespace hxproxy
