// Pings from the app namespace through the tun and the stack: camouflaged
// addresses are answered by the stack itself after their delay, others reach
// the flow's output (a stand-in tunnel that answers at once), the gateway's
// echo is requested for loopback, and the switch sends camouflaged pings to
// the output again.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "engine/client/intermediary.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/lwip/icmpDelay.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"
#include "tests/support/command.h"
#include "tests/unit/engine/lwip/lwipNetnsFixture.h"

namespace {

using hxtest::LwipNetnsTest;
// The fixture's game id; SetUp installs the camouflage rules under it, and the stack looks them up
// by it.
constexpr uint32_t kGameId = hxtest::kLwipGameId;

// The far side of a tunnel, answering each echo request at once.
class AnsweringOutput : public hxproxy::OutputTransportBase,
                        public std::enable_shared_from_this<AnsweringOutput> {
public:
    // Marked open at construction, so the session can send through it without any connect step.
    AnsweringOutput(boost::shared_ptr<boost::asio::io_context> io, const hxproxy::EndPointAdapter& remote)
        : OutputTransportBase(remote), m_io(std::move(io)) {
        m_open = true;
    }
    // Copies the message and turns the copy into an echo reply. A message that is not an echo
    // request is still reported as fully sent, but gets no answer.
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
        auto reply = hxproxy::newBuffer(static_cast<uint32_t>(buffer->size()));
        reply->write(buffer->c_data(), buffer->size());
        if (!hxproxy::IcmpDelay::makeEchoReply(reply->data(), reply->size())) return buffer->size();
        // The reply is posted rather than delivered inside send, so it reaches the input after the
        // stack's send returns. shared_from_this keeps the output alive until the post runs; if
        // the session is gone by then, the reply is dropped.
        boost::asio::post(*m_io, [self = shared_from_this(), reply] {
            if (auto session = self->lockSession()) session->sendToInput(reply, nullptr, "tunnel");
        });
        return buffer->size();
    }
    // The remaining transport operations do nothing; these flows only ever send.
    size_t recv(const hxproxy::BufferPtr&) override { return 0; }
    void asyncSend(hxproxy::BufferPtr, IoHandler) override {}
    void asyncRecv(hxproxy::BufferPtr, IoHandler) override {}
    void asyncReadMessage(hxproxy::BufferPtr) override {}
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override {}
    void close() override { m_open = false; }
    int getNativeHandle() override { return -1; }
    // Describes the output as "answering|" followed by the remote endpoint, for logs.
    std::string toString() override { return "answering|" + m_remoteEndpoint.toString(); }
    hxproxy::EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
};

// The intermediary of the test: every flow's output request is recorded.
class RecordingHub : public hxproxy::Intermediary {
public:
    // One output request as recorded: the endpoint's address and type, whether it came from a
    // stack session, and the game id passed.
    struct Request {
        std::string address;
        std::string type;
        bool stackSession = false;
        uint32_t gameId = 0;
    };
    explicit RecordingHub(boost::shared_ptr<boost::asio::io_context> io) : m_io(std::move(io)) {}

    // Records the request under the lock, then serves it with a new answering output for that
    // endpoint.
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter,
                                                                uint32_t gameId) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(
                {endpoint.getAddressString(), endpoint.getEndPointType(), endpoint.m_stackSession, gameId});
        }
        return std::make_shared<AnsweringOutput>(m_io, endpoint);
    }
    // Returns a copy taken under the lock, so the test can inspect it while the stack may still
    // add entries.
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::mutex m_mutex;
    std::vector<Request> m_requests;
};

// The reply count and round-trip times parsed from ping's text, with the raw text kept for failure
// messages.
struct PingResult {
    int received = 0;
    std::vector<double> rtts;  // milliseconds
    std::string output;
};

