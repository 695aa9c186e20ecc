// The control session of the multi-hop modes: one control stream (TCP or
// TLS) to the entry node of a chain of relays, a login for the whole chain in
// encrypted control frames, heartbeats on a periodic tick, reconnects after
// failures, probes of the entry node's ports and reports to the engine client.
//
// Threads: everything runs on the engine's loop; probe results arrive on the
// probe thread and are posted there. Created shared; every pending operation
// holds a strong reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
namespace ControlChannelProtocol {
class Connect;
class ConnectAck;
}  // namespace ControlChannelProtocol

namespace hxproxy {

class AsioTimer;
class clientSessionDelegator;
class ClientVO;
class GameFunctionSwitchVO;
class GameSessionConfigVO;
class Handshake;
class HopControlCipher;
class HopControlFrameReader;
class KcpTunnelMgr;
class KcpVO;
class LinkInfo;
class LoginGeneration;
class MultiLinkTunnelUdp;
class MultiLinkVO;
class NodeVO;
class PbOptionInfo;
class Session;
class SessionPingProxyManager;
class TunnelModeVO;
class UserVO;

class HopControlSession : public MessagePost,
                          public ControlBase,
                          public std::enable_shared_from_this<HopControlSession> {
public:
    enum State : uint32_t {
        kStopped = 0,
        kConnecting = 1,  // initial
        kLoginSent = 2,   // first login sent
        kChainUp = 3,     // every hop logged in; data ports being probed
        kConnected = 4,   // flows may be created
        kReconnect = 6,
        kPaused = 7,
        kRelogin = 9,  // a fresh login at the next tick
        kReloginSent = 10,
    };
    static constexpr uint32_t kDefaultHeartBeatInterval = 5;
    static constexpr uint32_t kDefaultHeartBeatMaxTimes = 5;
    // Control frames that may wait for the stream; a relay that stops reading
    // fails the send instead of growing memory.
    static constexpr size_t kMaxQueuedBytes = 256 * 1024;
    // How long stop waits for the disconnect frame to leave, in seconds.
    static constexpr uint32_t kFlushSeconds = 2;

    HopControlSession(clientSessionDelegator* delegator, boost::shared_ptr<boost::asio::io_context> io,
                      uint32_t gameId, uint32_t mode);
    ~HopControlSession() override;

    virtual void start(std::shared_ptr<LinkInfo> link);
    void stop() override;
    bool pause() override;
    bool resume(const std::string& text) override;
    void updateHeartBeat() override { m_heartBeatCount = 0; }
    virtual void onAuthSuccess();
    void tunConnected(const BufferPtr& buffer) override;
    void tunError(const BufferPtr& buffer) override;
    virtual void onForceOffline(uint32_t code);
    virtual void onReconnectFailed();
    virtual void onReconnectSuccess();
    virtual void onAuthFailed(uint32_t code, const std::string& message);
    virtual void reportStatus(uint32_t code, const std::string& eventName);
    void setIs4G(bool is4G) override;
    bool isConnected() override { return m_state == kConnected; }
    // Advanced when the session reaches state 4 under a login the one
    // before was not: another accepted connect id, or another entry server.
    std::shared_ptr<LoginGeneration> loginGeneration() const override { return m_loginGeneration; }
    void setIntermediary(const std::shared_ptr<IntermediaryBase>& intermediary) override {
        MessagePost::setIntermediary(intermediary);
    }
    // Drops the control channel but keeps the configuration and the login.
    virtual void stopControlChannel();
    virtual void markReconnect() { m_state = kRelogin; }
    virtual void onBeforeConnect() {}
    virtual void composeUserInfo();
    virtual std::string reportEvent(uint32_t errorCode, const std::string& eventName, std::string& type);
    virtual void composeConnectInfo();
    virtual void composeNodeList();
    virtual std::string getServerIp();
    // 443 when TLS is forced, else the entry node's next UDP data port.
    virtual uint16_t getUdpDataPort();
    virtual bool isAvailable() { return m_state == kConnected; }
    virtual void composeUserArea() {}
    virtual void composeUserToken() {}
    virtual void onConnected();
    // The entry node has TCP and UDP data ports.
    virtual bool hasDataPorts();

    // Flow outputs, in state 4 only. TCP: a hop TCP tunnel of its own to
    // the entry node. UDP and ICMP: a multi-link tunnel with one path per
    // available session of m_sessions (this one and its multi-link paths).
    std::shared_ptr<OutputTransportBase> createTcpTransport(EndPointAdapter dst,
                                                            EndPointAdapter src) override;
    std::shared_ptr<OutputTransportBase> createUdpTransport(EndPointAdapter dst,
                                                            EndPointAdapter src) override;
    std::shared_ptr<OutputTransportBase> createIcmpTransport(EndPointAdapter dst,
                                                             EndPointAdapter src) override;
    // Fills a flow's data option for this session's path; may rewrite `dst`
    // (DNS to the relay's resolver, the relay's virtual ICMP address).
    virtual void composeDataOption(PbOptionInfo& opt, const std::shared_ptr<EndPointAdapter>& dst,
                                   const std::shared_ptr<EndPointAdapter>& src);
    virtual bool useTlsForDns(const std::shared_ptr<EndPointAdapter>& dst);
    // Path MTU: only ever lowers m_mtu.
    void setMtu(uint16_t mtu);
    virtual void onMtuDetection(uint16_t mtu);
    // The game's UDP tunnel negotiation and KCP tunnel manager, under a new
    // connect id; false when it could not be set up.
    bool createTunnelConnection();
    // 27 characters: 8-4-4-8 lower-case hexadecimal digits.
    static std::string generateGUID();

    uint16_t getMtu() const { return m_mtu; }
    const std::string& getConnectId() const { return m_connectId; }
    std::shared_ptr<KcpTunnelMgr> getKcpTunnelMgr() const { return m_kcpTunnelMgr; }
    uint32_t getFlowSeq() const { return m_flowSeq.load(); }
    // This session and its multi-link sessions, once started; ordered by
    // address.
    std::vector<std::shared_ptr<HopControlSession>> pathSessions() const;

    void setNodeInfo(std::shared_ptr<MultiLinkVO> nodeInfo) { m_multiLinkVO = std::move(nodeInfo); }
    std::shared_ptr<MultiLinkVO> getNodeInfo() const { return m_multiLinkVO; }

    uint32_t getMode() const { return m_mode; }
    uint32_t getGameId() const { return m_gameId; }
    uint32_t getState() const { return m_state; }
    uint32_t getHeartBeatInterval() const { return m_heartBeatInterval; }
    uint32_t getHeartBeatMaxTimes() const { return m_heartBeatMaxTimes; }
    uint32_t getOutIndex() const { return m_outIndex; }
    // The connect id of the current answer; empty without one.
    std::string getAcceptedConnectId() const;

protected:
    void connect();
    void connectServer(uint16_t port);
    void onConnect(uint64_t generation, const boost::system::error_code& ec);
    void postRead(BufferPtr buffer);
    void onRead(uint64_t generation, BufferPtr buffer, const boost::system::error_code& ec, size_t bytes);
    void handleControlData(const BufferPtr& buffer);
    void sendControlMessage(uint8_t kind, const std::string& message);
    void writeNext();
    void onSent(uint64_t generation, const boost::system::error_code& ec, size_t bytes);
    void onSendFailed(const std::string& what, int code);
    void sendLogin();
    void composeConnect();
    // The connect id a fresh login after the first one names.
    virtual std::string freshLoginConnectId() const { return {}; }
    void composeClientInfo();
    void composeConnectLimits();
    void onConnectAck(const std::vector<uint8_t>& payload);
    void onPush(const std::vector<uint8_t>& payload);
    void onPushAck(const std::vector<uint8_t>& payload);
    void applyHeartBeatConfig();
    void applyDataPorts();
    void startTimer();
    void armTimer(const std::shared_ptr<AsioTimer>& timer);
    void onTimer(const std::shared_ptr<AsioTimer>& timer, const boost::system::error_code& ec);
    void checkTimeout();
    void reportUseTls();
    void closeAllIcmpSession();
    // State 4 reached: a login other than the last one's (LoginGeneration)
    // ends the datagram flows bound to that one, and is to be told.
    void followLogin(bool fresh = false);
    // Tells the delegate of a new login, whose relay probes follow it.
    virtual void reportSignedIn();
    // A new login not told yet is told, once the session is in service.
    void reportOnceInService();
    // Binds a game's datagram flow to the current login; the session's own
    // probes are not bound.
    std::shared_ptr<OutputTransportBase> bindToLogin(std::shared_ptr<OutputTransportBase> flow);
    // The area and account token of the multi-area and multi-link logins.
    void writeUserArea();
    void writeUserToken();
    // The port-unreachable error and the use-TLS report of onConnected.
    void checkDataPorts();
    virtual void startMtuDetection();
    virtual void startMultiLink();
    void releaseTimedOutMtuSession();
    void stopMtuSession();
    void stopTunnels();
    // The game's tunnels negotiated under this session's login: its KCP
    // tunnel managers and its UDP tunnel negotiations. `leaveUdpTunnel`:
    // the session no longer counts among the UDP tunnel's users.
    void releaseTunnelSetUp(bool leaveUdpTunnel);
    // A fresh login replaced a lost one: nothing of the lost login stays in
    // use (its flows, its tunnels), and the paths join the new login.
    void onFreshLogin();
    // A new login or a reconnect accepted, by its answer or by a node's
    // notice that came before it.
    void takeLoginBack(bool fresh);
    void takeNoticedConnectId(const std::string& connectId);
    // A refused login or reconnect drops this session's connections from
    // the UDP tunnel, so that no new flow rides them.
    void removeUdpTunnelConnections();
    uint16_t flowMtu() const;
    using PathTable = std::map<std::shared_ptr<EndPointAdapter>, PbOptionInfo>;
    // Builds the path table of a UDP (icmp false) or ICMP flow; false when a
    // path's relay address is not an IPv4 literal.
    bool composePaths(PathTable& paths, const std::shared_ptr<EndPointAdapter>& dst,
                      const std::shared_ptr<EndPointAdapter>& src, bool icmp);
    std::shared_ptr<MultiLinkTunnelUdp> createMultiLinkUdp(const PathTable& paths,
                                                           const std::shared_ptr<EndPointAdapter>& dst,
                                                           bool icmp = false);
    void notifyRegionUp();
    void notifyRegionDown();

    // Connectivity probes: results are acted on in the loop; results of a
    // dropped probe are ignored.
    using ProbeResult = proxyPing::PortProbeResult;
    using ProbeHandler = void (HopControlSession::*)(const ProbeResult&);
    void startProbe(const std::string& request, bool hasPorts, ProbeHandler handler);
    void onStartProbeResult(const ProbeResult& result);
    void dataPortDetection();
    void onDataPortProbeResult(const ProbeResult& result);

    // Ends the current stream. With `flushFirst` the queued frames (the
    // disconnect frame last) are written first, for at most kFlushSeconds.
    void closeStream(bool flushFirst);
    void finishClose(uint64_t generation);
    bool forceTls() const;
    std::shared_ptr<NodeVO> entryNode() const;
    std::string area() const;
    void startPingProxy();

    uint32_t m_mode;
    uint32_t m_state = kConnecting;
    uint32_t m_gameId;
    uint32_t m_heartBeatInterval = kDefaultHeartBeatInterval;
    uint32_t m_heartBeatMaxTimes = kDefaultHeartBeatMaxTimes;
    uint32_t m_heartBeatCount = 0;
    clientSessionDelegator* m_delegator;
    std::shared_ptr<AsioTimer> m_timer;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    std::shared_ptr<Handshake> m_socket;
    uint16_t m_streamPort = 0;  // the server port m_socket was opened to
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_is4G{false};
    uint16_t m_mtu = 0;
    std::shared_ptr<ControlChannelProtocol::Connect> m_connect;
    std::shared_ptr<ControlChannelProtocol::ConnectAck> m_connectAck;
    uint32_t m_outIndex = 0;
    std::atomic<uint32_t> m_flowSeq{0};
    proxyPing::PortProbe m_portProbe;
    std::shared_ptr<LinkInfo> m_linkInfo;
    std::shared_ptr<MultiLinkVO> m_multiLinkVO;
    std::shared_ptr<KcpVO> m_kcpVO;
    std::shared_ptr<UserVO> m_userVO;
    std::shared_ptr<ClientVO> m_clientVO;
    std::shared_ptr<GameSessionConfigVO> m_gameSessionConfigVO;
    std::shared_ptr<GameFunctionSwitchVO> m_gameFunctionSwitchVO;
    bool m_createTunnelOnce = false;
    std::string m_connectId;
    std::shared_ptr<SessionPingProxyManager> m_pingProxy;
    std::shared_ptr<Session> m_mtuSession;
    std::shared_ptr<TunnelModeVO> m_tunnelModeVO;
    std::shared_ptr<KcpTunnelMgr> m_kcpTunnelMgr;
    // Replaced managers, kept by the flows that still send through them.
    std::vector<std::weak_ptr<KcpTunnelMgr>> m_replacedKcpTunnelMgrs;
    // Connect ids this session negotiated on the shared UDP tunnel and has
    // not released, and whether it counts among the tunnel's users.
    std::vector<std::string> m_udpTunnelIds;
    bool m_udpTunnelUser = false;
    // The multi-link sessions this one started; this session itself takes
    // part in the paths without owning itself.
    std::map<HopControlSession*, std::shared_ptr<HopControlSession>> m_sessions;
    bool m_multiLinkStarted = false;
    // The current login is still to be told.
    bool m_signInUntold = false;

    std::unique_ptr<HopControlCipher> m_cipher;
    std::unique_ptr<HopControlFrameReader> m_reader;
    // Completions of a replaced or closed stream carry an older generation
    // and are dropped.
    uint64_t m_streamGeneration = 0;
    std::deque<BufferPtr> m_writeQueue;
    size_t m_writeQueued = 0;  // bytes in m_writeQueue not yet written
    size_t m_writeOffset = 0;  // bytes of the front frame already written
    bool m_writing = false;
    bool m_closeAfterFlush = false;
    std::shared_ptr<AsioTimer> m_flushGuard;
    std::shared_ptr<LoginGeneration> m_loginGeneration;
    // The connect id and entry server of the last login that reached state 4.
    std::string m_loginConnectId;
    std::string m_loginServer;
};

}  // namespace hxproxy
