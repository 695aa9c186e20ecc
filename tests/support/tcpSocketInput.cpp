/*
 * Bridges a connected asio TCP socket to a Session as its input side. Reads fill a frame buffer
 * one async_read_some at a time. pump() hands the cached bytes to the session and reads again only
 * after all of them were taken, so the socket is not read faster than the output accepts. Bytes
 * given to send() are queued and written one async_write at a time, and each completion is
 * reported through notifyInputSent. Every handler captures shared_from_this, so the object lives
 * while an operation is pending; create() builds it in the shared_ptr that this needs.
 */
#include "tests/support/tcpSocketInput.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/session.h"

namespace hxtest {

std::shared_ptr<TcpSocketInput> TcpSocketInput::create(Socket socket, const std::string& outTag) {
    return std::shared_ptr<TcpSocketInput>(new TcpSocketInput(std::move(socket), outTag));
}

TcpSocketInput::TcpSocketInput(Socket socket, const std::string& outTag)
    : InputTransportBase(outTag), m_socket(std::move(socket)) {
    boost::system::error_code ignored;
    // Nagle's delay is turned off so small replies go out at once. A failure to set it is ignored.
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

void TcpSocketInput::start() {
    readMore();
}

void TcpSocketInput::readMore() {
    // One read at a time, none after end of stream, and none while bytes from the last read still
    // wait to be taken.
    if (isClosed() || m_reading || m_eof || cached()) return;
    // The output may still hold the last buffer (it kept it to write from):
    // then take a fresh one, else read into the same storage again.
    if (!m_buffer || m_buffer.use_count() != 1) {
        m_buffer = hxproxy::newFrameBuffer();
        // The fresh buffer's offset is remembered so that reuse below restores the same headroom.
        m_headroom = m_buffer->offset();
    } else {
        m_buffer->init_headroom(m_headroom);
    }
    m_reading = true;
    m_socket.async_read_some(boost::asio::buffer(m_buffer->data(), m_buffer->max_size()),
                             [self = shared_from_this()](const boost::system::error_code& error,
                                                         size_t bytes) { self->onRead(error, bytes); });
}

void TcpSocketInput::onRead(const boost::system::error_code& error, size_t bytes) {
    m_reading = false;
    if (error) {
        if (error == boost::asio::error::eof) {
            m_eof = true;
            // Size 0 empties the cache. With m_eof set, readMore never reads again.
            m_buffer->set_size(0);
            HXLOG_DEBUG("tcp socket input: end of stream after %zu bytes", m_bytesRead);
            return;
        }
        // operation_aborted comes from cancel or close, which already ended the flow on purpose.
        if (error != boost::asio::error::operation_aborted) fail("read", error);
        return;
    }
    m_buffer->set_size(bytes);
    m_bytesRead += bytes;
    pump();
}

size_t TcpSocketInput::uploadTcpMessage(const hxproxy::BufferPtr& buffer) {
    std::shared_ptr<hxproxy::Session> session = lockSession();
    // With no session left, the input closes and reports 0 bytes taken, which ends pump's loop.
    if (!session) {
        HXLOG_INFO("tcp socket input: session gone, %zu bytes dropped", buffer->size());
        close();
        return 0;
    }
    return session->sendToOutput(buffer, {});
}

void TcpSocketInput::pump() {
    // The output may report a finished write from inside its send; the
    // outer call then goes round once more instead of sending the same
    // bytes twice.
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    m_pumping = true;
    size_t taken = 0;
    do {
        m_pumpAgain = false;
        // Stops when the cache is empty or the input is closed.
        if (!cached() || isClosed()) break;
        // Held for the call: the buffer must outlive a session that stops.
        hxproxy::BufferPtr cache = m_buffer;
        taken = uploadTcpMessage(cache);
        if (taken >= cache->size()) {
            // Taken whole: the output owns these bytes now (it may even
            // hold the buffer), the cache is empty.
            if (cache.use_count() > 2)
                m_buffer.reset();
            else
                m_buffer->set_size(0);
        } else if (taken != 0) {
            // A partial take leaves the rest cached. For example, with 1000 bytes and 600 taken,
            // 400 wait for a later pump.
            cache->advance(taken);
        }
    } while (m_pumpAgain && taken != 0);
    m_pumping = false;
    // Reading resumes only when nothing is left cached.
    if (!cached()) readMore();
}

size_t TcpSocketInput::send(const hxproxy::BufferPtr& buffer,
                            const std::shared_ptr<hxproxy::sockaddr_union>&) {
    // Returns 0 when closed or given nothing, so nothing is queued.
    if (isClosed() || !buffer || buffer->size() == 0) return 0;
    m_writes.push_back(buffer);
    if (!m_writing) writeNext();
    // The whole size counts as accepted at once, although the write finishes later.
    return buffer->size();
}

void TcpSocketInput::writeNext() {
    if (m_writing || m_writes.empty() || isClosed()) return;
    m_writing = true;
    // The front buffer stays in the queue until onWritten, which keeps its bytes alive for the
    // write.
    const hxproxy::BufferPtr& front = m_writes.front();
    boost::asio::async_write(m_socket, boost::asio::buffer(front->c_data(), front->size()),
                             [self = shared_from_this()](const boost::system::error_code& error,
                                                         size_t bytes) { self->onWritten(error, bytes); });
}

void TcpSocketInput::onWritten(const boost::system::error_code& error, size_t bytes) {
    m_writing = false;
    // The queue is empty here when close() cleared it while a write was pending.
    if (m_writes.empty()) return;
    hxproxy::BufferPtr done = std::move(m_writes.front());
    m_writes.pop_front();
    if (error) {
        // After a failed write the queued buffers are dropped, because the stream can no longer be
        // written in order.
        m_writes.clear();
        if (error != boost::asio::error::operation_aborted) fail("write", error);
        return;
    }
    m_bytesWritten += bytes;
    if (std::shared_ptr<hxproxy::Session> session = lockSession())
        session->notifyInputSent(bytes, std::move(done));
    writeNext();
}

void TcpSocketInput::fail(const char* what, const boost::system::error_code& error) {
    HXLOG_INFO("tcp socket input: %s failed: %s", what, error.message().c_str());
    // A read or write failure stops the whole session, not only this side.
    if (std::shared_ptr<hxproxy::Session> session = lockSession()) session->stop();
}

void TcpSocketInput::shutdown() {
    markClosed();
    boost::system::error_code ignored;
    // Unlike close, the socket stays open here; only both directions are shut down.
    m_socket.shutdown(Socket::shutdown_both, ignored);
}

int TcpSocketInput::getNativeHandle() {
    return m_socket.is_open() ? static_cast<int>(m_socket.native_handle()) : -1;
}

void TcpSocketInput::close() {
    markClosed();
    m_writes.clear();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void TcpSocketInput::cancel() {
    boost::system::error_code ignored;
    // Pending operations complete with operation_aborted, which onRead and onWritten return on
    // without failing the session.
    m_socket.cancel(ignored);
}

}  // namespace hxtest
