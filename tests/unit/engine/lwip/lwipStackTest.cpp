// The shared lwIP stack and the pbuf adapter: conversions in both directions,
// the interface "ho1" going up and down once each, its output callback and its
// timer in virtual time.
#include <gtest/gtest.h>

#include "tests/unit/engine/lwip/lwipTestStack.h"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/lwip/lwipAdapter.h"
#include "engine/lwip/lwipStack.h"
#include "tests/unit/engine/config/logCapture.h"

namespace {

using namespace hxtest::lwip;
using hxproxy::LwipAdapter;
using hxproxy::LwipStack;

// Sized to exactly the bytes it holds.
hxproxy::BufferPtr bufferOf(const Bytes& bytes) {
    hxproxy::BufferPtr buffer = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

Bytes counting(size_t n) {
    Bytes b(n);
    // The i/251 term shifts the pattern every 251 bytes, so it does not repeat every 256. For
    // example, byte 0 is 0 while byte 256 is (1792 + 1) % 256 = 1.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

using PbufAdapterTest = hxtest::LogCapture;

TEST_F(PbufAdapterTest, ChainBecomesOneBufferWithHeadRoom) {
    const Bytes bytes = counting(4000);
    // 4000 bytes from the pool come back as a chain of several pbufs, which the next assert
    // requires.
    struct pbuf* chain = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(bytes.size()), PBUF_POOL);
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->next, nullptr) << "one pool pbuf holds one packet of the tun's MTU";
    ASSERT_EQ(pbuf_take(chain, bytes.data(), static_cast<u16_t>(bytes.size())), ERR_OK);

    // The chain is copied into one buffer with at least 512 bytes of head room in front of the
    // data.
    hxproxy::BufferPtr buffer = LwipAdapter::pbufToBuffer(chain);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(Bytes(buffer->c_data(), buffer->c_data_end()), bytes);
    EXPECT_GE(buffer->offset(), 512u);
    // The pbuf stays the caller's.
    EXPECT_EQ(chain->ref, 1);
    pbuf_free(chain);

    // Converted back, the buffer yields one pbuf holding the same 4000 bytes.
    struct pbuf* p = LwipAdapter::bufferToPbuf(buffer);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tot_len, bytes.size());
    Bytes back(p->tot_len);
    pbuf_copy_partial(p, back.data(), p->tot_len, 0);
    EXPECT_EQ(back, bytes);
    pbuf_free(p);
}

TEST_F(PbufAdapterTest, RefusalsAreLogged) {
    // A 16-byte buffer with nothing written and a null BufferPtr are refused alike, with the same
    // log line.
    EXPECT_EQ(LwipAdapter::bufferToPbuf(hxproxy::newBuffer(16)), nullptr);
    EXPECT_EQ(LwipAdapter::bufferToPbuf(hxproxy::BufferPtr()), nullptr);
    EXPECT_EQ(count("allocate pbuffer failed buffer size is zero"), 2u);

    // A zero-length pbuf is refused in the other direction.
    struct pbuf* empty = pbuf_alloc(PBUF_RAW, 0, PBUF_RAM);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(LwipAdapter::pbufToBuffer(empty));
    EXPECT_EQ(count("allocate buffer failed pbuffer length is zero"), 1u);
    pbuf_free(empty);
}

// lwIP's lengths are 16 bits: the longest buffer is copied whole, one byte
// more is refused, never cut to its low 16 bits.
TEST_F(PbufAdapterTest, BuffersOverSixteenBitsAreRefusedNotCut) {
    // The input hook is a captureless lambda, so it can convert to lwIP's function pointer. It
    // therefore reports through a static variable rather than a capture.
    static u16_t taken = 0;
    // A zeroed netif with only `input` set is enough for inputPacket to hand the pbuf over.
    struct netif device {};
    device.input = [](struct pbuf* p, struct netif*) -> err_t {
        taken = p->tot_len;
        pbuf_free(p);
        return ERR_OK;
    };
    // 65535 is the largest value of a 16-bit length. 65536 would become 0 if cut to 16 bits and
    // 65636 would become 100, so both must be refused outright.
    for (const size_t size : {size_t{65535}, size_t{65536}, size_t{65536 + 100}}) {
        SCOPED_TRACE(size);
        clear();
        taken = 0;
        const Bytes bytes = counting(size);
        const bool fits = size <= 65535;
        struct pbuf* p = LwipAdapter::bufferToPbuf(bufferOf(bytes));
        EXPECT_EQ(LwipAdapter::inputPacket(&device, bufferOf(bytes), "tun read"), fits);
        if (fits) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->tot_len, size);
            Bytes back(p->tot_len);
            pbuf_copy_partial(p, back.data(), p->tot_len, 0);
            EXPECT_EQ(back, bytes);
            pbuf_free(p);
            EXPECT_EQ(taken, size);
            EXPECT_TRUE(errorMessages().empty());
        } else {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(taken, 0u) << "nothing reached the stack";
            const std::string bytesText = std::to_string(size) + " bytes is over lwIP's 65535: dropped";
            // The label passed to inputPacket, "tun read", prefixes its own line, which follows
            // the adapter's line.
            EXPECT_EQ(errorMessages(), (std::vector<std::string>{"buffer of " + bytesText,
                                                                 "tun read: packet of " + bytesText}));
        }
    }
}

