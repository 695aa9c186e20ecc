// The packet-processing component of the HTTP-filter path. It handles no tun
// packet: it listens on 127.0.0.1 at the upstream port for the connections
// the HTTP-filter service opens for the flows it hands back, lets each
// connection (an HttpTcp) read the service's header, finds through the main
// component where the flow was going before it was diverted, and pairs the
// connection with an output in a session. It also keeps one packet filter a
// game and ages its sessions once a second, 100 a pass.
//
// Everything runs on the engine's loop. Create it shared; deInitial ends its
// working life.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/session/dataProcessDelegator.h"
#include "engine/session/flowListener.h"

namespace hxproxy {

class AsioTimer;
class HttpTcp;
class InputTransportBase;
class PacketFilter;
class Session;

class HttpManager : public DataProcessDelegator, public std::enable_shared_from_this<HttpManager> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    using TcpEndpoint = boost::asio::ip::tcp::endpoint;
    using TcpSocket = boost::asio::ip::tcp::socket;

    static constexpr uint32_t kAgingBatch = 100;
    static constexpr int kListenBacklog = 128;
    static constexpr int64_t kAgingTicks = 1024;
    static constexpr int64_t kAcceptRetryTicks = 1024;

    HttpManager(IoContextPtr io, std::shared_ptr<DataProcessDelegator> main);
    ~HttpManager() override;
    HttpManager(const HttpManager&) = delete;
    HttpManager& operator=(const HttpManager&) = delete;

    // DataProcessDelegator.
    void recvFromTun(BufferPtr packet) override;
    // Opens the listener and starts aging; failures are logged, not thrown.
    void initial(uint32_t gameId) override;
    void deInitial() override;
    bool initGameFilter(const std::string& divertConfig) override;
    bool addDivertConfig(const std::string& divertConfig) override;
    bool deleteDivertConfig(const std::string& divertConfig) override;
    bool setDivertOption(const std::string&) override { return true; }
    void handleOperations(const std::string& operations) override;
    uint32_t getCn2DownloadRecvBytes() override;
    void switchBasicFlow(bool on) override;
    std::string checkIp(std::shared_ptr<EndPointAdapter> source, std::shared_ptr<EndPointAdapter> destination,
                        uint32_t* value, bool flag) override;
    std::shared_ptr<EndPointAdapter> getRemoteEndPoint(uint16_t localPort) override;

    // The accept decision of an HttpTcp: (header's endpoint, its peer port,
    // game id, flag, action).
    bool asioTcpConnectCallBack(const std::shared_ptr<TcpEndpoint>& destination, uint16_t localPort,
                                uint32_t gameId, uint8_t flag, const std::string& action);
    bool createTcpSession(const std::string& type, const TcpEndpoint& destination,
                          const std::shared_ptr<InputTransportBase>& input, uint32_t gameId);
    void sessionAging();

    // State for tests and diagnostics.
    uint16_t tcpPort() const;
    size_t waitingCount() const { return m_tcpInputs.size(); }
    const std::map<uint32_t, std::shared_ptr<Session>>& sessions() const { return m_sessions; }
    void insertSession(uint32_t key, const std::shared_ptr<Session>& session) { m_sessions[key] = session; }
    uint32_t agingKey() const { return m_agingKey; }
    static uint32_t keyOf(uint16_t peerPort) { return (uint32_t{peerPort} << 16) | 6; }

private:
    void configAcceptor();
    void startAccept();
    void onAccept(const boost::system::error_code& error, const std::shared_ptr<TcpSocket>& socket);
    void insertTcpInput(const TcpEndpoint& peer, const std::shared_ptr<HttpTcp>& input);
    void onDropped(uint16_t peerPort, const std::shared_ptr<HttpTcp>& input);
    void startAgingTimer();

    IoContextPtr m_ioContext;
    std::shared_ptr<DataProcessDelegator> m_main;
    uint32_t m_gameId = 0;
    bool m_initialized = false;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::shared_ptr<AsioTimer> m_agingTimer;
    AcceptRetry m_acceptRetry{kAcceptRetryTicks};
    uint32_t m_agingKey = 0;
    uint32_t m_agingBatch = kAgingBatch;
    std::map<uint32_t, std::shared_ptr<PacketFilter>> m_packetFilters;
    std::map<uint32_t, std::shared_ptr<HttpTcp>> m_tcpInputs;
    std::map<uint32_t, std::shared_ptr<Session>> m_sessions;
};

}  // namespace hxproxy
