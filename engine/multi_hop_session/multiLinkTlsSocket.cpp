/*
 * Drives one stream link: init opens and connects the stream, onConnect writes the kept connect
 * frame bare and starts the read loop, and feed splits received bytes into records, the first
 * answering the connect and later ones handed to onReceive. send copies each frame and writes it
 * as a record when the link is connected and idle, or else queues it; onWrite finishes partial
 * writes and drains the queue. checkConnect, polled by the tunnel, bounds both the handshakes and
 * the wait for the reply, and every failure passes through reportError.
 */
#include "engine/multi_hop_session/multiLinkTlsSocket.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <cstring>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/hopFrame.h"
#include "engine/session/tlsHandshake.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;

MultiLinkTLSSocket::MultiLinkTLSSocket() = default;
MultiLinkTLSSocket::~MultiLinkTLSSocket() = default;

std::shared_ptr<Handshake> MultiLinkTLSSocket::createStream(asio::io_context& io) {
    return std::make_shared<TLSHandshake>(io);
}

void MultiLinkTLSSocket::init(asio::io_context& io, const std::shared_ptr<EndPointAdapter>& remote,
                              ReceiveCallback onReceive, LinkErrorCallback onLinkError, bool) {
    m_onReceive = std::move(onReceive);
    m_onLinkError = std::move(onLinkError);
    m_remote = std::make_shared<EndPointAdapter>(*remote);
    m_stream = createStream(io);
    // Stream links run on IPv4 sockets: an IPv6 relay fails in the connect.
    m_stream->open(tcp::v4());
    ClientConfigure* settings = ClientConfigure::instance();
    // With no local address set, the system picks the source; port 0 lets it pick the port too.
    if (!settings->m_localAddress.empty())
        m_stream->bind(tcp::endpoint(asio::ip::make_address(settings->m_localAddress), 0));
    const ClientConfig& game = settings->getClientConfig(m_remote->getGameId());
    if (game.m_socketProtect) game.m_socketProtect(m_stream->getNativeHandle(), m_remote->getIs4g());
    if (m_remote->isTunnelType()) m_stream->setNoDelay(true);
    m_stream->asyncConnect(
        m_remote->toTcpEndpoint(),
        [self = shared_from_this()](const boost::system::error_code& error) { self->onConnect(error); });
}

void MultiLinkTLSSocket::onConnect(const boost::system::error_code& error) {
    if (!m_stream) return;  // closed meanwhile
    if (error) {
        HXLOG_DEBUG("udp session connect server failed, code:%d, message:%s, this:%p", error.value(),
                    error.message().c_str(), static_cast<void*>(this));
        reportError();
        return;
    }
    // Without a kept connect frame the relay cannot be told of the flow, so the link fails instead
    // of waiting.
    if (!m_connectMsg) {
        reportError();
        return;
    }
    try {
        // The connect frame goes bare, ahead of any record.
        BufferPtr frame = newBuffer(uint32_t(m_connectMsg->size()));
        frame->write(m_connectMsg->c_data(), m_connectMsg->size());
        writeRecord(std::move(frame));
        // From here checkConnect counts the wait for the reply instead of the handshake.
        m_streamUp = true;
        startRead();
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("tunnel connect send udp msg failed, message:%s, this:%p", e.what(),
                    static_cast<void*>(this));
        reportError();
    }
}

void MultiLinkTLSSocket::reportError() {
    // Whatever failed, the tunnel counts the link out.
    m_disabled = true;
    // There is no guard against repeats: a failed write and a failed read may each report. After
    // close nothing is reported.
    if (m_closed || !m_onLinkError) return;
    m_onLinkError(m_stream ? m_stream->getNativeHandle() : -1);
}

