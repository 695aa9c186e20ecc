// The established path of one UDP flow of the stack: a tun datagram through
// lwIP, the flow's input and its session to the output, and a reply from the
// output back through lwIP to the device; time and engine heap allocations
// per datagram against a plain copy of the same bytes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "bench/support/allocationCounter.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"
#include "tests/unit/engine/lwip/lwipTestStack.h"

namespace {

// Takes every datagram and keeps nothing.
class SinkOutput : public hxproxy::OutputTransportBase {
public:
    // The output key comes from the remote's endpoint type; the reply loop hands the same key back
    // to sendToInput through getOutputKey().
    explicit SinkOutput(const hxproxy::EndPointAdapter& remote) : OutputTransportBase(remote) {
        setOutputKey(remote.getEndPointType());
    }
    // Each datagram the session forwards lands here: it is counted and reported as sent whole, so
    // the upstream check expects kDatagrams plus the one that made the flow.
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
        ++datagrams;
        return buffer->size();
    }
    // The remaining overrides do nothing or return fixed values; the bench drives only this
    // output's send path and the session's reply path.
    size_t recv(const hxproxy::BufferPtr&) override { return 0; }
    void asyncSend(hxproxy::BufferPtr, IoHandler) override {}
    void asyncRecv(hxproxy::BufferPtr, IoHandler) override {}
    void asyncReadMessage(hxproxy::BufferPtr) override {}
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override {}
    void close() override {}
    int getNativeHandle() override { return -1; }
    std::string toString() override { return "sink"; }
    hxproxy::EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }
    size_t datagrams = 0;
};

// Stands in for the engine's intermediary: onTunMessage counts what lwIP hands back for the
// device, and onDataMessage supplies the output of a new flow.
class Hub : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override { ++packets; }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter remote,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        // Each new flow replaces the stored output; only one flow is made, so output is that
        // flow's sink, or null if no flow was made.
        output = std::make_shared<SinkOutput>(remote);
        return output;
    }
    size_t packets = 0;
    std::shared_ptr<SinkOutput> output;
};

// Mean nanoseconds per item since t0; for example 0.02 s over 200000 datagrams gives 100 ns. n
// must not be zero.
double nanosSince(std::chrono::steady_clock::time_point t0, size_t n) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           static_cast<double>(n);
}

}  // namespace

int main() {
    using namespace hxtest::lwip;
    constexpr size_t kDatagrams = 200000;
    constexpr size_t kPayload = 1200;
    hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(hxproxy::NuvixLog::parseLevel("ERROR"));
    // Every timed read carries these same bytes with the same addresses and ports, so each falls
    // into the one flow made by the first datagram.
    const Bytes packet = udp("10.10.10.9", 5353, "198.51.100.7", 3074, std::string(kPayload, 'd'));

    auto io = boost::make_shared<boost::asio::io_context>();
    auto hub = std::make_shared<Hub>();
    // TCP stays in lwIP: without a tun device there is no address for the
    // tun redirect's listener.
    hxproxy::ClientConfigure::instance()->m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";
    auto manager = std::make_shared<hxproxy::LwipManager>(io);
    // The hub must be set before the first datagram, which asks it for the flow's output.
    manager->setIntermediary(hub);
    manager->initial(1);

    // Copies the bytes into a new engine buffer sized exactly to them.
    auto bufferOf = [&](const Bytes& bytes) {
        hxproxy::BufferPtr b = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
        b->write(bytes.data(), bytes.size());
        return b;
    };
    // The first datagram makes the flow.
    manager->recvFromTun(bufferOf(packet));
    if (!hub->output) {
        std::printf("bench_lwipUdpSession: no flow was made\n");
        return 1;
    }
    // A ring of device reads, handed over by reference: the manager copies
    // each into lwIP and lets go of it, as it does a device read.
    std::vector<hxproxy::BufferPtr> packets;
    // The timed loop cycles through these 64 buffers with i % 64, so no buffer is made inside it.
    for (size_t i = 0; i < 64; ++i) packets.push_back(bufferOf(packet));

    size_t before = hxbench::allocationCount();
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kDatagrams; ++i) manager->recvFromTun(packets[i % packets.size()]);
    const double upNs = nanosSince(t0, kDatagrams);
    // Allocations seen during the loop, averaged per datagram; 0.50 would mean one allocation for
    // every second datagram.
    const double upAllocations = static_cast<double>(hxbench::allocationCount() - before) / kDatagrams;
    // One more than kDatagrams, because the flow-making datagram also reached the sink.
    const bool upIntact = hub->output->datagrams == kDatagrams + 1;

    // The session is held so replies can be fed straight into it; it is dropped before deInitial
    // tears the manager down.
    auto session = hub->output->lockSession();
    hxproxy::BufferPtr reply = hxproxy::newBuffer(kPayload);
    // The reply carries the kPayload bytes that follow the packet's first 28 bytes, and the same
    // buffer is handed to every send.
    reply->write(packet.data() + 28, kPayload);
    const size_t packetsBefore = hub->packets;
    before = hxbench::allocationCount();
    t0 = std::chrono::steady_clock::now();
    // Each reply enters the session's input side under the sink's output key and, through lwIP,
    // comes out as a tun message counted by the hub.
    for (size_t i = 0; i < kDatagrams; ++i) session->sendToInput(reply, nullptr, hub->output->getOutputKey());
    const double downNs = nanosSince(t0, kDatagrams);
    const double downAllocations = static_cast<double>(hxbench::allocationCount() - before) / kDatagrams;
    const bool downIntact = hub->packets - packetsBefore == kDatagrams;
    session.reset();
    manager->deInitial();

    std::vector<uint8_t> target(packet.size());
    // The byte flipped per iteration and the read into a volatile keep the compiler from dropping
    // the copies.
    volatile uint8_t sink = 0;
    t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kDatagrams; ++i) {
        std::memcpy(target.data(), packet.data(), packet.size());
        target[i % target.size()] ^= 1;
        sink = sink + target[0];
    }
    const double copyNs = nanosSince(t0, kDatagrams);

    std::printf("%zu-byte datagrams of an established UDP flow vs a plain copy\n", kPayload);
    std::printf("%-28s %10.1f ns/datagram  (%.2f engine heap allocations/datagram)\n",
                "tun -> lwIP -> output", upNs, upAllocations);
    std::printf("%-28s %10.1f ns/datagram  (%.2f engine heap allocations/datagram)\n",
                "output -> lwIP -> tun", downNs, downAllocations);
    std::printf("%-28s %10.1f ns/datagram\n", "plain copy (baseline)", copyNs);
    // Both ratios fall to 0 if the copy took no measurable time.
    std::printf("%-28s %10.1fx up, %.1fx down\n", "ratio", copyNs > 0 ? upNs / copyNs : 0.0,
                copyNs > 0 ? downNs / copyNs : 0.0);
    // Exit status 0 only when both directions counted every datagram.
    return upIntact && downIntact ? 0 : 1;
}
