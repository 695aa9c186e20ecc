/*
 * Handles the encrypted hop control stream for one connection, as a state machine that moves from
 * awaitingConnect to established to closing. onInput cuts frames from the peer's buffer and
 * handleFrame dispatches them by kind. handleConnect decrypts and validates a Connect, then
 * answers with a ConnectAck and, for new or joined sessions, one push notice per data address,
 * timed by config. Connect ids live in a set shared by reference across connections, so reconnects
 * and joins can find ids issued earlier. onCommand and the static configure change behaviour on
 * test commands.
 */
#include "tests/peers/relay/relayHopControl.h"

#include <nlohmann/json.hpp>

#include "proto/controlChannel.pb.h"
#include "proto/controlChannelPush.pb.h"

namespace hxrelay {

using nlohmann::json;
using Frame = hxproxy::HopControlFrame;
namespace pb = ControlChannelProtocol;

// The cipher is keyed once from the shared hop key and IV and is used for both decrypting the
// Connect and composing replies.
RelayHopControl::RelayHopControl(RelayShared& shared, ConnectIds& connectIds)
    : m_shared(shared), m_connectIds(connectIds), m_cipher(shared.config.hop.key, shared.config.hop.iv) {}

// Once closing, input is discarded, so nothing more is parsed after a failure, a disconnect or a
// drop.
void RelayHopControl::onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) {
    if (m_state == State::closing) return buffered.clear();
    size_t used = 0;
    while (m_state != State::closing) {
        const size_t left = buffered.size() - used;
        const uint8_t* p = buffered.data() + used;
        if (left < Frame::kHeaderSize) break;
        if (p[0] != Frame::kMagic0 || p[1] != Frame::kMagic1) return fail(peer, "bad magic");
        if (p[3] != Frame::kEncrypted) return fail(peer, "flag " + std::to_string(p[3]));
        // The length is big-endian over bytes 4 and 5, so 01 2C gives 300. The magic, encrypted
        // flag and length bound are all checked before the body has arrived.
        const size_t length = size_t(p[4]) << 8 | p[5];
        if (length > kMaxPayload) return fail(peer, "bad length " + std::to_string(length));
        if (left < Frame::kHeaderSize + length) break;
        used += Frame::kHeaderSize + length;
        // Every false return from handleFrame leaves the state closing, so the unerased buffer is
        // cleared by the next call.
        if (!handleFrame(peer, p[2], p + Frame::kHeaderSize, length)) return;
    }
    buffered.erase(buffered.begin(), buffered.begin() + long(used));
}

// The comma expressions call fail, which returns nothing, and then yield false. A Connect is taken
// only as the first frame, and a heartbeat only after a successful Connect.
bool RelayHopControl::handleFrame(StreamPeer& peer, uint8_t kind, const uint8_t* payload, size_t length) {
    switch (kind) {
        case Frame::kConnect:
            if (m_state != State::awaitingConnect) return fail(peer, "second connect"), false;
            return handleConnect(peer, payload, length);
        case Frame::kHeartbeat:
            if (m_state != State::established) return fail(peer, "heartbeat before login"), false;
            if (length != 0) return fail(peer, "heartbeat with payload"), false;
            m_shared.log.write("hop_heartbeat",
                               {{"connection", peer.id()}, {"replied", m_shared.config.heartbeatReplies}});
            // The answer frame has an empty payload, and it is sent only when heartbeat replies
            // are configured on.
            if (m_shared.config.heartbeatReplies) send(peer, Frame::kHeartbeatAnswer, {});
            return true;
        case Frame::kDisconnect:
            if (length != 0) return fail(peer, "disconnect with payload"), false;
            m_shared.log.write("hop_disconnect", {{"connection", peer.id()}, {"connect_id", m_connectId}});
            // closeAfterWrites lets the frames already queued, such as a pending ack or pushes, go
            // out before the close.
            m_state = State::closing;
            peer.closeAfterWrites();
            return false;
        default:
            return fail(peer, "frame kind " + std::to_string(kind)), false;
    }
}

