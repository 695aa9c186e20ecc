// The device stream as the packet I/O uses it: reads and writes go to the
// descriptor that the persist object holds, through the platform layer that
// keeps the 4-byte address-family prefix on every packet.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "engine/log/nuvixLog.h"
#include "engine/tun/persist/scopedAsioStream.h"
#include "engine/tun/persist/tunPersist.h"
#include "platform/tun/tun.h"

namespace hxproxy {

using TunPersist = TunPersistTemplate<ScopedAsioStream>;

class TunWrapAsioStream {
public:
    // Packets waiting for the device by default: about what a device queue
    // holds, a few milliseconds of a busy link.
    static constexpr size_t kWriteQueueLimit = 256;

    explicit TunWrapAsioStream(const TunPersist::Ptr& tun_wrap, size_t write_queue_limit = kWriteQueueLimit)
        : m_writes(std::make_shared<WriteQueue>()) {
        m_writes->tunWrap = tun_wrap;
        m_writes->limit = write_queue_limit;
    }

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

    // Never waits: the packet goes to the device now, or, when the device
    // takes no more (or packets already wait), behind the waiting ones, to
    // be written when the loop sees the device writable. Answers `size`
    // then, and 0 when the queue is full and the packet is dropped: the
    // newest goes, as a full device queue does, so what was accepted keeps
    // its order. Throws the event library's system_error naming
    // "write_some" when the device refuses the packet itself.
    size_t write_some(const uint8_t* buf, size_t size) {
        if (!defined())
            throw boost::system::system_error(EBADF, boost::system::system_category(), "write_some");
        WriteQueue& q = *m_writes;
        if (q.packets.empty()) {
            const ssize_t n = writeNow(stream().native_handle(), buf, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throw boost::system::system_error(errno, boost::system::system_category(), "write_some");
        }
        if (q.packets.size() >= q.limit) {
            ++q.dropped;
            return 0;
        }
        q.packets.emplace_back(buf, buf + size);
        if (!q.waiting) waitWritable(m_writes);
        return size;
    }

    // Packets dropped because the queue was full, and those waiting now.
    uint64_t write_drops() const { return m_writes->dropped; }
    size_t write_queued() const { return m_writes->packets.size(); }

    bool defined() const { return m_writes->defined(); }

    void cancel() {
        m_writes->packets.clear();
        if (!defined()) return;
        boost::system::error_code ec;
        stream().cancel(ec);
    }

    void close() {
        m_writes->packets.clear();
        if (m_writes->tunWrap) m_writes->tunWrap->close();
    }

    void release() {
        m_writes->packets.clear();
        m_writes->tunWrap.reset();
    }

private:
    // Shared with a pending wait, which must not outlive what it drains.
    struct WriteQueue {
        TunPersist::Ptr tunWrap;
        std::deque<std::vector<uint8_t>> packets;
        size_t limit = kWriteQueueLimit;
        uint64_t dropped = 0;
        bool waiting = false;

        bool defined() const { return tunWrap && tunWrap->obj(); }
        boost::asio::posix::stream_descriptor& stream() { return tunWrap->obj()->stream(); }
    };

    static ssize_t writeNow(int fd, const uint8_t* buf, size_t size) {
        for (;;) {
            const ssize_t n = hxplatform::tun::writePrefixed(fd, buf, size);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    static void waitWritable(const std::shared_ptr<WriteQueue>& queue) {
        queue->waiting = true;
        std::weak_ptr<WriteQueue> weak = queue;
        queue->stream().async_wait(boost::asio::posix::descriptor_base::wait_write,
                                   [weak](const boost::system::error_code& ec) {
                                       if (auto q = weak.lock()) drain(q, ec);
                                   });
    }

    // Writes what waits, oldest first, until the device pushes back again.
    static void drain(const std::shared_ptr<WriteQueue>& queue, const boost::system::error_code& ec) {
        WriteQueue& q = *queue;
        q.waiting = false;
        if (ec || !q.defined()) {
            q.packets.clear();
            return;
        }
        const int fd = q.stream().native_handle();
        while (!q.packets.empty()) {
            const std::vector<uint8_t>& p = q.packets.front();
            if (writeNow(fd, p.data(), p.size()) < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                HXLOG_ERROR("TUN queued write error: %d", errno);
            }
            q.packets.pop_front();
        }
        if (!q.packets.empty()) waitWritable(queue);
    }

    boost::asio::posix::stream_descriptor& stream() { return m_writes->stream(); }

    std::shared_ptr<WriteQueue> m_writes;
};

}  // namespace hxproxy
