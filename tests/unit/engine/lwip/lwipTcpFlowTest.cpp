// The stack's TCP flows on hand-built tun packets, with recording outputs in
// place of real ones: accept calls lwIP makes without a connection, sessions
// keyed by their output's socket, connections that end while they wait for
// their first bytes, and the re-resolution of a sniffed name against replies
// the test writes (a mismatched question, a late duplicate, a reply after the
// teardown, no reply at all, a reset or FIN while it runs), plus the bound
// on remembered names.
#include <gtest/gtest.h>

#include "tests/unit/engine/lwip/lwipTestStack.h"

extern "C" {
#include "lwip/priv/tcp_priv.h"
}

#include <rapidjson/document.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/host/domainsModifyBase.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipStack.h"
#include "engine/session/session.h"
#include "tests/support/ioPump.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using namespace hxtest::lwip;
using hxproxy::LwipManager;

constexpr uint32_t kGameId = 7;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kPsh = 0x08;
constexpr char kApp[] = "10.10.10.2";
constexpr char kAsked[] = "198.51.100.20";
constexpr char kAnswered[] = "198.51.100.7";
constexpr char kResolver[] = "192.0.2.53";

// An output that keeps, as one stream, only the bytes it took, and takes no
// more than `room` over all sends; it reports a write taken whole at once.
class StreamOutput : public hxtest::FakeOutput {
public:
    using FakeOutput::FakeOutput;
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
        const size_t taken = std::min(buffer->size(), room);
        room -= taken;
        stream.append(reinterpret_cast<const char*>(buffer->c_data()), taken);
        if (taken != 0 && taken == buffer->size())
            if (auto session = lockSession()) session->notifyOutputSent(taken, buffer);
        return taken;
    }
    std::string stream;
};

// The device side and the output maker: keeps what the stack writes to the
// device and hands every new flow a recording output.
class FlowHub : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr buffer, uint32_t) override {
        if (buffer) packets.emplace_back(buffer->c_data(), buffer->c_data_end());
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter remote,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        asked.push_back(remote);
        const bool udp = remote.getProtocol() == hxproxy::EndPointAdapter::kProtocolUdp;
        if (streamTcp && !udp) {
            auto stream = std::make_shared<StreamOutput>(remote, handle++);
            streams.push_back(stream);
            outputs.push_back(stream);
            return stream;
        }
        auto output = std::make_shared<hxtest::FakeOutput>(remote, udp ? -1 : handle);
        if (!sameHandle) ++handle;
        outputs.push_back(output);
        return output;
    }
    std::vector<hxproxy::EndPointAdapter> askedWith(uint8_t protocol) const {
        std::vector<hxproxy::EndPointAdapter> out;
        for (const auto& a : asked)
            if (a.getProtocol() == protocol) out.push_back(a);
        return out;
    }
    std::shared_ptr<hxtest::FakeOutput> lastOutputWith(uint8_t protocol) const {
        for (auto it = outputs.rbegin(); it != outputs.rend(); ++it)
            if ((*it)->getRemoteEndpoint().getProtocol() == protocol) return *it;
        return nullptr;
    }

    std::vector<Bytes> packets;
    std::vector<hxproxy::EndPointAdapter> asked;
    std::vector<std::shared_ptr<hxtest::FakeOutput>> outputs;
    int handle = 40;
    bool sameHandle = false;
    // TCP flows get stream outputs.
    bool streamTcp = false;
    std::vector<std::shared_ptr<StreamOutput>> streams;
};

// Every name's DNS request and every flow go through the tunnel.
class TunnelDispatcher : public dispatcher::DefaultDispatcher {
public:
    TunnelDispatcher() : DefaultDispatcher(rapidjson::Value(), "", "", false, "hk") {}
    void Dispatch(const std::shared_ptr<dispatcher::RoutingContext>&,
                  const std::shared_ptr<dispatcher::OutboundContext>& outbound) override {
        outbound->nextStep |= dispatcher::OutboundContext::kForward;
        if (outbound->endpoint) outbound->endpoint->setEndPointType("tunnel");
    }
};

