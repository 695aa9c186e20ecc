// Helpers over the hop control channel's messages: the frame kinds that carry
// them, and the readings of a ConnectAck and a Push that every hop session
// makes the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/controlChannel.pb.h"
#include "proto/controlChannelPush.pb.h"

namespace hxproxy {

class ControlChannelMessage {
public:
    // What a first login says about the account and the client.
    struct UserParams {
        std::string username;
        std::string password;
        uint32_t clientType = 0;
        std::string serial;
        std::string productLine;
        std::string clientVersion;
        std::string shuntIdentifier;  // the game area text
        uint32_t zoneId = 0;
        uint32_t gameId = 0;
        std::string zoneFlag;
    };
    // The game's connection limits; 0 means not configured.
    struct Limits {
        uint32_t tcpMax = 0;
        uint32_t udpMax = 0;
        uint32_t icmpMax = 0;
        uint32_t idleFast = 0;
        uint32_t idleUdp = 0;
        uint32_t idleTcp = 0;
    };
    struct HopNode {
        std::string ip;
        std::vector<uint16_t> tcpDataPorts;
        std::vector<uint16_t> udpDataPorts;
        std::string ipv6;
    };
    struct FirstLogin {
        std::optional<UserParams> user;  // absent: sent without user_info
        std::string authMethod;
        std::string connectId;                 // empty except for multi-link sessions
        std::optional<std::string> authToken;  // set by the multi-area and multi-link variants
        std::optional<Limits> limits;          // absent: the game has no session settings
        std::vector<HopNode> nodes;            // in chain order
    };

    // The Connect of a session's first login.
    static ControlChannelProtocol::Connect composeFirstConnect(const FirstLogin& login);
    // Rewrites a stored Connect for a later login: a reconnect request keeps
    // the accepted connect id; any other login writes connect_info fields 1
    // to 3 again with `connectId`.
    static void composeLaterConnect(ControlChannelProtocol::Connect& stored, bool reconnecting,
                                    const std::string& connectId,
                                    const std::optional<std::string>& authToken);

    // Kind byte of the control frame that carries each message.
    enum FrameKind : uint8_t { kConnect = 1, kConnectAck = 2, kPush = 6, kPushAck = 7 };

    // AUTH_TYPE_LUMORA only for exactly "LUMORA" (case and blanks count).
    static ControlChannelProtocol::AuthType authTypeFor(const std::string& authMethod);

    // A relay port list as a node keeps it: low 16 bits, no duplicates,
    // ascending.
    static std::set<uint16_t> portSet(const google::protobuf::RepeatedField<uint32_t>& ports);

    // Bit SERVICE_ABILITY_KCPTUNNEL of ConfigInfo.service_ability.
    static bool allowsKcpTunnel(uint64_t serviceAbility);

    enum class PushAction { none, forceOffline, nodeConnected, unknownType };
    // What a Push asks for; `code` is the force-offline code (0 when absent).
    static PushAction classifyPush(const ControlChannelProtocol::Push& push, uint32_t& code);

    enum class AckAction { parseFailed, accepted, refused, refusedWithoutMessage, reconnectFailed, none };
    // Parses an answer into `current` (which keeps what it parsed even on
    // failure) and, when it accepts the login, copies it into `stored`.
    static AckAction readConnectAck(const uint8_t* data, size_t len,
                                    ControlChannelProtocol::ConnectAck& current,
                                    ControlChannelProtocol::Connect& stored);
    // Parses a notice; false (logged) when it is malformed.
    static bool readPush(const uint8_t* data, size_t len, ControlChannelProtocol::Push& push);

    // Copies an accepted answer into the stored request: its connect id and
    // its ConfigInfo (an empty one when the answer had none), unknown fields
    // included.
    static void takeAcceptedAnswer(ControlChannelProtocol::Connect& stored,
                                   const ControlChannelProtocol::ConnectAck& ack);
};

}  // namespace hxproxy
