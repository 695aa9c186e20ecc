// The relay's side of the engine's KCP tunnel, on its own UDP ports and on
// the data ports, where the engine sends it (sharing the flow table). A plain
// type-7 connect request whose option turns the KCP tunnel on (with the
// conversation id) is answered with a DataAck (success, or a refusal when
// told to) as a plain datagram, and opens an extended-KCP conversation for
// that sender, tuned as the engine's client. Datagrams of 24 bytes or more
// are its KCP segments; 7-byte pings come back unchanged. Each KCP message
// is a tunnel packet with its stream id: a control packet (0x89) with a
// link's connect frame is answered on the same stream, multi-link datagrams
// go to the multi-link flows, anything else is echoed on its stream.
// Commands refuse connects or send SEC_CLOSE to the conversations. For
// comparison it also serves a plain-KCP echo: each sender's conversation
// (named by its first segment) gets every message back.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "tests/peers/relay/relayConfig.h"
#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"
#include "tests/peers/relay/relayUdpTunnel.h"

namespace hxrelay {

class RelayKcpTunnel {
public:
    static constexpr size_t kMaxConversations = 256;
    static constexpr size_t kMinSegment = 24;

    RelayKcpTunnel(boost::asio::io_context& io, RelayShared& shared);
    ~RelayKcpTunnel();

    // Binds one KCP tunnel port (throws on failure); returns the bound port.
    uint16_t listen(const ListenAddress& address);
    // A plain-KCP echo port (throws on failure); returns the bound port.
    uint16_t listenPlainEcho(const ListenAddress& address);
    // On the data ports: connect requests that turn the KCP tunnel on come
    // here, the rest of the type-7 prefix to whoever held it before.
    void registerRoutes(RelayStreamDispatcher& dispatcher);
    // A data port's datagram that is a segment of a conversation its sender
    // opened there (its first four bytes name it); false leaves it to the
    // prefix routes.
    bool claimSegment(std::span<const uint8_t> datagram, const DatagramOrigin& origin);
    // Users' connect frames and multi-link datagrams go to these handlers.
    void setMultiLinkCarrier(RelayUdpTunnel::MultiLinkCarrier carrier) { m_carrier = std::move(carrier); }
    // "kcp-tunnel-refuse" {on}, "kcp-tunnel-close" {peer?}.
    nlohmann::json command(const nlohmann::json& command);
    void stop();

private:
    struct Port;
    struct Conversation;
    struct PlainEcho;

    std::shared_ptr<Port> bind(const ListenAddress& address, const std::string& kind);
    void receive(const std::shared_ptr<Port>& port);
    void onPlainEcho(const std::shared_ptr<Port>& port, std::span<const uint8_t> datagram,
                     const boost::asio::ip::udp::endpoint& sender);
    void onDatagram(const std::shared_ptr<Port>& port, std::span<const uint8_t> datagram,
                    const boost::asio::ip::udp::endpoint& sender);
    std::shared_ptr<Conversation> conversationOf(const DatagramOrigin& origin,
                                                 std::span<const uint8_t> datagram) const;
    void onConnect(std::span<const uint8_t> datagram, const DatagramReply& reply, const DatagramOrigin& origin);
    void onSegment(const std::shared_ptr<Conversation>& conversation, std::span<const uint8_t> datagram);
    void onMessage(const std::shared_ptr<Conversation>& conversation, std::span<const uint8_t> message);
    void sendOnStream(const std::shared_ptr<Conversation>& conversation, uint16_t id,
                      std::span<const uint8_t> packet);
    void tick();
    void malformed(const std::string& listener, const std::string& peer, const std::string& reason);

    boost::asio::io_context& m_io;
    RelayShared& m_shared;
    RelayUdpTunnel::MultiLinkCarrier m_carrier;
    DatagramHandler m_dataPortConnect;  // the type-7 route this one went in front of
    bool m_refuse = false;
    bool m_stopped = false;
    std::vector<std::shared_ptr<Port>> m_ports;
    std::map<std::string, std::shared_ptr<Conversation>> m_conversations;  // by "listener|peer"
    std::map<std::string, std::shared_ptr<PlainEcho>> m_plainEchoes;       // by "listener|peer"
    boost::asio::steady_timer m_timer;
    bool m_ticking = false;
    std::vector<char> m_message = std::vector<char>(65536);
};

}  // namespace hxrelay