size_t MultiLinkTLSSocket::send(const BufferPtr& frame) {
    // A failed link would only queue what it can no longer deliver.
    if (!frame || m_disabled) return 0;
    if (frame->size() > StreamRecord::kMaxFrame) {
        HXLOG_ERROR("send tcp msg failed, frame of %zu bytes", frame->size());
        return 0;
    }
    // Callers reuse their frame buffer at once (fragments): the link copies.
    BufferPtr copy = newBuffer(uint32_t(frame->size() + StreamRecord::kLengthSize));
    // The copy's capacity has kLengthSize bytes beyond the frame, room for the record length that
    // StreamRecord::wrap adds.
    copy->write(frame->c_data(), frame->size());
    return sendRecord(std::move(copy));
}

size_t MultiLinkTLSSocket::sendRecord(BufferPtr frame) {
    try {
        const size_t size = frame->size();
        // A frame is written at once only when nothing is queued and no write is in flight, so it
        // never overtakes queued frames; otherwise it waits unwrapped until drainQueue wraps it.
        // Either way the unwrapped size is returned.
        if (m_stream && m_connected && m_writeIdle && m_sendQueue.empty()) {
            if (!StreamRecord::wrap(*frame)) return 0;
            writeRecord(std::move(frame));
            return size;
        }
        queue(std::move(frame));
        return size;
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("send tcp msg failed, message:%s, code:%d", e.what(), e.code().value());
        return 0;
    }
}

void MultiLinkTLSSocket::queue(BufferPtr frame) {
    // Full at 256: the oldest frame goes, so the 257th frame before the reply drops the first.
    if (m_sendQueue.size() >= kMaxQueuedFrames) {
        m_sendQueue.pop_front();
        ++m_droppedFrames;
    }
    m_sendQueue.push_back(std::move(frame));
}

size_t MultiLinkTLSSocket::writeRecord(BufferPtr frame) {
    if (!m_stream) {
        HXLOG_ERROR("tunnel tcp async send message failed, share session is released");
        return 0;
    }
    // Set back only in onWrite once the whole record is out: one write at a time.
    m_writeIdle = false;
    const size_t size = frame->size();
    const asio::const_buffer bytes(frame->c_data(), size);
    m_stream->asyncWriteSome(bytes, [self = shared_from_this(), frame = std::move(frame)](
                                        const boost::system::error_code& error, size_t written) mutable {
        self->onWrite(std::move(frame), error, written);
    });
    return size;
}

void MultiLinkTLSSocket::onWrite(BufferPtr frame, const boost::system::error_code& error, size_t written) {
    if (!m_stream) return;
    if (error) {
        tcp::endpoint local;
        try {
            local = m_stream->getLocalEndpoint();
        } catch (const boost::system::system_error&) {
        }
        HXLOG_DEBUG("tls over udp async send message failed, error code:%d, message:%s, %p, local port:%d",
                    error.value(), error.message().c_str(), static_cast<void*>(this), int(local.port()));
        // The link writes nothing more; the tunnel drops it.
        reportError();
        return;
    }
    // Partial write: the rest goes next, with m_writeIdle still false so no other record slips in
    // between; 600 of 1000 bytes written leaves 400.
    if (written < frame->size()) {
        frame->advance(written);
        writeRecord(std::move(frame));
        return;
    }
    m_writeIdle = true;
    drainQueue();
}

void MultiLinkTLSSocket::drainQueue() {
    // writeRecord clears m_writeIdle, so each call writes at most one record and onWrite calls
    // again after each completes; only frames that wrap refuses let the loop go on.
    while (m_stream && m_connected && m_writeIdle && !m_sendQueue.empty()) {
        BufferPtr frame = std::move(m_sendQueue.front());
        m_sendQueue.pop_front();
        // A frame no record can carry is dropped, never written bare.
        if (StreamRecord::wrap(*frame)) writeRecord(std::move(frame));
    }
}

uint32_t MultiLinkTLSSocket::handshakeChecks() {
    // Seconds times checks per second: a 10 s time-out gives 20 checks.
    return ClientConfigure::instance()->m_tcpTunnelTimeout * kChecksPerSecond;
}

