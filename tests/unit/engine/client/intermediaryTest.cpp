// The intermediary routes every tun message by its type to the input manager,
// the delegator or the game's control-session manager, and finds the output
// transport of new flows.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/control/controlSessionManager.h"
#include "packetPathSupport.h"
#include "tests/unit/engine/client/clientTestSupport.h"

namespace {

using hxproxy::Intermediary;
using hxtest::Bytes;
using Tun = hxproxy::TunMessageType;

// Builds one Intermediary wired for game 7 to a recording delegator, a ControlSessionManager
// holding the recording session "hk", and an InputManager whose factory hands back a single
// recording input. Tests then call onTunMessage and onDataMessage and check what each recorder
// collected. Log lines go to the process-wide ProcessLogCapture, which outlives any one test, so
// each check takes a count first and expects it to rise by exactly one. Tests that change
// ClientConfigure or the ConfigManagerAgg registry set them back before they end, because both are
// shared by every test in the process.
class IntermediaryTest : public ::testing::Test {
protected:
    // The log is pointed at the capture before any partner is built, so lines written during setup
    // and during the test are all counted.
    void SetUp() override {
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->init(
            hxtest::ProcessLogCapture::instance().callback());
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(1);
        hub = std::make_shared<Intermediary>();
        delegator = std::make_shared<hxtest::RecordingDelegator>();
        control = std::make_shared<hxtest::RecordingControl>();
        manager = std::make_shared<hxproxy::ControlSessionManager>(7);
        manager->addControlSession("hk", control);
        input = std::make_shared<hxtest::RecordingInput>();
        inputManager = std::make_shared<hxproxy::InputManager>(0, 7);
        // The factory ignores its arguments and always returns the fixture's own input, so
        // whatever the manager builds during initial is the object the tests inspect.
        inputManager->setInputFactory([this](hxproxy::InputManager&,
                                             const hxproxy::InputManager::IoContextPtr&,
                                             uint32_t) { return input; });
        // initial gets no io_context here. The assert ends the test early if the manager fails to
        // start, since every later check on input depends on it.
        ASSERT_TRUE(inputManager->initial(nullptr, 7));
        hub->setDataProcessDelegator(delegator);
        hub->setInputManager(inputManager);
        // Only game 7 has a manager, so a post for game 8 exercises the path where no manager is
        // found.
        hub->setControlSessionManager(manager, 7);
    }
    // gameId defaults to 7, the only game wired in SetUp.
    void post(Tun type, hxproxy::BufferPtr buffer, uint32_t gameId = 7) {
        hub->onTunMessage(type, buffer, gameId);
    }
    // The count covers every line captured so far in the process, not just this test's, so callers
    // compare a before value with before + 1.
    static size_t logged(const std::string& text) {
        return hxtest::ProcessLogCapture::instance().count(text);
    }

