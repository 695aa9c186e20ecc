/*
 * Serves the tunnel's UDP data port. registerRoutes routes datagrams by their leading bytes to
 * onSessionHeader, onClose and onData. A session header with a known token creates, keeps or moves
 * a Flow keyed by the sender's peer string, and is answered with the raw 14-byte reply. Data is
 * parsed, reassembled, unmasked and handed to deliver, which forwards it through a per-destination
 * socket or answers from the local services. Answers return through receive and replyToClient.
 * endFlow, stopSessions and stop close a flow's sockets and mark it ended so pending receives
 * stop.
 */
#include "tests/peers/relay/relayUdpDataPort.h"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/peers/relay/relayUdpDataKcp.h"

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::string hex(std::span<const uint8_t> bytes) {
    return toHex(bytes.data(), bytes.size());
}

// IPv4 uses only the first four address bytes.
udp::endpoint endpointOf(const TunnelAddress& a) {
    if (a.ipv6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(a.address.begin(), a.address.end(), bytes.begin());
        return {asio::ip::address_v6(bytes), a.port};
    }
    asio::ip::address_v4::bytes_type bytes;
    std::copy(a.address.begin(), a.address.begin() + 4, bytes.begin());
    return {asio::ip::address_v4(bytes), a.port};
}

// Leaves the unused IPv4 bytes zero, so results compare equal to parsed addresses under
// TunnelAddress::operator==.
TunnelAddress addressOf(const udp::endpoint& e) {
    TunnelAddress a;
    a.port = e.port();
    if (e.address().is_v6()) {
        a.ipv6 = true;
        const auto bytes = e.address().to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), a.address.begin());
    } else {
        const auto bytes = e.address().to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), a.address.begin());
    }
    return a;
}

}  // namespace

