// Four echoed flows of game-sized messages through the KCP tunnel (a pool of
// two connections, one stream per flow, each flow a multi-link tunnel whose
// path asks for it) against the plain setup: one plain-mode KCP conversation
// per flow over its own UDP socket to the same hx-relay. Both cross the
// seeded lossy forwarder (30 ms round trip +- 5 ms) at 0, 5, 10 and 20 %
// loss, measured in the same run: goodput, p50/p99 message round trip,
// wire bytes per payload byte, and the tunnel/plain ratios. Needs root; the
// namespaces are our own and removed at the end.
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/udptunnel/kcpTunnelMgr.h"
#include "engine/kcp/kcpUdpClient.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/session.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/support/peers/relayProcess.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// The relay listens for tunnel connections on kKcpPort and for plain KCP on kPlainPort. The Echo
// below listens on kEchoPort on the relay's address, and the tunnel flows name it as their
// destination.
constexpr uint16_t kKcpPort = 7400;
constexpr uint16_t kPlainPort = 7401;
constexpr uint16_t kEchoPort = 7300;
// Each setup carries kFlows * kPerFlow = 2400 messages. At kInterval the last batch leaves about
// 5.99 s after the first.
constexpr uint32_t kFlows = 4;
constexpr uint32_t kPerFlow = 600;
constexpr auto kInterval = std::chrono::milliseconds(10);  // 100 messages a second per flow
// Goodput counts only this payload: 4 flows * 100/s * 120 bytes * 8 = 384 kbit/s while sending,
// and less once the drain time is included.
constexpr size_t kPayload = 120;
constexpr uint32_t kMtu = 1400;

// Message: flow (4 bytes), number (4 bytes), filler.
struct Tally {
    // Indexed [flow][n] with n from 1 to kPerFlow, hence kPerFlow + 1 slots. Slot 0 stays unused
    // because measure increments its counter before the first message.
    std::vector<std::vector<Clock::time_point>> sentAt =
        std::vector<std::vector<Clock::time_point>>(kFlows, std::vector<Clock::time_point>(kPerFlow + 1));
    // Marks a message the first time its echo arrives, so a later copy of the same message is
    // neither timed nor counted again.
    std::vector<std::vector<bool>> seen =
        std::vector<std::vector<bool>>(kFlows, std::vector<bool>(kPerFlow + 1));
    // Holds one entry per distinct echoed message. measure stops draining once its size reaches
    // kFlows * kPerFlow.
    std::vector<double> roundTripsMs;
    // Sums bytes both ways: kPayload per message sent plus the size of each first echo. This
    // matches the two-way wire count it is divided into.
    uint64_t payloadBytes = 0;

    // Fills kPayload bytes with 0x5A and writes flow and number in host byte order into the first
    // 8 bytes. It stamps the send time in the same step, so flow and n must index sentAt without
    // overflow.
    hxproxy::BufferPtr message(uint32_t flow, uint32_t n) {
        auto buffer = hxproxy::newBuffer(kPayload);
        uint8_t* p = buffer->write_alloc(kPayload);
        std::memset(p, 0x5A, kPayload);
        std::memcpy(p, &flow, 4);
        std::memcpy(p + 4, &n, 4);
        sentAt[flow][n] = Clock::now();
        payloadBytes += kPayload;
        return buffer;
    }
    // Ignores datagrams shorter than 8 bytes, a flow >= kFlows, number 0, numbers above kPerFlow
    // and repeats. For example, a second echo of flow 2 message 17 returns here without a second
    // sample.
    void received(const uint8_t* p, size_t size) {
        uint32_t flow = 0, n = 0;
        if (size < 8) return;
        std::memcpy(&flow, p, 4);
        std::memcpy(&n, p + 4, 4);
        if (flow >= kFlows || n == 0 || n > kPerFlow || seen[flow][n]) return;
        seen[flow][n] = true;
        payloadBytes += size;
        roundTripsMs.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sentAt[flow][n]).count());
    }
};

