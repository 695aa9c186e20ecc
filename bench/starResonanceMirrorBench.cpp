// The damage-meter mirror on the engine's side: sendMsg of one 1400-byte game
// packet into a flow connected to a loopback reader, and into a flow whose
// reader stopped (its queue full, so packets are dropped before any copy),
// and the two-step copy and send of the session's upload path, against a
// memcpy of the packet.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/support/ratioReporter.h"
#include "engine/common/bufferManager.h"
#include "engine/config/game/star_resonance/star_resonance_flow_vo.h"
#include "engine/config/game/star_resonance/star_resonance_vo.h"

namespace {

using boost::asio::ip::tcp;
using hxproxy::StarResonanceFlowVO;
using hxproxy::StarResonanceVo;

constexpr size_t kPacket = 1400;

// Accepts one connection on loopback and reads it to the end, or holds it
// unread.
class Reader {
public:
    explicit Reader(bool read) : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        m_thread = std::thread([this, read] {
            boost::system::error_code error;
            m_acceptor.accept(m_socket, error);
            if (error || !read) return;
            std::vector<char> data(1 << 16);
            while (!error) m_socket.read_some(boost::asio::buffer(data), error);
        });
    }
    ~Reader() {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_thread.join();
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    tcp::socket m_socket{m_io};
    std::thread m_thread;
};

struct Mirror {
    explicit Mirror(bool read) : reader(read) {
        const std::string text =
            R"({"customProfile":{"hxproxy_game_config":{"starResonance":{"localServer":"127.0.0.1","localPort":)" +
            std::to_string(reader.port()) + R"(,"gamePorts":["7000"]}}}})";
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        module.parse(doc);
        flow = module.isTargetPort(7000);
        while (flow && !flow->isConnected()) std::this_thread::yield();
    }
    ~Mirror() {
        if (flow) flow->deinitial();
        module.clean();
    }
    Reader reader;
    StarResonanceVo module;
    std::shared_ptr<StarResonanceFlowVO> flow;
};

hxproxy::BufferPtr gamePacket() {
    hxproxy::BufferPtr packet = hxproxy::newBuffer(kPacket);
    std::vector<uint8_t> bytes(kPacket, 0x5a);
    packet->write(bytes.data(), bytes.size());
    return packet;
}

void BM_SendMsg_Reader(benchmark::State& state) {
    Mirror mirror(true);
    auto packet = gamePacket();
    const uint64_t droppedBefore = mirror.flow->droppedPackets();
    for (auto _ : state) mirror.flow->sendMsg(packet);
    state.counters["dropped"] =
        benchmark::Counter(static_cast<double>(mirror.flow->droppedPackets() - droppedBefore) /
                           static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SendMsg_Reader);

// The session's upload path: the copy before the output's send, then the
// part it took.
void BM_CopyThenSendCopy_Reader(benchmark::State& state) {
    Mirror mirror(true);
    auto packet = gamePacket();
    for (auto _ : state) mirror.flow->sendCopy(mirror.flow->copyForMirror(packet), kPacket);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_CopyThenSendCopy_Reader);

void BM_SendMsg_StoppedReader(benchmark::State& state) {
    Mirror mirror(false);
    auto packet = gamePacket();
    for (auto _ : state) mirror.flow->sendMsg(packet);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_SendMsg_StoppedReader);

void BM_Baseline_Memcpy(benchmark::State& state) {
    auto packet = gamePacket();
    std::vector<uint8_t> copy(kPacket);
    for (auto _ : state) {
        std::memcpy(copy.data(), packet->c_data(), kPacket);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_Baseline_Memcpy);

}  // namespace

int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\ntime per %zu-byte packet on the engine's thread and ratio to a memcpy of it:\n",
                    kPacket);
        reporter.ratio("BM_SendMsg_Reader", "BM_Baseline_Memcpy");
        reporter.ratio("BM_CopyThenSendCopy_Reader", "BM_Baseline_Memcpy");
        reporter.ratio("BM_SendMsg_StoppedReader", "BM_Baseline_Memcpy");
    });
}
