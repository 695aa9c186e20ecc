/*
 * Runs one UDP session to a VPN server node and carries tun traffic over it. start opens a
 * connected socket, sends the login, arms a receive and starts a periodic timer. Each receive
 * re-arms itself, and each tick either reconnects, sends a keep-alive or checks for silence. The
 * auth result fixes the package key, the virtual addresses and the NAT. Uplink packets from the
 * tun are checked, filtered, NATed, rewritten and split into data packages; downlink packages are
 * reassembled, rewritten and posted to the tun. m_socket and m_timer are compared by identity, so
 * handlers of a replaced socket or timer do nothing. m_state gates the login, the ticks and
 * transport creation.
 */
#include "engine/vpn/vpnControlManager.h"

#include <arpa/inet.h>

#include <cstring>
#include <exception>

#include <rapidjson/document.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/common/json_util.h"
#include "engine/config/acc_vo.h"
#include "engine/config/client_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/tun_vo.h"
#include "engine/config/user_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/tunMessage.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipOutputIcmp.h"
#include "engine/lwip/lwipOutputTcp.h"
#include "engine/lwip/lwipOutputUdp.h"
#include "engine/lwip/lwipStack.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/controlEvents.h"
#include "engine/vpn/natService.h"
#include "engine/vpn/vpnAction.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Kept behind a shared_ptr so that a receive handler can hold its socket and later tell, by
// pointer, whether a reconnect has replaced it.
struct VpnControlManager::Socket {
    explicit Socket(asio::io_context& io) : socket(io) {}
    udp::socket socket;
};

namespace {

// Offsets of the IPv4 source and destination addresses.
constexpr size_t kSourceOffset = 12;
constexpr size_t kDestinationOffset = 16;

// Copies raw bytes with no byte-order change: the values stay in packet order and are compared
// with addresses held in that same order, such as m_vgw and m_tunGateway.
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// Cuts the buffer to the IPv4 packet it holds; false when it holds none that
// the rewrites and the NAT could read safely.
bool soundIpv4(const BufferPtr& packet) {
    // IHL*4 gives the header length (0x45 gives 20), and bytes 2-3 give the total length. A
    // 1500-byte buffer holding a 60-byte packet is cut to 60; a total length above the buffer size
    // is rejected.
    if (!packet || packet->size() < 20) return false;
    const uint8_t* ip = packet->c_data();
    if ((ip[0] >> 4) != 4) return false;
    const size_t headerLength = (ip[0] & 0x0f) * 4u;
    const size_t totalLength = size_t(ip[2]) << 8 | ip[3];
    if (headerLength < 20 || totalLength < headerLength || totalLength > packet->size()) return false;
    packet->set_size(totalLength);
    return true;
}

// A dotted text of four address bytes as they lie in memory.
std::string bytesText(uint32_t stored) {
    // inet_ntop reads the four bytes in memory order, so the caller must pass network order.
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &stored, out, sizeof out);
    return out;
}

// Yields 0 for text that does not parse; otherwise the address is in network order.
uint32_t addressOf(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

}  // namespace

VpnControlManager::VpnControlManager(clientSessionDelegator* delegator,
                                     boost::shared_ptr<boost::asio::io_context> io, uint32_t mode,
                                     uint32_t gameId)
    : m_delegator(delegator),
      m_ioContext(std::move(io)),
      m_packageFragment(kThreshold, VpnAction::settingsKeys()),
      m_mode(mode),
      m_gameId(gameId),
      m_selfToken(std::make_shared<VpnControlManager*>(this)) {
    // Read here and again in start, so that a login uses the registry's current user and client
    // data.
    auto* registry = ConfigManagerAgg::instance();
    m_userVO = registry->getUserVO();
    m_clientVO = registry->getClientVO();
    // A ruler may answer after we are gone (the filter outlives us when the
    // engine never stopped us): the callback holds only a token of ours.
    std::weak_ptr<VpnControlManager*> token = m_selfToken;
    // The lambda holds only a weak copy of m_selfToken, a member that dies with the manager, so
    // lock() then fails and the packet is dropped.
    ProtocolFilter::instance()->setRulersCallback([token](BufferPtr packet) {
        if (auto self = token.lock()) (*self)->postToTun(std::move(packet));
    });
}

