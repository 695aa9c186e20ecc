/*
 * Plays the server end of a UDP tunnel. A connect request in a hop frame opens a link per client
 * address:port, which is accepted or denied by the refuse setting and answered with a DataAck.
 * Packets are routed by their first byte, and findUdpTunnelId locates each packet's id. Control
 * packets are then answered, multi-link datagrams are forwarded to the address they name through a
 * per-flow socket, and other forms are echoed. Answers from a destination come back framed as
 * multi-link datagrams on the flow's latest reply route, and optional carrier handlers can take
 * over control and multi-link traffic.
 */
#include "tests/peers/relay/relayUdpTunnel.h"

#include <boost/asio/buffer.hpp>

#include <array>

#include "engine/common/scramblePayload.h"
#include "proto/dataChannel.pb.h"

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::udp;
using nlohmann::json;

namespace {

// Bits of a tunnel packet's first byte; a packet carries a two-byte id only when kId is set, and
// findUdpTunnelId reads the other bits to find where the id sits.
constexpr uint8_t kId = 0x01, kLongBase = 0x02, kShort = 0x04, kControl = 0x08, kField2 = 0x20,
                  kField4 = 0x40, kLong = 0x80;
// A control packet has a 9-byte header with its id in bytes 7 and 8; both onUserConnect and its
// default answer use this layout.
constexpr size_t kControlHeader = 9;
// Hop frame header: three fixed bytes, a type byte, and a two-byte big-endian body length.
constexpr size_t kHopHeader = 6;
// A single flow opens at most this many destination sockets.
constexpr size_t kMaxDestinations = 64;

// True only when every bit of flags is set, so has(b, 0) is always true, which makes the last
// kLongLines entry a catch-all.
bool has(uint8_t byte, uint8_t flags) {
    return (byte & flags) == flags;
}

struct LongLine {
    uint8_t flags;
    size_t offset;
};
// Searched in order and the first match wins, with entries that need more flags first: 0xE3 (kId,
// kLong, kField4, kField2, kLongBase) stops at offset 25, not 11. An entry is skipped when the
// datagram is shorter than offset + 2, so a short datagram falls through to a later line.
constexpr std::array<LongLine, 8> kLongLines = {{
    {kField4 | kLongBase | kField2, 25},
    {kField4 | kField2, 13},
    {kField4 | kLongBase, 23},
    {kField4, 11},
    {kLongBase | kField2, 21},
    {kField2, 9},
    {kLongBase, 19},
    {0, 7},
}};

// Big-endian: the bytes 0x12 0x34 give 0x1234.
uint16_t u16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

std::string hostOf(const std::string& peer) {
    const auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// A complete hop frame, descrambled; nullopt when the bytes are not one.
std::optional<std::vector<uint8_t>> readHopFrame(std::span<const uint8_t> bytes, std::string& reason) {
    // The fixed bytes are checked on the input as received, and the length in bytes 4 and 5 must
    // account for every remaining byte, so trailing or missing bytes reject the frame.
    if (bytes.size() < kHopHeader || bytes[0] != 0 || bytes[1] != 0xAE || bytes[2] != 0xDB) {
        reason = "not a hop frame";
        return std::nullopt;
    }
    const size_t length = u16(bytes.data() + 4);
    if (bytes.size() != kHopHeader + length) {
        reason = "hop frame of " + std::to_string(bytes.size()) + " bytes declares " + std::to_string(length);
        return std::nullopt;
    }
    // scramblePayload works on a mutable span, so it runs on a copy and the caller's bytes stay as
    // received.
    std::vector<uint8_t> frame(bytes.begin(), bytes.end());
    hxproxy::scramblePayload(std::span<uint8_t>(frame));
    return frame;
}

}  // namespace

// Returns where the two-byte id starts, whether the packet is a control packet and whether it used
// the short form; nullopt without kId or when the datagram is too short for every form it could
// take. Example: 0x81 with 20 bytes matches only the catch-all long line, so the id is read at 7.
std::optional<UdpTunnelIdPlace> findUdpTunnelId(std::span<const uint8_t> p) {
    const size_t n = p.size();
    if (n < 2 || !(p[0] & kId)) return std::nullopt;
    const uint8_t b0 = p[0], b1 = p[1];
    // A control first byte with fewer than 9 bytes is not rejected here but tried as a short or
    // long form.
    if (has(b0, kId | kLong | kControl) && n >= kControlHeader) return UdpTunnelIdPlace{7, true, false};
    if (has(b0, kId | kShort)) {
        // Short form: with the high bit of the second byte set the id sits at 3, otherwise at 2
        // only when the second byte has kField4 or kField2; a short byte that also has kLong can
        // still fall through to the long lines.
        if ((b1 & 0x80) && n >= 5) return UdpTunnelIdPlace{3, false, true};
        if (n >= 4 && (b1 & (kField4 | kField2))) return UdpTunnelIdPlace{2, false, true};
    }
    if (has(b0, kId | kLong)) {
        for (const auto& line : kLongLines)
            if (has(b0, line.flags) && n >= line.offset + 2)
                return UdpTunnelIdPlace{line.offset, false, false};
    }
    return std::nullopt;
}

// A hop frame of type 07 holding a serialized DataAck whose error code is code, its length
// big-endian in bytes 4 and 5, passed whole through scramblePayload as incoming frames are.
std::vector<uint8_t> udpTunnelDataAck(int code) {
    DataChannelProtocol::DataAck ack;
    ack.mutable_error_message()->set_code(static_cast<DataChannelProtocol::ServerErrorCode>(code));
    const std::string body = ack.SerializeAsString();
    std::vector<uint8_t> frame = {0x00, 0xAE, 0xDB, 0x07, uint8_t(body.size() >> 8), uint8_t(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    hxproxy::scramblePayload(std::span<uint8_t>(frame));
    return frame;
}

// One per client address:port that sent a connect; accepted is decided at the latest connect, and
// reply is the route the close command uses.
struct RelayUdpTunnel::Link {
    DatagramReply reply;
    bool accepted = false;
    uint64_t pings = 0, packets = 0;
};

// Opened without bind, so the system picks the local port at the first send_to; only datagrams
// whose sender equals target are passed back.
struct RelayUdpTunnel::Destination {
    explicit Destination(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    udp::endpoint target;
    udp::endpoint sender;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
};

// Keyed by client host and id, not by port, so a client that moves to a new source port keeps its
// flow and sockets while peer and reply follow the latest datagram.
struct RelayUdpTunnel::Flow {
    std::string peer;  // the link the latest datagram came on
    uint16_t id = 0;
    DatagramReply reply;
    uint32_t sequence = 0;
    std::map<udp::endpoint, std::shared_ptr<Destination>> destinations;
    uint64_t datagramsIn = 0, datagramsOut = 0;
    // Lets pending receive handlers quit once stop has run.
    bool ended = false;
};

RelayUdpTunnel::RelayUdpTunnel(asio::io_context& io, RelayShared& shared) : m_io(io), m_shared(shared) {}

RelayUdpTunnel::~RelayUdpTunnel() {
    stop();
}

void RelayUdpTunnel::registerRoutes(RelayStreamDispatcher& dispatcher) {
    auto packet = [this](std::span<const uint8_t> d, const DatagramReply& reply,
                         const DatagramOrigin& origin) { onTunnelPacket(d, reply, origin); };
    dispatcher.addDatagramRoute("udp_tunnel_connect", {0x00, 0xAE, 0xDB, 0x07},
                                [this](std::span<const uint8_t> d, const DatagramReply& reply,
                                       const DatagramOrigin& origin) { onConnect(d, reply, origin); });
    dispatcher.addDatagramRoute("udp_tunnel_ping", {0x8C},
                                [this](std::span<const uint8_t> d, const DatagramReply& reply,
                                       const DatagramOrigin& origin) { onPing(d, reply, origin); });
    // Every first byte that carries an id: long forms by their first byte;
    // short forms too, except 05 whose second byte must name a sub-flag (05 00
    // starts the data channel's close signal).
    for (unsigned b0 = 0; b0 < 256; ++b0) {
        // kId with kLong matches 64 first bytes; a byte that is both long and short takes this
        // branch, so the short branch sees only the 32 bytes with bit 7 clear.
        if (has(uint8_t(b0), kId | kLong)) {
            dispatcher.addDatagramRoute("udp_tunnel_packet", {uint8_t(b0)}, packet);
        } else if (has(uint8_t(b0), kId | kShort)) {
            if (b0 != 0x05) {
                dispatcher.addDatagramRoute("udp_tunnel_packet", {uint8_t(b0)}, packet);
                continue;
            }
            // 224 two-byte routes, from 05 20 to 05 FF.
            for (unsigned b1 = 0x20; b1 < 256; ++b1)
                dispatcher.addDatagramRoute("udp_tunnel_packet", {uint8_t(b0), uint8_t(b1)}, packet);
        }
    }
}

void RelayUdpTunnel::malformed(const DatagramOrigin& origin, const std::string& reason) {
    m_shared.log.write("malformed", {{"transport", "udp_tunnel_service"},
                                     {"listener", origin.listener},
                                     {"peer", origin.peer},
                                     {"reason", reason}});
}

void RelayUdpTunnel::onConnect(std::span<const uint8_t> datagram, const DatagramReply& reply,
                               const DatagramOrigin& origin) {
    // While silent, a connect gets no answer and no log line.
    if (m_silent) return;
    std::string reason;
    const auto frame = readHopFrame(datagram, reason);
    if (!frame) {
        malformed(origin, reason);
        return;
    }
    DataChannelProtocol::DataOption option;
    if (!option.ParseFromArray(frame->data() + kHopHeader, int(frame->size() - kHopHeader))) {
        malformed(origin, "connect request without a DataOption");
        return;
    }
    // operator[] inserts an empty slot first, so the size check counts the newcomer: a new peer is
    // refused once kMaxLinks links exist, its slot is erased again, and no answer is sent.
    auto& link = m_links[origin.peer];
    if (!link) {
        if (m_links.size() > kMaxLinks) {
            m_links.erase(origin.peer);
            m_shared.log.write("udp_tunnel_connect",
                               {{"peer", origin.peer}, {"accepted", false}, {"reason", "link table full"}});
            return;
        }
        link = std::make_shared<Link>();
    }
    // A repeated connect from the same peer refreshes its reply route and re-decides acceptance
    // from the current refuse setting, so it can turn an accepted link into a denied one.
    link->reply = reply;
    link->accepted = !m_refuse;
    m_shared.log.write("udp_tunnel_connect", {{"peer", origin.peer},
                                              {"listener", origin.listener},
                                              {"accepted", link->accepted},
                                              {"udp_tunnel_on", option.udp_tunnel_on()},
                                              {"kcp_tunnel_on", option.kcp_tunnel_on()},
                                              {"links", m_links.size()}});
    reply(udpTunnelDataAck(link->accepted ? DataChannelProtocol::SEC_SUCCESS
                                          : DataChannelProtocol::SEC_SERVER_DENY));
}

void RelayUdpTunnel::onPing(std::span<const uint8_t> datagram, const DatagramReply& reply,
                            const DatagramOrigin& origin) {
    // Checked before the silent flag, so bad pings are still logged while silent; a good ping is
    // echoed byte for byte, but counted only when its peer has a link.
    if (datagram.size() != 7 || datagram[1] != 0x80) {
        malformed(origin, "ping of " + std::to_string(datagram.size()) + " bytes");
        return;
    }
    if (m_silent) return;
    if (auto it = m_links.find(origin.peer); it != m_links.end()) ++it->second->pings;
    reply({datagram.begin(), datagram.end()});
}

std::shared_ptr<RelayUdpTunnel::Link> RelayUdpTunnel::acceptedLink(const DatagramOrigin& origin) {
    auto it = m_links.find(origin.peer);
    if (it == m_links.end() || !it->second->accepted) return nullptr;
    return it->second;
}

void RelayUdpTunnel::onTunnelPacket(std::span<const uint8_t> datagram, const DatagramReply& reply,
                                    const DatagramOrigin& origin) {
    const auto place = findUdpTunnelId(datagram);
    if (!place) {
        malformed(origin, "tunnel packet without an id, neither ping nor control");
        return;
    }
    // The link is found by the full address:port, so packets from a new source port are refused
    // until that port sends its own accepted connect.
    auto link = acceptedLink(origin);
    if (!link) {
        malformed(origin, "tunnel packet on a link that was not accepted");
        return;
    }
    if (m_silent) return;
    ++link->packets;
    const uint16_t id = u16(datagram.data() + place->offset);
    // Control packets carry a hop frame behind the 9-byte header, long forms with kField4 are
    // multi-link datagrams, and every other form with an id is echoed unchanged.
    if (place->control) {
        onUserConnect(id, datagram.subspan(kControlHeader), reply, origin);
    } else if (!place->shortForm && (datagram[0] & kField4)) {
        onMultiLink(id, datagram, place->offset, reply, origin);
    } else {
        m_shared.log.write("udp_tunnel_packet", {{"peer", origin.peer},
                                                 {"id", id},
                                                 {"form", place->shortForm ? "short" : "long"},
                                                 {"length", datagram.size()}});
        reply({datagram.begin(), datagram.end()});
    }
}

void RelayUdpTunnel::onUserConnect(uint16_t id, std::span<const uint8_t> bytes, const DatagramReply& reply,
                                   const DatagramOrigin& origin) {
    std::string reason;
    const auto frame = readHopFrame(bytes, reason);
    if (!frame) {
        malformed(origin, "control packet: " + reason);
        return;
    }
    DataChannelProtocol::DataOption option;
    // The type byte is read from the copy after scramblePayload; only 7 and 1 are taken.
    if ((*frame)[3] != 7 && (*frame)[3] != 1) {
        malformed(origin, "control packet with hop frame type " + std::to_string((*frame)[3]));
        return;
    }
    if (!option.ParseFromArray(frame->data() + kHopHeader, int(frame->size() - kHopHeader))) {
        malformed(origin, "control packet without a DataOption");
        return;
    }
    m_shared.log.write("udp_tunnel_user_connect", {{"peer", origin.peer}, {"id", id}});
    // A carrier connect handler, when set, answers instead and receives the bytes after the
    // control header as they arrived.
    if (m_carrier.connect) {
        m_carrier.connect(id, bytes, reply, origin);
        return;
    }
    // Without a carrier: a 9-byte control header (first byte 0x89, id in bytes 7 and 8, the rest
    // zero) followed by a success ack, which findUdpTunnelId reads back as a control packet with
    // the id at 7.
    std::vector<uint8_t> answer(kControlHeader, 0);
    answer[0] = kLong | kControl | kId;
    answer[7] = uint8_t(id >> 8);
    answer[8] = uint8_t(id);
    const auto ack = udpTunnelDataAck(DataChannelProtocol::SEC_SUCCESS);
    answer.insert(answer.end(), ack.begin(), ack.end());
    reply(std::move(answer));
}

void RelayUdpTunnel::onMultiLink(uint16_t id, std::span<const uint8_t> datagram, size_t idOffset,
                                 const DatagramReply& reply, const DatagramOrigin& origin) {
    // kId is cleared so flags holds only the form bits; kLongBase selects a 16-byte address and
    // kField2 a fragment, which moves the port from byte 5 to byte 7.
    const uint8_t flags = uint8_t(datagram[0] & ~kId);
    const bool ipv6 = flags & kLongBase;
    const bool fragment = flags & kField2;
    const size_t addressSize = ipv6 ? 16 : 4;
    const size_t portAt = fragment ? 7 : 5;
    // The id must directly follow the address: 5 + 2 + 4 = 11 for IPv4 and 5 + 2 + 16 = 23 for
    // IPv6, or 13 and 25 for fragments, the kField4 lines of kLongLines. An IPv6 fragment shorter
    // than 27 bytes lands on the offset-13 line and is rejected here.
    if (idOffset != portAt + 2 + addressSize) {
        malformed(origin, "multi-link datagram whose id is not behind the address");
        return;
    }
    // The carrier sees the datagram with the id cut out and kId cleared; true means it took the
    // datagram and nothing below runs.
    if (m_carrier.data) {
        std::vector<uint8_t> plain(datagram.begin(), datagram.begin() + long(idOffset));
        plain[0] = flags;
        plain.insert(plain.end(), datagram.begin() + long(idOffset + 2), datagram.end());
        if (m_carrier.data(id, plain, reply, origin)) return;
    }
    // Fragments that no carrier takes are logged and dropped, never forwarded.
    if (fragment) {
        m_shared.log.write("udp_tunnel_drop", {{"peer", origin.peer}, {"id", id}, {"reason", "fragment"}});
        return;
    }
    const uint16_t port = u16(datagram.data() + portAt);
    udp::endpoint target;
    if (ipv6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy_n(datagram.data() + portAt + 2, 16, bytes.begin());
        target = {asio::ip::address_v6(bytes), port};
    } else {
        asio::ip::address_v4::bytes_type bytes;
        std::copy_n(datagram.data() + portAt + 2, 4, bytes.begin());
        target = {asio::ip::address_v4(bytes), port};
    }
    const std::span<const uint8_t> payload = datagram.subspan(idOffset + 2);

    // operator[] inserts before the cap check, so a new id is refused once kMaxFlows flows exist
    // and its empty slot is erased.
    const auto key = std::make_pair(hostOf(origin.peer), id);
    auto& flow = m_flows[key];
    if (!flow) {
        if (m_flows.size() > kMaxFlows) {
            m_flows.erase(key);
            m_shared.log.write("udp_tunnel_drop",
                               {{"peer", origin.peer}, {"id", id}, {"reason", "flow cap"}});
            return;
        }
        flow = std::make_shared<Flow>();
        flow->id = id;
        m_shared.log.write("udp_tunnel_flow", {{"peer", origin.peer}, {"id", id}});
    }
    flow->peer = origin.peer;
    flow->reply = reply;
    ++flow->datagramsIn;

    // A new target gets its own socket and receive loop; past kMaxDestinations, or when open
    // fails, the datagram is dropped and nothing is sent.
    auto it = flow->destinations.find(target);
    if (it == flow->destinations.end()) {
        if (flow->destinations.size() >= kMaxDestinations) {
            m_shared.log.write("udp_tunnel_drop",
                               {{"peer", origin.peer}, {"id", id}, {"reason", "destination cap"}});
            return;
        }
        auto destination = std::make_shared<Destination>(m_io);
        boost::system::error_code ec;
        destination->socket.open(target.protocol(), ec);
        if (ec) {
            m_shared.log.write("udp_tunnel_drop",
                               {{"peer", origin.peer}, {"id", id}, {"reason", ec.message()}});
            return;
        }
        destination->target = target;
        it = flow->destinations.emplace(target, destination).first;
        m_shared.log.write("udp_tunnel_destination",
                           {{"peer", origin.peer},
                            {"id", id},
                            {"target", target.address().to_string() + ":" + std::to_string(port)}});
        receive(flow, destination);
    }
    boost::system::error_code ec;
    // Sent synchronously; a failed send is only logged, and the flow and its socket stay in place.
    it->second->socket.send_to(asio::buffer(payload.data(), payload.size()), target, 0, ec);
    if (ec)
        m_shared.log.write("udp_tunnel_drop", {{"peer", origin.peer}, {"id", id}, {"reason", ec.message()}});
}

void RelayUdpTunnel::receive(const std::shared_ptr<Flow>& flow,
                             const std::shared_ptr<Destination>& destination) {
    // Handlers hold the flow weakly, so its sockets do not keep an erased flow alive; the
    // destination is held strongly so its buffer and socket survive until the aborted handler
    // returns.
    std::weak_ptr<Flow> weak = flow;
    destination->socket.async_receive_from(
        asio::buffer(destination->buffer), destination->sender,
        [this, weak, destination](const boost::system::error_code& ec, size_t n) {
            auto flow = weak.lock();
            if (ec == asio::error::operation_aborted || !flow || flow->ended ||
                !destination->socket.is_open())
                return;
            // Datagrams from any address or port other than the target are dropped while the loop
            // goes on; while silent, answers are read and discarded.
            if (!ec && destination->sender == destination->target && !m_silent) {
                // The answer as a received multi-link datagram: its source
                // behind the flags and sequence, then the id the relay took off.
                const auto address = destination->sender.address();
                const bool ipv6 = address.is_v6();
                std::vector<uint8_t> out;
                out.reserve(n + 25);
                // 0xC0 sets kLong and kField4, a long multi-link form: the header is 1 + 4 + 2 + 4
                // = 11 bytes for IPv4, putting the id at 11, or 23 for IPv6, so 25 bytes are
                // reserved beyond the payload.
                out.push_back(uint8_t(0xC0 | (ipv6 ? kLongBase : 0) | kId));
                // Starts at 1 for a flow's first answer and counts across all its destinations.
                const uint32_t seq = ++flow->sequence;
                out.insert(out.end(),
                           {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)});
                const uint16_t port = destination->sender.port();
                out.insert(out.end(), {uint8_t(port >> 8), uint8_t(port)});
                if (ipv6) {
                    const auto bytes = address.to_v6().to_bytes();
                    out.insert(out.end(), bytes.begin(), bytes.end());
                } else {
                    const auto bytes = address.to_v4().to_bytes();
                    out.insert(out.end(), bytes.begin(), bytes.end());
                }
                out.insert(out.end(), {uint8_t(flow->id >> 8), uint8_t(flow->id)});
                out.insert(out.end(), destination->buffer.begin(), destination->buffer.begin() + long(n));
                ++flow->datagramsOut;
                // Goes to the route of the flow's latest incoming datagram, which need not be the
                // one that caused this answer.
                flow->reply(std::move(out));
            }
            // Re-armed after errors other than abort as well.
            receive(flow, destination);
        });
}

json RelayUdpTunnel::command(const json& command) {
    const std::string name = command.value("command", "");
    // Defaults to true, so a command without "on" turns the mode on.
    const bool on = command.value("on", true);
    if (name == "udp-tunnel-refuse") {
        m_refuse = on;
        return {{"ok", true}};
    }
    if (name == "udp-tunnel-silent") {
        m_silent = on;
        return {{"ok", true}};
    }
    // Sends a SEC_CLOSE ack to each accepted link, or only to the named peer, and leaves the links
    // in place; applied counts the acks sent.
    if (name == "udp-tunnel-close") {
        const std::string only = command.value("peer", "");
        int applied = 0;
        const auto close = udpTunnelDataAck(DataChannelProtocol::SEC_CLOSE);
        for (auto& [peer, link] : m_links) {
            if ((!only.empty() && peer != only) || !link->accepted) continue;
            link->reply(close);
            ++applied;
        }
        return {{"ok", true}, {"applied", applied}};
    }
    return {{"ok", false}, {"error", "unknown command"}};
}

// Flows are marked ended before their sockets close, so pending handlers return whatever they see;
// links are dropped too, so every peer must connect again.
void RelayUdpTunnel::stop() {
    boost::system::error_code ignored;
    for (auto& [key, flow] : m_flows) {
        flow->ended = true;
        for (auto& [target, destination] : flow->destinations) destination->socket.close(ignored);
        flow->destinations.clear();
    }
    m_flows.clear();
    m_links.clear();
}

}  // namespace hxrelay
