/*
 * Serves the relay's end of KCP tunnels. Datagrams arrive on its own bound ports through receive,
 * or from the data ports through the dispatcher route and claimSegment. A connect request opens an
 * extended-KCP conversation keyed by "listener|peer"; onSegment feeds that conversation's segments
 * to its proxy, and onMessage answers each message through a stream-bound callback that re-enters
 * KCP via sendOnStream. KCP's own output leaves as plain datagrams through the reply captured at
 * connect, while the plain-echo ports keep a separate table of plain-KCP state that sends every
 * message back. One 5 ms timer, started on demand and idle once both tables are empty, drives all
 * KCP clocks, and stop makes every later handler return.
 */
#include "tests/peers/relay/relayKcpTunnel.h"

#include <boost/asio/buffer.hpp>

#include <chrono>

#include "engine/kcp/ikcp.h"
#include "engine/kcp/ikcpProxy.h"
#include "engine/common/scramblePayload.h"
#include "proto/dataChannel.pb.h"

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::udp;
using nlohmann::json;
namespace ext = hxproxy::kcpext;
namespace plain = hxproxy::kcpplain;

namespace {

// Hop frame header: its bytes 4 and 5 hold the option's length as a big-endian 16-bit value, so a
// whole frame is 6 bytes plus that length.
constexpr size_t kHopHeader = 6;
// Length of a stream control packet's header; bytes 7 and 8 hold the stream id, and the link's
// connect frame follows.
constexpr size_t kControlHeader = 9;
// Bits of a packet's first byte. onMessage builds control answers from kLong, kControl and kId
// (together 0x89), and hands only long-form packets with kField4 set to the multi-link carrier.
constexpr uint8_t kId = 0x01, kControl = 0x08, kField4 = 0x40, kLong = 0x80;
// Interval at which tick drives every KCP clock.
constexpr auto kTick = std::chrono::milliseconds(5);
// MTU for plain echoes, and for connects whose option gives none in 128..1500.
constexpr uint32_t kDefaultMtu = 1400;

// Millisecond clock for KCP, truncated to 32 bits; it wraps after 2^32 ms, about 49.7 days.
uint32_t nowMs() {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

std::string endpointText(const udp::endpoint& e) {
    return e.address().to_string() + ":" + std::to_string(e.port());
}

// A segment names its conversation in its first four bytes, little-endian.
uint32_t conversationIdOf(std::span<const uint8_t> segment) {
    // Needs at least four bytes; every caller checks kMinSegment first.
    return uint32_t(segment[0]) | uint32_t(segment[1]) << 8 | uint32_t(segment[2]) << 16 |
           uint32_t(segment[3]) << 24;
}

}  // namespace

// One bound UDP socket. Only one receive is outstanding at a time and it fills buffer and sender,
// so both hold the current datagram only until receive re-arms.
struct RelayKcpTunnel::Port {
    explicit Port(asio::io_context& io) : socket(io) {}
    // Set by listenPlainEcho before the first receive; sends every datagram to onPlainEcho instead
    // of onDatagram.
    bool plainEcho = false;
    udp::socket socket;
    udp::endpoint sender;
    std::string name;
    std::array<uint8_t, 65536> buffer{};
};

// State of one extended-KCP conversation. The destructor releases the proxy, so dropping the last
// shared_ptr in m_conversations ends it; stream callbacks hold it only weakly.
struct RelayKcpTunnel::Conversation {
    ~Conversation() {
        if (proxy) ext::ikcp_release_proxy(proxy);
    }
    std::string listener;
    DatagramReply send;  // a plain datagram to the peer
    std::string name;    // "address:port"
    uint32_t conv = 0;
    ext::ikcp_proxy* proxy = nullptr;
    // Counters reported by kcp-tunnel-stats.
    uint64_t segments = 0, messages = 0, pings = 0, sent = 0;

    // KCP's output callback: user is the Conversation given to ikcp_create_proxy. Each outgoing
    // segment is copied and sent as one plain datagram, and the full length is reported as sent.
    static int output(const char* data, int len, uint32_t, void* user) {
        auto* self = static_cast<Conversation*>(user);
        self->send(std::vector<uint8_t>(data, data + len));
        return len;
    }
};

// Plain-KCP state for one echo peer; it keeps its Port alive so output can still reach the socket.
struct RelayKcpTunnel::PlainEcho {
    ~PlainEcho() {
        if (kcp) plain::ikcp_release(kcp);
    }
    std::shared_ptr<Port> port;
    udp::endpoint peer;
    plain::ikcpcb* kcp = nullptr;

