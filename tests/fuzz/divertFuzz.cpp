// Arbitrary bytes as a game's document through the divert record, then a few
// flows and names through the packet filter it built, and its clear.
#include <rapidjson/document.h>

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/json_util.h"
#include "engine/client/divertBuilder.h"
#include "engine/config/divert/divert_vo.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "tests/fuzz/offlineHostOverrides.h"

namespace {

using hxproxy::EndPointAdapter;

// Builds a shared endpoint from a literal address, picking the IPv4 or IPv6 constructor by the
// parsed family, so one helper also serves the IPv6 flow; the region string is empty and both
// flags are false.
std::shared_ptr<EndPointAdapter> endpoint(const char* text, uint16_t port, uint8_t protocol) {
    const auto a = boost::asio::ip::make_address(text);
    if (a.is_v4()) return std::make_shared<EndPointAdapter>(a.to_v4(), port, protocol, "", false, false);
    return std::make_shared<EndPointAdapter>(a.to_v6(), port, protocol, "", false, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initializer runs the override setup once per process, on the first input, before
    // any document is parsed; later inputs only read the flag.
    static const bool offline = [] {
        hxfuzz::useOfflineHostOverrides();
        return true;
    }();
    (void)offline;

    rapidjson::Document doc;
    if (!hxproxy::json::parse(doc, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    auto node = std::make_shared<hxproxy::AccNodeE>();
    // A document the node parser rejects still goes on with a null node, so the record parser is
    // tried both with and without one.
    if (!node->parse(doc)) node.reset();

    hxproxy::DivertVO record;
    // A record the parser rejects ends the input before any component is built.
    if (!record.parse(doc, 7, node)) return 0;
    hxproxy::DivertComponents built = hxproxy::buildDivertComponents(record);
    auto filter = built.packetFilter;
    if (!filter) return 0;

    auto src = endpoint("10.0.0.2", 50000, 6);
    const struct {
        const char* address;
        uint16_t port;
        uint8_t protocol;
    } flows[] = {
        {"198.51.100.7", 80, 6}, {"10.2.3.4", 53, 17}, {"192.0.2.10", 0, 1}, {"2001:db8::1", 443, 6}};
    // One IPv4 TCP source against four destinations: TCP to port 80, UDP to port 53, ICMP with
    // port 0, and an IPv6 TCP flow to 443 that mixes families with the source.
    for (const auto& f : flows) filter->lookUpRoute(src, endpoint(f.address, f.port, f.protocol));
    bool usedDefault = false;
    // The same name is matched with the flag true and then false, reusing usedDefault as the out
    // value.
    filter->matchDnsDomain("a.b.example.com", true, usedDefault);
    filter->matchDnsDomain("a.b.example.com", false, usedDefault);
    filter->getHostLocalIp("10.8.0.1");
    // Clearing last runs the teardown over tables that the lookups above may have filled.
    filter->clear();
    return 0;
}
