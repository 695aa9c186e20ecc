// The probes that run through engine flows, in virtual time with scripted
// far sides: the session ping line and its manager, path-MTU detection and
// the one-shot callback timer.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/ping/callbackTimer.h"
#include "engine/ping/mtuDetection.h"
#include "engine/ping/sessionPingProxy.h"
#include "engine/ping/sessionPingProxyManager.h"
#include "engine/session/messagePost.h"
#include "engine/session/session.h"
#include "tests/unit/engine/ping/pingLogLines.h"
#include "tests/unit/engine/ping/virtualLoop.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using hxtest::bytesBuffer;
using hxtest::FakeOutput;
using hxtest::textOf;
using nlohmann::json;

// --- the session ping line ---------------------------------------------------

TEST(SessionPingProxyTest, RepliesReachTheCallbackWithTheTagAndEmptyOnesDoNot) {
    hxtest::VirtualLoop loop;
    std::vector<std::pair<std::string, std::string>> replies;
    // The line hands each reply to the callback along with its own tag.
    proxyPing::SessionPingProxy line(loop.io, "tunnel", [&](hxproxy::BufferPtr buffer, std::string tag) {
        replies.emplace_back(textOf(buffer), tag);
    });
    line.send(bytesBuffer("1234"), {});
    // An empty buffer and a null one never reach the callback, so only "1234" does.
    line.send(bytesBuffer(""), {});
    line.send(nullptr, {});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], std::make_pair(std::string("1234"), std::string("tunnel")));
}

TEST(SessionPingProxyTest, RefusedDatagramsWaitAndLeaveInOrderBeforeNewerOnes) {
    hxtest::VirtualLoop loop;
    auto line = std::make_shared<proxyPing::SessionPingProxy>(loop.io, "local",
                                                              [](hxproxy::BufferPtr, std::string) {});
    auto output = std::make_shared<FakeOutput>(hxtest::endpointOf("192.0.2.1", 9995, 17, "local"));
    auto session = std::make_shared<hxproxy::Session>(loop.io, line, output);
    line->setSession(session);
    output->setSession(session);

    // An output that takes nothing makes uploadUdpMessage return 0 and queue the datagram.
    output->takeAtMost = 0;
    EXPECT_EQ(line->uploadUdpMessage(bytesBuffer("one"), nullptr), 0u);
    EXPECT_EQ(line->uploadUdpMessage(bytesBuffer("two"), nullptr), 0u);
    EXPECT_EQ(line->pendingCount(), 2u);

    output->takeAtMost = size_t(-1);
    output->sent.clear();
    // The queued datagrams go out first, in order, then the new one, and the return value of 5
    // counts only "three".
    EXPECT_EQ(line->uploadUdpMessage(bytesBuffer("three"), nullptr), 5u);
    ASSERT_EQ(output->sent.size(), 3u);
    EXPECT_EQ(output->sent[0].bytes, "one");
    EXPECT_EQ(output->sent[1].bytes, "two");
    EXPECT_EQ(output->sent[2].bytes, "three");
    EXPECT_EQ(line->pendingCount(), 0u);

    output->takeAtMost = 0;
    line->uploadUdpMessage(bytesBuffer("four"), nullptr);
    output->takeAtMost = size_t(-1);
    output->sent.clear();
    // A connect flushes the queue even when nothing new is sent.
    line->onOutputConnected();
    ASSERT_EQ(output->sent.size(), 1u);
    EXPECT_EQ(output->sent[0].bytes, "four");
    EXPECT_EQ(line->pendingCount(), 0u);

    // A closed line drops what it is given.
    session->stop();
    output->sent.clear();
    // After stop the datagram is dropped, neither queued nor sent.
    EXPECT_EQ(line->uploadUdpMessage(bytesBuffer("five"), nullptr), 0u);
    EXPECT_TRUE(output->sent.empty());
    session->release();
}

// --- the session ping manager ------------------------------------------------