// Host overrides of a fixed table: address -> (local address, tunnel address).
class FixedHostOverrides : public hxproxy::DomainsModifyBase {
public:
    std::string getHostLocalIp(const std::string& address) override {
        auto it = table().find(address);
        return it == table().end() ? std::string() : it->second.first;
    }
    std::string getHostTunnelIp(const std::string& local) override {
        for (const auto& [address, pair] : table())
            if (pair.first == local) return pair.second;
        return {};
    }
    void initial(const std::shared_ptr<hxproxy::DnsManager>&, const rapidjson::Value&) override {}
    void stop() override {}

    static std::map<std::string, std::pair<std::string, std::string>>& table() {
        static std::map<std::string, std::pair<std::string, std::string>> entries;
        return entries;
    }
};

hxproxy::BufferPtr bufferOf(const Bytes& bytes) {
    hxproxy::BufferPtr buffer = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

uint32_t get32(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

Bytes tcpData(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint32_t seq, uint32_t ack,
              const std::string& data) {
    Bytes t(20 + data.size());
    put16(&t[0], sport);
    put16(&t[2], dport);
    for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    t[12] = 5 << 4;
    t[13] = kAck | kPsh;
    put16(&t[14], 65535);
    std::memcpy(&t[20], data.data(), data.size());
    return ipv4(src, dst, kTcp, t);
}

// A DNS answer to `query` for its own question, with `address` as its A
// record; `idDelta` and `name` make it answer something else.
std::string dnsReply(const std::string& query, const char* address, int idDelta = 0,
                     const std::string& name = "") {
    std::string reply = query;
    reply[1] = static_cast<char>(static_cast<uint8_t>(reply[1]) + idDelta);
    reply[2] = static_cast<char>(0x81);
    reply[3] = static_cast<char>(0x80);
    reply[7] = 1;
    if (!name.empty()) {
        std::string question;
        size_t start = 0;
        while (start <= name.size()) {
            const size_t dot = std::min(name.find('.', start), name.size());
            question += static_cast<char>(dot - start);
            question += name.substr(start, dot - start);
            start = dot + 1;
        }
        question += '\0';
        reply = reply.substr(0, 12) + question + reply.substr(reply.size() - 4);
    }
    const char answer[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    reply.append(answer, sizeof answer);
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    reply.append(reinterpret_cast<const char*>(&a.s_addr), 4);
    return reply;
}

class LwipTcpFlowTest : public hxtest::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        hxproxy::AsioClock::setManual(true);
        io = boost::make_shared<boost::asio::io_context>();
        // TCP stays in lwIP: the tun redirect would listen on the tun's own
        // address, which this test has no device for.
        hxproxy::ClientConfigure::instance()->m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";
        hub = std::make_shared<FlowHub>();
        hxproxy::ClientConfigure::instance()->m_localDnsServers = {kResolver};
    }
    void TearDown() override {
        for (auto& m : managers) m->deInitial();
        drain();
        managers.clear();
        hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
        hxproxy::LwipStack::instance()->netifDeinitialize();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::ClientConfigure::instance()->m_localDnsServers.clear();
        hxproxy::AsioClock::setManual(false);
        hxproxy::PacketFilter::setDomainsModifyFactory(nullptr);
        FixedHostOverrides::table().clear();
        EXPECT_EQ(tcp_active_pcbs, nullptr);
        LogCapture::TearDown();
    }

    std::shared_ptr<LwipManager> start(bool proxyModeDns) {
        hxtest::StartDocument document;
        document.gameId = kGameId;
        document.gameConfig =
            proxyModeDns ? R"({"enableProxyModeDNS": true})" : R"({"enableProxyModeDNS": false})";
        EXPECT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document.text()));
        hxproxy::ClientConfigure::instance()->m_localDnsServers = {kResolver};
        auto m = std::make_shared<LwipManager>(io);
        m->setIntermediary(hub);
        managers.push_back(m);
        m->initial(kGameId);
        m->setDispatcher(std::make_shared<TunnelDispatcher>());
        return m;
    }
    void drain() {
        io->restart();
        io->poll();
    }
    // The application's connection from `sport`: handshake, then `data`.
    // Gives the stack's initial sequence number.
    uint32_t connectAndSend(LwipManager& m, uint16_t sport, const char* dst, uint16_t dport,
                            const std::string& data) {
        m.recvFromTun(bufferOf(tcp(kApp, sport, dst, dport, kSyn, 1000)));
        EXPECT_FALSE(hub->packets.empty());
        if (hub->packets.empty()) return 0;
        const uint32_t serverSeq = get32(&hub->packets.back()[24]);
        m.recvFromTun(bufferOf(tcp(kApp, sport, dst, dport, kAck, 1001, serverSeq + 1)));
        if (!data.empty())
            m.recvFromTun(bufferOf(tcpData(kApp, sport, dst, dport, 1001, serverSeq + 1, data)));
        drain();
        return serverSeq;
    }
    static std::string get(const std::string& host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }
    // Moves the manual clock on in steps, letting the loop run what each
    // step made due (the stack's timers, the once-a-second sweep).
    void passTime(int64_t ticks) {
        for (int64_t done = 0; done < ticks; done += 128) {
            hxproxy::AsioClock::advance(hxproxy::TimeType(std::min<int64_t>(128, ticks - done)));
            hxtest::runIoSettled(*io, std::chrono::milliseconds(3));
        }
    }
    // The application's side acknowledges a FIN the stack sent to `sport`,
    // as its own stack would; `seq` is the application's next sequence number.
    void acknowledgeStackFin(LwipManager& m, uint16_t sport, const char* dst, uint16_t dport, uint32_t seq) {
        for (auto it = hub->packets.rbegin(); it != hub->packets.rend(); ++it) {
            const Bytes& p = *it;
            if (p.size() < 40 || p[9] != kTcp || get16(&p[22]) != sport || !(p[33] & kFin)) continue;
            m.recvFromTun(bufferOf(tcp(kApp, sport, dst, dport, kAck, seq, get32(&p[24]) + 1)));
            drain();
            return;
        }
    }
    // The query the latest DNS flow sent.
    std::string lastQuery() const {
        auto output = hub->lastOutputWith(hxproxy::EndPointAdapter::kProtocolUdp);
        return output && !output->sent.empty() ? output->sent.back().bytes : std::string();
    }

    boost::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<FlowHub> hub;
    std::vector<std::shared_ptr<LwipManager>> managers;
};

