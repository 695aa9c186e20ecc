// One connected UDP socket to a relay's tunnel port: asks the relay for the
// tunnel, carries tunnel packets both ways, pings every 200 ms to measure the
// round-trip time and tells its owner when the relay has gone silent. Runs
// only on the event loop of its socket; the KCP subclass overrides the
// virtual operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "engine/common/buffer.h"
#include "engine/udptunnel/pbOptionInfo.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class UdpTunnel;

// The base connection is plain UDP (type 0); subclasses override the virtual operations.
class UdpTunnelConnection : public std::enable_shared_from_this<UdpTunnelConnection> {
public:
    using Socket = boost::asio::ip::udp::socket;

    // updateRecvTime treats any value above kShutdown as closed and ignores it.
    enum State : uint8_t { kNegotiating = 0, kEstablished = 1, kShutdown = 2, kClosed = 3 };

    // The starting value of both the RTT and the average RTT, until echoes replace them.
    static constexpr uint32_t kUnmeasured = 99999;
    // Number of echo samples in the rolling average.
    static constexpr size_t kRttWindow = 10;
    static constexpr int kMaxConnectAttempts = 3;
    // Pings sent since the last reset. Past this count, sendPing slows down, and checkZombie gives
    // up on a connection that is not established.
    static constexpr int kPingBackOffAfter = 20;
    // Minimum gap between pings once the back-off count is reached.
    static constexpr uint32_t kSlowPingIntervalMs = 5001;
    // Receive silence beyond this makes checkZombie report a zombie.
    static constexpr uint32_t kZombieSilenceMs = 30000;
    // Requested as the socket's send buffer size; a refusal is only logged.
    static constexpr int kSendBufferBytes = 200000;

    UdpTunnelConnection();
    virtual ~UdpTunnelConnection();
    UdpTunnelConnection(const UdpTunnelConnection&) = delete;
    UdpTunnelConnection& operator=(const UdpTunnelConnection&) = delete;

    // `socket` is already created on `io` and connected to the relay.
    virtual bool init(uint32_t conv, uint16_t mtu, const std::string& connectId, const PbOptionInfo& option,
                      const std::string& serverIp, uint32_t serverPort, std::shared_ptr<Socket> socket,
                      std::weak_ptr<boost::asio::io_context> io);
    virtual void stop();
    // One received datagram; false tells the read loop to stop.
    virtual bool readMessageCallBack(BufferPtr buffer);
    // False only without a socket or after a hard send error.
    virtual bool sendMsg(const BufferPtr& buffer);
    virtual uint32_t getId() const { return m_serialId; }
    virtual uint32_t getType() const { return 0; }
    virtual std::string toString() const;
    virtual void sendPing(bool force);
    virtual void setShutdown();
    virtual void updateRecvTime();
    virtual void close();
    virtual bool sendConnectMsg();
    virtual uint32_t getLifeTime() const;
    virtual void printContent(const std::string& text);
    virtual bool checkZombie();
    virtual bool isEstablished() const { return m_state.load() == kEstablished; }
    virtual void reportFailure();
    virtual uint32_t getRtt() const { return m_rtt; }
    // Pings counted since the last reset minus echoes. Pings skipped by back-off are not counted.
    virtual uint32_t getLostPings() const { return static_cast<uint32_t>(m_sent) - m_echoes; }
    virtual void resetPingCounters();
    virtual uint32_t get_connection_last() const;
    virtual uint32_t getAvgRtt() const { return m_avgRtt; }
    // The base class ignores MTU tuning.
    virtual void tunningMtu(uint16_t /*mtu*/) {}
    virtual void onPingEcho(uint32_t sendTime);
    virtual void updateActiveTime();
    // Time of the last data send or tagged receipt, not of pings.
    virtual uint64_t getActiveTime() const { return m_lastTraffic; }

    // A datagram as it is, without the traffic stamp (pings, connect messages).
    bool sendRawUdpMsg(const BufferPtr& buffer);

    // Atomic, since clients decrement it from their own threads when they free their id.
    void incClient() { ++m_clients; }
    void decClient() { --m_clients; }
    uint64_t getClientCount() const { return m_clients.load(); }

    uint8_t getState() const { return m_state.load(); }
    // Resets the budget that sendConnectMsg checks against kMaxConnectAttempts.
    void setConnectAttempts(int attempts) { m_connectAttempts = attempts; }
    int getPingsSent() const { return m_sent; }
    const std::string& getServerIp() const { return m_serverIp; }
    uint16_t getServerPort() const { return m_serverPort; }
    const std::string& getLocalIp() const { return m_localIp; }
    uint16_t getLocalPort() const { return m_localPort; }
    const std::string& getConnectId() const { return m_connectId; }
    const std::string& getRandomId() const { return m_randomId; }
    uint16_t getMtu() const { return m_mtu; }
    void setMtu(uint16_t mtu) { m_mtu = mtu; }
    const std::shared_ptr<Socket>& getSocket() const { return m_socket; }

    static const char* typeName(uint32_t type);

protected:
    void setState(State state) { m_state.exchange(state); }
    bool sendOnSocket(const BufferPtr& buffer, const char* what);

    std::atomic<uint8_t> m_state{kNegotiating};
    std::string m_serverIp;
    uint16_t m_serverPort = 0;
    int m_connectAttempts = 0;
    // Weak, so a connection does not keep the tunnel alive.
    std::weak_ptr<UdpTunnel> m_tunnel;
    std::weak_ptr<boost::asio::io_context> m_io;
    PbOptionInfo m_option;
    std::shared_ptr<AsioTimer> m_pingTimer;
    // The latest echo sample, plus 2 for each ping sent since.
    uint32_t m_rtt = kUnmeasured;
    // Moved only by updateRecvTime; checkZombie measures silence from here.
    uint32_t m_lastRecv = 0;
    uint32_t m_created = 0;
    uint32_t m_lastPing = 0;
    std::string m_randomId;
    int m_sent = 0;
    std::string m_connectId;
    uint32_t m_echoes = 0;
    uint16_t m_mtu = 0;
    // Serial from the process-wide counter, also returned by getId.
    uint32_t m_serialId = 0;
    std::atomic<uint64_t> m_clients{0};
    std::string m_localIp;
    uint16_t m_localPort = 0;
    // Ring buffer: m_windowNext is the slot to write next, and m_rttSum is the sum of the filled
    // slots.
    uint32_t m_window[kRttWindow] = {};
    size_t m_windowCount = 0;
    size_t m_windowNext = 0;
    uint32_t m_rttSum = 0;
    uint32_t m_avgRtt = kUnmeasured;
    uint64_t m_lastTraffic = 0;
    std::shared_ptr<Socket> m_socket;
};

}  // namespace hxproxy
