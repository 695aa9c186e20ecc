// Arbitrary first packets and host texts through the routing context and a
// rule chain holding every kind of condition; the same texts as address
// entries, addresses and payload patterns. A decision asked twice must not
// change.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/dispatcher/router/conditionChan.h"
#include "engine/dispatcher/router/domainMatcher.h"
#include "engine/dispatcher/router/exclusiveTypeMatcher.h"
#include "engine/dispatcher/router/hexMatcher.h"
#include "engine/dispatcher/router/isGameMatcher.h"
#include "engine/dispatcher/router/multiIPMatcher.h"
#include "engine/dispatcher/router/packetCountMatcher.h"
#include "engine/common/portList.h"
#include "engine/dispatcher/router/portMatcher.h"
#include "engine/dispatcher/router/ruleTypeMatcher.h"
#include "engine/dispatcher/router/sizeTypeMatcher.h"
#include "engine/dispatcher/router/stringListMatcher.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/flow/endPointAdapter.h"
#include "proto/geosite.pb.h"

namespace {

using namespace dispatcher;

routercommon::Domain entry(routercommon::Domain_Type type, const std::string& value) {
    routercommon::Domain domain;
    domain.set_type(type);
    domain.set_value(value);
    return domain;
}

// Built once by the static at the entry point and reused for every input, so the same condition
// objects see every input in turn.
std::shared_ptr<ConditionChan> fullChain() {
    auto chain = std::make_shared<ConditionChan>();
    chain->Add(std::make_shared<RuleTypeMatcher>(static_cast<uint32_t>(RuleType::Any)));
    chain->Add(std::make_shared<IsGameMatcher>("false"));
    chain->Add(std::make_shared<ExclusiveTypeMatcher>("exclusiveNormal"));
    // The destination list mixes a single port, a range and a '!' entry. The source range contains
    // the fixed source port 40000 used below.
    chain->Add(std::make_shared<PortMatcher>(PortList("53,1-1000,!8080"), Direction::Destination));
    chain->Add(std::make_shared<PortMatcher>(PortList("1024-65535"), Direction::Source));
    chain->Add(std::make_shared<StringListMatcher>(std::vector<std::string>{"udp", "tcp", "icmp"},
                                                   StringListMatcher::Kind::Transport));
    chain->Add(std::make_shared<StringListMatcher>(std::vector<std::string>{"", "tls", "http"},
                                                   StringListMatcher::Kind::Application));
    chain->Add(std::make_shared<SizeTypeMatcher>(33));
    chain->Add(std::make_shared<PacketCountMatcher>(0));
    chain->Add(std::make_shared<HexMatcher>("2:0100"));
    chain->Add(std::make_shared<DomainMatcher>(
        "mph", std::vector<routercommon::Domain>{entry(routercommon::Domain_Type_RootDomain, "example.com"),
                                                 entry(routercommon::Domain_Type_Plain, "game"),
                                                 entry(routercommon::Domain_Type_Regex, "^a.*z$"),
                                                 entry(routercommon::Domain_Type_Full, "exact.org")}));
    chain->Add(std::make_shared<MultiIPMatcher>(
        std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32", "192.168.1.0:255.255.255.0", "geoip:!US"},
        Direction::Destination));
    chain->Add(std::make_shared<MultiIPMatcher>(std::vector<std::string>{"10.0.0.0/8", "fe80::/10"},
                                                Direction::Source));
    return chain;
}

// The 16 spare bytes of capacity leave room past the content, and an empty packet still gives a
// non-null buffer.
hxproxy::BufferPtr bufferOf(const std::string& bytes) {
    auto buffer = hxproxy::BufferAllocated::create(bytes.size() + 16, 0);
    buffer->write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return buffer;
}

// Applies the condition twice to the same context and traps if the answers differ. A decision that
// depends on state changed by the first call would therefore stop the run.
void check(const Condition& condition, const RoutingContext& context) {
    const bool first = condition.Apply(context);
    if (condition.Apply(context) != first) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<ConditionChan> chain = fullChain();
    // The first four bytes are control bytes, so shorter inputs are skipped.
    if (size < 4) return 0;
    static const uint8_t kProtocols[] = {1, 6, 17, 58};
    // The low two bits of byte 0 pick protocol 1, 6, 17 or 58.
    const uint8_t protocol = kProtocols[data[0] & 3];
    // Bit 2 of byte 0 forces port 53. Otherwise the port is byte0<<8|byte1; bytes 0x12,0x34 leave
    // bit 2 clear and give 0x1234, which is 4660.
    const uint16_t port = (data[0] & 4) ? 53 : static_cast<uint16_t>(data[1] | data[0] << 8);
    // The mask has 11 bits: byte 2 is the low eight, and the low three bits of byte 3 sit above
    // them. Bytes 0xff,0x05 give 0x5ff.
    const uint32_t ignoreMask = static_cast<uint32_t>(data[2] | (data[3] & 7) << 8);
    const std::string rest(reinterpret_cast<const char*>(data + 4), size - 4);
    // The rest splits at its first 0xff byte into the host before it and the packet after it. With
    // no 0xff byte, everything is host and the packet is empty.
    const size_t cut = rest.find('\xff');
    const std::string host = rest.substr(0, cut);
    const std::string packet = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

    using boost::asio::ip::make_address_v4;
    auto dst = std::make_shared<hxproxy::EndPointAdapter>(make_address_v4("10.1.2.3"), port, protocol,
                                                          "tunnel", false, false);
    dst->setDomain(host);
    // Byte 3's higher bits: 8 sets the game flag, 16 drops the source, 32 drops the payload buffer
    // and 64 sets node exclusivity.
    dst->m_isGame = (data[3] & 8) != 0;
    auto src = std::make_shared<hxproxy::EndPointAdapter>(make_address_v4("192.168.1.9"), 40000, protocol,
                                                          "tunnel", false, false);
    auto context = CreateRoutingContext((data[3] & 16) ? nullptr : src, dst,
                                        (data[3] & 32) ? nullptr : bufferOf(packet), host);
    // A context must come back even with a null source or payload, or the run traps.
    if (!context) __builtin_trap();
    context->ignoreMask = ignoreMask;
    context->nodeExclusive = (data[3] & 64) ? 1 : 0;
    check(*chain, *context);

    // A second context, built through the other constructor, has no source and takes byte 1 as its
    // last argument.
    RoutingContext datagram(dst, host, bufferOf(packet), data[1]);
    check(*chain, datagram);

    // The texts as addresses of the flow, and as rule entries and patterns.
    context->dstAddr = host;
    context->srcAddr = packet;
    check(*chain, *context);
    // The host text also becomes a hex pattern of its own.
    check(HexMatcher(host), *context);
    // A rejected entry makes the constructor throw; the exception is swallowed and the input ends
    // normally.
    try {
        const MultiIPMatcher matcher({host, "geoip:CN"}, Direction::Destination);
        check(matcher, *context);
    } catch (const std::exception&) {
    }
    return 0;
}
