// The detectors with sockets of their own against scripted echo peers on
// loopback, in virtual time: the entry node's time-stamp echo, the exit
// delay query and the Riot game datagram sent directly.
#include <gtest/gtest.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/udp.hpp>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/delay/delayClock.h"
#include "engine/delay/entryDelayDetector.h"
#include "engine/delay/exitDelayGetter.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/delay/riotGameDirectDetector.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/ping/probeClock.h"
#include "tests/unit/engine/ping/virtualLoop.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using nlohmann::json;

// A UDP peer on 127.0.0.1 that echoes at once, or keeps what it got for
// the test to answer later.
struct EchoPeer {
    // Binds to port 0 on loopback so the system picks a free port, which port() reads back.
    // Receiving starts at once, so datagrams sent to the peer after construction are caught.
    explicit EchoPeer(asio::io_context& io)
        : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        receive();
    }
    // Each datagram is kept in received, and its sender in lastSender, before the optional echo.
    // The handler re-arms itself, and an error such as a cancelled receive ends the chain.
    void receive() {
        socket.async_receive_from(asio::buffer(buffer), sender,
                                  [this](const boost::system::error_code& ec, size_t n) {
                                      if (ec) return;
                                      const std::string text(buffer.data(), n);
                                      received.push_back(text);
                                      lastSender = sender;
                                      if (echo) socket.send_to(asio::buffer(text), sender);
                                      receive();
                                  });
    }
    // Answers go to whichever address sent last, which is the detector's current socket.
    void answer(const std::string& text) { socket.send_to(asio::buffer(text), lastSender); }
    uint16_t port() const { return socket.local_endpoint().port(); }

    udp::socket socket;
    udp::endpoint sender, lastSender;
    std::array<char, 2048> buffer{};
    std::vector<std::string> received;
    bool echo = true;
};

class SocketDetectorTest : public ::testing::Test {
protected:
    // The virtual loop runs 1024 ticks per second, so a span in milliseconds becomes ms * 1024 /
    // 1000 ticks, walked in steps of 16 so that timers due in between fire in order. For example,
    // runMs(1500) advances 1536 ticks in 96 steps.
    void runMs(int ms) {
        for (int64_t t = 0; t < int64_t(ms) * 1024 / 1000; t += 16) loop.advance(16);
    }
    hxtest::VirtualLoop loop;
};

// A reply is accepted only as a 13-digit stamp, a colon, and exactly the target ip. A missing
// colon, a letter in the stamp or an empty stamp is invalid, while a trailing space or another ip
// is an ip mismatch; reason names the refusal and stays empty on success.
TEST(EntryReply, AcceptedOnlyAsTheEchoOfARequestForTheTarget) {
    struct Case {
        std::string text;
        bool accepted;
        std::string reason;
    };
    const Case cases[] = {
        {"1700000000123:10.0.0.1", true, ""},
        {"", false, "entry node ping reply buf len == 0"},
        {"1700000000123", false, "entry node ping reply is invalid"},
        {"1700000000123:10.0.0.2", false, "entry node ping reply ip no match"},
        {"1700000000123:10.0.0.1 ", false, "entry node ping reply ip no match"},
        {"17000x0000123:10.0.0.1", false, "entry node ping reply is invalid"},
        {":10.0.0.1", false, "entry node ping reply is invalid"},
    };
    for (const auto& c : cases) {
        const char* reason = "";
        const auto stamp = hxproxy::EntryDelayDetector::parseReply(
            reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), "10.0.0.1", reason);
        EXPECT_EQ(bool(stamp), c.accepted) << c.text;
        EXPECT_EQ(std::string(reason), c.reason) << c.text;
    }
}

// Each tuple leaves one argument out: a zero interval, an empty target or an empty port list.
// start then leaves the detector idle, with no loss and no probe counted.
TEST_F(SocketDetectorTest, EntryInitRefusesIncompleteArguments) {
    const uint16_t ports[] = {9993};
    for (auto [interval, target, n] :
         {std::tuple{0u, "127.0.0.1", 1}, {1000u, "", 1}, {1000u, "127.0.0.1", 0}}) {
        auto entry = std::make_shared<hxproxy::EntryDelayDetector>();
        entry->init(loop.io, interval, target, std::span<const uint16_t>(ports, size_t(n)), "");
        entry->start();
        EXPECT_FALSE(entry->isRunning());
        EXPECT_EQ(entry->getLossRate(), 0.0f);
        EXPECT_EQ(json::parse(entry->getResult())["ping_count"], 0);
    }
}