    // Sends straight to the peer on the echo socket; a send error is reported to KCP as -1.
    static int output(const char* data, int len, plain::ikcpcb*, void* user) {
        auto* self = static_cast<PlainEcho*>(user);
        boost::system::error_code ec;
        self->port->socket.send_to(asio::buffer(data, size_t(len)), self->peer, 0, ec);
        return ec ? -1 : len;
    }
};

RelayKcpTunnel::RelayKcpTunnel(asio::io_context& io, RelayShared& shared)
    : m_io(io), m_shared(shared), m_timer(io) {}

// Stopping first closes the sockets and releases the conversations before the members go.
RelayKcpTunnel::~RelayKcpTunnel() {
    stop();
}

// The open, option and bind calls throw on failure. Port 0 binds an ephemeral port, which
// local_endpoint then reports. The name, such as "kcp <address>:<port>", is the listener in logs
// and in conversation keys.
std::shared_ptr<RelayKcpTunnel::Port> RelayKcpTunnel::bind(const ListenAddress& address,
                                                           const std::string& kind) {
    auto port = std::make_shared<Port>(m_io);
    udp::endpoint endpoint(asio::ip::make_address(address.address), address.port);
    port->socket.open(endpoint.protocol());
    port->socket.set_option(udp::socket::reuse_address(true));
    port->socket.bind(endpoint);
    port->name = kind + " " + endpointText(port->socket.local_endpoint());
    m_ports.push_back(port);
    return port;
}

uint16_t RelayKcpTunnel::listen(const ListenAddress& address) {
    auto port = bind(address, "kcp");
    receive(port);
    return port->socket.local_endpoint().port();
}

uint16_t RelayKcpTunnel::listenPlainEcho(const ListenAddress& address) {
    auto port = bind(address, "kcp-echo");
    port->plainEcho = true;
    receive(port);
    return port->socket.local_endpoint().port();
}

void RelayKcpTunnel::onPlainEcho(const std::shared_ptr<Port>& port, std::span<const uint8_t> datagram,
                                 const udp::endpoint& sender) {
    // Shorter than a KCP segment header, so there is no conversation id to read.
    if (datagram.size() < kMinSegment) {
        malformed(port->name, endpointText(sender),
                  "plain KCP segment of " + std::to_string(datagram.size()));
        return;
    }
    const uint32_t conv = conversationIdOf(datagram);
    const std::string key = port->name + "|" + endpointText(sender);
    // operator[] inserts an empty slot for a new sender; each failure path below erases it again
    // so no null entry remains.
    auto& echo = m_plainEchoes[key];
    // A new conversation id from the same sender replaces the old state outright.
    if (echo && echo->kcp->conv != conv) echo.reset();
    if (!echo) {
        // The size already counts the fresh slot. With 256 entries, a 257th sender gives 257 > 256
        // and is refused, so at most kMaxConversations are kept.
        if (m_plainEchoes.size() > kMaxConversations) {
            m_plainEchoes.erase(key);
            return;
        }
        auto fresh = std::make_shared<PlainEcho>();
        fresh->port = port;
        fresh->peer = sender;
        fresh->kcp = plain::ikcp_create(conv, fresh.get());
        if (!fresh->kcp) {
            m_plainEchoes.erase(key);
            return;
        }
        // As the engine's plain client.
        plain::ikcp_setoutput(fresh->kcp, &PlainEcho::output);
        plain::ikcp_setmtu(fresh->kcp, int(kDefaultMtu));
        plain::ikcp_nodelay(fresh->kcp, 1, 3, 1, 1);
        plain::ikcp_update(fresh->kcp, nowMs());
        echo = fresh;
        m_shared.log.write("kcp_echo_conversation", {{"peer", endpointText(sender)}, {"conv", conv}});
    }
    // Each message KCP has reassembled is sent straight back on the same conversation, then
    // flushed so the echo leaves without waiting for the timer.
    plain::ikcp_input(echo->kcp, reinterpret_cast<const char*>(datagram.data()), long(datagram.size()));
    for (;;) {
        const int n = plain::ikcp_recv(echo->kcp, m_message.data(), int(m_message.size()));
        if (n < 0) break;
        plain::ikcp_send(echo->kcp, m_message.data(), n);
    }
    plain::ikcp_flush(echo->kcp);
    if (!m_ticking) tick();
}

// Re-arms after every completion, including errors other than cancellation, so one failed receive
// does not silence the port; only cancellation, stop or a closed socket ends the loop.
void RelayKcpTunnel::receive(const std::shared_ptr<Port>& port) {
    port->socket.async_receive_from(
        asio::buffer(port->buffer), port->sender,
        [this, port](const boost::system::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || m_stopped || !port->socket.is_open()) return;
            const std::span<const uint8_t> datagram(port->buffer.data(), n);
            if (!ec && port->plainEcho)
                onPlainEcho(port, datagram, port->sender);
            else if (!ec)
                onDatagram(port, datagram, port->sender);
            receive(port);
        });
}

