/*
 * Writes buffers to the local TCP peer one at a time, in order: queueForClient appends and starts
 * the chain when idle, asyncSendMsgToClient writes the front whole with async_write, and onSent
 * pops it, writes the next or ends the chain, then hands the finished buffer to the session
 * through notifyInputSent. On error the whole queue is dropped and the subclass decides how the
 * flow ends.
 */
#include "engine/session/tcpInputBase.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include <utility>

#include "engine/log/nuvixLog.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace asio = boost::asio;

TcpInputBase::TcpInputBase(std::string outTag) : InputTransportBase(std::move(outTag)) {}

size_t TcpInputBase::queueForClient(const BufferPtr& buffer) {
    m_sendQueue.push_back(buffer);
    if (!m_sending) asyncSendMsgToClient();
    return buffer->size();
}

void TcpInputBase::asyncSendMsgToClient() {
    if (m_sendQueue.empty()) return;
    Socket* socket = clientSocket();
    // Without a socket every waiting buffer is dropped.
    if (!socket) {
        logSendWithoutSocket();
        m_sendQueue.clear();
        return;
    }
    m_sending = true;
    const BufferPtr& front = m_sendQueue.front();
    asio::async_write(*socket, asio::buffer(front->c_data(), front->size()),
                      [self = selfWhileWriting()](const boost::system::error_code& error, size_t bytes) {
                          self->onSent(error, bytes);
                      });
}

void TcpInputBase::onSent(const boost::system::error_code& error, size_t bytes) {
    m_sending = false;
    if (m_sendQueue.empty()) return;
    if (error) {
        m_sendQueue.clear();
        onSendChainEnded();
        // An abort after this connection closed is its own doing and ends quietly.
        if (error == asio::error::operation_aborted && isClosed()) return;
        HXLOG_DEBUG("%s async send message failed, error code:%d, message:%s, %p", sendLogName(),
                    error.value(), error.message().c_str(), static_cast<void*>(this));
        onSendFailed();
        return;
    }
    BufferPtr done = std::move(m_sendQueue.front());
    m_sendQueue.pop_front();
    if (!m_sendQueue.empty()) {
        // The next write starts before the session hears of this one.
        asyncSendMsgToClient();
    } else {
        onSendChainEnded();
    }
    // async_write completes only once the whole buffer went, so bytes equals its size.
    if (std::shared_ptr<Session> session = lockSession()) session->notifyInputSent(bytes, std::move(done));
}

}  // namespace hxproxy
