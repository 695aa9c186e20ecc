// Output of a datagram flow carried inside one verified TLS 1.2 connection to
// the relay's port 443, for when the node offers no UDP data port (or DNS
// must not travel as plain UDP). The connection opens with the session
// header (no destination; it travels in every datagram), and from then on
// every datagram, the relay's replies included, is a record: a 2-byte
// big-endian length, the data header and the payload. Records arrive whole
// and in order, so there is no fragmentation, sequencing or resend.
//
// One write and one read are in flight at most: send refuses (0) while a
// datagram is being written and tells the input through
// Session::notifyOutputConnected when it may offer the next.
//
// Create shared, then init() on the session's loop; everything runs there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/sockaddrUnion.h"
#include "engine/session/handshake.h"
#include "engine/session/outputTransportBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class OptionInfo;
class RateLimiterHandler;

class TunnelTLSOverUdp : public OutputTransportBase, public std::enable_shared_from_this<TunnelTLSOverUdp> {
public:
    static constexpr size_t kLengthPrefix = 2;

    // `token` holds the relay token's first four bytes as received, the
    // first 12 bytes of `tokenBytes` the further ones (zero-filled when
    // shorter); `dnsMasqPort` is the relay's DNS masquerade port, 0 for none.
    TunnelTLSOverUdp(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                     BufferPtr tokenBytes, uint16_t dnsMasqPort);
    // The socket goes before the rest of the transport.
    ~TunnelTLSOverUdp() override;

    // Creates the TLS stream and starts connecting to `relay` (TCP, then the
    // handshake with the certificate checked against the trust anchor and
    // the server name). Open and bind failures throw
    // boost::system::system_error. A connect that stalls ends with the
    // session's idle deadline.
    void init(boost::asio::io_context& io, const Handshake::Endpoint& relay);
    // A rate limiter for a tunnel-type flow; refused datagrams are dropped in
    // either direction, never retried.
    void enableRateLimit(boost::asio::io_context& io);

    // One datagram to `remote`, or to the flow's destination when empty. The
    // record is framed in the buffer's head room and the buffer held until
    // written; returns the record's size, 0 when refused (no socket, not
    // established, a write in flight, the rate limit).
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    size_t recv(const BufferPtr& buffer) override;
    void asyncSend(BufferPtr buffer, IoHandler handler) override;
    void asyncRecv(BufferPtr buffer, IoHandler handler) override;
    // Reads into `buffer`'s free space as the continuation of the current
    // record; the record loop itself starts with readLength.
    void asyncReadMessage(BufferPtr buffer) override;
    void onInputSent(size_t, BufferPtr) override {}
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    // Shuts the stream down (close-notify) and lets go of it.
    void cancel() override;
    // Closes the stream; the object stays until destruction.
    void close() override;
    // Stops the flow's session, as a failed stream does.
    void onLoginReplaced() override;
    int getNativeHandle() override;
    std::string toString() override { return "tls:"; }
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    // The session header, written once with the stream's blocking write;
    // throws boost::system::system_error.
    virtual void sendConnectRequest();
    // Frames `buffer` for `remote` (or the flow's destination) and starts
    // its write; throws BufferException "buffer_headroom" when the head room
    // is short.
    virtual size_t sendDatagram(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote);

    void onConnect(const boost::system::error_code& error);
    void readLength();
    void onLength(const BufferPtr& buffer, const boost::system::error_code& error, size_t bytes);
    void onPayload(BufferPtr buffer, const boost::system::error_code& error, size_t bytes);
    // The receive checks of the data header: strips it from `datagram` and
    // fills `source`; false when the datagram is dropped.
    bool parseDatagram(const BufferPtr& datagram, sockaddr_union& source);
    size_t sendMsg(const BufferPtr& buffer);
    void onSent(const boost::system::error_code& error, size_t written);
    void stopSession();

    bool isEstablished() const { return m_established.load(); }
    bool isSendIdle() const { return m_sendIdle.load(); }
    uint16_t getDnsMasqPort() const { return m_dnsMasqPort; }
    // The session header as sendConnectRequest writes it; the ICMP variant
    // ends in an empty option 6.
    std::vector<uint8_t> buildConnectRequest(bool icmp = false) const;

protected:
    // The stream's set-up and connect once it exists; tests hand in a
    // stream of their own here.
    void connectOver(std::shared_ptr<Handshake> socket, const Handshake::Endpoint& relay);
    // Puts the data header for `address`:`port` (4 or 16 bytes, network
    // order) and the length prefix into the head room, starts the write
    // and gives the caller its buffer back as it was; returns the record's
    // size, 0 for a record too long for its prefix.
    size_t writeRecord(const BufferPtr& buffer, bool ipv6, const uint8_t* address, uint16_t port,
                       size_t prefixed);

    std::shared_ptr<Handshake> m_socket;
    std::atomic<bool> m_established{false};
    std::atomic<bool> m_sendIdle{true};
    uint16_t m_dnsMasqPort = 0;

private:
    void deliver(BufferPtr& record);

    BufferPtr m_lengthBuffer;
    size_t m_lengthRead = 0;
    // Bytes of the current record still expected; 0 between records.
    uint32_t m_remaining = 0;
    bool m_reading = false;
    std::shared_ptr<RateLimiterHandler> m_rateLimiter;
    // The record being written and how much of it is left; held so the
    // memory stays valid until the write completes.
    BufferPtr m_writing;
    const uint8_t* m_writeNext = nullptr;
    size_t m_writeLeft = 0;
    size_t m_writeTotal = 0;
    // The source handed with each delivery, reused while nobody keeps it.
    std::shared_ptr<sockaddr_union> m_peer;
};

}  // namespace hxproxy