// Acts as the session's input side for one tunnel flow: the session hands echoed data to send,
// which feeds the tally. runTunnel polls connected, which onOutputConnected sets, before
// measuring.
class TimingInput : public hxproxy::InputTransportBase {
public:
    explicit TimingInput(Tally& tally) : InputTransportBase("tunnel"), m_tally(tally) {}
    // Reports the whole buffer as taken.
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        m_tally.received(buffer->c_data(), buffer->size());
        return buffer->size();
    }
    // Accepts nothing and reports zero bytes.
    size_t uploadTcpMessage(const hxproxy::BufferPtr&) override { return 0; }
    void shutdown() override { markClosed(); }
    std::string getName() override { return "bench"; }
    void onOutputConnected() override { connected = true; }
    bool connected = false;

private:
    Tally& m_tally;
};

// A UDP echo on the relay's address that sends each datagram back to its sender synchronously and
// then re-arms. Its loop ends at the first receive error, for example when the socket closes on
// reset.
struct Echo {
    Echo(asio::io_context& io, const std::string& address) : socket(io) {
        socket.open(udp::v4());
        socket.bind(udp::endpoint(asio::ip::make_address(address), kEchoPort));
        receive();
    }
    void receive() {
        socket.async_receive_from(asio::buffer(buffer), sender,
                                  [this](const boost::system::error_code& e, size_t n) {
                                      if (e) return;
                                      boost::system::error_code ignored;
                                      // The send result is ignored so that one failed reply does
                                      // not stop the loop.
                                      socket.send_to(asio::buffer(buffer.data(), n), sender, 0, ignored);
                                      receive();
                                  });
    }
    udp::socket socket;
    udp::endpoint sender;
    // Large enough for any UDP datagram.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
};

// A plain-mode KCP client on its own socket, with the read loop its owner runs.
struct PlainFlow : std::enable_shared_from_this<PlainFlow> {
    // The socket is shared because start hands the same pointer to KcpUdpClient::create.
    PlainFlow(asio::io_context& io, Tally& tally) : socket(std::make_shared<udp::socket>(io)), tally(tally) {}
    // connect fixes the peer to the relay's plain port, so async_receive only takes its datagrams.
    // Each decoded message from the client goes straight to the tally.
    void start(const std::string& relay, uint32_t conv) {
        socket->open(udp::v4());
        socket->connect(udp::endpoint(asio::ip::make_address(relay), kPlainPort));
        client = std::make_shared<hxproxy::KcpUdpClient>();
        client->create(conv, 1, socket, kMtu,
                       [this](hxproxy::BufferPtr m) { tally.received(m->c_data(), m->size()); });
        read();
    }
    // The handler keeps self alive until the pending receive completes. A new buffer is made for
    // every datagram because the previous one has been handed to input.
    void read() {
        auto self = shared_from_this();
        buffer = hxproxy::newBuffer(1500);
        socket->async_receive(asio::buffer(buffer->data(), buffer->max_size()),
                              [self](const boost::system::error_code& e, size_t n) {
                                  // The loop ends on a socket error or once close has reset
                                  // client.
                                  if (e || !self->client) return;
                                  self->buffer->set_size(n);
                                  self->client->input(self->buffer);
                                  self->read();
                              });
    }
    // client is reset before the socket closes, so a receive completing afterwards sees no client
    // and stops.
    void close() {
        if (client) client->close();
        client.reset();
        boost::system::error_code ignored;
        socket->close(ignored);
    }
    std::shared_ptr<udp::socket> socket;
    std::shared_ptr<hxproxy::KcpUdpClient> client;
    hxproxy::BufferPtr buffer;
    Tally& tally;
};

// delivered is a fraction from 0 to 1. wirePerPayload is wire bytes per tally payload byte.
struct Result {
    double goodputKbps = 0, p50Ms = 0, p99Ms = 0, wirePerPayload = 0, delivered = 0;
};

// An io_context that ran out of work must be restarted before it runs again. Running in 5 ms
// slices until the wall-clock deadline keeps the loop turning even when no handler is pending.
void runFor(asio::io_context& io, Clock::duration time) {
    const auto until = Clock::now() + time;
    while (Clock::now() < until) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
}

