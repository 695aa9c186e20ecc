// The local redirect service of the userspace-stack mode: a TCP listener at
// the configured redirect address and port, whose connections (steered
// there by a NAT redirect of the system) become flows towards their
// original destination, and a UDP listener on 127.0.0.1 at the same port,
// whose peers' DNS queries become flows towards 127.0.0.1:53. Each flow
// gets its output from the intermediary and is kept in a session table
// that the once-a-second aging sweep works through, 100 sessions a pass.
//
// Threads: the engine's loop runs everything but the UDP receive, which has
// a loop and a thread of their own; each datagram is posted to the engine's
// loop with a buffer and sender of its own. The UDP thread holds only the
// listener's state, never the manager, so the manager is never destroyed
// there. Create shared; call initial, deInitial and sessionAging on the
// engine's loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/session/messagePost.h"

namespace hxproxy {

class EndPointAdapter;
class InputTransportBase;
class OutputTransportBase;
class RedirectUdp;
class Session;

class RedirectManager : public MessagePost, public std::enable_shared_from_this<RedirectManager> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    using EndPointPtr = std::shared_ptr<EndPointAdapter>;
    // The route tag of a flow (source, destination); "block" refuses it.
    using CheckIpCallback = std::function<std::string(EndPointPtr, EndPointPtr)>;
    // The tag of a DNS message (payload, length).
    using CheckDnsCallback = std::function<std::string(const uint8_t*, uint32_t)>;
    // Sessions are keyed by their output's descriptor; outputs without one
    // get keys above every descriptor.
    using SessionKey = uint64_t;

    static constexpr uint32_t kAgingBatch = 100;
    static constexpr int kListenBacklog = 128;
    // UDP peers with a flow at a time; a new peer beyond them is refused.
    static constexpr size_t kMaxUdpFlows = 1024;

    RedirectManager(IoContextPtr io, CheckIpCallback checkIp, CheckDnsCallback checkDns);
    ~RedirectManager() override;
    RedirectManager(const RedirectManager&) = delete;
    RedirectManager& operator=(const RedirectManager&) = delete;

    // Opens the TCP listener and accepts on it, then opens the UDP listener
    // and starts its thread; a failing step is logged ("init redirect input
    // failed") and the steps after it do not run, so a UDP port held
    // elsewhere still leaves TCP served. Never throws.
    void initial(uint32_t gameId);
    // Aborts and releases every session and flow, closes the TCP listener,
    // stops the UDP loop, joins its thread and closes the UDP listener. The
    // engine's loop keeps running. A second call does nothing.
    void deInitial();
    // Once a second: stops timed-out open sessions and releases timed-out
    // closed ones (100 a pass, resuming where the last pass stopped), drops
    // closed UDP flows and restarts a paused accept loop.
    void sessionAging();

    // State for the owner's diagnostics and tests; engine loop.
    size_t sessionCount() const { return m_sessions.size(); }
    size_t udpFlowCount() const { return m_udpFlows.size(); }
    bool isAccepting() const { return m_accepting; }
    bool isTcpListening() const;
    bool isUdpListening() const;
    bool hasUdpThread() const;
    // Ports the listeners are bound to; 0 when closed.
    uint16_t tcpPort() const;
    uint16_t udpPort() const;
    uint64_t getAgingCursor() const { return m_agingCursor; }
    // The flow of a UDP peer ("address:port"); empty when it has none.
    std::shared_ptr<RedirectUdp> findUdpFlow(const std::string& key) const;
    const std::map<SessionKey, std::shared_ptr<Session>>& sessions() const { return m_sessions; }

private:
    using TcpSocket = boost::asio::ip::tcp::socket;
    using UdpEndpoint = boost::asio::ip::udp::endpoint;
    struct UdpServer;

    void configAcceptor();
    void startAccept();
    void onAccept(const boost::system::error_code& error, const std::shared_ptr<TcpSocket>& socket);
    void acceptConnection(const std::shared_ptr<TcpSocket>& socket);
    void createUdpServer();
    void stopUdpServer();
    void onUdpPacket(const std::shared_ptr<UdpEndpoint>& sender, const BufferPtr& buffer);
    std::string checkIp(const EndPointPtr& source, const EndPointPtr& destination);
    bool createTcpSession(const std::string& tag, const EndPointPtr& destination,
                          const std::shared_ptr<InputTransportBase>& input, uint32_t gameId);
    bool createUdpSession(const EndPointPtr& destination, const std::shared_ptr<RedirectUdp>& input,
                          const BufferPtr& buffer);
    // Files the session under its output's key, releasing a session that
    // still held that key.
    void storeSession(const std::shared_ptr<Session>& session, OutputTransportBase& output);

    uint32_t m_gameId = 0;
    uint64_t m_agingCursor = 0;
    uint32_t m_agingBatch = kAgingBatch;
    IoContextPtr m_ioContext;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::map<SessionKey, std::shared_ptr<Session>> m_sessions;
    std::shared_ptr<UdpServer> m_udpServer;
    std::map<std::string, std::shared_ptr<RedirectUdp>> m_udpFlows;
    CheckIpCallback m_checkIpCallback;
    CheckDnsCallback m_checkDnsCallback;
    bool m_accepting = false;
    bool m_initialized = false;
    // Raised by every initial and deInitial: completions of an earlier run
    // find their run gone.
    uint64_t m_generation = 0;
    SessionKey m_nextOwnKey = SessionKey{1} << 32;
};

}  // namespace hxproxy