// Each port belongs to its own peer, so each peer's received list shows which probes went to that
// port.
TEST_F(SocketDetectorTest, EntryBurstsCountLossesAndMoveAcrossTheEchoPorts) {
    EchoPeer p1(*loop.io), p2(*loop.io), p3(*loop.io);
    const uint16_t ports[] = {p1.port(), p2.port(), p3.port()};
    auto entry = std::make_shared<hxproxy::EntryDelayDetector>();
    entry->init(loop.io, 1000, "127.0.0.1", ports, "");
    entry->setArea("hk");
    entry->setFrom("no-multi");
    EXPECT_EQ(entry->getLossRate(), 0.0f);
    entry->start();
    // The first burst: four probes 200 ms apart, each echoed at once (0 ms
    // in virtual time), then a pause of one interval.
    runMs(1500);
    EXPECT_EQ(p1.received.size(), 4u);
    EXPECT_EQ(entry->statistics().samples().size(), 4u);
    EXPECT_EQ(entry->statistics().lost(), 0u);
    // The first 13 characters are the stamp, followed by a colon and the target ip.
    EXPECT_EQ(p1.received[0].substr(13), ":127.0.0.1");

    // 9993 falls silent: the next burst of five is lost, and the probe
    // after it goes out on the next port.
    p1.echo = false;
    // Two seconds bring a burst of five probes to the silent first port (4 + 5 = 9 received), all
    // counted lost at the pause, and then one probe on the second port.
    runMs(2000);
    EXPECT_EQ(p1.received.size(), 9u);
    EXPECT_EQ(entry->statistics().lost(), 5u);
    EXPECT_EQ(entry->currentPort(), p2.port());
    EXPECT_EQ(p2.received.size(), 1u);
    // Datagrams from any other port change nothing, even a well-formed echo.
    const std::string forged = hxproxy::delayClock::stampText(hxproxy::delayClock::stampMs()) + ":127.0.0.1";
    loop.settle();
    // Five samples: four from the first burst and the echo from the second port.
    const size_t samples = entry->statistics().samples().size();
    EXPECT_EQ(samples, 5u);
    // Both sockets aim a well-formed echo at the detector's socket, but from ports other than the
    // current one, so neither is measured.
    p1.socket.send_to(asio::buffer(forged), p2.lastSender);
    p3.socket.send_to(asio::buffer(forged), p2.lastSender);
    loop.settle();
    EXPECT_EQ(entry->statistics().samples().size(), samples);
    EXPECT_NEAR(entry->getLossRate(), 0.05f, 1e-6);

    // A silent second port moves the detector to the third. A silent third port leaves it there,
    // because the third is the last in the list.
    p2.echo = false;
    runMs(2000);
    EXPECT_EQ(entry->currentPort(), p3.port());
    p3.echo = false;
    runMs(4000);
    EXPECT_EQ(entry->currentPort(), p3.port());

    const auto doc = json::parse(entry->getResult());
    EXPECT_EQ(doc["ping_ip"], "127.0.0.1");
    EXPECT_EQ(doc["ping_dst"], "entry_node");
    EXPECT_EQ(doc["ping_method"], "udp");
    EXPECT_EQ(doc["area"], "hk");
    // The echoes come back within the same virtual tick, so the smallest delay is 0.
    EXPECT_EQ(doc["delay_min"], 0);
    entry->stop();
    EXPECT_FALSE(entry->isRunning());
    // After stop, three more seconds add no sent probe, so no timer goes on probing.
    const size_t sent = entry->statistics().sent();
    runMs(3000);
    EXPECT_EQ(entry->statistics().sent(), sent);
}

