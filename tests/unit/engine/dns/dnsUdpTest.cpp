// The DNS query input in a session with a recording output: queries that
// the output does not take wait in order and leave on connect, the cache's
// bound, partial and impossible counts, and answers to the callback.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/session/dnsUdp.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace hxproxy {
namespace {

using hxtest::textOf;

// Answers each send with the next scripted count (the whole message when
// the script is empty, nothing while `connected` is false).
class ScriptedOutput : public hxtest::FakeOutput {
public:
    using FakeOutput::FakeOutput;

    // Every call is recorded before its count is chosen, so sent also lists refused attempts. A
    // disconnected output takes nothing and an empty script takes the whole message. Otherwise the
    // call returns the next scripted count, whatever the message length.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override {
        sent.push_back({textOf(buffer), remote ? remote->toString() : std::string()});
        if (!connected) return 0;
        if (script.empty()) return buffer->size();
        const size_t count = script.front();
        script.pop_front();
        return count;
    }

    std::vector<std::string> sentBytes() const {
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(s.bytes);
        return out;
    }

    // connected gates every send, and each send uses up one script count.
    bool connected = false;
    std::deque<size_t> script;
};

class DnsUdpTest : public hxtest::SessionFixture {
protected:
    // Answers given to the DnsUdp callback are collected as text. The input and the output both
    // point to the session.
    void SetUp() override {
        SessionFixture::SetUp();
        m_dnsServer = hxtest::sharedEndpoint("127.0.0.1", 53);
        m_output = std::make_shared<ScriptedOutput>(*m_dnsServer);
        m_input =
            std::make_shared<DnsUdp>(m_io, [this](BufferPtr answer) { m_answers.push_back(textOf(answer)); });
        m_session = std::make_shared<Session>(m_io, m_input, m_output);
        m_input->setSession(m_session);
        m_output->setSession(m_session);
    }
    void TearDown() override {
        if (m_session) m_session->release();
        SessionFixture::TearDown();
    }

    // The owner's way: the query in an engine buffer, through the session's
    // datagram path.
    size_t upload(const std::string& query) {
        // The result is what sendUdpToOutput reports, which is 0 when the query was cached.
        BufferPtr buffer = newBuffer(static_cast<uint32_t>(query.size()));
        buffer->write(reinterpret_cast<const uint8_t*>(query.data()), query.size());
        return m_session->sendUdpToOutput(buffer, std::make_shared<EndPointAdapter>(*m_dnsServer));
    }

    // The record of refused attempts is cleared before the notice, so sent holds only what the
    // flush delivers.
    void connect() {
        m_output->connected = true;
        m_output->sent.clear();
        m_session->notifyOutputConnected();
    }

    std::shared_ptr<EndPointAdapter> m_dnsServer;
    std::shared_ptr<ScriptedOutput> m_output;
    std::shared_ptr<DnsUdp> m_input;
    std::shared_ptr<Session> m_session;
    std::vector<std::string> m_answers;
};

