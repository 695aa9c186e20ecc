// Arbitrary bytes as the reply to a hook-mode DNS query: the DNS check, the
// id and question match against a real query, and the re-analysis of the
// flow's destination with and without a configured packet filter.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "engine/dns/dnsParser.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/hook/hookDnsReply.h"
#include "tests/fuzz/divertFilterFixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<hxproxy::PacketFilter> filter = hxfuzz::configuredFilter(7);
    static const std::vector<uint8_t> query = hxproxy::DnsParser().buildQuery("both.test");
    static const uint16_t id = hxproxy::HookDnsReply::messageId(query.data(), query.size());
    static const std::string name = hxproxy::HookDnsReply::questionName(query.data(), query.size());
    // An exact copy, so that reading or writing past the message is caught.
    std::vector<uint8_t> reply(data, data + size);
    // Half the inputs get the query's id, so the question match is reached.
    if (size >= 2 && (data[size - 1] & 1)) {
        reply[0] = static_cast<uint8_t>(id >> 8);
        reply[1] = static_cast<uint8_t>(id);
    }
    const auto kind = hxproxy::HookDnsReply::classify(reply.data(), reply.size(), id, name);
    if (kind != hxproxy::HookDnsReply::Kind::Answer && size % 3 != 0) return 0;
    auto remote = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4("192.0.2.80"),
                                                             443, 6, "tunnel", false, false);
    hxproxy::HookDnsReply::reanalyze(reply.data(), reply.size(), size % 2 ? filter : nullptr, remote);
    remote->getAddressString();
    return 0;
}