class LwipStackTest : public hxtest::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        // The manual clock lets advanceTo() decide when timers expire, independent of wall time.
        hxproxy::AsioClock::setManual(true);
        io = boost::make_shared<boost::asio::io_context>();
    }
    void TearDown() override {
        LwipStack::instance()->netifDeinitialize();
        hxproxy::AsioClock::setManual(false);
        // After netifDeinitialize, no default interface may remain.
        EXPECT_EQ(netif_default, nullptr);
        LogCapture::TearDown();
    }
    // The three addresses are the interface address, the gateway and the netmask.
    void up(LwipStack::OutputCallback callback) {
        LwipStack::instance()->netifInitialize(io, addr("10.20.0.2"), addr("10.20.0.1"),
                                               addr("255.255.255.0"), std::move(callback));
    }
    // Virtual time since the timers were armed. Stops at every expiry of
    // `periods` and runs exactly the waits due there, so that each re-arms at
    // its own expiry however slowly the machine runs the loop.
    void advanceTo(int64_t target) {
        // Worked example with periods {255} and position 0. advanceTo(254) finds nothing due and
        // only moves the clock 254 units at the end. A following advanceTo(255) moves it 1 unit to
        // 255 and runs one handler.
        for (int64_t t = position + 1; t <= target; ++t) {
            int due = 0;
            for (int64_t p : periods) due += t % p == 0 ? 1 : 0;
            if (!due) continue;
            hxproxy::AsioClock::advance(hxproxy::TimeType(t - position));
            position = t;
            for (int i = 0; i < due; ++i) {
                // A previous run may have left the context stopped, so it is restarted before each
                // single handler.
                io->restart();
                ASSERT_EQ(io->run_one_for(std::chrono::seconds(10)), 1u) << "no timer fired at " << t;
            }
        }
        // Carries the clock from the last expiry on to the target.
        hxproxy::AsioClock::advance(hxproxy::TimeType(target - position));
        position = target;
    }
    // One IPv4 packet through the interface's output, as lwIP sends it.
    static int8_t output(const Bytes& packet) {
        struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
        pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
        const ip4_addr_t to{addr("10.20.0.9")};
        // The caller keeps its own reference to the pbuf and frees it after output returns.
        const int8_t rc = netif_default->output(netif_default, p, &to);
        pbuf_free(p);
        return rc;
    }

    boost::shared_ptr<boost::asio::io_context> io;
    std::vector<Bytes> sent;
    // 255 is the stack timer's period, as TimerTicksEvery255UnitsAndReassemblesEveryFourth checks.
    std::vector<int64_t> periods{255};
    int64_t position = 0;
};

TEST_F(LwipStackTest, UpAndDownOnceEach) {
    auto* stack = LwipStack::instance();
    up([this](const hxproxy::BufferPtr& b) {
        sent.emplace_back(b->c_data(), b->c_data_end());
        return int8_t(ERR_OK);
    });
    ASSERT_TRUE(stack->isInitialized());
    struct netif* nif = netif_find("ho1");
    ASSERT_NE(nif, nullptr);
    EXPECT_EQ(netif_default, nif);
    EXPECT_TRUE(netif_is_up(nif) && netif_is_link_up(nif));

    stack->netifInitialize(io, addr("10.30.0.2"), addr("10.30.0.1"), addr("255.255.255.0"), nullptr);
    EXPECT_EQ(count("lwip stack already initialized,so this call do not work ip:"), 1u);
    EXPECT_EQ(netif_find("ho1"), nif);
    EXPECT_EQ(ip4_addr_get_u32(netif_ip4_addr(nif)), addr("10.20.0.2"));
    // The first callback stays.
    EXPECT_EQ(output(udp("10.20.0.2", 53, "10.20.0.9", 5353, "answer")), ERR_OK);
    EXPECT_EQ(sent.size(), 1u);

    stack->netifDeinitialize();
    EXPECT_FALSE(stack->isInitialized());
    EXPECT_EQ(netif_find("ho1"), nullptr);
    // A second teardown only logs. Input after teardown is refused with its own log line.
    stack->netifDeinitialize();
    EXPECT_EQ(count("lwip stack already deinitialized, so this call do not work"), 1u);
    EXPECT_FALSE(stack->lwipDataInput(bufferOf(udp("10.20.0.9", 5353, "10.20.0.2", 53, "q"))));
    EXPECT_EQ(count("nfs lwipDataInput: input failed"), 1u);
}