TEST_F(LwipTcpFlowTest, AcceptWithoutConnectionOrManagerTouchesNothing) {
    auto m = start(false);
    // lwIP found no pcb for a new connection.
    EXPECT_EQ(LwipManager::tcpAcceptCallback(m.get(), nullptr, ERR_MEM), ERR_MEM);
    EXPECT_EQ(LwipManager::tcpAcceptCallback(nullptr, nullptr, ERR_OK), ERR_ARG);
    EXPECT_TRUE(logged("tcp accept message is null"));
    EXPECT_TRUE(hub->asked.empty());
    EXPECT_EQ(m->sessionCount(), 0u);
}

TEST_F(LwipTcpFlowTest, SessionsAreKeyedByTheirOutputsSocket) {
    auto m = start(false);
    connectAndSend(*m, 40001, kAnswered, 80, "first");
    ASSERT_EQ(hub->outputs.size(), 1u);
    EXPECT_EQ(m->sessionCount(), 1u);
    const auto asked = hub->askedWith(kTcp);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].toString(), std::string(kAnswered) + ":80");
    EXPECT_TRUE(asked[0].m_stackSession);
    EXPECT_EQ(asked[0].getEndPointType(), "tunnel");
    // The application's bytes reach the output.
    ASSERT_FALSE(hub->outputs[0]->sent.empty());
    EXPECT_EQ(hub->outputs[0]->sent[0].bytes, "first");

    connectAndSend(*m, 40002, kAnswered, 81, "");
    EXPECT_EQ(m->sessionCount(), 2u);

    // A socket handle the system reused: the older flow is released.
    hub->sameHandle = true;
    connectAndSend(*m, 40003, kAnswered, 82, "");
    connectAndSend(*m, 40004, kAnswered, 83, "");
    EXPECT_EQ(m->sessionCount(), 3u);
}

