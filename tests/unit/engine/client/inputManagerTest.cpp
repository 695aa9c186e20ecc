// The input manager: which device a mode gets, where packets read from it go
// (the VPN split), what goes back into it, and the connect-info record.
#include <gtest/gtest.h>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/control/controlSessionManager.h"
#include "packetPathSupport.h"
#include "tests/unit/engine/client/clientTestSupport.h"

namespace {

using hxproxy::Intermediary;
using hxtest::Bytes;
using Tun = hxproxy::TunMessageType;

// Records every tun message as (type, game).
class RecordingHub : public Intermediary {
public:
    // Keeps the type and game of each tun message, plus a copy of its bytes, in two vectors that
    // share the same index.
    void onTunMessage(hxproxy::TunMessageType type, hxproxy::BufferPtr buffer, uint32_t gameId) override {
        messages.emplace_back(type, gameId);
        buffers.push_back(hxtest::bytesOf(buffer));
    }
    std::vector<std::pair<Tun, uint32_t>> messages;
    std::vector<Bytes> buffers;
};

class InputManagerTest : public ::testing::Test {
protected:
    // Log lines go to the shared capture so tests can count them, and the parsed start document
    // gives the managers the configuration they read.
    void SetUp() override {
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->init(
            hxtest::ProcessLogCapture::instance().callback());
        std::string document = hxtest::clientStartDocument(7, 8);
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document));
        hub = std::make_shared<RecordingHub>();
    }
    // Resetting the configure singleton stops values a test sets, such as m_mode = 8, from leaking
    // into the next test.
    void TearDown() override {
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::ClientConfigure::instance()->reset();
    }
    // Builds a manager for game 7 wired to the hub; when an input is given, the factory hands it
    // to initial in place of a real device.
    std::shared_ptr<hxproxy::InputManager> make(uint32_t mode,
                                                std::shared_ptr<hxtest::RecordingInput> input = nullptr) {
        auto manager = std::make_shared<hxproxy::InputManager>(mode, 7);
        manager->setIntermediary(hub);
        if (input) {
            manager->setInputFactory([input](hxproxy::InputManager&,
                                             const hxproxy::InputManager::IoContextPtr&,
                                             uint32_t) { return input; });
        }
        return manager;
    }
    // Keeps only the message types, in the order they arrived.
    std::vector<Tun> types() const {
        std::vector<Tun> out;
        for (auto& [type, game] : hub->messages) out.push_back(type);
        return out;
    }

    std::shared_ptr<RecordingHub> hub;
};

TEST_F(InputManagerTest, DeviceAndStartFlagByMode) {
    struct Case {
        uint32_t mode;
        bool hasInput;
        bool flag;
    };
    // Groups: modes 0, 1 and 13 start their input with flag false, modes 4 and 15 with true, and
    // modes 2, 3, 8, 9 and 17 make no input yet still succeed.
    for (Case c : {Case{0, true, false}, Case{1, true, false}, Case{13, true, false}, Case{4, true, true},
                   Case{15, true, true}, Case{2, false, false}, Case{3, false, false}, Case{8, false, false},
                   Case{9, false, false}, Case{17, false, false}}) {
        auto input = std::make_shared<hxtest::RecordingInput>();
        auto manager = make(c.mode, input);
        // initial returns true exactly when an input is kept.
        EXPECT_EQ(manager->initial(nullptr, 7), c.hasInput) << c.mode;
        EXPECT_EQ(manager->getInput() != nullptr, c.hasInput) << c.mode;
        if (c.hasInput) {
            // start is called exactly once, with the mode's flag.
            EXPECT_EQ(input->startFlags, std::vector<bool>{c.flag}) << c.mode;
        }
    }
    // Modes without a meaning.
    for (uint32_t mode : {5u, 6u, 7u, 10u, 19u}) {
        const std::string line = "unknow mode type:" + std::to_string(mode);
        const size_t before = hxtest::ProcessLogCapture::instance().count(line);
        EXPECT_FALSE(make(mode, std::make_shared<hxtest::RecordingInput>())->initial(nullptr, 7));
        EXPECT_EQ(hxtest::ProcessLogCapture::instance().count(line), before + 1);
    }
    // A tun input that fails its start is not kept.
    auto failing = std::make_shared<hxtest::RecordingInput>();
    // Makes the recording input's start return false.
    failing->startResult = false;
    auto manager = make(0, failing);
    EXPECT_FALSE(manager->initial(nullptr, 7));
    EXPECT_FALSE(manager->getInput());
    // The nfs input of mode 14 starts without touching anything.
    auto nfs = make(14);
    EXPECT_TRUE(nfs->initial(nullptr, 7));
    EXPECT_TRUE(std::dynamic_pointer_cast<hxproxy::NfsVpnInput>(nfs->getInput()));
}