    std::shared_ptr<Intermediary> hub;
    std::shared_ptr<hxtest::RecordingDelegator> delegator;
    std::shared_ptr<hxtest::RecordingControl> control;
    std::shared_ptr<hxproxy::ControlSessionManager> manager;
    std::shared_ptr<hxtest::RecordingInput> input;
    std::shared_ptr<hxproxy::InputManager> inputManager;
};

// Each tun message type goes to exactly one partner: to-device packets to the input, from-device
// packets to the delegator, and to-control packets to game 7's session.
TEST_F(IntermediaryTest, MessagesReachTheirPartner) {
    const Bytes packet = hxtest::ipv4Packet(17, hxtest::udpPayload(1000, 2000, {1, 2, 3}));
    post(Tun::kPacketToDevice, hxtest::bufferOf(packet));
    EXPECT_EQ(input->sent, std::vector<Bytes>{packet});
    post(Tun::kPacketFromDevice, hxtest::bufferOf(packet));
    EXPECT_EQ(delegator->received, std::vector<Bytes>{packet});
    post(Tun::kPacketToControl, hxtest::bufferOf(packet));
    EXPECT_EQ(control->packets, std::vector<Bytes>{packet});

    // Three different types all reach the session's up handler, so ups ends at 3.
    for (Tun type : {Tun::kTunUp, Tun::kRpcInputUp, Tun::kHookInputUp}) post(type, hxtest::bufferOf("up"));
    EXPECT_EQ(control->ups.size(), 3u);
    // The error types are posted with an empty BufferPtr, and both still reach the session.
    for (Tun type : {Tun::kInputError, Tun::kRpcInputError}) post(type, hxproxy::BufferPtr());
    EXPECT_EQ(control->errors.size(), 2u);

    post(Tun::kNetworkChanged, hxproxy::BufferPtr());
    EXPECT_EQ(delegator->networkChanges, 1);
    // A text command that carries an operations list is handed to the delegator unchanged, as an
    // option string.
    const std::string divert = R"({"operations":[{"type":"divert","value":{"option":"add"}}]})";
    post(Tun::kTextCommand, hxtest::bufferOf(divert));
    EXPECT_EQ(delegator->options, std::vector<std::string>{divert});
}

// The ICMP reset a sign-in posts reaches the delegator with the game that
// signed in, for it to end that game's ICMP flows only.
TEST_F(IntermediaryTest, TheIcmpResetOfASignInNamesItsGame) {
    const std::string reset = R"({"closeAllIcmpSession":true})";
    post(Tun::kTextCommand, hxtest::bufferOf(reset), 8);
    post(Tun::kTextCommand, hxtest::bufferOf(reset), 7);
    // Calls arrive in post order, 8 then 7. The game id comes from the post, not from any manager:
    // game 8 has none.
    EXPECT_EQ(delegator->icmpResets, (std::vector<uint32_t>{8, 7}));
    // A reset command is not also passed on as an option.
    EXPECT_TRUE(delegator->options.empty());
}

// The input's up report reaches the delegator through its own virtual.
TEST_F(IntermediaryTest, TunUpReachesTheDelegator) {
    post(Tun::kTunUp, hxtest::bufferOf("up"));
    // One kTunUp post reaches the delegator as well as the control session.
    EXPECT_EQ(delegator->tunUps, 1);
    // The delegator records every call, but the hub's result follows takesTunUp: false here, then
    // true, which is why tunUps reaches 3 after the second notify.
    EXPECT_FALSE(hub->notifyDataProcessDelegatorTunConnected());
    delegator->takesTunUp = true;
    EXPECT_TRUE(hub->notifyDataProcessDelegatorTunConnected());
    EXPECT_EQ(delegator->tunUps, 3);
    // With no delegator set, notify returns false.
    hub->setDataProcessDelegator(nullptr);
    EXPECT_FALSE(hub->notifyDataProcessDelegatorTunConnected());
}

TEST_F(IntermediaryTest, MessagesForAGameWithoutManager) {
    // Game 8 has no manager, so the control-bound packet logs one failure line naming the game.
    const size_t before = logged("m_controlSessionManagers 8 failed");
    post(Tun::kPacketToControl, hxtest::bufferOf("x"), 8);
    EXPECT_EQ(logged("m_controlSessionManagers 8 failed"), before + 1);
    // The remaining control-bound types for game 8 are dropped, and game 7's session sees none of
    // them.
    for (Tun type : {Tun::kTunUp, Tun::kInputError, Tun::kRpcInputUp, Tun::kRpcInputError, Tun::kHookInputUp})
        post(type, hxtest::bufferOf("x"), 8);
    EXPECT_TRUE(control->ups.empty());
    EXPECT_TRUE(control->errors.empty());
    EXPECT_TRUE(control->packets.empty());
}

TEST_F(IntermediaryTest, MobileLinkReachesEveryManagerEvenWithoutDelegator) {
    auto other = std::make_shared<hxtest::RecordingControl>();
    auto otherManager = std::make_shared<hxproxy::ControlSessionManager>(9);
    otherManager->addControlSession("jp", other);
    hub->setControlSessionManager(otherManager, 9);
    hub->setControlSessionManager(nullptr, 11);  // an empty entry is skipped
    // kMobileLinkOn reaches the delegator as basicFlow(true) and every registered manager's
    // sessions as is4G(true). This covers the second game, 9, not only the post's game.
    post(Tun::kMobileLinkOn, hxproxy::newBuffer(0));
    EXPECT_EQ(delegator->basicFlow, std::vector<bool>{true});
    // Once the delegator is removed, kMobileLinkOff still reaches both sessions, and the
    // delegator's record keeps its single entry.
    hub->setDataProcessDelegator(nullptr);
    post(Tun::kMobileLinkOff, hxproxy::newBuffer(0));
    EXPECT_EQ(delegator->basicFlow, std::vector<bool>{true});
    EXPECT_EQ(control->is4G, (std::vector<bool>{true, false}));
    EXPECT_EQ(other->is4G, (std::vector<bool>{true, false}));
}

TEST_F(IntermediaryTest, TypesWithoutMeaningAreLoggedOnce) {
    // None of these values has a route: each one logs its number once, and no partner receives the
    // buffer.
    for (uint32_t type : {4u, 7u, 8u, 12u, 13u, 17u, 1000u}) {
        const std::string line = "unknow tun message type:" + std::to_string(type);
        const size_t before = logged(line);
        // static_cast lets values outside the enum's named members, such as 1000, reach the hub.
        post(static_cast<Tun>(type), hxtest::bufferOf("x"));
        EXPECT_EQ(logged(line), before + 1) << type;
    }
    EXPECT_TRUE(delegator->received.empty());
    EXPECT_TRUE(input->sent.empty());
    EXPECT_TRUE(control->packets.empty());
}

// After stop, the hub holds none of its partners: later posts reach nobody, and lookups for game 7
// fail.
TEST_F(IntermediaryTest, StopReleasesEveryPartner) {
    std::weak_ptr<hxtest::RecordingDelegator> weakDelegator = delegator;
    hub->stop();
    post(Tun::kPacketFromDevice, hxtest::bufferOf("x"));
    post(Tun::kPacketToDevice, hxtest::bufferOf("x"));
    post(Tun::kTunUp, hxtest::bufferOf("x"));
    EXPECT_TRUE(delegator->received.empty());
    EXPECT_TRUE(input->sent.empty());
    EXPECT_TRUE(control->ups.empty());
    EXPECT_FALSE(hub->getControlSessionManager(7));
    EXPECT_FALSE(hub->isControlSessionConnected("hk", 7));
    delegator.reset();
    // The delegator expires once the test drops its own pointer, which shows the hub kept no
    // owning reference to it.
    EXPECT_TRUE(weakDelegator.expired());
}

hxproxy::EndPointAdapter endpoint(uint8_t protocol, const std::string& type) {
    return hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("203.0.113.9"), 3074, protocol, type,
                                    false, false);
}

