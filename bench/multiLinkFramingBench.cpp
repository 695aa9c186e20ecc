// The multi-link tunnel's per-datagram work without sockets: framing a
// datagram for two links (whole, and cut into fragments), and taking a frame
// from a link through the header check, de-duplication and delivery into
// the session, with the heap allocations of each (none expected). The
// baseline copies the datagram once, as the least a link that keeps the
// frame must do.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/allocationCounter.h"
#include "bench/support/ratioReporter.h"
#include "engine/common/bufferManager.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/multiLinkSocketBase.h"
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/session.h"

namespace {

namespace asio = boost::asio;
using hxproxy::BufferPtr;

// A link that only counts what it is handed.
class CountingLink final : public hxproxy::MultiLinkSocketBase {
public:
    // Nothing is set up: LinkedTunnel attaches the link directly, never through init.
    void init(asio::io_context&, const std::shared_ptr<hxproxy::EndPointAdapter>&, ReceiveCallback,
              LinkErrorCallback, bool) override {}
    void close() override {}
    void cancel() override {}
    // Counts the bytes of each frame and reports it sent whole.
    size_t send(const BufferPtr& frame) override {
        bytes += frame->size();
        return frame->size();
    }
    size_t sendConnectMsg(const BufferPtr&) override { return 0; }
    bool checkConnect() override { return true; }
    int32_t getNativeHandle() override { return 9; }
    std::string getRemoteAddress() override { return {}; }
    void disable() override {}
    void enable() override {}
    bool isDisabled() override { return false; }
    size_t bytes = 0;
};

class CountingInput final : public hxproxy::InputTransportBase {
public:
    CountingInput() : InputTransportBase("tunnel") {}
    // Adds up the payload bytes the session delivers; BM_receiveOnce checks the total against
    // iterations times payload.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        bytes += buffer->size();
        return buffer->size();
    }
    size_t uploadTcpMessage(const BufferPtr&) override { return 0; }
    void shutdown() override { markClosed(); }
    std::string getName() override { return "bench"; }
    size_t bytes = 0;
};

class LinkedTunnel : public hxproxy::MultiLinkTunnelUdp {
public:
    using MultiLinkTunnelUdp::MultiLinkTunnelUdp;
    // Puts a link straight into the tunnel's link container with no connect step; each make_shared
    // gives a distinct link, so two calls give two links.
    void addLink(std::shared_ptr<hxproxy::MultiLinkSocketBase> link) { m_links.insert(std::move(link)); }
};

struct Flow {
    Flow() {
        // Function-local static: the log level is set once per process, however many Flows are
        // built.
        static const bool quiet = [] {
            hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(
                hxproxy::NuvixLog::parseLevel("ERROR"));
            return true;
        }();
        (void)quiet;
        tunnel->addLink(std::make_shared<CountingLink>());
        tunnel->addLink(std::make_shared<CountingLink>());
        input->setSession(session);
        tunnel->setSession(session);
    }
    // Closes the tunnel and releases the session so each benchmark's flow is torn down before the
    // next is built.
    ~Flow() {
        tunnel->close();
        session->release();
    }
    // Members are built in declaration order: remote before the tunnel built from it, and input
    // and tunnel before the session that takes them.
    boost::shared_ptr<asio::io_context> io = boost::make_shared<asio::io_context>();
    hxproxy::EndPointAdapter remote{
        asio::ip::make_address_v4("198.51.100.7"), 7000, 17, "tunnel", false, false};
    std::shared_ptr<CountingInput> input = std::make_shared<CountingInput>();
    std::shared_ptr<LinkedTunnel> tunnel = std::make_shared<LinkedTunnel>(remote, 1400);
    std::shared_ptr<hxproxy::Session> session = std::make_shared<hxproxy::Session>(io, input, tunnel);
};

