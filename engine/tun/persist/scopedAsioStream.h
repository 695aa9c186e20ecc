// An open device descriptor registered with an event loop for asynchronous
// I/O; closed when the holder goes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace hxproxy {

class ScopedAsioStream {
public:
    // Takes ownership of fd; throws the event library's "assign" error when
    // it cannot be registered (the caller keeps fd then).
    ScopedAsioStream(boost::asio::io_context& io, int fd) : m_stream(io) { m_stream.assign(fd); }
    ScopedAsioStream(const ScopedAsioStream&) = delete;
    ScopedAsioStream& operator=(const ScopedAsioStream&) = delete;
    ~ScopedAsioStream() { close(); }

    boost::asio::posix::stream_descriptor& stream() { return m_stream; }
    int native_handle() { return m_stream.native_handle(); }

    void close() {
        boost::system::error_code ec;
        m_stream.close(ec);
    }

private:
    boost::asio::posix::stream_descriptor m_stream;
};

}  // namespace hxproxy