TEST_F(LwipStackTest, OutputGoesToTheCallbackOrIsDroppedSilently) {
    // The callback returns whatever `answer` holds, so output() passes ERR_MEM back to its caller.
    int8_t answer = ERR_MEM;
    up([&](const hxproxy::BufferPtr& b) {
        sent.emplace_back(b->c_data(), b->c_data_end());
        return answer;
    });
    // A datagram to the interface's own address with no pcb: lwIP answers
    // port unreachable through the output.
    EXPECT_TRUE(LwipStack::instance()->lwipDataInput(bufferOf(udp("10.20.0.9", 5353, "10.20.0.2", 9, "q"))));
    ASSERT_EQ(sent.size(), 1u);
    // Byte 9 of an IPv4 header is its protocol field, so the reply is ICMP.
    EXPECT_EQ(sent[0][9], kIcmp);
    EXPECT_EQ(output(udp("10.20.0.2", 53, "10.20.0.9", 5353, "answer")), ERR_MEM);
    EXPECT_EQ(sent.size(), 2u);

    LwipStack::instance()->netifDeinitialize();
    // With a null callback, output reports ERR_OK, records nothing and logs no line.
    up(nullptr);
    const size_t logged = lines.size();
    EXPECT_EQ(output(udp("10.20.0.2", 53, "10.20.0.9", 5353, "answer")), ERR_OK);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(lines.size(), logged);

    // An IPv6 packet is refused by the stack's input.
    EXPECT_FALSE(LwipStack::instance()->lwipDataInput(bufferOf(ipv6Packet())));
    EXPECT_EQ(count("nfs lwipDataInput: input failed"), 1u);
}

// A first fragment that never completes expires on the 16th reassembly tick,
// every fourth tick of the 255-unit timer: at tick 64.
TEST_F(LwipStackTest, TimerTicksEvery255UnitsAndReassemblesEveryFourth) {
    up([this](const hxproxy::BufferPtr& b) {
        sent.emplace_back(b->c_data(), b->c_data_end());
        return int8_t(ERR_OK);
    });
    Bytes fragment = udp("10.20.0.9", 5353, "203.0.113.5", 53, std::string(64, 'f'));
    // 0x20 in byte 6 sets the More Fragments flag with offset 0, which makes this the first
    // fragment of an incomplete datagram. The header checksum at bytes 10 and 11 is zeroed and
    // then recomputed over the 20-byte header.
    fragment[6] = 0x20;
    fragment[10] = fragment[11] = 0;
    put16(&fragment[10], fold(sum16(fragment.data(), 20)));
    ASSERT_TRUE(LwipStack::instance()->lwipDataInput(bufferOf(fragment)));

    advanceTo(254);
    EXPECT_EQ(LwipStack::instance()->getTickCount(), 0u);
    advanceTo(255);
    EXPECT_EQ(LwipStack::instance()->getTickCount(), 1u);
    advanceTo(64 * 255 - 1);
    EXPECT_EQ(LwipStack::instance()->getTickCount(), 63u);
    EXPECT_TRUE(sent.empty());
    // 64 × 255 = 16320 units. Only at that tick does the reassembly expire, sending one ICMP
    // packet.
    advanceTo(64 * 255);
    EXPECT_EQ(LwipStack::instance()->getTickCount(), 64u);
    ASSERT_EQ(sent.size(), 1u);
    // Byte 20 is the first byte after the 20-byte IPv4 header, which is the ICMP type.
    EXPECT_EQ(sent[0][20], 11);  // time exceeded

    LwipStack::instance()->netifDeinitialize();
    // Teardown resets the tick count.
    EXPECT_EQ(LwipStack::instance()->getTickCount(), 0u);
    // 1024 units would cover four periods, yet no tick runs once the interface is down.
    hxproxy::AsioClock::advance(hxproxy::TimeType(1024));
    io->restart();
    io->run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(LwipStack::instance()->getTickCount(), 0u);
}

}  // namespace
