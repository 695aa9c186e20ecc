// Datagram routing of a session: protocol verdicts, divert learning from
// replies, outputs per divert tag and the NAT hand-over of an input.
#include <gtest/gtest.h>

#include <map>

#include "engine/protocol/protocolFilter.h"
#include "engine/session/session.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace {

using hxproxy::Session;
using hxtest::bytesBuffer;
using hxtest::endpointOf;
using hxtest::sharedEndpoint;

// A DHT get_peers query: the BitTorrent ruler's hexadecimal search finds it.
const std::string kDhtQuery = "d1:ad2:id20:abcdefghij0123456789e1:q9:get_peers1:t2:aa1:y1:qe";

class SessionRoutingTest : public hxtest::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        m_flow = makeFlow(endpointOf("198.51.100.7", 4000, 17, "tunnel"));
        // The session calls this whenever a datagram needs an output for a tag that has none.
        // Appending the tag to created lets cases count those requests, including a second request
        // after stopOutput.
        m_flow.session->setCreateOutputCallback([this](const Session::EndPointPtr& remote) {
            created.push_back(remote->getEndPointType());
            // A null output is how OutputCreationFailures makes creation fail: the send returns 0
            // and the flow stays open.
            if (refuseOutputs) return std::shared_ptr<hxproxy::OutputTransportBase>();
            auto output =
                std::make_shared<hxtest::FakeOutput>(*remote, 20 + static_cast<int>(created.size()));
            // A later output for the same tag replaces the earlier one here, so sentThrough and
            // the checks after a re-creation see only the newest output.
            keyed[remote->getEndPointType()] = output;
            return std::shared_ptr<hxproxy::OutputTransportBase>(output);
        });
    }

    // Each query is recorded as "source>destination". It is answered by the destination's address
    // alone, ignoring the port, and an unlisted address gets "tunnel".
    void withRouting() {
        m_flow.session->setDivertQueryCallback(
            [this](const Session::EndPointPtr& source, const Session::EndPointPtr& destination, uint32_t) {
                queries.push_back(source->toString() + ">" + destination->toString());
                auto it = routing.find(destination->getAddressString());
                return it == routing.end() ? std::string("tunnel") : it->second;
            });
    }

    // Sends one datagram from the local program; returns the bytes sent.
    size_t program(const std::string& bytes, const std::string& address, uint16_t port = 3478,
                   const std::string& tag = "tunnel") {
        // The datagram's own tag is only a default: port 53, a ruler action or a learned divert
        // can send it elsewhere. A return of 0 means the session dropped it.
        return m_flow.session->sendUdpToOutput(bytesBuffer(bytes), sharedEndpoint(address, port, 17, tag));
    }
    // A reply from `address`, delivered by the output filed under `key`.
    size_t reply(const std::string& address, const std::string& key, uint16_t port = 3478) {
        // The key is both the reply source's endpoint type and the output it is said to arrive
        // through. Learning and hand-over cases vary it to make a reply come from another output.
        return m_flow.session->sendToInput(bytesBuffer("reply"),
                                           endpointOf(address, port, 17, key).toSockaddrUnion(), key);
    }
    // The "tunnel" tag is served by the flow's initial output, not by one from the creator, so it
    // is counted there. A tag with no output yet counts 0.
    size_t sentThrough(const std::string& key) {
        if (key == "tunnel") return m_flow.output->sent.size();
        auto it = keyed.find(key);
        return it == keyed.end() ? 0 : it->second->sent.size();
    }

    // Configures the BitTorrent ruler with `btSection`; every case that
    // routes by a verdict needs the filter to find the DHT query.
    static void configureBitTorrentRuler(const std::string& btSection) {
        // The filter is a process-wide instance, so each case installs its own BT section before
        // routing anything.
        auto* filter = hxproxy::ProtocolFilter::instance();
        filter->initial(0, R"({"divert":{"protocol":{"BT":)" + btSection + "}}}", nullptr);
        // This is a fatal assertion inside a helper, so it returns only from the helper. Callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE to stop the case when the ruler misses the
        // query.
        ASSERT_EQ(filter->match(bytesBuffer(kDhtQuery), 17), "BT");
    }

    // created holds the requested tags in request order. keyed holds the newest output per tag,
    // routing holds the divert answers by address, and queries holds every divert query seen.
    Flow m_flow;
    bool refuseOutputs = false;
    std::vector<std::string> created;
    std::map<std::string, std::shared_ptr<hxtest::FakeOutput>> keyed;
    std::map<std::string, std::string> routing;
    std::vector<std::string> queries;
};

