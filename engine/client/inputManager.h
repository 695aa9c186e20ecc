// Owns the packet device of one run and translates between it and the
// intermediary: device reports and packets become tun messages, packets the
// engine sends back go into the device, and the connect-info record that the
// front reads is kept here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/client/connectInfo.h"
#include "engine/common/buffer.h"
#include "engine/flow/inputBase.h"
#include "engine/session/messagePost.h"
#include "engine/tun/inputEvents.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class TunBuilderBase;

// The input of engine mode 14: packets go straight into the process's shared
// lwIP stack, which the engine client brings up for that mode.
class NfsVpnInput : public InputBase {
public:
    bool start(bool) override { return true; }
    void stop() override {}
    void send(BufferPtr packet) override;
};

class InputManager : public MessagePost, public InputEvents {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    using Classifier = std::function<std::string(const uint8_t* data, uint32_t length)>;
    // Makes the device of a mode in place of the built-in choice; an empty
    // answer means no device.
    using InputFactory = std::function<std::shared_ptr<InputBase>(InputManager& parent,
                                                                  const IoContextPtr& io, uint32_t mode)>;
    // Makes the LAN-sharing input, which lives above this library.
    using HotspotInputMaker =
        std::function<std::shared_ptr<InputBase>(InputManager& parent, const IoContextPtr& io)>;

    InputManager(uint32_t mode, uint32_t gameId);

    // Whether the engine mode's input brings up a tun device.
    static bool bringsUpTun(uint32_t mode);

    bool initial(const IoContextPtr& io, uint32_t gameId);
    virtual void stop();
    void setTunBuilder(TunBuilderBase* builder) { tunBuilder = builder; }
    void setClassifier(Classifier classifier) { m_classifier = std::move(classifier); }
    void setInputFactory(InputFactory factory) { m_inputFactory = std::move(factory); }
    void setHotspotInputMaker(HotspotInputMaker maker) { m_hotspotInputMaker = std::move(maker); }
    // The classifier's tag; "local" when there is none.
    std::string classify(const uint8_t* data, uint32_t length);

    // Reports and packets of the input.
    void onInputConnected(BufferPtr buffer) override;
    void onInputError(BufferPtr buffer) override;
    void onInputPacket(BufferPtr buffer) override;
    TunBuilderBase* getTunBuilder() const override { return tunBuilder; }
    // A packet for the device (TunMessageType::kPacketToDevice).
    void output(BufferPtr buffer);
    // True while every device packet onInputPacket gets is only copied from
    // and let go before it returns (TunClientParent::copies_packets).
    bool copiesDevicePackets() const;

    // Called from the front's thread as well as the loop's.
    virtual ConnectInfo getConnectInfo();

    uint32_t getMode() const { return m_mode; }
    uint32_t getGameId() const { return m_gameId; }
    const std::string& getArea() const { return m_area; }
    std::shared_ptr<InputBase> getInput() const { return m_input; }

    TunBuilderBase* tunBuilder = nullptr;

protected:
    void post(TunMessageType type, BufferPtr buffer);
    std::shared_ptr<InputBase> makeInput(const IoContextPtr& io, bool& startFlag, bool& keepOnFailure);

    std::shared_ptr<InputBase> m_input;
    // The front reads it from its own thread while the loop may replace it.
    mutable std::mutex m_connectInfoMutex;
    std::shared_ptr<ConnectInfo> m_connectInfo;
    uint32_t m_mode;
    Classifier m_classifier;
    uint32_t m_gameId;
    std::string m_area;
    InputFactory m_inputFactory;
    HotspotInputMaker m_hotspotInputMaker;
};

}  // namespace hxproxy
