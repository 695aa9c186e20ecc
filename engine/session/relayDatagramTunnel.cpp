/*
 * Runs the shared half of a datagram tunnel to a relay over one connected UDP socket. connectRelay
 * opens and connects the socket; announce then sends the session header, starts the read loop and
 * arms a timer that resends the header until m_accepted is set. The read loop waits for
 * readability, drains up to kReadsPerWake datagrams and sends each through onDatagram to the
 * session reply handler, to KCP or to the subclass's deliverData. Each loop belongs to one socket
 * and one m_readLoop value, so restart and switchBasicFlow retire old loops by bumping the counter
 * or replacing the socket. Outgoing payloads go through KCP when it is on; otherwise they are
 * fragmented at m_mtu and written by the subclass's syncSend.
 */
#include "engine/session/relayDatagramTunnel.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/flow/optionInfo.h"
#include "engine/kcp/kcpUdpClient.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/relayDatagramSocket.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::udp;
using TD = TunnelDatagram;

namespace {

// Datagrams taken off the socket per wake-up before the loop runs others.
constexpr int kReadsPerWake = 64;

}  // namespace

// The options are copied into a byte vector for the base. m_wording is held by reference, so the
// Wording passed in must outlive the tunnel.
RelayDatagramTunnel::RelayDatagramTunnel(const OptionInfo& options, const EndPointAdapter& remote,
                                         uint32_t token, BufferPtr tokenBytes, const Wording& wording)
    : OutputTransportBase(remote, std::vector<uint8_t>(options.data(), options.data() + options.size()),
                          token, std::move(tokenBytes)),
      m_wording(wording) {
    // tokenBytes was moved into the base, so the token is derived from the base's members once
    // they are set.
    m_relayToken = relayTokenOf(m_token, m_tokenBytes);
}

RelayDatagramTunnel::~RelayDatagramTunnel() = default;

void RelayDatagramTunnel::openSocket(asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay) {
    // is4g is read from m_remoteEndpoint, so a switchBasicFlow that set it first gets the new path
    // from the new socket's hook. Socket errors throw.
    m_socket = RelayDatagramSocket::open(io, relay, m_gameId, m_remoteEndpoint.getIs4g(), m_wording.name,
                                         m_wording.owner);
}

void RelayDatagramTunnel::connectRelay(asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay) {
    // Stored first, because announce builds the resend timer on this loop.
    m_io = &io;
    openSocket(io, relay);
    // A synchronous connect that fails throws here, before any header is sent.
    m_socket->socket->connect(relay);
    announce();
}

void RelayDatagramTunnel::announce() {
    m_open = true;
    // A fresh timer each time; any earlier one must already be stopped, as restart does before
    // calling this.
    m_resendTimer = std::make_shared<AsioTimer>(*m_io);
    sendSessionHeader();
    // The empty buffer is allocated by prepareTunnelReadBuffer inside asyncReadMessage.
    asyncReadMessage({});
    startResendTimer();
}

void RelayDatagramTunnel::restart() {
    // A closed transport has no socket, so restart does nothing after close.
    if (!m_socket || !m_io) return;
    stopResendTimer();
    dropKcp();
    m_accepted = false;
    m_sessionId.reset();
    m_packetCounter = 0;
    {
        // Taken because takePayload fills the same table under this mutex.
        std::lock_guard<std::mutex> lock(m_fragmentMutex);
        m_reassembly.clear();
    }
    // The old read loop ends, its pending wait aborted.
    ++m_readLoop;
    boost::system::error_code ignored;
    // The pending async_wait completes aborted; its handler sees an old loop value and returns, so
    // only the loop announce starts keeps reading. The error is ignored so a socket that is
    // already cancelled still restarts.
    m_socket->socket->cancel(ignored);
    announce();
}

void RelayDatagramTunnel::startResendTimer() {
    if (!m_resendTimer) return;
    // The handler holds the tunnel alive until the wait ends; stopResendTimer ends it.
    m_resendTimer->async_wait(
        TimeType(kHeaderResendTicks),
        [self = shared_from_this()](const boost::system::error_code& error) { self->onResendTimer(error); });
}

void RelayDatagramTunnel::onResendTimer(const boost::system::error_code& error) {
    // Resending stops once the relay accepted the flow, or once the timer or socket has been
    // dropped even if the wait completed normally.
    if (error == asio::error::operation_aborted || m_accepted || !m_resendTimer || !m_socket) return;
    sendSessionHeader();
    startResendTimer();
}