TEST_F(SessionRoutingTest, PortFiftyThreeSkipsTheRulersAndTakesItsOwnOutput) {
    ASSERT_NO_FATAL_FAILURE(configureBitTorrentRuler(R"({"outTag":"tunnel"})"));
    // The ruler would say "tunnel", yet port 53 keeps the datagram's own "local" tag and leaves
    // the filter hit unset.
    EXPECT_EQ(program(kDhtQuery, "192.0.2.53", 53, "local"), kDhtQuery.size());
    EXPECT_EQ(created, std::vector<std::string>{"local"});
    EXPECT_EQ(sentThrough("local"), 1u);
    EXPECT_EQ(sentThrough("tunnel"), 0u);
    EXPECT_EQ(keyed["local"]->sent[0].destination, "192.0.2.53:53");
    EXPECT_FALSE(m_flow.session->isProtocolFilterHit());
    // The keyed output belongs to this session now.
    EXPECT_EQ(keyed["local"]->lockSession(), m_flow.session);
    EXPECT_TRUE(logged("session create udp session type:local, remote:192.0.2.53:53"));
    // The same payload to another port is the rulers' business.
    program(kDhtQuery, "192.0.2.53", 6881, "local");
    EXPECT_TRUE(m_flow.session->isProtocolFilterHit());
}

TEST_F(SessionRoutingTest, RulerActionPicksTheOutputForTheAddress) {
    ASSERT_NO_FATAL_FAILURE(configureBitTorrentRuler(R"({"outTag":"local"})"));
    // The datagram carries the default "tunnel" tag, but the ruler's "local" action takes it to a
    // new local output.
    EXPECT_EQ(program(kDhtQuery, "203.0.113.9", 6881), kDhtQuery.size());
    EXPECT_TRUE(m_flow.session->isProtocolFilterHit());
    EXPECT_TRUE(logged("udp remote:203.0.113.9:6881, protocol filter:BT, action:local"));
    // The verdict holds for later datagrams of the address, whatever they carry.
    program("plain", "203.0.113.9", 6881);
    EXPECT_EQ(sentThrough("local"), 2u);
    EXPECT_EQ(created, std::vector<std::string>{"local"});
    // A different address with a payload the ruler does not match falls back to the flow's own
    // tunnel output.
    program("plain", "203.0.113.10", 6881);
    EXPECT_EQ(sentThrough("tunnel"), 1u);
}

TEST_F(SessionRoutingTest, EmptyRulerActionIsRecordedAndRoutingDecides) {
    ASSERT_NO_FATAL_FAILURE(configureBitTorrentRuler(R"({"outTag":""})"));
    withRouting();
    routing["203.0.113.9"] = "local";
    // The verdict is recorded, but with an empty action nothing is logged and the routing query
    // chooses "local".
    program(kDhtQuery, "203.0.113.9", 6881);
    EXPECT_TRUE(m_flow.session->isProtocolFilterHit());
    EXPECT_FALSE(logged("protocol filter:BT"));
    program(kDhtQuery, "203.0.113.9", 6881);
    EXPECT_EQ(sentThrough("local"), 2u);
    // One query per datagram: an empty action does not pin the address the way a named action
    // does.
    EXPECT_EQ(queries.size(), 2u);
}

