// The damage meter on real loopback connections, its loop on a thread of
// its own and its clock in manual time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/config/game/star_resonance/dps/star_resonance_dps_vo.h"
#include "engine/flow/eventUpLoad.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/config/game/star_resonance/dps/dpsStream.h"

namespace {

using hxproxy::PlayerDamage;
using hxproxy::StarResonanceDpsService;
using namespace dpsstream;
using namespace std::chrono_literals;

// These ids appear in fightStream: two players, a summon that the stream assigns to Bob, and the
// monster that every hit lands on.
constexpr uint64_t kServiceAlice = 1001;
constexpr uint64_t kServiceBob = 1002;
constexpr uint64_t kSummon = 5001;
constexpr uint64_t kServiceMonster = 9000;

// A blocking client socket of the test; closed with the object.
class Client {
public:
    // TCP_NODELAY sends small chunks without delay. The 30 s SO_SNDTIMEO turns a send to a server
    // that stopped reading into a failure instead of a hang. connectNow false lets a test own the
    // descriptor first and connect later.
    explicit Client(uint16_t port, bool connectNow = true) : m_port(port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{30, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connectNow) connect();
    }
    bool connect() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        return m_connected;
    }
    ~Client() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_connected; }
    void setSendBuffer(int bytes) { ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

    // Whole buffer or false.
    bool send(const uint8_t* data, size_t size) {
        // This loop handles partial sends. MSG_NOSIGNAL makes a closed peer return an error
        // instead of raising SIGPIPE, and a send timeout or a reset ends the loop with false.
        while (size) {
            const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool send(const Bytes& data) { return send(data.data(), data.size()); }

    // The server closed: end of stream or a reset, without blocking.
    bool closedByPeer() const {
        uint8_t byte;
        const ssize_t n = ::recv(m_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        // The peek consumes nothing. A result of 0 means an orderly close, and EAGAIN means the
        // socket is open with nothing to read. Any other error, such as a reset, counts as closed.
        // Pending data gives false.
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    uint16_t m_port;
    int m_fd = -1;
    bool m_connected = false;
};

// The clock is manual, so ticks come only from advanceSecond. Reports arrive on the loop thread,
// so the sink stores the AION_DPS_INFO ones under a mutex. The work guard keeps io->run from
// returning while the loop is idle.
class DpsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        hxproxy::AsioClock::setManual(true);
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t type, const std::string& name, const std::string& text) {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (type == 0 && name == "AION_DPS_INFO") m_reports.push_back(text);
            },
            nullptr, this);
        io = std::make_shared<boost::asio::io_context>();
        service = std::make_shared<StarResonanceDpsService>();
        service->initial(io);
        port = service->getLocalPort();
        m_thread = std::thread([io = io] {
            auto work = boost::asio::make_work_guard(*io);
            io->run();
        });
    }

    void TearDown() override {
        // deinitial runs on the loop thread. The loop is then stopped and joined before the sink
        // and manual clock are reset, so the loop cannot use them after they are gone.
        hxtest::runOnLoop(*io, [&] { service->deinitial(); });
        EXPECT_EQ(service->getLocalPort(), 0);
        io->stop();
        m_thread.join();
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        hxproxy::AsioClock::setManual(false);
    }

    template <typename T>
    T onLoop(const std::function<T()>& fn) {
        // result is filled by the closure and read as soon as runOnLoop returns.
        T result{};
        hxtest::runOnLoop(*io, [&] { result = fn(); });
        return result;
    }
    size_t connections() {
        return onLoop<size_t>([&] { return service->connectionCount(); });
    }
    uint64_t damage(const std::string& name) {
        return onLoop<uint64_t>([&] {
            PlayerDamage record;
            return service->getPlayerDamageCopy(name, record) ? record.totalDamage : 0;
        });
    }
    // One second of the manual clock, and the tick it brings.
    void advanceSecond() {
        const uint64_t before = onLoop<uint64_t>([&] { return service->tickCount(); });
        // One second is 1024 units of the manual clock. The wait until tickCount grows ensures the
        // tick has run, and its report has been sent, before the caller looks.
        hxproxy::AsioClock::advance(hxproxy::TimeType(1024));
        ASSERT_TRUE(hxtest::waitFor(
            [&] { return onLoop<uint64_t>([&] { return service->tickCount(); }) > before; }, 60s));
    }
    std::vector<std::string> takeReports() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_reports, {});
    }

    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<StarResonanceDpsService> service;
    uint16_t port = 0;

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_reports;
};

