// The write half of an input whose local peer is a TCP connection: buffers
// from the output are written to the peer whole and in order, one write in
// flight, and each is handed back with Session::notifyInputSent once it went.
//
// The subclass owns the socket and the ending; it tells how a failed write
// ends the flow and what happens when the chain runs out. A write in flight
// keeps the connection alive (selfWhileWriting). Runs on the socket's loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/session/inputTransportBase.h"

namespace hxproxy {

class TcpInputBase : public InputTransportBase {
public:
    using Socket = boost::asio::ip::tcp::socket;

protected:
    explicit TcpInputBase(std::string outTag);

    // Puts `buffer` (non-empty) behind those waiting and starts the chain
    // when idle; returns its size.
    size_t queueForClient(const BufferPtr& buffer);
    void asyncSendMsgToClient();
    void clearSendQueue() { m_sendQueue.clear(); }
    bool isSending() const { return m_sending; }

    // The socket the chain writes to; null once dropped.
    virtual Socket* clientSocket() = 0;
    // Holds this connection until the write completes.
    virtual std::shared_ptr<TcpInputBase> selfWhileWriting() = 0;
    // Logs that a write found no socket (each kind has its own line).
    virtual void logSendWithoutSocket() = 0;
    // Prefix of the failed-write log line.
    virtual const char* sendLogName() const = 0;
    // A write failed other than by this connection closing.
    virtual void onSendFailed() = 0;
    // Nothing is left to write: the queue was written out or dropped on an
    // error.
    virtual void onSendChainEnded() {}

private:
    void onSent(const boost::system::error_code& error, size_t bytes);

    // Buffers from the output, written in order; the front is in flight.
    std::deque<BufferPtr> m_sendQueue;
    bool m_sending = false;
};

}  // namespace hxproxy