// The sharing input comes from the maker the engine client names; it is kept
// even when its start fails, since it reports through the manager.
TEST_F(InputManagerTest, SharingModesTakeTheirInputFromTheMaker) {
    // With no maker set, initial fails and logs one HotspotInput line.
    for (uint32_t mode : {16u, 18u}) {
        const size_t before = hxtest::ProcessLogCapture::instance().count("HotspotInput initial failed");
        EXPECT_FALSE(make(mode)->initial(nullptr, 7)) << mode;
        EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("HotspotInput initial failed"), before + 1);

        auto input = std::make_shared<hxtest::RecordingInput>();
        auto manager = make(mode);
        hxproxy::InputManager* parent = nullptr;
        // The maker receives the manager itself as the owner.
        manager->setHotspotInputMaker(
            [&](hxproxy::InputManager& owner, const hxproxy::InputManager::IoContextPtr&) {
                parent = &owner;
                return input;
            });
        EXPECT_TRUE(manager->initial(nullptr, 7)) << mode;
        EXPECT_EQ(parent, manager.get());
        EXPECT_EQ(manager->getInput(), input);
        EXPECT_EQ(input->startFlags, std::vector<bool>{false});

        input->startResult = false;
        auto failing = make(mode);
        failing->setHotspotInputMaker(
            [&](hxproxy::InputManager&, const hxproxy::InputManager::IoContextPtr&) { return input; });
        // The failed start makes initial return false, yet the input stays set.
        EXPECT_FALSE(failing->initial(nullptr, 7));
        EXPECT_EQ(failing->getInput(), input);
    }
}

TEST_F(InputManagerTest, VpnSplitOfPacketsFromTheDevice) {
    // "up" keeps the recording control's default connected state, while "down" is marked not
    // connected.
    auto controlManager = std::make_shared<hxproxy::ControlSessionManager>(7);
    auto up = std::make_shared<hxtest::RecordingControl>();
    auto down = std::make_shared<hxtest::RecordingControl>();
    down->connected = false;
    controlManager->addControlSession("up", up);
    controlManager->addControlSession("down", down);
    hub->setControlSessionManager(controlManager, 7);
    // Mode 15 on game 7 takes its area, hk, from the parsed configuration.
    auto manager = make(15);
    ASSERT_EQ(manager->getArea(), "hk");
    std::string tag;
    // The classifier returns whatever tag holds, so each case only changes tag.
    manager->setClassifier([&](const uint8_t*, uint32_t) { return tag; });
    const Bytes packet = hxtest::ipv4Packet(6, Bytes(20, 0));
    struct Case {
        std::string tag;
        std::vector<Tun> expected;
    };
    // The game's area and tunnel go to control and block is dropped. local, cn2_download and a
    // connected session go to the device path, while a disconnected session or an unknown tag fall
    // back to control.
    for (const Case& c :
         {Case{"hk", {Tun::kPacketToControl}}, Case{"tunnel", {Tun::kPacketToControl}}, Case{"block", {}},
          Case{"local", {Tun::kPacketFromDevice}}, Case{"cn2_download", {Tun::kPacketFromDevice}},
          Case{"up", {Tun::kPacketFromDevice}}, Case{"down", {Tun::kPacketToControl}},
          Case{"nobody", {Tun::kPacketToControl}}}) {
        // Cleared so that each case sees only its own messages.
        hub->messages.clear();
        tag = c.tag;
        manager->onInputPacket(hxtest::bufferOf(packet));
        EXPECT_EQ(types(), c.expected) << c.tag;
    }
    // Outside the VPN modes the classifier is not asked.
    auto plain = make(0);
    int asked = 0;
    plain->setClassifier([&](const uint8_t*, uint32_t) {
        ++asked;
        return std::string("block");
    });
    hub->messages.clear();
    plain->onInputPacket(hxtest::bufferOf(packet));
    EXPECT_EQ(types(), std::vector<Tun>{Tun::kPacketFromDevice});
    EXPECT_EQ(hub->messages[0].second, 7u);
    EXPECT_EQ(asked, 0);
}

// The device's reader may read into a packet's buffer again only when every
// hand-off after it just copies: never in the modes that pass packets to a
// control session, and only with a delegator that declared it.
TEST_F(InputManagerTest, DevicePacketsAreLentOnlyWhereEveryPathCopies) {
    auto delegator = std::make_shared<hxtest::RecordingDelegator>();
    struct Case {
        uint32_t mode;
        bool withDelegator, delegatorCopies, lent;
    };
    // Mode 0 lends its buffer with no delegator or with a copying one, but not with one that keeps
    // buffers. Mode 4 lends with a copying delegator and mode 13 never lends with a keeping one.
    // Modes 1, 15 and 17 never lend.
    for (Case c : {Case{0, false, false, true}, Case{0, true, true, true}, Case{0, true, false, false},
                   Case{4, true, true, true}, Case{13, true, false, false}, Case{1, true, true, false},
                   Case{15, true, true, false}, Case{17, false, false, false}}) {
        // The same delegator object is reused; only its copies flag changes between cases.
        hub->setDataProcessDelegator(c.withDelegator ? delegator : nullptr);
        delegator->copies = c.delegatorCopies;
        EXPECT_EQ(make(c.mode)->copiesDevicePackets(), c.lent)
            << c.mode << c.withDelegator << c.delegatorCopies;
    }
}