class RecordingDelegate : public hxproxy::clientSessionDelegator {
public:
    void onSessionConnected(uint32_t, uint32_t) override {}
    void onSessionClosed() override {}
    void uploadEvent(uint32_t, const std::string&, int32_t, const std::string&, const std::string&) override {
    }
    // Keeps every message with its name so the tests can pick out documents afterwards.
    void uploadMessage(uint32_t, const std::string& name, const std::string& text) override {
        messages.emplace_back(name, text);
    }
    // Parses only the ADDITIONAL_NODE_UPLOAD messages and keeps those whose eventName matches.
    std::vector<json> documents(const std::string& event) const {
        std::vector<json> out;
        for (const auto& [name, text] : messages) {
            if (name != "ADDITIONAL_NODE_UPLOAD") continue;
            auto doc = json::parse(text);
            if (doc["eventName"] == event) out.push_back(doc);
        }
        return out;
    }
    std::vector<std::pair<std::string, std::string>> messages;
};

// The intermediary's side of the ping lines: one recording output per line;
// the test plays the relay by answering what the outputs sent.
class LineHub : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        // Each new line gets its own output, with handles counting up from 100, and is recorded
        // with its tag, port and address.
        auto output = std::make_shared<FakeOutput>(endpoint, nextHandle++);
        lines.push_back(
            {endpoint.getEndPointType(), endpoint.getPort(), endpoint.getAddressString(), output});
        return output;
    }

    struct Line {
        std::string tag;
        uint16_t port;
        std::string address;
        std::shared_ptr<FakeOutput> output;
    };
    // The newest line of a tag.
    Line* line(const std::string& tag) {
        // The search runs from the back because rebuilt lines are appended, so the newest line of
        // a tag is the last one.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->tag == tag) return &*it;
        return nullptr;
    }
    // Echoes every probe a live line sent and has not had answered yet,
    // unless its port is muted.
    void answer(const std::string& tag) {
        // The answered map counts how many of each output's probes have been echoed, so calling
        // this again echoes only the new ones. A muted line's count does not move, so its probes
        // would be echoed if it were later unmuted.
        for (auto& l : lines) {
            if (l.tag != tag || muted.count(l.port)) continue;
            auto& done = answered[l.output.get()];
            while (done < l.output->sent.size()) l.output->deliver(l.output->sent[done++].bytes);
        }
    }
    // Drops what was sent without an answer.
    void forget(const std::string& tag) {
        // Marks every probe as handled without echoing it, so it stays lost and is never answered
        // late.
        for (auto& l : lines)
            if (l.tag == tag) answered[l.output.get()] = l.output->sent.size();
    }

    int nextHandle = 100;
    std::vector<Line> lines;
    std::map<FakeOutput*, size_t> answered;
    std::set<uint16_t> muted;
};

class SessionPingManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_shared<hxproxy::SessionPingProxyManager>(&delegate, loop.io, 7, 9995);
        manager->setIntermediary(hub);
        // The manager reads the virtual clock, so delays are measured in loop ticks.
        manager->setClock(hxtest::virtualMicros);
    }
    void TearDown() override {
        manager->stop();
        manager.reset();
    }
    // One cycle, then replies `replyTicks` later on the lines named.
    void cycle(int64_t replyTicks = 31, bool tunnel = true, bool local = true) {
        loop.advance(3072 - replyTicks);
        loop.advance(replyTicks);
        if (tunnel) hub->answer("tunnel");
        if (local) hub->answer("local");
        // A line that was not answered has its probe forgotten, so it counts as lost and is not
        // answered late.
        if (!tunnel) hub->forget("tunnel");
        if (!local) hub->forget("local");
    }
    void firstCycle(int64_t replyTicks = 31) {
        // The first send happens at 3072 ticks, and its probes are answered replyTicks later, so
        // later cycle calls start in step.
        loop.advance(3072);
        loop.advance(replyTicks);
        hub->answer("tunnel");
        hub->answer("local");
    }

    hxtest::VirtualLoop loop;
    RecordingDelegate delegate;
    std::shared_ptr<LineHub> hub = std::make_shared<LineHub>();
    std::shared_ptr<hxproxy::SessionPingProxyManager> manager;
};

