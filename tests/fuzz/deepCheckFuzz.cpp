// Arbitrary deep-check settings and activation texts. The input is split at
// NUL bytes: the first piece is a "deepCheck" outbound's setting (a dynamic
// one when it carries "dynamicActive"), the others are activations. The
// setting runs both as a deep-check dispatcher of its own and inside a
// game's dispatcher, where the activations are handed on by flows; every
// build then checks a fixed set of datagrams.
#include <rapidjson/document.h>

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/dispatcher/deepCheckDispatcher.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/flow/endPointAdapter.h"

namespace {

using namespace dispatcher;

// At most this many activations are used. With the setting, the loop below keeps at most five
// pieces, and any bytes after the fifth piece's NUL are ignored.
constexpr size_t kMaxActivations = 4;

// The buffer's capacity is 16 bytes larger than its content.
hxproxy::BufferPtr bufferOf(const std::string& bytes) {
    auto buffer = hxproxy::BufferAllocated::create(bytes.size() + 16, 0);
    buffer->write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return buffer;
}

// Builds a UDP endpoint (protocol 17) tagged "tunnel". The IPv4 or IPv6 form is chosen from the
// parsed address.
std::shared_ptr<hxproxy::EndPointAdapter> endpointOf(const std::string& address, uint16_t port) {
    const auto ip = boost::asio::ip::make_address(address);
    if (ip.is_v4())
        return std::make_shared<hxproxy::EndPointAdapter>(ip.to_v4(), port, 17, "tunnel", false, false);
    return std::make_shared<hxproxy::EndPointAdapter>(ip.to_v6(), port, 17, "tunnel", false, false);
}

// Six fixed datagrams: an empty one, one byte 0x29, ten bytes 0xcd, two 18-byte ones that differ
// only in their last byte (0 and 1), and 1400 bytes of 0xee.
std::vector<hxproxy::BufferPtr> datagrams() {
    std::string cod(18, '\x01');
    cod[17] = 0;
    std::string codOne = cod;
    codOne[17] = 1;
    return {bufferOf(""),  bufferOf("\x29"), bufferOf(std::string(10, '\xcd')),
            bufferOf(cod), bufferOf(codOne), bufferOf(std::string(1400, '\xee'))};
}

// Sends each of the six packets from each of the three addresses, 18 dispatches in all, each with
// a new routing number. A resulting packet longer than 1500 bytes traps.
void checkDatagrams(Dispatcher& d) {
    // Built once and shared by every run.
    static const std::vector<hxproxy::BufferPtr> packets = datagrams();
    static const char* const addresses[] = {"203.0.113.50", "10.0.0.1", "2001:db8::5"};
    uint32_t number = 0;
    for (const char* address : addresses) {
        for (const auto& packet : packets) {
            auto routing = CreateRoutingContext(endpointOf(address, 3074), "host.example", packet, ++number);
            auto outbound = std::make_shared<OutboundContext>(packet);
            d.Dispatch(routing, outbound);
            if (outbound->packet && outbound->packet->size() > 1500) __builtin_trap();
        }
    }
}

// A game whose UDP flows to port 3074 take the deep-check outbound built
// from the setting.
rapidjson::Document divertWith(const rapidjson::Value& setting) {
    // Both rules match destination port 3074. The deep-check outbound "dc" is listed first, and
    // "out" is the plain tunnel outbound.
    rapidjson::Document divert;
    divert.Parse(
        R"({"defaultRoutingHandler":"tunnel","defaultDnsHandler":"local","defaultDomainHandler":"local",
        "dispatcher":{"outbounds":[{"tag":"dc","handler":"deepCheck"},{"tag":"out","handler":"tunnel"}],
        "routing":{"rules":[{"outboundTag":"dc","dport":"3074"},{"outboundTag":"out","dport":"3074"}]}}})");
    auto& allocator = divert.GetAllocator();
    rapidjson::Value& outbound = divert["dispatcher"]["outbounds"][0];
    // The setting is deep-copied into the "dc" outbound with the divert document's allocator, so
    // the divert does not depend on the setting document.
    outbound.AddMember("dynamicSetting", rapidjson::Value(setting, allocator), allocator);
    return divert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> pieces;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (pieces.size() <= kMaxActivations) {
        const size_t end = input.find('\0');
        pieces.emplace_back(input.substr(0, end));
        // With no NUL left, the last piece is the rest of the input.
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    rapidjson::Document setting;
    setting.Parse(pieces[0].data(), pieces[0].size());
    // Inputs whose setting is not valid JSON are dropped before any dispatcher is built.
    if (setting.HasParseError()) return 0;

    // The setting first runs as a dispatcher of its own, checked once before any activation is
    // applied.
    auto own = std::make_shared<DeepCheckDispatcher>(setting);
    checkDatagrams(*own);
    (void)own->isAvailable();

    const rapidjson::Document divert = divertWith(setting);
    auto game = std::make_shared<DefaultDispatcher>(divert, "", "", false, "area");
    for (size_t i = 1; i < pieces.size(); ++i) {
        // Each activation is applied and the datagrams are checked again, so the state left by
        // every activation in turn is exercised.
        own->applyActivation(pieces[i]);
        checkDatagrams(*own);

        game->ActivateDeepCheck(pieces[i]);
        auto destination = endpointOf("198.51.100.1", 3074);
        auto outbound = std::make_shared<OutboundContext>();
        outbound->endpoint = destination;
        // A flow to port 3074 without source or packet must be marked for deep check whatever the
        // setting holds; otherwise the run traps.
        game->Dispatch(CreateRoutingContext(nullptr, destination, nullptr, ""), outbound);
        if (!(outbound->nextStep & OutboundContext::kDeepCheck)) __builtin_trap();
        // The flow's deep-check dispatcher may be absent, so the datagrams are checked only when
        // one was handed on.
        if (outbound->deepCheckDispatcher) checkDatagrams(*outbound->deepCheckDispatcher);
    }
    return 0;
}
