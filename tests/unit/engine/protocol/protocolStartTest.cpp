// Start documents through the engine client's start path: what the filter
// holds once the engine has begun connecting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "tests/unit/engine/protocol/protocolTestSupport.h"

namespace {

using namespace std::chrono_literals;
using hxtest::bufferOf;
using hxtest::camouflageEntry;
using hxtest::kHandshake;

// Game id given to clientStartDocument; listsAsked and removeGame use the same id.
constexpr uint32_t kGame = 7;

// The start document with `protocol` as its divert's "protocol" member.
std::string startDocument(const std::string& protocol) {
    std::string document = hxtest::clientStartDocument(kGame);
    // An empty argument leaves the document without a protocol member, the start without the
    // section.
    if (protocol.empty()) return document;
    const std::string routing = R"("routing": {"defaultOutTag": "tunnel", "rules": []},)";
    // Inserts right after the routing member, inside the same object; a missing anchor is reported
    // as a test failure.
    auto at = document.find(routing);
    EXPECT_NE(at, std::string::npos);
    return document.insert(at + routing.size(), R"("protocol": )" + protocol + ",");
}

class ProtocolStartTest : public hxtest::ProtocolFilterFixture {
protected:
    void SetUp() override {
        ProtocolFilterFixture::SetUp();
        // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory, so each test
        // has its own state directory, removed in TearDown.
        char pattern[] = "/tmp/hx_protocol_start.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_stateDir = pattern;
        hxproxy::ConfigManagerAgg::instance()->setStateDirectory(m_stateDir);
    }
    void TearDown() override {
        ProtocolFilterFixture::TearDown();
        std::filesystem::remove_all(m_stateDir);
    }

    // Starts an engine with the document until it connects, then stops it.
    // The start takes the text by reference and may rewrite it.
    // whileRunning runs between CONNECTING and the stop, while the game's
    // record (and its packet filter) is held.
    void start(std::string document, const std::function<void()>& whileRunning = {}) {
        // Resets the client configuration singleton so nothing from the previous start carries
        // over.
        hxproxy::ClientConfigure::instance()->reset();
        hxtest::EventRecorder recorder;
        auto client = std::make_shared<hxproxy::socks5Client>(recorder.callback());
        client->initial(hxtest::ProcessLogCapture::instance().callback());
        // Keeps level 1 after the client's initial, so the miss lines listsAsked counts are
        // written.
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(1);
        client->setDohHost("localhost");
        client->setManagementSocketPath(m_stateDir + "/run/management.sock");
        // Sessions are the test's control session type, given the delegator, loop, mode and game
        // id.
        client->setControlFactory([](hxproxy::clientSessionDelegator* delegator,
                                     const hxproxy::socks5Client::IoContextPtr& io, proxyModeType mode,
                                     uint32_t gameId, const std::shared_ptr<hxproxy::AccNodeE>&) {
            return std::make_shared<hxtest::TestControlSession>(delegator, *io, mode, gameId, false);
        });
        // start blocks until stop, so it runs on its own thread; document, captured by reference,
        // outlives it because get() is called before returning.
        auto run = std::async(std::launch::async, [&] { return client->start(document, nullptr, nullptr); });
        // The filter checks run only once CONNECTING is recorded, while the game's record exists.
        EXPECT_TRUE(recorder.waitFor("CONNECTING")) << document;
        if (whileRunning) whileRunning();
        client->stop();
        // A start that does not return within ten seconds of the stop fails the test.
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        run.get();
    }

    std::string m_stateDir;
};

TEST_F(ProtocolStartTest, WithoutTheSectionBitTorrentStaysLocal) {
    start(startDocument(""), [&] {
        EXPECT_EQ(filter()->match(bufferOf(kHandshake), 6), "BT");
        EXPECT_EQ(filter()->getAction("BT"), "local");
        // Without the section the game has no ruler lists.
        EXPECT_EQ(listsAsked(kGame, 1), 0u);
    });
}

// Each run has its own section's BitTorrent action; the stop takes it away.
TEST_F(ProtocolStartTest, BtSectionDisablesOrRetags) {
    start(startDocument(R"({"BT": {"enable": false}})"), [&] {
        EXPECT_EQ(filter()->match(bufferOf(kHandshake), 6), "");
        EXPECT_EQ(filter()->getAction("BT"), "");
    });
    start(startDocument(R"({"BT": {"outTag": "tunnel"}})"), [&] {
        EXPECT_EQ(filter()->match(bufferOf(kHandshake), 6), "BT");
        EXPECT_EQ(filter()->getAction("BT"), "tunnel");
    });
    EXPECT_EQ(filter()->getAction("BT"), "");
    start(startDocument(""), [&] { EXPECT_EQ(filter()->getAction("BT"), "local"); });
}

// The UDP entry's unknown rulerName gives no list, while the ICMP and TCP entries do.
TEST_F(ProtocolStartTest, RulerListsPerGameUntilRemovedOrCleared) {
    const std::string camo = camouflageEntry();
    start(startDocument(R"({"icmp": [)" + camo + R"(], "tcp": [)" + camo +
                        R"(],)"
                        R"( "udp": [{"rulerName": "unknown", "rulers": []}]})"),
          [&] {
              EXPECT_EQ(listsAsked(kGame, 1), 1u);
              EXPECT_EQ(listsAsked(kGame, 6), 1u);
              EXPECT_EQ(listsAsked(kGame, 17), 0u);
              EXPECT_EQ(listsAsked(kGame + 1, 1), 0u);
              // Removing the game mid-run drops its lists at once.
              filter()->removeGame(kGame);
              EXPECT_EQ(listsAsked(kGame, 1), 0u);
              EXPECT_EQ(filter()->getAction("BT"), "local") << "dropping a game keeps the payload rulers";
          });

    start(startDocument(R"({"icmp": [)" + camo + "]}"), [&] {
        EXPECT_EQ(listsAsked(kGame, 1), 1u);
        // Unlike removeGame, clear also takes the payload ruler.
        filter()->clear();
        EXPECT_EQ(listsAsked(kGame, 1), 0u);
        EXPECT_EQ(filter()->match(bufferOf(kHandshake), 6), "");
        EXPECT_EQ(filter()->getAction("BT"), "");
    });

    // The game's lists go with its record when the engine stops.
    start(startDocument(R"({"icmp": [)" + camo + "]}"));
    EXPECT_EQ(listsAsked(kGame, 1), 0u);

    // A new run without the section brings BT back but no lists.
    start(startDocument(""), [&] {
        EXPECT_EQ(filter()->match(bufferOf(kHandshake), 6), "BT");
        EXPECT_EQ(listsAsked(kGame, 1), 0u);
    });
}

}  // namespace