TEST_F(SessionPingManagerTest, SecondCycleReportsTheFirstProbesDelaysInKeyOrder) {
    manager->start("192.0.2.10", 30000);
    ASSERT_EQ(hub->lines.size(), 2u);
    EXPECT_EQ(hub->lines[0].tag, "tunnel");
    EXPECT_EQ(hub->lines[0].address, "127.0.0.1");
    EXPECT_EQ(hub->lines[1].tag, "local");
    EXPECT_EQ(hub->lines[1].address, "192.0.2.10");
    EXPECT_EQ(hub->lines[0].port, 9995);
    EXPECT_EQ(hub->lines[1].port, 9995);

    loop.advance(3072);
    EXPECT_TRUE(delegate.messages.empty());  // the first cycle only sends
    ASSERT_EQ(hub->lines[0].output->sent.size(), 1u);
    const std::string probe = hub->lines[0].output->sent[0].bytes;
    EXPECT_FALSE(probe.empty());
    // The probe is made only of digits, and both lines send the same one.
    EXPECT_TRUE(std::all_of(probe.begin(), probe.end(), [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_EQ(hub->lines[1].output->sent[0].bytes, probe);

    loop.advance(31);  // about 30 ms
    hub->answer("tunnel");
    hub->answer("local");
    // The second cycle, at 6144 ticks, reports the first probes.
    loop.advance(3072 - 31);
    ASSERT_EQ(delegate.messages.size(), 1u);
    const std::string text = delegate.messages[0].second;
    const auto doc = json::parse(text);
    EXPECT_EQ(doc["eventName"], "DELAY_DETECTION_CURRENT");
    // The reply came 31 ticks after the send: 31 * 1000 / 1024 ≈ 30.3 ms.
    EXPECT_NEAR(doc["data"]["tunnel"]["delay"]["value"].get<int>(), 30, 1);
    EXPECT_NEAR(doc["data"]["local"]["delay"]["value"].get<int>(), 30, 1);
    EXPECT_EQ(doc["data"]["local"]["ping_times"], 1);
    EXPECT_EQ(doc["data"]["tunnel"]["pack_loss"]["value"], 0);
    // Members in the order the front reads them.
    const int d = doc["data"]["local"]["delay"]["value"].get<int>();
    const int t = doc["data"]["tunnel"]["delay"]["value"].get<int>();
    // The members are checked in the exact order written, which is not sorted: local lists ip
    // before ping_times, and tunnel lists them the other way round.
    EXPECT_EQ(text,
              "{\"type\":\"network\",\"eventName\":\"DELAY_DETECTION_CURRENT\",\"errorCode\":0,\"data\":{"
              "\"local\":{\"delay\":{\"value\":" +
                  std::to_string(d) +
                  ",\"unit\":\"ms\"},\"pack_loss\":{\"value\":0,\"loss_times\":0,\"unit\":\"%\"},"
                  "\"ip\":\"192.0.2.10\",\"ping_times\":1},"
                  "\"tunnel\":{\"delay\":{\"value\":" +
                  std::to_string(t) +
                  ",\"unit\":\"ms\"},\"pack_loss\":{\"value\":0,\"loss_times\":0,\"unit\":\"%\"},"
                  "\"ping_times\":1,\"ip\":\"192.0.2.10\"}}}");
}

TEST_F(SessionPingManagerTest, TheFortyFirstUploadingCycleBringsTheWindowAverage) {
    manager->start("192.0.2.10", 0);
    firstCycle();
    // These 40 cycles give 40 current documents and no average yet.
    for (int i = 0; i < 40; ++i) cycle();
    EXPECT_TRUE(delegate.documents("DELAY_DETECTION_AVERAGE").empty());
    EXPECT_EQ(delegate.documents("DELAY_DETECTION_CURRENT").size(), 40u);
    // The 41st uploading cycle adds the first average over the 120 s window, which holds 40 cycles
    // of 3 s.
    cycle();
    const auto averages = delegate.documents("DELAY_DETECTION_AVERAGE");
    ASSERT_EQ(averages.size(), 1u);
    EXPECT_NEAR(averages[0]["data"]["tunnel"]["delay"]["value"].get<int>(), 30, 1);
    EXPECT_NEAR(averages[0]["data"]["local"]["delay"]["value"].get<int>(), 30, 1);
    // The window holds 120 seconds of records, no more.
    EXPECT_LE(averages[0]["data"]["local"]["ping_times"].get<int>(), 41);
    EXPECT_GE(averages[0]["data"]["local"]["ping_times"].get<int>(), 39);
    EXPECT_EQ(averages[0]["data"]["local"]["pack_loss"]["loss_times"], 0);
    // The next one comes 40 uploads later.
    for (int i = 0; i < 39; ++i) cycle();
    EXPECT_EQ(delegate.documents("DELAY_DETECTION_AVERAGE").size(), 1u);
    cycle();
    EXPECT_EQ(delegate.documents("DELAY_DETECTION_AVERAGE").size(), 2u);
}

TEST_F(SessionPingManagerTest, LateRepliesCountAsLostAndOldRecordsLeaveTheCounts) {
    manager->start("192.0.2.10", 0);
    // The first probe goes out at 3072, and the cycle at 6144 finds it unanswered.
    loop.advance(3072);
    // The reply comes after the next cycle started: too late.
    loop.advance(3072);
    // The echo of the first probe arrives too late. The second probe, sent at 6144, is echoed at
    // the same moment.
    hub->answer("tunnel");
    hub->answer("local");
    loop.advance(3072);
    auto current = delegate.documents("DELAY_DETECTION_CURRENT");
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[1]["data"]["tunnel"]["pack_loss"]["loss_times"], 1);
    EXPECT_EQ(current[1]["data"]["tunnel"]["ping_times"], 2);
    // Two probes with one of them lost gives 1 of 2 = 50%.
    EXPECT_EQ(current[1]["data"]["tunnel"]["pack_loss"]["value"], 50);
    // The late reply did not turn the record into a delay.
    for (int i = 0; i < 45; ++i) cycle();
    current = delegate.documents("DELAY_DETECTION_CURRENT");
    EXPECT_EQ(current.back()["data"]["tunnel"]["pack_loss"]["loss_times"], 0);
    EXPECT_EQ(current.back()["data"]["local"]["pack_loss"]["loss_times"], 0);
}

// A busy loop may read a reply before it runs a cycle already due: the time
// the reply was read decides, not the order of the two handlers.
TEST_F(SessionPingManagerTest, AReplyReadOnceTheNextCycleIsDueCountsAsLostBeforeThatCycleRan) {
    manager->start("192.0.2.10", 0);
    loop.advance(3072);
    // Moving the clock without running the loop leaves the cycle due but not yet run when the
    // replies are read.
    hxproxy::AsioClock::advance(hxproxy::TimeType(3072));  // due, not run
    hub->answer("tunnel");
    hub->answer("local");
    loop.settle();
    auto current = delegate.documents("DELAY_DETECTION_CURRENT");
    ASSERT_EQ(current.size(), 1u);
    for (const char* line : {"tunnel", "local"}) {
        EXPECT_EQ(current[0]["data"][line]["pack_loss"]["loss_times"], 1) << line;
        EXPECT_EQ(current[0]["data"][line]["delay"]["value"], -1) << line;
    }
    // A slow reply read just before the next cycle is due still counts.
    hxproxy::AsioClock::advance(hxproxy::TimeType(3050));
    hub->answer("tunnel");
    hub->answer("local");
    loop.advance(22);
    current = delegate.documents("DELAY_DETECTION_CURRENT");
    ASSERT_EQ(current.size(), 2u);
    for (const char* line : {"tunnel", "local"}) {
        EXPECT_NEAR(current[1]["data"][line]["delay"]["value"].get<int>(), 2979, 1) << line;
        // The first probe's loss is still inside the window, so loss_times stays 1.
        EXPECT_EQ(current[1]["data"][line]["pack_loss"]["loss_times"], 1) << line;
    }
}

TEST_F(SessionPingManagerTest, AZeroDelayIsReportedAsMinusOne) {
    manager->start("192.0.2.10", 0);
    loop.advance(3072);
    // The replies are read at the same tick as the send, which gives a delay of 0.
    hub->answer("tunnel");
    hub->answer("local");
    loop.advance(3072);
    const auto current = delegate.documents("DELAY_DETECTION_CURRENT");
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0]["data"]["tunnel"]["delay"]["value"], -1);
    EXPECT_EQ(current[0]["data"]["local"]["delay"]["value"], -1);
    // A zero delay is written as -1, yet it is not counted as a loss.
    EXPECT_EQ(current[0]["data"]["local"]["pack_loss"]["loss_times"], 0);
}

