// Runtime operations on flows running through the stack behind a real tun
// device: a kept-open TCP connection, UDP flows and a ping from the app
// namespace, whose outputs the test's hub makes (direct sockets on the uplink
// to echo servers in the server namespace, a stand-in tunnel that answers
// echoes). Divert blocks stop what they cover while the rest keeps moving;
// the mobile-link tun messages mark new flows and a network change ends every
// flow.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/optionInfo.h"
#include "engine/lwip/icmpDelay.h"
#include "engine/lwip/lwipManager.h"
#include "engine/session/localTcp.h"
#include "engine/session/localUdp.h"
#include "engine/session/session.h"
#include "engine/session/tunnelUdp.h"
#include "platform/netif/netif.h"
#include "tests/support/command.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/startDocument.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/lwip/lwipNetnsFixture.h"
#include "tests/unit/engine/lwip/tcpFlowPeers.h"

namespace {

using namespace std::chrono_literals;
using hxproxy::EndPointAdapter;

// The start document and every tun message use this id, so the stack's configuration and the
// messages address the same game.
constexpr uint32_t kGameId = hxtest::kLwipGameId;
constexpr char kTcpServer[] = "198.51.100.7";
constexpr char kUdpServer[] = "198.51.100.8";
// No interface holds this address, so a ping to it is answered only by the AnsweringOutput the hub
// makes for it.
constexpr char kPinged[] = "198.51.100.9";
constexpr uint16_t kTcpPort = 7000;
// The relay listens on the uplink's B address at this port, and RuntimeHub::relay points UDP
// tunnels there.
constexpr uint16_t kRelayPort = 7001;
// The TCP flow's first four bytes become the UDP tunnel's word and the other twelve its trailing
// buffer; startRelay hex-encodes all sixteen for the relay's --token, so both ends hold the same
// token.
const uint8_t kRelayToken[16] = {0xC1, 0xC2, 0xC3, 0xC4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The far side of a tunnel, answering each echo request at once.
class AnsweringOutput : public hxproxy::OutputTransportBase,
                        public std::enable_shared_from_this<AnsweringOutput> {
public:
    AnsweringOutput(boost::shared_ptr<boost::asio::io_context> io, const EndPointAdapter& remote)
        : OutputTransportBase(remote), m_io(std::move(io)) {
        // No connection has to be made, so the output counts as open from the start.
        m_open = true;
    }
    // The request is copied before makeEchoReply rewrites it, so the caller's buffer stays
    // untouched; when makeEchoReply refuses the packet, nothing is answered, yet the full size is
    // still reported as sent.
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>&) override {
        auto reply = hxproxy::newBuffer(static_cast<uint32_t>(buffer->size()));
        reply->write(buffer->c_data(), buffer->size());
        if (!hxproxy::IcmpDelay::makeEchoReply(reply->data(), reply->size())) return buffer->size();
        // The reply reaches the session on a later turn of the loop, after send has returned; self
        // keeps the output alive until then, and a session already gone drops the reply.
        boost::asio::post(*m_io, [self = shared_from_this(), reply] {
            if (auto session = self->lockSession()) session->sendToInput(reply, nullptr, "tunnel");
        });
        return buffer->size();
    }
    // Replies only come through send, so reading yields nothing and the async calls do nothing.
    size_t recv(const hxproxy::BufferPtr&) override { return 0; }
    void asyncSend(hxproxy::BufferPtr, IoHandler) override {}
    void asyncRecv(hxproxy::BufferPtr, IoHandler) override {}
    void asyncReadMessage(hxproxy::BufferPtr) override {}
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override {}
    void close() override { m_open = false; }
    int getNativeHandle() override { return -1; }
    std::string toString() override { return "answering|" + m_remoteEndpoint.toString(); }
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
};

// Makes every new flow's output and remembers it with what it was asked.
// The outputs are read on the engine's loop only.
class RuntimeHub : public hxproxy::Intermediary {
public:
    // The fields are taken from the endpoint when the flow is made; is4g keeps the mobile-link
    // mark in force at that moment.
    struct Flow {
        uint8_t protocol = 0;
        uint16_t port = 0;
        bool is4g = false;
        std::shared_ptr<hxproxy::OutputTransportBase> output;
    };
    explicit RuntimeHub(boost::shared_ptr<boost::asio::io_context> io) : m_io(std::move(io)) {}