void RelayKcpTunnel::malformed(const std::string& listener, const std::string& peer,
                               const std::string& reason) {
    m_shared.log.write(
        "malformed",
        {{"transport", "kcp_tunnel"}, {"listener", listener}, {"peer", peer}, {"reason", reason}});
}

// A datagram belongs to a conversation only when its sender has one on that listener and its first
// four bytes equal that conversation's id; short datagrams never do.
std::shared_ptr<RelayKcpTunnel::Conversation> RelayKcpTunnel::conversationOf(
    const DatagramOrigin& origin, std::span<const uint8_t> datagram) const {
    if (datagram.size() < kMinSegment) return nullptr;
    const auto found = m_conversations.find(origin.listener + "|" + origin.peer);
    if (found == m_conversations.end() || conversationIdOf(datagram) != found->second->conv) return nullptr;
    return found->second;
}

void RelayKcpTunnel::onDatagram(const std::shared_ptr<Port>& port, std::span<const uint8_t> datagram,
                                const udp::endpoint& sender) {
    // The peer text is the sender's "address:port", matching the keys onConnect stores.
    const DatagramOrigin origin{port->name, endpointText(sender)};
    const std::string& peer = origin.peer;
    const auto found = m_conversations.find(port->name + "|" + peer);
    const std::shared_ptr<Conversation> conversation =
        found == m_conversations.end() ? nullptr : found->second;
    // A connect request may be as long as a segment; a segment names its
    // conversation in its first four bytes.
    const bool connect = datagram.size() >= 4 && datagram[0] == 0x00 && datagram[1] == 0xAE &&
                         datagram[2] == 0xDB && datagram[3] == 0x07;
    const auto ofConversation = conversationOf(origin, datagram);
    // A datagram with the connect prefix that is also a segment of the sender's conversation goes
    // to onSegment below, not onConnect. Connect replies leave through this port's socket, and
    // send errors are ignored.
    if (connect && !ofConversation) {
        onConnect(datagram,
                  [port, sender](std::vector<uint8_t> bytes) {
                      boost::system::error_code ec;
                      port->socket.send_to(asio::buffer(bytes), sender, 0, ec);
                  },
                  origin);
        return;
    }
    // Here the conversation is found by sender alone, without comparing the id.
    if (datagram.size() >= kMinSegment) {
        if (!conversation) {
            malformed(port->name, peer, "KCP segment without a conversation");
            return;
        }
        onSegment(conversation, datagram);
        return;
    }
    // Pings are echoed whether or not the sender has a conversation, and counted only when it has
    // one.
    if (datagram.size() == 7 && datagram[0] == 0x8C && datagram[1] == 0x80) {
        if (conversation) ++conversation->pings;
        boost::system::error_code ec;
        port->socket.send_to(asio::buffer(datagram.data(), datagram.size()), sender, 0, ec);
        return;
    }
    malformed(port->name, peer, "datagram of " + std::to_string(datagram.size()) + " bytes");
}