// A UDP endpoint with an empty tag, used as every flow's second argument.
hxproxy::EndPointAdapter source() {
    return endpoint(17, "");
}

TEST_F(IntermediaryTest, NewFlowsAskTheManagerOfTheirGame) {
    auto local = std::make_shared<hxtest::RecordingControl>();
    // A second session in game 7, so the manager has two names to walk through after its default.
    manager->addControlSession("local", local);
    // "tunnel" becomes the current tunnel type, the main session's area.
    hub->onDataMessage(endpoint(17, "tunnel"), source(), 7);
    hub->onDataMessage(endpoint(6, "local"), source(), 7);
    hub->onDataMessage(endpoint(1, "tunnel"), source(), 7);
    // The recording sessions make no output, so the manager goes on to its
    // default session and then to every session in name order.
    EXPECT_EQ(control->asked, (std::vector<std::string>{"udp:hk", "udp:hk", "udp:hk", "tcp:hk", "tcp:hk",
                                                        "icmp:hk", "icmp:hk", "icmp:hk"}));
    // Trace for UDP tagged tunnel: hk as the current tunnel, hk as the default, then hk and local
    // in name order, giving three hk asks and one local. TCP tagged local asks local, then hk as
    // the default, then hk and local, giving two of each.
    EXPECT_EQ(local->asked, (std::vector<std::string>{"udp:local", "tcp:local", "tcp:local", "icmp:local"}));

    // UDP and TCP of an unknown game fall back to the default game; ICMP does not.
    hxproxy::ClientConfigure::instance()->m_gameId = 7;
    // Cleared so only the asks made by game 8's flows are compared.
    control->asked.clear();
    hub->onDataMessage(endpoint(17, "tunnel"), source(), 8);
    hub->onDataMessage(endpoint(1, "tunnel"), source(), 8);
    // The UDP flow falls back to game 7 and asks hk twice. The ICMP flow asks nothing.
    EXPECT_EQ(control->asked, (std::vector<std::string>{"udp:hk", "udp:hk"}));
    // Set back so the default game does not carry over into later tests.
    hxproxy::ClientConfigure::instance()->m_gameId = 0;

    // The first flow ends the pseudo-acceleration check; the hub was its only owner.
    int released = 0;
    static int token;
    // The deleter only increments released, so released reaching 1 shows the hub dropped the last
    // owner when the flow arrived.
    hub->setPseudoAccelerationCheck(std::shared_ptr<hxproxy::CallbackTimer>(
        reinterpret_cast<hxproxy::CallbackTimer*>(&token), [&](hxproxy::CallbackTimer*) { ++released; }));
    EXPECT_TRUE(hub->hasPseudoAccelerationCheck());
    hub->onDataMessage(endpoint(6, "local"), source(), 7);
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(hub->hasPseudoAccelerationCheck());

    const size_t before = logged("unknow data message network protocol:0");
    // Protocol 2 is none of 17, 6 or 1: onDataMessage returns false, and the log line carries 0,
    // not 2.
    EXPECT_FALSE(hub->onDataMessage(endpoint(2, "tunnel"), source(), 7));
    EXPECT_EQ(logged("unknow data message network protocol:0"), before + 1);
}

