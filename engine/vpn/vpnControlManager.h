// The VPN mode's control object: one connected UDP socket to the VPN server
// with the login, keep-alive and the 3-second tick that reconnects a silent
// server; it carries the client's IPv4 packets both ways in data packages and
// opens flows on the shared userspace stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/control/controlBase.h"
#include "engine/session/messagePost.h"
#include "engine/vpn/packageFragment.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace hxproxy {

class AreaNodeVO;
class AsioTimer;
class ClientVO;
class NATService;
class UserVO;
class clientSessionDelegator;

class VpnControlManager : public MessagePost,
                          public ControlBase,
                          public std::enable_shared_from_this<VpnControlManager> {
public:
    enum State : uint32_t {
        kStopped = 0,  // also refused or forced off line
        kCreated = 1,
        kLoginSent = 2,
        kConnected = 3,
        kReconnecting = 5,
        kPaused = 6,
        kResumed = 7,
    };

    static constexpr uint32_t kThreshold = 1200;
    static constexpr int64_t kTickTicks = 3072;  // 3 s of the engine clock
    static constexpr uint32_t kKeepAliveSilenceMs = 8000;
    static constexpr uint32_t kReconnectSilenceMs = 15000;
    static constexpr uint32_t kTimeoutSilenceMs = 60001;
    static constexpr uint32_t kAllGames = 4294967295u;

    // What was dropped or lost; read on the engine loop.
    struct Counters {
        uint64_t uplinkPackets = 0;     // taken by tunReceive and sent
        uint64_t uplinkMalformed = 0;   // not a sound IPv4 packet
        uint64_t uplinkNatRefused = 0;  // no free port in the NAT
        uint64_t downlinkPackets = 0;   // written towards the tun
        uint64_t downlinkMalformed = 0;
        uint64_t sendWouldBlock = 0;  // socket buffer full: dropped
        uint64_t sendFailed = 0;      // any other send error
        uint64_t receiveErrors = 0;
        uint64_t reconnectFailures = 0;
        uint64_t ticks = 0;
    };

    VpnControlManager(clientSessionDelegator* delegator, boost::shared_ptr<boost::asio::io_context> io,
                      uint32_t mode, uint32_t gameId);
    ~VpnControlManager() override;

    // Opens the socket and logs in; throws boost::system::system_error when
    // the socket cannot be opened, bound or connected.
    virtual void start(std::shared_ptr<AreaNodeVO> serverNode);

    void stop() override;
    bool pause() override;
    bool resume(const std::string& text) override;
    void updateHeartBeat() override {}
    void tunConnected(const BufferPtr& buffer) override;
    void tunError(const BufferPtr& buffer) override;
    void tunReceive(BufferPtr buffer) override;
    void setIs4G(bool is4G) override;
    bool isConnected() override { return m_state == kConnected; }
    void setIntermediary(const std::shared_ptr<IntermediaryBase>& intermediary) override {
        MessagePost::setIntermediary(intermediary);
    }
    std::shared_ptr<OutputTransportBase> createTcpTransport(EndPointAdapter dst,
                                                            EndPointAdapter src) override;
    std::shared_ptr<OutputTransportBase> createUdpTransport(EndPointAdapter dst,
                                                            EndPointAdapter src) override;
    std::shared_ptr<OutputTransportBase> createIcmpTransport(EndPointAdapter dst,
                                                             EndPointAdapter src) override;

    // Downlink: one data package received from the server.
    void onDataMessage(BufferPtr package);

    uint32_t getMode() const { return m_mode; }
    uint32_t state() const { return m_state; }
    const Counters& counters() const { return m_counters; }
    // The server port the current socket is connected to; 0 without one.
    uint16_t serverPort() const { return m_serverPort; }
    // The tunnel address in packet byte order; 0 before the first login.
    uint32_t tunnelAddress() const { return m_vipNet; }

    // Steady milliseconds truncated to 32 bits, on the engine clock, so that
    // manual time moves the silence along with the tick.
    static uint32_t nowMs();

private:
    struct Socket;

    void openSocket(bool bindLocal);
    void sendLogin();
    void sendLogout();
    void sendKeepAlive();
    void sendKeepAliveReply(const BufferPtr& buffer);
    size_t send(const BufferPtr& buffer);
    bool sendData(const BufferPtr& buffer);

    void startReceive();
    void onReceive(const std::shared_ptr<Socket>& socket, const BufferPtr& buffer,
                   const boost::system::error_code& error, size_t bytes);
    void onControlMessage(const BufferPtr& buffer);
    void onAuthResult(const BufferPtr& buffer);
    void onUserAuthFailed(uint32_t errorCode);
    void onUserAuthSuccess();
    void onPush(const BufferPtr& buffer);
    void onForceOffline(const BufferPtr& body);
    void onLogoutAck(const BufferPtr& buffer);

    void startTimer();
    void waitTick(const std::shared_ptr<AsioTimer>& timer);
    void onTimer();
    void onTimerError(const std::shared_ptr<AsioTimer>& timer, const boost::system::error_code& error);
    void checkTimeout();
    void reconnect();
    void closeSocket();

    void postToTun(BufferPtr packet);
    void uploadEvent(uint32_t code, const char* name, uint32_t gameId);

    clientSessionDelegator* m_delegator;
    std::shared_ptr<AsioTimer> m_timer;
    std::shared_ptr<Socket> m_socket;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    uint32_t m_state = kCreated;
    uint32_t m_lastReceiveMs = 0;
    PackageFragment m_packageFragment;
    std::shared_ptr<NATService> m_natService;
    uint32_t m_vip = 0;
    uint32_t m_vipNet = 0;
    uint32_t m_vgw = 0;
    uint32_t m_tunIp = 0;
    uint32_t m_tunGateway = 0;
    uint32_t m_mode;
    uint32_t m_localIp = 0;
    uint32_t m_gameId;
    std::shared_ptr<UserVO> m_userVO;
    std::shared_ptr<ClientVO> m_clientVO;
    std::shared_ptr<AreaNodeVO> m_node;

    uint16_t m_serverPort = 0;
    Counters m_counters;
    std::shared_ptr<VpnControlManager*> m_selfToken;
};

}  // namespace hxproxy