// Takes over the handler that held the connect prefix and keeps it in m_dataPortConnect, so
// connects without the KCP tunnel still reach it.
void RelayKcpTunnel::registerRoutes(RelayStreamDispatcher& dispatcher) {
    const std::vector<uint8_t> prefix = {0x00, 0xAE, 0xDB, 0x07};
    m_dataPortConnect = dispatcher.takeDatagramRoute(prefix);
    dispatcher.addDatagramRoute(
        "kcp_tunnel_connect", prefix,
        [this](std::span<const uint8_t> d, const DatagramReply& reply, const DatagramOrigin& origin) {
            // Only a whole hop frame whose option turns the KCP tunnel on
            // with a conversation is ours: the KCP connections draw one,
            // while a UDP tunnel's option may carry the flag alone.
            bool kcp = false;
            // Parses only whole frames: bytes 4 and 5 of 0x00 0x10 require exactly 22 bytes. Only
            // a copy is unscrambled, so the chosen handler still gets the datagram as received.
            if (d.size() >= kHopHeader && d.size() == kHopHeader + (size_t(d[4]) << 8 | d[5])) {
                std::vector<uint8_t> frame(d.begin(), d.end());
                hxproxy::scramblePayload(std::span<uint8_t>(frame));
                DataChannelProtocol::DataOption option;
                kcp = option.ParseFromArray(frame.data() + kHopHeader, int(frame.size() - kHopHeader)) &&
                      option.kcp_tunnel_on() && option.kcp_conv() != 0;
            }
            if (kcp)
                onConnect(d, reply, origin);
            else if (m_dataPortConnect)
                m_dataPortConnect(d, reply, origin);
            else
                malformed(origin.listener, origin.peer, "connect request without the KCP tunnel");
        });
}

// The data ports call this before their prefix routes; after stop it claims nothing.
bool RelayKcpTunnel::claimSegment(std::span<const uint8_t> datagram, const DatagramOrigin& origin) {
    if (m_stopped) return false;
    auto conversation = conversationOf(origin, datagram);
    if (!conversation) return false;
    onSegment(conversation, datagram);
    return true;
}

void RelayKcpTunnel::onConnect(std::span<const uint8_t> datagram, const DatagramReply& reply,
                               const DatagramOrigin& origin) {
    const std::string& peer = origin.peer;
    // Connect requests are short, but only the scrambled length field says how short.
    if (datagram.size() < kHopHeader) {
        malformed(origin.listener, peer, "connect request of " + std::to_string(datagram.size()) + " bytes");
        return;
    }
    // Unscrambles a copy. The header's length must cover exactly the rest of the datagram, and
    // that rest must parse as a DataOption.
    std::vector<uint8_t> frame(datagram.begin(), datagram.end());
    hxproxy::scramblePayload(std::span<uint8_t>(frame));
    const size_t length = size_t(frame[4]) << 8 | frame[5];
    DataChannelProtocol::DataOption option;
    if (frame.size() != kHopHeader + length ||
        !option.ParseFromArray(frame.data() + kHopHeader, int(frame.size() - kHopHeader))) {
        malformed(origin.listener, peer, "connect request without a DataOption");
        return;
    }
    // Unlike the data-port route, this path accepts a zero conversation id.
    if (!option.kcp_tunnel_on()) {
        malformed(origin.listener, peer, "connect request without the KCP tunnel");
        return;
    }
    const std::string key = origin.listener + "|" + peer;
    json fields = {{"peer", peer}, {"listener", origin.listener}, {"conv", option.kcp_conv()}};
    // A refusal answers with the deny status and opens no conversation.
    if (m_refuse) {
        fields["accepted"] = false;
        fields["reason"] = "refused";
        m_shared.log.write("kcp_tunnel_connect", fields);
        reply(udpTunnelDataAck(DataChannelProtocol::SEC_SERVER_DENY));
        return;
    }
    // Same slot rules as the plain echo. An existing conversation with the same id is kept and
    // acknowledged again, a different id replaces it, and the size check counts the fresh slot. A
    // full table gets no reply, and a failed proxy creation is neither logged nor answered.
    auto& conversation = m_conversations[key];
    if (conversation && conversation->conv != option.kcp_conv()) conversation.reset();
    if (!conversation) {
        if (m_conversations.size() > kMaxConversations) {
            m_conversations.erase(key);
            fields["accepted"] = false;
            fields["reason"] = "conversation table full";
            m_shared.log.write("kcp_tunnel_connect", fields);
            return;
        }
        auto fresh = std::make_shared<Conversation>();
        fresh->listener = origin.listener;
        // All KCP output for the conversation goes through the reply of this first connect.
        fresh->send = reply;
        fresh->name = peer;
        fresh->conv = option.kcp_conv();
        fresh->proxy = ext::ikcp_create_proxy(fresh->conv, fresh.get());
        if (!fresh->proxy) {
            m_conversations.erase(key);
            return;
        }
        // Tuned as the engine's client, so that both ends pace alike.
        const uint32_t mtu = option.mtu() >= 128 && option.mtu() <= 1500 ? option.mtu() : kDefaultMtu;
        ext::ikcp_wndsize_proxy(fresh->proxy, 512, 1024);
        ext::ikcp_setoutput_proxy(fresh->proxy, &Conversation::output);
        ext::ikcp_setmtu_proxy(fresh->proxy, int(mtu));
        ext::ikcp_nodelay_proxy(fresh->proxy, 1, 1, 2, 1);
        ext::ikcp_update_proxy(fresh->proxy, nowMs());
        conversation = fresh;
    }
    fields["accepted"] = true;
    fields["conversations"] = m_conversations.size();
    m_shared.log.write("kcp_tunnel_connect", fields);
    // The ack goes out as a plain datagram, not through KCP; then the timer starts if idle.
    reply(udpTunnelDataAck(DataChannelProtocol::SEC_SUCCESS));
    if (!m_ticking) tick();
}

