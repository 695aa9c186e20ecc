/*
 * Implements one relay connection. The constructor stamps a random 32-character id and starts the
 * receive and creation clocks. init records both endpoints, preferring the connected socket's own
 * addresses, enlarges the send buffer and starts the 200 ms ping cycle. readMessageCallBack runs
 * the state machine: while negotiating, the relay's first reply decides established or shutdown.
 * After that, id-tagged packets go to the client the tunnel has registered under that id, ping
 * echoes feed the RTT window, and a close request shuts the connection down. Transient send errors
 * drop the datagram, and hard ones make the tunnel close the connection.
 */
#include "engine/udptunnel/udpTunnelConn.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <mutex>
#include <random>

#include "engine/common/asioTimer.h"
#include "engine/log/nuvixLog.h"
#include "engine/udptunnel/udpTunnel.h"
#include "engine/udptunnel/udpTunnelClient.h"
#include "engine/udptunnel/udpTunnelUtils.h"

namespace hxproxy {

namespace {

constexpr size_t kRandomIdLength = 32;
// 204 ticks of 1/1024 s stand for the 200 ms ping period.
constexpr TimeType kPingPeriod{204};

// Connections are made on the tunnel thread and on the engine loop, so the
// one generator is guarded.
std::string makeRandomId() {
    // 62 characters, so the distribution's range 0..61 indexes each one.
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mutex mutex;
    // Seeded once, from the first call.
    static std::mt19937 generator = [] {
        std::random_device device("/dev/urandom");
        return std::mt19937(device());
    }();
    static std::uniform_int_distribution<int> pick(0, 61);
    std::string id(kRandomIdLength, '0');
    std::lock_guard<std::mutex> lock(mutex);
    for (char& c : id) c = kAlphabet[pick(generator)];
    return id;
}

// Shared by every connection. The pre-increment in init gives the first connection serial 1.
std::atomic<uint32_t> g_serialCounter{0};

}  // namespace

const char* UdpTunnelConnection::typeName(uint32_t type) {
    static const char* const kNames[] = {"udp tunnel ", "kcp tunnel ", "quic tunnel "};
    // Indexed by getType(); the base class reports 0.
    return type < 3 ? kNames[type] : "unknown tunnel ";
}

UdpTunnelConnection::UdpTunnelConnection() : m_randomId(makeRandomId()) {
    m_lastRecv = udpTunnelUtils::nowMs();
    // Both the silence clock and the life time start at construction, so a connection that never
    // hears from the relay still ages toward the zombie limit.
    m_created = m_lastRecv;
}

UdpTunnelConnection::~UdpTunnelConnection() = default;

bool UdpTunnelConnection::init(uint32_t /*conv*/, uint16_t mtu, const std::string& connectId,
                               const PbOptionInfo& option, const std::string& serverIp, uint32_t serverPort,
                               std::shared_ptr<Socket> socket, std::weak_ptr<boost::asio::io_context> io) {
    // The serial is the id that reportFailure passes to the tunnel's closeConnection.
    m_serialId = ++g_serialCounter;
    m_mtu = mtu;
    m_connectId = connectId;
    m_option = option;
    m_sent = 0;
    m_echoes = 0;
    m_socket = std::move(socket);
    m_serverIp = serverIp;
    m_serverPort = static_cast<uint16_t>(serverPort);
    boost::system::error_code ec;
    // When the socket is connected, its remote address replaces the passed one. Client lookups in
    // readMessageCallBack then use this address text.
    if (m_socket) {
        const auto remote = m_socket->remote_endpoint(ec);
        if (!ec) {
            m_serverIp = remote.address().to_string();
            m_serverPort = remote.port();
        }
    }
    m_tunnel = UdpTunnel::getInstance();
    m_io = io;
    if (m_socket) {
        // A refused buffer size is only logged; the connection is still made.
        m_socket->set_option(boost::asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
        if (ec)
            HXLOG_INFO("set send buffer option:%d failed message:%s", kSendBufferBytes, ec.message().c_str());
        const auto local = m_socket->local_endpoint(ec);
        if (!ec) {
            m_localIp = local.address().to_string();
            m_localPort = local.port();
        }
    }
    // Without a live loop there is no ping timer, so this connection never pings on its own.
    if (auto loop = io.lock()) {
        m_pingTimer = std::make_shared<AsioTimer>(*loop);
        auto self = shared_from_this();
        // The lambda holds a strong reference, so the connection lives as long as the timer does.
        // close() stops and releases the timer to break that cycle.
        m_pingTimer->async_cycle_wait_times(kPingPeriod, [self] { self->sendPing(false); });
    }
    HXLOG_DEBUG("create tunnel %s ", toString().c_str());
    // Returns true on every path.
    return true;
}

void UdpTunnelConnection::stop() {
    close();
}

bool UdpTunnelConnection::readMessageCallBack(BufferPtr buffer) {
    try {
        switch (m_state.load()) {
            // Any first reply, accepted or not, ends negotiation, and the read loop goes on.
            case kNegotiating:
                if (udpTunnelUtils::isConnectAccepted(buffer)) {
                    setState(kEstablished);
                    HXLOG_DEBUG("udptunnel connection established %s", toString().c_str());
                } else {
                    setShutdown();
                    HXLOG_DEBUG("udptunnel connection shutdown %s", toString().c_str());
                }
                return true;
            case kClosed:
                // Closed is the only state that stops the read loop. A shut-down connection still
                // routes data and answers.
                return false;
            default:
                break;
        }
        // An empty datagram is logged and skipped; the read loop continues.
        if (!buffer || buffer->size() == 0) {
            HXLOG_ERROR("read message is failed package size is zero");
            return true;
        }
        uint16_t id = 0;
        bool isControl = false;
        // getID yields a packet only for tunnel data; otherwise the buffer is tried as a ping echo
        // and then as a close request. The control flag is not used.
        if (BufferPtr packet = udpTunnelUtils::getID(buffer, id, isControl)) {
            // Incoming tagged data also refreshes the traffic stamp, as sends do.
            updateActiveTime();
            if (auto tunnel = m_tunnel.lock()) {
                if (auto client = tunnel->getClientViaSessionID(m_connectId, m_serverIp, id))
                    client->deliver(std::move(packet));
                else
                    HXLOG_DEBUG("invalid tunnel id(%s %d) : %d", m_serverIp.c_str(), m_serverPort, id);
            }
            return true;
        }
        uint32_t sendTime = 0;
        if (udpTunnelUtils::parsePingEcho(buffer, sendTime)) {
            onPingEcho(sendTime);
        } else if (udpTunnelUtils::isCloseRequest(buffer)) {
            HXLOG_DEBUG("UdpTunnel::readMessageCallBack  server let me close this tunnel ");
            setShutdown();
            // Empties the buffer after the close request is handled.
            buffer->set_size(0);
        } else {
            HXLOG_DEBUG("UdpTunnel::readMessageCallBack  invalid packet  ");
        }
    } catch (const std::exception& e) {
        HXLOG_ERROR("UdpTunnelConnection unknow error:%s", e.what());
    }
    return true;
}

// True means the connection is still usable. On would_block, try_again or no_buffer_space the
// datagram is lost but the connection is kept. Any other error shuts it down and asks the tunnel
// to close it.
bool UdpTunnelConnection::sendOnSocket(const BufferPtr& buffer, const char* what) {
    if (!m_socket || !buffer) return false;
    boost::system::error_code ec;
    const size_t sent = m_socket->send(boost::asio::buffer(buffer->c_data(), buffer->size()), 0, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
        ec == boost::asio::error::no_buffer_space) {
        HXLOG_ERROR("UdpTunnelConnection send packet error %s:%d !!", m_randomId.c_str(), m_serialId);
        return true;
    }
    if (ec) {
        HXLOG_ERROR("%s %s:%d %s", what, m_randomId.c_str(), m_serialId, ec.message().c_str());
        reportFailure();
        return false;
    }
    if (sent < 1)
        HXLOG_ERROR("UdpTunnelConnection send packet error %s:%d !!", m_randomId.c_str(), m_serialId);
    return true;
}

bool UdpTunnelConnection::sendMsg(const BufferPtr& buffer) {
    if (!m_socket) return false;
    // The traffic stamp is taken before the send, so it moves even when the send then fails.
    updateActiveTime();
    return sendOnSocket(buffer, "UdpTunnelConnection::sendMsg send packet error");
}

bool UdpTunnelConnection::sendRawUdpMsg(const BufferPtr& buffer) {
    if (!m_socket) return false;
    return sendOnSocket(buffer, "UdpTunnelConnection::sendRawUdpMsg:");
}

std::string UdpTunnelConnection::toString() const {
    return std::string(typeName(getType())) + " id : [" + std::to_string(m_serialId) + "] " + m_localIp +
           ":" + std::to_string(m_localPort) + " <====> " + m_serverIp + ":" + std::to_string(m_serverPort) +
           " " + " bind client : " + std::to_string(m_clients.load());
}

void UdpTunnelConnection::sendPing(bool force) {
    // The timer's unforced pings go out only while established; updateRecvTime forces one while
    // shut down.
    if (m_state.load() != kEstablished && !force) return;
    const uint32_t now = udpTunnelUtils::nowMs();
    // After 20 pings since the last counter reset, pings are spaced at least 5001 ms apart.
    // Example: with 20 sent and the last at 1000 ms, a tick at 4000 ms (3000 < 5001) is skipped.
    // Unsigned subtraction keeps this right across clock wrap.
    if (m_sent >= kPingBackOffAfter && static_cast<uint32_t>(now - m_lastPing) < kSlowPingIntervalMs) return;
    if (BufferPtr ping = udpTunnelUtils::buildPingPacket()) sendRawUdpMsg(ping);
    // Counted even when building the ping fails.
    ++m_sent;
    // Each ping adds 2 to the reported RTT until an echo replaces it with a sample, so a silent
    // relay's RTT keeps growing.
    m_rtt += 2;
    m_lastPing = now;
}

void UdpTunnelConnection::setShutdown() {
    setState(kShutdown);
}

void UdpTunnelConnection::updateRecvTime() {
    const uint8_t state = m_state.load();
    // Values above kShutdown mean closed, and closed connections ignore receipts.
    if (state > kShutdown) return;
    m_lastRecv = udpTunnelUtils::nowMs();
    if (state == kShutdown) sendPing(true);
}

void UdpTunnelConnection::close() {
    // Set first, so a datagram arriving during teardown makes readMessageCallBack stop the read
    // loop.
    setState(kClosed);
    try {
        if (m_pingTimer) {
            // Marked stopped as well as cancelled, then released to free the connection the
            // timer's lambda holds.
            m_pingTimer->setStopped(true);
            m_pingTimer->cancel();
            m_pingTimer.reset();
        }
        if (m_socket) {
            boost::system::error_code ec;
            m_socket->close(ec);
            m_socket.reset();
        }
    } catch (const std::exception& e) {
        HXLOG_DEBUG("UdpTunnelConnection::close %s  error occurs  %s ", toString().c_str(), e.what());
    }
}

bool UdpTunnelConnection::sendConnectMsg() {
    // Allows kMaxConnectAttempts sends (3). The 4th and later calls return false without sending.
    // The counter advances even then, until setConnectAttempts resets it.
    if (m_connectAttempts++ >= kMaxConnectAttempts) return false;
    // Sent raw, so a connect message does not move the traffic stamp.
    sendRawUdpMsg(udpTunnelUtils::buildControlPacket(m_option.serialize()));
    return true;
}

uint32_t UdpTunnelConnection::getLifeTime() const {
    // Unsigned millisecond difference, which stays correct across one clock wrap.
    return udpTunnelUtils::nowMs() - m_created;
}

void UdpTunnelConnection::printContent(const std::string& text) {
    HXLOG_INFO("content: %s", text.c_str());
}

bool UdpTunnelConnection::checkZombie() {
    // Silence counts from the last updateRecvTime, or from construction if none was made.
    const uint32_t silent = get_connection_last();
    // More than 30000 ms without a receipt makes any connection a zombie, established or not.
    if (silent > kZombieSilenceMs) {
        HXLOG_DEBUG("found a conn is zombie id:[%d], get_connection_last:%d", m_serialId, silent);
        return true;
    }
    // A connection that has sent 20 or more pings without becoming established is also a zombie.
    if (m_state.load() != kEstablished && m_sent >= kPingBackOffAfter) {
        HXLOG_DEBUG("found a conn is zombie id:[%d], m_sent:%d, get_connection_last:%d", m_serialId, m_sent,
                    silent);
        return true;
    }
    return false;
}

void UdpTunnelConnection::reportFailure() {
    setShutdown();
    // Reaches the tunnel through the singleton, not the stored weak pointer. The connection is
    // identified by its serial.
    if (auto tunnel = UdpTunnel::getInstance()) tunnel->closeConnection(m_connectId, m_serverIp, m_serialId);
}

void UdpTunnelConnection::resetPingCounters() {
    m_sent = 0;
    m_echoes = 0;
}

uint32_t UdpTunnelConnection::get_connection_last() const {
    return udpTunnelUtils::nowMs() - m_lastRecv;
}

void UdpTunnelConnection::onPingEcho(uint32_t sendTime) {
    ++m_echoes;
    const uint32_t now = udpTunnelUtils::nowMs();
    // A send time that is not before now (clock wrap or a bad echo) counts as 999 ms.
    const uint32_t sample = now > sendTime ? now - sendTime : 999;
    m_rtt = sample;
    // A ring of 10 samples: once it is full, the oldest is subtracted from the sum before its slot
    // is overwritten.
    if (m_windowCount == kRttWindow) {
        m_rttSum -= m_window[m_windowNext];
    } else {
        ++m_windowCount;
    }
    m_window[m_windowNext] = sample;
    m_windowNext = (m_windowNext + 1) % kRttWindow;
    m_rttSum += sample;
    // The average is published only once 10 samples exist; until then it stays kUnmeasured.
    // Example: samples 10, 20 … 100 give a sum of 550 and an average of 55.
    if (m_windowCount == kRttWindow) m_avgRtt = m_rttSum < kRttWindow ? 0 : m_rttSum / kRttWindow;
}

void UdpTunnelConnection::updateActiveTime() {
    m_lastTraffic = udpTunnelUtils::nowMs();
}

}  // namespace hxproxy
