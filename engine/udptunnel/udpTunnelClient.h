// One user's handle on the UDP tunnel: a 16-bit tunnel id unique per
// (connect id, relay address), with which every datagram it sends is tagged,
// and the callback that receives the datagrams the relay sends back under
// that id. Called on the user's thread; the callback runs on the tunnel's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/common/buffer.h"

namespace hxproxy {

class UdpTunnelConnection;

class UdpTunnelClient : public std::enable_shared_from_this<UdpTunnelClient> {
public:
    using Callback = std::function<void(BufferPtr)>;

    UdpTunnelClient(const std::string& connectId, const std::string& serverIp, uint16_t serverPort,
                    std::shared_ptr<void> holder, Callback callback);
    ~UdpTunnelClient();

    void allocateTunnelId();
    void freeTunnelId();
    // The size of the buffer when it was handed to the tunnel, else 0.
    uint32_t sendMsg(BufferPtr buffer);
    // A connect frame of the user, tagged with the id; always 0.
    uint32_t sendConnectMsg(BufferPtr buffer);

    void setConnection(const std::weak_ptr<UdpTunnelConnection>& connection);
    std::shared_ptr<UdpTunnelConnection> getConnection() const;

    uint16_t getTunnelId() const { return m_tunnelId.load(); }
    const std::string& getConnectId() const { return m_connectId; }
    const std::string& getServerIp() const { return m_serverIp; }
    uint32_t getServerPort() const { return m_serverPort; }

    // Tunnel thread only: a datagram for this client's id.
    void deliver(BufferPtr packet);
    // Tunnel thread only: no datagram reaches the user any more.
    void dropCallback() { m_callback = nullptr; }

private:
    // False (logged once) while the client has no id.
    bool hasId(const char* operation);

    Callback m_callback;
    std::atomic<uint16_t> m_tunnelId{0};
    std::shared_ptr<void> m_holder;
    std::string m_connectId;
    std::string m_serverIp;
    uint32_t m_serverPort = 0;
    uint32_t m_connectMsgCount = 0;
    mutable std::mutex m_connectionMutex;  // set by the user, read by the tunnel thread
    std::weak_ptr<UdpTunnelConnection> m_boundConnection;
    std::atomic<bool> m_noIdLogged{false};
};

}  // namespace hxproxy
