// Game flows through the stack, mirrored to the damage meter: a program in
// the app namespace talks to a game server in the server namespace through
// the tun device and lwIP, the module (configured inside the app namespace,
// so its loop and meter live there) copies both directions to the meter on
// the app namespace's loopback: the built-in meter, which reports the fight,
// or a listener of the test, which sees the bytes in session order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/divertComponents.h"
#include "engine/config/game/star_resonance/star_resonance_vo.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/session/localTcp.h"
#include "platform/netif/netif.h"
#include "tests/support/startDocument.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/lwip/lwipNetnsFixture.h"
#include "tests/unit/engine/lwip/tcpFlowPeers.h"
#include "tests/unit/engine/config/game/star_resonance/dps/dpsStream.h"

namespace {

using namespace std::chrono_literals;
using namespace dpsstream;
using hxtest::LwipNetnsTest;

constexpr uint32_t kGameId = hxtest::kLwipGameId;
// On the server namespace's loopback; routed into the tun in the app namespace.
constexpr char kServer[] = "198.51.100.7";
constexpr uint16_t kGamePort = 5555;
constexpr uint16_t kOtherPort = 5556;
constexpr uint16_t kMirrorPort = 4464;

constexpr uint64_t kAlice = 1001;
constexpr uint64_t kMonster = 9000;

// Every new flow leaves directly on the uplink.
class DirectHub : public hxproxy::Intermediary {
public:
    explicit DirectHub(boost::shared_ptr<boost::asio::io_context> io) : m_io(std::move(io)) {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        if (endpoint.getProtocol() != hxproxy::EndPointAdapter::kProtocolTcp) return nullptr;
        try {
            auto output = std::make_shared<hxproxy::LocalTcp>(endpoint);
            output->connect(*m_io, endpoint);
            return output;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "output for " << endpoint.toString() << ": " << error.what();
        }
        return nullptr;
    }

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
};

// Listens on `address`:`port` inside `ns` on a thread of its own; `serve`
// gets each accepted connection, one at a time.
class Server {
public:
    Server(const hxtest::NetNamespace& ns, const std::string& address, uint16_t port,
           std::function<void(int)> serve)
        : m_serve(std::move(serve)) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, &ns, address, port, &ready] {
            hxtest::NetNamespace::Enter inside(ns);
            m_listen = socket(AF_INET, SOCK_STREAM, 0);
            int on = 1;
            setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &at.sin_addr);
            const bool ok =
                bind(m_listen, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(m_listen, 8) == 0;
            ready.set_value(ok);
            if (!ok) return;
            for (;;) {
                pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop.fd(), POLLIN, 0}};
                if (poll(fds, 2, -1) < 0) continue;
                if (fds[1].revents) return;
                const int fd = accept(m_listen, nullptr, nullptr);
                if (fd < 0) continue;
                hxtest::setTimeouts(fd, 30);
                m_accepted += 1;
                m_serve(fd);
                close(fd);
            }
        });
        if (!started.get()) {
            m_thread.join();
            throw std::runtime_error("cannot listen on " + address);
        }
    }
    ~Server() {
        m_stop.signal();
        m_thread.join();
        close(m_listen);
    }
    int accepted() const { return m_accepted.load(); }

private:
    std::function<void(int)> m_serve;
    int m_listen = -1;
    hxtest::StopPipe m_stop;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

