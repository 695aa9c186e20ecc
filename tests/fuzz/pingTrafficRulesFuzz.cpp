// A game's ping-traffic rules read from the input, then asked about flows
// built from the input's tail: candidate selection, both directions' volume
// and rate tests, and the matched-destination shortcut.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "engine/config/game/game_json.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_manager_vo.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_vo.h"
#include "engine/flow/endPointAdapter.h"

namespace {

// Seconds the manager's clock reports. The value starts at 1, nothing here resets it, and each
// round below only adds to it, so time keeps running across inputs in the same process.
uint32_t g_seconds = 1;
uint32_t fuzzClock() {
    return g_seconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input splits at its first zero byte: the rule text comes before it and the flow records
    // after it. With no zero byte, the whole input is rule text and the tail is empty. For
    // example, with size 20 and a zero at index 11, the rules are 11 bytes and the tail starts at
    // 12 with 8 bytes, which is one record.
    const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t ruleSize = end ? static_cast<size_t>(end - data) : size;
    const uint8_t* tail = end ? end + 1 : data + size;
    const size_t tailSize = static_cast<size_t>(data + size - tail);

    // The section itself, wrapped the way a game's profile carries it.
    const std::string document = R"({"customProfile":{"hxproxy_game_config":{"pingTrafficMatcher":)" +
                                 std::string(reinterpret_cast<const char*>(data), ruleSize) + "}}}";
    rapidjson::Document doc;
    hxproxy::gamejson::parseText(doc, document.data(), document.size());
    // Rule text that does not make valid JSON once wrapped ends the input before any manager is
    // built.
    if (doc.HasParseError()) return 0;
    hxproxy::PingTrafficMatcherManagerVO manager;
    if (!manager.parse(doc)) return 0;
    // From here the manager's time is g_seconds, so its rate windows move only by the steps the
    // input asks for.
    manager.setClock(&fuzzClock);

    // Each 8 tail bytes: destination address (4), port (2), protocol and flags.
    for (size_t i = 0; i + 8 <= tailSize; i += 8) {
        const uint8_t* p = tail + i;
        const uint32_t address = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        const uint16_t port = static_cast<uint16_t>(p[4] << 8 | p[5]);
        // The low two bits of byte 6 choose TCP (6) for 0, UDP (17) for 1, and ICMP (1) for 2 or
        // 3.
        const uint8_t protocol = (p[6] & 3) == 0 ? 6 : (p[6] & 3) == 1 ? 17 : 1;
        std::shared_ptr<hxproxy::EndPointAdapter> destination;
        // The flags byte's high bit picks an IPv6 destination whose first four bytes are the
        // address bytes and whose rest is zero; otherwise the destination is IPv4.
        if (p[7] & 0x80) {
            boost::asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), p, 4);
            destination = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::address_v6(bytes), port,
                                                                     protocol, "tunnel", false, false);
        } else {
            destination = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::address_v4(address),
                                                                     port, protocol, "tunnel", false, false);
        }
        auto source = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::address_v4(address ^ 0xff),
                                                                 static_cast<uint16_t>(port ^ 0x5a5a),
                                                                 protocol, "tunnel", false, false);
        // Bit 0 of the flags decides whether a source endpoint or null is passed.
        auto matcher = manager.match(destination, (p[7] & 1) ? source : nullptr);
        if (!matcher) continue;
        // There are 1 to 16 rounds, from the flags' low nibble plus one. Each round advances the
        // clock by byte 6's high nibble and then feeds both directions, with volumes address+k and
        // port<<k.
        for (uint32_t k = 0; k < (p[7] & 0x0f) + 1u; ++k) {
            g_seconds += p[6] >> 4;
            matcher->matchUpload(destination, address + k);
            matcher->matchDownload(destination, static_cast<uint32_t>(port) << k);
        }
    }
    manager.stop();
    return 0;
}
