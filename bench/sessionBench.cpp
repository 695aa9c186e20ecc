// Per-buffer cost of the session between its transports: a datagram from the
// program through sendUdpToOutput to a keyed output and its reply back
// through sendToInput, and a stream buffer each way, against calling the
// output's and the input's send directly. Transports here do nothing, so
// the difference is the session's own work. Each figure is ns per round
// trip, with heap allocations per round trip counted beside it.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/support/allocationCounter.h"
#include "bench/support/ratioReporter.h"
#include "engine/common/bufferManager.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

// Every heap allocation of the process is counted, so a figure can show
// whether the path allocates per buffer.
namespace {

using hxproxy::BufferPtr;
using hxproxy::EndPointAdapter;
using hxproxy::Session;

// Input transport whose send only touches the buffer's data and reports its whole size; its two
// upload calls hand the buffer to the session it holds and return 0 when lockSession yields
// nothing.
class NullInput : public hxproxy::InputTransportBase {
public:
    // The stream benchmark passes this same string as its key to sendToInput.
    NullInput() : InputTransportBase("tunnel") {}
    size_t send(const BufferPtr& buffer, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        // DoNotOptimize on the data pointer keeps the call from being optimised away, so the
        // baselines still pay one real virtual call per buffer.
        benchmark::DoNotOptimize(buffer->c_data());
        return buffer->size();
    }
    // Stream reads go to sendToOutput with an empty remote; datagrams below carry the sender's
    // remote.
    size_t uploadTcpMessage(const BufferPtr& buffer) override {
        auto session = lockSession();
        return session ? session->sendToOutput(buffer, {}) : 0;
    }
    size_t uploadUdpMessage(const BufferPtr& buffer,
                            const std::shared_ptr<EndPointAdapter>& remote) override {
        auto session = lockSession();
        return session ? session->sendToOutput(buffer, remote) : 0;
    }
    void shutdown() override { markClosed(); }
    std::string getName() override { return {}; }
};

// Output transport that takes its output key from the remote's endpoint type at construction;
// every operation other than send is a no-op or a fixed value, so nothing outside the session
// costs time.
class NullOutput : public hxproxy::OutputTransportBase {
public:
    explicit NullOutput(const EndPointAdapter& remote) : OutputTransportBase(remote) {
        setOutputKey(remote.getEndPointType());
    }
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>&) override {
        benchmark::DoNotOptimize(buffer->c_data());
        return buffer->size();
    }
    size_t recv(const BufferPtr&) override { return 0; }
    void asyncSend(BufferPtr, IoHandler) override {}
    void asyncRecv(BufferPtr, IoHandler) override {}
    void asyncReadMessage(BufferPtr) override {}
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override {}
    void close() override {}
    int getNativeHandle() override { return -1; }
    std::string toString() override { return "null"; }
    // Returns the endpoint kept by the base class from the constructor's argument.
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }
};

EndPointAdapter endpoint(const char* address, uint16_t port, uint8_t protocol, const char* tag) {
    return EndPointAdapter(boost::asio::ip::make_address_v4(address), port, protocol, tag, false, false);
}

// Only the size is set to 1200 and no bytes are written, since neither transport reads the
// contents; the stream benchmarks use it too.
BufferPtr datagram() {
    BufferPtr buffer = hxproxy::newFrameBuffer();
    buffer->set_size(1200);
    return buffer;
}

// A game flow as the stack's manager sets it up: routing, output creation
// and the NAT hand-over installed; the reply's path has been learned, so
// each datagram goes to the keyed "local" output.
struct DatagramFlow {
    // The order matters: both transports get the session before any buffer moves, and all
    // callbacks are installed before the one warm-up datagram and reply below.
    DatagramFlow()
        : io(boost::make_shared<boost::asio::io_context>()),
          input(std::make_shared<NullInput>()),
          output(std::make_shared<NullOutput>(endpoint("198.51.100.7", 4000, 17, "tunnel"))),
          session(std::make_shared<Session>(io, input, output)),
          remote(std::make_shared<EndPointAdapter>(endpoint("203.0.113.5", 3478, 17, "tunnel"))),
          peer(remote->toSockaddrUnion()) {
        input->setSession(session);
        output->setSession(session);
        // Stores each created output in keyed so the baseline can call that same object directly;
        // the lambda captures this, so the flow must stay where it was built while the session
        // holds the callback.
        session->setCreateOutputCallback([this](const Session::EndPointPtr& to) {
            keyed = std::make_shared<NullOutput>(*to);
            return std::shared_ptr<hxproxy::OutputTransportBase>(keyed);
        });
        // Answers "local" for every query, the same key the reply passes to sendToInput.
        session->setDivertQueryCallback([](const Session::EndPointPtr&, const Session::EndPointPtr&,
                                           uint32_t) { return std::string("local"); });
        session->setUpdateSessionCallback(
            [](const Session::EndPointPtr&, const std::shared_ptr<Session>&) { return false; });
        // One round trip before timing, so whatever the session sets up on a first datagram
        // happens here and not in the loop; the baseline reads keyed only after this pass.
        BufferPtr buffer = datagram();
        session->sendUdpToOutput(buffer, remote);
        session->sendToInput(buffer, peer, "local");
    }