// Marks the timer stopped before cancelling it and closes the socket, ignoring close errors.
VpnControlManager::~VpnControlManager() {
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->socket.close(ignored);
    }
}

// Scales the clock count by 1000/1024 in two parts: 1536 gives 1*1000 + 512*1000/1024 = 1500. The
// result wraps at 32 bits, and unsigned differences such as now - m_lastReceiveMs stay correct
// across the wrap.
uint32_t VpnControlManager::nowMs() {
    const int64_t ticks = AsioClock::now().time_since_epoch().count();
    return static_cast<uint32_t>(ticks / 1024 * 1000 + ticks % 1024 * 1000 / 1024);
}

// Without a node address or an event loop it logs and returns with the state unchanged. Exceptions
// from openSocket propagate out of here, unlike in reconnect.
void VpnControlManager::start(std::shared_ptr<AreaNodeVO> serverNode) {
    if (!serverNode || serverNode->getAddress().empty()) {
        HXLOG_ERROR("vpn control manager start without a server node, gameid:%d", m_gameId);
        return;
    }
    if (!m_ioContext) {
        HXLOG_ERROR("vpn control manager start without an event loop, gameid:%d", m_gameId);
        return;
    }
    m_node = std::move(serverNode);
    auto* registry = ConfigManagerAgg::instance();
    m_userVO = registry->getUserVO();
    m_clientVO = registry->getClientVO();
    // The socket must exist before sendLogin, since send returns 0 without one. m_lastReceiveMs is
    // set last, so silence counts from start.
    openSocket(true);
    sendLogin();
    startReceive();
    startTimer();
    m_lastReceiveMs = nowMs();
}

// A new socket connected to the node's address on its next server port; it
// replaces the current one. Throws the socket layer's system errors.
void VpnControlManager::openSocket(bool bindLocal) {
    // make_address throws on text that is not an address. Each open asks the node for its next
    // server port.
    const auto address = asio::ip::make_address(m_node->getAddress());
    const uint16_t port = m_node->nextServerPort();
    const udp::endpoint server(address, port);

    auto socket = std::make_shared<Socket>(*m_ioContext);
    socket->socket.open(server.protocol());
    // Installed before connect, and m_serverPort stays 0 until connect succeeds; a throw after
    // this leaves an unconnected socket for reconnect's handler to close.
    m_socket = socket;
    m_serverPort = 0;
    // Sends happen on the loop: one that would block is dropped, never waited for.
    socket->socket.non_blocking(true);
    // Linux chooses the route by address alone: keep the socket off the tun.
    if (const int error = hxplatform::netif::bindToUplink(socket->socket.native_handle()))
        HXLOG_ERROR("vpn socket not bound to the uplink, errno:%d", error);
    if (const auto& hook = ClientConfigure::instance()->getClientConfig(m_gameId).m_socketProtect)
        hook(socket->socket.native_handle(), false);
    // true only from start; reconnect passes false, which logs the silence and enters
    // kReconnecting.
    if (bindLocal) {
        const std::string local = ClientConfigure::instance()->m_localAddress;
        if (!local.empty()) {
            HXLOG_DEBUG("connect vpn server bind ip %s", local.c_str());
            socket->socket.bind(udp::endpoint(asio::ip::make_address(local), 0));
        }
        HXLOG_INFO("vpn connect to:%s:%d", m_node->getAddress().c_str(), port);
    } else {
        const uint32_t now = nowMs();
        HXLOG_INFO("reconnect to server. state %d. %u - %u = %u", m_state, now, m_lastReceiveMs,
                   now - m_lastReceiveMs);
        m_state = kReconnecting;
    }
    socket->socket.connect(server);
    m_serverPort = port;
}