void RelayDatagramTunnel::stopResendTimer() {
    if (!m_resendTimer) return;
    m_resendTimer->setStopped(true);
    m_resendTimer->cancel();
    // Resetting the pointer makes a handler that already fired see no timer and not rearm.
    m_resendTimer.reset();
}

size_t RelayDatagramTunnel::sendOrLose(const BufferPtr& buffer,
                                       const std::shared_ptr<EndPointAdapter>& remote) {
    try {
        return framedSend(buffer, remote);
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("send %s msg failed, message:%s", m_wording.name, e.what());
        // A write error ends the session unless the flow is on the closed list; either way the
        // caller gets 0.
        if (!m_closedList) sessionLost(false);
        return 0;
    }
}

size_t RelayDatagramTunnel::sendFramed(const BufferPtr& buffer, const TD::DataAddress& to, size_t prefix) {
    if (m_kcpFlag && m_kcp) {
        // KCP path: a data header with zeroed fields goes in front and the whole buffer becomes
        // one KCP message.
        const size_t header = TD::dataHeaderSize(to.ipv6);
        TD::writeDataHeader(to, 0, 0, 0, buffer->prepend_alloc(header));
        const size_t result = m_kcp->send(buffer, 0);
        // Leaves the buffer at the payload alone. For a prefix of 5 and a header of h bytes, the
        // buffer advances h + 5.
        buffer->advance(header + prefix);
        return result;
    }
    // One pointer of state keeps the callback inside std::function's own
    // storage: no allocation per send.
    struct Progress {
        RelayDatagramTunnel* self;
        size_t written = 0;
        bool failed = false;
    } progress{this};
    try {
        TD::sendPayloadInPlace(
            buffer, to, m_mtu, m_packetCounter, m_fragmentScratch,
            [p = &progress](BufferPtr& datagram) {
                // After the first datagram that wrote nothing, the remaining fragments are
                // skipped.
                if (p->failed) return;
                const size_t n = p->self->syncSend(datagram);
                if (n == 0) p->failed = true;
                p->written += n;
            },
            prefix);
    } catch (...) {
        // The transport's prefix is removed even when sending throws, so the caller's buffer never
        // keeps it.
        if (prefix) buffer->advance(prefix);
        throw;
    }
    if (prefix) buffer->advance(prefix);
    // Any failed fragment makes the whole send report 0. For fragments writing 500, then 0, with a
    // third skipped, the result is 0, not 500.
    return progress.failed ? 0 : progress.written;
}

size_t RelayDatagramTunnel::recv(const BufferPtr& buffer) {
    if (!m_socket) {
        HXLOG_TRACE("recv %smessage failed, udp socket is null", m_wording.nullKind);
        return 0;
    }
    boost::system::error_code error;
    const size_t bytes =
        m_socket->socket->receive(asio::mutable_buffer(buffer->data(), buffer->max_size()), 0, error);
    if (error) {
        HXLOG_ERROR("recv %s msg failed, message:%s", m_wording.name, error.message().c_str());
        return 0;
    }
    buffer->set_size(bytes);
    return bytes;
}

void RelayDatagramTunnel::asyncSend(BufferPtr buffer, IoHandler handler) {
    if (!m_socket) {
        HXLOG_TRACE("async send %smessage failed, udp socket is null", m_wording.nullKind);
        // With no socket the handler is never called.
        return;
    }
    // The tunnel is kept alive until the operation completes.
    m_socket->asyncSend(std::move(buffer), std::move(handler), shared_from_this());
}

void RelayDatagramTunnel::asyncRecv(BufferPtr buffer, IoHandler handler) {
    if (!m_socket) {
        HXLOG_TRACE("async recv %smessage failed, udp socket is null", m_wording.nullKind);
        return;
    }
    m_socket->asyncRecv(std::move(buffer), std::move(handler), shared_from_this());
}

void RelayDatagramTunnel::asyncReadMessage(BufferPtr buffer) {
    // The buffer is prepared even when there is no socket to read from.
    prepareTunnelReadBuffer(buffer, m_mtu);
    if (!m_socket) return;
    startRead(m_socket, std::move(buffer));
}

void RelayDatagramTunnel::startRead(const std::shared_ptr<RelayDatagramSocket>& socket, BufferPtr buffer) {
    // Waits, then reads with recvmsg, which tells a cut datagram apart.
    socket->socket->async_wait(udp::socket::wait_read,
                               [self = shared_from_this(), socket, loop = m_readLoop,
                                buffer = std::move(buffer)](const boost::system::error_code& error) mutable {
                                   self->onReadable(socket, loop, error, std::move(buffer));
                               });
}