TEST_F(SessionPingManagerTest, SilentLinesAreRebuiltOnTheNextPortsOfTheRotation) {
    hub->muted = {9995};
    // With 9995 muted, nothing sent on the first lines is echoed.
    manager->start("192.0.2.10", 0);
    firstCycle();  // lost
    cycle();       // lost: the second loss shows in the next cycle
    ASSERT_EQ(hub->lines.size(), 2u);
    // This cycle sees the second loss, and both lines are rebuilt on 9993.
    cycle();
    ASSERT_EQ(hub->lines.size(), 4u);
    EXPECT_EQ(hub->line("tunnel")->port, 9993);
    EXPECT_EQ(hub->line("local")->port, 9993);
    // The first outputs are closed when their lines are replaced.
    EXPECT_GE(hub->lines[0].output->closes, 1);
    EXPECT_GE(hub->lines[1].output->closes, 1);
    // Rebuilding replaces lines instead of adding to them, so the manager still holds two.
    EXPECT_EQ(manager->lineCount(), 2u);
    // 9993 answers: the lines stay.
    for (int i = 0; i < 4; ++i) cycle();
    EXPECT_EQ(hub->lines.size(), 4u);
    // Only the tunnel path goes silent: only its line moves on, to 9997.
    hub->muted = {9993};
    for (int i = 0; i < 3; ++i) cycle(31, true, true);
    ASSERT_EQ(hub->lines.size(), 6u);
    EXPECT_EQ(hub->line("tunnel")->port, 9997);
    EXPECT_EQ(hub->line("local")->port, 9997);
    // Muting 9997 moves the lines on again, back to 9995.
    hub->muted = {9997};
    for (int i = 0; i < 3; ++i) cycle();
    EXPECT_EQ(hub->line("tunnel")->port, 9995);
}

