// Arbitrary rule arrays and packets through the camouflage ruler (its rules,
// whole IPv4 packets, addresses, domains and host rules) and arbitrary ICMP
// messages through the locally answered echo.
#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/common/json_util.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/protocol/delayCamouflageRuler.h"
#include "engine/lwip/icmpDelay.h"
#include "engine/protocol/protocolFilter.h"

namespace {

// Passed both to the filter configuration and to the destination's game id, so the two name the
// same game.
constexpr uint32_t kGame = 5;

// Each call makes a new buffer sized exactly to the bytes, so matchBuffer and the echo send each
// get their own copy of the packet.
hxproxy::BufferPtr bufferOf(const uint8_t* data, size_t size) {
    auto buffer = hxproxy::BufferAllocated::create(size, 0);
    buffer->write(data, size);
    return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto io = boost::make_shared<boost::asio::io_context>();
    if (size == 0) return 0;
    // The first byte splits the input into a rule array and a packet.
    const size_t split = 1 + (size - 1) * data[0] / 255;
    // split runs from 1 to size: with size 11, a first byte of 0 gives split 1 (no rules, a
    // 10-byte packet), and 255 gives split 11 (10 bytes of rules, an empty packet).
    const std::string rules(reinterpret_cast<const char*>(data + 1), split - 1);
    const uint8_t* packet = data + split;
    const size_t packetSize = size - split;

    auto ruler = std::make_shared<hxproxy::DelayCamouflageRuler>(io);
    rapidjson::Document fixed;
    // The fixed rules are loaded first, so there is always a rule set; the input's rules go on top
    // only when they parse.
    fixed.Parse(R"([{"delay":"1-5","ip":["0.0.0.0/0"]},{"delay":"7","domain":["a.example"]}])");
    ruler->initial(fixed);
    rapidjson::Document doc;
    if (hxproxy::json::parse(doc, rules)) ruler->initial(doc);

    ruler->matchBuffer(bufferOf(packet, packetSize));
    uint32_t delay = 0;
    uint32_t address = 0;
    // Up to four leading packet bytes, big-endian: a packet starting 0A 01 with nothing more gives
    // 0x0A01.
    for (size_t i = 0; i < 4 && i < packetSize; ++i) address = address << 8 | packet[i];
    ruler->matchAddress(address, delay);
    ruler->getDomainDelay(rules);
    // The rule text itself serves as the key for a new IP delay, then the same address is matched
    // again.
    ruler->addIpDelay(rules, {static_cast<int32_t>(address), static_cast<int32_t>(delay)});
    ruler->matchAddress(address, delay);

    auto* filter = hxproxy::ProtocolFilter::instance();
    // The input is spliced into the configuration only when it parsed as an array; otherwise "[]"
    // is used, so the surrounding text stays valid JSON.
    filter->initial(kGame,
                    R"({"divert":{"protocol":{"icmp":[{"rulerName":"delayCamouflage","rulers":)" +
                        (doc.IsArray() ? rules : std::string("[]")) + "}]}}}",
                    io);
    auto destination = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::address_v4(address), 0, 1,
                                                                  "tunnel", false, false);
    destination->setGameId(kGame);
    auto output = std::make_shared<hxproxy::IcmpDelay>(io, destination, destination);
    output->send(bufferOf(packet, packetSize), nullptr);
    // The filter comes from instance() rather than being built for each input; clear() ends this
    // input's configuration.
    output->close();
    filter->clear();
    return 0;
}