// Pattern twice, both identity forms, a summon owner, hits in plain and
// compressed frames, a heal, and junk that forces a resynchronisation.
Bytes fightStream() {
    // The first pattern is preceded by junk, and the connection is verified on the second pattern.
    // The invalid frame length before the third pattern forces a resync. Totals: Alice 100 + 150 +
    // 50 = 300, Bob 60 + 40 from his summon = 100, and the heal adds nothing.
    Bytes s = cat({{0x42, 0x17}, pattern(), {0x01, 0x02}, pattern()});
    append(s, plainFrame(identityA(kServiceAlice, "Alice", {0x0a, 0x0b})));
    append(s, compressedFrame(cat({message(identityB(kServiceBob, "Bob")), message(summon(kSummon, kServiceBob))})));
    append(s, plainFrame(hit(kServiceAlice, kServiceMonster, 100)));
    append(s, plainFrame(heal(kServiceAlice, 1000)));
    append(s, {0x00, 0x99, 0x98, 0x97});  // an invalid frame length
    append(s, pattern());
    append(s, compressedFrame(cat({message(hit(kServiceBob, kServiceMonster, 60)), message(hit(kServiceAlice, kServiceMonster, 150))})));
    append(s, compressedFrame(cat({message(hit(kSummon, kServiceMonster, 40))})));
    append(s, plainFrame(hit(kServiceAlice, kServiceMonster, 50)));
    return s;
}

TEST_F(DpsServiceTest, ListensOnLoopbackOnly) {
    EXPECT_NE(port, 0);
    const std::string tcp = [] {
        std::string all;
        FILE* f = std::fopen("/proc/net/tcp", "r");
        char buf[512];
        while (f && std::fgets(buf, sizeof buf, f)) all += buf;
        if (f) std::fclose(f);
        return all;
    }();
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    EXPECT_NE(tcp.find(local), std::string::npos);
}

TEST_F(DpsServiceTest, StreamCutAtRandomPointsGivesTheReport) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    const Bytes stream = fightStream();
    // The fixed seed makes the cuts repeatable. Chunks of 1 to 23 bytes split varints, patterns
    // and compressed frames across reads, and the occasional yield lets the loop read between
    // sends.
    std::mt19937 random(79);
    for (size_t pos = 0; pos < stream.size();) {
        const size_t n =
            std::min<size_t>(stream.size() - pos, std::uniform_int_distribution<size_t>(1, 23)(random));
        ASSERT_TRUE(client.send(stream.data() + pos, n));
        pos += n;
        if (random() % 4 == 0) std::this_thread::yield();
    }
    ASSERT_TRUE(hxtest::waitFor([&] { return damage("Alice") == 300 && damage("Bob") == 100; }, 60s))
        << damage("Alice") << " " << damage("Bob");

    // Percent is measured against the top damage, not the sum: Bob's 100 of 300 truncates to 33,
    // whereas the sum of 400 would give 25. Dps is total over battleTime: 300 / 2 = 150 and 100 /
    // 2 = 50.
    advanceSecond();
    auto reports = takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(
        reports[0],
        R"({"dmgInfo":[{"playerName":"Alice","totalDamage":300,"battleTime":2,"dps":150,"damagePercent":100},)"
        R"({"playerName":"Bob","totalDamage":100,"battleTime":2,"dps":50,"damagePercent":33}],)"
        R"("totalBattleTime":1})");

    // After a reset, two ticks produce no report, so empty statistics are not reported.
    hxtest::runOnLoop(*io, [&] { service->resetDpsData(); });
    advanceSecond();
    advanceSecond();
    EXPECT_TRUE(takeReports().empty());

    // Bob's earlier name still resolves after the reset, so this hit counts: 8 / 2 = 4 dps.
    ASSERT_TRUE(client.send(plainFrame(hit(kServiceBob, kServiceMonster, 8))));
    ASSERT_TRUE(hxtest::waitFor([&] { return damage("Bob") == 8; }, 60s));
    advanceSecond();
    reports = takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(
        reports[0],
        R"({"dmgInfo":[{"playerName":"Bob","totalDamage":8,"battleTime":2,"dps":4,"damagePercent":100}],)"
        R"("totalBattleTime":1})");
}

// With only one pattern the connection stays unverified, and it is closed on the eleventh second,
// not the tenth. The identity it carried was not kept, so the name lookup returns empty.
TEST_F(DpsServiceTest, PatternSeenOnceClosesElevenSecondsAfterAccept) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(
        cat({pattern(), plainFrame(identityA(kServiceAlice, "Alice")), plainFrame(hit(kServiceAlice, kServiceMonster, 5))})));
    ASSERT_TRUE(hxtest::waitFor([&] { return connections() == 1; }, 60s));
    for (int i = 0; i < 10; ++i) advanceSecond();
    EXPECT_FALSE(client.closedByPeer());
    advanceSecond();
    EXPECT_TRUE(hxtest::waitFor([&] { return client.closedByPeer(); }, 60s));
    EXPECT_EQ(connections(), 0u);
    EXPECT_EQ(onLoop<std::string>([&] { return service->getPlayerInfo(kServiceAlice); }), "");
}