void VpnControlManager::sendLogin() {
    VpnLoginFields fields;
    if (m_userVO) {
        fields.userName = m_userVO->getUsername();
        fields.password = m_userVO->getPassword();
    }
    if (m_clientVO) {
        fields.clientType = static_cast<int32_t>(m_clientVO->getClientType());
        fields.sn = m_clientVO->getSn();
        fields.productLine = m_clientVO->getProductLineType();
        fields.clientVersion = m_clientVO->getProductLineVersion();
    }
    fields.gameId = m_gameId;
    if (const auto base = ConfigManagerAgg::instance()->getGameBaseE(m_gameId)) {
        fields.zoneId = base->getZoneId();
        fields.zoneFlag = base->getZoneFlag();
        fields.gameArea = base->getGameArea();
    } else {
        HXLOG_WARN("vpn login without game base data, gameid:%d", m_gameId);
    }
    fields.tunnelId = ClientConfigure::instance()->m_tunnelId;

    // The text holds the password.
    const std::string text = VpnAction::makeLoginBody(fields);
    BufferPtr buffer = newFrameBuffer();
    uint16_t length = 0;
    // The builder throws BufferException when head room is missing or the package exceeds 65535
    // bytes; that leaves length 0, and the state is left unchanged.
    try {
        length = VpnAction::buildLoginPackage(buffer, text.data(), text.size(), m_packageFragment.keys());
    } catch (const std::exception& e) {
        HXLOG_DEBUG("vpn login package: %s", e.what());
    }
    if (length == 0) {
        HXLOG_ERROR("create vpn login message failed.");
        return;
    }
    // kLoginSent is set once the package is built, even when the send then fails.
    m_state = kLoginSent;
    send(buffer);
}

void VpnControlManager::sendLogout() {
    BufferPtr buffer = newFrameBuffer();
    if (VpnAction::buildLogoutPackage(buffer, m_vip, m_packageFragment.keys()) != 0) send(buffer);
}

void VpnControlManager::sendKeepAlive() {
    BufferPtr buffer = newFrameBuffer();
    if (VpnAction::buildKeepAlivePackage(buffer, m_vip, m_packageFragment.keys()) != 0) sendData(buffer);
}

// Reuses the received buffer: its size is set to 0 so that the reply body is appended to an empty
// buffer.
void VpnControlManager::sendKeepAliveReply(const BufferPtr& buffer) {
    buffer->set_size(0);
    if (VpnAction::buildKeepAliveReplyPackage(buffer, m_vip, m_packageFragment.keys()) != 0) send(buffer);
}

// The socket is non-blocking. Every failure, and a missing socket or buffer, returns 0; a
// would-block is only counted, other errors are also logged.
size_t VpnControlManager::send(const BufferPtr& buffer) {
    if (!m_socket || !buffer) return 0;
    boost::system::error_code error;
    const size_t sent = m_socket->socket.send(asio::buffer(buffer->c_data(), buffer->size()), 0, error);
    if (!error) return sent;
    if (error == asio::error::would_block || error == asio::error::try_again) {
        ++m_counters.sendWouldBlock;
    } else {
        ++m_counters.sendFailed;
        HXLOG_ERROR("vpn control send udp msg failed, message:%s", error.message().c_str());
    }
    return 0;
}

// Comparing the would-block counter before and after tells a full socket buffer apart from a real
// send error.
bool VpnControlManager::sendData(const BufferPtr& buffer) {
    const uint64_t blocked = m_counters.sendWouldBlock;
    if (send(buffer) != 0) return true;
    // A full socket buffer is counted, not logged per packet.
    if (m_counters.sendWouldBlock == blocked) HXLOG_ERROR("send data msg failed.");
    return false;
}

void VpnControlManager::startReceive() {
    if (!m_socket) return;
    // Each receive gets a fresh frame buffer, filled up to its max_size.
    BufferPtr buffer = newFrameBuffer();
    buffer->set_size(0);
    auto socket = m_socket;
    socket->socket.async_receive(
        asio::buffer(buffer->data(), buffer->max_size()),
        [self = shared_from_this(), socket, buffer](const boost::system::error_code& error, size_t bytes) {
            self->onReceive(socket, buffer, error, bytes);
        });
}

