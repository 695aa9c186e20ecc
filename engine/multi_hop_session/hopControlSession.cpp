/*
 * Runs the control channel of a multi-hop link: it opens a TCP or TLS stream to the link's entry
 * node, sends a login (Connect) built from user, client, hop-list and limit settings, and acts on
 * the framed answers. m_state moves from kConnecting through kLoginSent and kChainUp to
 * kConnected, with kReconnect, kRelogin, kReloginSent, kPaused and kStopped for recovery. It is
 * driven by onConnect, onConnectAck, onPush and the heartbeat timer, whose ticks reconnect or send
 * heartbeats. Each stream carries a generation number that every asynchronous callback captures,
 * so completions from a closed stream are ignored. Once the exit hop is authenticated, UDP data
 * ports are probed before the session reports itself connected and starts MTU detection,
 * multi-link and the ping proxy.
 */
#include "engine/multi_hop_session/hopControlSession.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/config/acc_vo.h"
#include "engine/config/client_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/game/node/origin/link_info.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/config/user_vo.h"
#include "engine/flow/tunMessage.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/controlChannelMessage.h"
#include "engine/multi_hop_session/hopControlFrame.h"
#include "engine/ping/pingManager.h"
#include "engine/ping/sessionPingProxyManager.h"
#include "engine/session/controlEvents.h"
#include "engine/session/loginGeneration.h"
#include "engine/session/tcpHandshake.h"
#include "engine/session/tlsHandshake.h"
#include "engine/udptunnel/udpTunnel.h"