// The peers stay silent so that each request is answered only by hand, and the request is checked
// down to its key order.
TEST_F(SocketDetectorTest, ExitGetterAddsItsRoundTripToTheEntryNodesFigure) {
    EchoPeer p1(*loop.io), p2(*loop.io), p3(*loop.io);
    for (auto* p : {&p1, &p2, &p3}) p->echo = false;
    const uint16_t ports[] = {p1.port(), p2.port(), p3.port()};
    auto getter = std::make_shared<hxproxy::ExitDelayGetter>();
    getter->init(loop.io, 1000, "127.0.0.1", ports, "");
    getter->setArea("hk");
    getter->setFrom("no-multi");
    getter->start();
    loop.settle();
    ASSERT_EQ(p1.received.size(), 1u);
    const json request = json::parse(p1.received[0]);
    EXPECT_EQ(p1.received[0],
              R"({"area":"hk","data":")" + request["data"].get<std::string>() + R"(","fdelay_only":false})");
    // data is the 13-digit send stamp, which the reply echoes back.
    EXPECT_EQ(request["data"].get<std::string>().size(), 13u);

    // Builds a reply that echoes a request's data, together with a list of per-area delays.
    auto answer = [](const std::string& request, const json& delays) {
        return json{{"data", json::parse(request)["data"]}, {"delay", delays}}.dump();
    };
    // 31 ticks is about 30 ms. The sample is that round trip plus the delay listed for the
    // getter's own area, 30 + 20 = 50; the "jp" entry is not used.
    loop.advance(31);  // 30 ms
    p1.answer(answer(p1.received[0],
                     json::array({{{"area", "hk"}, {"delay", 20}}, {{"area", "jp"}, {"delay", 5}}})));
    loop.settle();
    ASSERT_EQ(getter->statistics().samples().size(), 1u);
    EXPECT_NEAR(getter->statistics().samples()[0], 50, 1);
    runMs(1000);
    // The non-object entry is skipped, and the "hk" entry's -1 is kept as a -1 sample.
    p1.answer(answer(p1.received[1], json::array({"junk", {{"area", "hk"}, {"delay", -1}}})));
    loop.settle();
    EXPECT_EQ(getter->statistics().samples().back(), -1);

    // An empty "delay" and a numeric "data" are no replies: the ticks count
    // the requests lost, and after three the getter moves to the next port.
    runMs(1000);
    // An empty delay list, a numeric data field and text that is not JSON: none of the three
    // counts as a reply.
    p1.answer(answer(p1.received[2], json::array()));
    p1.answer(json{{"data", 1700000000123}, {"delay", json::array({{{"area", "hk"}, {"delay", 1}}})}}.dump());
    p1.answer("\xEF\xBB\xBF{not json");
    loop.settle();
    runMs(3000);
    // Three unanswered requests are counted lost and move the getter to the second port. Later
    // silences move it to the third port, where it stays.
    EXPECT_EQ(getter->statistics().lost(), 3u);
    EXPECT_EQ(getter->currentPort(), p2.port());
    EXPECT_EQ(p2.received.size(), 1u);
    runMs(3000);
    EXPECT_EQ(getter->currentPort(), p3.port());
    runMs(3000);
    EXPECT_EQ(getter->currentPort(), p3.port());
    const auto doc = json::parse(getter->getResult());
    EXPECT_EQ(getter->getTarget(), "10.10.10.1");
    EXPECT_EQ(doc["ping_ip"], "10.10.10.1");
    EXPECT_EQ(doc["ping_method"], "udp");
    getter->stop();
    EXPECT_FALSE(getter->isRunning());
}

// While it lives, every socket the engine opens fails in its protect step.
struct FailingSocketProtect {
    FailingSocketProtect() {
        auto& protect = hxproxy::ClientConfigure::instance()->m_socketProtect;
        saved = protect;
        protect = [](int, bool) -> bool { throw std::runtime_error("socket protect failed"); };
    }
    ~FailingSocketProtect() { hxproxy::ClientConfigure::instance()->m_socketProtect = saved; }
    decltype(hxproxy::ClientConfigure::m_socketProtect) saved;
};

// 2500 ms cover the requests at 0, 1000 and 2000 ms, all sent to the silent first port.
TEST_F(SocketDetectorTest, ExitGetterAsksAgainAfterAFailedReopen) {
    EchoPeer p1(*loop.io), p2(*loop.io);
    for (auto* p : {&p1, &p2}) p->echo = false;
    const uint16_t ports[] = {p1.port(), p2.port()};
    auto getter = std::make_shared<hxproxy::ExitDelayGetter>();
    getter->init(loop.io, 1000, "127.0.0.1", ports, "");
    getter->setArea("hk");
    getter->start();
    runMs(2500);
    ASSERT_EQ(p1.received.size(), 3u);
    {
        // The third unanswered request moves the getter on, to a socket it
        // cannot have.
        FailingSocketProtect guard;
        // The tick at 3000 ms counts the third request lost and turns to the second port, whose
        // socket cannot be protected, leaving the getter stopped.
        runMs(1000);
    }
    EXPECT_TRUE(p2.received.empty());
    EXPECT_FALSE(getter->isRunning());
    // The next interval opens it and asks from there.
    runMs(1000);
    ASSERT_EQ(p2.received.size(), 1u);
    EXPECT_TRUE(getter->isRunning());
    loop.advance(20);
    p2.answer(json{{"data", json::parse(p2.received[0])["data"]},
                   {"delay", json::array({{{"area", "hk"}, {"delay", 7}}})}}
                  .dump());
    loop.settle();
    ASSERT_EQ(getter->statistics().samples().size(), 1u);
    // The sample is at least 7: the peer's figure of 7 plus the 20-tick round trip.
    EXPECT_GE(getter->statistics().samples()[0], 7);
    // The request that could not go out counts as sent and lost.
    EXPECT_EQ(getter->statistics().sent(), 5u);
    EXPECT_EQ(getter->statistics().lost(), 4u);
    getter->stop();
}

