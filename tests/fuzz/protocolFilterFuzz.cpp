// Arbitrary bytes as a flow's first payload for the BitTorrent ruler, and as
// a configuration text and an operations message for the protocol filter,
// which is then asked the way flows ask it.
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/common/buffer.h"
#include "engine/protocol/btRuler.h"
#include "engine/protocol/protocolFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto io = boost::make_shared<boost::asio::io_context>();
    static hxproxy::BTRuler ruler;
    auto payload = hxproxy::BufferAllocated::create(size, 0);
    payload->write(data, size);
    for (uint32_t protocol : {1u, 6u, 17u}) ruler.match(payload, protocol);

    auto* filter = hxproxy::ProtocolFilter::instance();
    std::string text(reinterpret_cast<const char*>(data), size);
    filter->initial(3, text, io);
    filter->setDelayCamouflage(3, text);
    filter->setRulersCallback([](hxproxy::BufferPtr) {});
    std::string name = filter->match(payload, 17);
    filter->getAction(name);
    uint32_t value = 0;
    for (uint8_t protocol : {1, 6, 17}) filter->matchPacket(3, protocol, 0x0A000001, value);
    filter->matchBuffer(3, payload);
    filter->getDomainDelay(3, "a.example");
    filter->addIpDelay(3, "10.0.0.1", {40, 0});
    filter->clear();
    return 0;
}