TEST_F(LwipTcpFlowTest, HostOverridesGoLocalOrAreDecidedAsUsual) {
    FixedHostOverrides::table() = {{"198.51.100.30", {"198.51.100.31", "203.0.113.31"}},
                                   {"198.51.100.40", {"198.51.100.41", ""}}};
    hxproxy::PacketFilter::setDomainsModifyFactory(
        [](uint32_t) { return std::make_shared<FixedHostOverrides>(); });
    auto m = start(true);

    // Local and tunnel address: "local" to the local address at once, with
    // no wait for first bytes.
    connectAndSend(*m, 40001, "198.51.100.30", 80, "");
    auto asked = hub->askedWith(kTcp);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].toString(), "198.51.100.31:80");
    EXPECT_EQ(asked[0].getEndPointType(), "local");
    EXPECT_TRUE(logged("modify dnat session:198.51.100.30 to 198.51.100.31, resolvedDomain:203.0.113.31"));

    // Only a local address: the flow waits and is decided as any other.
    const uint32_t serverSeq = connectAndSend(*m, 40002, "198.51.100.40", 80, "");
    EXPECT_EQ(hub->askedWith(kTcp).size(), 1u);
    EXPECT_EQ(m->pendingInputCount(), 1u);
    m->recvFromTun(bufferOf(tcpData(kApp, 40002, "198.51.100.40", 80, 1001, serverSeq + 1,
                                    std::string("\x00\x01 not a request", 17))));
    drain();
    asked = hub->askedWith(kTcp);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].toString(), "198.51.100.41:80");
    EXPECT_EQ(asked[1].getEndPointType(), "tunnel");
}

TEST_F(LwipTcpFlowTest, MacShareModeSendsOtherDevicesLocal) {
    auto m = start(true);
    m->setMacShareMode(true);
    m->setShareDeviceAddressSource([] { return std::string("10.10.10.99"); });
    connectAndSend(*m, 40001, kAnswered, 443, "");
    const auto asked = hub->askedWith(kTcp);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].getEndPointType(), "local");
    EXPECT_EQ(m->sessionCount(), 1u);
}

TEST_F(LwipTcpFlowTest, ReplyMustAnswerTheQuestionAskedAndOnlyOnce) {
    auto m = start(true);
    connectAndSend(*m, 40001, kAsked, 80, get("a.test"));
    // One DNS flow to the configured resolver, on the name's route.
    const auto dns = hub->askedWith(kUdp);
    ASSERT_EQ(dns.size(), 1u);
    EXPECT_EQ(dns[0].toString(), std::string(kResolver) + ":53");
    EXPECT_EQ(dns[0].getEndPointType(), "tunnel");
    EXPECT_EQ(dns[0].m_processId, 12340u);
    EXPECT_EQ(dns[0].m_processName, "svchost.exe");
    EXPECT_TRUE(hub->askedWith(kTcp).empty());
    const std::string query = lastQuery();
    ASSERT_GT(query.size(), 12u);
    auto dnsOutput = hub->lastOutputWith(kUdp);

    // The right id for another name: not an answer to this query.
    EXPECT_EQ(dnsOutput->deliver(dnsReply(query, kAnswered, 0, "b.test")), 0u);
    drain();
    EXPECT_TRUE(logged("The response is not dns."));
    auto tcpAsked = hub->askedWith(kTcp);
    ASSERT_EQ(tcpAsked.size(), 1u);
    EXPECT_EQ(tcpAsked[0].toString(), std::string(kAsked) + ":80");
    EXPECT_EQ(m->resolvedHostCount(), 0u);

    // A late true answer changes nothing: the flow is decided.
    dnsOutput->deliver(dnsReply(query, kAnswered));
    drain();
    EXPECT_EQ(hub->askedWith(kTcp).size(), 1u);
    EXPECT_EQ(m->resolvedHostCount(), 0u);

    // A matching answer redirects the flow and is remembered.
    connectAndSend(*m, 40002, kAsked, 80, get("c.test"));
    ASSERT_EQ(hub->askedWith(kUdp).size(), 2u);
    hub->lastOutputWith(kUdp)->deliver(dnsReply(lastQuery(), kAnswered));
    drain();
    tcpAsked = hub->askedWith(kTcp);
    ASSERT_EQ(tcpAsked.size(), 2u);
    EXPECT_EQ(tcpAsked[1].toString(), std::string(kAnswered) + ":80");
    EXPECT_EQ(m->resolvedHostCount(), 1u);

    // The next connection to the name asks nobody.
    connectAndSend(*m, 40003, kAsked, 80, get("c.test"));
    EXPECT_EQ(hub->askedWith(kUdp).size(), 2u);
    tcpAsked = hub->askedWith(kTcp);
    ASSERT_EQ(tcpAsked.size(), 3u);
    EXPECT_EQ(tcpAsked[2].toString(), std::string(kAnswered) + ":80");
}