    // The output is chosen by protocol: TCP gets a direct LocalTcp, UDP gets a TunnelUdp once
    // relay is set and a direct LocalUdp before that, and anything else, such as the ping's ICMP,
    // gets an AnsweringOutput.
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(EndPointAdapter endpoint, EndPointAdapter,
                                                                uint32_t) override {
        std::shared_ptr<hxproxy::OutputTransportBase> output;
        try {
            if (endpoint.getProtocol() == EndPointAdapter::kProtocolTcp) {
                auto tcp = std::make_shared<hxproxy::LocalTcp>(endpoint);
                tcp->connect(*m_io, endpoint);
                output = tcp;
            } else if (endpoint.getProtocol() == EndPointAdapter::kProtocolUdp && relay) {
                // As the control session makes it, for the relay's token.
                hxproxy::OptionInfo options;
                // The options follow the control session's: an MTU and the flow's own address and
                // port.
                options.addMtu(1200);
                options.addSourceEndpoint(endpoint.getAddressString(), endpoint.getPort());
                // memcpy reads the first four token bytes in host order, whatever their alignment.
                uint32_t word;
                std::memcpy(&word, kRelayToken, 4);
                auto rest = hxproxy::BufferAllocated::create(12, 0);
                rest->write(kRelayToken + 4, 12);
                auto tunnel = std::make_shared<hxproxy::TunnelUdp>(options, endpoint, word, rest, 0);
                // The tunnel sends to the relay endpoint on the engine's io_context.
                tunnel->init(*m_io, *relay);
                output = tunnel;
            } else if (endpoint.getProtocol() == EndPointAdapter::kProtocolUdp) {
                auto udp = std::make_shared<hxproxy::LocalUdp>(endpoint);
                udp->init(*m_io, endpoint, "");
                output = udp;
            } else {
                output = std::make_shared<AnsweringOutput>(m_io, endpoint);
            }
        } catch (const std::exception& error) {
            // A failed output is reported and returns null, and the flow is then not recorded, so
            // flows lists only outputs that were made.
            ADD_FAILURE() << "output for " << endpoint.toString() << ": " << error.what();
            return nullptr;
        }
        // Flows are appended in the order they were made; flowStates and tunnelHandles rely on
        // that order.
        flows.push_back({endpoint.getProtocol(), endpoint.getPort(), endpoint.getIs4g(), output});
        return output;
    }

