// The local side of one LAN UDP flow of the sharing mode: a LAN device's
// address and port as one bridge listener sees it. Replies leave through
// that listener; datagrams for the far side wait in a short queue while the
// session's output takes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "engine/common/buffer.h"
#include "engine/hotspot/hotspotUdpListener.h"
#include "engine/session/inputTransportBase.h"

namespace hxproxy {

class HotspotUdp : public InputTransportBase {
public:
    // Datagrams waiting for the output at most; the oldest goes first.
    static constexpr size_t kMaxPending = 64;

    HotspotUdp(UdpEndpointPtr peer, std::shared_ptr<HotspotUdpListener> listener);
    ~HotspotUdp() override;

    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const BufferPtr&) override { return 0; }
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    void shutdown() override;
    void close() override;
    std::string getName() override { return m_name; }
    void onOutputConnected() override;

    size_t pendingCount() const { return m_pendingMessages.size(); }
    uint64_t droppedCount() const { return m_dropped; }
    const UdpEndpointPtr& peerEndpoint() const { return m_peerEndpoint; }

private:
    void enqueue(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote);
    // Sends from the front until the output takes nothing.
    size_t flush(Session& session);

    UdpEndpointPtr m_peerEndpoint;
    std::shared_ptr<HotspotUdpListener> m_listener;
    std::string m_name;
    std::deque<std::pair<BufferPtr, std::shared_ptr<EndPointAdapter>>> m_pendingMessages;
    uint64_t m_dropped = 0;
};

}  // namespace hxproxy