void RelayKcpTunnel::onSegment(const std::shared_ptr<Conversation>& conversation,
                               std::span<const uint8_t> datagram) {
    ++conversation->segments;
    // A segment the engine refuses is logged, and nothing is read from the conversation.
    if (ext::ikcp_input_proxy(conversation->proxy, reinterpret_cast<const char*>(datagram.data()),
                              long(datagram.size())) < 0) {
        malformed(conversation->listener, conversation->name, "KCP segment the engine refused");
        return;
    }
    // Drains every complete message and skips empty ones. m_message is shared by all
    // conversations, so each message is handled before the next recv overwrites it.
    for (;;) {
        const int n = ext::ikcp_recv_proxy(conversation->proxy, m_message.data(), int(m_message.size()), 0);
        if (n < 0) break;
        if (n == 0) continue;
        ++conversation->messages;
        onMessage(conversation,
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m_message.data()), size_t(n)));
    }
}

void RelayKcpTunnel::onMessage(const std::shared_ptr<Conversation>& conversation,
                               std::span<const uint8_t> message) {
    // findUdpTunnelId gives the tunnel id's position; its two bytes at that offset are big-endian.
    const auto place = findUdpTunnelId(message);
    if (!place) {
        malformed(conversation->listener, conversation->name, "KCP message without a tunnel id");
        return;
    }
    const uint16_t id = uint16_t(message[place->offset] << 8 | message[place->offset + 1]);
    // The reply callback holds the conversation weakly, so replies after it is replaced, erased or
    // cleared by stop are dropped.
    std::weak_ptr<Conversation> weak = conversation;
    DatagramReply send = [this, weak, id](std::vector<uint8_t> packet) {
        if (auto c = weak.lock()) sendOnStream(c, id, packet);
    };
    // The multi-link flows key tunnel links by host: "kcp/" keeps these apart
    // from the UDP tunnel's links of the same host.
    const DatagramOrigin origin{conversation->listener, "kcp/" + conversation->name};
    // A control packet carries a link's connect frame after its 9-byte header. With no connect
    // handler, it is answered on the same stream with a 9-byte header (first byte 0x89, id in
    // bytes 7 and 8) followed by a success DataAck.
    if (place->control) {
        const auto frame = message.subspan(kControlHeader);
        m_shared.log.write("kcp_tunnel_user_connect", {{"peer", conversation->name}, {"id", id}});
        if (m_carrier.connect) {
            m_carrier.connect(id, frame, send, origin);
            return;
        }
        std::vector<uint8_t> answer(kControlHeader, 0);
        answer[0] = kLong | kControl | kId;
        answer[7] = uint8_t(id >> 8);
        answer[8] = uint8_t(id);
        const auto ack = udpTunnelDataAck(DataChannelProtocol::SEC_SUCCESS);
        answer.insert(answer.end(), ack.begin(), ack.end());
        send(std::move(answer));
        return;
    }
    // Long-form packets with kField4 go to the multi-link carrier with the id removed and the kId
    // bit cleared: with the id at offset 3, a 10-byte message becomes 3 + 5 = 8 bytes. If the
    // carrier is absent or declines, the packet is echoed unchanged below.
    if (!place->shortForm && (message[0] & kField4) && m_carrier.data) {
        std::vector<uint8_t> plain(message.begin(), message.begin() + long(place->offset));
        plain[0] = uint8_t(plain[0] & ~kId);
        plain.insert(plain.end(), message.begin() + long(place->offset + 2), message.end());
        if (m_carrier.data(id, plain, send, origin)) return;
    }
    m_shared.log.write("kcp_tunnel_packet",
                       {{"peer", conversation->name}, {"id", id}, {"length", message.size()}});
    send({message.begin(), message.end()});
}