TEST_F(IntermediaryTest, ControlSessionConnectedOnlyForRegisteredGames) {
    // The result needs both a manager for the game and the session's own connected flag.
    EXPECT_TRUE(hub->isControlSessionConnected("hk", 7));
    control->connected = false;
    EXPECT_FALSE(hub->isControlSessionConnected("hk", 7));
    EXPECT_FALSE(hub->isControlSessionConnected("hk", 8));
    hub->removeControlSessionManager(7);
    // A second removal of the same game is accepted and changes nothing.
    hub->removeControlSessionManager(7);
    EXPECT_FALSE(hub->getControlSessionManager(7));
}

}  // namespace

// Runs without the fixture because it needs a game configuration parsed into the registry, with a
// UDP tunnel selector and one echo region, hk.
TEST(IntermediarySelectorTest, SelectorAnswerReplacesTheTagAndKeepsTheOriginal) {
    hxproxy::Singleton<hxproxy::NuvixLog>::instance()->init(hxtest::ProcessLogCapture::instance().callback());
    hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(1);
    auto* registry = hxproxy::ConfigManagerAgg::instance();
    registry->clearGames();
    ASSERT_TRUE(registry->parseMultiProcessConfig(
        R"({"gameinfo":{"game_id":7},"client":{"mode":8,"serverid":17,"select_zone_flag":"1"},)"
        R"("server":{"address":"192.0.2.20","port":443},"process_list":["game.exe"],)"
        R"("divert":{"confVersion":"v3","apiVersion":"2","dns":{"servers":[],"defaultOutTag":"local"},)"
        R"("routing":{"defaultOutTag":"tunnel","rules":[]}},)"
        R"("customProfile":{"hxproxy_game_config":{"tunnel_selector":{)"
        R"("selector_policy":{"proto":["udp"],"choice_mode":1,"local_double":true},)"
        R"("game_region_echo_ips":{"hk":{"ip":"192.0.2.1","port":[9000]}}}}}})"));
    auto hub = std::make_shared<Intermediary>();
    auto manager = std::make_shared<hxproxy::ControlSessionManager>(7);
    auto hk = std::make_shared<hxtest::RecordingControl>();
    auto local = std::make_shared<hxtest::RecordingControl>();
    manager->addControlSession("hk", hk);
    manager->addControlSession("local", local);
    hub->setControlSessionManager(manager, 7);
    // The selector has no manager yet: every region counts as down.
    hub->onDataMessage(endpoint(17, "tunnel"), source(), 7);
    // With hk counted as down, the UDP flow tagged tunnel is moved to local: local's first ask is
    // udp:local, and the log names both the old tag and the new one.
    ASSERT_FALSE(local->asked.empty());
    EXPECT_EQ(local->asked.front(), "udp:local");
    EXPECT_GE(hxtest::ProcessLogCapture::instance().count("original divert:hk, new divert:local"), 1u);
    // Cleared so the parsed game does not reach other tests.
    registry->clearGames();
}
