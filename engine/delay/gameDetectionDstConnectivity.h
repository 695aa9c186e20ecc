// Whether an address answers an ICMP echo through the tunnel: the input side
// of an engine flow that sends one echo request carrying the probe marker
// and reports every 40-byte reply, matched when the marker came back.
#pragma once

#include <array>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/session/inputTransportBase.h"

namespace hxproxy {

class GameDetectionDstConnectivity : public InputTransportBase {
public:
    using Callback = std::function<void(bool matched, const std::string& ip)>;
    static constexpr size_t kHeaderSize = 8;
    static constexpr size_t kMarkerSize = 32;
    static constexpr size_t kProbeSize = kHeaderSize + kMarkerSize;
    static constexpr uint32_t kPayloadCapacity = 132;
    // The same in every echo request of the target selection.
    static constexpr std::array<char, kMarkerSize> kMarker = {
        '9', 'f', '3', 'c', '2', 'a', '7', 'e', '5', 'b', '1', 'd', '4', 'c', '8', 'a',
        '0', 'e', '6', 'f', '2', 'b', '7', 'd', '3', 'a', '9', 'c', '5', 'e', '1', 'f'};

    GameDetectionDstConnectivity() : InputTransportBase("tunnel") {}

    void start(std::shared_ptr<EndPointAdapter> destination, Callback callback);

    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const BufferPtr&) override { return 0; }
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    void shutdown() override;
    void close() override { shutdown(); }
    void cancel() override {}
    std::string getName() override { return {}; }
    void onOutputConnected() override;

    static BufferPtr buildProbe(uint16_t identifier);
    // A 40-byte reply carrying the marker; nothing for another length.
    static std::optional<bool> replyMatches(const uint8_t* data, size_t size);

private:
    std::shared_ptr<EndPointAdapter> m_destination;
    Callback m_callback;
    std::list<std::pair<BufferPtr, std::shared_ptr<EndPointAdapter>>> m_pending;
};

}  // namespace hxproxy