// A name's address is remembered from its answer. A runtime rule that
// replaces answers has the names asked again; an address rule keeps them.
TEST_F(LwipTcpFlowTest, AHostRulePushedLaterHasRememberedNamesAskedAgain) {
    auto m = start(true);
    connectAndSend(*m, 40001, kAsked, 80, get("c.test"));
    ASSERT_EQ(hub->askedWith(kUdp).size(), 1u);
    hub->lastOutputWith(kUdp)->deliver(dnsReply(lastQuery(), kAnswered));
    drain();
    EXPECT_EQ(m->resolvedHostCount(), 1u);

    m->setDivertOption(
        R"({"operations":[{"type":"divert","value":{"option":"ip","ip":["198.51.100.0/24"]}}]})");
    EXPECT_EQ(m->resolvedHostCount(), 1u);
    m->setDivertOption(R"({"operations":[{"type":"divert","value":{"option":"host",)"
                       R"("hosts":[{"domain":"c.test","ip":"198.51.100.30"}]}}]})");
    EXPECT_EQ(m->resolvedHostCount(), 0u);
    connectAndSend(*m, 40002, kAsked, 80, get("c.test"));
    EXPECT_EQ(hub->askedWith(kUdp).size(), 2u) << "the name is asked again";
}

TEST_F(LwipTcpFlowTest, ReplyAfterTheTeardownFindsNothing) {
    auto m = start(true);
    connectAndSend(*m, 40001, kAsked, 80, get("a.test"));
    auto dnsOutput = hub->lastOutputWith(kUdp);
    ASSERT_TRUE(dnsOutput);
    const std::string query = lastQuery();
    m->deInitial();
    drain();
    EXPECT_EQ(dnsOutput->deliver(dnsReply(query, kAnswered)), 0u);
    drain();
    EXPECT_TRUE(hub->askedWith(kTcp).empty());
    EXPECT_EQ(m->pendingInputCount(), 0u);
    EXPECT_EQ(tcp_active_pcbs, nullptr);
}

TEST_F(LwipTcpFlowTest, ConnectionEndedBeforeItsHeadLeavesNothing) {
    struct Case {
        const char* name;
        std::string sent;
        uint8_t end;
    };
    const Case cases[] = {
        {"FIN before any byte", "", kFin},
        {"FIN inside the head", "GET / HTTP/1.1\r\nHo", kFin},
        {"reset before any byte", "", kRst},
        {"reset inside the head", "GET / HTTP/1.1\r\nHo", kRst},
    };
    auto m = start(true);
    uint16_t sport = 41000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++sport;
        const uint32_t serverSeq = connectAndSend(*m, sport, kAsked, 80, c.sent);
        ASSERT_EQ(m->pendingInputCount(), 1u);
        const uint32_t seq = 1001 + static_cast<uint32_t>(c.sent.size());
        m->recvFromTun(bufferOf(tcp(kApp, sport, kAsked, 80, c.end | kAck, seq, serverSeq + 1)));
        drain();
        // Past the first-bytes time-out and a pass of the sweep.
        passTime(2 * 1024);
        if (c.end == kFin) acknowledgeStackFin(*m, sport, kAsked, 80, seq + 1);
        EXPECT_EQ(m->pendingInputCount(), 0u);
        EXPECT_EQ(tcp_active_pcbs, nullptr);
    }
    // None of them was ever dispatched.
    EXPECT_TRUE(hub->asked.empty());
}

