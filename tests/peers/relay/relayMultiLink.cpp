/*
 * Terminates multi-link flows for the relay: connect frames and multi-link datagrams come in on
 * UDP data ports, on TLS/TCP streams and over the UDP or KCP tunnel carriers, and each path finds
 * or creates a Link through connect. Links are grouped into a Flow keyed by connect id and
 * flow_seq. onData de-duplicates, reassembles and unmasks each datagram, then deliver sends it
 * from a per-destination socket. The receive loop on that socket hands answers to replyToFlow,
 * which frames them and sends every frame on every link of the flow. removeLink ends a flow when
 * its last link goes, stop tears everything down, and command toggles the shared refuse and silent
 * flags that every path consults.
 */
#include "tests/peers/relay/relayMultiLink.h"

#include <boost/asio/buffer.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "engine/common/scramblePayload.h"
#include "proto/dataChannel.pb.h"

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::udp;
using nlohmann::json;

namespace {

// Hop frame header: bytes 0 to 2 are the prefix matched by the routes, byte 3 is the type and
// bytes 4 and 5 are the big-endian body length.
constexpr size_t kHopHeader = 6;
// Stream records carry a two-byte big-endian length in front of each frame.
constexpr size_t kRecord = 2;
// Per-flow cap on fragment bytes waiting for reassembly (1 MiB); onData drops every pending
// fragment of the flow once it would be exceeded.
constexpr size_t kMaxPendingBytes = 1 << 20;
// KCP segment header and tunnel id.
constexpr size_t kKcpTunnelOverhead = 26 + 2;

// Big-endian read; the caller must have checked that two bytes are there.
uint16_t u16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

// Big-endian read, used for the sequence number at offset 1 of a multi-link datagram.
uint32_t u32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Appends v big-endian, e.g. 1 becomes 00 00 00 01.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

void putSource(std::vector<uint8_t>& out, const udp::endpoint& from) {
    out.insert(out.end(), {uint8_t(from.port() >> 8), uint8_t(from.port())});
    if (from.address().is_v6()) {
        const auto bytes = from.address().to_v6().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        const auto bytes = from.address().to_v4().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
}

// Wraps a frame as one stream record, e.g. a 3-byte frame becomes 00 03 followed by its bytes.
std::vector<uint8_t> record(std::span<const uint8_t> frame) {
    std::vector<uint8_t> out = {uint8_t(frame.size() >> 8), uint8_t(frame.size())};
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

std::string hostOf(const std::string& peer) {
    const auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// A frame to a user of the UDP tunnel: a hop frame in a control packet, a
// multi-link datagram with the id behind its address (flag bit 0).
std::vector<uint8_t> underTunnelId(const std::vector<uint8_t>& frame, uint16_t id) {
    std::vector<uint8_t> out;
    if (frame.empty()) return out;
    // A frame starting with zero (a connect answer) goes out behind a nine-byte control prefix
    // whose last two bytes are the id.
    if (frame[0] == 0x00) {
        out = {0x89, 0, 0, 0, 0, 0, 0, uint8_t(id >> 8), uint8_t(id)};
        out.insert(out.end(), frame.begin(), frame.end());
        return out;
    }
    // Header length as onData computes it. For flags 0xC0 (IPv4, unfragmented) that is 7 + 4 = 11,
    // so bytes 0 to 10 are copied, the flags become 0xC1 and the id sits between header and
    // payload.
    const size_t at = ((frame[0] & 0x20) ? 9 : 7) + ((frame[0] & 0x02) ? 16 : 4);
    // A frame too short for its header yields an empty vector, which callers skip instead of
    // sending.
    if (frame.size() < at) return out;
    out.assign(frame.begin(), frame.begin() + long(at));
    out[0] |= 0x01;
    out.insert(out.end(), {uint8_t(id >> 8), uint8_t(id)});
    out.insert(out.end(), frame.begin() + long(at), frame.end());
    return out;
}

// Log text only; IPv6 addresses are written without brackets.
std::string endpointText(const udp::endpoint& e) {
    return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace

// One path into a flow. The flow owns its links through Flow::links, and a link points back only
// weakly, so a link kept by a stream or a table does not keep an ended flow alive.
struct RelayMultiLink::Link {
    // Also used as the peer key for SEC_CLOSE rate limiting and shown in stats.
    std::string name;  // "transport listener peer"
    std::string listener;
    std::string transport;  // "udp", "stream", "udp_tunnel", "kcp_tunnel"
    // Frames and sends one frame on this link's transport; replies to the flow call it for each
    // link.
    std::function<void(std::vector<uint8_t>)> sendFrame;
    std::shared_ptr<DatagramReply> replyTo;  // links over the UDP tunnel: its latest connection
    std::weak_ptr<Flow> flow;
    // Multi-link datagrams accepted on this link that passed the header checks, duplicates
    // included.
    uint64_t datagrams = 0;
};

// One outgoing socket per destination a flow names. target is where packets really go and may
// differ from the map key (resolver redirect); sender is filled by each receive; the 64 KiB buffer
// holds any UDP datagram.
struct RelayMultiLink::Destination {
    explicit Destination(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    udp::endpoint target;
    udp::endpoint sender;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
};

struct RelayMultiLink::Flow {
    std::string connectId;
    uint32_t flowSeq = 0;
    size_t mtu = kDefaultMtu;
    bool icmp = false;  // payloads are echo requests, answered by their destination
    // Set only by a type-7 connect carrying an 8-byte session tag; while unset, unmask leaves
    // bytes unchanged.
    std::optional<std::array<uint8_t, 8>> tag;
    std::vector<std::shared_ptr<Link>> links;
    // Replay window: slot seq % kReplayWindow holds the highest sequence seen in that slot, and -1
    // marks an empty slot.
    std::array<int64_t, kReplayWindow> window;
    // Fragments of one packet id, keyed by fragment index; last is the index of the fragment
    // flagged last, -1 until it arrives.
    struct Pending {
        std::map<uint8_t, std::vector<uint8_t>> parts;
        int last = -1;
    };
    std::map<uint8_t, Pending> pending;
    // Sum of all buffered fragment bodies across every packet id, checked against
    // kMaxPendingBytes.
    size_t pendingBytes = 0;
    // Keyed by the endpoint the engine named, so replies can be reported as coming from it.
    std::map<udp::endpoint, std::shared_ptr<Destination>> destinations;
    // The relay's own outgoing sequence; it is pre-incremented, so the first reply frame carries
    // 1.
    uint32_t sequence = 0;
    // Packet id for fragmented replies; it wraps after 255.
    uint8_t packetId = 0;
    uint64_t framesIn = 0, duplicates = 0, fragments = 0, datagramsIn = 0, datagramsOut = 0;
    // Set when the last link leaves or on stop; onData and the receive loop check it and stop
    // using the flow.
    bool ended = false;

    // Filling with -1 lets sequence 0 pass the replay check.
    Flow() { window.fill(-1); }
    // XOR with the 8-byte tag repeated from the first payload byte; the same call masks replies
    // and unmasks requests.
    void unmask(std::vector<uint8_t>& bytes) const {
        if (!tag) return;
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= (*tag)[i % 8];
    }
};

// One TLS or TCP link: the bare connect frame first, then 2-byte records.
class RelayMultiLink::LinkStream : public hxrelay::StreamHandler {
public:
    explicit LinkStream(RelayMultiLink& owner) : m_owner(owner) {}

    // Called with everything buffered so far; consumes whole frames and records and leaves a
    // partial one in place for the next call.
    void onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) override {
        if (!m_connected) {
            // The first bytes of a stream are the bare connect frame; wait until its header and
            // then its whole body are buffered.
            if (buffered.size() < kHopHeader) return;
            const size_t length = u16(buffered.data() + 4);
            if (buffered.size() < kHopHeader + length) return;
            std::vector<uint8_t> frame(buffered.begin(), buffered.begin() + long(kHopHeader + length));
            buffered.erase(buffered.begin(), buffered.begin() + long(kHopHeader + length));
            // The length was read before descrambling; the type byte and the option are read from
            // the descrambled copy.
            hxproxy::scramblePayload(std::span<uint8_t>(frame));
            const DatagramOrigin origin{"stream " + std::to_string(peer.localPort()),
                                        "connection " + std::to_string(peer.id())};
            StreamPeer* target = &peer;
            m_link = m_owner.connect(
                std::span<const uint8_t>(frame).subspan(kHopHeader), frame[3],
                [target](std::vector<uint8_t> frame) { target->send(record(frame)); }, "stream", origin);
            // Set even when connect returned null; later records are then consumed and ignored,
            // because m_link stays empty.
            m_connected = true;
        }
        // Consumes complete records only; e.g. buffered 00 05 plus three bytes waits for two more.
        while (buffered.size() >= kRecord && buffered.size() >= kRecord + u16(buffered.data())) {
            const size_t length = u16(buffered.data());
            const std::span<const uint8_t> frame(buffered.data() + kRecord, length);
            std::string reason;
            // On a malformed record it returns before erasing, leaving that record at the front of
            // the buffer.
            if (m_link && !m_owner.onData(m_link, frame, reason)) {
                peer.malformed("multi-link record: " + reason);
                return;
            }
            buffered.erase(buffered.begin(), buffered.begin() + long(kRecord + length));
        }
    }

    // Removing the link may end its flow if it was the last one.
    void onClosed(StreamPeer&) override {
        if (m_link) m_owner.removeLink(m_link);
        m_link.reset();
    }

private:
    RelayMultiLink& m_owner;
    bool m_connected = false;
    std::shared_ptr<Link> m_link;
};

// Keeps references only, so io, shared and services must outlive this object.
RelayMultiLink::RelayMultiLink(asio::io_context& io, RelayShared& shared, const RelayLocalServices& services)
    : m_io(io), m_shared(shared), m_services(services) {}

RelayMultiLink::~RelayMultiLink() {
    // stop closes the destination sockets; their pending receives then complete with
    // operation_aborted and return without re-arming.
    stop();
}

void RelayMultiLink::registerRoutes(RelayStreamDispatcher& dispatcher) {
    // Whatever handler takeDatagramRoute hands back for the type-7 prefix is taken before this
    // class adds its own route there, and it becomes the fallback for connects that turn a tunnel
    // on.
    m_udpTunnelConnect = dispatcher.takeDatagramRoute({0x00, 0xAE, 0xDB, 0x07});
    auto handler = [this](std::span<const uint8_t> d, const DatagramReply& reply,
                          const DatagramOrigin& origin) { onDatagram(d, reply, origin, nullptr); };
    dispatcher.addDatagramRoute("multi_link_connect", {0x00, 0xAE, 0xDB, 0x01}, handler);
    dispatcher.addDatagramRoute(
        "multi_link_connect", {0x00, 0xAE, 0xDB, 0x07},
        [this](std::span<const uint8_t> d, const DatagramReply& reply, const DatagramOrigin& origin) {
            // An empty fallback is passed as null, so such connects are then handled here like any
            // other.
            onDatagram(d, reply, origin, m_udpTunnelConnect ? &m_udpTunnelConnect : nullptr);
        });
    // Multi-link datagrams as the engine sends them: bits 7 and 6, no id.
    for (unsigned b0 = 0xC0; b0 <= 0xFE; b0 += 2)
        dispatcher.addDatagramRoute("multi_link_data", {uint8_t(b0)}, handler);
    // Each stream connection gets its own LinkStream and so its own link.
    dispatcher.addStreamRoute("multi_link", {0x00, 0xAE, 0xDB},
                              [this] { return std::make_shared<LinkStream>(*this); });
}

void RelayMultiLink::carryOver(RelayUdpTunnel& tunnel) {
    // The tunnel calls back into this object, which must outlive its use there.
    tunnel.setMultiLinkCarrier(tunnelCarrier());
}

RelayUdpTunnel::MultiLinkCarrier RelayMultiLink::tunnelCarrier() {
    // Both closures capture this; the second returns onTunnelData's verdict on whether the
    // datagram was a multi-link one.
    RelayUdpTunnel::MultiLinkCarrier carrier;
    carrier.connect = [this](uint16_t id, std::span<const uint8_t> frame, const DatagramReply& send,
                             const DatagramOrigin& origin) { onTunnelConnect(id, frame, send, origin); };
    carrier.data = [this](uint16_t id, std::span<const uint8_t> datagram, const DatagramReply& send,
                          const DatagramOrigin& origin) { return onTunnelData(id, datagram, send, origin); };
    return carrier;
}

void RelayMultiLink::onTunnelConnect(uint16_t id, std::span<const uint8_t> bytes, const DatagramReply& send,
                                     const DatagramOrigin& origin) {
    // The tunnel hands over the connect frame alone, so its size must match the declared length
    // exactly; trailing data is rejected.
    if (bytes.size() < kHopHeader || bytes.size() != kHopHeader + u16(bytes.data() + 4)) {
        malformed(origin, "connect frame over the UDP tunnel of " + std::to_string(bytes.size()) + " bytes");
        return;
    }
    std::vector<uint8_t> frame(bytes.begin(), bytes.end());
    hxproxy::scramblePayload(std::span<uint8_t>(frame));
    // Keyed by host and tunnel id, not port, so a user that reconnects from a new port finds its
    // link again.
    const std::string key = hostOf(origin.peer) + "|" + std::to_string(id);
    if (auto it = m_tunnelLinks.find(key); it != m_tunnelLinks.end()) {
        *it->second->replyTo = send;
        // A repeated connect is acknowledged again unless the relay is silent or refusing.
        if (!m_silent && !m_refuse) it->second->sendFrame(ack(DataChannelProtocol::SEC_SUCCESS, false));
        return;
    }
    // With the table full the connect is dropped without an answer or a log entry.
    if (m_tunnelLinks.size() >= kMaxLinks) return;
    // Created before the link so the sendFrame closure and link->replyTo share one object.
    auto replyTo = std::make_shared<DatagramReply>(send);
    // The KCP tunnel names its senders "kcp/address:port".
    const bool kcp = origin.peer.starts_with("kcp/");
    auto link = connect(
        std::span<const uint8_t>(frame).subspan(kHopHeader), frame[3],
        [replyTo, id](std::vector<uint8_t> frame) {
            // Each frame is rewritten to carry the tunnel id before being sent.
            auto packet = underTunnelId(frame, id);
            if (!packet.empty()) (*replyTo)(std::move(packet));
        },
        kcp ? "kcp_tunnel" : "udp_tunnel", origin);
    // Null when the connect was refused, ignored or over a cap; nothing is recorded then.
    if (!link) return;
    link->replyTo = replyTo;
    m_tunnelLinks[key] = link;
}

bool RelayMultiLink::onTunnelData(uint16_t id, std::span<const uint8_t> datagram, const DatagramReply& send,
                                  const DatagramOrigin& origin) {
    // Same host-and-id key as onTunnelConnect.
    const std::string key = hostOf(origin.peer) + "|" + std::to_string(id);
    auto it = m_tunnelLinks.find(key);
    if (it == m_tunnelLinks.end()) {
        // The UDP tunnel also carries users of its own; a KCP tunnel stream
        // is a multi-link link, and one the relay does not hold is closed.
        if (!origin.peer.starts_with("kcp/")) return false;
        // Rate limited per host-and-id key; returning true tells the KCP tunnel the datagram was
        // taken.
        closeUnknown(
            key, origin,
            [send, id](std::vector<uint8_t> frame) {
                auto packet = underTunnelId(frame, id);
                if (!packet.empty()) send(std::move(packet));
            },
            false);
        return true;
    }
    *it->second->replyTo = send;
    if (m_silent) return true;
    std::string reason;
    if (!onData(it->second, datagram, reason)) malformed(origin, reason);
    return true;
}

void RelayMultiLink::malformed(const DatagramOrigin& origin, const std::string& reason) {
    // Log entry only; the datagram is dropped and the link stays.
    m_shared.log.write("malformed", {{"transport", "multi_link"},
                                     {"listener", origin.listener},
                                     {"peer", origin.peer},
                                     {"reason", reason}});
}

// A DataAck holding only the error code, framed as a hop frame and scrambled whole.
std::vector<uint8_t> RelayMultiLink::ack(int code, bool stream) const {
    DataChannelProtocol::DataAck message;
    message.mutable_error_message()->set_code(static_cast<DataChannelProtocol::ServerErrorCode>(code));
    const std::string body = message.SerializeAsString();
    // Datagram links descramble a type-7 answer; stream links read it as it comes.
    const uint8_t type = stream ? 1 : 7;
    std::vector<uint8_t> frame = {0x00, 0xAE, 0xDB, type, uint8_t(body.size() >> 8), uint8_t(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    hxproxy::scramblePayload(std::span<uint8_t>(frame));
    return frame;
}

void RelayMultiLink::closeUnknown(const std::string& peer, const DatagramOrigin& origin,
                                  const std::function<void(std::vector<uint8_t>)>& send, bool stream) {
    // Silent mode suppresses it, and m_closesSent lets through at most one answer per key within
    // its interval.
    if (m_silent || !m_closesSent.allow(peer)) return;
    m_shared.log.write("multi_link_unknown",
                       {{"listener", origin.listener}, {"peer", origin.peer}, {"answer", "SEC_CLOSE"}});
    // send may be empty, in which case only the log entry is written.
    if (send) send(ack(DataChannelProtocol::SEC_CLOSE, stream));
}

void RelayMultiLink::onDatagram(std::span<const uint8_t> datagram, const DatagramReply& reply,
                                const DatagramOrigin& origin, const DatagramHandler* fallback) {
    // Links are keyed by listener and peer, so one peer arriving through two listeners makes two
    // links.
    const std::string key = origin.listener + "|" + origin.peer;
    std::span<const uint8_t> rest = datagram;
    std::shared_ptr<Link> link;
    // A leading zero byte marks a hop (connect) frame; anything else must be a multi-link datagram
    // of a known link.
    if (datagram[0] == 0x00) {
        if (datagram.size() < kHopHeader) {
            malformed(origin, "hop frame of " + std::to_string(datagram.size()) + " bytes");
            return;
        }
        const size_t length = u16(datagram.data() + 4);
        if (datagram.size() < kHopHeader + length) {
            malformed(origin, "hop frame declares " + std::to_string(length) + " bytes");
            return;
        }
        std::vector<uint8_t> frame(datagram.begin(), datagram.begin() + long(kHopHeader + length));
        hxproxy::scramblePayload(std::span<uint8_t>(frame));
        DataChannelProtocol::DataOption option;
        // Parsed here only to choose the fallback; connect parses the option again.
        if (!option.ParseFromArray(frame.data() + kHopHeader, int(length))) {
            malformed(origin, "connect frame without a DataOption");
            return;
        }
        // Tunnel-enabling options on the type-7 route go to the earlier handler with the datagram
        // as received, not descrambled.
        if (fallback && *fallback && (option.udp_tunnel_on() || option.kcp_tunnel_on())) {
            (*fallback)(datagram, reply, origin);
            return;
        }
        auto it = m_datagramLinks.find(key);
        if (it != m_datagramLinks.end()) {
            // A repeated connect frame (resent, or in front of data).
            link = it->second;
            // The existing link is kept; the connect is only acknowledged again.
            if (!m_silent && !m_refuse) reply(ack(DataChannelProtocol::SEC_SUCCESS, false));
        } else {
            if (m_datagramLinks.size() >= kMaxLinks) {
                m_shared.log.write(
                    "multi_link_connect",
                    {{"peer", origin.peer}, {"accepted", false}, {"reason", "link table full"}});
                return;
            }
            link =
                connect(std::span<const uint8_t>(frame).subspan(kHopHeader), frame[3], reply, "udp", origin);
            if (!link) return;
            m_datagramLinks[key] = link;
        }
        // Data following the connect frame in the same datagram is handled as that link's first
        // multi-link datagram.
        rest = datagram.subspan(kHopHeader + length);
        if (rest.empty()) return;
    } else {
        auto it = m_datagramLinks.find(key);
        if (it == m_datagramLinks.end()) {
            // A link of a flow this relay does not hold: the engine drops it.
            closeUnknown(key, origin, reply, false);
            return;
        }
        link = it->second;
    }
    // When silent, links and connects are still recorded but data is dropped.
    if (m_silent) return;
    std::string reason;
    if (!onData(link, rest, reason)) malformed(origin, reason);
}

std::shared_ptr<RelayMultiLink::Link> RelayMultiLink::connect(
    std::span<const uint8_t> optionBytes, uint8_t type, std::function<void(std::vector<uint8_t>)> sendFrame,
    const std::string& transport, const DatagramOrigin& origin) {
    const bool stream = transport == "stream";
    DataChannelProtocol::DataOption option;
    // A failed parse still logs the default field values of the empty option.
    const bool parsed = option.ParseFromArray(optionBytes.data(), int(optionBytes.size()));
    json fields = {{"peer", origin.peer},
                   {"listener", origin.listener},
                   {"transport", transport},
                   {"type", type},
                   {"connect_id", option.connect_id()},
                   {"flow_seq", option.flow_seq()},
                   {"tagged", option.session_tag().size() == 8}};
    if (!parsed) {
        fields["accepted"] = false;
        fields["reason"] = "no DataOption";
        m_shared.log.write("multi_link_connect", fields);
        return nullptr;
    }
    // ICMP flows name their destination here; the relay may answer them
    // itself (its own address) without a destination socket.
    if (!option.dst_ip().empty())
        fields["destination"] = option.dst_ip() + ":" + std::to_string(option.dst_port());
    if (m_silent) {
        fields["accepted"] = false;
        fields["reason"] = "silent";
        m_shared.log.write("multi_link_connect", fields);
        return nullptr;
    }
    if (m_refuse) {
        fields["accepted"] = false;
        fields["reason"] = "refused";
        m_shared.log.write("multi_link_connect", fields);
        sendFrame(ack(DataChannelProtocol::SEC_SERVER_DENY, stream));
        return nullptr;
    }
    const auto key = std::make_pair(option.connect_id(), option.flow_seq());
    // operator[] inserts an empty entry. When that pushes the table past kMaxFlows it is erased
    // again, so e.g. with 1024 flows held a new key makes 1025 and is refused.
    auto& flow = m_flows[key];
    if (!flow) {
        if (m_flows.size() > kMaxFlows) {
            m_flows.erase(key);
            fields["accepted"] = false;
            fields["reason"] = "flow table full";
            m_shared.log.write("multi_link_connect", fields);
            return nullptr;
        }
        flow = std::make_shared<Flow>();
        flow->connectId = option.connect_id();
        flow->flowSeq = option.flow_seq();
        // Applied only when the flow is created. An MTU below 128 keeps 1400, 9000 is clamped to
        // 1400 and 1200 is kept; later links cannot change it.
        if (option.mtu() >= 128) flow->mtu = std::min<size_t>(option.mtu(), kDefaultMtu);
        flow->icmp = option.is_icmp();
    }
    // The per-flow cap applies to existing flows too; a refused link leaves the flow untouched.
    if (flow->links.size() >= kMaxLinksPerFlow) {
        fields["accepted"] = false;
        fields["reason"] = "too many links";
        m_shared.log.write("multi_link_connect", fields);
        return nullptr;
    }
    // The engine masks every payload of the flow once a type-7 connect set the tag.
    if (type == 7 && option.session_tag().size() == 8) {
        std::array<uint8_t, 8> tag;
        std::copy_n(option.session_tag().begin(), 8, tag.begin());
        flow->tag = tag;
    }
    auto link = std::make_shared<Link>();
    link->name = transport + " " + origin.listener + " " + origin.peer;
    link->listener = origin.listener;
    link->transport = transport;
    link->sendFrame = std::move(sendFrame);
    link->flow = flow;
    flow->links.push_back(link);
    // Stream links are tracked separately; datagram and tunnel links are stored by their callers.
    if (stream) m_streamLinks.insert(link);
    fields["accepted"] = true;
    fields["links"] = flow->links.size();
    m_shared.log.write("multi_link_connect", fields);
    // The success answer goes out through the new link's own sendFrame.
    link->sendFrame(ack(DataChannelProtocol::SEC_SUCCESS, stream));
    return link;
}

bool RelayMultiLink::onData(const std::shared_ptr<Link>& link, std::span<const uint8_t> frame,
                            std::string& reason) {
    std::shared_ptr<Flow> flow = link->flow.lock();
    // The flow ended or was dropped: answer SEC_CLOSE, rate limited by the link name. It returns
    // true because the datagram itself is not malformed.
    if (!flow || flow->ended) {
        closeUnknown(link->name, {link->listener, link->name}, link->sendFrame, link->transport == "stream");
        return true;
    }
    // Eleven bytes is the smallest header (7 + 4). The mask requires bits 7 and 6 set and bit 0
    // clear.
    if (frame.size() < 11 || (frame[0] & 0xC1) != 0xC0) {
        reason = "multi-link datagram of " + std::to_string(frame.size()) + " bytes, flags " +
                 std::to_string(frame[0]);
        return false;
    }
    // Layout: flags, 4-byte sequence, then for fragments a packet id and an index, then port,
    // address and body. 0x20 marks a fragment, 0x30 the last fragment, 0x02 IPv6.
    const bool fragment = frame[0] & 0x20;
    const bool last = (frame[0] & 0x30) == 0x30;
    const bool ipv6 = frame[0] & 0x02;
    // E.g. an IPv6 fragment has 9 + 16 = 25 header bytes and an unfragmented IPv4 datagram 7 + 4 =
    // 11.
    const size_t header = (fragment ? 9 : 7) + (ipv6 ? 16 : 4);
    if (frame.size() < header) {
        reason = "multi-link datagram shorter than its header";
        return false;
    }
    ++link->datagrams;
    ++flow->framesIn;
    const int64_t seq = u32(frame.data() + 1);
    // A sequence not above its slot's value is a duplicate. With 5 stored, 517 maps to slot 5 and
    // is accepted; a late 5 is then dropped because 517 is at least 5.
    int64_t& slot = flow->window[size_t(seq) % kReplayWindow];
    if (slot >= seq) {
        ++flow->duplicates;
        return true;
    }
    slot = seq;
    // The two fragment bytes push the port from offset 5 to 7.
    const size_t portAt = fragment ? 7 : 5;
    const uint16_t port = u16(frame.data() + portAt);
    udp::endpoint to;
    if (ipv6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy_n(frame.data() + portAt + 2, 16, bytes.begin());
        to = {asio::ip::address_v6(bytes), port};
    } else {
        asio::ip::address_v4::bytes_type bytes;
        std::copy_n(frame.data() + portAt + 2, 4, bytes.begin());
        to = {asio::ip::address_v4(bytes), port};
    }
    const std::span<const uint8_t> body = frame.subspan(header);
    std::vector<uint8_t> payload;
    if (!fragment) {
        payload.assign(body.begin(), body.end());
    } else {
        ++flow->fragments;
        auto& pending = flow->pending[frame[5]];
        const uint8_t index = frame[6];
        // Crossing the cap drops every pending packet of the flow, not just this one.
        if (flow->pendingBytes + body.size() > kMaxPendingBytes) {
            flow->pending.clear();
            flow->pendingBytes = 0;
            reason = "too many fragments pending";
            return false;
        }
        // A repeated index keeps the first copy and is not counted twice.
        if (!pending.parts.count(index)) {
            pending.parts[index].assign(body.begin(), body.end());
            flow->pendingBytes += body.size();
        }
        if (last) pending.last = index;
        // Complete once the last index is known and every index up to it is present. E.g. parts 0,
        // 1, 2 with last 2 make three parts, and the ordered map joins them in index order.
        if (pending.last < 0 || pending.parts.size() != size_t(pending.last) + 1) return true;
        for (auto& [i, part] : pending.parts) {
            payload.insert(payload.end(), part.begin(), part.end());
            flow->pendingBytes -= part.size();
        }
        flow->pending.erase(frame[5]);
    }
    // Unmasking after reassembly keeps the tag offset running across the whole payload.
    flow->unmask(payload);
    ++flow->datagramsIn;
    deliver(flow, to, payload);
    return true;
}

void RelayMultiLink::deliver(const std::shared_ptr<Flow>& flow, const udp::endpoint& to,
                             std::span<const uint8_t> payload) {
    const RelayConfig& config = m_shared.config;
    udp::endpoint target = to;
    // Loopback destinations: port 53 goes to the configured resolver if there is one. Otherwise
    // port 53 maps to config.dnsPort and any port with a local service is answered in-process;
    // other loopback ports get a real socket.
    if (to.address().is_loopback()) {
        if (to.port() == 53 && config.resolver) {
            target = udp::endpoint(asio::ip::make_address(config.resolver->address), config.resolver->port);
        } else if (const uint16_t port = to.port() == 53 ? config.dnsPort : to.port(); m_services.has(port)) {
            // Without an answer the payload is dropped, and no socket is opened for it.
            if (auto answer = m_services.answer(port, payload)) replyToFlow(*flow, to, *answer);
            return;
        }
    }
    if (flow->icmp) {
        const std::string address = target.address().to_string();
        // A non-null reason means the echo gate holds this address; the request is logged and
        // dropped.
        if (const char* why = m_shared.echoGate.hold(address)) {
            m_shared.log.write("echo_held",
                               {{"connect_id", flow->connectId}, {"destination", address}, {"why", why}});
            return;
        }
    }
    // Looked up by the named endpoint, so the resolver redirect still maps replies back to it.
    auto it = flow->destinations.find(to);
    if (it == flow->destinations.end()) {
        // Over the cap only new destinations are dropped; existing ones keep working.
        if (flow->destinations.size() >= kMaxDestinations) {
            m_shared.log.write("multi_link_drop",
                               {{"connect_id", flow->connectId}, {"reason", "destination cap"}});
            return;
        }
        auto destination = std::make_shared<Destination>(m_io);
        boost::system::error_code error;
        if (flow->icmp && target.address().is_v4()) {
            // A ping socket: the kernel sets the identifier and hands back
            // the bare echo reply from (address, 0), as the flow's replies
            // are framed. Needs the namespace's ping_group_range.
            const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
            // On failure errno is captured as the error and logged below.
            if (fd < 0)
                error = boost::system::error_code(errno, boost::system::system_category());
            else
                destination->socket.assign(udp::v4(), fd, error);
        } else {
            destination->socket.open(target.protocol(), error);
        }
        if (error) {
            m_shared.log.write("multi_link_drop",
                               {{"connect_id", flow->connectId}, {"reason", error.message()}});
            return;
        }
        // Set before receive starts, because the loop compares each sender with it.
        destination->target = target;
        it = flow->destinations.emplace(to, destination).first;
        m_shared.log.write("multi_link_destination", {{"connect_id", flow->connectId},
                                                      {"flow_seq", flow->flowSeq},
                                                      {"destination", endpointText(to)},
                                                      {"target", endpointText(target)}});
        // Each new destination gets exactly one receive loop, which re-arms itself.
        receive(flow, destination);
    }
    boost::system::error_code error;
    // Synchronous send; a failure is logged and the payload is lost.
    it->second->socket.send_to(asio::buffer(payload.data(), payload.size()), it->second->target, 0, error);
    if (error)
        m_shared.log.write("multi_link_drop", {{"connect_id", flow->connectId}, {"reason", error.message()}});
}

void RelayMultiLink::receive(const std::shared_ptr<Flow>& flow,
                             const std::shared_ptr<Destination>& destination) {
    std::weak_ptr<Flow> weak = flow;
    destination->socket.async_receive_from(
        asio::buffer(destination->buffer), destination->sender,
        [this, weak, destination](const boost::system::error_code& error, size_t n) {
            auto flow = weak.lock();
            // Any other error falls through and re-arms; the loop ends only on abort, a closed
            // socket or an ended or released flow.
            if (error == asio::error::operation_aborted || !flow || flow->ended ||
                !destination->socket.is_open())
                return;
            // Only datagrams from the target are replied to; others are dropped while the loop
            // continues.
            if (!error && destination->sender == destination->target && !m_silent) {
                // Answers appear to come from the address the engine named.
                udp::endpoint from = destination->sender;
                // Reverse lookup of the named endpoint; the sender is kept if the destination is
                // no longer in the map.
                for (const auto& [to, d] : flow->destinations)
                    if (d == destination) from = to;
                replyToFlow(*flow, from, std::span<const uint8_t>(destination->buffer.data(), n));
            }
            receive(flow, destination);
        });
}

void RelayMultiLink::replyToFlow(Flow& flow, const udp::endpoint& from, std::span<const uint8_t> payload) {
    std::vector<uint8_t> body(payload.begin(), payload.end());
    flow.unmask(body);
    const bool ipv6 = from.address().is_v6();
    // whole is the unfragmented header (11 for IPv4, 23 for IPv6), and part adds the packet id and
    // index bytes.
    const size_t whole = 7 + (ipv6 ? 16 : 4), part = whole + 2;
    // A KCP tunnel carries a frame in one segment of the flow's MTU, with
    // the segment header and the tunnel id inserted into the frame.
    const bool overKcp = std::any_of(flow.links.begin(), flow.links.end(),
                                     [](const auto& link) { return link->transport == "kcp_tunnel"; });
    // One KCP link on the flow shrinks frames for all its links by 28 bytes.
    const size_t mtu = overKcp ? flow.mtu - kKcpTunnelOverhead : flow.mtu;
    std::vector<std::vector<uint8_t>> frames;
    // E.g. IPv4 with MTU 1400: a body up to 1389 bytes fits one frame.
    if (whole + body.size() <= mtu) {
        std::vector<uint8_t> frame = {uint8_t(0xC0 | (ipv6 ? 0x02 : 0))};
        putU32(frame, ++flow.sequence);
        putSource(frame, from);
        frame.insert(frame.end(), body.begin(), body.end());
        frames.push_back(std::move(frame));
    } else {
        // E.g. IPv4 with MTU 1400 gives a limit of 1387, so a 3000-byte body makes 3 fragments of
        // 1387, 1387 and 226 bytes.
        const size_t limit = mtu - part;
        const size_t count = (body.size() + limit - 1) / limit;
        // The fragment index is one byte, so 256 fragments is the most one packet id can carry.
        if (count > 256) {
            m_shared.log.write("multi_link_drop",
                               {{"connect_id", flow.connectId}, {"reason", "reply too long"}});
            return;
        }
        const uint8_t id = flow.packetId++;
        for (size_t i = 0; i < count; ++i) {
            const bool last = i + 1 == count;
            // 0xE0 sets bits 7 and 6 and the fragment bit; 0x10 added on the final one makes the
            // 0x30 pair onData reads as last.
            std::vector<uint8_t> frame = {uint8_t(0xE0 | (last ? 0x10 : 0) | (ipv6 ? 0x02 : 0))};
            putU32(frame, ++flow.sequence);
            frame.insert(frame.end(), {id, uint8_t(i)});
            putSource(frame, from);
            const size_t begin = i * limit, end = std::min(body.size(), begin + limit);
            frame.insert(frame.end(), body.begin() + long(begin), body.begin() + long(end));
            frames.push_back(std::move(frame));
        }
    }
    // Counts payloads, not frames or link sends.
    ++flow.datagramsOut;
    for (const auto& frame : frames)
        for (const auto& link : flow.links) link->sendFrame(frame);
}

void RelayMultiLink::removeLink(const std::shared_ptr<Link>& link) {
    m_streamLinks.erase(link);
    // Linear scans of both maps; a link appears under whichever key its path stored it.
    for (auto* links : {&m_datagramLinks, &m_tunnelLinks}) {
        for (auto it = links->begin(); it != links->end();)
            it = it->second == link ? links->erase(it) : std::next(it);
    }
    auto flow = link->flow.lock();
    if (!flow) return;
    std::erase(flow->links, link);
    // A flow with links left keeps running; the last removal closes its sockets, which ends their
    // receive loops, and erases it from m_flows.
    if (!flow->links.empty()) return;
    flow->ended = true;
    boost::system::error_code ignored;
    for (auto& [to, destination] : flow->destinations) destination->socket.close(ignored);
    flow->destinations.clear();
    m_shared.log.write("multi_link_flow_end", {{"connect_id", flow->connectId},
                                               {"flow_seq", flow->flowSeq},
                                               {"frames_in", flow->framesIn},
                                               {"duplicates", flow->duplicates},
                                               {"datagrams_in", flow->datagramsIn},
                                               {"datagrams_out", flow->datagramsOut}});
    m_flows.erase({flow->connectId, flow->flowSeq});
}

json RelayMultiLink::command(const json& command) {
    const std::string name = command.value("command", "");
    // "on" defaults to true, so {"command":"multi-link-silent"} turns silence on.
    const bool on = command.value("on", true);
    if (name == "multi-link-refuse") {
        m_refuse = on;
        return {{"ok", true}};
    }
    if (name == "multi-link-silent") {
        m_silent = on;
        return {{"ok", true}};
    }
    if (name == "multi-link-close") {
        const std::string listener = command.value("listener", "");
        const std::string transport = command.value("transport", "");
        // Targets are collected first because removeLink changes flow->links and m_flows.
        std::vector<std::shared_ptr<Link>> targets;
        for (const auto& [key, flow] : m_flows)
            for (const auto& link : flow->links)
                if ((listener.empty() || link->listener == listener) &&
                    (transport.empty() || link->transport == transport))
                    targets.push_back(link);
        for (const auto& link : targets) {
            // SEC_CLOSE is sent before removal while the link can still send.
            link->sendFrame(ack(DataChannelProtocol::SEC_CLOSE, link->transport == "stream"));
            removeLink(link);
        }
        return {{"ok", true}, {"applied", targets.size()}};
    }
    if (name == "multi-link-stats") {
        json flows = json::array();
        for (const auto& [key, flow] : m_flows) {
            json links = json::array();
            for (const auto& link : flow->links)
                links.push_back({{"name", link->name}, {"datagrams", link->datagrams}});
            flows.push_back({{"connect_id", flow->connectId},
                             {"flow_seq", flow->flowSeq},
                             {"links", links},
                             {"frames_in", flow->framesIn},
                             {"duplicates", flow->duplicates},
                             {"fragments", flow->fragments},
                             {"datagrams_in", flow->datagramsIn},
                             {"datagrams_out", flow->datagramsOut}});
        }
        return {{"ok", true}, {"flows", flows}};
    }
    return {{"ok", false}, {"error", "unknown command"}};
}

void RelayMultiLink::stop() {
    boost::system::error_code ignored;
    // Links held elsewhere (e.g. by a LinkStream) find their flow gone on their next datagram and
    // are answered with SEC_CLOSE.
    for (auto& [key, flow] : m_flows) {
        flow->ended = true;
        for (auto& [to, destination] : flow->destinations) destination->socket.close(ignored);
        flow->destinations.clear();
        flow->links.clear();
    }
    m_flows.clear();
    m_datagramLinks.clear();
    m_streamLinks.clear();
    m_tunnelLinks.clear();
    // Clearing the limiter lets the first unknown-link answer after stop go out at once.
    m_closesSent.clear();
}

}  // namespace hxrelay