void VpnControlManager::onReceive(const std::shared_ptr<Socket>& socket, const BufferPtr& buffer,
                                  const boost::system::error_code& error, size_t bytes) {
    // A receive of a socket that a reconnect replaced: the new one has its own.
    if (socket != m_socket) return;
    // Cancelled by close or by a reconnect: no re-arm.
    if (error == asio::error::operation_aborted) return;
    if (error) {
        // A connected UDP socket reports the server's port unreachable here
        // (a restart); reception goes on.
        ++m_counters.receiveErrors;
        HXLOG_ERROR("vpn read message failed, error:%u message:%s", unsigned(error.value()),
                    error.message().c_str());
        startReceive();
        return;
    }
    buffer->set_size(bytes);
    const uint8_t type = VpnAction::getPackageType(buffer);
    // Only recognised package types refresh m_lastReceiveMs, which drives checkTimeout.
    if (type == vpnwire::kControlPackage) {
        m_lastReceiveMs = nowMs();
        onControlMessage(buffer);
    } else if (type == vpnwire::kDataPackage) {
        m_lastReceiveMs = nowMs();
        onDataMessage(buffer);
    } else {
        HXLOG_ERROR("receive unrecognise data message package type %d, current state is %d", type, m_state);
    }
    // The handlers above may have stopped us or replaced the socket.
    if (socket == m_socket) startReceive();
}

void VpnControlManager::onControlMessage(const BufferPtr& buffer) {
    const uint8_t type = VpnAction::getControlType(buffer);
    // kAuthResult is tested first; any other type with bit 0x04 set is handled as a push before
    // kLogoutAck is tried.
    if (type == vpnwire::kAuthResult) {
        onAuthResult(buffer);
    } else if (type & 0x04) {
        onPush(buffer);
    } else if (type == vpnwire::kLogoutAck) {
        onLogoutAck(buffer);
    } else {
        HXLOG_ERROR("receive illegal control inner message type:%d", type);
    }
}

void VpnControlManager::onAuthResult(const BufferPtr& buffer) {
    std::string token;
    const VpnAuthResult result = VpnAction::parseAuthResult(buffer, &token);
    // A failed status stops the session whatever the current state.
    if (result.status != 0) {
        HXLOG_ERROR("auth failed:%d", int(result.status));
        onUserAuthFailed(result.errorCode);
        return;
    }
    // A success outside kLoginSent, kReconnecting or kResumed is ignored, for example a second
    // answer while already kConnected.
    if (m_state != kLoginSent && m_state != kReconnecting && m_state != kResumed) return;
    if (!token.empty()) {
        if (auto acc = ConfigManagerAgg::instance()->getAccVO()) acc->setAuthToken(token);
    }
    // The key the package fragmenter uses for data packages from now on.
    m_packageFragment.setKey(result.key);

    const std::string tunIp = bytesText(htonl(result.vip));
    const std::string tunMask = bytesText(result.vmask);
    const std::string tunGateway = bytesText(result.vgw);
    std::string deviceIp = "10.10.10.2";
    std::string deviceGateway = "10.10.10.1";
    if (auto tun = ConfigManagerAgg::instance()->getTunVO()) {
        tun->m_tunIp = tunIp;
        tun->m_tunMask = tunMask;
        tun->m_tunGateway = tunGateway;
        deviceIp = tun->m_deviceIp;
        deviceGateway = tun->m_deviceGateway;
    }
    HXLOG_INFO("vpn login success, tun ip:%s, tun mask:%s, tun gateway:%s", tunIp.c_str(), tunMask.c_str(),
               tunGateway.c_str());

    // m_vip keeps the server's form for keep-alive bodies and push checks; m_vipNet holds network
    // order for packet compares. A device address that does not parse becomes 0.
    m_vip = result.vip;
    m_vipNet = htonl(result.vip);
    m_vgw = result.vgw;
    m_tunGateway = addressOf(deviceGateway);
    m_tunIp = addressOf(deviceIp);
    m_localIp = addressOf(getLocalIp());

    // The NAT service is created once and reused across reconnects; only its source address is
    // refreshed on each login.
    if (!m_natService && m_ioContext) m_natService = NATService::create(*m_ioContext);
    if (m_natService) m_natService->setSourceAddress(m_vipNet);
    onUserAuthSuccess();
}

void VpnControlManager::onUserAuthFailed(uint32_t errorCode) {
    m_state = kStopped;
    // The event code adds the server's code to 200000: error 15 gives 200015.
    uploadEvent(200000 + errorCode, "AUTH_FAILED", kAllGames);
    HXLOG_INFO("user auth failed, mode:%d, gameid:%d", m_mode, m_gameId);
}

