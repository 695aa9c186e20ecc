// The option list a control session writes for each new flow, and the UDP
// data-port choice behind it, from the settings of a signed-in session.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "engine/dns/dnsPollutionChecker.h"
#include "engine/dns/dnsPollutionConfigMgr.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/control/cn2ControlSession.h"
#include "tests/unit/engine/session/controlSessionFixture.h"

namespace hxtest {
namespace {

using hxproxy::EndPointAdapter;
using Option = TestControlSession::Option;

constexpr uint8_t kIcmp = EndPointAdapter::kProtocolIcmp;
constexpr uint8_t kTcp = EndPointAdapter::kProtocolTcp;
constexpr uint8_t kUdp = EndPointAdapter::kProtocolUdp;

// Builds an IPv4 endpoint for a test flow. Its tag defaults to tunnel, which adds no option 10.
EndPointAdapter endpoint(const std::string& address, uint16_t port, uint8_t protocol,
                         const std::string& type = "tunnel") {
    return EndPointAdapter(boost::asio::ip::make_address_v4(address), port, protocol, type, false, false);
}

// Lists option types in order, separated by spaces, so one comparison checks both presence and
// order. For example, MTU, destination and source give "7 2 3".
std::string types(const std::vector<Option>& options) {
    std::string text;
    for (const auto& o : options) text += (text.empty() ? "" : " ") + std::to_string(o.type);
    return text;
}

// Returns the first option of the given type, or null. Callers dereference the result, so they
// first check the types string.
const Option* find(const std::vector<Option>& options, uint8_t type) {
    for (const auto& o : options) {
        if (o.type == type) return &o;
    }
    return nullptr;
}

// "a.b.c.d:port" of an option 2 or 3 image.
std::string endpointText(const Option& o) {
    // Option 2 and 3 values are 16 bytes long: the big-endian port sits at bytes 2–3 and the IPv4
    // address at bytes 4–7. For example, 0x01 0xBB reads as port 443. Any other length is reported
    // instead of read.
    if (o.value.size() != 16) return "bad size " + std::to_string(o.value.size());
    return std::to_string(o.value[4]) + "." + std::to_string(o.value[5]) + "." + std::to_string(o.value[6]) +
           "." + std::to_string(o.value[7]) + ":" + std::to_string((o.value[2] << 8) | o.value[3]);
}

// Sessions here never connect: their flow settings are injected directly, so options() and the
// transport calls run without a relay.
class FlowOptionsTest : public ControlSessionFixture {
protected:
    std::shared_ptr<TestControlSession> session(const std::string& profile, std::set<uint16_t> tcp,
                                                std::set<uint16_t> udp, uint16_t dnsMasqPort = 0,
                                                std::shared_ptr<hxproxy::KcpVO> kcp = {}) {
        // makeSession stores the session in m_session, so the fixture's teardown stops it.
        auto s = makeSession();
        auto area = node("192.0.2.1", {7000});
        area->setTcpDataPorts(tcp);
        area->setUdpDataPorts(udp);
        s->useFlowSettings(profile, area, dnsMasqPort, 1380, std::move(kcp));
        return s;
    }
    // The variants are not held in m_session, so they are kept in m_variants and stopped by this
    // fixture's TearDown.
    std::shared_ptr<TestSessionOf<hxproxy::Cn2ControlSession>> cn2Session(uint32_t mode,
                                                                          const std::string& profile,
                                                                          uint16_t dnsMasqPort = 0) {
        auto s =
            std::make_shared<TestSessionOf<hxproxy::Cn2ControlSession>>(&m_delegator, m_io, kGameId, mode);
        m_variants.push_back(s);
        auto area = node("192.0.2.1", {7000});
        area->setTcpDataPorts({443});  // cn2 tags TCP whatever the port
        area->setUdpDataPorts({7200});
        s->useFlowSettings(profile, area, dnsMasqPort, 1380);
        return s;
    }
    // Stops the variants before the base teardown clears the game and the plain session.
    void TearDown() override {
        for (auto& s : m_variants) s->stop();
        m_variants.clear();
        ControlSessionFixture::TearDown();
    }
    // An IPv4 source shared by all flows, so option 3 is present unless a test passes another
    // source.
    EndPointAdapter m_src = endpoint("10.10.10.2", 40000, kTcp);
    std::vector<std::shared_ptr<hxproxy::ControlSession>> m_variants;
};

TEST_F(FlowOptionsTest, PlainFlowsCarryMtuTypeAndBothEndpoints) {
    auto s = session(R"({"nat_open": false, "confuse": 0, "udpConfuse": 0})", {7100}, {7200});
    auto dst = endpoint("203.0.113.9", 443, kTcp);
    auto options = s->options(dst, m_src);
    EXPECT_EQ(types(options), "7 2 3");
    EXPECT_EQ(find(options, 7)->value, (std::vector<uint8_t>{0x05, 0x64}));  // 1380
    EXPECT_EQ(endpointText(*find(options, 2)), "203.0.113.9:443");
    EXPECT_EQ(endpointText(*find(options, 3)), "10.10.10.2:40000");

    // A named divert travels as option 10; "tunnel" does not.
    auto hk = endpoint("203.0.113.9", 443, kTcp, "hk");
    options = s->options(hk, m_src);
    // The divert tag sits between the MTU and the endpoints, and its value is the tag text itself.
    EXPECT_EQ(types(options), "7 10 2 3");
    EXPECT_EQ(std::string(find(options, 10)->value.begin(), find(options, 10)->value.end()), "hk");

    // A source without an IPv4 address is not announced.
    EndPointAdapter v6(boost::asio::ip::make_address_v6("2001:db8::2"), 40000, kTcp, "", false, false);
    options = s->options(dst, v6);
    // A plain session drops option 3 for an IPv6 source, whereas the cn2 variant sends a
    // placeholder.
    EXPECT_EQ(types(options), "7 2");

    // A KCP game that is not stable yet marks its flows; ICMP with its own flag.
    auto kcp = std::make_shared<hxproxy::KcpVO>(true, false, 2, hxproxy::KcpVO::Rulers{}, 0);
    auto withKcp = session(R"({"nat_open": false, "confuse": 0, "udpConfuse": 0})", {7100}, {7200}, 0, kcp);
    auto udp = endpoint("203.0.113.9", 3000, kUdp);
    // Option 11 marks the KCP game's UDP flow and option 14 its ICMP flow, each right after the
    // MTU.
    EXPECT_EQ(types(withKcp->options(udp, m_src)), "7 11 2 3");
    auto icmp = endpoint("203.0.113.9", 0, kIcmp);
    EXPECT_EQ(types(withKcp->options(icmp, m_src)), "7 14 2 3");
}

TEST_F(FlowOptionsTest, DnsGoesToTheRelaysResolver) {
    for (uint16_t masq : {uint16_t(5353), uint16_t(0)}) {
        SCOPED_TRACE(masq);
        auto s = session(R"({"nat_open": false, "confuse": 0, "udpConfuse": 0})", {7100}, {7200}, masq);
        auto dns = endpoint("8.8.8.8", 53, kUdp);
        auto options = s->options(dns, m_src);
        const std::string expected = "127.0.0.1:" + std::to_string(masq ? masq : 53);
        EXPECT_EQ(endpointText(*find(options, 2)), expected);
        EXPECT_EQ(dns.toString(), expected) << "the flow itself is rewritten";
        // A DNS flow is tagged for masking unless pollution checking is on.
        EXPECT_EQ(types(options), "7 2 3 17");
    }
    // The tun gateway's ICMP is the relay itself.
    auto s = session(R"({"nat_open": false, "confuse": 0, "udpConfuse": 0})", {7100}, {7200});
    auto gateway = endpoint("10.10.10.1", 0, kIcmp);
    EXPECT_EQ(endpointText(*find(s->options(gateway, m_src), 2)), "127.0.0.1:0");
}

TEST_F(FlowOptionsTest, ForcedTlsFlowsCarryTheirCarrierFlagAndNoTag) {
    auto s =
        session(R"({"nat_open": false, "forceUseTls": true, "confuse": 1, "udpConfuse": 1})", {7100}, {7200});
    struct Case {
        EndPointAdapter dst;
        const char* types;
    };
    // Forced TLS gives TCP no carrier flag, while UDP (DNS included) gets 15 and ICMP 16. Neither
    // confuse tag (8 or 17) appears, though both confuse settings are 1.
    Case cases[] = {
        {endpoint("203.0.113.9", 443, kTcp), "7 2 3"},
        {endpoint("203.0.113.9", 3000, kUdp), "7 15 2 3"},
        {endpoint("203.0.113.9", 0, kIcmp), "7 16 2 3"},
        {endpoint("8.8.8.8", 53, kUdp), "7 15 2 3"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.types);
        EXPECT_EQ(types(s->options(c.dst, m_src)), c.types);
    }
    // A forced-TLS UDP flow gets no UDP data port: selectUdpDataPort returns 0.
    EXPECT_EQ(s->selectUdpDataPort(cases[1].dst), 0);
}

TEST_F(FlowOptionsTest, NatOpenLeavesTheUdpDestinationOut) {
    auto s = session(R"({"nat_open": true, "confuse": 0, "udpConfuse": 0})", {7100}, {7200});
    auto udp = endpoint("203.0.113.9", 3000, kUdp);
    // nat_open removes option 2 only from UDP flows; TCP keeps its destination.
    EXPECT_EQ(types(s->options(udp, m_src)), "7 3");
    auto tcp = endpoint("203.0.113.9", 443, kTcp);
    EXPECT_EQ(types(s->options(tcp, m_src)), "7 2 3");
}

TEST_F(FlowOptionsTest, SessionTagsFollowTheSharedPortCounter) {
    // TCP ports 443 and 7100: the check draws one of them per flow, in turn.
    auto s = session(R"({"nat_open": false, "confuse": 1, "udpConfuse": 0})", {443, 7100}, {7200});
    // Three distinct flow objects with the same destination show that the draw advances per call,
    // not per destination.
    auto first = endpoint("203.0.113.9", 443, kTcp);
    auto second = endpoint("203.0.113.9", 443, kTcp);
    auto third = endpoint("203.0.113.9", 443, kTcp);
    EXPECT_EQ(types(s->options(first, m_src)), "7 2 3") << "443 drawn: no tag";
    const auto tagged = s->options(second, m_src);
    EXPECT_EQ(types(tagged), "7 2 3 8") << "7100 drawn";
    EXPECT_EQ(types(s->options(third, m_src)), "7 2 3");
    // Asking again for the same flow advances the counter once more, so this fourth call draws
    // 7100 and is tagged.
    const auto again = s->options(third, m_src);
    ASSERT_EQ(types(again), "7 2 3 8");
    // Tags are fresh per flow, never derived from where the objects live.
    EXPECT_EQ(find(tagged, 8)->value.size(), 8u);
    // Two tagged flows get different 8-byte values.
    EXPECT_NE(find(tagged, 8)->value, find(again, 8)->value);

    // TCP with "confuse" off and "udpConfuse" on: option 17 while a UDP port is available.
    auto udpOnly = session(R"({"nat_open": false, "confuse": 0, "udpConfuse": 1})", {7100}, {7200});
    auto tcp = endpoint("203.0.113.9", 443, kTcp);
    // With udpConfuse 1, a TCP flow gets option 17 only while a usable UDP data port exists. 7200
    // qualifies, but a list holding only 443 does not.
    EXPECT_EQ(types(udpOnly->options(tcp, m_src)), "7 2 3 17");
    auto noUdp = session(R"({"nat_open": false, "confuse": 0, "udpConfuse": 1})", {7100}, {443});
    EXPECT_EQ(types(noUdp->options(tcp, m_src)), "7 2 3");
    // A plain UDP flow with "udpConfuse" off carries no tag.
    auto plain = session(R"({"nat_open": false, "confuse": 0, "udpConfuse": 0})", {7100}, {7200});
    auto udp = endpoint("203.0.113.9", 3000, kUdp);
    EXPECT_EQ(types(plain->options(udp, m_src)), "7 2 3");
}

TEST_F(FlowOptionsTest, UnreachableUdpPortsMeanTls) {
    // Every UDP data port dropped: the empty list yields 443, that is TLS.
    auto s = session(R"({"nat_open": false, "confuse": 0, "udpConfuse": 0})", {7100}, {});
    auto udp = endpoint("203.0.113.9", 3000, kUdp);
    // With no UDP data port left, the flow goes as TLS and carries option 15, as under
    // forceUseTls.
    EXPECT_EQ(s->selectUdpDataPort(udp), 0);
    EXPECT_EQ(types(s->options(udp, m_src)), "7 15 2 3");
}

TEST_F(FlowOptionsTest, NoTransportOutsideTheSignedInState) {
    auto s = session(R"({"nat_open": false, "confuse": 0, "udpConfuse": 0})", {7100}, {7200});
    // kLoginSent stands for any state short of signed in.
    s->setState(hxproxy::ControlSession::kLoginSent);
    EXPECT_FALSE(s->createTcpTransport(endpoint("203.0.113.9", 443, kTcp), m_src));
    EXPECT_FALSE(s->createUdpTransport(endpoint("203.0.113.9", 3000, kUdp), m_src));
    EXPECT_FALSE(s->createIcmpTransport(endpoint("203.0.113.9", 0, kIcmp), m_src));
    // TCP and UDP refusals log the numeric state, 2 here, while ICMP refusals log nothing.
    EXPECT_EQ(logCount("create tcp transport failed, m_state:2"), 1u);
    EXPECT_EQ(logCount("create udp transport failed, m_state:2"), 1u);
    EXPECT_EQ(logCount("icmp transport"), 0u) << "an ICMP request is refused silently";
}

TEST_F(FlowOptionsTest, Cn2OptionListsFollowTheirModesConfuseBits) {
    constexpr uint32_t kCn2 = hxproxy::Cn2ControlSession::kCn2Mode;
    constexpr uint32_t kDownload = hxproxy::Cn2ControlSession::kCn2DownloadMode;
    struct Case {
        const char* what;
        uint32_t mode;
        const char* profile;
        EndPointAdapter dst;
        const char* types;
    };
    // In these variants, confuse and udpConfuse are bit masks, and bit 1, which plain sessions
    // read, tags nothing.
    Case cases[] = {
        // TCP: bit 2 in mode 10, bit 4 in mode 11; no look at the data port 443.
        {"cn2 tcp", kCn2, R"({"confuse": 2, "udpConfuse": 0})", endpoint("203.0.113.9", 443, kTcp),
         "7 2 3 8"},
        {"download tcp, cn2 bit", kDownload, R"({"confuse": 2, "udpConfuse": 0})",
         endpoint("203.0.113.9", 443, kTcp), "7 2 3"},
        {"download tcp", kDownload, R"({"confuse": 4, "udpConfuse": 0})", endpoint("203.0.113.9", 443, kTcp),
         "7 2 3 8"},
        {"cn2 tcp, base bit", kCn2, R"({"confuse": 1, "udpConfuse": 0})", endpoint("203.0.113.9", 80, kTcp),
         "7 2 3"},
        // UDP other than DNS names no destination.
        {"cn2 udp", kCn2, R"({"confuse": 0, "udpConfuse": 2})", endpoint("203.0.113.9", 3000, kUdp),
         "7 3 17"},
        {"cn2 udp untagged", kCn2, R"({"confuse": 0, "udpConfuse": 4})", endpoint("203.0.113.9", 3000, kUdp),
         "7 3"},
        {"download udp", kDownload, R"({"confuse": 0, "udpConfuse": 4})", endpoint("203.0.113.9", 3000, kUdp),
         "7 3 17"},
        {"cn2 dns", kCn2, R"({"confuse": 0, "udpConfuse": 0})", endpoint("8.8.8.8", 53, kUdp), "7 2 3 17"},
        {"forced tls", kCn2, R"({"forceUseTls": true, "confuse": 2, "udpConfuse": 2})",
         endpoint("203.0.113.9", 443, kTcp), "7 2 3"},
        {"icmp", kCn2, R"({"confuse": 2, "udpConfuse": 2})", endpoint("203.0.113.9", 0, kIcmp), "7 2 3"},
    };
    // Each case builds its own variant with the case's mode and profile, held until TearDown.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(types(cn2Session(c.mode, c.profile)->options(c.dst, m_src)), c.types);
    }