// Checks run in order: decryption, parse, state, version "1", then a non-empty node list whose ids
// run 1, 2, 3 and so on, all over TCP. The first failure closes the connection as malformed.
bool RelayHopControl::handleConnect(StreamPeer& peer, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> plain;
    if (!m_cipher.decrypt(payload, length, plain)) return fail(peer, "connect does not decrypt"), false;
    pb::Connect connect;
    if (!connect.ParseFromArray(plain.data(), int(plain.size())))
        return fail(peer, "connect does not parse"), false;
    const auto state = static_cast<int>(connect.state());
    if (state != pb::CONN_CLIENT_REQUEST && state != pb::CONN_RECONNECT_REQUEST)
        return fail(peer, "connect state " + std::to_string(state)), false;
    if (connect.version() != "1") return fail(peer, "connect version"), false;
    if (!connect.has_node_list() || connect.node_list().nodes_size() == 0)
        return fail(peer, "connect without nodes"), false;
    uint32_t outIndex = 0;
    for (int i = 0; i < connect.node_list().nodes_size(); ++i) {
        const auto& n = connect.node_list().nodes(i);
        if (n.node_id() != uint32_t(i + 1)) return fail(peer, "node ids out of order"), false;
        if (n.transport() != pb::CCTP_TCP) return fail(peer, "node transport"), false;
        // Each node adds one push, and a node with IPv6 adds one more. For example, 3 nodes with
        // one having IPv6 gives 4 pushes, with source ids 1 to 4.
        outIndex += n.ipv6().empty() ? 1 : 2;
    }

    json event = describe(connect);
    event["connection"] = peer.id();
    event["port"] = peer.localPort();
    bool close = false;
    // Only client requests consult takeUnansweredLogin. When it returns an event name, that name
    // is logged, no ack is sent, and the peer is dropped only if it set close. Otherwise the
    // connection just stops reading.
    if (const char* aside =
            state == pb::CONN_CLIENT_REQUEST ? m_shared.takeUnansweredLogin(close) : nullptr) {
        m_shared.log.write(aside, {{"connection", peer.id()}});
        m_state = State::closing;  // reads nothing more
        if (close) peer.drop();
        return false;
    }
    const std::string& asked = connect.connect_info().connect_id();
    pb::ConnectAck ack;
    bool pushes = false;
    if (state == pb::CONN_RECONNECT_REQUEST) {
        // A positive refuseReconnects counter refuses the next reconnect, and each refusal uses up
        // one count. An unknown id is refused too. Either way m_connectId stays empty, so the ack
        // keeps its failed state.
        if (m_shared.refuseReconnects > 0 || !m_connectIds.count(asked)) {
            if (m_shared.refuseReconnects > 0) --m_shared.refuseReconnects;
            ack.set_state(pb::CONN_RECONNECT_FAILED);
            event["result"] = "reconnect_failed";
        } else {
            m_connectId = asked;
            event["result"] = "success";
        }
    } else if (m_shared.config.hop.refuseCode) {
        ack.set_state(pb::CONN_FAILED);
        ack.mutable_error_message()->set_code(*m_shared.config.hop.refuseCode);
        ack.mutable_error_message()->set_error_msg("refused by the relay");
        event["result"] = "refused";
    } else if (!asked.empty() && !m_connectIds.count(asked)) {
        ack.set_state(pb::CONN_FAILED);
        ack.mutable_error_message()->set_code(2);
        ack.mutable_error_message()->set_error_msg("unknown connect id");
        event["result"] = "refused";
    } else {
        // A new id is the prefix plus the set's size plus one. With two ids already issued, it is
        // prefix + "3".
        m_connectId = asked.empty()
                          ? m_shared.config.hop.connectIdPrefix + std::to_string(m_connectIds.size() + 1)
                          : asked;
        m_connectIds.insert(m_connectId);
        event["result"] = asked.empty() ? "success" : "joined";
        pushes = true;
    }
    // m_connectId is set only on the successful branches, and the state then becomes CONN_SUCCESS,
    // overriding nothing set above. The ack then carries the data ports, ticket and tokens from
    // config.
    if (!m_connectId.empty()) {
        ack.set_state(pb::CONN_SUCCESS);
        ack.set_connect_id(m_connectId);
        const auto& a = m_shared.config.ack;
        const auto& h = m_shared.config.hop;
        auto* config = ack.mutable_config_info();
        for (uint16_t port : a.udpPorts) config->add_udp_data_ports(port);
        for (uint16_t port : a.fakeTcpPorts) config->add_fake_tcp_data_ports(port);
        if (a.dnsMasqPort) config->set_dns_masq_port(*a.dnsMasqPort);
        config->set_data_ticket(std::string(h.dataTicket.begin(), h.dataTicket.end()));
        if (a.heartbeat) {
            // The heartbeat pair is read as the interval first and the maximum count second.
            config->set_heartbeat_interval(a.heartbeat->first);
            config->set_heartbeat_max_times(a.heartbeat->second);
        }
        config->set_auth_token(h.authToken);
        config->set_service_ability(h.serviceAbility);
        event["connect_id"] = m_connectId;
        m_state = State::established;
    }
    m_shared.log.write("hop_connect", event);
    // noticesFirst sends the pushes before the ack. noticesWithAnswer joins the ack and all pushes
    // into one write. Either flag forces the delay to 0. Otherwise a nonzero noticesAfterMs
    // gathers the pushes and sends them later as one delayed write.
    const bool noticesFirst = pushes && m_shared.config.hop.noticesFirst;
    const bool oneWrite = pushes && m_shared.config.hop.noticesWithAnswer;
    const uint32_t noticesAfterMs = noticesFirst || oneWrite ? 0 : m_shared.config.hop.noticesAfterMs;
    std::vector<uint8_t> written, later;
    // The ack always goes through send or written; only push frames are ever deferred into later.
    const auto write = [&](uint8_t kind, const std::string& message) {
        if (oneWrite) {
            append(written, kind, message);
        } else if (noticesAfterMs > 0 && kind == Frame::kPush) {
            append(later, kind, message);
        } else {
            send(peer, kind, message);
        }
    };
    if (!noticesFirst) write(Frame::kConnectAck, ack.SerializeAsString());
    // Reconnects and refusals stop after the ack, with no pushes.
    if (!pushes) return true;
    for (uint32_t id = 1; id <= outIndex; ++id) {
        pb::Push push;
        push.set_type(pb::PUSH_NOTICE);
        push.set_connect_id(m_connectId);
        push.set_src_node_id(id);
        push.set_state(pb::PE_CONNECT_SUCCESS);
        write(Frame::kPush, push.SerializeAsString());
    }
    if (noticesFirst) write(Frame::kConnectAck, ack.SerializeAsString());
    // With both flags set, that single write holds the pushes first and then the ack.
    if (oneWrite) peer.send(std::move(written));
    if (!later.empty()) peer.sendAfter(std::chrono::milliseconds(noticesAfterMs), std::move(later));
    m_shared.log.write("hop_pushes", {{"connection", peer.id()},
                                      {"count", outIndex},
                                      {"before_answer", noticesFirst},
                                      {"with_answer", oneWrite},
                                      {"after_ms", noticesAfterMs}});
    return true;
}