TEST_F(SessionPingManagerTest, OnlyTheSilentLineIsTornDown) {
    manager->start("192.0.2.10", 0);
    firstCycle();
    // Only the tunnel line goes unanswered, and over four cycles it is rebuilt on 9993 and then on
    // 9997.
    for (int i = 0; i < 4; ++i) cycle(31, false, true);
    ASSERT_EQ(hub->lines.size(), 4u);
    EXPECT_EQ(hub->lines[2].tag, "tunnel");
    EXPECT_EQ(hub->lines[2].port, 9993);
    EXPECT_EQ(hub->lines[3].tag, "tunnel");
    EXPECT_EQ(hub->lines[3].port, 9997);
    // The local line, which always answered, is never closed.
    EXPECT_EQ(hub->lines[1].output->closes, 0);
}

TEST_F(SessionPingManagerTest, StopKeepsRecordsAndTheirRemovalCannotUnderflowTheCounts) {
    manager->start("192.0.2.10", 0);
    // Three cycles pass with nothing answered, leaving lost records behind.
    for (int i = 0; i < 3; ++i) loop.advance(3072);  // all lost
    manager->stop();
    // stop removes the lines but keeps the records.
    EXPECT_EQ(manager->lineCount(), 0u);
    EXPECT_GT(manager->recordCount(), 0u);
    manager->start("192.0.2.10", 0);
    firstCycle();
    // After 45 cycles the old lost records have aged out. Their removal brings the loss counts
    // down to 0 without wrapping them below zero.
    for (int i = 0; i < 45; ++i) cycle();
    const auto current = delegate.documents("DELAY_DETECTION_CURRENT");
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back()["data"]["tunnel"]["pack_loss"]["loss_times"], 0);
    EXPECT_EQ(current.back()["data"]["local"]["pack_loss"]["loss_times"], 0);
    EXPECT_NEAR(current.back()["data"]["local"]["delay"]["value"].get<int>(), 30, 1);
}

TEST_F(SessionPingManagerTest, ANodeAddressThatIsNotIpv4BuildsNoLocalLine) {
    hxtest::PingLogLines log;
    // An address that is not IPv4 gets no local line; only the tunnel line is built, and the fact
    // is logged once.
    manager->start("2001:db8::1", 0);
    ASSERT_EQ(hub->lines.size(), 1u);
    EXPECT_EQ(hub->lines[0].tag, "tunnel");
    EXPECT_EQ(log.count("is not IPv4"), 1u);
}