TEST_F(DnsUdpTest, QueriesWaitingForTheConnectionLeaveOnceInUploadOrder) {
    EXPECT_EQ(upload("first"), 0u);
    EXPECT_EQ(m_input->cachedMessages(), 1u);
    connect();
    EXPECT_EQ(m_output->sentBytes(), std::vector<std::string>{"first"});
    EXPECT_EQ(m_output->sent[0].destination, m_dnsServer->toString());
    // The flush logs how many cached queries it sends.
    EXPECT_EQ(count("DnsUdp is flushing recv buffer cache 1"), 1u);
    EXPECT_EQ(m_input->cachedMessages(), 0u);
    // A second notice finds the cache empty.
    m_session->notifyOutputConnected();
    EXPECT_EQ(m_output->sent.size(), 1u) << "sent exactly once";

    m_output->connected = false;
    EXPECT_EQ(upload("a"), 0u);
    EXPECT_EQ(upload("b"), 0u);
    EXPECT_EQ(m_input->cachedMessages(), 2u);
    connect();
    EXPECT_EQ(m_output->sentBytes(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m_input->cachedMessages(), 0u);

    // Connected with nothing waiting: straight through.
    EXPECT_EQ(upload("direct"), 6u);
    EXPECT_EQ(m_input->cachedMessages(), 0u);
}

// Once connected, an upload flushes the cache first. "one" is taken whole with 3, "two" gets 0 and
// stays cached, and the upload returns the last count, 0.
TEST_F(DnsUdpTest, ALaterUploadSendsTheCacheFirstAndKeepsWhatWasNotTaken) {
    EXPECT_EQ(upload("one"), 0u);
    m_output->connected = true;
    m_output->sent.clear();
    m_output->script = {3, 0};
    EXPECT_EQ(upload("two"), 0u) << "the last count";
    EXPECT_EQ(m_output->sentBytes(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(m_input->cachedMessages(), 1u) << "only the first left the cache";

    // A partial count keeps the rest of the message at the front.
    m_output->sent.clear();
    // "two" is at the front of the cache. Only 2 of its 3 bytes are taken, so "o" stays at the
    // front, "three" is cached behind it, and the flush stops there.
    m_output->script = {2};
    EXPECT_EQ(upload("three"), 2u);
    EXPECT_EQ(m_output->sentBytes(), std::vector<std::string>{"two"});
    EXPECT_EQ(m_input->cachedMessages(), 2u);
    m_output->sent.clear();
    // The flush sends the rest of the partly taken message first, then "three".
    connect();
    EXPECT_EQ(m_output->sentBytes(), (std::vector<std::string>{"o", "three"}));
    EXPECT_EQ(m_input->cachedMessages(), 0u);
}

// "one" is taken with 3. The next count, 4, is larger than the 3-byte "two", which throws
// buffer_overflow.
TEST_F(DnsUdpTest, ACountLargerThanACachedMessageIsABufferOverflow) {
    EXPECT_EQ(upload("one"), 0u);
    EXPECT_EQ(upload("two"), 0u);
    m_output->connected = true;
    m_output->script = {3, 4};
    try {
        upload("three");
        FAIL() << "no buffer error";
    } catch (const BufferException& error) {
        EXPECT_EQ(error.status(), BufferException::buffer_overflow);
        EXPECT_STREQ(error.what(), "buffer_overflow");
    }
    // What did leave is not sent again.
    m_output->sent.clear();
    connect();
    EXPECT_EQ(m_output->sentBytes(), (std::vector<std::string>{"two", "three"}));
}

// kMaxCachedMessages is 16. The 17th query, "late", is dropped with a log that gives its 4 bytes,
// and the flush sends q0 to q15 in order.
TEST_F(DnsUdpTest, TheCacheHoldsSixteenQueriesAndDropsFurtherOnes) {
    for (size_t i = 0; i < DnsUdp::kMaxCachedMessages; ++i) EXPECT_EQ(upload("q" + std::to_string(i)), 0u);
    EXPECT_EQ(m_input->cachedMessages(), 16u);
    EXPECT_EQ(upload("late"), 0u);
    EXPECT_EQ(m_input->cachedMessages(), 16u);
    EXPECT_EQ(count("dns udp send cache holds 16 queries, query of 4 bytes dropped"), 1u);
    connect();
    ASSERT_EQ(m_output->sent.size(), 16u);
    EXPECT_EQ(m_output->sent.front().bytes, "q0");
    EXPECT_EQ(m_output->sent.back().bytes, "q15");
}

// An answer from the output reaches the callback and 0 is returned. An empty answer is logged with
// length 0 but not passed on.
TEST_F(DnsUdpTest, AnswersReachTheCallbackUnlessEmpty) {
    EXPECT_EQ(m_output->deliver("answer"), 0u) << "the input reports nothing taken";
    EXPECT_EQ(m_output->deliver(""), 0u);
    EXPECT_EQ(m_answers, std::vector<std::string>{"answer"});
    EXPECT_EQ(count("dns udp client has been receive a packet from tunnel server, length:6"), 1u);
    EXPECT_EQ(count("dns udp client has been receive a packet from tunnel server, length:0"), 1u);

    // A DnsUdp without a callback takes nothing.
    DnsUdp silent(m_io, nullptr);
    EXPECT_EQ(silent.send(hxtest::bytesBuffer("x"), {}), 0u);
}

// DnsUdp has no socket of its own. A TCP upload takes nothing, the handle is -1 and the name is
// empty. shutdown, close and cancel leave it open, and it keeps caching.
TEST_F(DnsUdpTest, NoSocketAndNoCloseOfItsOwn) {
    EXPECT_EQ(m_input->uploadTcpMessage(hxtest::bytesBuffer("tcp")), 0u);
    EXPECT_EQ(m_input->getNativeHandle(), -1);
    EXPECT_EQ(m_input->getName(), "");
    m_input->shutdown();
    m_input->close();
    m_input->cancel();
    EXPECT_FALSE(m_input->isClosed());
    EXPECT_EQ(upload("still"), 0u);
    EXPECT_EQ(m_input->cachedMessages(), 1u);
}

// After the session is released, a direct upload is refused with a log and is not cached; the
// count of 1 is the earlier "kept". A later connect notice sends nothing and does not flush.
TEST_F(DnsUdpTest, WithTheSessionGoneNothingIsSentOrCached) {
    EXPECT_EQ(upload("kept"), 0u);
    m_session->release();
    m_session.reset();
    BufferPtr query = hxtest::bytesBuffer("late");
    EXPECT_EQ(m_input->uploadUdpMessage(query, m_dnsServer), 0u);
    EXPECT_EQ(count("dns udp message failed, shared session is released"), 1u);
    EXPECT_EQ(m_input->cachedMessages(), 1u);
    m_output->connected = true;
    m_output->sent.clear();
    m_input->onOutputConnected();
    EXPECT_TRUE(m_output->sent.empty());
    EXPECT_EQ(count("DnsUdp is flushing"), 0u);
}

}  // namespace
}  // namespace hxproxy
