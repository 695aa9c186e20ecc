// Round-trip loss and p99 delay of a game-like echoed flow over a multi-link
// tunnel with 1, 2 and 3 UDP links, each link through the seeded lossy
// forwarder (10 % loss, 20 ms delay, 5 ms jitter each way) to its own entry
// address of one hx-relay process; the echo sits behind the relay. The
// ratios are to the one-link flow of the same run. Needs root; the
// namespaces are our own and removed at the end.
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/bufferManager.h"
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

constexpr uint16_t kDataPort = 7100;
constexpr uint16_t kEchoPort = 7300;
// 1000 datagrams at one per kInterval make each flow about 5 s of sending.
constexpr uint32_t kCount = 1000;
constexpr auto kInterval = std::chrono::milliseconds(5);  // 200 datagrams a second
constexpr size_t kPayload = 200;

// Round trips by datagram number, as the replies come back.
class TimingInput : public hxproxy::InputTransportBase {
public:
    TimingInput() : InputTransportBase("tunnel") {}
    // Receives each echoed reply: its first 4 bytes, in host order as the sender wrote them, are
    // the datagram number, and only the first arrival of a number below sentAt.size() is timed, so
    // duplicates from several links do not count twice.
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        uint32_t n = 0;
        if (buffer->size() >= 4) std::memcpy(&n, buffer->c_data(), 4);
        if (n < sentAt.size() && !delays.count(n))
            delays[n] = std::chrono::duration<double, std::milli>(Clock::now() - sentAt[n]).count();
        return buffer->size();
    }
    size_t uploadTcpMessage(const hxproxy::BufferPtr&) override { return 0; }
    void shutdown() override { markClosed(); }
    std::string getName() override { return "bench"; }
    // runFlow waits on this flag before it starts sending.
    void onOutputConnected() override { connected = true; }

    // Numbers start at 1, so kCount + 1 slots index 1 to kCount directly.
    std::vector<Clock::time_point> sentAt = std::vector<Clock::time_point>(kCount + 1);
    // Keyed by number, so its size is the count of distinct datagrams that came back.
    std::map<uint32_t, double> delays;
    bool connected = false;
};

// Echoes each datagram to its sender and re-arms; the first receive error ends the chain, as when
// the socket is closed on destruction.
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
                                      socket.send_to(asio::buffer(buffer.data(), n), sender, 0, ignored);
                                      receive();
                                  });
    }
    udp::socket socket;
    udp::endpoint sender;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
};

struct Result {
    double loss = 0;
    double p99Ms = 0;
};

// io may run out of work and stop between slices, so it is restarted before every 5 ms run_for
// until the time is up.
void runFor(asio::io_context& io, Clock::duration time) {
    const auto until = Clock::now() + time;
    while (Clock::now() < until) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
}

// Builds one path per entry address, each carrying the same connect id, flow sequence, echo
// destination and MTU 1400, connects the tunnel and drives a paced echo flow through it.
Result runFlow(const boost::shared_ptr<asio::io_context>& io, const hxtest::NetNamespace& client,
               const std::vector<std::string>& entries, const std::string& echoAddress, uint32_t flowSeq) {
    hxproxy::MultiLinkTunnelUdp::PathTable paths;
    for (const auto& address : entries) {
        auto path = std::make_shared<hxproxy::EndPointAdapter>(asio::ip::make_address_v4(address), kDataPort,
                                                               17, "tunnel", false, false);
        path->m_hopText = "bench";
        hxproxy::PbOptionInfo option;
        option.setConnectId("bench");
        option.setFlowSeq(flowSeq);
        option.setDestination(echoAddress, kEchoPort);
        option.setMtu(1400);
        paths.emplace(path, option);
    }
    auto destination = std::make_shared<hxproxy::EndPointAdapter>(asio::ip::make_address_v4(echoAddress),
                                                                  kEchoPort, 17, "tunnel", false, false);
    auto input = std::make_shared<TimingInput>();
    auto tunnel = std::make_shared<hxproxy::MultiLinkTunnelUdp>(*destination, 1400);
    auto session = std::make_shared<hxproxy::Session>(io, input, tunnel);
    input->setSession(session);
    tunnel->setSession(session);
    {
        // The tunnel connects while inside the client namespace, so the sockets it opens now
        // belong to that namespace.
        hxtest::NetNamespace::Enter inside(client);
        tunnel->connect(*io, paths);
    }
    // Up to 10 s to connect; sending starts after the deadline even without a connection.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!input->connected && Clock::now() < deadline) runFor(*io, std::chrono::milliseconds(10));

    asio::steady_timer timer(*io);
    uint32_t sent = 0;
    const auto start = Clock::now();
    // Numbers datagrams from 1; each next send is scheduled at start + kInterval times sent, an
    // absolute time, so a late handler does not push later sends back: after datagram 3 the next
    // is due at start + 15 ms.
    std::function<void()> tick = [&] {
        ++sent;
        auto buffer = hxproxy::newBuffer(kPayload);
        uint8_t* p = buffer->write_alloc(kPayload);
        std::memset(p, 0x5A, kPayload);
        std::memcpy(p, &sent, 4);
        input->sentAt[sent] = Clock::now();
        session->sendToOutput(buffer, destination);
        if (sent == kCount) return;
        timer.expires_at(start + kInterval * sent);
        timer.async_wait([&](const boost::system::error_code& e) {
            if (!e) tick();
        });
    };
    tick();
    while (sent < kCount) runFor(*io, std::chrono::milliseconds(50));
    // One more second for late replies after the last send.
    runFor(*io, std::chrono::seconds(1));

    Result r;
    // Loss is the share of numbers with no reply; 950 replies of 1000 give 0.05.
    r.loss = 1.0 - double(input->delays.size()) / kCount;
    std::vector<double> delays;
    for (const auto& [n, d] : input->delays) delays.push_back(d);
    std::sort(delays.begin(), delays.end());
    // The 99th percentile index is size times 99 / 100, capped at the last: 1000 delays give index
    // 990, 950 give 940.
    if (!delays.empty()) r.p99Ms = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
    // After close and release, poll runs the handlers they left queued, so the shared io starts
    // the next flow without them.
    tunnel->close();
    session->release();
    io->restart();
    io->poll();
    return r;
}

}  // namespace