    auto s = cn2Session(kCn2, R"({"confuse": 0, "udpConfuse": 0})", 5353);
    // A DNS flow at the relay's masquerade port still names its resolver.
    auto dns = endpoint("8.8.8.8", 53, kUdp);
    auto options = s->options(dns, m_src);
    EXPECT_EQ(types(options), "7 2 3 17");
    // The DNS destination in the option is the relay's loopback at the masquerade port, as in a
    // plain session.
    EXPECT_EQ(endpointText(*find(options, 2)), "127.0.0.1:5353");
    // The gateway rewrite comes after the option, which keeps the gateway.
    auto gateway = endpoint("10.10.10.1", 0, kIcmp);
    options = s->options(gateway, m_src);
    EXPECT_EQ(endpointText(*find(options, 2)), "10.10.10.1:0");
    EXPECT_EQ(gateway.getAddressString(), "127.0.0.1");
    // An IPv6 source is announced too, as the image of an address it cannot hold.
    EndPointAdapter v6(boost::asio::ip::make_address_v6("2001:db8::2"), 40000, kTcp, "", false, false);
    auto tcp = endpoint("203.0.113.9", 80, kTcp);
    options = s->options(tcp, v6);
    ASSERT_EQ(types(options), "7 2 3");
    EXPECT_EQ(endpointText(*find(options, 3)), "255.255.255.255:40000");

    // With DNS pollution checking on, DNS flows carry no tag.
    auto* checker = hxproxy::DnsPollutionChecker::instance();
    rapidjson::Document doc;
    doc.Parse(R"({"divert":{"dnsPollution":{"domainCheck":[],"dnsNoRespondTime":0}}})");
    auto config = std::make_shared<hxproxy::DnsPollutionConfigMgr>();
    ASSERT_TRUE(config->parse(doc));
    checker->initial(m_io, config);
    ASSERT_TRUE(checker->isEnabled());
    auto checked = endpoint("8.8.8.8", 53, kUdp);
    // Even with udpConfuse bit 2 set, which tags cn2 UDP flows, the DNS flow carries no option 17
    // while checking is enabled.
    EXPECT_EQ(types(cn2Session(kCn2, R"({"confuse": 0, "udpConfuse": 2})")->options(checked, m_src)),
              "7 2 3");
    checker->deInitial();
}

}  // namespace
}  // namespace hxtest