TEST_F(DpsServiceTest, VerifiedConnectionIdleElevenSecondsIsClosed) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(cat({pattern(), pattern(), plainFrame(identityA(kServiceAlice, "Alice")),
                                 plainFrame(hit(kServiceAlice, kServiceMonster, 5))})));
    ASSERT_TRUE(hxtest::waitFor([&] { return damage("Alice") == 5; }, 60s));
    for (int i = 0; i < 10; ++i) advanceSecond();
    EXPECT_FALSE(client.closedByPeer());
    // A read refreshes the connection.
    ASSERT_TRUE(client.send(plainFrame(hit(kServiceAlice, kServiceMonster, 5))));
    ASSERT_TRUE(hxtest::waitFor([&] { return damage("Alice") == 10; }, 60s));
    for (int i = 0; i < 10; ++i) advanceSecond();
    EXPECT_FALSE(client.closedByPeer());
    advanceSecond();
    EXPECT_TRUE(hxtest::waitFor([&] { return client.closedByPeer(); }, 60s));
    EXPECT_EQ(connections(), 0u);
}

// Leaving the scope closes the client's socket. The server drops the connection on end of stream
// without waiting for the idle timeout.
TEST_F(DpsServiceTest, EndOfStreamRemovesTheConnectionAtOnce) {
    {
        Client client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(hxtest::waitFor([&] { return connections() == 1; }, 60s));
    }
    EXPECT_TRUE(hxtest::waitFor([&] { return connections() == 0; }, 60s));
}

TEST_F(DpsServiceTest, AtMost256ConnectionsAreServed) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 300; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->connected());
    }
    auto closedCount = [&] {
        return std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->closedByPeer(); });
    };
    // 300 clients minus the 256 served leaves 44 closed by the server.
    ASSERT_TRUE(hxtest::waitFor([&] { return closedCount() == 44 && connections() == 256; }, 60s))
        << closedCount() << " closed, " << connections() << " kept";

    const Bytes stream = cat(
        {pattern(), pattern(), plainFrame(identityA(kServiceAlice, "Alice")), plainFrame(hit(kServiceAlice, kServiceMonster, 1))});
    // Each of the 256 kept connections verifies itself and lands a hit of 1, so Alice reaches 256.
    for (auto& c : clients) {
        if (!c->closedByPeer()) {
            ASSERT_TRUE(c->send(stream));
        }
    }
    EXPECT_TRUE(hxtest::waitFor([&] { return damage("Alice") == 256; }, 60s)) << damage("Alice");
}

TEST_F(DpsServiceTest, UnverifiedFloodIsClosedAtTheCap) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    // A small send buffer keeps the kernel from absorbing much. Once the server closes the
    // connection, send fails long before 10 MiB have been written.
    client.setSendBuffer(64 << 10);
    const Bytes chunk(64 << 10, 0x41);
    size_t written = 0;
    while (written < (10u << 20) && client.send(chunk)) written += chunk.size();
    EXPECT_LT(written, 10u << 20);
    EXPECT_TRUE(hxtest::waitFor([&] { return connections() == 0; }, 60s));
}

// Descriptors run out while clients wait in the backlog: the service keeps
// accepting once they are back.
TEST_F(DpsServiceTest, AcceptResumesAfterDescriptorsRunOut) {
    // The sanitizers' runtime needs descriptors of its own the first time it
    // checks a type: the paths that run while none are left are run once first.
    {
        Client warm(port);
        ASSERT_TRUE(hxtest::waitFor([&] { return connections() == 1; }, 60s));
        // A failed accept's error code is checked against its category.
        for (const auto* category : {&boost::system::system_category(), &boost::system::generic_category()})
            EXPECT_TRUE(boost::system::error_code(EMFILE, *category).failed());
    }
    ASSERT_TRUE(hxtest::waitFor([&] { return connections() == 0; }, 60s));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<std::unique_ptr<Client>> clients;
    // The sockets are created before the limit is lowered, so only the server's accept needs a new
    // descriptor.
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(port, false));
    size_t open = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit tight = saved;
    // The limit equals the number of descriptors now open, so no new descriptor can be created.
    tight.rlim_cur = open - 1;  // the count saw its own descriptor
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Holes below the limit would still take an accepted socket.
    std::vector<int> fillers;
    // /dev/null fills any free numbers below the limit, up to 64, so the server's accept finds
    // none.
    for (int fd; fillers.size() < 64 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    bool connected = true;
    // connect is evaluated before the &&, so every client still connects after an earlier one
    // fails.
    for (auto& c : clients) connected = c->connect() && connected;
    // Let the failing accepts happen and back off.
    for (int i = 0; i < 3; ++i) hxtest::runOnLoop(*io, [] {});
    // The descriptors and limit are restored before any ASSERT, since a failed ASSERT returns and
    // would leave the process limited.
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    // No client was accepted while descriptors were out.
    EXPECT_EQ(connections(), 0u);
    ASSERT_TRUE(hxtest::waitFor(
        [&] {
            // Each poll moves the manual clock 10 units (about 10 ms) so a timed retry of accept
            // can fire.
            hxproxy::AsioClock::advance(hxproxy::TimeType(10));
            return connections() == 3;
        },
        60s));
}

}  // namespace
