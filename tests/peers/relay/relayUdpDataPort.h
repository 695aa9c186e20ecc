// The relay's side of the plain UDP data channel: a flow per client socket,
// announced by a session header with a token this relay knows (else status
// 3), data headers checked, fragments put together, option 17 unmasked, and
// each destination reached from the relay's own namespace. DNS to 127.0.0.1
// (or ::1) port 53 and to the masquerade port (tag prefix stripped) goes to
// the relay's resolver; other loopback ports to its local services. Replies
// are framed, masked and fragmented at the flow's option 7; the close
// signal ends the flow. A flow with option 11 carries the same datagrams as
// messages of a KCP conversation (relayUdpDataKcp.h) after the raw reply.
// Data for a flow this relay does not hold (it restarted, or ended the
// flow) is answered with status 3, at most once a second per client socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/relay/relayAnswerLimit.h"
#include "tests/peers/relay/relayLocalServices.h"
#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"
#include "tests/peers/relay/relayTunnelFraming.h"

namespace hxrelay {

class RelayUdpDataPort {
public:
    static constexpr size_t kMaxFlows = 1024;
    static constexpr size_t kMaxDestinations = 64;
    static constexpr auto kRefusalInterval = RelayAnswerLimit::kInterval;

    RelayUdpDataPort(boost::asio::io_context& io, RelayShared& shared, const RelayLocalServices& services);
    ~RelayUdpDataPort();

    // Session header, close signal and the eight data-header prefixes.
    void registerRoutes(RelayStreamDispatcher& dispatcher);
    void onSessionHeader(std::span<const uint8_t> datagram, const DatagramReply& reply,
                         const DatagramOrigin& origin);
    void onData(std::span<const uint8_t> datagram, const DatagramReply& reply, const DatagramOrigin& origin);
    void onClose(std::span<const uint8_t> datagram, const DatagramOrigin& origin);
    // A KCP segment of a flow that asked for the KCP form (its first four
    // bytes name the conversation, which no prefix knows); false leaves the
    // datagram to the prefix routes.
    bool claimKcpSegment(std::span<const uint8_t> datagram, const DatagramOrigin& origin);
    void stop();
    // "udp-session-stop" {end_point_type?}: answers the flows (those of
    // that end-point type when given) with the session-stop status and ends
    // them.
    nlohmann::json stopSessions(const nlohmann::json& command);

    size_t flowCount() const { return m_flows.size(); }

private:
    struct Flow;
    struct Destination;

    void malformed(const DatagramOrigin& origin, const std::string& reason);
    void deliver(const std::shared_ptr<Flow>& flow, const TunnelAddress& to,
                 std::span<const uint8_t> payload);
    void forward(const std::shared_ptr<Flow>& flow, const TunnelAddress& to, const TunnelAddress& replyFrom,
                 const boost::asio::ip::udp::endpoint& target, std::span<const uint8_t> payload);
    void receive(const std::shared_ptr<Flow>& flow, const std::shared_ptr<Destination>& destination);
    void replyToClient(Flow& flow, const TunnelAddress& from, std::span<const uint8_t> payload);
    void endFlow(const std::string& peer, const char* why);
    // Data from a socket without a flow: status 3 unless it had one within
    // the last kRefusalInterval.
    void refuseData(const DatagramReply& reply, const DatagramOrigin& origin);
    void openKcp(Flow& flow);

    boost::asio::io_context& m_io;
    RelayShared& m_shared;
    const RelayLocalServices& m_services;
    std::map<std::string, std::shared_ptr<Flow>> m_flows;  // by client "address:port"
    RelayAnswerLimit m_refusals;                           // by client "address:port"
    uint32_t m_nextSessionId = 0x51000001;
};

}  // namespace hxrelay
