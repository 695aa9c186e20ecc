/*
 * Builds and reads the Connect, ConnectAck and Push messages a hop session exchanges with its
 * relay. composeFirstConnect turns a FirstLogin into a Connect that the caller keeps. On success,
 * readConnectAck writes the relay's connect id and ConfigInfo into that stored Connect through
 * takeAcceptedAnswer. composeLaterConnect then rewrites the same Connect for the next login, so a
 * reconnect carries the accepted id. Push frames go through readPush and then classifyPush.
 */
#include "engine/multi_hop_session/controlChannelMessage.h"

#include <climits>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// Shared by a first login and by any later login that is not a reconnect, so both send the same
// fixed flag and value next to the connect id.
void writeConnectHead(ControlChannelProtocol::ConnectInfo* info, const std::string& connectId) {
    info->set_connect_id(connectId);
    info->set_flag_2(false);
    info->set_value_3(1800);
}

// Only fills an existing user_info: a Connect composed without user parameters never gets a token,
// and an absent token leaves any earlier one in place.
void writeAuthToken(ControlChannelProtocol::Connect& c, const std::optional<std::string>& authToken) {
    if (authToken && c.has_user_info()) c.mutable_user_info()->set_auth_token(*authToken);
}

}  // namespace

// Node ids count from 1 in chain order, so three hops get 1, 2 and 3. A node's port is its first
// TCP data port and stays unset when it has none. The connection limits are written only when
// present.
ControlChannelProtocol::Connect ControlChannelMessage::composeFirstConnect(const FirstLogin& login) {
    ControlChannelProtocol::Connect c;
    c.set_state(ControlChannelProtocol::CONN_CLIENT_REQUEST);
    c.set_auth_type(authTypeFor(login.authMethod));
    c.set_version("1");
    if (login.user) {
        const UserParams& p = *login.user;
        auto* u = c.mutable_user_info();
        u->set_username(p.username);
        u->set_password(p.password);
        u->set_dev_type(std::to_string(p.clientType));
        u->set_dev_sn(p.serial);
        u->set_product_line(p.productLine);
        u->set_client_version(p.clientVersion);
        u->set_shunt_identifier(p.shuntIdentifier);
        u->set_zone_id(p.zoneId);
        u->set_game_id(std::to_string(p.gameId));
        u->set_game_identifier(p.zoneFlag);
        writeAuthToken(c, login.authToken);
    }
    c.mutable_client_info()->set_client_type(ControlChannelProtocol::CLIENT_TYPE_CLIENT);
    writeConnectHead(c.mutable_connect_info(), login.connectId);
    auto* nodes = c.mutable_node_list();
    uint32_t nodeId = 0;
    for (const HopNode& hop : login.nodes) {
        auto* n = nodes->add_nodes();
        n->set_ip(hop.ip);
        if (!hop.tcpDataPorts.empty()) n->set_port(hop.tcpDataPorts.front());
        n->set_transport(ControlChannelProtocol::CCTP_TCP);
        n->set_node_id(++nodeId);
        for (uint16_t p : hop.tcpDataPorts) n->add_tcp_data_ports(p);
        for (uint16_t p : hop.udpDataPorts) n->add_udp_data_ports(p);
        n->set_ipv6(hop.ipv6);
    }
    auto* info = c.mutable_connect_info();
    info->set_value_5(4);
    if (login.limits) {
        const Limits& l = *login.limits;
        info->set_tcp_max_connections(l.tcpMax);
        info->set_udp_max_connections(l.udpMax);
        info->set_icmp_max_connections(l.icmpMax);
        info->set_connection_idle_timeout_fast(l.idleFast);
        info->set_connection_idle_timeout_udp(l.idleUdp);
        info->set_connection_idle_timeout_tcp(l.idleTcp);
    }
    return c;
}

// A reconnect keeps connect_info as takeAcceptedAnswer left it, so the relay sees the id it
// accepted; the version is rewritten either way.
void ControlChannelMessage::composeLaterConnect(ControlChannelProtocol::Connect& stored, bool reconnecting,
                                                const std::string& connectId,
                                                const std::optional<std::string>& authToken) {
    if (reconnecting) {
        stored.set_state(ControlChannelProtocol::CONN_RECONNECT_REQUEST);
    } else {
        stored.set_state(ControlChannelProtocol::CONN_CLIENT_REQUEST);
        writeConnectHead(stored.mutable_connect_info(), connectId);
    }
    stored.set_version("1");
    writeAuthToken(stored, authToken);
}