void VpnControlManager::onUserAuthSuccess() {
    // The delegator is told only when the state is kLoginSent, which reconnects also set through
    // sendLogin; a success from kReconnecting or kResumed moves to kConnected silently.
    if (m_state == kLoginSent && m_delegator) m_delegator->onSessionConnected(m_mode, m_gameId);
    m_state = kConnected;
    HXLOG_INFO("user auth success, mode:%d, gameid:%d", m_mode, m_gameId);
}

void VpnControlManager::onPush(const BufferPtr& buffer) {
    // parsePushType advances the buffer past the control header, so the readers below and
    // onForceOffline see the bare body.
    const int type = VpnAction::parsePushType(buffer);
    switch (type) {
        case vpnwire::kPushKeepAliveServer:
        case vpnwire::kPushKeepAlive: {
            const uint32_t vip = VpnAction::parsePushVip(buffer);
            // Only a push naming this session's non-zero vip is answered.
            if (vip != 0 && vip == m_vip) sendKeepAliveReply(buffer);
            break;
        }
        case vpnwire::kPushSetMtu:
            HXLOG_INFO("set user mtu result:%d", VpnAction::parseStatus(buffer));
            break;
        case vpnwire::kPushForceOffline:
            HXLOG_INFO("force off line");
            onForceOffline(buffer);
            break;
        case vpnwire::kPushKeepAliveReply:
            break;
        default:
            HXLOG_ERROR("receive unrecognise push message type:%d", type);
            break;
    }
}

void VpnControlManager::onForceOffline(const BufferPtr& body) {
    m_state = kStopped;
    // 3010 is used when the body has no unsigned "error_code", giving event 303010.
    uint32_t errorCode = 3010;
    rapidjson::Document doc;
    const std::string_view text(reinterpret_cast<const char*>(body->c_data()), body->size());
    if (json::parseRaw(doc, json::skipBom(text)) && doc.IsObject()) {
        const rapidjson::Value* code = json::member(doc, "error_code");
        if (code && code->IsUint()) errorCode = code->GetUint();
    }
    uploadEvent(300000 + errorCode, "FORCE_OFFLINE", kAllGames);
    HXLOG_INFO("user force offline, mode:%d, gameid:%d", m_mode, m_gameId);
}

void VpnControlManager::onLogoutAck(const BufferPtr& buffer) {
    const int32_t status = VpnAction::parseLogoutAck(buffer);
    if (status != 0) HXLOG_ERROR("receive logout mesage ack result:%d failed", status);
}

// The old timer is marked stopped before it is cancelled, so its pending handler does not re-arm
// it.
void VpnControlManager::startTimer() {
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
    if (!m_ioContext) return;
    m_timer = std::make_shared<AsioTimer>(*m_ioContext);
    waitTick(m_timer);
}

void VpnControlManager::waitTick(const std::shared_ptr<AsioTimer>& timer) {
    timer->async_wait(TimeType(kTickTicks),
                      [self = shared_from_this(), timer](const boost::system::error_code& error) {
                          if (error) {
                              self->onTimerError(timer, error);
                              return;
                          }
                          self->onTimer();
                          // Re-arms only this timer, and only while startTimer or stop has not
                          // marked it stopped.
                          if (!timer->isStopped()) self->waitTick(timer);
                      });
}

void VpnControlManager::onTimerError(const std::shared_ptr<AsioTimer>& timer,
                                     const boost::system::error_code& error) {
    HXLOG_DEBUG("vpn timer error:%d, message:%s", error.value(), error.message().c_str());
    // Only the current tick restarts: one that startTimer or stop replaced
    // would otherwise restart over and over.
    if (timer != m_timer || timer->isStopped() || m_state == kStopped || !m_ioContext) return;
    // Runs after this handler has returned, dropping the failed timer and starting a fresh one.
    asio::post(*m_ioContext, [self = shared_from_this()] {
        self->m_timer.reset();
        self->startTimer();
    });
}

