/*
 * Carries datagrams between a local program and a session over one bound UDP socket. start()
 * begins a chain in which receiveMore posts one asynchronous receive, onReceived hands the
 * datagram to Session::sendUdpToOutput and calls receiveMore again, so at most one receive is
 * pending at a time. Replies from the session go out synchronously through send(), to the address
 * that sent the last datagram. shutdown() and close() mark the input closed and cancel or close
 * the socket, which ends the chain when the pending receive completes. Each handler holds a shared
 * pointer to the object, so it stays alive until that receive has finished.
 */
#include "tests/support/udpSocketInput.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/session.h"

namespace hxtest {

// The constructor is private, so make_shared cannot reach it. Shared ownership is required because
// receiveMore calls shared_from_this.
std::shared_ptr<UdpSocketInput> UdpSocketInput::create(Socket socket, const hxproxy::EndPointAdapter& remote,
                                                       const std::string& outTag) {
    return std::shared_ptr<UdpSocketInput>(new UdpSocketInput(std::move(socket), remote, outTag));
}

// One copy of `remote` is made here and reused for every datagram. Its endpoint type is kept in
// m_remoteTag so onReceived can restore it each time.
UdpSocketInput::UdpSocketInput(Socket socket, const hxproxy::EndPointAdapter& remote,
                               const std::string& outTag)
    : InputTransportBase(outTag),
      m_socket(std::move(socket)),
      m_remote(std::make_shared<hxproxy::EndPointAdapter>(remote)),
      m_remoteTag(remote.getEndPointType()) {}

void UdpSocketInput::start() {
    receiveMore();
}

void UdpSocketInput::receiveMore() {
    // Once the input is closed no new receive is posted, which ends the chain.
    if (isClosed()) return;
    // Reuse the storage unless an output kept the last datagram.
    if (!m_buffer || m_buffer.use_count() != 1) {
        m_buffer = hxproxy::newFrameBuffer();
        m_headroom = m_buffer->offset();
    } else {
        // A reused buffer is set back to the headroom that a fresh frame buffer had when it was
        // taken.
        m_buffer->init_headroom(m_headroom);
    }
    // The lambda captures `self`, which keeps the object alive while the receive is pending. The
    // receive fills the buffer from data() up to max_size().
    m_socket.async_receive_from(
        boost::asio::buffer(m_buffer->data(), m_buffer->max_size()), m_from,
        [self = shared_from_this()](const boost::system::error_code& error, size_t bytes) {
            self->onReceived(error, bytes);
        });
}

void UdpSocketInput::onReceived(const boost::system::error_code& error, size_t bytes) {
    if (error) {
        // Cancelling or closing the socket completes the pending receive with operation_aborted.
        // That is an expected end, so it is neither logged nor does it stop the session.
        if (error == boost::asio::error::operation_aborted || isClosed()) return;
        HXLOG_INFO("udp socket input: receive failed: %s", error.message().c_str());
        if (std::shared_ptr<hxproxy::Session> session = lockSession()) session->stop();
        return;
    }
    ++m_received;
    // m_from is overwritten by the next receive. Copying it into m_sender fixes the reply target
    // at the program that sent last.
    m_sender = m_from;
    m_haveSender = true;
    m_buffer->set_size(bytes);
    std::shared_ptr<hxproxy::Session> session = lockSession();
    // Without a session the datagram is dropped and receiveMore is not called, so receiving stops
    // here.
    if (!session) {
        HXLOG_INFO("udp socket input: session gone, datagram of %zu bytes dropped", bytes);
        return;
    }
    m_remote->setEndPointType(m_remoteTag);
    session->sendUdpToOutput(m_buffer, m_remote);
    // The next receive is posted only after the hand-off. If the output still holds m_buffer,
    // receiveMore takes a fresh buffer.
    receiveMore();
}

size_t UdpSocketInput::uploadUdpMessage(const hxproxy::BufferPtr& buffer,
                                        const std::shared_ptr<hxproxy::EndPointAdapter>& remote) {
    std::shared_ptr<hxproxy::Session> session = lockSession();
    // Returns 0 when the session is already gone.
    return session ? session->sendToOutput(buffer, remote) : 0;
}

size_t UdpSocketInput::send(const hxproxy::BufferPtr& buffer,
                            const std::shared_ptr<hxproxy::sockaddr_union>&) {
    // Returns 0 until a datagram has arrived, because before then there is no sender to reply to.
    if (isClosed() || !m_haveSender || !buffer) return 0;
    boost::system::error_code error;
    const size_t sent =
        m_socket.send_to(boost::asio::buffer(buffer->c_data(), buffer->size()), m_sender, 0, error);
    if (error) {
        HXLOG_DEBUG("udp socket input: send failed: %s", error.message().c_str());
        return 0;
    }
    ++m_sent;
    return sent;
}

void UdpSocketInput::shutdown() {
    markClosed();
    boost::system::error_code ignored;
    // Only cancels and does not close. The pending receive ends with operation_aborted, and the
    // chain stops on the closed mark.
    m_socket.cancel(ignored);
}

int UdpSocketInput::getNativeHandle() {
    // Returns -1 once the socket has been closed.
    return m_socket.is_open() ? static_cast<int>(m_socket.native_handle()) : -1;
}

void UdpSocketInput::close() {
    markClosed();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void UdpSocketInput::cancel() {
    boost::system::error_code ignored;
    m_socket.cancel(ignored);
}

}  // namespace hxtest