// Bytes both ways on the client namespace's interfaces.
uint64_t wireBytes(const hxtest::NetNamespace& client) {
    const auto links = nlohmann::json::parse(client.exec({"ip", "-s", "-j", "link", "show"}), nullptr, false);
    uint64_t total = 0;
    if (!links.is_array()) return 0;
    for (const auto& link : links) {
        if (link.value("ifname", "") == "lo") continue;
        const auto& stats = link["stats64"];
        total += stats["rx"].value("bytes", uint64_t(0)) + stats["tx"].value("bytes", uint64_t(0));
    }
    return total;
}

// Sends every flow's messages on a shared timer; `send(flow, buffer)` per message.
Result measure(asio::io_context& io, const hxtest::NetNamespace& client, Tally& tally,
               const std::function<void(uint32_t, hxproxy::BufferPtr)>& send) {
    // Taking the counter before sending and again after draining leaves only this measurement's
    // traffic, plus anything else on those interfaces.
    const uint64_t wireBefore = wireBytes(client);
    asio::steady_timer timer(io);
    uint32_t sent = 0;
    const auto start = Clock::now();
    // sent is incremented first, so messages are numbered 1 to kPerFlow. Each timer is set to the
    // absolute time start + kInterval * sent, so late handlers do not push later sends back:
    // message n leaves at start + (n - 1) * 10 ms.
    std::function<void()> tick = [&] {
        ++sent;
        for (uint32_t f = 0; f < kFlows; ++f) send(f, tally.message(f, sent));
        // After the 600th batch no timer is armed, and the loop below exits.
        if (sent == kPerFlow) return;
        timer.expires_at(start + kInterval * sent);
        timer.async_wait([&](const boost::system::error_code& e) {
            if (!e) tick();
        });
    };
    tick();
    while (sent < kPerFlow) runFor(io, std::chrono::milliseconds(50));
    const auto sendingEnded = Clock::now();
    const size_t total = size_t(kFlows) * kPerFlow;
    // Waits at most 10 s for outstanding echoes. Under loss, messages still missing at the
    // deadline lower delivered.
    const auto drainUntil = Clock::now() + std::chrono::seconds(10);
    while (tally.roundTripsMs.size() < total && Clock::now() < drainUntil)
        runFor(io, std::chrono::milliseconds(20));
    // Elapsed time runs from the first send to the end of draining. For example, 2400 echoes in
    // 6.1 s give 2400 * 960 bits / 6.1 s, about 378 kbit/s.
    const double seconds =
        std::chrono::duration<double>(std::max(Clock::now(), sendingEnded) - start).count();
    Result r;
    std::vector<double> trips = tally.roundTripsMs;
    std::sort(trips.begin(), trips.end());
    r.delivered = double(trips.size()) / double(total);
    if (!trips.empty()) {
        // p50 is element size/2. p99 is index size*99/100 clamped to the last element, so 2400
        // trips give index 2376.
        r.p50Ms = trips[trips.size() / 2];
        r.p99Ms = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
    }
    r.goodputKbps = double(trips.size()) * kPayload * 8 / 1000.0 / seconds;
    // Unsigned difference of the two readings.
    const uint64_t wire = wireBytes(client) - wireBefore;
    // A zero payload count yields 0 instead of dividing by zero.
    r.wirePerPayload = tally.payloadBytes ? double(wire) / double(tally.payloadBytes) : 0;
    return r;
}