void VpnControlManager::onTimer() {
    ++m_counters.ticks;
    // Every state short of kConnected, except kPaused and kStopped, reconnects on each tick, so a
    // login that is still unanswered at the next tick is sent again on a new socket.
    switch (m_state) {
        case kCreated:
        case kLoginSent:
        case kReconnecting:
        case kResumed:
            reconnect();
            break;
        case kConnected:
            sendKeepAlive();
            break;
        default:
            break;
    }
    // Runs in every state, including kPaused and kStopped.
    checkTimeout();
}

void VpnControlManager::checkTimeout() {
    const uint32_t silence = nowMs() - m_lastReceiveMs;
    // The thresholds are tested from the largest down. Past the timeout, an event is uploaded on
    // every tick, but the state does not change.
    if (silence >= kTimeoutSilenceMs) {
        uploadEvent(202012, m_state == kConnected ? "CONNECTED_TIMEOUT" : "CONNECTING_TIMEOUT", m_gameId);
        HXLOG_INFO("connecting timeout");
    } else if (silence >= kReconnectSilenceMs) {
        // In kLoginSent the tick in onTimer has already reconnected.
        if (m_state != kLoginSent) reconnect();
    } else if (silence >= kKeepAliveSilenceMs) {
        sendKeepAlive();
    }
}

void VpnControlManager::reconnect() {
    if (!m_node || !m_ioContext) return;
    // Closing first aborts the old socket's receive, and that handler then sees the socket
    // mismatch.
    closeSocket();
    try {
        openSocket(false);
        sendLogin();
        startReceive();
        HXLOG_INFO("vpn recoonnect to:%s:%d", m_node->getAddress().c_str(), m_serverPort);
    } catch (const std::exception& e) {
        // The next tick tries again; the engine keeps running.
        ++m_counters.reconnectFailures;
        HXLOG_ERROR("vpn reconnect failed, message:%s", e.what());
        closeSocket();
        // kReconnecting makes the next onTimer tick try again.
        m_state = kReconnecting;
    }
}

void VpnControlManager::closeSocket() {
    if (!m_socket) return;
    boost::system::error_code ignored;
    m_socket->socket.close(ignored);
    m_socket.reset();
    m_serverPort = 0;
}

void VpnControlManager::stop() {
    // The logout goes out before the socket closes.
    sendLogout();
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
        m_timer.reset();
    }
    closeSocket();
    // Without the event loop, later start, reconnect and timer restarts return early.
    m_ioContext.reset();
    ProtocolFilter::instance()->clear();
    m_state = kStopped;
}

// Only the state changes. onTimer then neither reconnects nor sends keep-alives, but checkTimeout
// may still reconnect.
bool VpnControlManager::pause() {
    m_state = kPaused;
    return true;
}

// The argument is ignored; kResumed makes the next tick reconnect.
bool VpnControlManager::resume(const std::string&) {
    m_state = kResumed;
    return true;
}

void VpnControlManager::setIs4G(bool is4G) {
    // Reconnects whatever the value; the value is only logged.
    reconnect();
    HXLOG_INFO("vpn set is 4g:%d", int(is4G));
}

void VpnControlManager::tunConnected(const BufferPtr&) {
    // The uplink is known from the tun's set-up on: the socket opened before
    // it would otherwise follow the tun's routes into the tun.
    if (m_socket) {
        if (const int error = hxplatform::netif::bindToUplink(m_socket->socket.native_handle()))
            HXLOG_ERROR("vpn socket not bound to the uplink, errno:%d", error);
    }
    controlEvents::tunConnected(m_delegator);
}

void VpnControlManager::tunError(const BufferPtr& buffer) {
    controlEvents::tunError(m_delegator, buffer, controlEvents::ErrnoTable::full);
}

void VpnControlManager::uploadEvent(uint32_t code, const char* name, uint32_t gameId) {
    // Events are dropped when there is no delegator.
    if (m_delegator) m_delegator->uploadEvent(code, name, static_cast<int32_t>(gameId), {}, {});
}