// The first port is silent and the second echoes, so every measured sample comes from the second
// port.
TEST_F(SocketDetectorTest, EntryProbesAgainAfterAFailedReopen) {
    EchoPeer p1(*loop.io), p2(*loop.io);
    p1.echo = false;
    const uint16_t ports[] = {p1.port(), p2.port()};
    auto entry = std::make_shared<hxproxy::EntryDelayDetector>();
    entry->init(loop.io, 1000, "127.0.0.1", ports, "");
    entry->start();
    runMs(1500);
    ASSERT_EQ(p1.received.size(), 4u);
    {
        // The pause counts the unanswered burst, and the probe after it
        // moves on, to a socket it cannot have.
        FailingSocketProtect guard;
        runMs(200);
    }
    EXPECT_EQ(entry->statistics().lost(), 4u);
    EXPECT_TRUE(p2.received.empty());
    EXPECT_FALSE(entry->isRunning());
    // The next probe of the burst opens it and the echoes are measured again.
    runMs(1000);
    EXPECT_TRUE(entry->isRunning());
    EXPECT_EQ(entry->currentPort(), p2.port());
    // At least three echoes come back from the second port within one second, and each one is
    // measured.
    EXPECT_GE(p2.received.size(), 3u);
    EXPECT_EQ(entry->statistics().samples().size(), p2.received.size());
    entry->stop();
}

// Ten probes carry the given datagram, each answered 41 ticks (about 40 ms) after it left. The run
// completes once with its count and average, and twelve intervals still send only ten probes.
TEST_F(SocketDetectorTest, RiotDirectRunMeasuresTheReplayedDatagram) {
    EchoPeer server(*loop.io);
    server.echo = false;
    auto endpoint = hxtest::sharedEndpoint("127.0.0.1", server.port(), 17, "hk");
    auto riot = std::make_shared<hxproxy::RiotGameDirectDetector>(
        loop.io, "hk", endpoint, hxtest::bytesBuffer("riot datagram"), 1000, 10);
    auto uploader = std::make_shared<hxproxy::PingTrafficDelayUploader>();
    riot->setDelayUploader(uploader);
    std::vector<std::pair<uint32_t, uint32_t>> done;
    riot->setDelayCallback([&](uint32_t count, uint32_t average) { done.emplace_back(count, average); });
    riot->start();
    for (int i = 0; i < 12; ++i) {
        loop.settle();
        loop.advance(41);
        if (server.received.size() == size_t(i + 1)) server.answer("any answer");
        loop.settle();
        // Together with the 41 ticks before the answer, this makes 1024 ticks, one second per
        // interval.
        loop.advance(1024 - 41);
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first, 10u);
    EXPECT_NEAR(done[0].second, 40, 1);
    EXPECT_EQ(server.received.size(), 10u);
    EXPECT_EQ(server.received[0], "riot datagram");
    EXPECT_EQ(uploader->getDelays().size(), 10u);
    const auto doc = json::parse(riot->getResult());
    // The result reports area "local" and from "direct", although the detector was made with "hk".
    EXPECT_EQ(doc["area"], "local");
    EXPECT_EQ(doc["from"], "direct");
    EXPECT_EQ(doc["ping_count"], 10);
    riot->stop();
}