ControlChannelProtocol::AuthType ControlChannelMessage::authTypeFor(const std::string& authMethod) {
    return authMethod == "LUMORA" ? ControlChannelProtocol::AUTH_TYPE_LUMORA
                                  : ControlChannelProtocol::AUTH_TYPE_DEFAULT;
}

// Masks each value to its low 16 bits and lets the set drop duplicates and sort: 80, 65616 (65536
// + 80) and 443 become {80, 443}.
std::set<uint16_t> ControlChannelMessage::portSet(const google::protobuf::RepeatedField<uint32_t>& ports) {
    std::set<uint16_t> out;
    for (uint32_t p : ports) out.insert(uint16_t(p & 0xFFFF));
    return out;
}

bool ControlChannelMessage::allowsKcpTunnel(uint64_t serviceAbility) {
    // Shifts the ability bit down to position 0 and tests it: with the bit at position b, 1 << b
    // yields true and 0 yields false.
    return (serviceAbility >> ControlChannelProtocol::SERVICE_ABILITY_KCPTUNNEL) & 1u;
}

ControlChannelMessage::PushAction ControlChannelMessage::classifyPush(
    const ControlChannelProtocol::Push& push, uint32_t& code) {
    // Copied before the switch, so the caller receives the code for every push type, not only
    // force-offline.
    code = push.code();
    // Switching on the int lets a type outside the enum reach default and come back as
    // unknownType.
    switch (static_cast<int>(push.type())) {
        case ControlChannelProtocol::PUSH_RPC:
            return PushAction::none;
        case ControlChannelProtocol::PUSH_CONTROL:
            return push.state() == ControlChannelProtocol::PE_FORCE_OFFLINE ? PushAction::forceOffline
                                                                            : PushAction::none;
        case ControlChannelProtocol::PUSH_NOTICE:
            return push.state() == ControlChannelProtocol::PE_CONNECT_SUCCESS ? PushAction::nodeConnected
                                                                              : PushAction::none;
        default:
            return PushAction::unknownType;
    }
}

ControlChannelMessage::AckAction ControlChannelMessage::readConnectAck(
    const uint8_t* data, size_t len, ControlChannelProtocol::ConnectAck& current,
    ControlChannelProtocol::Connect& stored) {
    // Lengths above INT32_MAX are refused before the cast, because ParseFromArray takes an int
    // size.
    if (len > size_t(INT32_MAX) || !current.ParseFromArray(data, int(len))) {
        HXLOG_ERROR("parse connect ack message failed.");
        return AckAction::parseFailed;
    }
    // Only CONN_SUCCESS touches the stored Connect; a refusal or a failed reconnect leaves it as
    // it was.
    switch (static_cast<int>(current.state())) {
        case ControlChannelProtocol::CONN_SUCCESS:
            takeAcceptedAnswer(stored, current);
            return AckAction::accepted;
        case ControlChannelProtocol::CONN_FAILED:
            if (!current.has_error_message()) {
                HXLOG_ERROR("connect ack message do not have error message.");
                return AckAction::refusedWithoutMessage;
            }
            return AckAction::refused;
        case ControlChannelProtocol::CONN_RECONNECT_FAILED:
            return AckAction::reconnectFailed;
        default:
            return AckAction::none;
    }
}

bool ControlChannelMessage::readPush(const uint8_t* data, size_t len, ControlChannelProtocol::Push& push) {
    if (len > size_t(INT32_MAX) || !push.ParseFromArray(data, int(len))) {
        HXLOG_ERROR("parse push message failed.");
        return false;
    }
    // An out-of-range type is only logged: the push still counts as parsed, and classifyPush later
    // reports it as unknownType.
    if (push.type() < ControlChannelProtocol::PUSH_NOTICE || push.type() > ControlChannelProtocol::PUSH_RPC) {
        HXLOG_ERROR("unknow push type:%u", unsigned(push.type()));
    }
    return true;
}

void ControlChannelMessage::takeAcceptedAnswer(ControlChannelProtocol::Connect& stored,
                                               const ControlChannelProtocol::ConnectAck& ack) {
    stored.mutable_connect_info()->set_connect_id(ack.connect_id());
    // Clearing when the answer has no ConfigInfo keeps an earlier login's configuration out of the
    // next request.
    if (ack.has_config_info()) {
        stored.mutable_config_info()->CopyFrom(ack.config_info());
    } else {
        stored.mutable_config_info()->Clear();
    }
}

}  // namespace hxproxy
