/*
 * Keeps one game's signed-in control connection to a relay and hands out the tunnel transports of
 * its flows. start probes the node's server ports, unless the port is 443 or TLS is forced, and
 * then connect opens a TCP or TLS stream. onConnect then signs in through the AuthDelegator as a
 * login, a relogin or a token reconnect, and the delegator reports back through the setters and
 * the auth callbacks. After auth the data ports are probed; only when that probe finishes does the
 * session enter kConnected and start MTU detection and the ping proxy. A periodic tick drives
 * retries, heartbeats and missed-tick time-outs by m_state, while m_streamGeneration turns
 * completions of a replaced stream into no-ops and m_loginGeneration ends the flows bound to a
 * login that is replaced or given up.
 */
#include "engine/control/controlSession.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/config/acc_vo.h"
#include "engine/config/client_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/config/user_vo.h"
#include "engine/dns/dnsPollutionChecker.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/optionInfo.h"
#include "engine/flow/tunMessage.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/mtuDetection.h"
#include "engine/ping/pingManager.h"
#include "engine/ping/sessionPingProxyManager.h"
#include "engine/control/authDelegator.h"
#include "engine/session/controlEvents.h"
#include "engine/session/loginGeneration.h"
#include "engine/session/session.h"
#include "engine/session/sessionToken.h"
#include "engine/session/tcpHandshake.h"
#include "engine/session/tlsHandshake.h"
#include "engine/session/tunnelIcmpV2.h"
#include "engine/session/tunnelTcp.h"
#include "engine/session/tunnelTlsOverIcmp.h"
#include "engine/session/tunnelTlsOverTcp.h"
#include "engine/session/tunnelTlsOverUdp.h"
#include "engine/session/tunnelUdp.h"