bool MultiLinkTLSSocket::checkConnect() {
    if (m_connected) return true;
    if (!m_streamUp) {
        // A slow or lossy line may take seconds to bring the stream up; the
        // relay's answer is awaited only once it can come.
        if (++m_handshakeChecks < handshakeChecks()) return false;
        HXLOG_DEBUG("multi link stream to %s not up after %u checks, this:%p", getRemoteAddress().c_str(),
                    unsigned(m_handshakeChecks), static_cast<void*>(this));
        reportError();
        return true;
    }
    // After the connect frame, calls that find 0 to 3 attempts count up and return false; the
    // fifth call finds 4 and gives up.
    if (m_connectAttempts >= kConnectChecks) {
        // A refusal, or no usable answer: counted out as a datagram link is.
        reportError();
        return true;
    }
    ++m_connectAttempts;
    return false;
}

size_t MultiLinkTLSSocket::sendConnectMsg(const BufferPtr& frame) {
    // Keeps the caller's buffer as given; nothing is written yet, hence 0.
    m_connectMsg = frame;
    return 0;
}

void MultiLinkTLSSocket::startRead() {
    if (!m_stream || m_readEnded) return;
    // Sized for one unfinished record of the largest size plus a full read chunk.
    if (!m_input) m_input = newBuffer(uint32_t(StreamRecord::kLengthSize + kMaxRecord + kReadChunk));
    // One receive at a time, into the free space after the bytes held.
    const size_t room = std::min(kReadChunk, m_input->tailroom());
    m_stream->asyncReceive(asio::mutable_buffer(m_input->data_end(), room),
                           [self = shared_from_this()](const boost::system::error_code& error,
                                                       size_t received) { self->onRead(error, received); });
}

void MultiLinkTLSSocket::onRead(const boost::system::error_code& error, size_t received) {
    // Aborted operations, from cancel or close, end quietly; other errors report and stop reading.
    if (!m_stream || error == asio::error::operation_aborted) return;
    if (error) {
        reportError();
        HXLOG_DEBUG("tls udp read message failed, error:%u message:%s", unsigned(error.value()),
                    error.message().c_str());
        m_readEnded = true;
        return;
    }
    m_input->inc_size(received);
    // The bytes are already in m_input, so feed only parses; false stops the read loop.
    if (!feed(nullptr, 0)) return;
    startRead();
}

bool MultiLinkTLSSocket::feed(const uint8_t* data, size_t size) {
    if (m_readEnded) return false;
    if (!m_input) m_input = newBuffer(uint32_t(StreamRecord::kLengthSize + kMaxRecord + kReadChunk));
    if (!m_record) {
        m_record = newBuffer(uint32_t(kMaxRecord));
        // The headroom is recorded once so every record is later written at the same offset.
        m_recordHeadroom = m_record->offset();
    }
    while (true) {
        // Test input is copied in chunks no larger than kReadChunk or the free space, each chunk
        // parsed before the next.
        if (size) {
            const size_t n = std::min(size, std::min(kReadChunk, m_input->tailroom()));
            m_input->write(data, n);
            data += n;
            size -= n;
        }
        // Every whole record in front; an unfinished one stays.
        std::span<uint8_t> left(m_input->data(), m_input->size());
        while (const auto frame = StreamRecord::front(left)) {
            // Each step skips the length field and the frame; a buffer with a 100-byte record and
            // 30 bytes of the next leaves those 30 to move to the front.
            left = left.subspan(StreamRecord::kLengthSize + frame->size());
            // Once a success reply sets m_connected, the records after it in the same buffer go to
            // handleMessage.
            const bool goOn = m_connected ? handleMessage(*frame) : handleConnectReply(*frame);
            if (!goOn || m_closed) {
                m_readEnded = true;
                return false;
            }
        }
        // The rest moves to the front of the buffer: at most one record.
        if (left.size() != m_input->size()) {
            if (!left.empty()) std::memmove(m_input->data(), left.data(), left.size());
            m_input->set_size(left.size());
        }
        if (!size) return true;
    }
}