// "fields" lists, as the numbers 1 to 9 checked below, which members of the Connect are set or
// non-default. The password is reduced to has_password, so it never reaches the log.
json RelayHopControl::describe(const pb::Connect& c) {
    json d{{"state", int(c.state())}, {"version", c.version()}, {"auth_type", int(c.auth_type())}};
    json fields = json::array();
    if (c.state() != 0) fields.push_back(1);
    if (!c.version().empty()) fields.push_back(2);
    if (c.has_user_info()) fields.push_back(3);
    if (c.has_client_info()) fields.push_back(4);
    if (c.has_connect_info()) fields.push_back(5);
    if (c.has_config_info()) fields.push_back(6);
    if (c.has_node_list()) fields.push_back(7);
    if (c.has_rate_limit()) fields.push_back(8);
    if (c.auth_type() != 0) fields.push_back(9);
    d["fields"] = fields;
    if (c.has_user_info()) {
        const auto& u = c.user_info();
        d["user"] = {{"username", u.username()},
                     {"has_password", !u.password().empty()},
                     {"dev_type", u.dev_type()},
                     {"dev_sn", u.dev_sn()},
                     {"product_line", u.product_line()},
                     {"client_version", u.client_version()},
                     {"shunt_identifier", u.shunt_identifier()},
                     {"zone_id", u.zone_id()},
                     {"game_id", u.game_id()},
                     {"game_identifier", u.game_identifier()},
                     {"auth_token", u.auth_token()}};
    }
    if (c.has_client_info()) d["client_info_size"] = c.client_info().ByteSizeLong();
    if (c.has_connect_info()) {
        const auto& i = c.connect_info();
        json info{{"flag_2", i.flag_2()}, {"value_3", i.value_3()}, {"value_5", i.value_5()}};
        if (!i.connect_id().empty()) info["connect_id"] = i.connect_id();
        const std::pair<const char*, uint32_t> limits[] = {
            {"tcp_max_connections", i.tcp_max_connections()},
            {"udp_max_connections", i.udp_max_connections()},
            {"icmp_max_connections", i.icmp_max_connections()},
            {"connection_idle_timeout_fast", i.connection_idle_timeout_fast()},
            {"connection_idle_timeout_udp", i.connection_idle_timeout_udp()},
            {"connection_idle_timeout_tcp", i.connection_idle_timeout_tcp()}};
        for (const auto& [name, value] : limits) {
            // Limits of zero are left out, so only the limits the client set appear.
            if (value) info[name] = value;
        }
        d["connect_info"] = info;
    }
    json nodes = json::array();
    for (const auto& n : c.node_list().nodes()) {
        json node{{"node_id", n.node_id()}, {"ip", n.ip()}, {"transport", int(n.transport())}};
        if (n.port()) node["port"] = n.port();
        node["tcp_data_ports"] = std::vector<uint32_t>(n.tcp_data_ports().begin(), n.tcp_data_ports().end());
        node["udp_data_ports"] = std::vector<uint32_t>(n.udp_data_ports().begin(), n.udp_data_ports().end());
        if (!n.ipv6().empty()) node["ipv6"] = n.ipv6();
        nodes.push_back(node);
    }
    d["nodes"] = nodes;
    return d;
}