namespace hxproxy {

namespace {

// Sentinel for m_tokenId meaning there is no token to resume; hasSessionToken compares against it,
// so a token id of any other value counts as resumable even with no token bytes.
constexpr uint32_t kNoTokenId = 0xFFFFFFFF;
// Port that selects a TLS stream or tunnel; selectUdpDataPort also turns a UDP data port of 443
// into 0, which the transport factories read as "go over TLS".
constexpr uint16_t kTlsPort = 443;
constexpr uint16_t kDnsPort = 53;
// Port passed to the ping proxy manager when it is created in startPingProxy.
constexpr uint16_t kPingProxyPort = 9995;
constexpr uint8_t kIcmp = EndPointAdapter::kProtocolIcmp;
constexpr uint8_t kTcp = EndPointAdapter::kProtocolTcp;
constexpr uint8_t kUdp = EndPointAdapter::kProtocolUdp;
// Value given to the KCP flags in fillTransportOptions.
constexpr uint8_t kFlagOn = 1;

}  // namespace

namespace {

// Writes one destAddress entry of the connectivity request as {"ip", "protocol", "ports": [...]};
// an empty port list still writes the entry with an empty array.
void writePorts(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::string& ip, const char* protocol,
                const std::vector<uint16_t>& ports) {
    w.StartObject();
    w.Key("ip");
    w.String(ip.c_str(), rapidjson::SizeType(ip.size()));
    w.Key("protocol");
    w.String(protocol);
    w.Key("ports");
    w.StartArray();
    for (uint16_t p : ports) w.Uint(p);
    w.EndArray();
    w.EndObject();
}

}  // namespace

// Default for controls that cannot use a hub: the intermediary is not stored, only an error is
// logged.
void ControlBase::setIntermediary(const std::shared_ptr<IntermediaryBase>&) {
    HXLOG_ERROR("set tunnel setIntermediary failed");
}

// With these empty defaults a control that overrides no factory carries no flows at all.
std::shared_ptr<OutputTransportBase> ControlBase::createTcpTransport(EndPointAdapter, EndPointAdapter) {
    return {};
}
std::shared_ptr<OutputTransportBase> ControlBase::createUdpTransport(EndPointAdapter, EndPointAdapter) {
    return {};
}
std::shared_ptr<OutputTransportBase> ControlBase::createIcmpTransport(EndPointAdapter, EndPointAdapter) {
    return {};
}

// The token buffer is sized for a full token up front; setSessionToken and tokenBytes never write
// past kTokenSize. The user and client VOs are read once here and released only by stop.
ControlSession::ControlSession(clientSessionDelegator* delegator,
                               boost::shared_ptr<boost::asio::io_context> io, uint32_t gameId, uint32_t mode)
    : m_mode(mode),
      m_gameId(gameId),
      m_delegator(delegator),
      m_io(std::move(io)),
      m_tokenData(newBuffer(SessionToken::kTokenSize)),
      m_loginGeneration(std::make_shared<LoginGeneration>()) {
    auto* registry = Singleton<ConfigManagerAgg>::instance();
    m_userVO = registry->getUserVO();
    m_clientVO = registry->getClientVO();
}

ControlSession::~ControlSession() {
    // Its destructor sends Terminate through the stream, which is still here.
    m_authDelegator.reset();
    // After the delegator, the MTU probe and ping proxy end. The timer is marked stopped before
    // the cancel, so a wait that already completed without error skips its tick in onTick.
    stopMtuSession();
    stopPingProxy();
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
}

// True only when the game's function switch exists and forces TLS; then every stream and tunnel
// uses 443, and no session tag, MTU probe or plain UDP data port is used.
bool ControlSession::forceTls() const {
    return m_gameFunctionSwitchVO && m_gameFunctionSwitchVO->getForceUseTlsSwitch();
}

// Both the first start and the retry path (tick calls it again with the same node in kLogin or
// kRelogin). It returns silently with no node, no address or no loop, leaving m_state unchanged. A
// node on 443, or forced TLS, connects at once; otherwise the connect waits for the server-port
// probe to finish.
void ControlSession::start(std::shared_ptr<AreaNodeVO> areaNodeVO) {
    m_areaNodeVO = std::move(areaNodeVO);
    m_gameFunctionSwitchVO = Singleton<ConfigManagerAgg>::instance()->getGameFunctionSwitchVO(m_gameId);
    if (!m_areaNodeVO || m_areaNodeVO->getAddress().empty()) {
        HXLOG_ERROR("areaNodeVO is nullptr or node ip is empty");
        return;
    }
    if (!m_io) {
        HXLOG_ERROR("control session has no event loop, mode:%d, gameid:%d", m_mode, m_gameId);
        return;
    }
    if (m_areaNodeVO->nextServerPort() == kTlsPort || forceTls()) {
        connect();
        startTimer();
        return;
    }
    const auto node = m_areaNodeVO->getCurrentNode();
    // The request lists the current node's server ports over tcp; the flag tells the probe whether
    // there is any port to test.
    startProbe(proxyPing::PingManager::buildConnectivityConfig(m_areaNodeVO->getAddress(),
                                                               node->serverPorts(), "tcp", false),
               !node->serverPorts().empty(), &ControlSession::onServerPortProbeResult);
}

// Wraps a member handler as the probe callback; the captured shared pointer keeps the session
// alive until the probe reports, even after the last outside owner lets go.
void ControlSession::startProbe(const std::string& request, bool hasPorts, ProbeHandler handler) {
    auto self = shared_from_this();
    m_portProbe.start(
        m_io, request, hasPorts,
        [self, handler](const ProbeResult& result) { (self.get()->*handler)(result); }, m_mode);
}

// Per-port results arrive before kFinish: each failed port is removed from the node, so the
// connect made at kFinish picks among the ports left.
void ControlSession::onServerPortProbeResult(const ProbeResult& result) {
    if (!m_areaNodeVO) return;  // stopped meanwhile
    switch (result.kind) {
        case ProbeResult::kFinish:
            // Unreachable ports are gone; with none left the next port is 443.
            m_areaNodeVO->nextServerPort();
            connect();
            startTimer();
            break;
        case ProbeResult::kPort:
            if (!result.success) {
                m_areaNodeVO->removeServerPort(result.port);
                HXLOG_INFO("ip:%s , port:%d unreachable.", result.ip.c_str(), result.port);
            }
            break;
        case ProbeResult::kInvalid:
            HXLOG_ERROR("result is %s", result.text.c_str());
            break;
    }
}

// Bumping the generation first makes every pending connect, read and write completion of the old
// stream return early, since each captured the older value. Queued control messages are dropped,
// not carried to the next stream. shutdownFirst cancels and shuts down both directions before
// close; connect skips it because it is replacing the stream.
void ControlSession::closeStream(bool shutdownFirst) {
    ++m_streamGeneration;
    m_writeQueue.clear();
    m_writeQueued = 0;
    m_writeOffset = 0;
    m_writing = false;
    if (!m_stream) return;
    if (shutdownFirst) {
        m_stream->cancel();
        m_stream->shutdown(Handshake::kShutdownBoth);
    }
    m_stream->close();
}

// Each call builds a new stream. It closes the old one, clears the connected and unanswered-token
// flags, and picks TLS or plain TCP from nextServerPort and forceTls. It then binds to the
// configured local address, passes the socket to the protect hook and connects asynchronously. An
// exception (bad address text, socket error) is only logged; the tick retries according to
// m_state.
void ControlSession::connect() {
    if (!m_areaNodeVO || !m_io) {
        HXLOG_DEBUG("connect without node group, mode:%d, gameid:%d", m_mode, m_gameId);
        return;
    }
    try {
        closeStream(false);
        m_connected = false;
        m_tokenUnanswered = false;
        prepareConnect();

        uint16_t port = m_areaNodeVO->nextServerPort();
        if (port == kTlsPort || forceTls()) {
            m_stream = std::make_shared<TLSHandshake>(*m_io);
            // Forced TLS overrides the node's port, so m_streamPort records 443 and tick's TLS
            // check in kReconnect sees it.
            port = kTlsPort;
        } else {
            m_stream = std::make_shared<TCPHandshake>(*m_io);
        }
        m_streamPort = port;
        m_stream->open(boost::asio::ip::tcp::v4());

        auto* settings = Singleton<ClientConfigure>::instance();
        if (!settings->m_localAddress.empty()) {
            HXLOG_DEBUG("connect proxy server bind ip %s", settings->m_localAddress.c_str());
            m_stream->bind(Handshake::Endpoint(boost::asio::ip::make_address(settings->m_localAddress), 0));
        }
        // The protect hook, when the game's config has one, gets the native socket and the current
        // cellular flag before the connect.
        if (const auto& protect = settings->getClientConfig(m_gameId).m_socketProtect)
            protect(m_stream->getNativeHandle(), m_is4G.load());

        onBeforeConnect();
        const Handshake::Endpoint remote(boost::asio::ip::make_address(m_areaNodeVO->getAddress()), port);
        // The completion holds the stream as well as the session, so the socket outlives a
        // closeStream that replaces m_stream before it runs; the generation marks it stale in that
        // case.
        m_stream->asyncConnect(
            remote, [self = shared_from_this(), generation = m_streamGeneration, stream = m_stream](
                        const boost::system::error_code& ec) { self->onConnect(generation, ec); });
        HXLOG_INFO("connect to server:%s:%d, area:%s , mode:%d, gameid:%d, this:%p",
                   m_areaNodeVO->getAddress().c_str(), port, m_areaNodeVO->getArea().c_str(), m_mode,
                   m_gameId, static_cast<void*>(this));
    } catch (const std::exception& e) {
        HXLOG_DEBUG("connect to server failed, messgge:%s", e.what());
    }
}

bool ControlSession::hasSessionToken() const {
    // A token of the id alone still names the login to resume.
    return m_tokenId != kNoTokenId;
}

// A failed connect only logs and leaves m_state as it was, so the tick (reconnect in kReconnect,
// time-out in kLoginSent) drives the retry. Reading starts before anything is sent so that the
// relay's answer is caught.
void ControlSession::onConnect(uint64_t generation, const boost::system::error_code& ec) {
    if (generation != m_streamGeneration) return;
    if (ec) {
        HXLOG_ERROR("connect to server failed, error code:%d, messgge:%s", ec.value(), ec.message().c_str());
        return;
    }
    startRead(nullptr);
    HXLOG_INFO("control session connect callback, connect to server success, mode:%d, gameid:%d, state:%d",
               m_mode, m_gameId, m_state);

    // Without a token there is nothing to resume: sign in afresh, as the
    // first login when none has completed yet so that it is still announced.
    if (m_state == kReconnect && !hasSessionToken()) {
        HXLOG_INFO("no session token to resume, signing in afresh, mode:%d", m_mode);
        m_state = m_signedIn ? kRelogin : kLogin;
    }
    // A login or relogin gets a new delegator, or resets the existing one to a fresh exchange; a
    // token reconnect keeps the one it has and skips sending if there is none.
    if (m_state != kReconnect) {
        try {
            if (!m_authDelegator) {
                m_authDelegator = std::make_shared<AuthDelegator>(this);
            } else {
                m_authDelegator->reset();
            }
        } catch (const std::exception& e) {
            HXLOG_ERROR("control session auth delegator failed:%s, mode:%d", e.what(), m_mode);
            return;
        }
    }
    // sendControlMessage refuses while m_connected is false, so the flag is set before the login
    // goes out.
    m_connected = true;

    std::string user, password, area;
    uint16_t loginType = 0;
    getUserInfo(user, password, loginType, area);
    // An empty name means the user or client VO is missing, as after stop; the stream stays open
    // but nothing is sent, and checkMissedTicks handles the silence.
    if (user.empty()) {
        HXLOG_ERROR("control session connect callback, get username failed");
        return;
    }
    auto delegator = m_authDelegator;  // a callback may stop the session
    try {
        switch (m_state) {
            case kLogin:
                // The state advances before configure, so callbacks raised inside it (auth success
                // or failure) see the sent state and may overwrite it.
                m_state = kLoginSent;
                delegator->configure(user, password, area, loginType, m_mtu, m_gameId);
                break;
            case kRelogin:
                m_state = kReloginSent;
                delegator->configure(user, password, area, loginType, m_mtu, m_gameId);
                break;
            case kReconnect:
                if (!delegator) break;
                // Set before sending: if a TLS relay never answers the token, the next kReconnect
                // tick signs in afresh instead of sending the token again.
                m_tokenUnanswered = true;
                delegator->reconnect(m_tokenId, m_tokenData->c_data(), m_tokenData->size());
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        HXLOG_ERROR("control session login failed:%s, mode:%d, gameid:%d", e.what(), m_mode, m_gameId);
    }
}

// A null buffer means a new frame buffer is taken. The size is reset so the whole max_size
// capacity receives; the completion holds the buffer and stream so both stay valid until it runs.
void ControlSession::startRead(BufferPtr buffer) {
    if (!buffer) buffer = newFrameBuffer();
    if (!m_stream) return;
    buffer->reset_size();
    const boost::asio::mutable_buffer space(buffer->data(), buffer->max_size());
    m_stream->asyncReceive(
        space, [self = shared_from_this(), generation = m_streamGeneration, stream = m_stream, buffer](
                   const boost::system::error_code& ec, size_t bytes) mutable {
            self->onRead(generation, std::move(buffer), ec, bytes);
        });
}

// The next read is armed before this one is handled, so a handler that closes the stream only
// bumps the generation and that read's completion is dropped. A read error, including the peer's
// close, only logs; a lost relay is found by missed ticks. Bytes go to the delegator only in the
// four states that await the relay; in any other state they are discarded.
void ControlSession::onRead(uint64_t generation, BufferPtr buffer, const boost::system::error_code& ec,
                            size_t bytes) {
    if (generation != m_streamGeneration) return;
    if (ec) {
        HXLOG_DEBUG("control session read message failed:%u. message:%s", unsigned(ec.value()),
                    ec.message().c_str());
        return;
    }
    startRead(nullptr);
    buffer->set_size(bytes);
    if (m_state != kLoginSent && m_state != kConnected && m_state != kReconnect && m_state != kReloginSent)
        return;
    const uint8_t* d = buffer->c_data();
    // A reply of at least 14 bytes with these fixed values at bytes 0, 2 and 3 is taken as the
    // relay's out-of-service answer. kIdle ends tick-driven retries, and the bytes never reach the
    // delegator.
    if (bytes >= 14 && d[0] == 5 && d[2] == 0 && (d[3] == 2 || d[3] == 9)) {
        HXLOG_ERROR("connect server fail! out of service, stop connect");
        m_state = kIdle;
        // Over for good, as at any give-up: what rides the login would go
        // on sending into a relay out of service.
        m_loginGeneration->giveUp();
        return;
    }
    if (auto delegator = m_authDelegator) delegator->input(d, bytes);
}

// Returns the byte count accepted, or 0 when refused: no stream, not connected, an empty buffer,
// or the queue limit. At most one asyncWriteSome is in flight; the queue holds the rest in order.
int ControlSession::sendControlMessage(const BufferPtr& buffer) {
    if (!m_stream || !m_connected) {
        HXLOG_DEBUG("send control message failed, tcp socket is null");
        return 0;
    }
    if (!buffer || buffer->size() == 0) return 0;
    if (weak_from_this().expired()) {
        // Being destroyed: one last write that keeps only the stream and
        // the bytes alive, unless it would interleave with a pending one.
        if (!m_writing) {
            m_stream->asyncWriteSome(
                boost::asio::const_buffer(buffer->c_data(), buffer->size()),
                [stream = m_stream, buffer](const boost::system::error_code&, size_t) {});
        }
        return int(buffer->size());
    }
    // With Q bytes still unwritten and a new buffer of n bytes, the message is refused when Q + n
    // exceeds kMaxQueuedControlBytes; onSendFailed then drops the whole queue, not only this
    // buffer.
    if (m_writeQueued + buffer->size() > kMaxQueuedControlBytes) {
        onSendFailed("control messages queued beyond the limit");
        return 0;
    }
    m_writeQueue.push_back(buffer);
    m_writeQueued += buffer->size();
    if (!m_writing) writeNext();
    return int(buffer->size());
}

// Sends the unsent tail of the front buffer from m_writeOffset; asyncWriteSome may write only part
// of it, so onWrite advances the offset and calls again. The completion holds the front buffer, so
// its bytes stay alive even if the queue is cleared meanwhile.
void ControlSession::writeNext() {
    if (m_writeQueue.empty() || !m_stream) return;
    const BufferPtr& front = m_writeQueue.front();
    m_writing = true;
    const boost::asio::const_buffer data(front->c_data() + m_writeOffset, front->size() - m_writeOffset);
    m_stream->asyncWriteSome(
        data,
        [self = shared_from_this(), generation = m_streamGeneration, stream = m_stream, front](
            const boost::system::error_code& ec, size_t bytes) { self->onWrite(generation, ec, bytes); });
}

// m_writeQueued counts unwritten bytes, not buffers. Example: a 100-byte front written as 60 then
// 40 moves the offset to 60 and keeps the buffer, then to 100, pops it and resets the offset to 0.
void ControlSession::onWrite(uint64_t generation, const boost::system::error_code& ec, size_t bytes) {
    if (generation != m_streamGeneration) return;
    m_writing = false;
    if (ec) {
        onSendFailed(ec.message());
        return;
    }
    m_writeOffset += bytes;
    m_writeQueued -= bytes;
    if (m_writeOffset >= m_writeQueue.front()->size()) {
        m_writeQueue.pop_front();
        m_writeOffset = 0;
    }
    writeNext();
}

// Drops every unsent message and restores the default heartbeat that setHeartbeat may have
// changed. A connected session treats the failure as a lost channel.
void ControlSession::onSendFailed(const std::string& what) {
    HXLOG_ERROR("send control message failed:%s, state:%d, mode:%d", what.c_str(), m_state, m_mode);
    m_writeQueue.clear();
    m_writeQueued = 0;
    m_writeOffset = 0;
    m_tickPeriod = kDefaultTickSeconds;
    m_maxMissedTicks = kDefaultMaxMissedTicks;
    if (m_state == kConnected) {
        loseChannel();
        return;
    }
    // An ended session stays ended; logins in progress retry by the tick.
    if (m_state != kIdle && m_state != kLogin && m_state != kLoginSent && m_state != kRelogin)
        m_state = kReconnect;
}

// Takes effect only when startTimer next runs; a running timer keeps re-arming with the period it
// captured.
void ControlSession::setHeartbeat(uint32_t interval, uint32_t maxTimes) {
    m_tickPeriod = interval;
    m_maxMissedTicks = maxTimes;
}

// The id is stored even when the data is null or empty, and that alone makes hasSessionToken true.
// Longer data is cut to kTokenSize.
void ControlSession::setSessionToken(uint32_t id, const uint8_t* data, size_t len) {
    m_tokenId = id;
    m_tokenData->reset_size();
    if (data && len) m_tokenData->write(data, std::min(len, SessionToken::kTokenSize));
}

// For the main game the account's previous auth token is cleared first; the bytes are stored
// unchanged as a std::string, embedded zeros included.
void ControlSession::setAuthToken(const BufferPtr& buffer) {
    auto acc = Singleton<ConfigManagerAgg>::instance()->getAccVO();
    if (!acc || !buffer) return;
    if (m_areaNodeVO && m_areaNodeVO->isMainGame()) acc->clearAuthToken();
    acc->setAuthToken(std::string(reinterpret_cast<const char*>(buffer->c_data()), buffer->size()));
}

void ControlSession::setConnections(uint16_t tcp, uint16_t udp) {
    m_tcpConnections = tcp;
    m_udpConnections = udp;
}

// Replaces each data-port list with the single given port.
void ControlSession::setDataPort(uint16_t tcp, uint16_t udp) {
    if (!m_areaNodeVO) return;
    m_areaNodeVO->setTcpDataPorts({tcp});
    m_areaNodeVO->setUdpDataPorts({udp});
}

// Type 0 sets TCP, 1 UDP and 2 fake-TCP data ports; any other type is ignored. The set sorts and
// removes duplicates, and a count of 0 gives an empty set that clears the list.
void ControlSession::setDataPorts(int type, const uint16_t* ports, size_t count) {
    if (!m_areaNodeVO || type < 0 || type > 2) return;
    const std::set<uint16_t> set(ports, ports + count);
    for (uint16_t p : set) {
        if (type == 1)
            HXLOG_DEBUG("udp data port %d", p);
        else
            HXLOG_DEBUG("tcp data port %d", p);
    }
    if (type == 0) m_areaNodeVO->setTcpDataPorts(set);
    if (type == 1) m_areaNodeVO->setUdpDataPorts(set);
    if (type == 2) m_areaNodeVO->setFakeTcpDataPorts(set);
}

// Per-game KCP and session configuration are read only now; the configured MTU replaces the
// current one until MTU detection reports. The session becomes connected only when the data-port
// probe finishes.
void ControlSession::onAuthSuccess() {
    // The node answered: the data-port probe gets a whole time-out before
    // an unfinished login is tried again.
    m_missedTicks = 0;
    auto* registry = Singleton<ConfigManagerAgg>::instance();
    m_kcpVO = registry->getKcpVO(m_gameId);
    m_gameSessionConfigVO = registry->getGameSessionConfigVO(m_gameId);
    if (m_gameSessionConfigVO) m_mtu = uint16_t(m_gameSessionConfigVO->getMtu());
    dataPortDetection();
    HXLOG_DEBUG("user auth success, mode:%d, gameid:%d this:%p", m_mode, m_gameId, static_cast<void*>(this));
}

// Stops any earlier probe, such as the server-port one, before testing the current node's TCP and
// UDP data ports in a single connectivity request.
void ControlSession::dataPortDetection() {
    m_portProbe.stop();
    if (!m_areaNodeVO) return;
    const auto node = m_areaNodeVO->getCurrentNode();
    const std::string address = m_areaNodeVO->getAddress();
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    w.StartObject();
    w.Key("type");
    w.String("connectivity");
    w.Key("destAddress");
    w.StartArray();
    writePorts(w, address, "tcp", node->tcpDataPorts());
    writePorts(w, address, "udp", node->udpDataPorts());
    w.EndArray();
    w.EndObject();
    startProbe(text.GetString(), !node->tcpDataPorts().empty() || !node->udpDataPorts().empty(),
               &ControlSession::onDataPortProbeResult);
}

// Until kFinish the state stays sent, so the create*Transport calls refuse flows; failed data
// ports are removed as they are reported.
void ControlSession::onDataPortProbeResult(const ProbeResult& result) {
    if (!m_areaNodeVO) return;  // stopped meanwhile
    switch (result.kind) {
        case ProbeResult::kFinish: {
            HXLOG_DEBUG("finish port detection");
            const auto node = m_areaNodeVO->getCurrentNode();
            HXLOG_DEBUG("tcp size:%d, udp size:%d ftcp size %d, useftcp:%d", int(node->tcpDataPorts().size()),
                        int(node->udpDataPorts().size()), int(node->fakeTcpDataPorts().size()), 0);
            onConnected();
            notifyRegionUp();
            break;
        }
        case ProbeResult::kPort: {
            if (result.success) break;
            const std::string address = m_areaNodeVO->getAddress();
            if (result.protocol == "tcp") {
                m_areaNodeVO->removeTcpDataPort(result.port);
                HXLOG_INFO("tcp ip:%s, port:%d unreachable.", address.c_str(), result.port);
            } else if (result.protocol == "udp") {
                m_areaNodeVO->removeUdpDataPort(result.port);
                HXLOG_INFO("udp ip:%s, port:%d unreachable.", address.c_str(), result.port);
            } else {
                HXLOG_ERROR("unknow protocol:%s.", result.protocol.c_str());
            }
            break;
        }
        case ProbeResult::kInvalid:
            HXLOG_ERROR("result is %s", result.text.c_str());
            break;
    }
}

// Tells the game's tunnel selector this area is up; games without a selector skip it.
void ControlSession::notifyRegionUp() {
    if (auto selector = Singleton<ConfigManagerAgg>::instance()->getTunnelSelectorE(m_gameId))
        selector->onRegionUp(m_areaNodeVO->getArea());
}

// m_state becomes kConnected in startConnected before the ICMP sessions are closed and the ping
// proxy starts.
void ControlSession::onConnected() {
    startConnected();
    closeAllIcmpSession();
    startPingProxy();
    HXLOG_INFO("user auth success, mode:%d, gameid:%d, server:%s", m_mode, m_gameId,
               m_areaNodeVO->getAddress().c_str());
}

// Only a first login (kLoginSent) raises onSessionConnected; a relogin from kReloginSent does not.
// The stream's port is saved in the game's client config, and TLS use is reported when a data port
// is 443.
void ControlSession::startConnected() {
    if (!isPlainDataPort()) reportUseTls();
    if (m_stream)
        Singleton<ClientConfigure>::instance()->getClientConfig(m_gameId).m_serverPort = m_streamPort;
    if (m_state == kLoginSent && m_delegator) m_delegator->onSessionConnected(m_mode, m_gameId);
    enterConnected();
    startMtuDetection();
}

// Passes fresh as true, so a completed login always advances the login generation and ends the
// flows of the login before.
void ControlSession::enterConnected() {
    m_state = kConnected;
    m_signedIn = true;
    m_missedTicks = 0;
    onChannelBack(true);
    startTimer();
}

// m_login numbers logins for the tunnel answer observers, and the refusal count restarts with it.
// A token reconnect on the same node calls backInService instead, so the flows bound to the login
// carry on. CONNECTED is reported only if a loss was reported before.
void ControlSession::onChannelBack(bool fresh) {
    ++m_login;
    m_refusedTunnels = 0;
    m_tokenUnanswered = false;
    // The flows of the login before were announced with its token to its
    // server: a fresh login, or a login on the line's next server (a token
    // re-login too), holds none of them.
    std::shared_ptr<NodeVO> node = m_areaNodeVO ? m_areaNodeVO->getCurrentNode() : nullptr;
    if (fresh || node != m_loginNode.lock()) {
        const uint64_t generation = m_loginGeneration->advance();
        if (generation > 1)
            HXLOG_INFO("login %llu of server:%s, flows of the login before end, mode:%d, gameid:%d",
                       static_cast<unsigned long long>(generation),
                       m_areaNodeVO ? m_areaNodeVO->getAddress().c_str() : "", m_mode, m_gameId);
        if (m_delegator) m_delegator->onSessionSignedIn(m_mode, m_gameId);
    } else {
        m_loginGeneration->backInService();
    }
    m_loginNode = node;
    if (!m_outageReported) return;
    m_outageReported = false;
    HXLOG_INFO("control channel back, mode:%d, gameid:%d", m_mode, m_gameId);
    reportOutage(false);
}

// The loss is reported once per outage; onChannelBack clears the flag, so a further loss before
// the channel comes back stays unreported.
void ControlSession::loseChannel() {
    m_state = kReconnect;
    if (m_outageReported) return;
    m_outageReported = true;
    reportOutage(true);
}

void ControlSession::reportOutage(bool lost) {
    if (!m_delegator) return;
    if (lost) {
        controlEvents::reportStatus(m_delegator, kChannelLostCode, kChannelLostEvent);
    } else {
        controlEvents::reportStatus(m_delegator, 0, "CONNECTED");
    }
}

// Only UDP and ICMP transports are bound here; the TCP transports of createTcpTransport are not
// watched.
void ControlSession::bindToLogin(const std::shared_ptr<OutputTransportBase>& transport) {
    m_loginGeneration->watch(transport, &OutputTransportBase::onLoginReplaced);
}

// The observer captures the login number at creation, so answers from tunnels of an earlier login
// are ignored; it holds the session weakly, so a tunnel does not keep it alive.
std::function<void(bool)> ControlSession::tunnelAnswerObserver() {
    std::weak_ptr<ControlSession> weak = weak_from_this();
    return [weak, login = m_login](bool accepted) {
        if (auto self = weak.lock()) self->onTunnelAnswer(login, accepted);
    };
}

// Counts refusals in a row, and any accepted tunnel resets the count; only the
// kRefusedTunnelsLost-th refusal in a row marks the login lost.
void ControlSession::onTunnelAnswer(uint64_t login, bool accepted) {
    // A tunnel of an earlier login, or the loss is known already.
    if (login != m_login || m_state != kConnected) return;
    if (accepted) {
        m_refusedTunnels = 0;
        return;
    }
    if (++m_refusedTunnels < kRefusedTunnelsLost) return;
    HXLOG_ERROR("relay refused %u tunnels in a row, login lost, mode:%d, gameid:%d", m_refusedTunnels, m_mode,
                m_gameId);
    loseChannel();
}

// Sends a JSON text command to close all ICMP sessions through the intermediary; without one
// nothing is sent.
void ControlSession::closeAllIcmpSession() {
    if (!m_intermediary) return;
    static constexpr std::string_view kText = R"({"closeAllIcmpSession":true})";
    BufferPtr buffer = newFrameBuffer();
    buffer->write(reinterpret_cast<const uint8_t*>(kText.data()), kText.size());
    m_intermediary->onTunMessage(TunMessageType::kTextCommand, buffer, m_gameId);
}

// kIdle stops the tick's login retries; the message argument is ignored.
void ControlSession::onAuthFailed(uint32_t code, const std::string&) {
    m_state = kIdle;
    controlEvents::reportStatus(m_delegator, code, "AUTH_FAILED");
    HXLOG_ERROR("user auth failed, mode:%d, gameid:%d", m_mode, m_gameId);
}

// The reason is offset by 300000 in the reported code, so a reason of 5 is reported as 300005.
void ControlSession::onForceOffline(uint32_t reason) {
    m_state = kIdle;
    controlEvents::reportStatus(m_delegator, reason + 300000, "FORCE_OFFLINE");
    HXLOG_ERROR("user force offline, mode:%d, gameid:%d, errorCode:%d", m_mode, m_gameId, int(reason));
}

// A successful token resume restores the default heartbeat and keeps the login generation if the
// node is unchanged. The ping proxy is restarted towards the node's current UDP data port.
void ControlSession::onReconnectSuccess() {
    m_state = kConnected;
    m_tickPeriod = kDefaultTickSeconds;
    m_maxMissedTicks = kDefaultMaxMissedTicks;
    m_missedTicks = 0;
    onChannelBack(false);
    startTimer();
    closeAllIcmpSession();
    HXLOG_INFO("user reconnect success, mode:%d, gameid:%d", m_mode, m_gameId);
    if (m_pingProxy && m_areaNodeVO) {
        m_pingProxy->stopPing();
        m_pingProxy->start(m_areaNodeVO->getAddress(), m_areaNodeVO->nextUdpDataPort());
    }
}

// The connect completes later, by which time the state is kRelogin, so onConnect sends a fresh
// login rather than the token.
void ControlSession::onReconnectFailed() {
    m_state = kIdle;
    connect();
    m_state = kRelogin;
    HXLOG_ERROR("user reconnect failed, mode:%d, gameid:%d", m_mode, m_gameId);
}

// Each start replaces the timer: the old one is marked stopped and cancelled, so its pending wait
// ends aborted or fails onTick's identity check. Without a loop no timer runs.
void ControlSession::startTimer() {
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
    if (!m_io) return;
    m_timer = std::make_shared<AsioTimer>(*m_io);
    armTimer(m_timer, m_tickPeriod);
}

// The completion holds the session and the timer, so a pending wait keeps both alive; the period
// is captured and reused on each re-arm.
void ControlSession::armTimer(const std::shared_ptr<AsioTimer>& timer, uint32_t period) {
    timer->async_wait(TimeType(int64_t(period) * 1024),
                      [self = shared_from_this(), timer, period](const boost::system::error_code& ec) {
                          self->onTick(timer, period, ec);
                      });
}

// On an error other than an abort, for the current timer and a session not idle, a new timer is
// started from a posted call rather than inside this handler.
void ControlSession::onTick(const std::shared_ptr<AsioTimer>& timer, uint32_t period,
                            const boost::system::error_code& ec) {
    if (ec) {
        HXLOG_DEBUG("timer error:%d, message:%s", ec.value(), ec.message().c_str());
        if (m_state == kIdle || ec == boost::asio::error::operation_aborted || timer != m_timer) return;
        m_timer.reset();
        boost::asio::post(*m_io, [self = shared_from_this()] { self->startTimer(); });
        return;
    }
    if (timer != m_timer || timer->isStopped()) return;
    tick();
    // The tick may have started a new timer; the replaced one stays still.
    if (timer == m_timer && !timer->isStopped()) armTimer(timer, period);
}

// One step of the state machine per tick; the missed-tick check and the MTU probe cleanup then run
// in every state.
void ControlSession::tick() {
    switch (m_state) {
        case kLogin:
        case kRelogin:
            start(m_areaNodeVO);
            break;
        case kLoginSent:
            // An unanswered login is sent again only once the running port probe has finished, or
            // at once under forced TLS, where no server probe runs.
            if (m_portProbe.isFinished() || forceTls()) {
                m_state = kLogin;
                start(m_areaNodeVO);
            }
            break;
        case kConnected:
            if (auto delegator = m_authDelegator) delegator->heartbeat();
            break;
        case kReconnect:
            // The token first, over TLS too: a relay that still holds the
            // login takes it back with its running flows, and one that lost
            // it refuses, which signs in afresh at once. Only a TLS relay
            // that leaves the token unanswered for a tick (or resets the
            // connection on it) gets a fresh login.
            if (m_tokenUnanswered && m_stream && m_streamPort == kTlsPort) {
                m_state = kRelogin;
                start(m_areaNodeVO);
            } else {
                m_tickPeriod = kDefaultTickSeconds;
                m_maxMissedTicks = kDefaultMaxMissedTicks;
                connect();
            }
            break;
        default:
            break;
    }
    checkMissedTicks();
    releaseTimedOutMtuSession();
}

// An MTU probe past its time-out is first stopped and only released on a later tick once it
// reports closed, so ending it takes at least two ticks.
void ControlSession::releaseTimedOutMtuSession() {
    if (!m_mtuSession || !m_mtuSession->isTimeout(tickTockCounts.load())) return;
    if (m_mtuSession->isClosed()) {
        m_mtuSession->release();
        m_mtuSession.reset();
    } else {
        m_mtuSession->stop();
    }
}

// The counter climbs while it is at most m_maxMissedTicks. With a maximum of 3 it goes 0, 1, 2, 3,
// 4 and the time-out acts on the fifth tick after a reset, setting the counter back to 0.
void ControlSession::checkMissedTicks() {
    if (m_missedTicks <= m_maxMissedTicks) {
        ++m_missedTicks;
        return;
    }
    m_missedTicks = 0;
    switch (m_state) {
        case kLogin:
            // The reported code depends on whether the stream had connected.
            reportStatus(m_connected ? 202017 : 202016, "CONNECTING_TIMEOUT");
            break;
        case kLoginSent:
            // No answer to the login (the relay closed or fell silent): the
            // next tick signs in again. Set first, as variants act on it.
            m_state = kLogin;
            reportStatus(m_connected ? 202017 : 202016, "CONNECTING_TIMEOUT");
            break;
        case kConnected:
            HXLOG_ERROR("keep alive timeout, mode:%d", m_mode);
            loseChannel();
            break;
        // An unanswered relogin drops back to kRelogin, so the next tick sends it again; it is
        // reported like a reconnect time-out.
        case kReloginSent:
            m_state = kRelogin;
            [[fallthrough]];
        case kReconnect:
        case kRelogin:
            HXLOG_ERROR("reconnect to server timeout, mode:%d", m_mode);
            reportStatus(202012, "CONNECTED_TIMEOUT");
            break;
        case kPaused:
            HXLOG_ERROR("pause timeout, mode:%d", m_mode);
            reportStatus(m_connected ? 202017 : 202016, "CONNECTING_TIMEOUT");
            break;
        default:
            break;
    }
}

// Always succeeds and leaves the stream open; tick's switch ignores kPaused, so only the
// missed-tick time-out acts on it.
bool ControlSession::pause() {
    m_state = kPaused;
    return true;
}

// The text is ignored. Resuming goes through kReconnect, so the new stream resumes with the token
// when there is one; it fails only after stop, when the node is gone.
bool ControlSession::resume(const std::string&) {
    if (!m_areaNodeVO) {
        HXLOG_INFO("resume ignored, the session is stopped, mode:%d, gameid:%d", m_mode, m_gameId);
        return false;
    }
    m_state = kReconnect;
    connect();
    return true;
}

// A line change forces a new stream so the protect hook sees the new flag; the ping proxy gets the
// flag as 1 or 0.
void ControlSession::setIs4G(bool is4G) {
    if (m_state == kIdle || !m_areaNodeVO) {
        HXLOG_INFO("setIs4G ignored, the session is stopped, mode:%d, gameid:%d", m_mode, m_gameId);
        return;
    }
    m_is4G = is4G;
    m_state = kReconnect;
    connect();
    if (m_pingProxy) m_pingProxy->setLineFlag(is4G ? 1 : 0);
}

void ControlSession::tunConnected(const BufferPtr&) {
    controlEvents::tunConnected(m_delegator);
}

void ControlSession::tunError(const BufferPtr& buffer) {
    controlEvents::tunError(m_delegator, buffer, controlEvents::ErrnoTable::full);
}

void ControlSession::reportStatus(uint32_t code, const std::string& eventName) {
    controlEvents::reportStatus(m_delegator, code, eventName);
}

// Joins user name, client type, game id and serial with "&"; empty once stop has released the VOs.
std::string ControlSession::getUserName() {
    if (!m_userVO || !m_clientVO) return {};
    return m_userVO->getUsername() + "&" + std::to_string(m_clientVO->getClientType()) + "&" +
           std::to_string(m_gameId) + "&" + m_clientVO->getSn();
}

// When a registry lookup fails, only user is set and the other outputs keep their old values; the
// caller checks only user.
void ControlSession::getUserInfo(std::string& user, std::string& password, uint16_t& loginType,
                                 std::string& area) {
    user = getUserName();
    if (user.empty()) return;
    auto* registry = Singleton<ConfigManagerAgg>::instance();
    auto acc = registry->getAccVO();
    auto base = registry->getGameBaseE(m_gameId);
    if (!m_userVO || !acc || !base) return;
    loginType = uint16_t(acc->getLoginType());
    password = m_userVO->getPassword();
    area = base->getGameArea();
}

// type is in and out: mode 11 overwrites the caller's value. The JSON holds type, eventName,
// errorCode and address, which is empty after stop.
std::string ControlSession::reportEvent(uint32_t errorCode, const std::string& eventName, std::string& type) {
    if (m_mode == 11) type = "cn2Download";
    const std::string address = m_areaNodeVO ? m_areaNodeVO->getAddress() : std::string();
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
    w.EndObject();
    return text.GetString();
}

// True only when a node exists and neither its next TCP nor its next UDP data port is 443.
bool ControlSession::isPlainDataPort() {
    if (!m_areaNodeVO || m_areaNodeVO->nextTcpDataPort() == kTlsPort) return false;
    return m_areaNodeVO->nextUdpDataPort() != kTlsPort;
}

// Reports only when one of the data ports is 443, using the area as the event type.
void ControlSession::reportUseTls() {
    if (!m_areaNodeVO) return;
    if (m_areaNodeVO->nextTcpDataPort() != kTlsPort && m_areaNodeVO->nextUdpDataPort() != kTlsPort) return;
    std::string type = m_areaNodeVO->getArea();
    const std::string text = reportEvent(0, "REPORT_USE_TLS", type);
    if (m_delegator) m_delegator->uploadMessage(0, "REPORT_USE_TLS", text);
}

// Unlike stop, keeps the node, the configurations and the auth delegator, and ends the bound flows
// through giveUp.
void ControlSession::stopControlChannel() {
    try {
        closeStream(true);
    } catch (const std::exception& e) {
        HXLOG_ERROR("control channel stop error:%s, mode:%d", e.what(), m_mode);
    }
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
    m_intermediary.reset();
    stopMtuSession();
    stopPingProxy();
    m_portProbe.stop();
    m_connected = false;
    m_state = kIdle;
    // Given up: its flows would go on sending into a relay no longer
    // watched; they end, so the game's next datagram takes a session that
    // works.
    m_loginGeneration->giveUp();
    HXLOG_DEBUG("control channel stop, mode:%d, gameid:%d", m_mode, m_gameId);
}

// Full teardown: with the node released, a later resume or setIs4G refuses and start needs a new
// node. The delegator is dropped while the stream is still open.
void ControlSession::stop() {
    try {
        m_portProbe.stop();
        m_authDelegator.reset();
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
    stopMtuSession();
    stopPingProxy();
    m_connected = false;
    m_areaNodeVO.reset();
    m_kcpVO.reset();
    m_gameSessionConfigVO.reset();
    m_userVO.reset();
    m_clientVO.reset();
    m_state = kIdle;
    HXLOG_INFO("control session stop, mode:%d, gameid:%d", m_mode, m_gameId);
}

// Stores the hub through MessagePost, then forwards it to a ping proxy that started earlier.
void ControlSession::setIntermediary(const std::shared_ptr<IntermediaryBase>& intermediary) {
    MessagePost::setIntermediary(intermediary);
    // The first login's ping proxy starts before the run hands out its
    // intermediary; without it the proxy could never open its lines.
    if (m_pingProxy) m_pingProxy->setIntermediary(intermediary);
}

// Each transport gets its own copy of the token bytes, so a later setSessionToken does not change
// the token of transports already made.
BufferPtr ControlSession::tokenBytes() const {
    BufferPtr copy = newBuffer(SessionToken::kTokenSize);
    copy->write(m_tokenData->c_data(), std::min(m_tokenData->size(), SessionToken::kTokenSize));
    return copy;
}

// Returns 0 to mean "go over TLS on 443": forced TLS, a checked domain's DNS query while pollution
// checking is on, no node, or a data port of 443. Otherwise it returns the node's next UDP data
// port.
uint16_t ControlSession::selectUdpDataPort(EndPointAdapter& dst) {
    if (forceTls()) return 0;
    auto* checker = DnsPollutionChecker::instance();
    const uint16_t port = dst.getPort();
    if (checker->isEnabled() && dst.getProtocol() == kUdp && isDnsPort(port) &&
        checker->isCheckDomain(dst.getDomain())) {
        HXLOG_DEBUG("dns request domain:%s, divert %s, start anti dns pollution,so use tls",
                    dst.getDomain().c_str(), dst.getEndPointType().c_str());
        return 0;
    }
    if (!m_areaNodeVO) return 0;
    const uint16_t data = m_areaNodeVO->nextUdpDataPort();
    return data == kTlsPort ? 0 : data;
}

// Fills the per-flow options from the transport flags, the two endpoints and the session tags
// chosen by the confusion settings; dst may be rewritten on the way.
void ControlSession::fillOptionInfo(OptionInfo& opt, EndPointAdapter& dst, EndPointAdapter& src) {
    const uint8_t protocol = fillTransportOptions(opt, dst);
    // The tun gateway is the relay itself.
    if (protocol == kIcmp && dst.getAddressString() == "10.10.10.1") dst.setAddress("127.0.0.1");
    const bool natOpen = m_gameFunctionSwitchVO && m_gameFunctionSwitchVO->getNatOpenSwitch();
    // Under the NAT-open switch, UDP flows carry no endpoint for dst; a source address that is
    // empty or IPv6 is not added.
    if (!(protocol == kUdp && natOpen)) opt.addSourceEndpoint(dst.getAddressString(), dst.getPort());
    const std::string srcAddress = src.getAddressString();
    if (!srcAddress.empty() && !src.isIpv6()) opt.addDestEndpoint(srcAddress, src.getPort());
    if (forceTls()) return;

    // Only the low bit of each confusion setting is read.
    const bool confuse = m_gameSessionConfigVO && (m_gameSessionConfigVO->getConfuse() & 1);
    const bool udpConfuse = m_gameSessionConfigVO && (m_gameSessionConfigVO->getUdpConfuse() & 1);
    const bool dnsFlow = isDnsPort(dst.getPort());
    if (protocol == kTcp && confuse) {
        if (m_areaNodeVO && m_areaNodeVO->nextTcpDataPort() != kTlsPort) opt.addSessionTag(newSessionTag());
        return;
    }
    // UDP DNS flows, and any flow when UDP confusion is on, go on to the UDP tag; a tag is added
    // only when the flow will not go over TLS.
    if (!(protocol == kUdp && dnsFlow) && !udpConfuse) return;
    if (dnsFlow && DnsPollutionChecker::instance()->isEnabled()) return;
    if (selectUdpDataPort(dst) != 0) opt.addUdpSessionTag(newSessionTag());
}

bool ControlSession::isDnsPort(uint16_t port) const {
    return port == kDnsPort || (m_dnsMasqPort != 0 && port == m_dnsMasqPort);
}

// Returns dst's protocol and may rewrite dst for DNS. KCP flags are set only when KCP is enabled
// and not stable; the UDP or ICMP flag marks a flow that will go over TLS.
uint8_t ControlSession::fillTransportOptions(OptionInfo& opt, EndPointAdapter& dst) {
    opt.addMtu(m_mtu);
    const std::string type = dst.getEndPointType();
    if (type != "tunnel") opt.addEndPointType(type);
    const uint8_t protocol = dst.getProtocol();
    if (m_kcpVO && m_kcpVO->isEnableKcp() && !m_kcpVO->isStable()) {
        if (protocol == kIcmp)
            opt.addIcmpKcpFlag(kFlagOn);
        else
            opt.addKcpFlag(kFlagOn);
    }
    // DNS goes to the relay's own resolver, at its masquerade port when it
    // announced one.
    if (dst.getPort() == kDnsPort) {
        dst.setAddress("127.0.0.1");
        if (m_dnsMasqPort != 0) dst.setPort(m_dnsMasqPort);
    }
    if (protocol == kUdp && selectUdpDataPort(dst) == 0) {
        opt.addUdpFlag();
    } else if (protocol == kIcmp && selectUdpDataPort(dst) == 0) {
        opt.addIcmpFlag();
    }
    return protocol;
}

// TCP flows are refused unless connected; 443 or forced TLS gives a TLS-over-TCP tunnel, otherwise
// a plain one to the data port. Only system_error is caught; other exceptions reach the caller.
std::shared_ptr<OutputTransportBase> ControlSession::createTcpTransport(EndPointAdapter dst,
                                                                        EndPointAdapter src) {
    if (m_state != kConnected || !m_areaNodeVO || !m_io) {
        HXLOG_ERROR("create tcp transport failed, m_state:%d", m_state);
        return {};
    }
    try {
        OptionInfo opt;
        fillOptionInfo(opt, dst, src);
        uint16_t port = m_areaNodeVO->nextTcpDataPort();
        std::shared_ptr<TunnelTcp> transport;
        if (port == kTlsPort || forceTls()) {
            port = kTlsPort;
            transport = std::make_shared<TunnelTLSOverTcp>(opt, dst, m_tokenId, tokenBytes());
        } else {
            transport = std::make_shared<TunnelTcp>(opt, dst, m_tokenId, tokenBytes());
        }
        transport->setAnswerObserver(tunnelAnswerObserver());
        transport->init(*m_io,
                        Handshake::Endpoint(boost::asio::ip::make_address(m_areaNodeVO->getAddress()), port));
        return transport;
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("tcp_accept: code(%d) - %s", e.code().value(), e.what());
        return {};
    }
}

// Port 0 from selectUdpDataPort gives TLS over UDP to the relay's 443; otherwise a UDP tunnel goes
// to the data port. Both are bound to the login so they end when it is replaced or given up.
std::shared_ptr<OutputTransportBase> ControlSession::createUdpTransport(EndPointAdapter dst,
                                                                        EndPointAdapter src) {
    if (m_state != kConnected || !m_areaNodeVO || !m_io) {
        HXLOG_ERROR("create udp transport failed, m_state:%d", m_state);
        return {};
    }
    try {
        OptionInfo opt;
        fillOptionInfo(opt, dst, src);
        // Chosen after fillOptionInfo may have rewritten dst's port to the masquerade port, which
        // isDnsPort still treats as DNS.
        const uint16_t port = selectUdpDataPort(dst);
        if (port == 0) {
            const auto address = boost::asio::ip::make_address(m_areaNodeVO->getAddress());
            auto transport =
                std::make_shared<TunnelTLSOverUdp>(opt, dst, m_tokenId, tokenBytes(), m_dnsMasqPort);
            transport->setAnswerObserver(tunnelAnswerObserver());
            transport->init(*m_io, Handshake::Endpoint(address, kTlsPort));
            bindToLogin(transport);
            return transport;
        }
        auto transport = std::make_shared<TunnelUdp>(opt, dst, m_tokenId, tokenBytes(), m_dnsMasqPort);
        transport->setAnswerObserver(tunnelAnswerObserver());
        transport->init(*m_io, boost::asio::ip::udp::endpoint(
                                   boost::asio::ip::make_address(m_areaNodeVO->getAddress()), port));
        bindToLogin(transport);
        return transport;
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("udp bind: code(%d) - %s", e.code().value(), e.what());
        return {};
    }
}

// Same choice as for UDP, but a refused ICMP flow is not logged.
std::shared_ptr<OutputTransportBase> ControlSession::createIcmpTransport(EndPointAdapter dst,
                                                                         EndPointAdapter src) {
    if (m_state != kConnected || !m_areaNodeVO || !m_io) return {};
    try {
        OptionInfo opt;
        fillOptionInfo(opt, dst, src);
        const uint16_t port = selectUdpDataPort(dst);
        if (port == 0) {
            const auto address = boost::asio::ip::make_address(m_areaNodeVO->getAddress());
            auto transport = std::make_shared<TunnelTLSOverICMP>(opt, dst, m_tokenId, tokenBytes());
            transport->setAnswerObserver(tunnelAnswerObserver());
            transport->init(*m_io, Handshake::Endpoint(address, kTlsPort));
            bindToLogin(transport);
            return transport;
        }
        auto transport = std::make_shared<TunnelICMPV2>(opt, dst, m_tokenId, tokenBytes());
        transport->setAnswerObserver(tunnelAnswerObserver());
        transport->init(*m_io, boost::asio::ip::udp::endpoint(
                                   boost::asio::ip::make_address(m_areaNodeVO->getAddress()), port));
        bindToLogin(transport);
        return transport;
    } catch (const boost::system::system_error& e) {
        HXLOG_ERROR("icmp bind: code(%d) - %s", e.code().value(), e.what());
        return {};
    }
}

// Skipped on a TLS control stream or under forced TLS. The probe runs through a UDP tunnel from a
// loopback endpoint, and its result reaches m_mtu through the weak callback. The detection object
// is built before the port check and simply dropped when the port is 0.
void ControlSession::startMtuDetection() {
    if (!m_areaNodeVO || !m_io || m_areaNodeVO->nextServerPort() == kTlsPort || forceTls()) return;
    // A fresh login's probe replaces the one before.
    stopMtuSession();
    OptionInfo opt;
    opt.close();
    EndPointAdapter local(boost::asio::ip::make_address_v4("127.0.0.1"), 0, kUdp, "tunnel", false, false);
    // Weak: the probe's flow must not keep a stopped session alive.
    std::weak_ptr<ControlSession> weak = shared_from_this();
    auto detection = std::make_shared<MtuDetection>([weak](uint16_t mtu) {
        if (auto self = weak.lock()) self->onMtuDetected(mtu);
    });
    detection->init(*m_io);
    // The local endpoint is UDP on port 0, so this yields the node's UDP data port, or 0 when that
    // port is 443.
    const uint16_t port = selectUdpDataPort(local);
    if (port == 0) {
        HXLOG_ERROR("data port is 0 when startMtuDetection");
        return;
    }
    std::shared_ptr<TunnelUdp> tunnel;
    std::shared_ptr<Session> session;
    try {
        tunnel = std::make_shared<TunnelUdp>(opt, local, m_tokenId, tokenBytes(), m_dnsMasqPort);
        tunnel->init(*m_io, boost::asio::ip::udp::endpoint(
                                boost::asio::ip::make_address(m_areaNodeVO->getAddress()), port));
        session = std::make_shared<Session>(m_io, detection, tunnel);
    } catch (const boost::system::system_error& e) {
        HXLOG_DEBUG("mtu detection tunnel: code(%d) - %s", e.code().value(), e.what());
        session.reset();
    }
    if (!session) {
        HXLOG_ERROR("startMtuDetection failed.");
        if (tunnel) tunnel->close();
        return;
    }
    // The session is stored before the detection and tunnel are given it, and only then is the
    // first probe datagram sent.
    m_mtuSession = session;
    detection->setSession(session);
    tunnel->setSession(session);
    detection->setOutTag("tunnel");
    detection->uploadUdpMessage(nullptr, std::make_shared<EndPointAdapter>(local));
}

// The new MTU applies to flows created afterwards and to the next login's configure.
void ControlSession::onMtuDetected(uint16_t mtu) {
    m_mtu = mtu;
    HXLOG_DEBUG("mtu detection:%d, mode:%d", mtu, m_mode);
}

// A single proxy per session; onReconnectSuccess restarts the existing one. It needs a UDP data
// port other than 0. The intermediary may still be empty here, and setIntermediary forwards it
// later.
void ControlSession::startPingProxy() {
    if (m_pingProxy) return;
    if (!m_areaNodeVO || m_areaNodeVO->nextUdpDataPort() == 0) {
        HXLOG_ERROR("udp ports size is 0, start ping proxy faild, mode:%d", m_mode);
        return;
    }
    m_pingProxy = std::make_shared<SessionPingProxyManager>(m_delegator, m_io, m_gameId, kPingProxyPort);
    HXLOG_INFO("controller session ready to start ping proxy.");
    m_pingProxy->setIntermediary(m_intermediary);
    m_pingProxy->start(m_areaNodeVO->getAddress(), m_areaNodeVO->nextUdpDataPort());
}

// Moved out first, so m_mtuSession is already empty while stop and release run.
void ControlSession::stopMtuSession() {
    if (!m_mtuSession) return;
    auto session = std::move(m_mtuSession);
    session->stop();
    session->release();
}

// Stops the proxy before dropping the session's reference to it.
void ControlSession::stopPingProxy() {
    if (!m_pingProxy) return;
    m_pingProxy->stop();
    m_pingProxy.reset();
}

}  // namespace hxproxy