int main() {
    if (geteuid() != 0) {
        std::printf("bench_multiLink: skipped (needs root)\n");
        return 0;
    }
    hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(hxproxy::NuvixLog::parseLevel("ERROR"));
    // Names carry this process's id, so runs side by side do not collide; stale ones are removed
    // first.
    hxtest::removeStaleNamespaces();
    const std::string prefix = "hxt-" + std::to_string(getpid()) + "-m";
    hxtest::NetNamespace client(prefix + "0");
    hxtest::NetNamespace relayNs(prefix + "1");
    // Every leg of the lossy path gets 10 % loss, 20 ms delay and 5 ms jitter, each with its own
    // seed, so the drops repeat from run to run.
    const std::string each = ",loss=0.1,delay=20,jitter=5";
    auto path = hxtest::lossyPath(client, relayNs,
                                  {"@relay.2" + each + ",seed=1", "@relay.3" + each + ",seed=2",
                                   "@relay.4" + each + ",seed=3", "@client" + each + ",seed=4"});
    const std::string relay2 = path->relayAddress();
    // The other entries share relay2's address up to its last dot: if relay2 were a.b.c.2 they are
    // a.b.c.3 and a.b.c.4.
    const std::string net = relay2.substr(0, relay2.rfind('.') + 1);
    const std::vector<std::string> entries = {relay2, net + "3", net + "4"};
    std::vector<std::string> args;
    for (const auto& address : entries) {
        // The extra entry addresses go on the relay namespace's loopback, and the relay listens on
        // kDataPort at each.
        if (address != relay2) relayNs.exec({"ip", "addr", "add", address + "/32", "dev", "lo"});
        args.insert(args.end(), {"--udp", address + ":" + std::to_string(kDataPort)});
    }
    hxtest::RelayProcess relay(HX_RELAY_PATH, relayNs.name(), args);

    auto io = boost::make_shared<asio::io_context>();
    std::unique_ptr<Echo> echo;
    {
        hxtest::NetNamespace::Enter inside(relayNs);
        // The echo sits in the relay namespace at relay2 and runs on the same io as the tunnel, so
        // runFor drives both.
        echo = std::make_unique<Echo>(*io, relay2);
    }

    std::printf(
        "echoed flow: %u datagrams of %zu bytes at 200/s; each link 10 %% loss, 20 ms +- 5 ms each way\n",
        kCount, kPayload);
    std::printf("%-8s %10s %10s %12s %12s\n", "links", "loss %", "p99 ms", "loss ratio", "p99 ratio");
    Result one;
    // Flows use the first 1, 2 and 3 entries, each with its own flow sequence equal to its link
    // count.
    for (size_t links = 1; links <= entries.size(); ++links) {
        const Result r =
            runFlow(io, client, std::vector<std::string>(entries.begin(), entries.begin() + long(links)),
                    relay2, uint32_t(links));
        // Ratios are to the one-link row and fall to 0 where it has no loss or no delay.
        if (links == 1) one = r;
        std::printf("%-8zu %10.2f %10.1f %12.2f %12.2f\n", links, r.loss * 100, r.p99Ms,
                    one.loss > 0 ? r.loss / one.loss : 0.0, one.p99Ms > 0 ? r.p99Ms / one.p99Ms : 0.0);
    }
    echo.reset();
    relay.stop();
    return 0;
}