void RelayHopControl::send(StreamPeer& peer, uint8_t kind, const std::string& message) {
    std::vector<uint8_t> bytes;
    append(bytes, kind, message);
    // When compose fails, append adds nothing and nothing is sent.
    if (!bytes.empty()) peer.send(std::move(bytes));
}

void RelayHopControl::append(std::vector<uint8_t>& bytes, uint8_t kind, const std::string& message) {
    auto frame = Frame::compose(kind, message, m_cipher);
    if (!frame) return;
    bytes.insert(bytes.end(), frame->c_data(), frame->c_data() + frame->size());
}

// The state becomes closing before malformed is reported, so any later input is discarded.
void RelayHopControl::fail(StreamPeer& peer, const std::string& reason) {
    m_state = State::closing;
    peer.malformed(reason);
}

// A false return leaves the command unhandled by this connection. A force-offline is sent only
// once a Connect has succeeded. The code is set only when given, and the log reports push.code()
// either way.
bool RelayHopControl::onCommand(StreamPeer& peer, const json& command) {
    const std::string name = command.value("command", "");
    if (name == "hop-force-offline") {
        if (m_state != State::established) return false;
        pb::Push push;
        push.set_type(pb::PUSH_CONTROL);
        push.set_connect_id(m_connectId);
        push.set_state(pb::PE_FORCE_OFFLINE);
        if (command.contains("code")) push.set_code(command.value("code", 0u));
        send(peer, Frame::kPush, push.SerializeAsString());
        m_shared.log.write("hop_force_offline", {{"connection", peer.id()}, {"code", push.code()}});
        return true;
    }
    if (name == "drop") {
        // A connection already closing does not take the drop.
        if (m_state == State::closing) return false;
        m_shared.log.write("dropped", {{"connection", peer.id()}});
        m_state = State::closing;
        peer.drop();
        return true;
    }
    return false;
}

void RelayHopControl::onClosed(StreamPeer&) {
    m_state = State::closing;
}

// This is static: it changes the shared config, which affects Connects answered from then on. "on"
// defaults to true and "code" defaults to 1, while an explicit false clears the refusal.
json RelayHopControl::configure(RelayShared& shared, const json& command) {
    const std::string name = command.value("command", "");
    if (name == "hop-refuse") {
        if (command.value("on", true)) {
            shared.config.hop.refuseCode = command.value("code", 1u);
        } else {
            shared.config.hop.refuseCode.reset();
        }
        return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "unknown command"}};
}

}  // namespace hxrelay
