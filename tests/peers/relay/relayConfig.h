// Settings of one hx-relay process, from command-line flags or a TOML file
// whose keys are the flag names (arrays repeat a flag).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/controlKey.h"
#include "tests/peers/nodeControlKey.h"

namespace hxrelay {

struct ListenAddress {
    std::string address;
    uint16_t port = 0;
};

struct ExitDelay {
    std::string area;
    int64_t delay = 0;
};

// What a Configure-Ack carries besides the echoed request options; each
// option is sent only when set.
struct AckOptions {
    std::optional<std::pair<uint16_t, uint16_t>> dataPorts;    // option 4
    std::optional<std::pair<uint16_t, uint16_t>> connections;  // option 5
    std::optional<std::pair<uint16_t, uint16_t>> heartbeat;    // option 6
    std::optional<std::string> gameAreaDns;                    // option 9
    std::optional<uint16_t> dnsMasqPort;                       // option 18
    std::vector<uint16_t> tcpPorts, udpPorts, fakeTcpPorts;    // options 19-21
};

// What the hop control channel's ConnectAck carries besides the ports,
// heartbeat and masquerade port of AckOptions, and its refusal switch.
struct HopOptions {
    hxproxy::ControlKey key = hxpeers::kNodeControlKey;
    hxproxy::ControlKey iv = hxproxy::kDefaultHopControlIv;
    std::vector<uint8_t> dataTicket;
    std::string authToken;
    uint64_t serviceAbility = 0;
    std::optional<uint32_t> refuseCode;  // set: every first login is refused with it
    // Connect ids of first logins: the prefix and a count. A restarted relay
    // given another prefix never issues an id of its earlier run.
    std::string connectIdPrefix = "hop-";
    // The node notices of a login go out before its ConnectAck.
    bool noticesFirst = false;
    // The ConnectAck and its login's node notices go out in one write, so
    // that the client reads them together.
    bool noticesWithAnswer = false;
    // The node notices go out this long after the ConnectAck, so that the
    // client reads the answer on its own first; 0: at once.
    uint32_t noticesAfterMs = 0;
};

struct RelayConfig {
    std::vector<ListenAddress> tcp, tls, udp;
    std::vector<ListenAddress> kcpTunnel;    // the KCP tunnel's own UDP ports
    std::vector<ListenAddress> kcpEcho;      // plain-KCP echo ports (benchmark baseline)
    std::vector<std::string> echoAddresses;  // each binds the echo ports
    std::string certFile, keyFile;
    std::string eventLog;  // empty: standard output
    std::string commandSocket;

    std::map<std::string, std::string> users;  // user -> password
    std::vector<uint32_t> authTypes = {2, 3, 4, 6};
    int successVersion = 3;
    int failureVersion = 2;
    uint16_t failureCode = 0xEA03;
    std::vector<uint8_t> tunnelToken;
    std::vector<std::vector<uint8_t>> tokens;  // pre-issued 16-byte session tokens
    size_t tokenLength = 16;                   // of the session tokens logins issue
    AckOptions ack;
    HopOptions hop;
    bool heartbeatReplies = true;
    // Data-port address -> milliseconds its datagram connectivity echoes
    // are held before the answer goes out (a slow path to that address).
    std::map<std::string, int64_t> lateEchoes;
    bool outOfService = false;
    size_t maxConnections = 256;

    std::vector<uint16_t> echoPorts = {9993, 9995, 9997, 9950};
    std::vector<uint16_t> udpEchoPorts;  // echo-only UDP ports (region endpoints, game servers)
    std::set<uint16_t> mutedEchoPorts;   // echoes on these ports answer nothing (command socket)
    bool echoMuted(uint16_t port) const { return mutedEchoPorts.count(port) != 0; }
    // Stream connectivity echoes on these ports are answered only when the
    // hold ends (command socket): an answer as late as the test likes.
    std::set<uint16_t> heldEchoPorts;
    bool echoHeld(uint16_t port) const { return heldEchoPorts.count(port) != 0; }
    std::vector<ExitDelay> exitDelays;
    uint16_t dnsPort = 53;                          // local service port of the static zone
    std::map<std::string, std::string> dnsRecords;  // name -> IPv4 text
    std::optional<ListenAddress> resolver;          // where tunnel DNS goes; unset: the static zone
    // TLS datagram carrier test switches: each record written as 1-byte TLS
    // records; every session header answered with 05 and this code.
    bool tlsDatagramByteRecords = false;
    std::optional<uint8_t> tlsDatagramAnswer;

    // Throws std::invalid_argument naming the offending flag.
    void apply(const std::string& name, const std::string& value);
    void loadToml(const std::string& path);
    static RelayConfig fromArgs(int argc, char** argv);
};

ListenAddress parseListenAddress(const std::string& text);
std::vector<uint8_t> parseHex(const std::string& text);
std::string toHex(const uint8_t* data, size_t len);

}  // namespace hxrelay