// On the connected socket, the port-unreachable answer to one probe fails
// the send of a later one: those count as lost and the run goes on.
TEST_F(SocketDetectorTest, RiotDirectRunAgainstAClosedPortCompletesAsUnanswered) {
    // Binding a socket and closing it at the end of the block yields a port with nothing
    // listening.
    uint16_t closed = 0;
    {
        udp::socket socket(*loop.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed = socket.local_endpoint().port();
    }
    auto riot = std::make_shared<hxproxy::RiotGameDirectDetector>(
        loop.io, "hk", hxtest::sharedEndpoint("127.0.0.1", closed, 17, "hk"),
        hxtest::bytesBuffer("riot datagram"), 1000, 10);
    std::vector<std::pair<uint32_t, uint32_t>> done;
    riot->setDelayCallback([&](uint32_t count, uint32_t average) { done.emplace_back(count, average); });
    riot->start();
    runMs(12000);
    ASSERT_EQ(done.size(), 1u);
    // Every probe counts as lost, so the average passed to the callback is kNoAnswer.
    EXPECT_EQ(done[0], std::make_pair(10u, hxproxy::RiotGameDirectDetector::kNoAnswer));
    const auto doc = json::parse(riot->getResult());
    EXPECT_EQ(doc["ping_count"], 10);
    EXPECT_EQ(doc["pack_loss"].dump(), "1.0");
    riot->stop();
}

// The direct socket is IPv4: a game server it cannot be connected to leaves
// the run with nothing to measure.
TEST_F(SocketDetectorTest, RiotDirectRunWithoutASocketCompletesAsUnansweredWithoutItsUploader) {
    // The IPv6 server cannot be reached over the IPv4 socket, and the uploader is dropped at
    // start. A count of 10 completes with zero probes and kNoAnswer, while a count of 0 never
    // completes.
    for (uint32_t count : {10u, 0u}) {
        auto endpoint = hxtest::sharedEndpoint("::1", 5100, 17, "hk");
        auto riot = std::make_shared<hxproxy::RiotGameDirectDetector>(
            loop.io, "hk", endpoint, hxtest::bytesBuffer("riot datagram"), 1000, count);
        riot->setDelayUploader(std::make_shared<hxproxy::PingTrafficDelayUploader>());
        std::vector<std::pair<uint32_t, uint32_t>> done;
        riot->setDelayCallback([&](uint32_t n, uint32_t average) { done.emplace_back(n, average); });
        riot->start();
        EXPECT_TRUE(done.empty()) << "its starter goes on with the other path first";
        EXPECT_FALSE(riot->getDelayUploader()) << "never to be chosen";
        runMs(12000);
        if (count == 0) {
            EXPECT_TRUE(done.empty()) << "a run without a count never completes";
        } else {
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0], std::make_pair(0u, hxproxy::RiotGameDirectDetector::kNoAnswer));
        }
        EXPECT_EQ(json::parse(riot->getResult())["ping_count"], 0);
        riot->stop();
    }
}

// Its owner stops it in the loop pass that also holds its due probe tick.
TEST_F(SocketDetectorTest, ValorantDirectDetectorStoppedOnItsTickEnds) {
    // A count of 0 keeps probing until stopped, and the first probe is out after start and one
    // settle.
    EchoPeer server(*loop.io);
    auto riot = std::make_shared<hxproxy::RiotGameDirectDetector>(
        loop.io, "hk", hxtest::sharedEndpoint("127.0.0.1", server.port(), 17, "hk"),
        hxtest::bytesBuffer("riot datagram"), 1000, 0);
    riot->start();
    loop.settle();
    ASSERT_EQ(server.received.size(), 1u);
    // Due a tick before the probe tick: both leave the timer queue together,
    // this one first.
    asio::basic_waitable_timer<hxproxy::AsioClock, hxproxy::AsioWaitTraits> owner(*loop.io);
    // Due one tick before the next probe tick, so both are due in the same advance and the owner's
    // handler runs first.
    owner.expires_at(hxproxy::AsioClock::now() + proxyPing::ticksOfMs(1000) - hxproxy::TimeType(1));
    owner.async_wait([&](const boost::system::error_code&) { riot->stop(); });
    loop.advance(proxyPing::ticksOfMs(1000).count());
    runMs(5000);
    // The owner's stop keeps the due tick from sending, so only the first probe was ever sent.
    EXPECT_EQ(riot->statistics().sent(), 1u);
    // After the test drops its own reference, settling the loop lets pending handlers run out; an
    // expired weak pointer shows that nothing still holds the detector.
    std::weak_ptr<hxproxy::RiotGameDirectDetector> weak = riot;
    riot.reset();
    loop.settle();
    EXPECT_TRUE(weak.expired()) << "a timer still holds it";
}

// The server is the unreachable IPv6 one, and stopping right after start, before the posted
// failure runs, keeps the completion callback from being called.
TEST_F(SocketDetectorTest, RiotDirectRunStoppedBeforeItsFailureIsPostedStaysSilent) {
    auto riot = std::make_shared<hxproxy::RiotGameDirectDetector>(
        loop.io, "hk", hxtest::sharedEndpoint("::1", 5100, 17, "hk"), hxtest::bytesBuffer("x"), 1000, 10);
    bool called = false;
    riot->setDelayCallback([&](uint32_t, uint32_t) { called = true; });
    riot->start();
    riot->stop();
    runMs(2000);
    EXPECT_FALSE(called);
}

}  // namespace