void RelayDatagramTunnel::onReadable(const std::shared_ptr<RelayDatagramSocket>& socket, uint32_t loop,
                                     const boost::system::error_code& waitError, BufferPtr buffer) {
    // A socket replaced by switchBasicFlow or closed, or a loop restart()
    // replaced: it ends here.
    const auto current = [&] { return socket == m_socket && loop == m_readLoop; };
    if (!current()) return;
    boost::system::error_code error = waitError;
    // Capping the reads lets other work on the loop run between bursts. current() is checked
    // before each read, because onDatagram can close, restart or switch the flow.
    for (int reads = 0; !error && reads < kReadsPerWake && current(); ++reads) {
        prepareTunnelReadBuffer(buffer, m_mtu);
        const RelayDatagramSocket::Read read = socket->readOne(buffer, error);
        if (read == RelayDatagramSocket::Read::failed) break;
        // A truncated datagram still counts towards the cap.
        if (read == RelayDatagramSocket::Read::truncated) continue;
        // The flow takes no more datagrams: the loop ends without waiting again.
        if (!onDatagram(buffer)) return;
    }
    if (!current()) return;
    // An error that ends the drain is classified by the subclass; a drain that hit the cap has no
    // error and simply waits again.
    const ReadError kind = error ? classifyReadError(error) : ReadError::quiet;
    if (kind != ReadError::quiet) {
        HXLOG_DEBUG(m_wording.readFailed, unsigned(error.value()), error.message().c_str(),
                    static_cast<void*>(this));
    }
    if (kind == ReadError::fatal) {
        // An aborted wait, from cancel, ends the loop without losing the session.
        if (error != asio::error::operation_aborted) sessionLost(false);
        return;
    }
    if (!keepsReading()) return;
    startRead(socket, std::move(buffer));
}

bool RelayDatagramTunnel::onDatagram(BufferPtr& buffer) {
    if (!takesDatagrams()) return false;
    const std::span<const uint8_t> datagram(buffer->c_data(), buffer->size());
    // Session replies are checked first, even while KCP carries the data.
    if (const auto reply = TD::parseSessionReply(datagram)) {
        onSessionReply(*reply);
    } else if (m_kcpFlag && m_kcp) {
        m_kcp->input(buffer);
    } else if (admitDownload(buffer)) {
        deliverData(buffer);
    }
    return true;
}

TunnelReassembly RelayDatagramTunnel::takePayload(BufferPtr& buffer, const TD::DataDatagram& data,
                                                  const sockaddr_union& sender) {
    if (!data.fragment) {
        // Unfragmented: the header is skipped in place and the payload is ready.
        buffer->advance(data.headerSize);
        return TunnelReassembly::complete;
    }
    std::lock_guard<std::mutex> lock(m_fragmentMutex);
    // Fragments are grouped per sender; the result tells whether this one completed a payload.
    return reassembleTunnelFragment(m_reassembly, sender, data, *buffer);
}

void RelayDatagramTunnel::deliver(BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer,
                                  const std::string& key) {
    std::shared_ptr<Session> session = lockSession();
    if (!session) return;
    session->sendToInput(buffer, peer, key);
    // An input that kept the buffer owns it now; read into a fresh one.
    if (buffer.use_count() > 1) buffer.reset();
}

void RelayDatagramTunnel::startKcp() {
    if (!m_kcpFlag) return;
    if (!m_kcp) m_kcp = std::make_shared<KcpUdpClient>();
    // A weak capture, so the KCP conversation does not keep the tunnel alive.
    std::weak_ptr<RelayDatagramTunnel> weak = weak_from_this();
    const bool created =
        m_kcp->create(m_token, m_gameId, m_socket->socket, m_mtu, [weak](const BufferPtr& message) {
            std::shared_ptr<RelayDatagramTunnel> self = weak.lock();
            if (!self || !self->lockSession()) return;
            if (!self->admitDownload(message)) return;
            // deliverData takes a non-const reference, so the message is copied into a local
            // pointer first.
            BufferPtr held = message;
            self->deliverData(held);
        });
    // A conversation that failed to start is dropped, and data goes without KCP.
    if (!created) dropKcp();
}

void RelayDatagramTunnel::dropKcp() {
    if (!m_kcp) return;
    m_kcp->close();
    m_kcp.reset();
}

void RelayDatagramTunnel::sessionLost(bool notAccepted) {
    // Only a relay refusal clears acceptance; a socket failure leaves it as it was.
    if (notAccepted) m_accepted = false;
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("%s", m_wording.noSession);
        return;
    }
    endSession(*session);
}