TEST_F(LwipTcpFlowTest, ReanalysisWithoutAnAnswerGoesToTheAskedAddress) {
    auto m = start(true);
    connectAndSend(*m, 40001, kAsked, 80, get("a.test"));
    ASSERT_EQ(hub->askedWith(kUdp).size(), 1u);
    auto dnsOutput = hub->lastOutputWith(kUdp);
    const std::string query = lastQuery();
    passTime(LwipManager::kTcpResolveLimitTicks - 256);
    EXPECT_TRUE(hub->askedWith(kTcp).empty());

    passTime(512);
    auto asked = hub->askedWith(kTcp);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].toString(), std::string(kAsked) + ":80");
    EXPECT_EQ(hub->askedWith(kUdp).size(), 1u);

    // An answer after the limit decides nothing any more.
    dnsOutput->deliver(dnsReply(query, kAnswered));
    drain();
    EXPECT_EQ(hub->askedWith(kTcp).size(), 1u);
}

TEST_F(LwipTcpFlowTest, ConnectionEndedDuringReanalysisOpensNothing) {
    struct Case {
        const char* name;
        uint8_t end;
        bool answered;
    };
    const Case cases[] = {
        {"reset, then the answer", kRst, true},
        {"reset, no answer within the limit", kRst, false},
        {"FIN, then the answer", kFin, true},
        {"FIN, no answer within the limit", kFin, false},
    };
    auto m = start(true);
    uint16_t sport = 42000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++sport;
        const size_t queries = hub->askedWith(kUdp).size();
        const std::string request = get(std::to_string(sport) + ".test");
        const uint32_t serverSeq = connectAndSend(*m, sport, kAsked, 80, request);
        ASSERT_EQ(hub->askedWith(kUdp).size(), queries + 1);
        const std::string query = lastQuery();
        const uint32_t seq = 1001 + static_cast<uint32_t>(request.size());
        m->recvFromTun(bufferOf(tcp(kApp, sport, kAsked, 80, c.end | kAck, seq, serverSeq + 1)));
        drain();
        if (c.end == kFin) acknowledgeStackFin(*m, sport, kAsked, 80, seq + 1);
        if (c.answered) {
            hub->lastOutputWith(kUdp)->deliver(dnsReply(query, kAnswered));
            drain();
        } else {
            passTime(LwipManager::kTcpResolveLimitTicks + 512);
        }
        EXPECT_TRUE(hub->askedWith(kTcp).empty());
        EXPECT_EQ(tcp_active_pcbs, nullptr);
    }
}

