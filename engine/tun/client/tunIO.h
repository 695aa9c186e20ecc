// Packet I/O on a tun device: a fixed number of reads kept outstanding, the
// 4-byte address-family prefix stripped from packets read and put in front
// of packets written, failures counted and reported to the owner.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <string>
#include <utility>

#include "engine/common/buffer.h"
#include "engine/common/frame.h"
#include "engine/common/rc.h"
#include "engine/log/nuvixLog.h"
#include "engine/tun/client/sessionStats.h"
#include "engine/tun/stageClock.h"

namespace hxproxy {

// The holder of one read in flight; reused from one read to the next.
struct TunPacketFrom {
    using SPtr = std::unique_ptr<TunPacketFrom>;
    BufferPtr buf;
};

// ReadHandler: a pointer to an object with
//   bool tun_read_copies()                 asked before each packet: true when
//                                          the handler only copies from it;
//   void tun_read_borrow(const BufferPtr&) the packet lent for the call; the
//                                          reader reads into it again after;
//   void tun_read_handler(BufferPtr)       the packet taken; the reader reads
//                                          the next one into a new buffer;
//   void tun_error_handler(code, message).
template <typename ReadHandler, typename PacketFrom, typename Stream>
class TunIO : public RC<thread_safe_refcount> {
public:
    using Ptr = RCPtr<TunIO>;

    static constexpr uint32_t kTunIoError = 20;
    static constexpr size_t kPrefixSize = 4;

    TunIO(std::string name, std::unique_ptr<Stream> stream, bool keep_stream, bool prefix_mode,
          ReadHandler read_handler, const Frame::Ptr& frame, unsigned frame_context,
          const SessionStats::Ptr& stats)
        : m_name(std::move(name)),
          m_stream(std::move(stream)),
          m_keepStream(keep_stream),
          m_prefixMode(prefix_mode),
          m_readHandler(read_handler),
          m_frame(frame),
          m_frameContext((*frame)[frame_context]),
          m_stats(stats) {}

    ~TunIO() override {
        HXLOG_INFO("**** TUNIO destruct");
        stop();
    }

    const std::string& name() const { return m_name; }
    bool is_halted() const { return m_halted; }

    void queue_read(typename PacketFrom::SPtr pkt) {
        if (!pkt) pkt.reset(new PacketFrom());
        prepare(pkt->buf);
        uint8_t* dst = pkt->buf->data();
        const size_t len = std::min(m_frameContext.payload(), pkt->buf->max_size());
        Ptr self(this);
        m_stream->async_read_some(
            dst, len, [self, pkt = std::move(pkt)](const boost::system::error_code& ec, size_t n) mutable {
                self->on_read(std::move(pkt), ec, n);
            });
    }

    void on_read(typename PacketFrom::SPtr pkt, const boost::system::error_code& ec, size_t n) {
        if (m_halted) return;
        if (ec) {
            HXLOG_ERROR("TUN Read Error: %s", ec.message().c_str());
            report_error(SessionStats::TUN_READ_ERROR);
        } else {
            pkt->buf->set_size(n);
            if (m_stats) {
                m_stats->inc_stat(SessionStats::DEVICE_BYTES_READ, n);
                m_stats->inc_stat(SessionStats::DEVICE_PACKETS_READ, 1);
            }
            if (!m_prefixMode) {
                deliver(pkt->buf);
            } else if (n < kPrefixSize) {
                HXLOG_ERROR("TUN Read Error: cannot read prefix");
                report_error(SessionStats::TUN_READ_ERROR);
            } else {
                pkt->buf->advance(kPrefixSize);
                deliver(pkt->buf);
            }
        }
        if (!m_halted) queue_read(std::move(pkt));
    }

    bool write(BufferAllocated& buf) {
        if (m_halted) return false;
        if (m_prefixMode) {
            if (buf.offset() < kPrefixSize || buf.empty()) {
                HXLOG_ERROR("TUN write error: cannot write prefix");
                report_error(SessionStats::TUN_FRAMING_ERROR);
                return false;
            }
            uint8_t family;
            switch (buf[0] >> 4) {
                case 4:
                    family = 2;
                    break;
                case 6:
                    family = 30;
                    break;
                default:
                    HXLOG_ERROR("TUN write error: cannot identify IP version for prefix");
                    report_error(SessionStats::TUN_FRAMING_ERROR);
                    return false;
            }
            uint8_t* p = buf.prepend_alloc(kPrefixSize);
            p[0] = p[1] = p[2] = 0;
            p[3] = family;
        }
        try {
            const size_t wrote = m_stream->write_some(buf.c_data(), buf.size());
            if (wrote == 0 && !buf.empty()) {
                // The device's queue is full: a drop, as on a busy link, not a fault.
                if (m_stats) m_stats->inc_stat(SessionStats::DEVICE_WRITE_DROPS, 1);
                return false;
            }
            if (m_stats) {
                m_stats->inc_stat(SessionStats::DEVICE_BYTES_WRITTEN, wrote);
                m_stats->inc_stat(SessionStats::DEVICE_PACKETS_WRITTEN, 1);
            }
            if (wrote == buf.size()) {
                HX_STAGE_MARK(TunWritten);
                return true;
            }
            HXLOG_ERROR("TUN partial write error");
            report_error(SessionStats::TUN_WRITE_ERROR);
            return false;
        } catch (const boost::system::system_error& e) {
            HXLOG_ERROR("TUN write exception: %s", e.what());
            report_error(SessionStats::TUN_WRITE_ERROR);
            return false;
        }
    }

    void stop() {
        if (m_halted) return;
        m_halted = true;
        if (!m_stream) return;
        m_stream->cancel();
        if (m_keepStream)
            m_stream->release();
        else
            m_stream->close();
    }

    void report_error(uint32_t kind) {
        if (m_stats) m_stats->error(kind);
        m_readHandler->tun_error_handler(kTunIoError, "TUN I/O error");
    }

private:
    // Only UDP datagrams are timed: the trips a game's traffic takes.
    [[maybe_unused]] static bool isUdp(const BufferAllocated& b) {
        return b.size() >= 20 && (b.c_data()[0] >> 4) == 4 && b.c_data()[9] == 17;
    }

    // Lends the packet when the handler only copies from it (the holder
    // keeps the buffer for the next read), hands it over otherwise.
    void deliver(BufferPtr& held) {
        HX_STAGE_BEGIN(TunRead, isUdp(*held));
        if (m_readHandler->tun_read_copies())
            m_readHandler->tun_read_borrow(held);
        else
            m_readHandler->tun_read_handler(std::move(held));
    }

    // Sizes the holder's buffer for a read: the last read's buffer when it
    // was only lent, a new one when the handler took it.
    void prepare(BufferPtr& buf) {
        const size_t capacity = m_frameContext.adjustedCapacity();
        if (!buf || buf->capacity() < capacity)
            buf = BufferAllocated::create(capacity, m_frameContext.bufferFlags());
        const size_t headroom = m_frameContext.actualHeadroom(buf->c_data_raw());
        if (buf->capacity() < headroom) throw BufferException(BufferException::buffer_headroom);
        buf->init_headroom(headroom);
    }

    std::string m_name;
    std::unique_ptr<Stream> m_stream;
    bool m_keepStream;
    bool m_prefixMode;
    bool m_halted = false;
    ReadHandler m_readHandler;
    Frame::Ptr m_frame;
    Frame::Context m_frameContext;
    SessionStats::Ptr m_stats;
};

}  // namespace hxproxy
