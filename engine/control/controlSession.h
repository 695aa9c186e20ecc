// The standard control session: signs in to a relay node over a TCP or TLS
// stream through the authentication delegator, keeps the login alive with a
// periodic tick (heartbeats, time-outs, token reconnects), probes the node's
// data ports and reports its progress to the engine client.
//
// Threads: everything runs on the engine's loop; probe results arrive on the
// probe thread and are posted there. Created shared; every pending operation
// holds a strong reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/session/messagePost.h"
#include "engine/ping/portProbe.h"
#include "engine/control/controlBase.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace hxproxy {

class AreaNodeVO;
class AsioTimer;
class EndPointAdapter;
class MtuDetection;
class NodeVO;
class OptionInfo;
class OutputTransportBase;
class Session;
class SessionPingProxyManager;
class AuthDelegator;
class clientSessionDelegator;
class ClientVO;
class GameFunctionSwitchVO;
class GameSessionConfigVO;
class Handshake;
class KcpVO;
class LoginGeneration;
class UserVO;

class ControlSession : public MessagePost,
                       public ControlBase,
                       public std::enable_shared_from_this<ControlSession> {
public:
    // Session states; 4 and 7 are never entered.
    enum State : uint32_t {
        kIdle = 0,
        kLogin = 1,      // sign in afresh (initial)
        kLoginSent = 2,  // first login sent
        kConnected = 3,  // signed in; flows may be created
        kReconnect = 5,  // re-login with the session token
        kPaused = 6,
        kRelogin = 8,  // sign in afresh after a lost login
        kReloginSent = 9,
    };
    static constexpr uint32_t kDefaultTickSeconds = 5;
    static constexpr uint32_t kDefaultMaxMissedTicks = 5;
    // Login type of a sign-in with the auth token instead of a password.
    static constexpr uint16_t kTokenLogin = 6;
    // Bytes of login-protocol packets that may wait for the stream; a relay
    // that stops reading fails the send instead of growing memory.
    static constexpr size_t kMaxQueuedControlBytes = 64 * 1024;
    // Tunnels of this login that the relay refused in a row before the
    // login counts as lost (a relay that restarted knows no session of it).
    static constexpr uint32_t kRefusedTunnelsLost = 2;
    // The front's notice of a control channel lost while signed in: shown
    // as an outage that stops nothing; "CONNECTED" follows when it is back.
    static constexpr uint32_t kChannelLostCode = 202007;
    static constexpr const char* kChannelLostEvent = "NETWOR_CORRUPT";

    ControlSession(clientSessionDelegator* delegator, boost::shared_ptr<boost::asio::io_context> io,
                   uint32_t gameId, uint32_t mode);
    ~ControlSession() override;

    virtual void start(std::shared_ptr<AreaNodeVO> areaNodeVO);
    void stop() override;
    bool pause() override;
    bool resume(const std::string& text) override;
    void updateHeartBeat() override { m_missedTicks = 0; }
    virtual void onAuthSuccess();
    void tunConnected(const BufferPtr& buffer) override;
    void tunError(const BufferPtr& buffer) override;
    virtual void onForceOffline(uint32_t reason);
    virtual void onReconnectFailed();
    virtual void onReconnectSuccess();
    virtual void onAuthFailed(uint32_t code, const std::string& text);
    virtual void reportStatus(uint32_t code, const std::string& eventName);
    void setIs4G(bool is4G) override;
    bool isConnected() override { return m_state == kConnected; }
    // Advanced by every login that replaces the one before: a fresh
    // sign-in, or a sign-in (token re-login too) on another server.
    std::shared_ptr<LoginGeneration> loginGeneration() const override { return m_loginGeneration; }
    void setIntermediary(const std::shared_ptr<IntermediaryBase>& intermediary) override;
    // The tunnel transport of one new flow of the game; empty outside state 3
    // or when the transport cannot be opened.
    std::shared_ptr<OutputTransportBase> createTcpTransport(EndPointAdapter dst,
                                                            EndPointAdapter src) override;
    std::shared_ptr<OutputTransportBase> createUdpTransport(EndPointAdapter dst,
                                                            EndPointAdapter src) override;
    std::shared_ptr<OutputTransportBase> createIcmpTransport(EndPointAdapter dst,
                                                             EndPointAdapter src) override;
    // The option list the relay reads for a flow; a DNS flow's `dst` is
    // rewritten to the relay's own resolver.
    virtual void fillOptionInfo(OptionInfo& opt, EndPointAdapter& dst, EndPointAdapter& src);
    // DNS, to port 53 or the relay's masquerade port.
    bool isDnsPort(uint16_t port) const;
    // The UDP data port of a flow, or 0 for TLS to 443; moves the node's
    // shared port counter.
    uint16_t selectUdpDataPort(EndPointAdapter& dst);
    virtual void startMtuDetection();
    void onMtuDetected(uint16_t mtu);
    void startPingProxy();
    virtual void getUserInfo(std::string& user, std::string& password, uint16_t& loginType,
                             std::string& area);
    // Drops the control channel but keeps the configuration.
    virtual void stopControlChannel();
    // The next tick signs in afresh.
    virtual void markReconnect() { m_state = kRelogin; }
    virtual void prepareConnect() {}
    virtual void onBeforeConnect() {}
    // The data ports are probed: the session becomes usable.
    virtual void onConnected();
    virtual std::string getUserName();
    virtual std::string reportEvent(uint32_t errorCode, const std::string& eventName, std::string& type);
    // Neither the next TCP nor the next UDP data port is 443.
    virtual bool isPlainDataPort();
    virtual void reportUseTls();
    // Tells the front that the signed-in channel was lost (true) or is back
    // (false). The additional-node variants report in their own ways.
    virtual void reportOutage(bool lost);

    // Called by the authentication delegator.
    // Queues a login-protocol packet on the stream; the bytes queued, or 0.
    int sendControlMessage(const BufferPtr& buffer);
    void setHeartbeat(uint32_t interval, uint32_t maxTimes);
    void setSessionToken(uint32_t id, const uint8_t* data, size_t len);
    void setAuthToken(const BufferPtr& buffer);
    void setConnections(uint16_t tcp, uint16_t udp);
    void setDataPort(uint16_t tcp, uint16_t udp);
    // type 0 TCP, 1 UDP, 2 fake TCP.
    void setDataPorts(int type, const uint16_t* ports, size_t count);
    void setDnsMasqPort(uint16_t port) { m_dnsMasqPort = port; }
    void resetMissedTicks() { m_missedTicks = 0; }

    uint32_t getMode() const { return m_mode; }
    uint32_t getGameId() const { return m_gameId; }
    uint32_t getState() const { return m_state; }
    uint32_t getTickPeriod() const { return m_tickPeriod; }
    uint32_t getMaxMissedTicks() const { return m_maxMissedTicks; }
    uint16_t getMtu() const { return m_mtu; }
    uint16_t getDnsMasqPort() const { return m_dnsMasqPort; }
    uint32_t getTokenId() const { return m_tokenId; }
    bool isOutageReported() const { return m_outageReported; }
    std::shared_ptr<AreaNodeVO> getAreaNodeVO() const { return m_areaNodeVO; }

    using ProbeResult = proxyPing::PortProbeResult;

protected:
    void connect();
    void onConnect(uint64_t generation, const boost::system::error_code& ec);
    void startRead(BufferPtr buffer);
    void onRead(uint64_t generation, BufferPtr buffer, const boost::system::error_code& ec, size_t bytes);
    void writeNext();
    void onWrite(uint64_t generation, const boost::system::error_code& ec, size_t bytes);
    void onSendFailed(const std::string& what);
    void startTimer();
    void armTimer(const std::shared_ptr<AsioTimer>& timer, uint32_t period);
    void onTick(const std::shared_ptr<AsioTimer>& timer, uint32_t period,
                const boost::system::error_code& ec);
    void tick();
    void checkMissedTicks();
    using ProbeHandler = void (ControlSession::*)(const ProbeResult&);
    // Runs a connectivity probe whose results reach `handler` on the loop;
    // without ports to probe only its finish does.
    void startProbe(const std::string& request, bool hasPorts, ProbeHandler handler);
    void onServerPortProbeResult(const ProbeResult& result);
    void dataPortDetection();
    void onDataPortProbeResult(const ProbeResult& result);
    void notifyRegionUp();
    void closeAllIcmpSession();
    void stopMtuSession();
    void stopPingProxy();
    void releaseTimedOutMtuSession();
    // A copy of the session token's further bytes for one transport, which
    // must not change under it when a later login replaces the token.
    BufferPtr tokenBytes() const;
    // Drops the stream's pending completions and queued writes; a full
    // close also cancels and shuts the stream down first.
    void closeStream(bool shutdownFirst);
    bool forceTls() const;
    bool hasSessionToken() const;
    // The option list's leading options (MTU, endpoint type, KCP, the DNS
    // rewrite of `dst`, the UDP and ICMP flags); gives the flow's protocol.
    uint8_t fillTransportOptions(OptionInfo& opt, EndPointAdapter& dst);
    // State 3 with a fresh keep-alive count and a running tick.
    void enterConnected();
    // A new login (`fresh`) or a resumed one in state 3: its tunnels are
    // counted afresh, an outage told to the front is over, and a login that
    // replaced the one before ends the datagram flows bound to that one.
    void onChannelBack(bool fresh);
    // Binds a datagram tunnel to the current login (LoginGeneration).
    void bindToLogin(const std::shared_ptr<OutputTransportBase>& transport);
    // The signed-in channel is gone: state 5, the next tick reconnects, no
    // tunnel is made until it is back.
    void loseChannel();
    // Hears whether the relay took up a tunnel of the login `login`.
    std::function<void(bool)> tunnelAnswerObserver();
    void onTunnelAnswer(uint64_t login, bool accepted);
    // The signed-in session's first steps short of the flow resets: TLS
    // report, control port record, the first login's notice, state 3 and
    // the path-MTU probe.
    void startConnected();

    uint32_t m_mode;
    uint32_t m_state = kLogin;
    uint32_t m_gameId;
    uint32_t m_tickPeriod = kDefaultTickSeconds;
    uint32_t m_maxMissedTicks = kDefaultMaxMissedTicks;
    uint32_t m_missedTicks = 0;
    clientSessionDelegator* m_delegator;
    std::shared_ptr<AsioTimer> m_timer;
    std::shared_ptr<AuthDelegator> m_authDelegator;
    std::shared_ptr<Handshake> m_stream;
    boost::shared_ptr<boost::asio::io_context> m_io;
    proxyPing::PortProbe m_portProbe;
    std::shared_ptr<Session> m_mtuSession;
    std::shared_ptr<SessionPingProxyManager> m_pingProxy;
    BufferPtr m_tokenData;
    uint32_t m_tokenId = 0xFFFFFFFF;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_is4G{false};
    uint16_t m_tcpConnections = 0;
    uint16_t m_udpConnections = 0;
    uint16_t m_mtu = 0;
    uint16_t m_dnsMasqPort = 0;
    std::shared_ptr<KcpVO> m_kcpVO;
    std::shared_ptr<UserVO> m_userVO;
    std::shared_ptr<ClientVO> m_clientVO;
    std::shared_ptr<AreaNodeVO> m_areaNodeVO;
    std::shared_ptr<GameSessionConfigVO> m_gameSessionConfigVO;
    std::shared_ptr<GameFunctionSwitchVO> m_gameFunctionSwitchVO;

    // Completions of a replaced or closed stream carry an older generation
    // and are dropped.
    uint64_t m_streamGeneration = 0;
    std::deque<BufferPtr> m_writeQueue;
    size_t m_writeQueued = 0;  // bytes in m_writeQueue not yet written
    size_t m_writeOffset = 0;  // bytes of the front buffer already written
    bool m_writing = false;
    bool m_signedIn = false;  // a login has completed since construction
    uint64_t m_login = 0;     // counts the logins (and resumes) reaching state 3
    std::shared_ptr<LoginGeneration> m_loginGeneration;
    // The server of the last login: the node group's current node, which
    // each move to the line's next server replaces.
    std::weak_ptr<NodeVO> m_loginNode;
    uint32_t m_refusedTunnels = 0;
    bool m_outageReported = false;
    // A token re-login went out on the current stream and has had no answer.
    bool m_tokenUnanswered = false;
    // The server port the current stream was opened to (443: TLS); a socket
    // the peer reset no longer tells its peer.
    uint16_t m_streamPort = 0;
};

}  // namespace hxproxy
