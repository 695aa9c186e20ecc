// hx-vpn-server: the VPN server's side of the VPN wire, for tests. It checks
// logins against its users, answers keep-alives and logouts, verifies check
// words, puts pieces together into a TUN in its namespace and sends what it
// routes to a client's tunnel address back, split above the threshold. Events
// go to a JSON-lines log (never a password); commands come on a Unix socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/vpn/vpnWire.h"
#include "tests/peers/nodeControlKey.h"
#include "tests/peers/relay/relayEventLog.h"

namespace hxvpn {

struct VpnServerConfig {
    std::string listen = "0.0.0.0:0";
    std::string eventLog;
    std::string commandSocket;
    std::string tunName;  // empty: no TUN, data packets are only logged
    std::map<std::string, std::string> users;
    uint32_t vip = 0x0A080002;  // 10.8.0.2, the first address handed out
    std::string vgw = "10.8.0.1";
    std::string vmask = "255.255.255.0";
    std::optional<uint32_t> key;  // unset: a random key per login
    uint32_t threshold = hxproxy::vpnwire::kDefaultThreshold;
    int keepAliveSeconds = 0;  // 0: keep-alives only on command
    hxproxy::vpnwire::VpnKeys keys{hxpeers::kNodeControlKey, hxproxy::vpnwire::kDefaultAuthIvConstant};

    static VpnServerConfig fromArgs(int argc, char** argv);
};

class VpnServer {
public:
    explicit VpnServer(VpnServerConfig config);
    void run();

private:
    using udp = boost::asio::ip::udp;

    struct Session {
        std::string user;
        udp::endpoint endpoint;
        uint32_t vip = 0;  // first address byte most significant
        uint32_t key = 0;
        uint32_t group = 0;
        // One waiting piece per slot of the group id's low 6 bits.
        std::array<std::vector<uint8_t>, 64> slots;
    };

    void receive();
    void handleDatagram(const uint8_t* data, size_t size);
    void handleControl(const uint8_t* data, size_t size);
    void handleLogin(const nlohmann::json& body);
    void handlePush(const nlohmann::json& body, uint8_t controlType);
    void handleLogout(const nlohmann::json& body);
    void handleData(Session& session, const uint8_t* data, size_t size);
    void deliver(Session& session, const uint8_t* packet, size_t size, size_t pieces);
    void malformed(const std::string& reason, size_t size);

    void sendControl(const udp::endpoint& to, uint8_t controlType, const nlohmann::json& body);
    void sendPacket(Session& session, const uint8_t* packet, size_t size);
    void sendKeepAlives();
    void armKeepAlive();

    void readTun();
    void openTun();
    void openCommandSocket();
    void receiveCommand();
    nlohmann::json applyCommand(const nlohmann::json& command);
    void stop();

    Session* sessionFor(const udp::endpoint& endpoint);

    VpnServerConfig m_config;
    hxrelay::RelayEventLog m_log;
    boost::asio::io_context m_io;
    udp::socket m_socket;
    udp::endpoint m_sender;
    std::array<uint8_t, 65536> m_buffer{};
    std::optional<boost::asio::posix::stream_descriptor> m_tun;
    std::array<uint8_t, 65536> m_tunBuffer{};
    std::optional<boost::asio::local::datagram_protocol::socket> m_commands;
    boost::asio::local::datagram_protocol::endpoint m_commandSender;
    std::array<char, 4096> m_commandBuffer{};
    boost::asio::signal_set m_signals;
    boost::asio::steady_timer m_keepAliveTimer;

    std::map<udp::endpoint, Session> m_sessions;
    uint32_t m_nextVip;
    // Commanded behaviour.
    bool m_silent = false;
    bool m_status65536 = false;
    std::optional<uint32_t> m_refuseCode;
    uint32_t m_refuseErrorCode = 0;
};

}  // namespace hxvpn