// An upload through an overridden host: its head is rewritten and its body
// goes on as it comes, at the output's pace. While the output takes nothing
// the stack stops taking the application's bytes; once it takes again the
// whole body follows, in order and unchanged.
TEST_F(LwipTcpFlowTest, HostRewrittenUploadKeepsToTheOutputsPace) {
    FixedHostOverrides::table() = {{"198.51.100.30", {"198.51.100.31", "203.0.113.31"}}};
    hxproxy::PacketFilter::setDomainsModifyFactory(
        [](uint32_t) { return std::make_shared<FixedHostOverrides>(); });
    hub->streamTcp = true;
    auto m = start(false);
    constexpr uint16_t kPort = 40001;
    constexpr char kServer[] = "198.51.100.30";
    constexpr size_t kBody = 10 * 1024 * 1024;
    constexpr size_t kSegment = 8 * 1024;
    constexpr size_t kSlowRoom = 256 * 1024;

    std::string upload =
        "POST /up HTTP/1.1\r\nHost: files.test\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    const size_t headSize = upload.size();
    upload.reserve(headSize + kBody);
    for (size_t i = 0; i < kBody; ++i) upload.push_back(static_cast<char>('a' + (i * 7 + i / 8191) % 26));

    const uint32_t serverSeq = connectAndSend(*m, kPort, kServer, 80, "");
    ASSERT_EQ(hub->streams.size(), 1u);
    auto output = hub->streams[0];
    output->room = kSlowRoom;

    // The application sends from the stack's last acknowledgement up to the
    // window it announced, as a sender that resends what was not taken.
    constexpr uint32_t kFirst = 1001;
    uint32_t acked = kFirst;
    size_t seen = 0;
    auto readAcks = [&] {
        for (; seen < hub->packets.size(); ++seen) {
            const Bytes& p = hub->packets[seen];
            if (p.size() < 40 || p[9] != kTcp || get16(&p[22]) != kPort || !(p[33] & kAck)) continue;
            const uint32_t ack = get32(&p[28]);
            if (static_cast<int32_t>(ack - acked) > 0) acked = ack;
        }
    };
    auto round = [&] {
        const uint32_t before = acked;
        const size_t from = acked - kFirst;
        const size_t to = std::min(upload.size(), from + 64 * 1024);
        for (size_t at = from; at < to; at += kSegment) {
            const std::string part = upload.substr(at, std::min(kSegment, to - at));
            m->recvFromTun(bufferOf(
                tcpData(kApp, kPort, kServer, 80, kFirst + static_cast<uint32_t>(at), serverSeq + 1, part)));
        }
        drain();
        readAcks();
        return acked != before;
    };

    // The output slows down: the stack takes a little beyond what the output
    // took, then nothing more however long the application keeps sending.
    int idle = 0;
    for (int i = 0; i < 2000 && idle < 3 && acked - kFirst < upload.size(); ++i) {
        if (round()) {
            idle = 0;
        } else {
            ++idle;
            passTime(300);
        }
    }
    ASSERT_EQ(idle, 3) << "the stack took " << acked - kFirst << " bytes of " << upload.size();
    EXPECT_LT(acked - kFirst, kSlowRoom + 128 * 1024);
    // What the output took came as it arrived: the rewritten head and the
    // start of the body.
    ASSERT_EQ(output->stream.size(), kSlowRoom);
    const std::string rewrittenHead =
        "POST /up?host=files.test HTTP/1.1\r\nHost: 203.0.113.31\r\nContent-Length: " +
        std::to_string(kBody) + "\r\n\r\n";
    ASSERT_EQ(output->stream.substr(0, rewrittenHead.size()), rewrittenHead);

    // The output takes again: the rest follows.
    output->room = static_cast<size_t>(-1);
    for (int i = 0; i < 20000 && acked - kFirst < upload.size(); ++i) {
        if (!round()) passTime(300);
    }
    EXPECT_EQ(acked - kFirst, upload.size());
    ASSERT_EQ(output->stream.size(), rewrittenHead.size() + kBody);
    EXPECT_TRUE(output->stream.compare(rewrittenHead.size(), kBody, upload, headSize, kBody) == 0);
}

TEST_F(LwipTcpFlowTest, RememberedNamesAreBounded) {
    auto m = start(true);
    hub->sameHandle = true;
    auto destination = hxtest::sharedEndpoint(kAsked, 80, kTcp);
    auto source = hxtest::sharedEndpoint(kApp, 40000, kTcp);
    // Address literals are remembered as themselves.
    for (uint32_t i = 0; i < 4096; ++i) {
        const std::string literal = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        m->createTcpSessionCallback(destination, source, literal, "http",
                                    std::make_shared<hxtest::FakeInput>());
    }
    EXPECT_EQ(m->resolvedHostCount(), 4096u);
    m->createTcpSessionCallback(destination, source, "10.2.0.1", "http",
                                std::make_shared<hxtest::FakeInput>());
    EXPECT_EQ(m->resolvedHostCount(), 1u);
    // The literal became the destination.
    EXPECT_EQ(hub->asked.back().toString(), "10.2.0.1:80");
    drain();
}

}  // namespace