TEST_F(InputManagerTest, DnsAnswersToTheDeviceAreShownToTheClassifier) {
    // The answer comes from UDP port 53 to 40000; the other packet differs only in its source
    // port, 54.
    const Bytes answer = hxtest::ipv4Packet(17, hxtest::udpPayload(53, 40000, {1, 2, 3, 4}));
    const Bytes other = hxtest::ipv4Packet(17, hxtest::udpPayload(54, 40000, {1, 2, 3, 4}));
    Bytes longHeader = answer;
    longHeader[0] = 0x4f;  // claims 60 bytes of header, more than the packet has
    // 21 bytes: one byte past a 20-byte IPv4 header, too short for a UDP header.
    const Bytes truncated(answer.begin(), answer.begin() + 21);
    struct Case {
        uint32_t mode;
        Bytes packet;
        int classified;
    };
    // Only modes 1 and 15 classify, and only a well-formed port-53 answer; a wrong port, mode 0, a
    // header longer than the packet and a cut-off packet are not classified.
    for (const Case& c : {Case{1, answer, 1}, Case{15, answer, 1}, Case{1, other, 0}, Case{0, answer, 0},
                          Case{1, longHeader, 0}, Case{1, truncated, 0}}) {
        auto input = std::make_shared<hxtest::RecordingInput>();
        auto manager = make(c.mode, input);
        manager->initial(nullptr, 7);
        int classified = 0;
        manager->setClassifier([&](const uint8_t*, uint32_t) {
            ++classified;
            return std::string();
        });
        manager->output(hxtest::bufferOf(c.packet));
        EXPECT_EQ(classified, c.classified) << c.mode;
        // Whether classified or not, each packet is written to the device exactly once, unchanged.
        EXPECT_EQ(input->sent, std::vector<Bytes>{c.packet});
    }
}

TEST_F(InputManagerTest, SetUpReportMakesTheConnectInfo) {
    const std::string report =
        R"({"vip4":"10.10.10.2","vgw4":"10.10.10.1","vip6":"","vgw6":"","tunName":"utun3","tunIndex":"","tunGuid":""})";
    auto manager = make(0);
    // The report starts with a UTF-8 byte-order mark, and parsing still succeeds.
    manager->onInputConnected(hxtest::bufferOf("\xEF\xBB\xBF" + report));
    ASSERT_EQ(types(), std::vector<Tun>{Tun::kTunUp});
    auto info = manager->getConnectInfo();
    EXPECT_EQ(info.mode, 0u);
    EXPECT_EQ(info.vip4, "10.10.10.2");
    EXPECT_EQ(info.vgw4, "10.10.10.1");
    EXPECT_EQ(info.tunName, "utun3");
    // The server address and port come from the parsed start document, not from the report.
    EXPECT_EQ(info.serverAddress, "192.0.2.10");
    EXPECT_EQ(info.serverPort, "443");

    // An empty report is passed on and makes no record; mode 13 makes none either.
    hxproxy::ClientConfigure::instance()->m_mode = 8;
    for (uint32_t mode : {0u, 13u}) {
        auto other = make(mode);
        hub->messages.clear();
        if (mode == 0) {
            other->onInputConnected(hxproxy::BufferPtr());
        } else {
            other->onInputConnected(hxtest::bufferOf(report));
        }
        // kTunUp is passed on even when no record is made from the report.
        EXPECT_EQ(types(), std::vector<Tun>{Tun::kTunUp});
        auto fallback = other->getConnectInfo();
        EXPECT_EQ(fallback.tunName, "RPC") << mode;
        EXPECT_EQ(fallback.tunIndex, "-1");
        EXPECT_EQ(fallback.mode, 8u);
        EXPECT_EQ(fallback.vip4, "10.20.0.2");
        EXPECT_EQ(fallback.vgw4, "10.10.10.1");
    }
}

TEST_F(InputManagerTest, ErrorReportAndStop) {
    auto input = std::make_shared<hxtest::RecordingInput>();
    auto manager = make(0, input);
    ASSERT_TRUE(manager->initial(nullptr, 7));
    // An error report is passed on as kInputError.
    manager->onInputError(hxtest::bufferOf(R"({"errno":17,"message":"x"})"));
    EXPECT_EQ(types(), std::vector<Tun>{Tun::kInputError});
    manager->setClassifier([](const uint8_t*, uint32_t) { return std::string("tunnel"); });
    manager->stop();
    EXPECT_EQ(input->stops, 1);
    // After stop, classify gives "local" whatever the classifier would say, the input was stopped
    // once, and it is still held.
    EXPECT_EQ(manager->classify(nullptr, 0), "local");
    EXPECT_TRUE(manager->getInput());
}

}  // namespace
