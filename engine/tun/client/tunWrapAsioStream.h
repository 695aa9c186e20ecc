// The device stream as the packet I/O uses it: reads and writes go to the
// descriptor that the persist object holds, through the platform layer that
// keeps the 4-byte address-family prefix on every packet.
#pragma once

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "engine/tun/persist/scopedAsioStream.h"
#include "engine/tun/persist/tunPersist.h"
#include "platform/tun/tun.h"

namespace hxproxy {

using TunPersist = TunPersistTemplate<ScopedAsioStream>;

class TunWrapAsioStream {
public:
    explicit TunWrapAsioStream(const TunPersist::Ptr& tun_wrap) : m_tunWrap(tun_wrap) {}

    // Reads one packet to buf, its prefix included; `size` counts the prefix.
    template <typename Handler>
    void async_read_some(uint8_t* buf, size_t size, Handler&& handler) {
        namespace pt = hxplatform::tun;
        if (size <= pt::kPrefixSize) {
            // No room for a packet behind the prefix.
            boost::asio::post(stream().get_executor(), [handler = std::forward<Handler>(handler)]() mutable {
                handler(boost::asio::error::no_buffer_space, 0);
            });
            return;
        }
        stream().async_read_some(boost::asio::buffer(buf + pt::kPrefixSize, size - pt::kPrefixSize),
                                 [buf, handler = std::forward<Handler>(handler)](
                                     const boost::system::error_code& ec, size_t n) mutable {
                                     handler(ec, ec ? n : pt::addPrefix(buf, n));
                                 });
    }

    // Blocks until the device took the packet or failed; throws the event
    // library's system_error naming "write_some".
    size_t write_some(const uint8_t* buf, size_t size) {
        if (!defined())
            throw boost::system::system_error(EBADF, boost::system::system_category(), "write_some");
        const int fd = stream().native_handle();
        for (;;) {
            ssize_t n = hxplatform::tun::writePrefixed(fd, buf, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throw boost::system::system_error(errno, boost::system::system_category(), "write_some");
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                throw boost::system::system_error(errno, boost::system::system_category(), "write_some");
        }
    }

    bool defined() const { return m_tunWrap && m_tunWrap->obj(); }

    void cancel() {
        if (!defined()) return;
        boost::system::error_code ec;
        stream().cancel(ec);
    }

    void close() {
        if (m_tunWrap) m_tunWrap->close();
    }

    void release() { m_tunWrap.reset(); }

private:
    boost::asio::posix::stream_descriptor& stream() { return m_tunWrap->obj()->stream(); }

    TunPersist::Ptr m_tunWrap;
};

}  // namespace hxproxy