// Everything below runs inside the client namespace. The manager keeps a pool of 2 connections,
// and measurement goes ahead even if both are not alive within 20 s.
Result runTunnel(const std::shared_ptr<asio::io_context>& io, const hxtest::NetNamespace& client,
                 const std::string& relay) {
    hxtest::NetNamespace::Enter inside(client);
    hxproxy::PbOptionInfo template_;
    template_.setConnectId("bench");
    template_.setMtu(kMtu);
    auto mgr = std::make_shared<hxproxy::KcpTunnelMgr>(1, nullptr, "bench", int32_t(kMtu), template_, relay,
                                                       kKcpPort, 2);
    mgr->run(io);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (mgr->aliveCount() < 2 && Clock::now() < deadline) runFor(*io, std::chrono::milliseconds(10));

    // A boost::shared_ptr to the same io_context for Session. Its deleter does nothing but holds a
    // copy of io, keeping the context alive while any session keeps this pointer.
    boost::shared_ptr<asio::io_context> sessionIo(io.get(), [keep = io](asio::io_context*) {});
    Tally tally;
    // The echo server on the relay over UDP (protocol 17). Every session sends its messages here.
    auto destination = std::make_shared<hxproxy::EndPointAdapter>(asio::ip::make_address_v4(relay), kEchoPort,
                                                                  17, "tunnel", false, false);
    std::vector<std::shared_ptr<TimingInput>> inputs;
    std::vector<std::shared_ptr<hxproxy::MultiLinkTunnelUdp>> tunnels;
    std::vector<std::shared_ptr<hxproxy::Session>> sessions;
    for (uint32_t f = 0; f < kFlows; ++f) {
        // Each flow has a single path to the relay's tunnel port. Its option carries a flow
        // sequence distinct per flow (100 + f), the echo destination and the shared manager.
        auto path = std::make_shared<hxproxy::EndPointAdapter>(asio::ip::make_address_v4(relay), kKcpPort, 17,
                                                               "tunnel", false, false);
        path->m_hopText = "bench";
        hxproxy::PbOptionInfo option;
        option.setConnectId("bench");
        option.setFlowSeq(100 + f);
        option.setDestination(relay, kEchoPort);
        option.setMtu(kMtu);
        option.setOption31WithId(true, 0);
        option.setKcpTunnelMgr(mgr);
        hxproxy::MultiLinkTunnelUdp::PathTable paths;
        paths.emplace(path, option);
        auto input = std::make_shared<TimingInput>(tally);
        auto tunnel = std::make_shared<hxproxy::MultiLinkTunnelUdp>(*destination, kMtu);
        auto session = std::make_shared<hxproxy::Session>(sessionIo, input, tunnel);
        // The input and the tunnel both point at the session that joins them.
        input->setSession(session);
        tunnel->setSession(session);
        tunnel->connect(*io, paths);
        inputs.push_back(input);
        tunnels.push_back(tunnel);
        sessions.push_back(session);
    }
    // Waits up to 20 s for every flow's output to report connected. If some never do, measuring
    // proceeds anyway.
    auto allConnected = [&] {
        return std::all_of(inputs.begin(), inputs.end(), [](const auto& i) { return i->connected; });
    };
    const auto connectDeadline = Clock::now() + std::chrono::seconds(20);
    while (!allConnected() && Clock::now() < connectDeadline) runFor(*io, std::chrono::milliseconds(10));

    const Result r = measure(*io, client, tally, [&](uint32_t f, hxproxy::BufferPtr message) {
        sessions[f]->sendToOutput(message, destination);
    });
    // Tunnels are closed and sessions released before the manager stops. The final 100 ms loop
    // lets pending handlers finish.
    for (uint32_t f = 0; f < kFlows; ++f) {
        tunnels[f]->close();
        sessions[f]->release();
    }
    mgr->stop();
    runFor(*io, std::chrono::milliseconds(100));
    return r;
}

Result runPlain(const std::shared_ptr<asio::io_context>& io, const hxtest::NetNamespace& client,
                const std::string& relay) {
    hxtest::NetNamespace::Enter inside(client);
    Tally tally;
    // Each flow gets a conversation number drawn from a generator seeded by random_device.
    std::mt19937 random(std::random_device{}());
    std::vector<std::shared_ptr<PlainFlow>> flows;
    for (uint32_t f = 0; f < kFlows; ++f) {
        flows.push_back(std::make_shared<PlainFlow>(*io, tally));
        flows.back()->start(relay, random());
    }
    const Result r = measure(*io, client, tally, [&](uint32_t f, hxproxy::BufferPtr message) {
        // Each message goes straight into its flow's KCP client.
        flows[f]->client->send(message, 0);
    });
    // Closing each flow and then turning the loop for 100 ms lets the pending receives complete
    // with errors.
    for (auto& flow : flows) flow->close();
    runFor(*io, std::chrono::milliseconds(100));
    return r;
}

