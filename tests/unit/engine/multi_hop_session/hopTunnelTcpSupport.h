// What the hop TCP tunnel's netns suite and its bench share: the flow's
// option, and a loopback acceptor in the client namespace that gives each
// connection a session from the TCP socket input to a new HopTunnelTcp, on
// the TCP tunnels' three-namespace network with hx-relay in the middle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/multi_hop_session/hopTunnelTcp.h"
#include "engine/udptunnel/pbOptionInfo.h"
#include "tests/unit/engine/session/tcpTunnelSupport.h"

namespace hxtest {

struct HopVariant {
    const char* name;
    bool tls;
    bool tagged;
};

inline hxproxy::PbOptionInfo hopOption(const std::string& address, uint16_t port, bool tagged) {
    hxproxy::PbOptionInfo o;
    o.setConnectId("connect-63");
    o.setSource("10.99.0.2", 40000);
    o.setDestination(address, port);
    if (tagged) o.setSessionTag(kSessionTag);
    return o;
}

inline std::shared_ptr<hxproxy::HopTunnelTcp> newHop(const HopVariant& variant, const std::string& address,
                                                     uint16_t port) {
    return std::make_shared<hxproxy::HopTunnelTcp>(hopOption(address, port, variant.tagged),
                                                   tunnelDestination(address, port));
}

inline void initHop(hxproxy::HopTunnelTcp& tunnel, boost::asio::io_context& io, bool tls,
                    const boost::asio::ip::tcp::endpoint& relay) {
    if (tls) {
        tunnel.initTls(io, relay);
    } else {
        tunnel.init(io, relay);
    }
}

// Accepts loopback connections and gives each a session from the TCP socket
// input to a new hop tunnel.
class HopAcceptor {
public:
    HopAcceptor(const boost::shared_ptr<boost::asio::io_context>& io, HopVariant variant, std::string address,
                uint16_t port, boost::asio::ip::tcp::endpoint relay)
        : m_io(io),
          m_acceptor(*io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          m_variant(variant),
          m_address(std::move(address)),
          m_port(port),
          m_relay(relay) {
        acceptNext();
    }
    ~HopAcceptor() { closeAll(); }

    uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    const std::vector<std::shared_ptr<hxproxy::HopTunnelTcp>>& tunnels() const { return m_tunnels; }

    void closeAll() {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        for (auto& session : m_sessions) {
            session->stop();
            session->release();
        }
        m_sessions.clear();
    }

private:
    void acceptNext() {
        m_acceptor.async_accept(
            [this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
                if (error) return;
                auto input = TcpSocketInput::create(std::move(socket), "tunnel");
                auto output = newHop(m_variant, m_address, m_port);
                auto session = std::make_shared<hxproxy::Session>(m_io, input, output);
                input->setSession(session);
                output->setSession(session);
                initHop(*output, *m_io, m_variant.tls, m_relay);
                input->start();
                m_sessions.push_back(session);
                m_tunnels.push_back(output);
                acceptNext();
            });
    }

    boost::shared_ptr<boost::asio::io_context> m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    HopVariant m_variant;
    std::string m_address;
    uint16_t m_port;
    boost::asio::ip::tcp::endpoint m_relay;
    std::vector<std::shared_ptr<hxproxy::Session>> m_sessions;
    std::vector<std::shared_ptr<hxproxy::HopTunnelTcp>> m_tunnels;
};

}  // namespace hxtest