    std::vector<Flow> flows;
    // UDP flows go through the UDP tunnel to this relay once it is set.
    std::optional<boost::asio::ip::udp::endpoint> relay;

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
};

// Echo servers of the server namespace on one thread: a TCP listener whose
// connections echo, and UDP sockets.
class EchoPeer {
public:
    EchoPeer(const hxtest::NetNamespace& ns, const std::string& tcpAddress, uint16_t tcpPort,
             const std::string& udpAddress, const std::vector<uint16_t>& udpPorts) {
        // The sockets are made inside the server namespace and keep it, so the thread can serve
        // them from any namespace.
        ns.run([&] {
            m_listen = bound(SOCK_STREAM, tcpAddress, tcpPort);
            listen(m_listen, 16);
            for (uint16_t port : udpPorts) m_udp.push_back(bound(SOCK_DGRAM, udpAddress, port));
        });
        // The thread starts only after every socket exists, because run reads the socket lists.
        m_thread = std::thread([this] { run(); });
    }
    ~EchoPeer() {
        // The stop pipe is signalled and the thread joined before any socket is closed, so run
        // never polls a closed descriptor.
        m_stop.signal();
        m_thread.join();
        for (int fd : m_connections) close(fd);
        for (int fd : m_udp) close(fd);
        close(m_listen);
    }

private:
    static int bound(int type, const std::string& address, uint16_t port) {
        int fd = socket(AF_INET, type, 0);
        int on = 1;
        // SO_REUSEADDR lets the listener bind again while an earlier run's connections are still
        // closing.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        // A failed bind is recorded as a test failure, and the socket is still returned.
        if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            ADD_FAILURE() << "bind " << address << ":" << port << ": " << strerror(errno);
        return fd;
    }
    void run() {
        char data[65536];
        for (;;) {
            // The list is rebuilt every turn because connections come and go; its order is stop
            // pipe, listener, UDP sockets, then connections, and the index test below depends on
            // it.
            std::vector<pollfd> fds{{m_stop.fd(), POLLIN, 0}, {m_listen, POLLIN, 0}};
            for (int fd : m_udp) fds.push_back({fd, POLLIN, 0});
            for (int fd : m_connections) fds.push_back({fd, POLLIN, 0});
            // The one-second timeout wakes the loop even when nothing arrives; a timeout or poll
            // error simply starts another turn.
            if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
            // Any event on the stop pipe ends the loop before other sockets are served.
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                const int fd = accept(m_listen, nullptr, nullptr);
                if (fd >= 0) m_connections.push_back(fd);
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                // POLLHUP and POLLERR are included so a closed connection is read, gets 0 or -1,
                // and is removed.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n =
                    recvfrom(fds[i].fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
                // Indices below 2 plus the UDP count are UDP sockets; each datagram, even an empty
                // one, is sent straight back to its sender.
                if (i < 2 + m_udp.size()) {
                    if (n >= 0)
                        sendto(fds[i].fd, data, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                               length);
                } else if (n > 0) {
                    hxtest::sendAll(fds[i].fd, data, static_cast<size_t>(n));
                } else {
                    // Erasing from m_connections does not disturb this loop, which walks fds, a
                    // separate copy of the descriptors.
                    close(fds[i].fd);
                    std::erase(m_connections, fds[i].fd);
                }
            }
        }
    }

    int m_listen = -1;
    std::vector<int> m_udp;
    std::vector<int> m_connections;
    hxtest::StopPipe m_stop;
    std::thread m_thread;
};

// A socket of the app namespace; the namespace is fixed when it is made.
class AppSocket {
public:
    AppSocket(const hxtest::NetNamespace& ns, int type, const std::string& address, uint16_t port) {
        // The socket is made inside the app namespace, so its traffic follows that namespace's
        // route into the tun.
        ns.run([&] {
            m_fd = socket(AF_INET, type, 0);
            // The five-second timeouts bound how long echo waits for a reply.
            hxtest::setTimeouts(m_fd, 5);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &to.sin_addr);
            // For TCP the connect is the handshake through the stack; for UDP it only fixes the
            // peer, so recv takes replies from that server alone.
            m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        });
    }
    ~AppSocket() { close(m_fd); }
    AppSocket(const AppSocket&) = delete;
    AppSocket& operator=(const AppSocket&) = delete;

