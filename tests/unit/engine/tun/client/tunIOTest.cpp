// Packet I/O over a scripted stream (read edge cases the kernel never
// produces on demand) and over a socket pair through the platform layer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "engine/tun/client/frameInit.h"
#include "engine/tun/client/tunIO.h"
#include "engine/tun/client/tunWrapAsioStream.h"

namespace hxproxy {
namespace {

using Bytes = std::vector<uint8_t>;
using boost::system::error_code;

struct Handler {
    std::vector<Bytes> packets;
    std::vector<uint32_t> errors;
    bool copies = true;           // only copies from what it reads, as the stack does
    std::vector<BufferPtr> kept;  // what it took, as a queue does

    // When this returns true, TunIO lends the buffer through tun_read_borrow and reads into the
    // same storage again. When it returns false, TunIO hands the buffer over through
    // tun_read_handler and gives the next read fresh storage, as
    // StorageIsReadIntoAgainOnlyWhenLent checks.
    bool tun_read_copies() const { return copies; }
    void tun_read_borrow(const BufferPtr& buf) { packets.emplace_back(buf->c_data(), buf->c_data_end()); }
    void tun_read_handler(BufferPtr buf) {
        packets.emplace_back(buf->c_data(), buf->c_data_end());
        kept.push_back(std::move(buf));
    }
    void tun_error_handler(uint32_t code, const std::string&) { errors.push_back(code); }
};

// Records each read request instead of performing it, so a test chooses when and with what each
// read completes. Results go through pointers into fixture members, which outlive the stream once
// TunIO owns it.
struct ScriptedStream {
    struct Read {
        uint8_t* buf;
        size_t size;
        std::function<void(const error_code&, size_t)> done;
    };
    std::deque<Read>* reads;
    std::vector<Bytes>* written;
    bool* released;
    bool failWrite = false;

    template <typename H>
    void async_read_some(uint8_t* buf, size_t size, H&& h) {
        // std::function needs a copyable target, so the handler is moved into a shared_ptr; this
        // lets move-only completion handlers be stored too.
        auto hp = std::make_shared<std::decay_t<H>>(std::forward<H>(h));
        reads->push_back({buf, size, [hp](const error_code& ec, size_t n) { (*hp)(ec, n); }});
    }
    size_t write_some(const uint8_t* buf, size_t size) {
        // Fails the way a real stream's write_some does, by throwing; TunIO must turn this into a
        // false return and an error report.
        if (failWrite) throw boost::system::system_error(EIO, boost::system::system_category(), "write_some");
        written->emplace_back(buf, buf + size);
        return size;
    }
    void cancel() {
        // The pending reads are taken out first, so completions that queue new reads do not change
        // the deque while it is being walked.
        std::deque<Read> pending;
        pending.swap(*reads);
        for (auto& r : pending) r.done(boost::asio::error::operation_aborted, 0);
    }
    void release() { *released = true; }
    void close() {}
};

using ScriptedIO = TunIO<Handler*, TunPacketFrom, ScriptedStream>;

class TunIOScripted : public ::testing::Test {
protected:
    void SetUp() override {
        auto stream = std::make_unique<ScriptedStream>();
        stream->reads = &reads;
        stream->written = &written;
        stream->released = &released;
        streamPtr = stream.get();
        io.reset(new ScriptedIO("utun7", std::move(stream), true, true, &handler,
                                frame_init(true, 1500, 65535, true), 6, stats));
        // Eight reads are outstanding from the start; each completion queues a replacement, so the
        // count stays at eight.
        for (int i = 0; i < 8; ++i) io->queue_read(nullptr);
    }
    // Pending reads hold the object; stopping frees them before the script goes.
    void TearDown() override { io->stop(); }
    // Completes the oldest read with these bytes.
    void deliver(const Bytes& bytes) {
        // Completes the oldest read with bytes copied into the storage TunIO supplied; the bytes
        // must fit within that read's size.
        ScriptedStream::Read r = std::move(reads.front());
        reads.pop_front();
        std::copy(bytes.begin(), bytes.end(), r.buf);
        r.done(error_code(), bytes.size());
    }
    static Bytes packet(uint8_t firstByte, size_t size) {
        Bytes b(size, 0xAB);
        b[0] = firstByte;
        return b;
    }
    static Bytes prefixed(uint8_t family, const Bytes& p) {
        // The four-byte prefix carries the family in its last byte, for example family 2 gives
        // {0,0,0,2} followed by the packet.
        Bytes b = {0, 0, 0, family};
        b.insert(b.end(), p.begin(), p.end());
        return b;
    }