// Runs the system ping inside the namespace: count echoes 0.3 s apart, each waiting at most 2 s
// for its reply.
PingResult ping(const hxtest::NetNamespace& ns, const std::string& address, int count) {
    const auto result = hxtest::runCommand({"ip", "netns", "exec", ns.name(), "ping", "-n", "-c",
                                            std::to_string(count), "-i", "0.3", "-W", "2", address});
    PingResult ping;
    ping.output = result.output;
    // "64 bytes from ADDRESS: icmp_seq=N ttl=N time=MS ms", one line per reply.
    const std::string from = "bytes from " + address + ": ";
    // Steps from one "bytes from ADDRESS: " match to the next. A match whose line has no "time="
    // is skipped. stod reads the leading number after "time=", so "time=81.4 ms" gives 81.4.
    for (size_t at = result.output.find(from); at != std::string::npos;
         at = result.output.find(from, at + from.size())) {
        const size_t time = result.output.find("time=", at);
        const size_t end = result.output.find('\n', at);
        if (time == std::string::npos || time > end) continue;
        ++ping.received;
        ping.rtts.push_back(std::stod(result.output.substr(time + 5)));
    }
    return ping;
}

class IcmpFlowNetnsTest : public LwipNetnsTest {
protected:
    void SetUp() override {
        LwipNetnsTest::SetUp();
        // When the base fixture skipped or failed, no filter or stack is set up.
        if (IsSkipped() || HasFatalFailure()) return;
        // The camouflage is the default game's, as the stack asks it.
        hxproxy::ClientConfigure::instance()->m_gameId = kGameId;
        hxproxy::ProtocolFilter::instance()->initial(
            kGameId,
            R"({"divert":{"protocol":{"icmp":[{"rulerName":"delayCamouflage","rulers":[
                {"delay":"80-120","ip":["10.1.0.0/16"]},{"delay":"30","ip":["10.0.0.0/8"]}]}]}}})",
            io);
        recording = std::make_shared<RecordingHub>(io);
        startStack(recording);
    }
    void TearDown() override {
        // Stops the stack only if SetUp got far enough to start it.
        if (lwip) stopStack();
        hxproxy::ProtocolFilter::instance()->clear();
        LwipNetnsTest::TearDown();
    }

    std::shared_ptr<RecordingHub> recording;
};

TEST_F(IcmpFlowNetnsTest, CamouflagedPingsAreAnsweredByTheStackAfterTheirDelay) {
    const PingResult camouflaged = ping(*ns, "10.1.2.3", 5);
    EXPECT_EQ(camouflaged.received, 5) << camouflaged.output;
    for (double rtt : camouflaged.rtts) {
        EXPECT_GE(rtt, 80.0) << camouflaged.output;
        // The 900 ms ceiling sits well above the 120 ms top of the range, leaving room for
        // scheduling on a busy host.
        EXPECT_LT(rtt, 900.0) << camouflaged.output;
    }
    const PingResult shorter = ping(*ns, "10.2.3.4", 2);
    EXPECT_EQ(shorter.received, 2) << shorter.output;
    for (double rtt : shorter.rtts) EXPECT_GE(rtt, 30.0) << shorter.output;
    // No output was requested for the camouflaged pings: the stack answered them itself.
    EXPECT_TRUE(recording->requests().empty());

    // Not camouflaged: the flow's output carries it as a tunnel flow.
    const PingResult carried = ping(*ns, "198.51.100.9", 2);
    // The answering output replies at once, so both echoes come back.
    EXPECT_EQ(carried.received, 2) << carried.output;
    auto requests = recording->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].address, "198.51.100.9");
    EXPECT_EQ(requests[0].type, "tunnel");
    EXPECT_TRUE(requests[0].stackSession);
    EXPECT_EQ(requests[0].gameId, kGameId);

    // Switched off, a new ping to a camouflaged address goes out too, and
    // the gateway's echo is requested for loopback.
    hxproxy::ProtocolFilter::instance()->setDelayCamouflage(
        kGameId, R"({"operations":[{"type":"setDelayCamouflage","value":{"isOpen":false}}]})");
    // With camouflage off, the same address now gets an output request, the second one recorded.
    const PingResult off = ping(*ns, "10.1.2.3", 1);
    EXPECT_EQ(off.received, 1) << off.output;
    // Only this ping's output request is checked, not its replies.
    ping(*ns, "10.10.10.1", 1);
    requests = recording->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].address, "10.1.2.3");
    // The gateway's echo is requested as loopback, with the tunnel type.
    EXPECT_EQ(requests[2].address, "127.0.0.1");
    EXPECT_EQ(requests[2].type, "tunnel");
}

}  // namespace
