// The packet-processing component of hook mode: no tun is read; programs on
// this machine are pointed (from outside the engine) at three loopback
// listeners, TLS on 127.0.0.1:10443 and [::1]:10444 and plain HTTP on
// 127.0.0.1:10080. Each accepted connection sniffs its host; the host is
// resolved through the tunnel by a DNS query of the manager's own, the
// game's packet filter re-analyses the answer (destination and divert
// type), and the connection is paired with an output in a session. A
// connection without a host goes to the default remote of the settings.
//
// The manager is the mode's main component: its one-second timer advances
// the engine's tick and sweeps the sessions. Create shared; every call and
// completion runs on the engine's loop.
#pragma once

#include <boost/shared_ptr.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/session/dataProcessDelegator.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace hxproxy {

class AsioTimer;
class EndPointAdapter;
class HookTcp;
class InputTransportBase;
class OutputTransportBase;
class PacketFilter;
class Session;

class HookManager : public DataProcessDelegator, public std::enable_shared_from_this<HookManager> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    // Sessions are keyed by their output's descriptor; outputs without one
    // get keys above every descriptor.
    using SessionKey = uint64_t;

    enum Listener : size_t { kHttps = 0, kHttp = 1, kIpv6Https = 2, kListenerCount = 3 };

    static constexpr uint16_t kHttpsPort = 10443;
    static constexpr uint16_t kHttpPort = 10080;
    static constexpr uint16_t kIpv6HttpsPort = 10444;
    static constexpr int kListenBacklog = 128;
    static constexpr uint32_t kAgingBatch = 100;
    // Seconds a connection waits for the answer to its host's query.
    static constexpr uint64_t kDnsAnswerSeconds = 5;
    // Connections waiting for their session; later accepts are closed.
    static constexpr size_t kMaxPendingConnections = 1024;
    // A listener whose accept failed tries again after this (engine ticks).
    static constexpr int64_t kAcceptRetryTicks = 1024;
    static constexpr int64_t kSecondTicks = 1024;
    static constexpr uint16_t kDnsPort = 53;

    explicit HookManager(IoContextPtr io);
    ~HookManager() override;
    HookManager(const HookManager&) = delete;
    HookManager& operator=(const HookManager&) = delete;

    // Opens the listeners (the IPv6 one is skipped on a system without
    // IPv6), starts the one-second timer and reports the input up (message
    // 14). A listener that cannot be opened throws boost::system::
    // system_error; nothing stays open then.
    void initial(uint32_t gameId) override;
    // Releases the sessions, closes the listeners and the waiting
    // connections. Later completions do nothing. A second call does nothing.
    void deInitial() override;

    bool setDivertOption(const std::string& operations) override;
    // The divert tag of a DNS message for port 53; "local" without a filter.
    std::string handleDnsPacket(const uint8_t* data, uint32_t length) override;
    std::string checkIp(std::shared_ptr<EndPointAdapter> source, std::shared_ptr<EndPointAdapter> destination,
                        uint32_t* value, bool flag) override;

    // The divert tag of a host's query; "tunnel" without a filter.
    std::string checkDomain(const std::string& host);
    // Lets the filter learn a reply for `remote` and retag it.
    void checkDns(uint8_t* data, uint32_t length, const std::shared_ptr<EndPointAdapter>& remote);

    // Once a second (the manager's own timer): advances the tick, stops
    // timed-out open sessions and releases closed ones (100 a pass), and ends
    // connections that waited too long for their session.
    void sessionAging();

    // State for diagnostics and tests.
    size_t sessionCount() const { return m_sessions.size(); }
    size_t pendingCount() const { return m_pendingConnections.size(); }
    bool isListening(Listener listener) const;
    const std::map<SessionKey, std::shared_ptr<Session>>& sessions() const { return m_sessions; }

private:
    struct DnsQuery;
    struct Pending {
        std::shared_ptr<HookTcp> connection;
        // Tick after which an unanswered query ends the connection; 0 while
        // none was sent.
        uint64_t answerDeadline = 0;
        std::shared_ptr<DnsQuery> query;
    };

    void createTcpServer();
    // Opens one listener; false when the system has no IPv6 and the
    // listener is the IPv6 one.
    bool configAcceptor(Listener listener);
    void startAccept(Listener listener);
    void onAccept(Listener listener, const boost::system::error_code& error);
    // The listener's freshly accepted socket becomes a waiting connection.
    void acceptConnection(Listener listener);
    void closeListeners();

    void createTcpSessionCallback(uint64_t key, const std::string& host,
                                  const std::shared_ptr<InputTransportBase>& input);
    void resolveHost(uint64_t key, const std::shared_ptr<HookTcp>& connection, const std::string& host,
                     const std::shared_ptr<EndPointAdapter>& remote);
    void onDnsReply(DnsQuery& query, const BufferPtr& reply);
    void createTcpSession(uint64_t key, const std::shared_ptr<HookTcp>& connection,
                          const std::shared_ptr<EndPointAdapter>& remote);
    std::shared_ptr<OutputTransportBase> createTranspoterFunc(const std::shared_ptr<EndPointAdapter>& remote);
    std::string dnsServer() const;
    SessionKey storeSession(const std::shared_ptr<Session>& session, OutputTransportBase& output);
    void releaseSession(SessionKey key, const std::shared_ptr<Session>& session);
    // Ends a connection that will get no session.
    void dropPending(uint64_t key, const std::shared_ptr<HookTcp>& connection);
    void sweepPending();

    IoContextPtr m_ioContext;
    // Acceptor and accept retry of each listener.
    struct ListenerState;
    std::array<std::shared_ptr<ListenerState>, kListenerCount> m_listeners;
    std::map<SessionKey, std::shared_ptr<Session>> m_sessions;
    std::map<uint64_t, Pending> m_pendingConnections;
    std::shared_ptr<PacketFilter> m_packetFilter;
    std::mutex m_mutex;
    uint32_t m_gameId = 0;
    std::shared_ptr<AsioTimer> m_secondTimer;
    uint64_t m_agingCursor = 0;
    bool m_initialized = false;
    SessionKey m_nextOwnKey = SessionKey{1} << 32;
};

}  // namespace hxproxy
