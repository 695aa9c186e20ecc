// The relay's side of the engine's UDP tunnel service on its data ports: a
// raw type-7 connect request is answered with a DataAck hop frame (success,
// or a refusal when told to), 7-byte pings come back unchanged, and tunnel
// packets are told apart by their 16-bit id in every header form. A control
// packet (0x89) carrying a user's connect frame gets a DataAck under the same
// id; a multi-link datagram has its id (the two bytes after the address)
// stripped, goes to its destination, and the answers come back as
// multi-link datagrams with the id put back. Other tunnel packets are echoed
// unchanged. Commands refuse connects, ask links to close (SEC_CLOSE) or
// make the relay fall silent.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"

namespace hxrelay {

// Where the tunnel id sits in a packet, read from its flag bytes; nullopt
// when the packet carries none.
struct UdpTunnelIdPlace {
    size_t offset = 0;
    bool control = false;
    bool shortForm = false;
};
std::optional<UdpTunnelIdPlace> findUdpTunnelId(std::span<const uint8_t> packet);

class RelayUdpTunnel {
public:
    static constexpr size_t kMaxLinks = 1024;
    static constexpr size_t kMaxFlows = 1024;

    // Whoever serves multi-link flows takes the users' connect frames and
    // multi-link datagrams over, instead of the tunnel's own echo paths.
    struct MultiLinkCarrier {
        // A user's connect frame (hop frame as received) under `id`; `send`
        // puts a frame back to the user under that id.
        std::function<void(uint16_t id, std::span<const uint8_t> hopFrame, const DatagramReply& send,
                           const DatagramOrigin& origin)>
            connect;
        // A multi-link datagram with its id taken out; false leaves it to
        // the tunnel (no multi-link flow knows the id).
        std::function<bool(uint16_t id, std::span<const uint8_t> datagram, const DatagramReply& send,
                           const DatagramOrigin& origin)>
            data;
    };
    void setMultiLinkCarrier(MultiLinkCarrier carrier) { m_carrier = std::move(carrier); }

    RelayUdpTunnel(boost::asio::io_context& io, RelayShared& shared);
    ~RelayUdpTunnel();

    void registerRoutes(RelayStreamDispatcher& dispatcher);
    // "udp-tunnel-refuse" {on}, "udp-tunnel-close" {peer?}, "udp-tunnel-silent" {on}.
    nlohmann::json command(const nlohmann::json& command);
    void stop();

private:
    struct Link;
    struct Flow;
    struct Destination;

    void onConnect(std::span<const uint8_t> datagram, const DatagramReply& reply,
                   const DatagramOrigin& origin);
    void onPing(std::span<const uint8_t> datagram, const DatagramReply& reply, const DatagramOrigin& origin);
    void onTunnelPacket(std::span<const uint8_t> datagram, const DatagramReply& reply,
                        const DatagramOrigin& origin);
    void onUserConnect(uint16_t id, std::span<const uint8_t> frame, const DatagramReply& reply,
                       const DatagramOrigin& origin);
    void onMultiLink(uint16_t id, std::span<const uint8_t> datagram, size_t idOffset,
                     const DatagramReply& reply, const DatagramOrigin& origin);
    void receive(const std::shared_ptr<Flow>& flow, const std::shared_ptr<Destination>& destination);
    void malformed(const DatagramOrigin& origin, const std::string& reason);
    std::shared_ptr<Link> acceptedLink(const DatagramOrigin& origin);

    boost::asio::io_context& m_io;
    RelayShared& m_shared;
    bool m_refuse = false;
    bool m_silent = false;
    MultiLinkCarrier m_carrier;
    std::map<std::string, std::shared_ptr<Link>> m_links;                       // by "address:port"
    std::map<std::pair<std::string, uint16_t>, std::shared_ptr<Flow>> m_flows;  // by (peer address, id)
};

// The hop frame of a DataAck with that code, type 7 and scrambled.
std::vector<uint8_t> udpTunnelDataAck(int code);

}  // namespace hxrelay