    boost::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<NullInput> input;
    std::shared_ptr<NullOutput> output;
    // Empty until the create-output callback runs.
    std::shared_ptr<NullOutput> keyed;
    std::shared_ptr<Session> session;
    std::shared_ptr<EndPointAdapter> remote;
    // The remote in sockaddr form, given to sendToInput as the reply's peer.
    std::shared_ptr<hxproxy::sockaddr_union> peer;
};

using hxbench::allocationCount;
using hxbench::countAllocations;

// The buffer is built once and reused, so every allocation counted inside the loop belongs to the
// session's path.
void BM_Session_DatagramToKeyedOutputAndBack(benchmark::State& state) {
    DatagramFlow flow;
    BufferPtr buffer = datagram();
    const uint64_t before = allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(flow.session->sendUdpToOutput(buffer, flow.remote));
        benchmark::DoNotOptimize(flow.session->sendToInput(buffer, flow.peer, "local"));
    }
    countAllocations(state, before);
}
BENCHMARK(BM_Session_DatagramToKeyedOutputAndBack);

// Calls the transports the datagram flow uses through base-class pointers, so each call still goes
// through virtual dispatch, just without the session between.
void BM_Baseline_DatagramDirect(benchmark::State& state) {
    DatagramFlow flow;
    hxproxy::OutputTransportBase* output = flow.keyed.get();
    hxproxy::InputTransportBase* input = flow.input.get();
    BufferPtr buffer = datagram();
    const uint64_t before = allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(output->send(buffer, flow.remote));
        benchmark::DoNotOptimize(input->send(buffer, flow.peer));
    }
    countAllocations(state, before);
}
BENCHMARK(BM_Baseline_DatagramDirect);

// A stream flow: the input hands each read to the output, the output each
// read to the input.
struct StreamFlow {
    StreamFlow()
        : io(boost::make_shared<boost::asio::io_context>()),
          input(std::make_shared<NullInput>()),
          output(std::make_shared<NullOutput>(endpoint("198.51.100.7", 443, 6, "tunnel"))),
          session(std::make_shared<Session>(io, input, output)) {
        input->setSession(session);
        output->setSession(session);
    }
    boost::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<NullInput> input;
    std::shared_ptr<NullOutput> output;
    std::shared_ptr<Session> session;
};

void BM_Session_StreamBufferEachWay(benchmark::State& state) {
    StreamFlow flow;
    BufferPtr buffer = datagram();
    // Built once outside the loop so its construction is not counted per round trip.
    const std::string key = "tunnel";
    const uint64_t before = allocationCount();
    for (auto _ : state) {
        // Goes through lockSession and sendToOutput, as a read from the input would.
        benchmark::DoNotOptimize(flow.input->uploadTcpMessage(buffer));
        benchmark::DoNotOptimize(flow.session->sendToInput(buffer, {}, key));
    }
    countAllocations(state, before);
}
BENCHMARK(BM_Session_StreamBufferEachWay);

void BM_Baseline_StreamDirect(benchmark::State& state) {
    StreamFlow flow;
    hxproxy::OutputTransportBase* output = flow.output.get();
    hxproxy::InputTransportBase* input = flow.input.get();
    BufferPtr buffer = datagram();
    const uint64_t before = allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(output->send(buffer, {}));
        benchmark::DoNotOptimize(input->send(buffer, {}));
    }
    countAllocations(state, before);
}
BENCHMARK(BM_Baseline_StreamDirect);

}  // namespace

// Ratios are printed after all benchmarks ran; a pair filtered out on the command line prints
// nothing.
int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns and heap allocations per round trip, ratio to calling the transports directly:\n");
        reporter.ratio("BM_Session_DatagramToKeyedOutputAndBack", "BM_Baseline_DatagramDirect");
        reporter.ratio("BM_Session_StreamBufferEachWay", "BM_Baseline_StreamDirect");
    });
}