TEST_F(SessionRoutingTest, DivertIsLearnedFromRepliesOnlyEarlyAndWithTheRoutingsConsent) {
    withRouting();
    const std::string peer = "203.0.113.5";
    routing[peer] = "tunnel";
    // The first reply is learned at once, with the routing also saying "tunnel".
    reply(peer, "tunnel");
    EXPECT_TRUE(logged("udp ip 203.0.113.5:3478 update divert to:tunnel"));
    // A reply through another output 5 ticks later is learned only when the
    // routing also says so.
    setTick(kStart + 5);
    // At kStart+5 a reply through "local" makes no new query. The next datagram still goes through
    // tunnel, so the divert is unchanged.
    reply(peer, "local");
    EXPECT_EQ(queries.size(), 1u);
    program("a", peer);
    EXPECT_EQ(sentThrough("tunnel"), 1u);
    EXPECT_EQ(queries.size(), 1u) << "a learned address is not queried";
    routing[peer] = "local";
    setTick(kStart + 6);
    // Once the routing agrees, a reply at kStart+6 through "local" moves the divert, and the log
    // says "end update".
    reply(peer, "local");
    EXPECT_TRUE(logged("udp ip 203.0.113.5:3478 end update divert to:local"));
    // The learned divert overrides the datagram's "tunnel" tag.
    program("b", peer, 3478, "tunnel");
    EXPECT_EQ(sentThrough("local"), 1u);
    // After the window nothing more is learned.
    routing[peer] = "tunnel";
    // At kStart+11 the reply is not learned, so the learning window closes somewhere between 6 and
    // 11 ticks after kStart.
    setTick(kStart + 11);
    reply(peer, "tunnel");
    program("c", peer);
    EXPECT_EQ(sentThrough("local"), 2u);
    // The query sees the placeholder source and the peer as the destination.
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries[0], "0.0.0.0:0>203.0.113.5:3478");
}

TEST_F(SessionRoutingTest, UnlearnedAddressesAskTheRoutingPerDatagram) {
    withRouting();
    routing["203.0.113.6"] = "local";
    program("a", "203.0.113.6");
    program("b", "203.0.113.6");
    // The IPv6 query gets an IPv6 placeholder source, which toString shows as ":::0".
    program("c", "2001:db8::6");
    EXPECT_EQ(sentThrough("local"), 2u);
    EXPECT_EQ(sentThrough("tunnel"), 1u);
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(queries[2], ":::0>2001:db8::6:3478");
}

TEST_F(SessionRoutingTest, NatHandOverIsOfferedOnceForAPeerNeverAddressed) {
    // A second flow of the same program whose datagrams went to the peer
    // that will answer through the first flow.
    auto other = makeFlow(endpointOf("198.51.100.8", 4000, 17, "tunnel"));
    // Refusing here keeps this second flow from taking part in hand-overs itself.
    other.session->setUpdateSessionCallback(
        [](const Session::EndPointPtr&, const std::shared_ptr<Session>&) { return false; });
    other.session->sendUdpToOutput(bytesBuffer("hello"), sharedEndpoint("203.0.113.77", 5000));
    // Only the address is compared: port 1 still matches the datagram sent to port 5000.
    EXPECT_TRUE(other.session->needsNatUpdate(sharedEndpoint("203.0.113.77", 1)));
    EXPECT_FALSE(other.session->needsNatUpdate(sharedEndpoint("203.0.113.78", 1)));

    std::vector<std::string> offered;
    m_flow.session->setUpdateSessionCallback(
        [&](const Session::EndPointPtr& peer, const std::shared_ptr<Session>& session) {
            offered.push_back(peer->toString() + "/" + peer->getEndPointType());
            // A refusal leaves the offer open for later peers, as RefusedHandOverIsOfferedAgain
            // shows.
            if (!other.session->needsNatUpdate(peer)) return false;
            auto input = other.session->getInput();
            // The input is rebound to the offering session before that session adopts it. Then the
            // other flow drops its reference, so that flow ends with no input but not closed.
            input->setSession(session);
            session->setInput(input);
            other.session->releaseInput();
            return true;
        });
    program("out", "203.0.113.1", 3478);
    // A reply from a peer this flow addressed itself is not offered.
    reply("203.0.113.1", "tunnel");
    EXPECT_TRUE(offered.empty()) << "the program addressed this peer itself";
    reply("203.0.113.77", "tunnel", 5000);
    EXPECT_EQ(offered, std::vector<std::string>{"203.0.113.77:5000/tunnel"});
    // The reply went to the input that was handed over.
    EXPECT_EQ(m_flow.session->getInput(), other.input);
    ASSERT_EQ(other.input->delivered.size(), 1u);
    EXPECT_EQ(other.input->delivered[0].bytes, "reply");
    EXPECT_FALSE(other.session->getInput());
    EXPECT_FALSE(other.session->isClosed());
    // One-shot: later strangers are not offered.
    reply("203.0.113.99", "tunnel");
    EXPECT_EQ(offered.size(), 1u);
}