namespace hxproxy {

namespace {

// A drawn server port equal to this, or the force-TLS switch, selects a TLS stream to this port;
// getUdpDataPort also returns it under forced TLS or when no node is set.
constexpr uint16_t kTlsRelayPort = 443;
// Upper bound on a server-sent heartbeat interval; applyHeartBeatConfig replaces larger values
// with 10 and 5.
constexpr uint32_t kMaxHeartBeatInterval = 30;
// The hop relays answer latency pings here; plain control sessions use 9995.
constexpr uint16_t kPingProxyPort = 9950;

}  // namespace

HopControlSession::HopControlSession(clientSessionDelegator* delegator,
                                     boost::shared_ptr<boost::asio::io_context> io, uint32_t gameId,
                                     uint32_t mode)
    : m_mode(mode),
      m_gameId(gameId),
      m_delegator(delegator),
      m_ioContext(std::move(io)),
      m_loginGeneration(std::make_shared<LoginGeneration>()) {
    // The configuration objects are captured once here; stop() releases them, so a stopped session
    // keeps none of them.
    m_flowSeq = getRandom();
    auto* registry = Singleton<ConfigManagerAgg>::instance();
    m_userVO = registry->getUserVO();
    m_clientVO = registry->getClientVO();
    m_kcpVO = registry->getKcpVO(gameId);
    m_gameSessionConfigVO = registry->getGameSessionConfigVO(gameId);
    if (m_gameSessionConfigVO) m_mtu = uint16_t(m_gameSessionConfigVO->getMtu());
    const auto* settings = Singleton<ClientConfigure>::instance();
    // The cipher is created before the reader because the reader keeps a reference to it for every
    // later decrypt.
    m_cipher = std::make_unique<HopControlCipher>(settings->m_controlKey, settings->m_hopControlIv);
    m_reader = std::make_unique<HopControlFrameReader>(*m_cipher);
}

// setStopped makes any timer callback still queued return without acting, because onTimer checks
// isStopped before doing anything.
HopControlSession::~HopControlSession() {
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
}

bool HopControlSession::forceTls() const {
    // False until start() has loaded the function switch for this game.
    return m_gameFunctionSwitchVO && m_gameFunctionSwitchVO->getForceUseTlsSwitch();
}

std::shared_ptr<NodeVO> HopControlSession::entryNode() const {
    return m_linkInfo ? m_linkInfo->getServerNode() : nullptr;
}

std::string HopControlSession::area() const {
    return m_multiLinkVO ? m_multiLinkVO->getArea() : std::string();
}

std::string HopControlSession::getServerIp() {
    return m_linkInfo ? m_linkInfo->getServerIp() : std::string();
}

uint16_t HopControlSession::getUdpDataPort() {
    auto node = entryNode();
    // Under forced TLS every data path goes over the TLS port; otherwise the node picks its next
    // UDP data port.
    if (forceTls() || !node) return kTlsRelayPort;
    return node->nextUdpDataPort();
}

bool HopControlSession::hasDataPorts() {
    auto node = entryNode();
    return node && !node->tcpDataPorts().empty() && !node->udpDataPorts().empty();
}

std::string HopControlSession::getAcceptedConnectId() const {
    return m_connectAck ? m_connectAck->connect_id() : std::string();
}

// Stores the link, then either connects at once when the stream must use TLS, or first probes the
// node's TCP data ports and connects when the probe reports kFinish. Without a node or io_context
// it only logs, and no timer is started.
void HopControlSession::start(std::shared_ptr<LinkInfo> link) {
    m_linkInfo = std::move(link);
    m_gameFunctionSwitchVO = Singleton<ConfigManagerAgg>::instance()->getGameFunctionSwitchVO(m_gameId);
    auto node = entryNode();
    if (!node || !m_ioContext) {
        HXLOG_ERROR("hop control session start without a link, mode:%d, gameid:%d", m_mode, m_gameId);
        return;
    }
    if (node->nextTcpDataPort() == kTlsRelayPort || forceTls()) {
        connect();
        startTimer();
        return;
    }
    // With no TCP data ports the probe is told so through hasPorts, and the result handler decides
    // what follows.
    startProbe(
        proxyPing::PingManager::buildConnectivityConfig(getServerIp(), node->tcpDataPorts(), "tcp", false),
        !node->tcpDataPorts().empty(), &HopControlSession::onStartProbeResult);
}

// The callback holds a shared pointer to the session, so the session stays alive until the probe
// has reported, and `handler` runs as a member of it.
void HopControlSession::startProbe(const std::string& request, bool hasPorts, ProbeHandler handler) {
    auto self = shared_from_this();
    m_portProbe.start(
        m_ioContext, request, hasPorts,
        [self, handler](const ProbeResult& result) { (self.get()->*handler)(result); }, m_mode);
}

void HopControlSession::onStartProbeResult(const ProbeResult& result) {
    auto node = entryNode();
    // Calls that arrive after stop() cleared the link do nothing.
    if (!node) return;  // stopped meanwhile
    switch (result.kind) {
        case ProbeResult::kFinish:
            node->nextServerPort();
            connect();
            startTimer();
            break;
        // An unreachable port is removed from both the server-port and TCP-data-port lists, so the
        // connect that follows kFinish never draws it.
        case ProbeResult::kPort:
            if (!result.success) {
                HXLOG_INFO("ip:%s , port:%d unreachable.", result.ip.c_str(), result.port);
                node->removeServerPort(result.port);
                node->removeTcpDataPort(result.port);
            }
            break;
        case ProbeResult::kInvalid:
            HXLOG_ERROR("result is %s", result.text.c_str());
            break;
    }
}

// Stops any running probe and probes the node's UDP data ports; the request is JSON such as
// {"type":"connectivity","destAddress":[{"ip":"…","protocol":"udp","ports":[5000,5001]}]}.
void HopControlSession::dataPortDetection() {
    m_portProbe.stop();
    auto node = entryNode();
    if (!node) return;
    const std::string ip = getServerIp();
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    w.StartObject();
    w.Key("type");
    w.String("connectivity");
    w.Key("destAddress");
    w.StartArray();
    w.StartObject();
    w.Key("ip");
    w.String(ip.c_str(), rapidjson::SizeType(ip.size()));
    w.Key("protocol");
    w.String("udp");
    w.Key("ports");
    w.StartArray();
    for (uint16_t p : node->udpDataPorts()) w.Uint(p);
    w.EndArray();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    startProbe(text.GetString(), !node->udpDataPorts().empty(), &HopControlSession::onDataPortProbeResult);
}

void HopControlSession::onDataPortProbeResult(const ProbeResult& result) {
    auto node = entryNode();
    if (!node) return;  // stopped meanwhile
    switch (result.kind) {
        case ProbeResult::kFinish:
            HXLOG_DEBUG("finish port detection");
            // onConnected runs only after every port has reported, so its checkDataPorts sees the
            // list with unreachable UDP ports already removed.
            onConnected();
            if (m_multiLinkVO) notifyRegionUp();
            break;
        case ProbeResult::kPort:
            // Only failures change anything: a failed UDP port leaves the node's list, and any
            // other protocol is just logged.
            if (result.success) break;
            HXLOG_INFO("ip:%s, protocol:%s, port:%d unreachable.", getServerIp().c_str(),
                       result.protocol.c_str(), result.port);
            if (result.protocol == "udp") {
                node->removeUdpDataPort(result.port);
            } else {
                HXLOG_ERROR("unknow protocol:%s.", result.protocol.c_str());
            }
            break;
        case ProbeResult::kInvalid:
            HXLOG_ERROR("result is %s", result.text.c_str());
            break;
    }
}

void HopControlSession::notifyRegionUp() {
    if (auto selector = Singleton<ConfigManagerAgg>::instance()->getTunnelSelectorE(m_gameId))
        selector->onRegionUp(area());
}

void HopControlSession::notifyRegionDown() {
    if (auto selector = Singleton<ConfigManagerAgg>::instance()->getTunnelSelectorE(m_gameId))
        selector->onRegionDown(area());
}

// Closes the old stream without a flush, then opens a new one. Closing bumps the stream generation
// first, so callbacks of the old stream are ignored and the connect below captures the new
// generation. Exceptions from open, bind or address parsing are logged, not thrown; the next timer
// tick tries again.
void HopControlSession::connect() {
    auto node = entryNode();
    if (!node || !m_ioContext) {
        HXLOG_ERROR("link info is null, connect to server failed, state:%d, mode:%d.", m_state, m_mode);
        return;
    }
    try {
        closeStream(false);
        m_connected = false;
        // One draw decides both the stream's kind and its port: a TLS stream
        // to a plain port, or the reverse, cannot log in.
        uint16_t port = node->nextServerPort();
        if (port == kTlsRelayPort || forceTls()) {
            m_socket = std::make_shared<TLSHandshake>(*m_ioContext);
            port = kTlsRelayPort;
        } else {
            m_socket = std::make_shared<TCPHandshake>(*m_ioContext);
        }
        m_streamPort = port;
        m_socket->open(boost::asio::ip::tcp::v4());
        auto* settings = Singleton<ClientConfigure>::instance();
        // A configured local address binds the socket to it, with any port.
        if (!settings->m_localAddress.empty())
            m_socket->bind(Handshake::Endpoint(boost::asio::ip::make_address(settings->m_localAddress), 0));
        // The game's socket-protect hook, if set, gets the native handle and the current 4G flag
        // before connecting.
        if (const auto& protect = settings->getClientConfig(m_gameId).m_socketProtect)
            protect(m_socket->getNativeHandle(), m_is4G.load());
        onBeforeConnect();
        connectServer(port);
    } catch (const std::exception& e) {
        HXLOG_ERROR("connect to server failed, messgge:%s", e.what());
    }
}

void HopControlSession::connectServer(uint16_t port) {
    if (!m_socket) {
        HXLOG_ERROR("tcp socket is nullptr start connect failed.");
        return;
    }
    // Cleared on every connect attempt.
    m_createTunnelOnce = false;
    const std::string ip = getServerIp();
    const Handshake::Endpoint remote(boost::asio::ip::make_address(ip), port);
    // The lambda also captures the stream, so the socket object outlives the pending connect even
    // if m_socket is replaced meanwhile.
    m_socket->asyncConnect(remote,
                           [self = shared_from_this(), generation = m_streamGeneration, stream = m_socket](
                               const boost::system::error_code& ec) { self->onConnect(generation, ec); });
    HXLOG_INFO("connect to server:%s:%d, mode:%d, gameid:%d, area:%s", ip.c_str(), port, m_mode, m_gameId,
               area().c_str());
}

// A completion from an older stream is dropped. A failed connect only logs; the timer's next tick
// retries according to the state.
void HopControlSession::onConnect(uint64_t generation, const boost::system::error_code& ec) {
    if (generation != m_streamGeneration) return;
    if (ec) {
        HXLOG_ERROR("connect to server failed, error code:%d, messgge:%s", ec.value(), ec.message().c_str());
        return;
    }
    if (m_multiLinkVO && m_linkInfo)
        HXLOG_INFO("connect to server success, mode:%d, gameid:%d, area:%s, node:%s", m_mode, m_gameId,
                   area().c_str(), getServerIp().c_str());
    m_connected = true;
    // kConnecting moves to kLoginSent and kRelogin to kReloginSent. kReconnect stays, and
    // onConnectAck or onPush then sees it as a login coming back. Every state starts reading.
    switch (m_state) {
        case kRelogin:
            sendLogin();
            m_state = kReloginSent;
            break;
        case kReconnect:
            sendLogin();
            break;
        case kConnecting:
            sendLogin();
            m_state = kLoginSent;
            break;
        default:
            break;
    }
    postRead(nullptr);
}

void HopControlSession::postRead(BufferPtr buffer) {
    if (!buffer) buffer = newFrameBuffer();
    if (!m_socket) {
        HXLOG_ERROR("tcp socket is nullptr, post read failed.");
        return;
    }
    // Each read starts from an empty buffer and may fill its whole capacity.
    buffer->reset_size();
    const boost::asio::mutable_buffer space(buffer->data(), buffer->max_size());
    m_socket->asyncReceive(
        space, [self = shared_from_this(), generation = m_streamGeneration, stream = m_socket, buffer](
                   const boost::system::error_code& ec, size_t bytes) mutable {
            self->onRead(generation, std::move(buffer), ec, bytes);
        });
}

void HopControlSession::onRead(uint64_t generation, BufferPtr buffer, const boost::system::error_code& ec,
                               size_t bytes) {
    if (generation != m_streamGeneration) return;
    if (ec) {
        HXLOG_DEBUG("control session read message failed:%u. message:%s", unsigned(ec.value()),
                    ec.message().c_str());
        // Read errors in a stopped or login-phase state leave the state alone for the timer to
        // handle; otherwise the state becomes kReconnect. No further read is posted, so the stream
        // stays idle until a reconnect.
        if (m_state != kStopped && m_state != kConnecting && m_state != kLoginSent && m_state != kRelogin)
            m_state = kReconnect;
        return;
    }
    // The next read is posted before this data is handled, so a read is already pending while the
    // frames below are processed.
    postRead(nullptr);
    buffer->set_size(bytes);
    handleControlData(buffer);
}

// Feeds the read into the reader and dispatches every complete frame in it. wrongBuffer ends the
// loop because the reader has already discarded all buffered bytes; a frame that fails to decrypt
// is skipped and the loop goes on.
void HopControlSession::handleControlData(const BufferPtr& buffer) {
    if (m_state == kStopped) return;
    m_reader->append(buffer->c_data(), buffer->size());
    // A handler may stop the session or replace the stream: read on only
    // while this stream is still the current one.
    const uint64_t generation = m_streamGeneration;
    for (;;) {
        if (generation != m_streamGeneration || m_state == kStopped) return;
        switch (m_reader->next()) {
            case HopControlFrameReader::Result::needMore:
                return;
            case HopControlFrameReader::Result::wrongBuffer:
                HXLOG_ERROR("wrong buffer:%d, payload len:%d", int(m_reader->droppedBytes),
                            int(m_reader->namedLength));
                return;
            case HopControlFrameReader::Result::decryptFailed:
                HXLOG_ERROR("decrypt data failed.");
                continue;
            case HopControlFrameReader::Result::frame:
                break;
        }
        // The payload is moved out before dispatch, so a handler that reads the stream again
        // cannot change what it is working on.
        const std::vector<uint8_t> payload = std::move(m_reader->payload);
        switch (m_reader->kind) {
            case HopControlFrame::kConnectAck:
                onConnectAck(payload);
                break;
            case HopControlFrame::kHeartbeatAnswer:
                // Resets the counter that checkTimeout compares with m_heartBeatMaxTimes.
                m_heartBeatCount = 0;
                break;
            case HopControlFrame::kPush:
                onPush(payload);
                break;
            case HopControlFrame::kPushAck:
                onPushAck(payload);
                break;
            default:
                break;
        }
    }
}

// Frames are queued and written one at a time. Nothing is sent before the stream has connected. A
// message too large to frame is dropped with a log entry.
void HopControlSession::sendControlMessage(uint8_t kind, const std::string& message) {
    if (!m_socket || !m_connected) {
        HXLOG_DEBUG("send control message failed, tcp socket is null");
        return;
    }
    BufferPtr frame = HopControlFrame::compose(kind, message, *m_cipher);
    if (!frame) {
        HXLOG_ERROR("send control message failed:%s, state:%d, mode:%d", "frame not composed", m_state,
                    m_mode);
        return;
    }
    // Going over the queue limit drops every queued frame and, outside the login-phase states,
    // moves the session to kReconnect via onSendFailed.
    if (m_writeQueued + frame->size() > kMaxQueuedBytes) {
        onSendFailed("control messages queued beyond the limit", 0);
        return;
    }
    m_writeQueued += frame->size();
    m_writeQueue.push_back(std::move(frame));
    // Only one write is in flight at a time; onSent starts the next one.
    if (!m_writing) writeNext();
}

// Writes the unsent rest of the front frame, starting at m_writeOffset, so a partial write resumes
// where it stopped; the lambda holds `front` so its bytes outlive the operation.
void HopControlSession::writeNext() {
    if (m_writeQueue.empty() || !m_socket) return;
    const BufferPtr& front = m_writeQueue.front();
    m_writing = true;
    const boost::asio::const_buffer data(front->c_data() + m_writeOffset, front->size() - m_writeOffset);
    try {
        m_socket->asyncWriteSome(
            data,
            [self = shared_from_this(), generation = m_streamGeneration, stream = m_socket, front](
                const boost::system::error_code& ec, size_t bytes) { self->onSent(generation, ec, bytes); });
    } catch (const std::exception& e) {
        // If starting the write throws, m_writing is cleared so a later message can start writing
        // again; the queue is kept.
        m_writing = false;
        HXLOG_ERROR("send control message failed:%s, state:%d, mode:%d", e.what(), m_state, m_mode);
    }
}

// Completion of one write. Example: a 38-byte front frame written 20 bytes at a time leaves offset
// 20, then the next write sends the last 18, and at offset 38 the frame is popped and the offset
// reset. If a close is waiting for the flush, it finishes once the queue empties or on an error.
void HopControlSession::onSent(uint64_t generation, const boost::system::error_code& ec, size_t bytes) {
    if (generation != m_streamGeneration) return;
    m_writing = false;
    if (ec) {
        onSendFailed(ec.message(), ec.value());
        if (m_closeAfterFlush) finishClose(generation);
        return;
    }
    m_writeOffset += bytes;
    m_writeQueued -= bytes;
    if (m_writeOffset >= m_writeQueue.front()->size()) {
        m_writeQueue.pop_front();
        m_writeOffset = 0;
    }
    if (m_writeQueue.empty() && m_closeAfterFlush) {
        finishClose(generation);
        return;
    }
    writeNext();
}

// Drops all pending output and returns the heartbeat settings to their defaults; the state rule is
// the same as for read errors.
void HopControlSession::onSendFailed(const std::string& what, int code) {
    HXLOG_DEBUG("control message async send message failed, error code:%d, message:%s", code, what.c_str());
    m_writeQueue.clear();
    m_writeQueued = 0;
    m_writeOffset = 0;
    m_heartBeatInterval = kDefaultHeartBeatInterval;
    m_heartBeatMaxTimes = kDefaultHeartBeatMaxTimes;
    if (m_state != kStopped && m_state != kConnecting && m_state != kLoginSent && m_state != kRelogin)
        m_state = kReconnect;
}

// Ends the current stream. With flushFirst on a connected stream, a Disconnect is queued and the
// close waits until the queue drains or the flush guard expires, whichever comes first. Otherwise,
// or when nothing stays queued, the stream closes at once.
void HopControlSession::closeStream(bool flushFirst) {
    // Frames of the previous stream never reach the next one.
    m_reader->clear();
    if (m_flushGuard) {
        m_flushGuard->setStopped(true);
        m_flushGuard->cancel();
        m_flushGuard.reset();
    }
    if (flushFirst && m_socket && m_connected) {
        sendControlMessage(HopControlFrame::kDisconnect, {});
        if (!m_writeQueue.empty()) {
            m_closeAfterFlush = true;
            const uint64_t generation = m_streamGeneration;
            m_flushGuard = std::make_shared<AsioTimer>(*m_ioContext);
            m_flushGuard->async_wait(
                TimeType(int64_t(kFlushSeconds) * 1024),
                [self = shared_from_this(), generation](const boost::system::error_code& ec) {
                    if (!ec) self->finishClose(generation);
                });
            return;
        }
    }
    finishClose(m_streamGeneration);
}

// The generation check makes repeat calls harmless: the guard and onSent can both reach here, and
// only the first closes. Incrementing the generation is what makes every outstanding callback of
// this stream return early.
void HopControlSession::finishClose(uint64_t generation) {
    if (generation != m_streamGeneration) return;
    ++m_streamGeneration;
    m_writeQueue.clear();
    m_writeQueued = 0;
    m_writeOffset = 0;
    m_writing = false;
    m_closeAfterFlush = false;
    if (m_flushGuard) {
        m_flushGuard->setStopped(true);
        m_flushGuard->cancel();
        m_flushGuard.reset();
    }
    if (!m_socket) return;
    // cancel, shutdown and close are grouped under one catch because each can throw on a socket
    // the peer has already reset; the socket is released either way.
    try {
        m_socket->cancel();
        m_socket->shutdown(Handshake::kShutdownBoth);
        m_socket->close();
    } catch (const std::exception& e) {
        HXLOG_DEBUG("control stream close:%s, mode:%d", e.what(), m_mode);
    }
    m_socket.reset();
}

void HopControlSession::sendLogin() {
    // The Connect message is kept between attempts, so every login after the first only updates
    // the kept message.
    composeConnect();
    if (!m_connect) return;
    std::string bytes;
    m_connect->SerializeToString(&bytes);
    sendControlMessage(HopControlFrame::kConnect, bytes);
}

void HopControlSession::composeConnect() {
    // Later logins reuse the first message: composeLaterConnect updates it for a reconnect or a
    // fresh login with freshLoginConnectId(), and the token is refreshed.
    if (m_connect) {
        const bool reconnecting = m_state == kReconnect;
        ControlChannelMessage::composeLaterConnect(*m_connect, reconnecting, freshLoginConnectId(),
                                                   std::nullopt);
        composeUserToken();
        return;
    }
    m_connect = std::make_shared<ControlChannelProtocol::Connect>();
    auto acc = Singleton<ConfigManagerAgg>::instance()->getAccVO();
    m_connect->set_state(ControlChannelProtocol::CONN_CLIENT_REQUEST);
    m_connect->set_auth_type(ControlChannelMessage::authTypeFor(acc ? acc->getAuthMethod() : std::string()));
    m_connect->set_version("1");
    composeUserInfo();
    composeClientInfo();
    composeConnectInfo();
    composeNodeList();
    composeConnectLimits();
}

void HopControlSession::composeUserInfo() {
    if (!m_connect || !m_userVO) {
        HXLOG_ERROR("compose user info failed.");
        return;
    }
    ControlChannelMessage::FirstLogin login;
    // Assigned, not emplaced: clang judges the nested type not default-
    // constructible inside its enclosing class.
    login.user = ControlChannelMessage::UserParams{};
    ControlChannelMessage::UserParams& user = *login.user;
    user.username = m_userVO->getUsername();
    user.password = m_userVO->getPassword();
    if (m_clientVO) {
        user.clientType = m_clientVO->getClientType();
        user.serial = m_clientVO->getSn();
        user.productLine = m_clientVO->getProductLineType();
        user.clientVersion = m_clientVO->getProductLineVersion();
    }
    user.shuntIdentifier = area();
    if (auto base = Singleton<ConfigManagerAgg>::instance()->getGameBaseE(m_gameId)) {
        user.zoneId = base->getZoneId();
        user.zoneFlag = base->getZoneFlag();
    }
    user.gameId = m_gameId;
    // The login is built through the shared first-connect composer; only its user_info is copied
    // into this session's Connect.
    m_connect->mutable_user_info()->CopyFrom(ControlChannelMessage::composeFirstConnect(login).user_info());
    composeUserToken();
    composeUserArea();
}

void HopControlSession::composeClientInfo() {
    if (!m_connect) {
        HXLOG_ERROR("compose client info failed.");
        return;
    }
    m_connect->mutable_client_info()->set_client_type(ControlChannelProtocol::CLIENT_TYPE_CLIENT);
}

void HopControlSession::composeConnectInfo() {
    if (!m_connect) {
        HXLOG_ERROR("compose connect info failed.");
        return;
    }
    auto* info = m_connect->mutable_connect_info();
    info->set_connect_id(std::string());
    info->set_flag_2(false);
    info->set_value_3(1800);
}

void HopControlSession::composeConnectLimits() {
    if (!m_connect) return;
    auto* info = m_connect->mutable_connect_info();
    info->set_value_5(4);
    if (!m_gameSessionConfigVO) return;
    const auto& s = *m_gameSessionConfigVO;
    // Zero values stay off the wire.
    info->set_tcp_max_connections(s.getTcpMaxConnections());
    info->set_udp_max_connections(s.getUdpMaxConnections());
    info->set_icmp_max_connections(s.getIcmpMaxConnections());
    info->set_connection_idle_timeout_fast(s.getConnectionIdleTimeoutFast());
    info->set_connection_idle_timeout_udp(s.getConnectionIdleTimeoutUdp());
    info->set_connection_idle_timeout_tcp(s.getConnectionIdleTimeoutTcp());
}

// Fills the hop list from the link's hops: ids are 1-based positions among the non-null hops, and
// existing entries are cleared and refilled in place before new ones are appended. m_outIndex adds
// 1 per hop and 2 for a hop with IPv6: three hops, one with IPv6, give 4, the id onPush expects
// from the exit hop.
void HopControlSession::composeNodeList() {
    if (!m_connect || !m_linkInfo) {
        HXLOG_ERROR("compose node list failed.");
        return;
    }
    m_outIndex = 0;
    auto* list = m_connect->mutable_node_list();
    uint32_t position = 0;
    for (const auto& hop : m_linkInfo->getHopNodes()) {
        if (!hop) continue;
        ++position;
        auto* n =
            int(position) <= list->nodes_size() ? list->mutable_nodes(int(position - 1)) : list->add_nodes();
        n->Clear();
        n->set_node_id(position);
        for (uint16_t p : hop->udpDataPorts()) n->add_udp_data_ports(p);
        // The hop's first TCP data port is its main port; a hop with none has no port set.
        if (!hop->tcpDataPorts().empty()) n->set_port(hop->tcpDataPorts().front());
        for (uint16_t p : hop->tcpDataPorts()) n->add_tcp_data_ports(p);
        n->set_transport(ControlChannelProtocol::CCTP_TCP);
        n->set_ip(hop->getAddress());
        n->set_ipv6(hop->getPublicIpv6());
        m_outIndex += hop->getPublicIpv6().empty() ? 1 : 2;
        HXLOG_DEBUG("compose NodeList:%s, area:%s, m_outIndex:%d", hop->getAddress().c_str(), area().c_str(),
                    m_outIndex);
    }
    for (const auto& n : list->nodes())
        HXLOG_DEBUG("hopInfo:ip:%s, id:%u, port:%u, ipv6:%s", n.ip().c_str(), n.node_id(), n.port(),
                    n.ipv6().c_str());
}

// Handles the answer to a login. Without a Connect sent there is nothing to match, so the answer
// is ignored. An answer that fails to parse leaves the earlier accepted ack in place. Otherwise
// the new ack is kept, and its action decides: accepted takes a returning login back and applies
// the data ports, refused fails authentication, and reconnectFailed starts a fresh login.
void HopControlSession::onConnectAck(const std::vector<uint8_t>& payload) {
    if (!m_connect) {
        HXLOG_ERROR("connect ack without a login, state:%d, mode:%d", m_state, m_mode);
        return;
    }
    auto ack = std::make_shared<ControlChannelProtocol::ConnectAck>();
    const auto action =
        ControlChannelMessage::readConnectAck(payload.data(), payload.size(), *ack, *m_connect);
    // A broken answer keeps the accepted connect id and ticket that flows read.
    if (action == ControlChannelMessage::AckAction::parseFailed) return;
    m_connectAck = ack;
    HXLOG_DEBUG("connect ack service_ability:%d, entryIp:%s", int(ack->config_info().service_ability()),
                getServerIp().c_str());
    switch (action) {
        case ControlChannelMessage::AckAction::accepted:
            if (m_state == kReloginSent || m_state == kReconnect) {
                HXLOG_DEBUG("reconnect success, area:%s",
                            m_multiLinkVO ? m_multiLinkVO->getArea().c_str() : "mutilinkvo is null");
                takeLoginBack(m_state == kReloginSent);
            }
            applyDataPorts();
            break;
        case ControlChannelMessage::AckAction::refused:
            onAuthFailed(ack->error_message().code(), ack->error_message().error_msg());
            break;
        case ControlChannelMessage::AckAction::reconnectFailed:
            onReconnectFailed();
            break;
        default:
            break;
    }
}

// The node's UDP and fake-TCP data ports are replaced by the lists from the accepted ack.
void HopControlSession::applyDataPorts() {
    auto node = entryNode();
    if (!node || !m_connectAck) return;
    const auto& config = m_connectAck->config_info();
    const auto udp = ControlChannelMessage::portSet(config.udp_data_ports());
    node->setUdpDataPorts(udp);
    for (uint16_t p : udp) HXLOG_DEBUG("get udp data port:%d, node:%s", p, getServerIp().c_str());
    const auto fake = ControlChannelMessage::portSet(config.fake_tcp_data_ports());
    node->setFakeTcpDataPorts(fake);
    for (uint16_t p : fake) HXLOG_DEBUG("get fake tcp data port:%d, node:%s", p, getServerIp().c_str());
}

// Handles server notices. A force-offline notice stops the session; of the others, only
// node-connected notices go on, and the rest are ignored. A notice during a reconnect or fresh
// login also takes the login back under the connect id it carries. A notice from the node whose id
// equals m_outIndex means the exit hop has authenticated: with m_outIndex 4, node 4 triggers
// onAuthSuccess, while node 2 is only logged.
void HopControlSession::onPush(const std::vector<uint8_t>& payload) {
    ControlChannelProtocol::Push push;
    if (!ControlChannelMessage::readPush(payload.data(), payload.size(), push)) return;
    HXLOG_DEBUG("push type:%d, state:%d", int(push.type()), m_state);
    uint32_t code = 0;
    switch (ControlChannelMessage::classifyPush(push, code)) {
        case ControlChannelMessage::PushAction::forceOffline:
            onForceOffline(code);
            return;
        case ControlChannelMessage::PushAction::nodeConnected:
            break;
        default:
            return;
    }
    const uint32_t id = push.src_node_id();
    HXLOG_DEBUG(" push->src_node_id():%d, m_outIndex:%d, remote:%s, this:%p, mode:%d, area:%s", id,
                m_outIndex, getServerIp().c_str(), static_cast<void*>(this), m_mode, area().c_str());
    auto logNode = [&] {
        if (!m_connect) return;
        for (const auto& n : m_connect->node_list().nodes()) {
            if (n.node_id() == id)
                HXLOG_DEBUG("node ip:%s, id:%d, area:%s, auth sucess", n.ip().c_str(), id, area().c_str());
        }
    };
    const bool loginBack = m_state == kReloginSent || m_state == kReconnect;
    if (loginBack) {
        HXLOG_DEBUG("reconnect success, id:%d.", id);
        takeNoticedConnectId(push.connect_id());
        takeLoginBack(m_state == kReloginSent);
    }
    if (id == m_outIndex) {
        logNode();
        onAuthSuccess();
    } else if (!loginBack) {
        logNode();
    }
}

void HopControlSession::takeLoginBack(bool fresh) {
    // Marks the session connected again and links it to the current login; only a fresh login
    // (fresh is true when coming from kReloginSent) starts a new login generation.
    m_state = kConnected;
    followLogin(fresh);
    closeAllIcmpSession();
    // A token re-login keeps what the login holds; a fresh one does not.
    if (fresh) onFreshLogin();
    // After the rest of what was read with the answer: the exit's notice in
    // the same segment has the data ports probed again first, and the login
    // is told once they carry.
    if (!m_ioContext) return;
    // A weak pointer: the posted report does not keep a stopped session alive and is skipped if
    // the session is gone.
    std::weak_ptr<HopControlSession> weak = shared_from_this();
    boost::asio::post(*m_ioContext, [weak] {
        if (auto self = weak.lock()) self->reportOnceInService();
    });
}

void HopControlSession::takeNoticedConnectId(const std::string& connectId) {
    // A notice ahead of its login's answer: until the answer comes, the one
    // before stands for it under the connect id the notice names, so the
    // paths and flows take up the new login, not the one it replaced.
    if (connectId.empty() || !m_connectAck || m_connectAck->connect_id() == connectId) return;
    // A new ack object is made with the noticed id; the earlier object is left as it was, and the
    // kept Connect takes the same id.
    auto ack = std::make_shared<ControlChannelProtocol::ConnectAck>(*m_connectAck);
    ack->set_connect_id(connectId);
    m_connectAck = std::move(ack);
    if (m_connect) m_connect->mutable_connect_info()->set_connect_id(connectId);
}

void HopControlSession::onPushAck(const std::vector<uint8_t>& payload) {
    ControlChannelProtocol::PushAck ack;
    // Only checks that the answer parses; nothing from it is used. The size check keeps the int
    // cast in range.
    if (payload.size() > size_t(INT32_MAX) || !ack.ParseFromArray(payload.data(), int(payload.size())))
        HXLOG_ERROR("parse push ack message failed.");
}

// The whole chain is up. Without forced TLS the UDP data ports are probed first, and onConnected
// runs when the probe finishes; under forced TLS there is nothing to probe.
void HopControlSession::onAuthSuccess() {
    HXLOG_INFO("auth success, mode:%d, gameid:%d, remote:%s", m_mode, m_gameId, getServerIp().c_str());
    m_state = kChainUp;
    if (!forceTls()) {
        dataPortDetection();
        return;
    }
    onConnected();
    if (m_multiLinkVO) notifyRegionUp();
}

void HopControlSession::checkDataPorts() {
    // With both TCP and UDP data ports left, nothing is reported; otherwise the shortage is logged
    // and the TLS fallback event may be sent.
    if (hasDataPorts()) return;
    auto node = entryNode();
    HXLOG_ERROR("port unreachable, tcp port size:%d, udp port size:%d, ftcp port size:%d(%d)",
                node ? int(node->tcpDataPorts().size()) : 0, node ? int(node->udpDataPorts().size()) : 0,
                node ? int(node->fakeTcpDataPorts().size()) : 0, 0);
    reportUseTls();
}

// Completes a connection. The stored auth token is cleared for an enabled multi-link, then set
// from the ack. Only a session arriving from kChainUp tells the delegator and starts MTU detection
// and multi-link. Then every caller becomes kConnected, links to the current login, reports
// sign-in once, takes the ack's heartbeat settings, restarts the timer and starts the ping proxy.
void HopControlSession::onConnected() {
    checkDataPorts();
    if (auto acc = Singleton<ConfigManagerAgg>::instance()->getAccVO()) {
        if (m_multiLinkVO && m_multiLinkVO->isEnabled()) acc->clearAuthToken();
        if (m_connectAck) acc->setAuthToken(m_connectAck->config_info().auth_token());
    }
    if (m_state == kChainUp && m_delegator) m_delegator->onSessionConnected(m_mode, m_gameId);
    m_heartBeatCount = 0;
    HXLOG_DEBUG("HopControlSession::onConnected %s  ", m_connectId.c_str());
    if (m_state == kChainUp) {
        // The lowest MTU in force stays: the paths' KCP managers keep theirs,
        // and a frame above it would not cross every path.
        const uint16_t configured = m_gameSessionConfigVO ? uint16_t(m_gameSessionConfigVO->getMtu()) : 0;
        // Example: with m_mtu 1400, a configured 1350 lowers it to 1350 and a configured 1500
        // leaves 1400; with m_mtu 0, the configured value is taken.
        if (configured != 0 && (m_mtu == 0 || configured < m_mtu)) m_mtu = configured;
        startMtuDetection();
        startMultiLink();
    }
    m_state = kConnected;
    followLogin();
    reportOnceInService();
    applyHeartBeatConfig();
    startTimer();
    closeAllIcmpSession();
    startPingProxy();
    HXLOG_INFO("user auth success, mode:%d, gameid:%d", m_mode, m_gameId);
}

void HopControlSession::followLogin(bool fresh) {
    const std::string connectId = getAcceptedConnectId();
    const std::string server = getServerIp();
    // The same connect id on the same server is the same login coming back into service; a fresh
    // login, a new id or another server starts a new generation and arms the one-time sign-in
    // report.
    if (!fresh && connectId == m_loginConnectId && server == m_loginServer) {
        m_loginGeneration->backInService();
        return;
    }
    const uint64_t generation = m_loginGeneration->advance();
    if (generation > 1)
        HXLOG_INFO("login %llu of server:%s, flows of the login before end, mode:%d, gameid:%d",
                   static_cast<unsigned long long>(generation), server.c_str(), m_mode, m_gameId);
    m_loginConnectId = connectId;
    m_loginServer = server;
    m_signInUntold = true;
}

void HopControlSession::reportOnceInService() {
    // Told earlier, the probes that follow it would find no session to
    // ride. The paths are not waited for: each joins the probes' flows once
    // it carries.
    if (!m_signInUntold || !isConnected()) return;
    // Cleared before reporting, so a second call (from onConnected and the posted task) reports
    // nothing.
    m_signInUntold = false;
    reportSignedIn();
}

void HopControlSession::reportSignedIn() {
    if (m_delegator) m_delegator->onSessionSignedIn(m_mode, m_gameId);
}

void HopControlSession::writeUserArea() {
    if (!m_connect) return;
    m_connect->mutable_user_info()->set_shunt_identifier(area());
}

void HopControlSession::writeUserToken() {
    if (!m_connect) return;
    auto acc = Singleton<ConfigManagerAgg>::instance()->getAccVO();
    m_connect->mutable_user_info()->set_auth_token(acc ? acc->getAuthToken() : std::string());
}

// Started once per session and only when an intermediary is set; it targets the entry server on
// the current UDP data port.
void HopControlSession::startPingProxy() {
    if (m_pingProxy || !m_intermediary) return;
    m_pingProxy =
        std::make_shared<SessionPingProxyManager>(m_delegator, m_ioContext, m_gameId, kPingProxyPort);
    HXLOG_DEBUG("controller session ready to start ping proxy.");
    m_pingProxy->setIntermediary(m_intermediary);
    m_pingProxy->start(getServerIp(), getUdpDataPort());
}

void HopControlSession::applyHeartBeatConfig() {
    const uint32_t interval = m_connectAck ? m_connectAck->config_info().heartbeat_interval() : 0;
    const uint32_t maxTimes = m_connectAck ? m_connectAck->config_info().heartbeat_max_times() : 0;
    // Zero for either value from the server keeps the current settings.
    if (interval == 0 || maxTimes == 0) return;
    // Example: an interval of 45 gives 10 and 5; an interval of 20 with 3 tries is taken as sent.
    if (interval > kMaxHeartBeatInterval) {
        HXLOG_WARN("m_heartBeatInterval:%d, m_heartBeatMaxTimes:%d it's a unexpected value,change it to 10,5",
                   interval, maxTimes);
        m_heartBeatInterval = 10;
        m_heartBeatMaxTimes = 5;
        return;
    }
    m_heartBeatInterval = interval;
    m_heartBeatMaxTimes = maxTimes;
    HXLOG_DEBUG("m_heartBeatInterval:%d, m_heartBeatMaxTimes:%d", interval, maxTimes);
}

void HopControlSession::reportUseTls() {
    auto node = entryNode();
    // The port the stream was opened to: a socket its peer reset tells none.
    const bool overTls = !m_socket || m_streamPort == kTlsRelayPort;
    // Nothing is reported only when the stream is not on the TLS port and the node still has both
    // UDP and TCP data ports; a stream on 443 always reports.
    if (!overTls && node && !node->udpDataPorts().empty() && !node->tcpDataPorts().empty()) return;
    std::string type = area();
    const std::string text = reportEvent(0, "REPORT_USE_TLS", type);
    if (m_delegator) m_delegator->uploadMessage(0, "REPORT_USE_TLS", text);
}

// Builds the event JSON with type, eventName, errorCode, address and area; `type` is in-out and is
// replaced when m_mode is 11.
std::string HopControlSession::reportEvent(uint32_t errorCode, const std::string& eventName,
                                           std::string& type) {
    if (m_mode == 11) type = "cn2Download";
    const std::string address = getServerIp();
    const std::string areaText = area();
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    w.StartObject();
    w.Key("type");
    w.String(type.c_str(), rapidjson::SizeType(type.size()));
    w.Key("eventName");
    w.String(eventName.c_str(), rapidjson::SizeType(eventName.size()));
    w.Key("errorCode");
    w.Uint(errorCode);
    w.Key("address");
    w.String(address.c_str(), rapidjson::SizeType(address.size()));
    w.Key("area");
    w.String(areaText.c_str(), rapidjson::SizeType(areaText.size()));
    w.EndObject();
    return text.GetString();
}

// The previous timer is marked stopped so its pending callback returns; the new timer starts with
// a zero heartbeat count.
void HopControlSession::startTimer() {
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
    if (!m_ioContext) return;
    m_timer = std::make_shared<AsioTimer>(*m_ioContext);
    m_heartBeatCount = 0;
    armTimer(m_timer);
}

// One-shot wait of m_heartBeatInterval × 1024 TimeType units; onTimer re-arms the same timer after
// each tick.
void HopControlSession::armTimer(const std::shared_ptr<AsioTimer>& timer) {
    timer->async_wait(TimeType(int64_t(m_heartBeatInterval) * 1024),
                      [self = shared_from_this(), timer](const boost::system::error_code& ec) {
                          self->onTimer(timer, ec);
                      });
}

void HopControlSession::onTimer(const std::shared_ptr<AsioTimer>& timer,
                                const boost::system::error_code& ec) {
    if (ec) {
        HXLOG_DEBUG("hop timer error:%d, message:%s this:%p, state:%d", ec.value(), ec.message().c_str(),
                    static_cast<void*>(this), m_state);
        // Callbacks of a replaced or stopped timer are ignored.
        if (timer != m_timer || timer->isStopped()) return;
        const bool aborted = ec == boost::asio::error::operation_aborted;
        if (m_state == kStopped ||
            (aborted && m_state != kConnecting && m_state != kConnected && m_state != kReconnect)) {
            HXLOG_WARN("hop timer error:%d, message:%s this:%p, state:%d", ec.value(), ec.message().c_str(),
                       static_cast<void*>(this), m_state);
            return;
        }
        // A cancelled wait stops here; any other error restarts the timer from a fresh task.
        if (aborted) return;
        boost::asio::post(*m_ioContext, [self = shared_from_this()] { self->startTimer(); });
        return;
    }
    if (timer != m_timer || timer->isStopped()) return;
    // Per tick: a login still unanswered from kLoginSent goes back to kConnecting and reconnects,
    // so onConnect sends the login again. kConnecting and kRelogin reconnect as they are,
    // kConnected sends a heartbeat, and kReconnect restores the default heartbeat settings and
    // reconnects.
    switch (m_state) {
        case kConnecting:
        case kRelogin:
            connect();
            break;
        case kLoginSent:
            m_state = kConnecting;
            connect();
            break;
        case kConnected:
            sendControlMessage(HopControlFrame::kHeartbeat, {});
            break;
        case kReconnect:
            m_heartBeatInterval = kDefaultHeartBeatInterval;
            m_heartBeatMaxTimes = kDefaultHeartBeatMaxTimes;
            connect();
            break;
        default:
            break;
    }
    checkTimeout();
    releaseTimedOutMtuSession();
    // Any state but connected reports the region down on every tick.
    if (m_state != kConnected) notifyRegionDown();
    // The tick may have started a new timer or stopped the session.
    if (timer == m_timer && !timer->isStopped()) armTimer(timer);
}

// Counts ticks without a heartbeat answer and acts once the count exceeds the maximum. With
// interval 10 and max 5, the count reaches 6 after six silent ticks, and the seventh triggers the
// timeout, then starts counting again from 0.
void HopControlSession::checkTimeout() {
    if (m_heartBeatCount <= m_heartBeatMaxTimes) {
        ++m_heartBeatCount;
        return;
    }
    m_heartBeatCount = 0;
    switch (m_state) {
        case kConnecting:
            reportStatus(202010, "CONNECTING_TIMEOUT");
            break;
        case kConnected:
            HXLOG_ERROR("keep alive timeout");
            // A connected session whose heartbeats go unanswered moves to kReconnect; the next
            // tick reconnects.
            m_state = kReconnect;
            break;
        case kReloginSent:
            // No answer to the fresh login: the next tick logs in again.
            m_state = kRelogin;
            [[fallthrough]];
        case kReconnect:
        case kRelogin:
            HXLOG_ERROR("reconnect to server timeout, area:%s", area().c_str());
            reportStatus(202012, "CONNECTED_TIMEOUT");
            break;
        case kPaused:
            HXLOG_ERROR("pause timeout");
            reportStatus(202010, "CONNECTED_TIMEOUT");
            break;
        default:
            break;
    }
}

void HopControlSession::closeAllIcmpSession() {
    if (!m_intermediary) return;
    // The intermediary receives this as a text command, so every ICMP session is closed when a
    // login comes back.
    static constexpr std::string_view kText = R"({"closeAllIcmpSession":true})";
    BufferPtr buffer = newFrameBuffer();
    buffer->write(reinterpret_cast<const uint8_t*>(kText.data()), kText.size());
    m_intermediary->onTunMessage(TunMessageType::kTextCommand, buffer, m_gameId);
}

// Only the state changes: ticks in kPaused neither reconnect nor send heartbeats, but still count
// toward the pause timeout.
bool HopControlSession::pause() {
    m_state = kPaused;
    return true;
}

bool HopControlSession::resume(const std::string&) {
    // Reconnects at once; the login then goes out as a returning one.
    m_state = kReconnect;
    connect();
    return true;
}

void HopControlSession::setIs4G(bool is4G) {
    // Ignored once stopped. Otherwise the flag is stored before connecting, so the socket-protect
    // hook of the new stream sees the new line type.
    if (m_state == kStopped) return;
    m_is4G = is4G;
    m_state = kReconnect;
    connect();
    if (m_pingProxy) m_pingProxy->setLineFlag(is4G ? 1 : 0);
}

void HopControlSession::tunConnected(const BufferPtr&) {
    controlEvents::tunConnected(m_delegator);
}

void HopControlSession::tunError(const BufferPtr& buffer) {
    controlEvents::tunError(m_delegator, buffer, controlEvents::ErrnoTable::hop);
}

void HopControlSession::onForceOffline(uint32_t code) {
    m_state = kStopped;
    // Error code: 0 maps to 303010, any other code is offset by 300000, so 7 gives 300007.
    const uint32_t errorCode = code == 0 ? 303010 : code + 300000;
    controlEvents::reportStatus(m_delegator, errorCode, "FORCE_OFFLINE");
    HXLOG_ERROR("user force offline, mode:%d, gameid:%d, code:%d", m_mode, m_gameId, errorCode);
}

// Runs at most once per tunnel mode, since the mode object is cleared before the tunnel's
// connections are removed.
void HopControlSession::removeUdpTunnelConnections() {
    if (!m_tunnelModeVO) return;
    m_tunnelModeVO.reset();
    UdpTunnel::getInstance()->removeConnection(m_connectId);
}

void HopControlSession::onAuthFailed(uint32_t code, const std::string& message) {
    removeUdpTunnelConnections();
    m_state = kStopped;
    // Error code: 1 maps to 203007, any other code is offset by 200000, so 4 gives 200004. The
    // session stays stopped and no reconnect follows.
    const uint32_t errorCode = code == 1 ? 203007 : code + 200000;
    controlEvents::reportStatus(m_delegator, errorCode, "AUTH_FAILED");
    HXLOG_ERROR("user auth failed, mode:%d, gameid:%d, message:%s, code:%d", m_mode, m_gameId,
                message.c_str(), errorCode);
}

void HopControlSession::onReconnectFailed() {
    removeUdpTunnelConnections();
    m_state = kStopped;
    connect();
    // Ends in kRelogin, so when the new stream connects onConnect sends a fresh login and moves to
    // kReloginSent; if it fails to connect, the timer retries under kRelogin.
    m_state = kRelogin;
    HXLOG_ERROR("user reconnect failed, mode:%d, gameid:%d", m_mode, m_gameId);
}

void HopControlSession::onReconnectSuccess() {
    applyHeartBeatConfig();
    m_state = kConnected;
    m_heartBeatCount = 0;
    // The CONNECTED status goes out only for modes below 10.
    if (m_mode < 10 && m_delegator) controlEvents::reportStatus(m_delegator, 0, "CONNECTED");
    HXLOG_DEBUG("user reconnect success, mode:%d, gameid:%d", m_mode, m_gameId);
}

void HopControlSession::reportStatus(uint32_t code, const std::string& eventName) {
    controlEvents::reportStatus(m_delegator, code, eventName);
}

// Gives up the channel but keeps the configuration, Connect, ack and link: the stream is closed
// after flushing a Disconnect, the timer stopped, the ping proxy and tunnels stopped, and the
// login generation ended.
void HopControlSession::stopControlChannel() {
    try {
        m_portProbe.stop();
        closeStream(true);
    } catch (const std::exception& e) {
        HXLOG_ERROR("control channel stop error:%s, mode:%d", e.what(), m_mode);
    }
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
    m_intermediary.reset();
    // Given up: nothing of it goes on running or reporting, neither its
    // paths nor the tunnels and flows of its login.
    if (m_pingProxy) {
        m_pingProxy->stop();
        m_pingProxy.reset();
    }
    // Its login is over: what was bound to it ends; a flow standing in for
    // it on another session stays.
    m_loginGeneration->giveUp();
    stopTunnels();
    m_connected = false;
    m_state = kStopped;
    HXLOG_DEBUG("control channel stop, mode:%d, gameid:%d", m_mode, m_gameId);
}

// Full teardown: besides closing the stream after a Disconnect flush, it drops the timer, the kept
// Connect and ack, the configuration objects and the link, so a later start() must supply a new
// link. Unlike stopControlChannel it leaves the login generation as it is.
void HopControlSession::stop() {
    if (m_pingProxy) {
        m_pingProxy->stop();
        m_pingProxy.reset();
    }
    try {
        m_portProbe.stop();
        closeStream(true);
    } catch (const std::exception& e) {
        HXLOG_ERROR("control session stop error:%s, mode:%d", e.what(), m_mode);
    }
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
        m_timer.reset();
    }
    m_intermediary.reset();
    stopTunnels();
    if (m_connect) m_connect->Clear();
    m_connect.reset();
    if (m_connectAck) m_connectAck->Clear();
    m_connectAck.reset();
    m_gameSessionConfigVO.reset();
    m_kcpVO.reset();
    m_userVO.reset();
    m_clientVO.reset();
    m_connected = false;
    m_linkInfo.reset();
    m_multiLinkVO.reset();
    m_state = kStopped;
    HXLOG_DEBUG("control session stop, mode:%d, gameid:%d", m_mode, m_gameId);
}

}  // namespace hxproxy