// Flushes at once rather than waiting for the next tick; empty packets and a missing proxy send
// nothing.
void RelayKcpTunnel::sendOnStream(const std::shared_ptr<Conversation>& conversation, uint16_t id,
                                  std::span<const uint8_t> packet) {
    if (!conversation->proxy || packet.empty()) return;
    if (ext::ikcp_send_proxy(conversation->proxy, reinterpret_cast<const char*>(packet.data()),
                             int(packet.size()), id) < 0) {
        m_shared.log.write("kcp_tunnel_drop",
                           {{"peer", conversation->name}, {"id", id}, {"reason", "send refused"}});
        return;
    }
    ++conversation->sent;
    ext::ikcp_update_proxy(conversation->proxy, nowMs());
    ext::ikcp_flush_proxy(conversation->proxy, 0);
}

// m_ticking is cleared first, so that after stop or once both tables are empty, the next connect
// or echo restarts the timer. A cancelled wait never ticks again.
void RelayKcpTunnel::tick() {
    m_ticking = false;
    if (m_stopped || (m_conversations.empty() && m_plainEchoes.empty())) return;
    const uint32_t now = nowMs();
    for (auto& [key, conversation] : m_conversations) ext::ikcp_update_proxy(conversation->proxy, now);
    for (auto& [key, echo] : m_plainEchoes) plain::ikcp_update(echo->kcp, now);
    m_ticking = true;
    m_timer.expires_after(kTick);
    m_timer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) tick();
    });
}

json RelayKcpTunnel::command(const json& command) {
    const std::string name = command.value("command", "");
    if (name == "kcp-tunnel-refuse") {
        // A missing "on" turns refusal on.
        m_refuse = command.value("on", true);
        return {{"ok", true}};
    }
    // Sends SEC_CLOSE to each matching conversation as a plain datagram and leaves it in the
    // table. An empty or missing peer matches all, and applied counts the sends.
    if (name == "kcp-tunnel-close") {
        const std::string only = command.value("peer", "");
        const auto close = udpTunnelDataAck(DataChannelProtocol::SEC_CLOSE);
        int applied = 0;
        for (auto& [key, conversation] : m_conversations) {
            if (!only.empty() && conversation->name != only) continue;
            conversation->send(close);
            ++applied;
        }
        return {{"ok", true}, {"applied", applied}};
    }
    if (name == "kcp-tunnel-stats") {
        json list = json::array();
        for (auto& [key, c] : m_conversations)
            list.push_back({{"peer", c->name},
                            {"conv", c->conv},
                            {"segments", c->segments},
                            {"messages", c->messages},
                            {"sent", c->sent},
                            {"pings", c->pings}});
        return {{"ok", true}, {"conversations", list}};
    }
    // Any other command name, or none, ends here.
    return {{"ok", false}, {"error", "unknown command"}};
}

// m_stopped is set before the sockets close, so aborted receive handlers and claimSegment do
// nothing. Clearing the tables releases the KCP states, while m_ports keeps the closed sockets.
void RelayKcpTunnel::stop() {
    m_stopped = true;
    boost::system::error_code ec;
    m_timer.cancel();
    for (auto& port : m_ports) port->socket.close(ec);
    m_conversations.clear();
    m_plainEchoes.clear();
}

}  // namespace hxrelay