// One socket per address a flow sends to. Its buffer is reused by every receive on that socket.
struct RelayUdpDataPort::Destination {
    explicit Destination(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    udp::endpoint target;
    TunnelAddress replyFrom;
    bool virtualSource = false;  // answers appear to come from replyFrom
    udp::endpoint sender;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
};

// Per-client state. `scratch` holds each whole, unmasked payload until deliver has used it.
struct RelayUdpDataPort::Flow {
    std::string peer;
    DatagramReply reply;
    TunnelSessionHeader header;
    TunnelSessionId id{};
    TunnelReassembler reassembler;
    uint8_t packetCounter = 0;
    // Keyed by the address the client named, which may differ from the socket's target when that
    // address is loopback.
    std::map<TunnelAddress, std::shared_ptr<Destination>> destinations;
    std::vector<uint8_t> scratch;
    uint64_t datagramsIn = 0, datagramsOut = 0, bytesIn = 0, bytesOut = 0;
    // Set by endFlow and stop; receive handlers check it so late answers are dropped.
    bool ended = false;
    // The KCP form (option 11): datagrams both ways are its messages.
    std::shared_ptr<RelayUdpDataKcp> kcp;
    uint64_t kcpSegmentsIn = 0;
};

RelayUdpDataPort::RelayUdpDataPort(asio::io_context& io, RelayShared& shared,
                                   const RelayLocalServices& services)
    : m_io(io), m_shared(shared), m_services(services) {}

RelayUdpDataPort::~RelayUdpDataPort() {
    stop();
}

// Routes by prefix: the session header by its magic, the close signal by its first four bytes, and
// data by the eight pairs of flags 0–3 with L 6 or 18. Flags 2 is routed here but refused by the
// parser.
void RelayUdpDataPort::registerRoutes(RelayStreamDispatcher& dispatcher) {
    dispatcher.addDatagramRoute("udp_tunnel_header", {0xAE, 0xDB, 0xCB, 0xEC},
                                [this](std::span<const uint8_t> d, const DatagramReply& reply,
                                       const DatagramOrigin& origin) { onSessionHeader(d, reply, origin); });
    dispatcher.addDatagramRoute("udp_tunnel_close", {0x05, 0x00, 0x00, 0x08},
                                [this](std::span<const uint8_t> d, const DatagramReply&,
                                       const DatagramOrigin& origin) { onClose(d, origin); });
    for (uint8_t flags = 0; flags <= 3; ++flags) {
        for (uint8_t length : {uint8_t(6), uint8_t(18)}) {
            dispatcher.addDatagramRoute("udp_tunnel_data", {flags, length},
                                        [this](std::span<const uint8_t> d, const DatagramReply& reply,
                                               const DatagramOrigin& origin) { onData(d, reply, origin); });
        }
    }
}

void RelayUdpDataPort::malformed(const DatagramOrigin& origin, const std::string& reason) {
    m_shared.log.write("malformed", {{"transport", "udp_tunnel"},
                                     {"listener", origin.listener},
                                     {"peer", origin.peer},
                                     {"reason", reason}});
}

void RelayUdpDataPort::onSessionHeader(std::span<const uint8_t> datagram, const DatagramReply& reply,
                                       const DatagramOrigin& origin) {
    std::string reason;
    const auto header = parseTunnelSessionHeader(datagram, reason);
    if (!header) {
        malformed(origin, reason);
        return;
    }
    // ICMP flows are rejected on this port and get no reply.
    if (header->icmp) {
        malformed(origin, "ICMP-flow session header on the UDP data port");
        return;
    }
    nlohmann::json fields = {{"peer", origin.peer},
                             {"mtu", header->mtu},
                             {"masked", header->mask.has_value()},
                             {"kcp", header->kcp},
                             {"closed_list", header->closedList},
                             {"end_point_type", header->endPointType},
                             {"remote", header->remote},
                             {"with_session_id", header->sessionId.has_value()}};
    // An unknown token is answered with status 3 and an all-zero id, and no flow is kept.
    if (!m_shared.tokens.contains(header->token)) {
        fields["status"] = 3;
        fields["reason"] = "unknown token";
        m_shared.log.write("udp_session", fields);
        const auto answer = tunnelSessionReply(3, {});
        reply({answer.begin(), answer.end()});
        return;
    }

    std::shared_ptr<Flow> flow;
    auto it = m_flows.find(origin.peer);
    // The same peer with the same token keeps its flow, and the stored header is not replaced by
    // the new one.
    if (it != m_flows.end() && it->second->header.token == header->token) {
        flow = it->second;
        fields["repeat"] = true;
    } else {
        // A different token from the same peer ends the old flow first.
        if (it != m_flows.end()) endFlow(origin.peer, "replaced");
        // A header naming the id of a flow it owns moves that flow here (a
        // client that switched to a fresh socket).
        if (header->sessionId) {
            // Moves a flow only when both the session id and the token match. The loop stops right
            // after the erase.
            for (auto& [peer, candidate] : m_flows) {
                if (candidate->id == *header->sessionId && candidate->header.token == header->token) {
                    flow = candidate;
                    fields["moved_from"] = peer;
                    m_flows.erase(peer);
                    break;
                }
            }
        }
        if (!flow) {
            // The cap applies only when a new flow would be created, not to repeats or moves.
            if (m_flows.size() >= kMaxFlows) {
                fields["status"] = 3;
                fields["reason"] = "flow table full";
                m_shared.log.write("udp_session", fields);
                const auto answer = tunnelSessionReply(3, {});
                reply({answer.begin(), answer.end()});
                return;
            }
            flow = std::make_shared<Flow>();
            // Ids are handed out in sequence and stored big-endian. For example, 258 becomes 00 00
            // 01 02.
            const uint32_t id = m_nextSessionId++;
            flow->id = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
        }
        flow->peer = origin.peer;
        // A moved flow keeps its id, destinations and reassembler but takes the new peer and
        // header.
        flow->header = *header;
        m_flows[origin.peer] = flow;
    }
    // Set again at each acceptance, so answers go to the socket that sent the latest header.
    flow->reply = reply;
    // The client starts its conversation afresh at every acceptance (the
    // first one, and after a switch or a restart).
    openKcp(*flow);
    fields["status"] = 0;
    fields["session_id"] = hex(flow->id);
    m_shared.log.write("udp_session", fields);
    // Raw even for the KCP form: the client speaks KCP only once accepted.
    const auto answer = tunnelSessionReply(0, flow->id);
    reply({answer.begin(), answer.end()});
}

// Any old conversation is stopped before the header's KCP flag is checked, so turning KCP off also
// ends it.
void RelayUdpDataPort::openKcp(Flow& flow) {
    if (flow.kcp) flow.kcp->stop();
    flow.kcp.reset();
    if (!flow.header.kcp) return;
    flow.kcp = RelayUdpDataKcp::open(m_io, flow.header.token, flow.header.mtu, flow.reply);
    if (!flow.kcp) m_shared.log.write("udp_drop", {{"peer", flow.peer}, {"reason", "no KCP conversation"}});
}

// Returns false, leaving the datagram unclaimed, when the peer has no flow, the flow has no KCP,
// or the first four bytes name another conversation. A segment the engine refuses is still
// claimed.
bool RelayUdpDataPort::claimKcpSegment(std::span<const uint8_t> datagram, const DatagramOrigin& origin) {
    const auto it = m_flows.find(origin.peer);
    if (it == m_flows.end() || !it->second->kcp || !it->second->kcp->owns(datagram)) return false;
    // This copy keeps the flow alive when endFlow erases it from m_flows during the loop below.
    const std::shared_ptr<Flow> flow = it->second;
    // Held: a close signal among the messages ends the flow and its conversation.
    const std::shared_ptr<RelayUdpDataKcp> kcp = flow->kcp;
    ++flow->kcpSegmentsIn;
    std::vector<std::vector<uint8_t>> messages;
    if (!kcp->input(datagram, messages)) {
        malformed(origin, "KCP segment the engine refused");
        return true;
    }
    for (const auto& message : messages) {
        // Once a close signal has ended the flow, the remaining messages are ignored.
        if (flow->ended) break;
        if (isTunnelCloseSignal(message)) {
            endFlow(origin.peer, "close signal");
        } else {
            // Each message is handled like a plain data datagram, and onData finds the flow again
            // by the peer.
            onData(message, flow->reply, origin);
        }
    }
    return true;
}

void RelayUdpDataPort::onData(std::span<const uint8_t> datagram, const DatagramReply& reply,
                              const DatagramOrigin& origin) {
    // Data with no accepted flow for this peer is refused.
    auto it = m_flows.find(origin.peer);
    if (it == m_flows.end()) {
        refuseData(reply, origin);
        return;
    }
    std::shared_ptr<Flow> flow = it->second;
    std::string reason;
    const auto header = parseTunnelDataHeader(datagram, reason);
    if (!header) {
        malformed(origin, reason);
        return;
    }
    // Counted only after the header parses.
    ++flow->datagramsIn;
    std::span<const uint8_t> payload = datagram.subspan(header->size);
    // Flags 1 and 3 go through the reassembler; flags 0 is copied whole.
    if (header->fragment()) {
        switch (flow->reassembler.add(*header, payload, flow->scratch, reason)) {
            case TunnelReassembler::Result::waiting:
                return;
            case TunnelReassembler::Result::bad:
                malformed(origin, reason);
                return;
            case TunnelReassembler::Result::complete:
                break;
        }
    } else {
        flow->scratch.assign(payload.begin(), payload.end());
    }
    // The mask is applied to the whole payload after reassembly, so its offset 0 is the payload's
    // first byte.
    if (flow->header.mask) applyTunnelMask(flow->scratch.data(), flow->scratch.size(), *flow->header.mask);
    flow->bytesIn += flow->scratch.size();
    deliver(flow, header->address, flow->scratch);
}

void RelayUdpDataPort::refuseData(const DatagramReply& reply, const DatagramOrigin& origin) {
    // Always logged. An answer is sent only when there is a reply function and m_refusals allows
    // this peer.
    const bool answered = reply && m_refusals.allow(origin.peer);
    m_shared.log.write("udp_refused", {{"listener", origin.listener},
                                       {"peer", origin.peer},
                                       {"reason", "data without an accepted session"},
                                       {"answered", answered}});
    if (!answered) return;
    const auto answer = tunnelSessionReply(3, {});
    reply({answer.begin(), answer.end()});
}

void RelayUdpDataPort::deliver(const std::shared_ptr<Flow>& flow, const TunnelAddress& to,
                               std::span<const uint8_t> payload) {
    const RelayConfig& config = m_shared.config;
    // Any address other than the relay's own loopback is forwarded to exactly that address.
    if (!to.isLoopback()) {
        forward(flow, to, to, endpointOf(to), payload);
        return;
    }
    // Only when a masquerade port is configured and matches the destination port.
    const bool masquerade = config.ack.dnsMasqPort && to.port == *config.ack.dnsMasqPort;
    if (to.port == 53 || masquerade) {
        std::span<const uint8_t> query = payload;
        nlohmann::json fields = {{"peer", flow->peer}, {"via", masquerade ? "masquerade" : "53"}};
        if (masquerade) {
            // The tag must be stripped before the query can be used; without it the datagram is
            // dropped after logging.
            const auto tagged = splitTunnelDnsTag(payload);
            if (!tagged) {
                m_shared.log.write("malformed", {{"transport", "udp_tunnel"},
                                                 {"peer", flow->peer},
                                                 {"reason", "DNS to the masquerade port without its tag"}});
                return;
            }
            fields["tag"] = tagged->tag;
            query = tagged->query;
        }
        m_shared.log.write("udp_dns", fields);
        if (config.resolver) {
            const udp::endpoint resolver(asio::ip::make_address(config.resolver->address),
                                         config.resolver->port);
            // Forwarded under the loopback key, so answers from the resolver reach the client as
            // if they came from `to`.
            forward(flow, to, to, resolver, query);
        } else if (auto answer = m_services.answer(config.dnsPort, query)) {
            replyToClient(*flow, to, *answer);
        }
        return;
    }
    // Port 0 is only logged as a probe, noting its length and whether every byte is zero; it is
    // then still offered to the local services.
    if (to.port == 0) {
        const bool zeroFilled = std::all_of(payload.begin(), payload.end(), [](uint8_t b) { return b == 0; });
        m_shared.log.write("mtu_probe", {{"length", payload.size()}, {"zero_filled", zeroFilled}});
    }
    if (auto answer = m_services.answer(to.port, payload)) {
        replyToClient(*flow, to, *answer);
    } else {
        m_shared.log.write(
            "udp_drop",
            {{"peer", flow->peer}, {"destination", to.toString()}, {"reason", "no local service"}});
    }
}

void RelayUdpDataPort::forward(const std::shared_ptr<Flow>& flow, const TunnelAddress& to,
                               const TunnelAddress& replyFrom, const udp::endpoint& target,
                               std::span<const uint8_t> payload) {
    auto it = flow->destinations.find(to);
    if (it == flow->destinations.end()) {
        // New destinations past kMaxDestinations are dropped, while ones already open keep
        // working.
        if (flow->destinations.size() >= kMaxDestinations) {
            m_shared.log.write(
                "udp_drop",
                {{"peer", flow->peer}, {"destination", to.toString()}, {"reason", "destination cap"}});
            return;
        }
        auto destination = std::make_shared<Destination>(m_io);
        boost::system::error_code error;
        destination->socket.open(target.protocol(), error);
        if (error) {
            m_shared.log.write("udp_drop", {{"peer", flow->peer}, {"reason", error.message()}});
            return;
        }
        // The answers to a burst come back while the burst is still being
        // written out: the default buffer drops them before they are read.
        const int bufferBytes = 4 << 20;
        // SO_RCVBUFFORCE can go past the system limit but may be refused, in which case the plain
        // SO_RCVBUF is tried and its result is not checked.
        if (::setsockopt(destination->socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes,
                         sizeof bufferBytes) != 0)
            ::setsockopt(destination->socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &bufferBytes,
                         sizeof bufferBytes);
        destination->target = target;
        destination->replyFrom = replyFrom;
        // For a loopback key, answers are reported from the address the client named and accepted
        // only from the target.
        destination->virtualSource = to.isLoopback();
        it = flow->destinations.emplace(to, destination).first;
        m_shared.log.write("udp_destination",
                           {{"peer", flow->peer},
                            {"destination", to.toString()},
                            {"target", target.address().to_string() + ":" + std::to_string(target.port())}});
        // One receive chain is started per destination, when its socket is created.
        receive(flow, destination);
    }
    boost::system::error_code error;
    // The send is synchronous; a failure is logged and the destination kept.
    it->second->socket.send_to(asio::buffer(payload.data(), payload.size()), it->second->target, 0, error);
    if (error) m_shared.log.write("udp_drop", {{"peer", flow->peer}, {"reason", error.message()}});
}

void RelayUdpDataPort::receive(const std::shared_ptr<Flow>& flow,
                               const std::shared_ptr<Destination>& destination) {
    // The weak pointer lets a pending receive finish without keeping an ended flow alive.
    std::weak_ptr<Flow> weak = flow;
    destination->socket.async_receive_from(
        asio::buffer(destination->buffer), destination->sender,
        [this, weak, destination](const boost::system::error_code& error, size_t n) {
            std::shared_ptr<Flow> flow = weak.lock();
            // The chain stops on cancellation, a gone or ended flow, or a closed socket; other
            // errors re-arm it below.
            if (error == asio::error::operation_aborted || !flow || flow->ended ||
                !destination->socket.is_open())
                return;
            if (!error) {
                const std::span<const uint8_t> answer(destination->buffer.data(), n);
                if (!destination->virtualSource) {
                    // Any sender reaching this socket is passed on under its own address.
                    replyToClient(*flow, addressOf(destination->sender), answer);
                } else if (destination->sender == destination->target) {
                    replyToClient(*flow, destination->replyFrom, answer);
                }
            }
            receive(flow, destination);
        });
}

void RelayUdpDataPort::replyToClient(Flow& flow, const TunnelAddress& from,
                                     std::span<const uint8_t> payload) {
    // A copy, because the mask changes the bytes in place.
    std::vector<uint8_t> body(payload.begin(), payload.end());
    if (flow.header.mask) applyTunnelMask(body.data(), body.size(), *flow.header.mask);
    if (flow.kcp) {
        // One message, whatever its length: KCP splits it, not the data header.
        const auto message = frameTunnelPayload(from, body, 0xFFFF, flow.packetCounter);
        if (message.size() != 1 || !flow.kcp->send(message.front())) {
            m_shared.log.write("udp_drop", {{"peer", flow.peer}, {"reason", "KCP refused the reply"}});
            return;
        }
        ++flow.datagramsOut;
        // Counts the payload's own length, not the header's bytes.
        flow.bytesOut += payload.size();
        return;
    }
    const auto datagrams = frameTunnelPayload(from, body, flow.header.mtu, flow.packetCounter);
    // Empty only when more than 256 fragments are needed, since the parser refuses an MTU of 0.
    if (datagrams.empty()) {
        m_shared.log.write("udp_drop",
                           {{"peer", flow.peer}, {"reason", "reply needs more than 256 fragments"}});
        return;
    }
    ++flow.datagramsOut;
    flow.bytesOut += payload.size();
    for (const auto& d : datagrams) flow.reply(d);
}

void RelayUdpDataPort::onClose(std::span<const uint8_t> datagram, const DatagramOrigin& origin) {
    // The route matched only the first four bytes; this also checks the length of 14.
    if (!isTunnelCloseSignal(datagram)) {
        malformed(origin, "close signal of " + std::to_string(datagram.size()) + " bytes");
        return;
    }
    if (!m_flows.count(origin.peer)) {
        malformed(origin, "close signal without a session");
        return;
    }
    endFlow(origin.peer, "close signal");
}

// Erases the flow, marks it ended, stops its KCP, closes its sockets so pending receives end, then
// logs its counters. An unknown peer does nothing.
void RelayUdpDataPort::endFlow(const std::string& peer, const char* why) {
    auto it = m_flows.find(peer);
    if (it == m_flows.end()) return;
    std::shared_ptr<Flow> flow = it->second;
    m_flows.erase(it);
    flow->ended = true;
    if (flow->kcp) flow->kcp->stop();
    boost::system::error_code ignored;
    for (auto& [to, destination] : flow->destinations) destination->socket.close(ignored);
    flow->destinations.clear();
    m_shared.log.write("udp_close", {{"peer", peer},
                                     {"reason", why},
                                     {"session_id", hex(flow->id)},
                                     {"datagrams_in", flow->datagramsIn},
                                     {"datagrams_out", flow->datagramsOut},
                                     {"bytes_in", flow->bytesIn},
                                     {"bytes_out", flow->bytesOut},
                                     {"kcp_segments_in", flow->kcpSegmentsIn}});
}

// A missing or empty end_point_type matches every flow. Flows are collected first because endFlow
// erases from m_flows.
nlohmann::json RelayUdpDataPort::stopSessions(const nlohmann::json& command) {
    const std::string type = command.value("end_point_type", "");
    std::vector<std::shared_ptr<Flow>> stopped;
    for (const auto& [peer, flow] : m_flows) {
        if (type.empty() || flow->header.endPointType == type) stopped.push_back(flow);
    }
    for (const auto& flow : stopped) {
        // Each stopped flow is told status 3 with its own id before it is ended.
        const auto answer = tunnelSessionReply(3, flow->id);
        if (flow->reply) flow->reply({answer.begin(), answer.end()});
        endFlow(flow->peer, "stopped by command");
    }
    return {{"ok", true}, {"applied", stopped.size()}};
}

// Ends every flow the way endFlow does, but without logging or replies; the destructor calls it
// too.
void RelayUdpDataPort::stop() {
    boost::system::error_code ignored;
    for (auto& [peer, flow] : m_flows) {
        flow->ended = true;
        if (flow->kcp) flow->kcp->stop();
        for (auto& [to, destination] : flow->destinations) destination->socket.close(ignored);
        flow->destinations.clear();
    }
    m_flows.clear();
}

}  // namespace hxrelay