    bool connected() const { return m_connected; }
    // Sends `text` and gives what came back within the time-out, empty when
    // nothing did.
    std::string echo(const std::string& text) {
        if (!hxtest::sendAll(m_fd, text.data(), text.size())) return {};
        char data[4096];
        // One recv is made, so the result is whatever the first read returns; a timeout or error
        // yields an empty string.
        const ssize_t n = recv(m_fd, data, sizeof data, 0);
        return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
    }
    // True when the far side ended the stream (end of stream or reset).
    bool ended() {
        pollfd p{m_fd, POLLIN, 0};
        // It waits up to ten seconds; if nothing becomes readable, the stream counts as still
        // open.
        if (poll(&p, 1, 10000) != 1) return false;
        char data[64];
        // recv returns 0 at end of stream and -1 on reset; readable data means the stream has not
        // ended.
        return recv(m_fd, data, sizeof data, 0) <= 0;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

std::string divert(const std::string& value) {
    // For example, divert(R"({"option":"add"})") gives
    // {"operations":[{"type":"divert","value":{"option":"add"}}]}.
    return R"({"operations":[{"type":"divert","value":)" + value + "}]}";
}

class LwipRuntimeNetnsTest : public hxtest::LwipNetnsTest {
protected:
    void SetUp() override {
        LwipNetnsTest::SetUp();
        // Nothing is started if the base fixture skipped or failed.
        if (IsSkipped() || HasFatalFailure()) return;
        // The echo servers bind these addresses, so they must be on the server namespace's
        // loopback, and lo must be up.
        for (const char* address : {kTcpServer, kUdpServer})
            peer->exec({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"});
        peer->exec({"ip", "link", "set", "lo", "up"});
        // The pair's A end is named as the uplink before the stack starts.
        hxplatform::netif::setUplinkInterface(pair.nameA);
        // Each UDP test flow gets its own port: 4000, 4001 and 4002.
        echo = std::make_unique<EchoPeer>(*peer, kTcpServer, kTcpPort, kUdpServer,
                                          std::vector<uint16_t>{4000, 4001, 4002});

        hxtest::StartDocument document;
        document.gameId = kGameId;
        // TCP enters the stack itself, not a redirect.
        document.gameConfig = R"({"enableLwip": true})";
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document.text()));
        hxproxy::ClientConfigure::instance()->m_localAddress.clear();

        // The hub exists before the stack starts, so it makes the outputs of the very first flows.
        runtimeHub = std::make_shared<RuntimeHub>(io);
        startStack(runtimeHub);
        // The tun's name is cut from the ip -o output, from "utun" up to the next colon; a line
        // "5: utun0: <...>" gives utun0.
        const std::string links = ns->exec({"ip", "-o", "link", "show"});
        const size_t at = links.find("utun");
        ASSERT_NE(at, std::string::npos) << links;
        const std::string tun = links.substr(at, links.find(':', at) - at);
        // Routing the whole /24 through the tun covers the TCP, UDP and pinged addresses at once.
        ns->exec({"ip", "route", "replace", "198.51.100.0/24", "dev", tun});
    }
    void TearDown() override {
        // The stack is stopped while the loop still runs, and only then are the loop, the echo
        // servers and the relay brought down.
        if (lwip) stopStack();
        if (loop.joinable()) {
            io->stop();
            loop.join();
            // Waits the teardown cancelled still hold their transports.
            io->restart();
            io->poll();
        }
        echo.reset();
        // The relay must exit with status 0; its output is shown otherwise.
        if (relay) EXPECT_EQ(relay->stop(), 0) << relay->output();
        relay.reset();
        hxplatform::netif::setUplinkInterface("");
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        LwipNetnsTest::TearDown();
    }

    // "open" or "ended" for each flow the hub made, in order, as
    // "protocol/port:state".
    std::vector<std::string> flowStates() {
        std::vector<std::string> out;
        // The outputs are read on the engine's loop only, so the walk runs there; a flow is ended
        // when its session is gone or closed, and a TCP flow to 7000 still running reads
        // "6/7000:open".
        onLoop([&] {
            for (const auto& flow : runtimeHub->flows) {
                auto session = flow.output->lockSession();
                out.push_back(std::to_string(flow.protocol) + "/" + std::to_string(flow.port) + ":" +
                              (session && !session->isClosed() ? "open" : "ended"));
            }
        });
        return out;
    }
    void tunMessage(hxproxy::TunMessageType type, const std::string& text = "") {
        onLoop([&] {
            hxproxy::BufferPtr buffer;
            // With empty text, the message goes out with a null buffer.
            if (!text.empty()) {
                buffer = hxproxy::newBuffer(static_cast<uint32_t>(text.size()));
                buffer->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            }
            hub->onTunMessage(type, buffer, kGameId);
        });
    }
    bool ping() {
        // ping runs once in the app namespace and waits five seconds; success is judged by a reply
        // line in its output, not by its exit status.
        const auto result = hxtest::runCommand(
            {"ip", "netns", "exec", ns->name(), "ping", "-n", "-c", "1", "-W", "5", kPinged});
        return result.output.find(std::string("bytes from ") + kPinged) != std::string::npos;
    }

    // hx-relay on the server side of the uplink; new UDP flows go through it.
    void startRelay() {
        // Thirty-two hex digits plus a terminator; each snprintf writes two digits and a NUL,
        // which the next one overwrites.
        char hex[33] = {};
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", kRelayToken[i]);
        relay = std::make_unique<hxtest::RelayProcess>(
            HX_RELAY_PATH, peer->name(),
            std::vector<std::string>{"--udp", pair.addrB + ":" + std::to_string(kRelayPort), "--token", hex});
        // relay is set on the loop, so only UDP flows made after this call go through the tunnel.
        onLoop([&] { runtimeHub->relay.emplace(boost::asio::ip::make_address(pair.addrB), kRelayPort); });
    }
    // The socket each UDP tunnel flow sends on, in the order the flows came.
    std::vector<int> tunnelHandles() {
        std::vector<int> out;
        onLoop([&] {
            for (const auto& flow : runtimeHub->flows)
                if (flow.protocol == EndPointAdapter::kProtocolUdp)
                    out.push_back(flow.output->getNativeHandle());
        });
        return out;
    }
    bool tunnelsAccepted() {
        // Outputs that are not UDP tunnels are skipped, so with no tunnel flows the answer is
        // true.
        bool all = true;
        onLoop([&] {
            for (const auto& flow : runtimeHub->flows) {
                auto tunnel = std::dynamic_pointer_cast<hxproxy::TunnelUdp>(flow.output);
                if (tunnel && !tunnel->isAccepted()) all = false;
            }
        });
        return all;
    }

    std::unique_ptr<EchoPeer> echo;
    std::shared_ptr<RuntimeHub> runtimeHub;
    std::unique_ptr<hxtest::RelayProcess> relay;
};

TEST_F(LwipRuntimeNetnsTest, BlockRulesStopTheSessionsTheyCoverWhileOthersKeepGoing) {
    AppSocket tcp(*ns, SOCK_STREAM, kTcpServer, kTcpPort);
    ASSERT_TRUE(tcp.connected());
    EXPECT_EQ(tcp.echo("first"), "first");
    AppSocket udpA(*ns, SOCK_DGRAM, kUdpServer, 4000);
    AppSocket udpB(*ns, SOCK_DGRAM, kUdpServer, 4001);
    EXPECT_EQ(udpA.echo("a1"), "a1");
    EXPECT_EQ(udpB.echo("b1"), "b1");
    EXPECT_TRUE(ping());
    // Flows are listed in creation order: the TCP connection, the two UDP flows, then the ping as
    // protocol 1 with port 0.
    const std::vector<std::string> running{"6/7000:open", "17/4000:open", "17/4001:open", "1/0:open"};
    ASSERT_EQ(flowStates(), running);

    // A rule for another tag only routes new flows.
    onLoop([&] { lwip->setDivertOption(divert(R"({"option":"add","outTag":"tunnel","protocol":17})")); });
    EXPECT_EQ(flowStates(), running);

    // A port narrows the block to the flows towards it.
    onLoop([&] {
        // Only the UDP flow towards 4001 matches, so it alone ends and is logged once.
        lwip->setDivertOption(divert(R"({"option":"add","outTag":"block","protocol":17,"destPort":4001})"));
    });
    EXPECT_EQ(flowStates(),
              (std::vector<std::string>{"6/7000:open", "17/4000:open", "17/4001:ended", "1/0:open"}));
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("stop session port:4001 outtag:block"), 1u);
    // The unblocked UDP flow and the TCP flow still carry data after the block.
    EXPECT_EQ(udpA.echo("a2"), "a2");
    EXPECT_EQ(tcp.echo("second"), "second");

    // Through the intermediary's text command: every UDP flow.
    tunMessage(hxproxy::TunMessageType::kTextCommand,
               divert(R"({"option":"add","outTag":"block","protocol":17})"));
    // Without a port the rule covers both UDP flows; TCP and ICMP stay open, and the stop is
    // logged with port 0.
    EXPECT_EQ(flowStates(),
              (std::vector<std::string>{"6/7000:open", "17/4000:ended", "17/4001:ended", "1/0:open"}));
    EXPECT_GE(hxtest::ProcessLogCapture::instance().count("stop session port:0 outtag:block"), 1u);
    EXPECT_EQ(tcp.echo("third"), "third");
}

TEST_F(LwipRuntimeNetnsTest, MobileLinkMarksNewFlowsAndANetworkChangeEndsEveryFlow) {
    AppSocket tcp(*ns, SOCK_STREAM, kTcpServer, kTcpPort);
    ASSERT_TRUE(tcp.connected());
    EXPECT_EQ(tcp.echo("first"), "first");

    // Flows made while the mobile link is on get is4g set; the inner scope closes each socket
    // before the next message.
    tunMessage(hxproxy::TunMessageType::kMobileLinkOn);
    {
        AppSocket udp(*ns, SOCK_DGRAM, kUdpServer, 4000);
        EXPECT_EQ(udp.echo("on"), "on");
    }
    tunMessage(hxproxy::TunMessageType::kMobileLinkOff);
    {
        AppSocket udp(*ns, SOCK_DGRAM, kUdpServer, 4001);
        EXPECT_EQ(udp.echo("off"), "off");
    }
    std::vector<bool> is4g;
    onLoop([&] {
        for (const auto& flow : runtimeHub->flows) is4g.push_back(flow.is4g);
    });
    // In creation order: the TCP flow before the switch, 4000 while on, and 4001 after off.
    EXPECT_EQ(is4g, (std::vector<bool>{false, true, false}));

    size_t before = 0;
    onLoop([&] { before = lwip->sessionCount(); });
    // A network change ends every flow, TCP included, but ended sessions stay counted until the
    // sweep removes them.
    tunMessage(hxproxy::TunMessageType::kNetworkChanged);
    EXPECT_EQ(flowStates(), (std::vector<std::string>{"6/7000:ended", "17/4000:ended", "17/4001:ended"}));
    size_t after = 0;
    onLoop([&] { after = lwip->sessionCount(); });
    EXPECT_EQ(after, before) << "stopped sessions wait for the sweep";
    // The app's TCP socket then sees end of stream or a reset.
    EXPECT_TRUE(tcp.ended());
}

// A mobile-link switch moves every tunnel flow to a fresh socket. With a hole
// below their sockets the flows take other numbers, and one they held is
// given to the next flow: the flows already running go on, each answered
// through its own tunnel, beside the new one.
TEST_F(LwipRuntimeNetnsTest, FlowsMovedByAMobileLinkSwitchOutliveANewFlowOnANumberTheyHeld) {
    // The relay is started first, so every UDP flow in this test is a tunnel flow.
    startRelay();
    // Every socket of the app is made first: it shares the process's numbers.
    AppSocket udpA(*ns, SOCK_DGRAM, kUdpServer, 4000);
    AppSocket udpB(*ns, SOCK_DGRAM, kUdpServer, 4001);
    AppSocket udpC(*ns, SOCK_DGRAM, kUdpServer, 4002);
    // Opened after the app sockets and before any tunnel socket, the file holds a number below
    // both tunnel sockets, as the assertion below checks.
    const int hole = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hole, 0);
    EXPECT_EQ(udpA.echo("a1"), "a1");
    EXPECT_EQ(udpB.echo("b1"), "b1");
    const std::vector<int> first = tunnelHandles();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_LT(hole, std::min(first[0], first[1]));
    ::close(hole);

