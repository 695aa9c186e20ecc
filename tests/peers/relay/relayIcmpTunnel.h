// The relay's side of ICMP echo flows on the plain UDP data channel. They
// share the data port with UDP flows: this carrier routes in front of the
// UDP data port, takes the session headers that end in option 6 and every
// datagram of its own flows, and passes the rest on. An echo request (a bare
// ICMP message, or an IPv4 packet carrying one) leaves the relay's namespace
// through one raw ICMP socket; its reply is matched by source, identifier and
// sequence, framed with a data header naming the destination the client
// asked for, and fragmented at the flow's MTU. Other ICMP types are dropped
// and logged; the close signal ends the flow.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/icmp.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"
#include "tests/peers/relay/relayTunnelFraming.h"

namespace hxrelay {

class RelayUdpDataPort;

class RelayIcmpTunnel {
public:
    static constexpr size_t kMaxFlows = 1024;
    static constexpr size_t kMaxPendingEchoes = 4096;
    static constexpr size_t kMaxDestinations = 64;  // remembered per flow

    // `udp` gets every datagram that is not this carrier's.
    RelayIcmpTunnel(boost::asio::io_context& io, RelayShared& shared, RelayUdpDataPort& udp);
    ~RelayIcmpTunnel();
    RelayIcmpTunnel(const RelayIcmpTunnel&) = delete;
    RelayIcmpTunnel& operator=(const RelayIcmpTunnel&) = delete;

    // The data channel's routes (session header, close signal, data
    // headers), in place of the UDP data port's own.
    void registerRoutes(RelayStreamDispatcher& dispatcher);
    void stop();
    // "icmp-session-stop" {end_point_type?, destination? "a.b.c.d:port"}:
    // answers the flows (of that type, that sent echoes to that
    // destination) with the session-stop status and ends them.
    nlohmann::json stopSessions(const nlohmann::json& command);

    size_t flowCount() const { return m_flows.size(); }
    size_t pendingEchoes() const { return m_pending.size(); }

private:
    struct Flow;
    // Destination (IPv4, network order), identifier, sequence.
    using EchoKey = std::tuple<uint32_t, uint16_t, uint16_t>;
    struct Pending {
        std::weak_ptr<Flow> flow;
        TunnelAddress to;
        uint64_t serial = 0;
    };

    void onSessionHeader(std::span<const uint8_t> datagram, const DatagramReply& reply,
                         const DatagramOrigin& origin);
    void acceptFlow(const TunnelSessionHeader& header, std::span<const uint8_t> datagram,
                    const DatagramReply& reply, const DatagramOrigin& origin);
    void onData(std::span<const uint8_t> datagram, const DatagramReply& reply, const DatagramOrigin& origin);
    void onClose(std::span<const uint8_t> datagram, const DatagramOrigin& origin);
    void onPayload(const std::shared_ptr<Flow>& flow, const TunnelAddress& to,
                   std::span<const uint8_t> payload);
    void sendEcho(const std::shared_ptr<Flow>& flow, const TunnelAddress& to,
                  std::span<const uint8_t> message);
    bool openRawSocket(const std::shared_ptr<Flow>& flow);
    void receiveReplies();
    void onIcmpPacket(std::span<const uint8_t> packet);
    void remember(const EchoKey& key, Pending pending);
    void malformed(const std::string& peer, const std::string& listener, const std::string& reason);
    void drop(const Flow& flow, const std::string& reason);
    void endFlow(const std::string& peer, const char* why);

    boost::asio::io_context& m_io;
    RelayShared& m_shared;
    RelayUdpDataPort& m_udp;
    std::map<std::string, std::shared_ptr<Flow>> m_flows;  // by client "address:port"
    uint32_t m_nextSessionId = 0x1C000001;
    std::optional<boost::asio::ip::icmp::socket> m_raw;
    std::vector<uint8_t> m_rawBuffer = std::vector<uint8_t>(65536);
    std::map<EchoKey, Pending> m_pending;
    // Keys in the order they were sent, to forget the oldest when full.
    std::deque<std::pair<EchoKey, uint64_t>> m_pendingOrder;
    uint64_t m_nextSerial = 1;
};

}  // namespace hxrelay