bool recvExactly(int fd, std::string& out, size_t size) {
    out.assign(size, '\0');
    for (size_t got = 0; got < size;) {
        const ssize_t n = recv(fd, out.data() + got, size - got, 0);
        if (n <= 0) {
            out.resize(got);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

std::string asText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A fight the built-in meter can read: the pattern twice, a named player and
// hits in plain and compressed frames, large enough to take several segments.
std::string damageStream() {
    Bytes s = cat({pattern(), pattern(), plainFrame(identityA(kAlice, "Alice", {0x0a, 0x0b}))});
    for (int i = 0; i < 200; ++i) {
        append(s, plainFrame(hit(kAlice, kMonster, 10)));
        append(s,
               compressedFrame(cat({message(hit(kAlice, kMonster, 5)), message(hit(kAlice, kMonster, 5))})));
    }
    return asText(s);
}

// Binary, as game traffic is: no first-payload sniffing waits on them.
const std::string kHello(
    "\x00\x01\x10\xfe"
    "greeting",
    12);
const std::string kAnswer(
    "\x00\x02\x20\xfd"
    "answer",
    10);

class StarResonanceNetnsTest : public LwipNetnsTest {
protected:
    void SetUp() override {
        LwipNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        peer->exec({"ip", "addr", "add", std::string(kServer) + "/32", "dev", "lo"});
        peer->exec({"ip", "link", "set", "lo", "up"});
        ns->exec({"ip", "link", "set", "lo", "up"});
        hxplatform::netif::setUplinkInterface(pair.nameA);
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t type, const std::string& name, const std::string& text) {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (type == 0 && name == "AION_DPS_INFO") m_reports.push_back(text);
            },
            nullptr, this);
        // The game server: waits for the client's greeting, sends the fight,
        // reads the answer, then ends the connection.
        game = std::make_unique<Server>(*peer, kServer, kGamePort, [this](int fd) { serveGame(fd); });
        other = std::make_unique<Server>(*peer, kServer, kOtherPort, [this](int fd) { serveGame(fd); });
    }
    void TearDown() override {
        if (lwip) stopStack();
        if (loop.joinable()) {
            io->stop();
            loop.join();
            io->restart();
            io->poll();
        }
        // Joins the module's thread; closes the meter and the mirrors.
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        game.reset();
        other.reset();
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        hxplatform::netif::setUplinkInterface("");
        LwipNetnsTest::TearDown();
    }

    void serveGame(int fd) {
        std::string hello, answer;
        if (!recvExactly(fd, hello, kHello.size())) return;
        if (!hxtest::sendAll(fd, stream.data(), stream.size())) return;
        recvExactly(fd, answer, kAnswer.size());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_gameReceived += hello + answer;
        }
        shutdown(fd, SHUT_WR);
        char byte;
        while (recv(fd, &byte, 1, 0) > 0) {
        }
    }

    // The game with the stack and the damage-meter module, parsed on the
    // engine's loop inside the app namespace: the module's thread and the
    // built-in meter's listener are created there.
    void configure(bool localDpsService) {
        hxtest::StartDocument document;
        document.gameId = kGameId;
        document.gameConfig = std::string(R"({"enableLwip": true, "starResonance": {)") +
                              R"("localServer": "127.0.0.1", "localPort": )" + std::to_string(kMirrorPort) +
                              R"(, "processNames": ["game.exe"], "gamePorts": [")" +
                              std::to_string(kGamePort) + R"("])" +
                              (localDpsService ? R"(, "localDpsService": true)" : "") + "}}";
        document.local = R"({"server": {"localdnsservers": [")" + pair.addrB + R"("]}})";
        std::string text = document.text();
        const std::string device = R"("tunIp": "10.20.0.2", "tunMask": "255.255.0.0")";
        const size_t at = text.find(device);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, device.size(), R"("tunIp": "10.10.10.2", "tunMask": "255.255.255.0")");
        bool parsed = false;
        onLoop([&] { parsed = hxproxy::ConfigManagerAgg::instance()->parse(text); });
        ASSERT_TRUE(parsed);
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_localAddress.clear();
        settings->m_localDnsServers = {pair.addrB};
        module = hxproxy::ConfigManagerAgg::instance()->getStarResonanceVo(kGameId);
        ASSERT_TRUE(module);
        ASSERT_TRUE(module->isRunning());
        startStack(std::make_shared<DirectHub>(io));
        onLoop([&] {
            auto divert = hxproxy::divertComponents::of(kGameId);
            ASSERT_TRUE(divert && divert->packetFilter);
            divert->packetFilter->setIpVector("local", {kServer});
        });
    }

    size_t mirrorsConnected() {
        return hxtest::ProcessLogCapture::instance().count(
            "to local server 127.0.0.1:" + std::to_string(module->getLocalPort()) + " success");
    }

    struct Game {
        bool connected = false;
        std::string received;  // what the client read from the server
    };

    // The client's side of one game connection: connects, waits until the
    // mirror of the flow is up (the mirror drops what comes before), greets,
    // reads the fight, answers and reads to the end.
    Game play(uint16_t port, bool mirrored) {
        Game result;
        const size_t before = mirrorsConnected();
        ns->run([&] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            hxtest::setTimeouts(fd, 30);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, kServer, &to.sin_addr);
            result.connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
            if (result.connected) {
                if (mirrored) {
                    EXPECT_TRUE(hxtest::waitFor([&] { return mirrorsConnected() > before; }, 30s));
                }
                EXPECT_TRUE(hxtest::sendAll(fd, kHello.data(), kHello.size()));
                std::string fight;
                EXPECT_TRUE(recvExactly(fd, fight, stream.size()));
                EXPECT_TRUE(hxtest::sendAll(fd, kAnswer.data(), kAnswer.size()));
                char chunk[4096];
                ssize_t n;
                while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0)
                    fight.append(chunk, static_cast<size_t>(n));
                result.received = std::move(fight);
            }
            close(fd);
        });
        return result;
    }

    std::string gameReceived() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_gameReceived;
    }
    std::vector<std::string> reports() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

    const std::string stream = damageStream();
    std::unique_ptr<Server> game, other;
    std::shared_ptr<hxproxy::StarResonanceVo> module;