    tunMessage(hxproxy::TunMessageType::kMobileLinkOn);
    const std::vector<int> moved = tunnelHandles();
    ASSERT_NE(moved, first) << "the switch left the flows on their sockets' numbers";
    // The moved flows are used only after the relay has accepted them on their new sockets.
    ASSERT_TRUE(hxtest::waitFor([&] { return tunnelsAccepted(); }))
        << "the relay did not take the moved flows";

    EXPECT_EQ(udpC.echo("c1"), "c1");
    const std::vector<int> now = tunnelHandles();
    ASSERT_EQ(now.size(), 3u);
    // The third flow's socket must reuse a number the first two held, or the case under test did
    // not arise.
    ASSERT_NE(std::find(first.begin(), first.end(), now[2]), first.end())
        << "the new flow did not get a number the others held";

    EXPECT_EQ(flowStates(), (std::vector<std::string>{"17/4000:open", "17/4001:open", "17/4002:open"}));
    // Each flow is still answered through its own tunnel after the reuse.
    EXPECT_EQ(udpA.echo("a2"), "a2");
    EXPECT_EQ(udpB.echo("b2"), "b2");
    EXPECT_EQ(udpC.echo("c2"), "c2");
    // Still the same three flows: none was let go and made again.
    EXPECT_EQ(flowStates(), (std::vector<std::string>{"17/4000:open", "17/4001:open", "17/4002:open"}));
}

}  // namespace
