// An input transport over an accepted TCP socket: lets real programs (curl,
// socat, iperf3) drive a session and its output before the userspace stack
// exists. It behaves as the stack's TCP input does towards the session:
//
// - upstream, each read goes to Session::sendToOutput; what the output did
//   not take stays cached (reading pauses meanwhile, so the kernel's window
//   pushes back on the program) and is offered again on onOutputConnected
//   and onOutputSent, in order and never twice;
// - downstream, every buffer from the output is written whole, in order,
//   and handed back with Session::notifyInputSent once written, so a stream
//   output can read into it again;
// - end of the program's stream: what is cached still goes out, then the
//   input stops reading; the flow ends when the output or the test stops
//   the session. A read or write error stops the session.
//
// Create it shared on the loop that runs the socket, give it its session,
// then start(). Everything runs on that loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/session/inputTransportBase.h"

namespace hxtest {

class TcpSocketInput : public hxproxy::InputTransportBase,
                       public std::enable_shared_from_this<TcpSocketInput> {
public:
    using Socket = boost::asio::ip::tcp::socket;

    static std::shared_ptr<TcpSocketInput> create(Socket socket, const std::string& outTag = "local");

    // Starts reading from the program; call once the session is set.
    void start();

    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const hxproxy::BufferPtr& buffer) override;
    void shutdown() override;
    int getNativeHandle() override;
    void close() override;
    void cancel() override;
    std::string getName() override { return "tcp socket input"; }
    void onOutputConnected() override { pump(); }
    void onOutputSent(size_t, const hxproxy::BufferPtr&) override { pump(); }

    // Bytes read from the program and bytes written back to it so far.
    size_t bytesRead() const { return m_bytesRead; }
    size_t bytesWritten() const { return m_bytesWritten; }
    bool sawEndOfStream() const { return m_eof; }

private:
    TcpSocketInput(Socket socket, const std::string& outTag);

    void readMore();
    void onRead(const boost::system::error_code& error, size_t bytes);
    // Offers the cache to the session; reads again once it is empty.
    void pump();
    bool cached() const { return m_buffer && m_buffer->size() != 0; }
    void writeNext();
    void onWritten(const boost::system::error_code& error, size_t bytes);
    void fail(const char* what, const boost::system::error_code& error);

    Socket m_socket;
    hxproxy::BufferPtr m_buffer;  // read buffer; its content is the cache
    size_t m_headroom = 0;
    bool m_reading = false;
    bool m_pumping = false;
    bool m_pumpAgain = false;
    bool m_eof = false;
    std::deque<hxproxy::BufferPtr> m_writes;
    bool m_writing = false;
    size_t m_bytesRead = 0;
    size_t m_bytesWritten = 0;
};

}  // namespace hxtest