void RelayDatagramTunnel::onLoginReplaced() {
    if (!m_socket) return;
    HXLOG_INFO("%s tunnel of a replaced login ends, this:%p", m_wording.name, static_cast<void*>(this));
    sessionLost(false);
}

void RelayDatagramTunnel::switchBasicFlow(bool is4g) {
    try {
        if (!m_socket || !m_io) {
            HXLOG_ERROR("open %s client failed", m_wording.name);
            return;
        }
        // The relay endpoint is read before the old socket is closed; the new socket reuses it.
        const udp::endpoint relay = m_socket->socket->remote_endpoint();
        beforeSwitch(relay);
        // The new socket's hook is asked for the path the flow moves to.
        m_remoteEndpoint.setIs4g(is4g);
        m_accepted = false;
        // Restarted once the new socket is connected.
        stopResendTimer();
        // Closing and resetting the socket makes the old read loop's current() check fail, so it
        // ends.
        m_socket->close();
        m_socket.reset();
        // The conversation was bound to the old socket; the next acceptance
        // starts a fresh one on the new socket.
        dropKcp();
        // If this throws, m_socket stays null and the error is only logged.
        openSocket(*m_io, relay);
        reconnect(relay);
    } catch (const std::exception& e) {
        HXLOG_ERROR(m_wording.switchFailed, e.what());
    }
}

void RelayDatagramTunnel::reconnect(const EndPointAdapter::UdpEndpoint& relay) {
    std::weak_ptr<RelayDatagramTunnel> weak = weak_from_this();
    const std::shared_ptr<RelayDatagramSocket> socket = m_socket;
    // The captured socket lets a completion for a socket already replaced be ignored.
    socket->socket->async_connect(relay, [weak, socket](const boost::system::error_code& error) {
        std::shared_ptr<RelayDatagramTunnel> self = weak.lock();
        if (!self || socket != self->m_socket) return;
        if (error) {
            HXLOG_DEBUG(self->m_wording.connectFailed, error.value(), error.message().c_str());
            self->sessionLost(false);
            return;
        }
        try {
            // The new path is where a header is likeliest lost: it repeats
            // until the relay answers, as at the start.
            self->stopResendTimer();
            // Repeats announce's steps on the new socket, except m_open.
            self->m_resendTimer = std::make_shared<AsioTimer>(*self->m_io);
            self->sendSessionHeader();
            self->asyncReadMessage({});
            self->startResendTimer();
        } catch (const std::exception& e) {
            HXLOG_ERROR(self->m_wording.restartFailed, e.what(), static_cast<void*>(self.get()));
            self->sessionLost(false);
        }
    });
}

void RelayDatagramTunnel::cancel() {
    try {
        stopResendTimer();
        // The pending read wait completes aborted. KCP is only stopped here; close drops it.
        if (m_socket) m_socket->socket->cancel();
        if (m_kcp) m_kcp->stop();
    } catch (const std::exception& e) {
        HXLOG_ERROR("cancel %s socket failed:%s", m_wording.name, e.what());
    }
}

void RelayDatagramTunnel::sendCloseSignal() {
    try {
        BufferPtr signal = newBuffer(TD::kCloseSignalSize);
        if (!signal) {
            // A null message tells the subclass no buffer was available.
            closeSignalFailed(nullptr);
            return;
        }
        const auto bytes = TD::closeSignal();
        signal->write(bytes.data(), bytes.size());
        if (m_kcp) {
            m_kcp->send(signal, 0);
        } else {
            writeCloseSignal(signal);
        }
    } catch (const std::exception& e) {
        closeSignalFailed(e.what());
    }
}

void RelayDatagramTunnel::close() {
    // The close signal goes only to a relay that accepted the flow, and before the socket closes.
    if (m_socket && m_accepted) sendCloseSignal();
    // Cleared before the timer stops, so a resend handler that already fired does nothing.
    m_accepted = false;
    m_open = false;
    stopResendTimer();
    if (m_socket) {
        m_socket->close();
        m_socket.reset();
    }
    dropKcp();
}

int RelayDatagramTunnel::getNativeHandle() {
    // -1 when the transport has no socket.
    return m_socket ? m_socket->nativeHandle() : -1;
}

std::string RelayDatagramTunnel::toString() {
    if (!m_socket) {
        HXLOG_ERROR("get %send point udp socket is null", m_wording.nullKind);
        // The description's prefix alone, with no addresses, when there is no socket.
        return "udp:";
    }
    return m_socket->describe();
}

}  // namespace hxproxy