TEST_F(SessionRoutingTest, RefusedHandOverIsOfferedAgain) {
    int offers = 0;
    m_flow.session->setUpdateSessionCallback(
        [&](const Session::EndPointPtr&, const std::shared_ptr<Session>&) {
            ++offers;
            return false;
        });
    reply("203.0.113.2", "tunnel");
    reply("203.0.113.3", "tunnel");
    // The same address again, and then with port 0, is still offered each time while every offer
    // is refused.
    reply("203.0.113.3", "tunnel", 0);
    EXPECT_EQ(offers, 3);
    // A reply with no peer comes from the flow's own destination.
    m_flow.session->sendToInput(bytesBuffer("own"), {}, "tunnel");
    EXPECT_EQ(offers, 3);
}

TEST_F(SessionRoutingTest, StoppingOneOfTwoKeyedOutputsKeepsTheFlow) {
    withRouting();
    routing["203.0.113.20"] = "local";
    program("a", "203.0.113.20");
    ASSERT_EQ(created.size(), 1u);
    auto firstLocal = keyed["local"];
    // Only the local output is cancelled. The tunnel output still serves the flow, so it stays
    // open.
    m_flow.session->stopOutput("local");
    EXPECT_FALSE(m_flow.session->isClosed());
    EXPECT_EQ(firstLocal->cancels, 1);
    // The tag needs an output again.
    program("b", "203.0.113.20");
    EXPECT_EQ(created.size(), 2u);
    m_flow.session->stopOutput("tunnel");
    EXPECT_FALSE(m_flow.session->isClosed());
    EXPECT_EQ(m_flow.output->cancels, 1);
    // Stopping the last output closes the flow and shuts the input down.
    m_flow.session->stopOutput("local");
    EXPECT_TRUE(m_flow.session->isClosed());
    EXPECT_EQ(m_flow.input->shutdowns, 1);
    // The clock is still at kStart, so the close leaves a deadline 10 ticks on: kStart+10 is the
    // first tick that times out.
    EXPECT_FALSE(m_flow.session->isTimeout(kStart + 9));
    EXPECT_TRUE(m_flow.session->isTimeout(kStart + 10));
}

TEST_F(SessionRoutingTest, RemoteConnectedMarks) {
    EXPECT_FALSE(m_flow.session->isRemoteConnected("tunnel"));
    // Marks are kept per tag: marking "tunnel" leaves "local" unmarked.
    m_flow.session->markRemoteConnected("tunnel");
    EXPECT_TRUE(m_flow.session->isRemoteConnected("tunnel"));
    EXPECT_FALSE(m_flow.session->isRemoteConnected("local"));
}

TEST_F(SessionRoutingTest, OutputCreationFailures) {
    withRouting();
    routing["203.0.113.30"] = "hk";
    refuseOutputs = true;
    // The divert names "hk", the creator returns null, and the datagram is dropped.
    EXPECT_EQ(program("a", "203.0.113.30"), 0u);
    EXPECT_TRUE(logged("session create udp session type:hk failed"));
    EXPECT_FALSE(m_flow.session->isClosed());

    // No creator at all: the send fails and the flow ends.
    auto bare = makeFlow(endpointOf("198.51.100.8", 4000, 17, "tunnel"));
    bare.session->setDivertQueryCallback(
        [](const Session::EndPointPtr&, const Session::EndPointPtr&, uint32_t) { return std::string("hk"); });
    // Calling the empty std::function throws std::bad_function_call. The session catches it, logs
    // it and closes the flow.
    EXPECT_EQ(bare.session->sendUdpToOutput(bytesBuffer("a"), sharedEndpoint("203.0.113.31", 3478)), 0u);
    EXPECT_TRUE(bare.session->isClosed());
    EXPECT_TRUE(logged("send message failed:bad_function_call"));
}

TEST_F(SessionRoutingTest, DatagramsOfAnEndedOrInputlessFlowAreDropped) {
    m_flow.session->releaseInput();
    EXPECT_EQ(program("a", "203.0.113.40"), 0u);
    // The size in the log is the payload length: 1 byte for "a".
    EXPECT_TRUE(logged("input client is nullptr, remote:203.0.113.40:3478, buffer size:1"));
    m_flow.session->stop();
    clear();
    // Nothing is logged this time, so the stopped-flow drop happens before the missing-input
    // check.
    EXPECT_EQ(program("a", "203.0.113.40"), 0u);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(m_flow.output->sent.empty());
}

}  // namespace