void VpnControlManager::tunReceive(BufferPtr packet) {
    if (!soundIpv4(packet)) {
        ++m_counters.uplinkMalformed;
        return;
    }
    // A packet that the filter matches is consumed there and not sent.
    if (ProtocolFilter::instance()->matchBuffer(m_gameId, packet)) return;
    uint8_t* ip = packet->data();
    if (m_natService &&
        m_natService->ModifyUpload(ip, static_cast<uint32_t>(packet->size()), NATService::kSourceAddress) ==
            NATService::Upload::noPort) {
        ++m_counters.uplinkNatRefused;
        return;
    }
    if (load32(ip + kDestinationOffset) == m_tunGateway) {
        store32(ip + kDestinationOffset, m_vgw);
        NATService::updateChecksum(ip, packet->size());
    }
    const VpnPackages packages = m_packageFragment.split(packet);
    bool sent = !packages.empty();
    // sendData is called before the && test, so every package is sent even after one fails; the
    // packet counts as sent only if all of them succeed and there was at least one.
    for (const BufferPtr& package : packages) sent = sendData(package) && sent;
    if (sent) ++m_counters.uplinkPackets;
}

void VpnControlManager::onDataMessage(BufferPtr package) {
    BufferPtr packet = m_packageFragment.reassemble(std::move(package));
    // A null result means there is no whole packet to deliver.
    if (!packet) return;
    if (!soundIpv4(packet)) {
        ++m_counters.downlinkMalformed;
        return;
    }
    uint8_t* ip = packet->data();
    // The addresses are rewritten only for packets from the server's gateway. The destination
    // becomes the tun address in mode 1 or the local address in mode 15, and other modes keep the
    // vip.
    if (load32(ip + kSourceOffset) == m_vgw) {
        store32(ip + kSourceOffset, m_tunGateway);
        if (load32(ip + kDestinationOffset) == m_vipNet) {
            if (m_mode == 1) {
                store32(ip + kDestinationOffset, m_tunIp);
            } else if (m_mode == 15) {
                store32(ip + kDestinationOffset, m_localIp);
            }
        }
        NATService::updateChecksum(ip, packet->size());
    }
    if (m_natService) m_natService->ModifyDownload(ip, static_cast<uint32_t>(packet->size()));
    ++m_counters.downlinkPackets;
    postToTun(std::move(packet));
}

void VpnControlManager::postToTun(BufferPtr packet) {
    // Packets are dropped while no intermediary is set; the filter's callback also delivers
    // through here.
    if (!m_intermediary || !packet) return;
    m_intermediary->onTunMessage(TunMessageType::kPacketToDevice, packet, m_gameId);
}

std::shared_ptr<OutputTransportBase> VpnControlManager::createTcpTransport(EndPointAdapter dst,
                                                                           EndPointAdapter src) {
    auto* stack = LwipStack::instance();
    // TCP, UDP and ICMP transports are made only in kConnected with an initialized lwIP stack;
    // otherwise the result is null.
    if (m_state != kConnected || !stack->isInitialized()) {
        HXLOG_ERROR("vpn control manager connect faied, state %d, lwipstack Initialized %d", m_state,
                    int(stack->isInitialized()));
        return nullptr;
    }
    auto output = std::make_shared<LwipOutputTcp>(stack->getIoContext(), dst, src, nullptr);
    output->netifConnect(stack->getNetif());
    return output;
}

std::shared_ptr<OutputTransportBase> VpnControlManager::createUdpTransport(EndPointAdapter dst,
                                                                           EndPointAdapter src) {
    auto* stack = LwipStack::instance();
    if (m_state != kConnected || !stack->isInitialized()) {
        HXLOG_ERROR("vpn control manager connect faied, state %d, lwipstack Initialized %d", m_state,
                    int(stack->isInitialized()));
        return nullptr;
    }
    return std::make_shared<lwipOutputUdp>(stack->getIoContext(), dst, src, stack->getNetif());
}

std::shared_ptr<OutputTransportBase> VpnControlManager::createIcmpTransport(EndPointAdapter dst,
                                                                            EndPointAdapter) {
    auto* stack = LwipStack::instance();
    if (m_state != kConnected || !stack->isInitialized()) {
        HXLOG_ERROR("vpn control manager bindICMP faied, state %d", m_state);
        return nullptr;
    }
    return std::make_shared<lwipOutputIcmp>(stack->getIoContext(), dst, stack->getNetif());
}

}  // namespace hxproxy