bool MultiLinkTLSSocket::handleConnectReply(std::span<uint8_t> frame) {
    HopFrame::View view;
    switch (HopFrame::parse(frame, false, view)) {
        case HopFrame::Status::notHopFrame:
            HXLOG_ERROR("invaild udp data header, magic:%d, flag:%d",
                        frame.size() >= 3 ? int((frame[1] << 8) | frame[2]) : 0,
                        frame.empty() ? 0 : int(frame[0]));
            reportError();
            return false;
        case HopFrame::Status::tooShort:
            reportError();
            return false;
        case HopFrame::Status::incomplete:  // the record is skipped
            return true;
        case HopFrame::Status::ok:
            break;
    }
    switch (readLinkReply(view)) {
        case LinkReply::close:
            reportError();
            return false;
        case LinkReply::success:
            m_connected = true;
            m_disabled = false;
            m_connectMsg.reset();
            if (m_onConnected) m_onConnected();
            // Frames queued before the reply go out now, in order.
            drainQueue();
            return true;
        // Any other reply ends reading without a report; checkConnect then counts the link out.
        default:
            m_connectMsg.reset();
            return false;
    }
}

bool MultiLinkTLSSocket::handleMessage(std::span<uint8_t> frame) {
    if (frame.size() <= 5) {
        HXLOG_ERROR("invaild UDP header length:%d", int(frame.size()));
        reportError();
        return false;
    }
    switch (classifyLinkFrame(frame)) {
        case LinkFrameKind::multiLinkDatagram:
            // Offset and size are restored, so each record overwrites the last at the saved
            // headroom.
            m_record->reset_size();
            m_record->set_offset(m_recordHeadroom);
            m_record->write(frame.data(), frame.size());
            if (m_onReceive) m_onReceive(m_record);
            return true;
        case LinkFrameKind::hopFrame: {
            HopFrame::View view;
            // An unparsable hop frame is skipped; success and noResult keep reading, close also
            // reports, and any other reply ends reading quietly.
            if (HopFrame::parse(frame, false, view) != HopFrame::Status::ok) return true;
            const LinkReply reply = readLinkReply(view);
            if (reply == LinkReply::success || reply == LinkReply::noResult) return true;
            if (reply == LinkReply::close) reportError();
            m_connectMsg.reset();
            return false;
        }
        case LinkFrameKind::invalid:
            break;
    }
    HXLOG_ERROR("recv invalid tls udp data., flag:%d, %d", int(int8_t(frame[0])), int(frame[0] & 0x80));
    reportError();
    return false;
}

int32_t MultiLinkTLSSocket::getNativeHandle() {
    return m_stream ? m_stream->getNativeHandle() : -1;
}

std::string MultiLinkTLSSocket::getRemoteAddress() {
    return m_remote ? m_remote->getAddressString() : std::string();
}

void MultiLinkTLSSocket::close() {
    if (m_stream) {
        // The stream is taken out before its close, so completions that run afterwards find
        // m_stream null and return.
        auto stream = std::move(m_stream);
        m_stream.reset();
        stream->close();
    }
    m_closed = true;
    m_connected = false;
    m_connectMsg.reset();
    m_sendQueue.clear();
}

void MultiLinkTLSSocket::cancel() {
    if (!m_stream) return;
    try {
        // With m_connected false, later frames go to the queue; a failed shutdown drops the stream
        // instead.
        m_stream->shutdown(Handshake::kShutdownBoth);
        m_connected = false;
    } catch (const boost::system::system_error& e) {
        HXLOG_DEBUG("cancel tcp socket failed:%s, this:%p", e.what(), static_cast<void*>(this));
        m_stream.reset();
    }
}

}  // namespace hxproxy
