// Fixture of the datagram tunnel suites: a scripted relay socket on
// loopback, the engine clock in virtual time, one flow wired the way the
// control session wires it, and the datagrams the relay exchanges with it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/session/tunnelDatagram.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace hxtest {

template <class Output, class Input>
class RelayDatagramFixture : public SessionFixture {
protected:
    using Bytes = std::vector<uint8_t>;
    using TD = hxproxy::TunnelDatagram;

    void SetUp() override {
        SessionFixture::SetUp();
        hxproxy::AsioClock::setManual(true);
        m_relay.emplace(*m_io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    }
    void TearDown() override {
        if (m_flow.session) m_flow.session->release();
        m_flow = {};
        m_relay.reset();
        hxproxy::AsioClock::setManual(false);
        SessionFixture::TearDown();
    }

    struct Flow {
        std::shared_ptr<Input> input;
        std::shared_ptr<Output> output;
        std::shared_ptr<hxproxy::Session> session;
    };

    // The relay token's further bytes as the control session hands them.
    static hxproxy::BufferPtr tokenBytesOf(const uint8_t (&rest)[12]) {
        auto bytes = hxproxy::BufferAllocated::create(12, 0);
        bytes->write(rest, 12);
        return bytes;
    }
    // Puts `output` in a session with a fresh input and starts it towards
    // the relay.
    Flow& start(std::shared_ptr<Output> output) {
        m_flow.input = std::make_shared<Input>();
        m_flow.output = std::move(output);
        m_flow.session = std::make_shared<hxproxy::Session>(m_io, m_flow.input, m_flow.output);
        m_flow.input->setSession(m_flow.session);
        m_flow.output->setSession(m_flow.session);
        m_flow.output->init(*m_io, m_relay->local_endpoint());
        return m_flow;
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return hxtest::runIoUntil(*m_io, done, limit, std::chrono::milliseconds(2));
    }
    // Lets the loop run a little (the engine's completions), in real time.
    void settle() { hxtest::runIoFor(*m_io, std::chrono::milliseconds(50)); }


    // The next datagram the relay socket got; empty after the time limit.
    Bytes relayNext() {
        if (!runUntil([&] { return m_relay->available() > 0; })) return {};
        Bytes d(70000);
        d.resize(m_relay->receive_from(boost::asio::buffer(d), m_client));
        return d;
    }
    bool relayQuiet() {
        settle();
        return m_relay->available() == 0;
    }
    void relaySend(const Bytes& d) { m_relay->send_to(boost::asio::buffer(d), m_client); }
    void accept(uint8_t idByte = 0x42) { relaySend(replyBytes(0, idByte)); }
    static Bytes replyBytes(uint8_t status, uint8_t idByte) {
        const auto r = TD::buildSessionReply(status, {0, 0, 0, idByte});
        return Bytes(r.begin(), r.end());
    }
    void advanceTicks(int64_t ticks) { hxproxy::AsioClock::advance(hxproxy::TimeType(ticks)); }
    static bool isHeader(const Bytes& d) {
        return d.size() >= 24 && std::equal(TD::kSessionMagic.begin(), TD::kSessionMagic.end(), d.begin());
    }

    // Headers that meet a closed relay port (reported back on the connected
    // socket) leave the read loop going: the relay answers once it is back.
    void expectReadLoopOutlivesAClosedRelay() {
        const uint16_t port = m_relay->local_endpoint().port();
        Flow& flow = m_flow;
        ASSERT_TRUE(isHeader(relayNext()));
        const boost::asio::ip::udp::endpoint client = m_client;
        m_relay.reset();
        for (int i = 0; i < 2; ++i) {
            advanceTicks(Output::kHeaderResendTicks);
            settle();
        }
        EXPECT_FALSE(flow.session->isClosed());
        m_relay.emplace(*m_io,
                        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        m_client = client;
        accept();
        ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); })) << "the read loop ended";
    }
    // A switch moves the flow to a fresh socket, on a path where a header is
    // easily lost: the header repeats every second until the relay answers,
    // then stops. Switched before and after an acceptance.
    void expectHeaderRepeatsAfterASwitchUntilTheReply() {
        Flow& flow = m_flow;
        const auto accepted = [&] { return flow.output->isAccepted(); };
        const auto expectRepeats = [&](const Bytes& header, const char* when) {
            for (int repeat = 0; repeat < 2; ++repeat) {
                advanceTicks(Output::kHeaderResendTicks - 8);
                EXPECT_TRUE(relayQuiet()) << when << ": header before its second";
                advanceTicks(8);
                EXPECT_EQ(relayNext(), header) << when << ": repeat " << repeat;
                EXPECT_TRUE(relayQuiet()) << when << ": more than one header a second";
            }
        };
        ASSERT_TRUE(isHeader(relayNext()));
        flow.output->switchBasicFlow(false);
        const Bytes beforeReply = relayNext();
        ASSERT_TRUE(isHeader(beforeReply));
        expectRepeats(beforeReply, "switched before the reply");
        accept(0x42);
        ASSERT_TRUE(runUntil(accepted));

        flow.output->switchBasicFlow(true);
        const Bytes lost = relayNext();
        ASSERT_TRUE(isHeader(lost));
        EXPECT_FALSE(flow.output->isAccepted());
        expectRepeats(lost, "switched after the reply");
        accept(0x42);
        ASSERT_TRUE(runUntil(accepted)) << "the flow stays refused after a lost header";
        advanceTicks(5 * Output::kHeaderResendTicks);
        EXPECT_TRUE(relayQuiet()) << "header after the reply";
    }
    void expectAsyncSendWritesTheContentOnly() {
        ASSERT_TRUE(isHeader(relayNext()));
        auto buffer = hxproxy::BufferAllocated::create(4096, 0);
        buffer->init_headroom(100);
        buffer->write(pattern(33).data(), 33);
        size_t written = 0;
        m_flow.output->asyncSend(buffer, [&](const boost::system::error_code&, size_t n) { written = n; });
        EXPECT_EQ(relayNext(), pattern(33));
        EXPECT_TRUE(runUntil([&] { return written == 33; }));
    }

    static hxproxy::BufferPtr payloadOf(const Bytes& bytes) {
        auto buffer = hxproxy::BufferAllocated::create(bytes.size() + 600, 0);
        buffer->init_headroom(512);
        buffer->write(bytes.data(), bytes.size());
        return buffer;
    }
    static Bytes pattern(size_t n, uint8_t seed = 7) {
        Bytes out(n);
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + i * 31);
        return out;
    }
    // A data datagram from an IPv4 source, as the relay frames it.
    static Bytes dataDatagram(uint8_t flags, uint8_t id, uint8_t index, const char* address, uint16_t port,
                              const Bytes& payload) {
        Bytes out(10);
        out[0] = flags;
        out[1] = 6;
        out[2] = id;
        out[3] = index;
        out[4] = uint8_t(port >> 8);
        out[5] = uint8_t(port);
        inet_pton(AF_INET, address, out.data() + 6);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    std::optional<boost::asio::ip::udp::socket> m_relay;
    boost::asio::ip::udp::endpoint m_client;
    Flow m_flow;
};

}  // namespace hxtest