// Returns 0 when the baseline is not positive, for example a plain p50 of 0 because nothing came
// back.
double ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

}  // namespace

// Exits with status 0 when not root, so the skip does not count as a failure.
int main() {
    if (geteuid() != 0) {
        std::printf("bench_kcpTunnel: skipped (needs root)\n");
        return 0;
    }
    hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(hxproxy::NuvixLog::parseLevel("ERROR"));
    hxtest::removeStaleNamespaces();
    std::printf(
        "%u echoed flows of %zu-byte messages at 100/s each for %u messages; 15 ms +- 5 ms each way\n",
        kFlows, kPayload, kPerFlow);
    std::printf("%-7s %-7s %10s %9s %9s %9s %10s | %8s %8s %8s %8s\n", "loss", "setup", "kbit/s", "deliv %",
                "p50 ms", "p99 ms", "wire/pay", "goodput", "p50", "p99", "wire");
    const double losses[] = {0.0, 0.05, 0.10, 0.20};
    int run = 0;
    for (const double loss : losses) {
        // The process id and run index make the names unique, so each loss level gets fresh
        // namespaces such as "-k0a" and "-k0b".
        const std::string prefix = "hxt-" + std::to_string(getpid()) + "-k" + std::to_string(run++);
        hxtest::NetNamespace client(prefix + "a");
        hxtest::NetNamespace relayNs(prefix + "b");
        char rule[96];
        // For loss 0.05 the rule is ",loss=0.05,delay=15,jitter=5": 15 ms each way gives the 30 ms
        // round trip. Each direction has its own fixed seed, 5 or 6.
        std::snprintf(rule, sizeof(rule), ",loss=%.2f,delay=15,jitter=5", loss);
        auto path = hxtest::lossyPath(
            client, relayNs,
            {"@relay" + std::string(rule) + ",seed=5", "@client" + std::string(rule) + ",seed=6"});
        const std::string relayIp = path->relayAddress();
        // The relay runs in the relay namespace, serving tunnel connections on kKcpPort and plain
        // KCP echo on kPlainPort of its address.
        hxtest::RelayProcess relay(HX_RELAY_PATH, relayNs.name(),
                                   {"--kcp-tunnel", relayIp + ":" + std::to_string(kKcpPort), "--kcp-echo",
                                    relayIp + ":" + std::to_string(kPlainPort)});
        auto io = std::make_shared<asio::io_context>();
        std::unique_ptr<Echo> echo;
        {
            // Constructing Echo inside relayNs creates its socket in that namespace. The scope
            // then leaves it again.
            hxtest::NetNamespace::Enter inside(relayNs);
            echo = std::make_unique<Echo>(*io, relayIp);
        }
        // Plain runs before tunnel, over the same namespaces, path, relay, echo and io_context.
        const Result plain = runPlain(io, client, relayIp);
        const Result tunnel = runTunnel(io, client, relayIp);
        // The plain row leaves the ratio columns empty.
        std::printf("%-7.0f %-7s %10.1f %9.2f %9.1f %9.1f %10.2f |\n", loss * 100, "plain", plain.goodputKbps,
                    plain.delivered * 100, plain.p50Ms, plain.p99Ms, plain.wirePerPayload);
        std::printf("%-7.0f %-7s %10.1f %9.2f %9.1f %9.1f %10.2f | %8.2f %8.2f %8.2f %8.2f\n", loss * 100,
                    "tunnel", tunnel.goodputKbps, tunnel.delivered * 100, tunnel.p50Ms, tunnel.p99Ms,
                    tunnel.wirePerPayload, ratio(tunnel.goodputKbps, plain.goodputKbps),
                    ratio(tunnel.p50Ms, plain.p50Ms), ratio(tunnel.p99Ms, plain.p99Ms),
                    ratio(tunnel.wirePerPayload, plain.wirePerPayload));
        std::fflush(stdout);
        // The echo socket closes before the relay stops. The namespaces go when this iteration's
        // scope ends.
        echo.reset();
        relay.stop();
    }
    std::printf("ratios: tunnel / plain of the same run\n");
    return 0;
}
