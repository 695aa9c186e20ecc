// The local side of a session that carries one DNS query of the engine's
// own through the tunnel: the owner uploads the query through the session's
// datagram path and receives the answer in a callback. Queries the output
// cannot take yet (still connecting) wait in order and leave on connect.
//
// Create shared; every call runs on the session's event loop.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/session/inputTransportBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class DnsUdp : public InputTransportBase {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    // Takes over a reference to each answer that comes back (never empty).
    using ReplyCallback = std::function<void(BufferPtr)>;

    // Queries waiting for the output beyond this are dropped.
    static constexpr size_t kMaxCachedMessages = 16;

    DnsUdp(IoContextPtr io, const ReplyCallback& callback);
    ~DnsUdp() override;

    // An answer from the tunnel: handed to the callback. Returns 0.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    // Streams are not carried: returns 0.
    size_t uploadTcpMessage(const BufferPtr& buffer) override;
    // Sends the query through the session, or keeps it (a handle to
    // `buffer`) when the session takes nothing yet. Returns the byte count
    // the session reported for the last send tried, 0 when only cached or
    // dropped. A count larger than a cached message throws the buffer
    // error buffer_overflow.
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    // No socket and no close behaviour of its own.
    void shutdown() override;
    int getNativeHandle() override;
    void close() override;
    void cancel() override;
    std::string getName() override;
    // Sends the cached queries, oldest first, until one is not taken.
    void onOutputConnected() override;
    void onOutputSent(size_t bytes, const BufferPtr& buffer) override;

    size_t cachedMessages() const { return m_sendCache.size(); }

private:
    struct CachedMessage {
        BufferPtr buffer;
        std::shared_ptr<EndPointAdapter> remote;
    };

    // Sends from the oldest entry, keeping a partly taken one; returns the
    // last count.
    size_t flushCache(Session& session);

    IoContextPtr m_io;
    ReplyCallback m_callback;
    std::deque<CachedMessage> m_sendCache;
};

}  // namespace hxproxy