TEST_F(SessionPingManagerTest, RepliesAfterTheManagerIsGoneReachNothing) {
    manager->start("192.0.2.10", 0);
    loop.advance(3072);
    auto output = hub->lines[0].output;
    auto probe = output->sent[0].bytes;
    // A session that outlives the manager still delivers.
    auto session = std::make_shared<hxproxy::Session>(
        loop.io,
        std::make_shared<proxyPing::SessionPingProxy>(
            loop.io, "tunnel",
            [weak = std::weak_ptr<hxproxy::SessionPingProxyManager>(manager)](
                hxproxy::BufferPtr, std::string) { EXPECT_TRUE(weak.expired()); }),
        output);
    manager->stop();
    manager.reset();
    // A new manager that is never started stands in its place and must stay silent.
    manager = std::make_shared<hxproxy::SessionPingProxyManager>(&delegate, loop.io, 7, 9995);
    output->setSession(session);
    // The old probe is delivered after the manager is gone, and no report comes of it.
    output->deliver(probe);
    loop.advance(3072);
    EXPECT_TRUE(delegate.messages.empty());
    session->release();
}

// --- path-MTU detection ------------------------------------------------------

// The tunnel and relay of an MTU probe: payloads up to `limit` bytes come back
// whole before the next timer tick; longer ones are lost.
class EchoPath : public FakeOutput {
public:
    // Records the size of every probe, counts any probe with a non-zero byte as dirty, and echoes
    // whole those no longer than the limit.
    EchoPath(boost::shared_ptr<boost::asio::io_context> io, size_t limit)
        : FakeOutput(hxtest::endpointOf("127.0.0.1", 0, 17, "tunnel"), 11),
          m_io(std::move(io)),
          m_limit(limit) {}

    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
        sizes.push_back(buffer->size());
        const auto* data = buffer->c_data();
        if (std::any_of(data, data + buffer->size(), [](uint8_t b) { return b != 0; })) ++dirty;
        if (buffer->size() <= m_limit) {
            std::string copy(reinterpret_cast<const char*>(data), buffer->size());
            auto self = std::static_pointer_cast<EchoPath>(shared_from_this_output());
            // The echo is posted instead of delivered at once, so it arrives on a later run of the
            // loop and not inside send. The copied shared pointer keeps the path alive until then.
            boost::asio::post(*m_io, [self, copy] { self->deliver(copy); });
        }
        return buffer->size();
    }
    // The fixture fills this weak pointer once the path is built, so send can hand out a shared
    // reference to itself.
    std::shared_ptr<FakeOutput> shared_from_this_output() { return self.lock(); }

    std::weak_ptr<FakeOutput> self;
    std::vector<size_t> sizes;
    int dirty = 0;

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
    size_t m_limit;
};

class MtuDetectionTest : public ::testing::Test {
protected:
    void build(size_t limit) {
        // Every MTU the detection reports is kept, in order.
        detection = std::make_shared<hxproxy::MtuDetection>([this](uint16_t mtu) { reports.push_back(mtu); });
        detection->init(*loop.io);
        path = std::make_shared<EchoPath>(loop.io, limit);
        path->self = path;
        session = std::make_shared<hxproxy::Session>(loop.io, detection, path);
        detection->setSession(session);
        path->setSession(session);
        detection->setOutTag("tunnel");
        detection->uploadUdpMessage(nullptr, hxtest::sharedEndpoint("127.0.0.1", 0));
        detection->onOutputConnected();
        loop.settle();
    }
    void ticks(int n) {
        // Each tick is one retry period of the detection.
        for (int i = 0; i < n; ++i) loop.advance(hxproxy::MtuDetection::kRetryTicks);
    }
    void TearDown() override {
        if (session) {
            session->stop();
            session->release();
        }
    }

    hxtest::VirtualLoop loop;
    std::vector<uint16_t> reports;
    std::shared_ptr<hxproxy::MtuDetection> detection;
    std::shared_ptr<EchoPath> path;
    std::shared_ptr<hxproxy::Session> session;
};

