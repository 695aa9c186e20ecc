// What the TCP tunnel suites and the bench share: three namespaces (client,
// relay, server) in a line, hx-relay in the middle with a plain data port,
// a TLS listener on 443 and the run's token, and flows from a loopback
// acceptor in the client namespace (TCP socket input) to a TunnelTcp or
// TunnelTLSOverTcp towards a destination in the server namespace.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/optionInfo.h"
#include "engine/session/session.h"
#include "engine/session/tunnelTcp.h"
#include "engine/session/tunnelTlsOverTcp.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/tcpProbe.h"
#include "tests/support/tcpSocketInput.h"

namespace hxtest {

// Name the per-run server certificate is requested for, together with the relay's link address;
// startRelay passes both when it asks TestCertificates for the certificate.
inline constexpr const char* kTunnelCertName = "relay.hx.test";
// Port hx-relay listens on for plain TunnelTcp flows; relayEndpoint(false) returns it with the
// relay's link address.
inline constexpr uint16_t kRelayDataPort = 7001;
// Port of the relay's TLS listener, returned by relayEndpoint(true) for TunnelTLSOverTcp flows.
inline constexpr uint16_t kRelayTlsPort = 443;
// Sixteen bytes that startRelay hands to hx-relay as hex and makeTunnel splits into a four-byte
// head and a twelve-byte rest, so the relay and every tunnel hold the same login token.
inline const std::vector<uint8_t> kRelayToken = {0x11, 0x22, 0x33, 0x44, 0xA0, 0xA1, 0xA2, 0xA3,
                                                 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
// Added to the options only for scrambling variants, through tunnelOptions.
inline constexpr uint64_t kSessionTag = 0x0123456789ABCDEFull;

// One parameterisation of a tunnel flow: tls picks TunnelTLSOverTcp over TunnelTcp, scramble adds
// the session tag to the options, and name labels the case in test output.
struct TunnelVariant {
    const char* name;
    bool tls;
    bool scramble;
};

// Builds the destination the tunnel asks the relay to reach. gameId and the stack flag are set
// after construction; a stack flow is one whose extra buffers the tunnel turns away while a write
// is in flight.
inline hxproxy::EndPointAdapter tunnelDestination(const std::string& address, uint16_t port,
                                                  uint32_t gameId = 0, bool stackFlow = false) {
    // The address must be dotted IPv4 text; make_address_v4 throws on anything else.
    hxproxy::EndPointAdapter remote(boost::asio::ip::make_address_v4(address), port, 6, "tunnel", false,
                                    false);
    remote.setGameId(gameId);
    remote.m_stackSession = stackFlow;
    return remote;
}

// The options are added in a fixed order: a source endpoint, then the session tag only when
// scrambling, then the endpoint type.
inline hxproxy::OptionInfo tunnelOptions(bool scramble) {
    hxproxy::OptionInfo options;
    options.addSourceEndpoint("10.99.0.2", 40000);
    if (scramble) options.addSessionTag(kSessionTag);
    options.addEndPointType("tunnel");
    return options;
}

// The token as a control session holds it after the login.
inline std::shared_ptr<hxproxy::TunnelTcp> makeTunnel(const TunnelVariant& variant,
                                                      const hxproxy::EndPointAdapter& remote,
                                                      const std::vector<uint8_t>& token = kRelayToken) {
    // The first four token bytes are copied as they lie in memory, so head's numeric value depends
    // on host byte order while the bytes themselves go out unchanged. The token needs at least
    // four bytes; a shorter rest leaves the twelve-byte buffer part empty.
    uint32_t head = 0;
    std::memcpy(&head, token.data(), 4);
    hxproxy::BufferPtr rest = hxproxy::newBuffer(12);
    rest->write(token.data() + 4, token.size() - 4);
    const hxproxy::OptionInfo options = tunnelOptions(variant.scramble);
    // Both variants are returned as the TunnelTcp base, which is the type the acceptor stores and
    // the tests inspect.
    if (variant.tls) return std::make_shared<hxproxy::TunnelTLSOverTcp>(options, remote, head, rest);
    return std::make_shared<hxproxy::TunnelTcp>(options, remote, head, rest);
}

// Lowercase hex with the high nibble first and two characters per byte, so {0x3C, 0x05} becomes
// "3c05"; an empty vector gives an empty string.
inline std::string hexOf(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Client — relay — server, with hx-relay running.
struct TunnelNetwork {
    NetNamespace* client = nullptr;
    NetNamespace* relayNs = nullptr;
    NetNamespace* server = nullptr;
    VethPair toRelay;
    VethPair toServer;
    std::unique_ptr<RelayProcess> relay;

    boost::asio::ip::tcp::endpoint relayEndpoint(bool tls) const {
        return {boost::asio::ip::make_address(toRelay.addrB), tls ? kRelayTlsPort : kRelayDataPort};
    }

    // True once servers the test started in the server namespace accept on
    // every one of `ports`, as seen from the relay's namespace.
    bool serverAccepts(std::initializer_list<uint16_t> ports) const {
        bool up = false;
        // The probe runs inside the relay namespace, so it uses the relay's route to the server.
        // waitFor polls every 50 ms for up to 20 s, and an empty port list succeeds on the first
        // poll.
        relayNs->run([&] {
            up = waitFor(
                [&] {
                    // One port that is not accepting yet fails the whole poll, so all ports must
                    // accept within the same poll.
                    for (uint16_t port : ports)
                        if (!tcpAccepts(toServer.addrB, port)) return false;
                    return true;
                },
                std::chrono::seconds(20), std::chrono::milliseconds(50));
        });
        return up;
    }

    void startRelay(const std::string& relayProgram) {

        const auto& cert = TestCertificates::perRun().server(toRelay.addrB, kTunnelCertName);
        // Starts hx-relay in the relay namespace on both ports of one address, with the token as
        // hex. relayNs and toRelay must be set up first, and assigning relay destroys any earlier
        // RelayProcess.
        relay = std::make_unique<RelayProcess>(
            relayProgram, relayNs->name(),
            std::vector<std::string>{"--tcp", toRelay.addrB + ":" + std::to_string(kRelayDataPort), "--tls",
                                     toRelay.addrB + ":" + std::to_string(kRelayTlsPort), "--cert",
                                     cert.certFile, "--key", cert.keyFile, "--token", hexOf(kRelayToken)});
    }
};

// Accepts loopback connections in the calling thread's namespace and gives
// each a session from the TCP socket input to a new tunnel.
class TunnelAcceptor {
public:
    TunnelAcceptor(const boost::shared_ptr<boost::asio::io_context>& io, TunnelVariant variant,
                   hxproxy::EndPointAdapter remote, boost::asio::ip::tcp::endpoint relay)
        : m_io(io),
          m_acceptor(*io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          m_variant(variant),
          m_remote(std::move(remote)),
          m_relay(relay) {
        acceptNext();
    }
    ~TunnelAcceptor() { closeAll(); }

    uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    const std::vector<std::shared_ptr<hxproxy::Session>>& sessions() const { return m_sessions; }
    const std::vector<std::shared_ptr<hxproxy::TunnelTcp>>& tunnels() const { return m_tunnels; }

    // Closing the acceptor ends the accept chain, because its pending handler gets an error and
    // returns without queuing another accept. Each session is stopped and released but stays in
    // m_sessions, and the tunnels stay in m_tunnels.
    void closeAll() {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        for (auto& session : m_sessions) {
            session->stop();
            session->release();
        }
    }

private:
    // Each accepted socket gets its own TcpSocketInput, tunnel and Session. Both ends are given
    // the session before the tunnel connects to the relay and before the input starts reading, the
    // same order the unit tests keep.
    void acceptNext() {
        m_acceptor.async_accept(
            [this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
                // Any error, including the abort that closeAll causes, stops the chain, and no
                // further accept is queued.
                if (error) return;
                auto input = TcpSocketInput::create(std::move(socket), "tunnel");
                auto output = makeTunnel(m_variant, m_remote);
                auto session = std::make_shared<hxproxy::Session>(m_io, input, output);
                input->setSession(session);
                output->setSession(session);
                output->init(*m_io, m_relay);
                input->start();
                // The vectors keep every session and tunnel alive for as long as the acceptor
                // exists, and let tests inspect them.
                m_sessions.push_back(session);
                m_tunnels.push_back(output);
                // Re-arms for the next client, so several flows can be open at once.
                acceptNext();
            });
    }

    boost::shared_ptr<boost::asio::io_context> m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    TunnelVariant m_variant;
    hxproxy::EndPointAdapter m_remote;
    boost::asio::ip::tcp::endpoint m_relay;
    std::vector<std::shared_ptr<hxproxy::Session>> m_sessions;
    std::vector<std::shared_ptr<hxproxy::TunnelTcp>> m_tunnels;
};

}  // namespace hxtest