// A buffer of size bytes, all 0x5A.
BufferPtr datagram(size_t size) {
    BufferPtr buffer = hxproxy::newBuffer(uint32_t(size));
    std::vector<uint8_t> bytes(size, 0x5A);
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

void BM_sendOnTwoLinks(benchmark::State& state) {
    Flow flow;
    const BufferPtr buffer = datagram(size_t(state.range(0)));
    const auto destination = std::make_shared<hxproxy::EndPointAdapter>(flow.remote);
    // Whatever the tunnel makes on its first send is left out, because allocations are counted
    // from after this untimed call.
    flow.tunnel->send(buffer, destination);  // the fragment buffer, once
    const uint64_t before = hxbench::allocationCount();
    // Sizes 200 and 1200 are below the 1400 the tunnel was built with; 3000 is above it.
    for (auto _ : state) benchmark::DoNotOptimize(flow.tunnel->send(buffer, destination));
    hxbench::countAllocations(state, before);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_receiveOnce(benchmark::State& state) {
    Flow flow;
    const size_t payload = size_t(state.range(0));
    // A whole datagram as the relay sends it, source 198.51.100.7:7000.
    std::vector<uint8_t> frame = {0xC0, 0, 0, 0, 0, 0x1B, 0x58, 198, 51, 100, 7};
    frame.resize(frame.size() + payload, 0x5A);
    BufferPtr buffer = hxproxy::newFrameBuffer();
    const size_t headroom = buffer->offset();
    uint32_t seq = 0;
    const uint64_t before = hxbench::allocationCount();
    for (auto _ : state) {
        // One buffer serves every iteration: its offset is reset to the headroom and its size to
        // 0, so no frame allocates.
        buffer->set_offset(headroom);
        buffer->set_size(0);
        buffer->write(frame.data(), 5);
        // Bytes 1 to 4 take the sequence number, most significant first, so every frame is new to
        // de-duplication: seq 258 writes 0, 0, 1, 2.
        buffer->data()[1] = uint8_t(seq >> 24);
        buffer->data()[2] = uint8_t(seq >> 16);
        buffer->data()[3] = uint8_t(seq >> 8);
        buffer->data()[4] = uint8_t(seq);
        // The rest of the frame, after its first five bytes, follows the sequence number
        // unchanged.
        buffer->write(frame.data() + 5, frame.size() - 5);
        ++seq;
        flow.tunnel->onLinkReceive(buffer);
    }
    hxbench::countAllocations(state, before);
    // Every frame must have reached the input; a dropped one marks the run as failed.
    if (flow.input->bytes != state.iterations() * payload) state.SkipWithError("not every frame delivered");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Baseline: one copy of the datagram.
void BM_copyBaseline(benchmark::State& state) {
    const BufferPtr from = datagram(size_t(state.range(0)));
    BufferPtr to = hxproxy::newFrameBuffer();
    const size_t headroom = to->offset();
    // Same reset-and-write as the receive loop, so the baseline is one copy into a reused buffer.
    for (auto _ : state) {
        to->set_offset(headroom);
        to->set_size(0);
        to->write(from->c_data(), from->size());
        benchmark::DoNotOptimize(to->data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

// The baseline runs only at 200 and 1200, so 3000 gets no ratio and is reported as a time alone.
BENCHMARK(BM_sendOnTwoLinks)->Arg(200)->Arg(1200)->Arg(3000);
BENCHMARK(BM_receiveOnce)->Arg(200)->Arg(1200);
BENCHMARK(BM_copyBaseline)->Arg(200)->Arg(1200);

int main(int argc, char** argv) {
    // After the runs, the callback prints each send and receive time as a ratio to the copy of the
    // same size.
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per datagram and ratio to one copy of it (lower is better):\n");
        for (const char* size : {"200", "1200"}) {
            reporter.ratio(std::string("BM_sendOnTwoLinks/") + size, std::string("BM_copyBaseline/") + size);
            reporter.ratio(std::string("BM_receiveOnce/") + size, std::string("BM_copyBaseline/") + size);
        }
        reporter.time("BM_sendOnTwoLinks/3000");
    });
}