TEST_F(MtuDetectionTest, SearchFindsAPathOf1200BytesWithinEightZeroFilledProbes) {
    build(1200);
    // The first probe is 1400 bytes, and the first tick repeats it. After that the search narrows
    // down on the 1200-byte limit, ending within 25 bytes of it, with no more than eight probes,
    // all of them zero bytes.
    ticks(12);
    EXPECT_LE(path->sizes.size(), 8u);
    EXPECT_EQ(path->sizes[0], 1400u);
    EXPECT_EQ(path->sizes[1], 1400u);  // the first tick repeats the full size
    EXPECT_EQ(path->dirty, 0);
    ASSERT_FALSE(reports.empty());
    EXPECT_GE(reports.front(), 1175);
    EXPECT_LE(reports.front(), 1200);
    EXPECT_GE(reports.back(), 1175);
    EXPECT_LE(reports.back(), 1200);
    EXPECT_FALSE(detection->isSearching());
    const size_t probes = path->sizes.size();
    // Once the search is over, further ticks send nothing.
    ticks(5);
    EXPECT_EQ(path->sizes.size(), probes);
}

TEST_F(MtuDetectionTest, AFullSizeEchoEndsTheSearchAtOnce) {
    build(1500);
    // The 1400-byte first probe is echoed during build's settle, so 1400 is reported at once after
    // a single probe.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], 1400);
    EXPECT_EQ(path->sizes.size(), 1u);
    EXPECT_FALSE(detection->isSearching());
}

TEST_F(MtuDetectionTest, WithoutEchoesTheSearchEndsAfterEightProbesAt500) {
    build(0);
    ticks(12);
    // With nothing ever echoed, the search stops after eight probes and reports 500.
    EXPECT_EQ(path->sizes.size(), 8u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], 500);
    EXPECT_FALSE(detection->isSearching());
}

TEST_F(MtuDetectionTest, ImplausibleEchoesAreIgnoredAndTheSearchStillEnds) {
    build(0);
    ticks(2);
    session->sendToInput(bytesBuffer(std::string(300, '\0')), {}, "tunnel");
    session->sendToInput(bytesBuffer(std::string(1600, '\0')), {}, "tunnel");
    // Neither echo moves the best value: one is 300 bytes, below 500, and the other 1600 bytes,
    // above the 1400-byte first probe.
    EXPECT_EQ(detection->best(), 500u);
    ticks(10);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], 500);
    EXPECT_FALSE(detection->isSearching());
}

TEST_F(MtuDetectionTest, LateEchoesReportAgainWithoutProbing) {
    build(0);
    ticks(12);
    const size_t probes = path->sizes.size();
    // An echo that arrives after the search has ended reports its own size, 1189, without sending
    // any new probe.
    session->sendToInput(bytesBuffer(std::string(1189, '\0')), {}, "tunnel");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], 1189);
    EXPECT_EQ(path->sizes.size(), probes);
}

TEST_F(MtuDetectionTest, WithTheSessionGoneTheTimerStops) {
    build(0);
    // Once the session is released, the timer stops without reporting anything.
    session->stop();
    session->release();
    session.reset();
    ticks(3);
    EXPECT_FALSE(detection->isSearching());
    EXPECT_TRUE(reports.empty());
}

// --- the callback timer ------------------------------------------------------

TEST(CallbackTimerTest, CallsOnceAfterSixtySecondsAndNotAfterARelease) {
    hxtest::VirtualLoop loop;
    int fired = 0, released = 0;
    // All three timers start counting when they are made, and one of them is given an empty
    // callback.
    auto timer = std::make_shared<hxproxy::CallbackTimer>(loop.io, [&] { ++fired; });
    auto early = std::make_shared<hxproxy::CallbackTimer>(loop.io, [&] { ++released; });
    auto empty = std::make_shared<hxproxy::CallbackTimer>(loop.io, std::function<void()>());
    loop.advance(59 * 1024);
    // Dropping the only reference before the deadline means this timer never calls.
    early.reset();
    loop.advance(1023);
    EXPECT_EQ(fired, 0);
    // At 1024 ticks per second, 61440 ticks is 60 s exactly, and the timer fires there and not a
    // tick sooner.
    loop.advance(1);  // 60 s, not 61.44
    EXPECT_EQ(fired, 1);
    // It fires once and only once, even after another 120 s.
    loop.advance(120 * 1024);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(released, 0);
    timer->stop();
    timer->start(loop.io);  // after a stop it arms again only by an owner's explicit start
    loop.advance(61440);
    EXPECT_EQ(fired, 1);
}

}  // namespace