private:
    std::mutex m_mutex;
    std::string m_gameReceived;
    std::vector<std::string> m_reports;
};

TEST_F(StarResonanceNetnsTest, AListenerOnLoopbackGetsBothDirectionsInSessionOrder) {
    std::mutex mutex;
    std::string mirrored;
    Server meter(*ns, "127.0.0.1", kMirrorPort, [&](int fd) {
        char chunk[4096];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
            std::lock_guard<std::mutex> lock(mutex);
            mirrored.append(chunk, static_cast<size_t>(n));
        }
    });
    configure(false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(module->getLocalPort(), kMirrorPort);

    const Game played = play(kGamePort, true);
    ASSERT_TRUE(played.connected);
    // The game's bytes are unchanged both ways.
    EXPECT_TRUE(played.received == stream) << played.received.size() << " of " << stream.size();
    EXPECT_EQ(gameReceived(), kHello + kAnswer);

    const std::string expected = kHello + stream + kAnswer;
    const auto size = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return mirrored.size();
    };
    EXPECT_TRUE(hxtest::waitFor([&] { return size() >= expected.size(); }, 30s)) << size();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(mirrored == expected) << mirrored.size() << " of " << expected.size();
    }
    EXPECT_EQ(meter.accepted(), 1);

    // A flow to a port that is no game port is not mirrored.
    const Game unmirrored = play(kOtherPort, false);
    EXPECT_TRUE(unmirrored.received == stream);
    EXPECT_EQ(meter.accepted(), 1);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(mirrored.size(), expected.size());
}

TEST_F(StarResonanceNetnsTest, TheBuiltInMeterReportsTheFight) {
    configure(true);
    ASSERT_FALSE(HasFatalFailure());
    // Flows point at the meter's own port.
    EXPECT_NE(module->getLocalPort(), 0);
    EXPECT_NE(module->getLocalPort(), kMirrorPort);

    const Game played = play(kGamePort, true);
    ASSERT_TRUE(played.connected);
    EXPECT_TRUE(played.received == stream) << played.received.size() << " of " << stream.size();
    EXPECT_EQ(gameReceived(), kHello + kAnswer);

    // 200 * (10 + 5 + 5) damage by Alice.
    const auto reported = [&] {
        for (const auto& report : reports())
            if (report.find(R"("playerName":"Alice","totalDamage":4000)") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(hxtest::waitFor(reported, 30s)) << (reports().empty() ? "no report" : reports().back());
}

}  // namespace
