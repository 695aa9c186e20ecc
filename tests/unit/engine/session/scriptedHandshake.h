// A relay stream in memory for the stream transports' tests and fuzzing: the
// test feeds the bytes the relay sends (cut into pieces of its choosing),
// sees what the transport wrote and decides when writes complete. Every
// completion is posted to the loop, as a socket's would be.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "engine/session/handshake.h"

namespace hxtest {

// Must be owned by a shared_ptr before asyncConnect, because the posted completion holds
// shared_from_this().
class ScriptedHandshake final : public hxproxy::Handshake, public std::enable_shared_from_this<ScriptedHandshake> {
public:
    using Bytes = std::vector<uint8_t>;

    explicit ScriptedHandshake(boost::asio::io_context& io) : m_io(io) {}

    // The relay's bytes; each read takes at most `piece` of them (0: all
    // that are there).
    void feed(const Bytes& bytes, size_t piece = 0) {
        // Bytes are appended, so bytes fed before a read are queued; a read that is already
        // waiting is answered at once.
        m_inbound.insert(m_inbound.end(), bytes.begin(), bytes.end());
        // The piece size applies to every later read, not only to these bytes.
        m_piece = piece;
        serveRead();
    }
    // The relay's side of the stream fails or ends.
    void fail(boost::system::error_code error) {
        // The error is never cleared; serveRead hands out queued bytes first, then every later
        // read gets this error with zero bytes.
        m_readError = error;
        serveRead();
    }
    // Writes complete at once (at most `piece` bytes each, 0: whole) or wait
    // for completeWrite.
    void holdWrites(bool hold) { m_holdWrites = hold; }
    void writePiece(size_t piece) { m_writePiece = piece; }
    bool writePending() const { return static_cast<bool>(m_writeHandler); }
    void completeWrite() {
        if (!m_writeHandler) return;
        auto handler = std::move(m_writeHandler);
        // Cleared before finishing, so writePending() is false as soon as the write has been
        // released.
        m_writeHandler = nullptr;
        finishWrite(handler);
    }

    // A write completed in pieces appends only the piece it reported.
    Bytes written;  // the blocking write's bytes and every completed write's
    boost::system::error_code connectError;
    bool connected = false, closed = false, shutDown = false, noDelay = false;
    int reads = 0;

    // Whatever connectError holds at posting time decides the result; `connected` becomes true
    // only on success.
    void asyncConnect(const Endpoint&, ConnectHandler handler) override {
        boost::asio::post(m_io, [self = shared_from_this(), handler = std::move(handler)] {
            self->connected = !self->connectError;
            handler(self->connectError);
        });
    }
    void asyncWriteSome(const boost::asio::const_buffer& buffer, IoHandler handler) override {
        // Only the pointer is kept; with writes held, the caller's buffer has to stay valid until
        // completeWrite.
        m_writeData = static_cast<const uint8_t*>(buffer.data());
        m_writeSize = buffer.size();
        m_writeHandler = std::move(handler);
        if (!m_holdWrites) completeWrite();
    }
    void asyncReadSome(const boost::asio::mutable_buffer& buffer, IoHandler handler) override {
        ++reads;
        m_readData = static_cast<uint8_t*>(buffer.data());
        m_readSize = buffer.size();
        m_readHandler = std::move(handler);
        serveRead();
    }
    void asyncReceive(const boost::asio::mutable_buffer& buffer, IoHandler handler) override {
        asyncReadSome(buffer, std::move(handler));
    }
    // Never completes its handler.
    void asyncWait(int, ConnectHandler) override {}
    // Like close and cancel, this aborts only a waiting read; a held write stays pending.
    void shutdown(int) override {
        shutDown = true;
        abortRead();
    }
    void bind(const Endpoint&) override {}
    void close() override {
        closed = true;
        abortRead();
    }
    void cancel() override { abortRead(); }
    void open(const Protocol&) override {}
    bool isOpen() const override { return !closed; }
    int getNativeHandle() override { return closed ? -1 : 42; }
    std::size_t write(const boost::asio::const_buffer& buffer) override {
        // A write after close throws bad_descriptor, as a closed socket would.
        if (closed) throw boost::system::system_error(boost::asio::error::bad_descriptor, "write");
        const auto* data = static_cast<const uint8_t*>(buffer.data());
        written.insert(written.end(), data, data + buffer.size());
        return buffer.size();
    }
    void setNoDelay(bool value) override { noDelay = value; }
    void connect(const Endpoint&) override {}
    std::size_t receive(const boost::asio::mutable_buffer&) override { return 0; }
    Endpoint getRemoteEndpoint() override { return {}; }
    Endpoint getLocalEndpoint() override { return {}; }

private:
    void serveRead() {
        if (!m_readHandler) return;
        // A read stays pending while nothing is queued and no error is set.
        if (m_inbound.empty() && !m_readError) return;
        auto handler = std::move(m_readHandler);
        m_readHandler = nullptr;
        if (m_inbound.empty()) {
            boost::asio::post(m_io,
                              [handler = std::move(handler), error = m_readError] { handler(error, 0); });
            return;
        }
        // Bounded by the caller's buffer, the queued bytes and the piece size: 10 queued, an
        // 8-byte buffer and pieces of 3 give 3 bytes, and 7 stay queued.
        size_t n = std::min(m_readSize, m_inbound.size());
        if (m_piece) n = std::min(n, m_piece);
        std::copy_n(m_inbound.begin(), n, m_readData);
        m_inbound.erase(m_inbound.begin(), m_inbound.begin() + long(n));
        // The bytes are copied now, but the handler is posted, so it never runs inside feed or
        // asyncReadSome.
        boost::asio::post(m_io, [handler = std::move(handler), n] { handler({}, n); });
    }
    void abortRead() {
        if (!m_readHandler) return;
        auto handler = std::move(m_readHandler);
        m_readHandler = nullptr;
        boost::asio::post(
            m_io, [handler = std::move(handler)] { handler(boost::asio::error::operation_aborted, 0); });
    }
    void finishWrite(const IoHandler& handler) {
        size_t n = m_writeSize;
        // A 100-byte write with writePiece 40 reports 40 bytes, and the caller has to write the
        // rest.
        if (m_writePiece) n = std::min(n, m_writePiece);
        written.insert(written.end(), m_writeData, m_writeData + n);
        boost::asio::post(m_io, [handler, n] { handler({}, n); });
    }

    boost::asio::io_context& m_io;
    std::deque<uint8_t> m_inbound;
    size_t m_piece = 0;
    boost::system::error_code m_readError;
    uint8_t* m_readData = nullptr;
    size_t m_readSize = 0;
    IoHandler m_readHandler;
    bool m_holdWrites = false;
    size_t m_writePiece = 0;
    const uint8_t* m_writeData = nullptr;
    size_t m_writeSize = 0;
    IoHandler m_writeHandler;
};

}  // namespace hxtest