    std::deque<ScriptedStream::Read> reads;
    std::vector<Bytes> written;
    bool released = false;
    ScriptedStream* streamPtr = nullptr;
    Handler handler;
    SessionStats::Ptr stats{new SessionStats()};
    ScriptedIO::Ptr io;
};

TEST_F(TunIOScripted, ReadStripsPrefixCountsAndKeepsEightReads) {
    ASSERT_EQ(reads.size(), 8u);
    EXPECT_EQ(reads.front().size, 2048u);  // the frame's payload, prefix included
    const Bytes ip = packet(0x45, 64);
    deliver(prefixed(2, ip));
    ASSERT_EQ(handler.packets.size(), 1u);
    EXPECT_EQ(handler.packets[0], ip);
    // 68 is the 4-byte prefix plus the 64-byte packet, so the byte count includes the prefix.
    EXPECT_EQ(stats->get_stat(SessionStats::DEVICE_BYTES_READ), 68u);
    EXPECT_EQ(stats->get_stat(SessionStats::DEVICE_PACKETS_READ), 1u);
    // Still eight, because the completion queued a replacement read.
    EXPECT_EQ(reads.size(), 8u);

    // A buffer whose storage was taken is made anew for the next read.
    handler.copies = false;
    deliver(prefixed(2, ip));
    EXPECT_EQ(reads.size(), 8u);
    deliver(prefixed(2, ip));
    EXPECT_EQ(handler.packets.size(), 3u);
}

TEST_F(TunIOScripted, StorageIsReadIntoAgainOnlyWhenLent) {
    const Bytes ip = packet(0x45, 64);
    for (bool copies : {true, false, true, false, false, true}) {
        handler.copies = copies;
        uint8_t* const storage = reads.front().buf;
        deliver(prefixed(2, ip));
        // The newest read is the replacement for the one just delivered: it reuses the storage
        // only when the handler merely copied.
        EXPECT_EQ(reads.back().buf == storage, copies) << copies;
    }
    EXPECT_EQ(handler.packets.size(), 6u);
    // What the handler took is not overwritten by later reads.
    ASSERT_EQ(handler.kept.size(), 3u);
    handler.copies = true;
    // Eight deliveries cycle through every pending read, so any reused storage now holds 20-byte
    // packets; the kept buffers must still hold the 64-byte ones.
    for (int i = 0; i < 8; ++i) deliver(prefixed(2, packet(0x45, 20)));
    for (const BufferPtr& b : handler.kept) EXPECT_EQ(Bytes(b->c_data(), b->c_data_end()), ip);
}

TEST_F(TunIOScripted, ShortReadsAndErrorsReportAndReadingGoesOn) {
    deliver({0, 0, 0, 2});  // prefix only: an empty packet
    ASSERT_EQ(handler.packets.size(), 1u);
    EXPECT_TRUE(handler.packets[0].empty());
    EXPECT_TRUE(handler.errors.empty());

    // Three bytes are less than the prefix: this reports error 20 and delivers no packet.
    deliver({0, 0, 0});  // shorter than the prefix
    EXPECT_EQ(handler.errors, std::vector<uint32_t>{20});
    EXPECT_EQ(handler.packets.size(), 1u);

    ScriptedStream::Read r = std::move(reads.front());
    reads.pop_front();
    // A failed read is reported, yet the count returns to eight, so reading goes on.
    r.done(boost::asio::error::broken_pipe, 0);
    EXPECT_EQ(handler.errors.size(), 2u);
    EXPECT_EQ(reads.size(), 8u);
}

TEST_F(TunIOScripted, WritePutsFamilyPrefixIntoHeadroom) {
    struct Case {
        uint8_t firstByte;
        uint8_t family;
    };
    for (Case c : {Case{0x45, 2}, Case{0x60, 30}}) {
        BufferPtr buf = BufferAllocated::create(600, 0);
        buf->init_headroom(512);
        const Bytes ip = packet(c.firstByte, 40);
        buf->write(ip.data(), ip.size());
        ASSERT_TRUE(io->write(*buf));
        EXPECT_EQ(written.back(), prefixed(c.family, ip));
        // 512 minus 4: the prefix was written into the headroom just before the packet.
        EXPECT_EQ(buf->offset(), 508u);  // in place, nothing copied
    }
    EXPECT_EQ(stats->get_stat(SessionStats::DEVICE_PACKETS_WRITTEN), 2u);
    // 88 is two times 40 bytes plus a 4-byte prefix.
    EXPECT_EQ(stats->get_stat(SessionStats::DEVICE_BYTES_WRITTEN), 88u);
    EXPECT_TRUE(handler.errors.empty());
}

TEST_F(TunIOScripted, WriteRefusesWhatCannotCarryAPrefix) {
    struct Case {
        size_t headroom;
        Bytes content;
    };
    // Three cases: headroom too small for a 4-byte prefix, an empty packet, and a first byte 0x50
    // that is neither 0x45 nor 0x60 form. Each is refused with the buffer left as it was.
    for (const Case& c : {Case{3, packet(0x45, 20)}, Case{512, Bytes{}}, Case{512, packet(0x50, 20)}}) {
        BufferPtr buf = BufferAllocated::create(600, 0);
        buf->init_headroom(c.headroom);
        buf->write(c.content.data(), c.content.size());
        EXPECT_FALSE(io->write(*buf));
        EXPECT_EQ(buf->offset(), c.headroom);  // unchanged
        EXPECT_EQ(buf->size(), c.content.size());
    }
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(handler.errors, (std::vector<uint32_t>{20, 20, 20}));

    // A throwing write is also refused and reported, giving a fourth error.
    streamPtr->failWrite = true;
    BufferPtr buf = BufferAllocated::create(600, 0);
    buf->init_headroom(512);
    buf->write(packet(0x45, 20).data(), 20);
    EXPECT_FALSE(io->write(*buf));
    EXPECT_EQ(handler.errors.size(), 4u);
}

// Stopping completes the pending reads with operation_aborted; these must produce neither packets
// nor errors.
TEST_F(TunIOScripted, StopCancelsReadsReleasesStreamAndRefusesWrites) {
    io->stop();
    EXPECT_TRUE(reads.empty());
    EXPECT_TRUE(released);
    EXPECT_TRUE(handler.packets.empty());
    EXPECT_TRUE(handler.errors.empty());
    BufferPtr buf = BufferAllocated::create(600, 0);
    buf->init_headroom(512);
    buf->write(packet(0x45, 20).data(), 20);
    EXPECT_FALSE(io->write(*buf));
    EXPECT_TRUE(written.empty());
}

// The platform layer over a datagram socket pair standing in for the device.
TEST(TunIOPlatform, PrefixAddedOnReadAndStrippedOnWrite) {
    int sv[2];
    // SOCK_SEQPACKET keeps each write as one message, as a TUN device keeps packets. The socket is
    // non-blocking for asio.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv), 0);
    boost::asio::io_context ioc;
    TunPersist::Ptr persist(new TunPersist(false, false, nullptr));
    persist->save_state(std::make_unique<ScopedAsioStream>(ioc, sv[0]), TunProp::State::Ptr());
    Handler handler;
    using IO = TunIO<Handler*, TunPacketFrom, TunWrapAsioStream>;
    IO::Ptr io(new IO("utun0", std::make_unique<TunWrapAsioStream>(persist), true, true, &handler,
                      frame_init(true, 1500, 65535, true), 6, SessionStats::Ptr()));
    for (int i = 0; i < 8; ++i) io->queue_read(nullptr);

    Bytes v4(28, 0x11), v6(48, 0x22);
    v4[0] = 0x45;
    v6[0] = 0x60;
    // The packets are written without a prefix; the platform layer must add one on read, since
    // TunIO strips it.
    ASSERT_EQ(write(sv[1], v4.data(), v4.size()), 28);
    ASSERT_EQ(write(sv[1], v6.data(), v6.size()), 48);
    while (handler.packets.size() < 2) ioc.run_one();
    EXPECT_EQ(handler.packets[0], v4);
    EXPECT_EQ(handler.packets[1], v6);

    BufferPtr buf = BufferAllocated::create(600, 0);
    buf->init_headroom(512);
    buf->write(v6.data(), v6.size());
    ASSERT_TRUE(io->write(*buf));
    Bytes got(100);
    // 48 bytes arrive, exactly the packet: the prefix TunIO wrote was stripped again.
    ASSERT_EQ(read(sv[1], got.data(), got.size()), 48);
    got.resize(48);
    EXPECT_EQ(got, v6);

    io->stop();
    ioc.poll();
    // Only after stop and a poll, which runs the aborted completions, does the I/O object drop its
    // reference.
    EXPECT_EQ(persist->use_count(), 1);  // the I/O object let go of it
    close(sv[1]);
}

}  // namespace
}  // namespace hxproxy
