// The relay's side of multi-link flows, on the UDP data ports and on TLS and
// TCP streams. A link announces its flow with a connect frame (a hop frame
// of type 1, or 7 scrambled, carrying the DataOption) and is answered with a
// DataAck (success; a refusal, SEC_CLOSE or silence on command); data may
// follow the connect frame in the same datagram. Links whose option names
// the same connect id and flow_seq form one flow, whatever entry address
// they came through. Its datagrams are de-duplicated by sequence, their
// fragments put together, unmasked with the session tag after a type-7
// connect, and sent to their destination (127.0.0.1 goes to the relay's own
// services where it has one; an ICMP flow's echo requests leave through a
// ping socket). Each reply is framed once with the relay's own sequence and
// sent on every link of the flow; streams carry 2-byte records. Data of a
// link the relay does not hold (it restarted, or closed the link) on a data
// port, a stream or a KCP tunnel stream is answered with SEC_CLOSE, at most
// once a second per peer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tests/peers/relay/relayAnswerLimit.h"
#include "tests/peers/relay/relayLocalServices.h"
#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"
#include "tests/peers/relay/relayUdpTunnel.h"

namespace hxrelay {

class RelayMultiLink {
public:
    static constexpr size_t kMaxFlows = 1024;
    static constexpr size_t kMaxLinks = 1024;
    static constexpr size_t kMaxLinksPerFlow = 16;
    static constexpr size_t kMaxDestinations = 64;
    static constexpr size_t kReplayWindow = 512;
    static constexpr size_t kDefaultMtu = 1400;

    RelayMultiLink(boost::asio::io_context& io, RelayShared& shared, const RelayLocalServices& services);
    ~RelayMultiLink();

    // Connect frames and multi-link datagrams on the data ports, hop frames
    // on streams. A type-7 connect whose option turns the UDP or KCP tunnel
    // on still goes to the route registered for it before.
    void registerRoutes(RelayStreamDispatcher& dispatcher);
    // Links that ride the UDP tunnel service (udp_tunnel_on) join their flows
    // here too: their connect frames and datagrams come through `tunnel`.
    void carryOver(RelayUdpTunnel& tunnel);
    // The same for another tunnel (the KCP tunnel's streams).
    RelayUdpTunnel::MultiLinkCarrier tunnelCarrier();
    // "multi-link-refuse" {on}, "multi-link-silent" {on},
    // "multi-link-close" {listener?, transport?}: SEC_CLOSE to matching links,
    // "multi-link-stats": the flows' counters.
    nlohmann::json command(const nlohmann::json& command);
    void stop();

    struct Link;
    struct Flow;
    struct Destination;
    class LinkStream;

    // For stream links (and tests): a connect frame's option, then data.
    // Returns the link, or null when refused or ignored.
    std::shared_ptr<Link> connect(std::span<const uint8_t> optionBytes, uint8_t type,
                                  std::function<void(std::vector<uint8_t>)> sendFrame,
                                  const std::string& transport, const DatagramOrigin& origin);
    // One multi-link datagram of a link. False when it is malformed.
    bool onData(const std::shared_ptr<Link>& link, std::span<const uint8_t> frame, std::string& reason);
    void removeLink(const std::shared_ptr<Link>& link);

private:
    void onDatagram(std::span<const uint8_t> datagram, const DatagramReply& reply,
                    const DatagramOrigin& origin, const DatagramHandler* fallback);
    void deliver(const std::shared_ptr<Flow>& flow, const boost::asio::ip::udp::endpoint& to,
                 std::span<const uint8_t> payload);
    void receive(const std::shared_ptr<Flow>& flow, const std::shared_ptr<Destination>& destination);
    void replyToFlow(Flow& flow, const boost::asio::ip::udp::endpoint& from,
                     std::span<const uint8_t> payload);
    void onTunnelConnect(uint16_t id, std::span<const uint8_t> hopFrame, const DatagramReply& send,
                         const DatagramOrigin& origin);
    bool onTunnelData(uint16_t id, std::span<const uint8_t> datagram, const DatagramReply& send,
                      const DatagramOrigin& origin);
    void malformed(const DatagramOrigin& origin, const std::string& reason);
    std::vector<uint8_t> ack(int code, bool stream) const;
    // SEC_CLOSE to a peer whose link the relay does not hold, unless that
    // peer had one within RelayAnswerLimit::kInterval.
    void closeUnknown(const std::string& peer, const DatagramOrigin& origin,
                      const std::function<void(std::vector<uint8_t>)>& send, bool stream);

    boost::asio::io_context& m_io;
    RelayShared& m_shared;
    const RelayLocalServices& m_services;
    DatagramHandler m_udpTunnelConnect;
    bool m_refuse = false;
    bool m_silent = false;
    std::map<std::pair<std::string, uint32_t>, std::shared_ptr<Flow>> m_flows;  // (connect id, flow_seq)
    std::map<std::string, std::shared_ptr<Link>> m_datagramLinks;               // "listener|peer"
    std::set<std::shared_ptr<Link>> m_streamLinks;
    std::map<std::string, std::shared_ptr<Link>> m_tunnelLinks;  // "host|id"
    RelayAnswerLimit m_closesSent;                               // by peer
};

}  // namespace hxrelay
