// Cost of one 1400-byte tun packet through the lwIP manager: recvFromTun
// (one copy into a pool pbuf, IPv4 and UDP input) and one interface output
// (lwIP's port-unreachable answer copied into an engine buffer and handed to
// the device side), against a plain copy of the same bytes measured in the
// same run. Engine heap allocations per packet are counted too.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "bench/support/allocationCounter.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/lwip/lwipManager.h"
#include "tests/unit/engine/lwip/lwipTestStack.h"

namespace {

class CountingHub : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr buffer, uint32_t) override {
        ++packets;
        bytes += buffer ? buffer->size() : 0;
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        return {};
    }
    size_t packets = 0;
    size_t bytes = 0;
};

double nanosSince(std::chrono::steady_clock::time_point t0, size_t n) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           static_cast<double>(n);
}

}  // namespace

int main() {
    using namespace hxtest::lwip;
    constexpr size_t kPackets = 200000;
    const Bytes packet = udp("10.10.10.9", 5353, "10.10.10.2", 9, std::string(1400 - 28, 'd'));

    auto io = boost::make_shared<boost::asio::io_context>();
    auto hub = std::make_shared<CountingHub>();
    // TCP stays in lwIP: without a tun device there is no address for the
    // tun redirect's listener.
    hxproxy::ClientConfigure::instance()->m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";
    auto manager = std::make_shared<hxproxy::LwipManager>(io);
    manager->setIntermediary(hub);
    manager->initial(1);

    // Each tun packet arrives in its own buffer, as the device read makes it.
    std::vector<hxproxy::BufferPtr> packets;
    packets.reserve(kPackets);
    for (size_t i = 0; i < kPackets; ++i) {
        hxproxy::BufferPtr b = hxproxy::newBuffer(static_cast<uint32_t>(packet.size()));
        b->write(packet.data(), packet.size());
        packets.push_back(std::move(b));
    }

    const size_t allocationsBefore = hxbench::allocationCount();
    auto t0 = std::chrono::steady_clock::now();
    for (auto& b : packets) manager->recvFromTun(std::move(b));
    const double stackNs = nanosSince(t0, kPackets);
    const double allocations = static_cast<double>(hxbench::allocationCount() - allocationsBefore) / kPackets;
    const bool intact = hub->packets == kPackets;
    manager->deInitial();

    std::vector<uint8_t> target(packet.size());
    volatile uint8_t sink = 0;
    t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kPackets; ++i) {
        std::memcpy(target.data(), packet.data(), packet.size());
        target[i % target.size()] ^= 1;
        sink = sink + target[0];
    }
    const double copyNs = nanosSince(t0, kPackets);

    std::printf("1400-byte tun packet: recvFromTun into lwIP and one interface output vs a plain copy\n");
    std::printf("%-28s %10.1f ns/packet  (%.2f engine heap allocations/packet, %zu outputs)\n",
                "lwIP manager", stackNs, allocations, hub->packets);
    std::printf("%-28s %10.1f ns/packet\n", "plain copy (baseline)", copyNs);
    std::printf("%-28s %10.1fx\n", "ratio", copyNs > 0 ? stackNs / copyNs : 0.0);
    return intact ? 0 : 1;
}
