// hx-rendezvous: the reference rendezvous server of the P2P tunnel. Members
// register by heartbeat, get their group's list, and have their data messages
// relayed; it logs what it saw as JSON lines and takes commands on a Unix
// datagram socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/peers/relay/relayEventLog.h"

namespace hxrendezvous {

struct RendezvousConfig {
    std::string listen = "0.0.0.0:0";
    std::string eventLog;
    std::string commandSocket;
    uint32_t checkConstant;
    int forgetSeconds = 10;
    int clockSkewSeconds = 300;

    static RendezvousConfig fromArgs(int argc, char** argv);
};

class RendezvousServer {
public:
    explicit RendezvousServer(RendezvousConfig config);
    void run();

private:
    struct Member {
        std::string group;
        std::string inflag;
        uint16_t inID = 0;
        std::array<uint8_t, 4> ctflag{};
        std::array<uint8_t, 4> announced{};
        boost::asio::ip::udp::endpoint endpoint;
        std::chrono::steady_clock::time_point seen;
        bool listed = true;
    };

    void receive();
    void handle(size_t n);
    void heartbeat(const char* body);
    void relayData(size_t n, uint16_t type);
    void malformed(const std::string& why, size_t n);
    void sweep();
    // Forgets the members `which` picks; how many it forgot.
    int forget(const std::function<bool(const Member&)>& which);
    void openCommandSocket();
    void receiveCommand();
    nlohmann::json applyCommand(const nlohmann::json& command);
    Member* memberByEndpoint(const boost::asio::ip::udp::endpoint& ep);
    nlohmann::json counters() const;

    RendezvousConfig m_config;
    boost::asio::io_context m_io;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::signal_set m_signals;
    boost::asio::steady_timer m_sweep;
    hxrelay::RelayEventLog m_log;
    std::array<char, 8192> m_buffer{};
    boost::asio::ip::udp::endpoint m_sender;
    // group -> members by inID
    std::map<std::string, std::map<uint16_t, Member>> m_groups;
    std::set<std::pair<uint16_t, uint16_t>> m_relayedPairs;
    bool m_relaying = true;
    uint64_t m_relayed = 0, m_refused = 0, m_heartbeats = 0, m_malformed = 0;

    std::optional<boost::asio::local::datagram_protocol::socket> m_commands;
    boost::asio::local::datagram_protocol::endpoint m_commandSender;
    std::array<char, 4096> m_commandBuffer{};
};

}  // namespace hxrendezvous
