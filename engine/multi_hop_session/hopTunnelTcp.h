// Output of a TCP flow that a hop session sends to the first relay of its
// chain: its own TCP or TLS connection to the relay's data port, opened with
// a connect frame (the hop frame around the flow's DataOption) and answered
// with a DataAck frame; from then on the flow's bytes pass unframed both
// ways, XOR-scrambled by stream position with the option's session tag.
//
// The connect, a TLS handshake and the DataAck are bounded by StreamTunnel's
// reply time-out. The write half is StreamTunnel's: the connect frame first, then data in
// the order send took it, each scrambled as it joins the FIFO. One read is
// outstanding at a time; after the reply the input drives reading by
// handing buffers back through onInputSent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/session/handshake.h"
#include "engine/session/streamTunnel.h"
#include "engine/udptunnel/pbOptionInfo.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class GameSessionConfigVO;

class HopTunnelTcp : public StreamTunnel, public std::enable_shared_from_this<HopTunnelTcp> {
public:
    // End reasons.
    static constexpr uint32_t kEndConnectFailed = 1;
    static constexpr uint32_t kEndHandshakeFailed = 2;
    static constexpr uint32_t kEndDestinationFailed = 3;

    // Create shared, then init or initTls.
    HopTunnelTcp(const PbOptionInfo& option, const EndPointAdapter& remote);
    ~HopTunnelTcp() override;

    // Plain TCP or TLS to the relay's data port. Open and bind failures
    // throw boost::system::system_error.
    void init(boost::asio::io_context& io, const Handshake::Endpoint& relay);
    void initTls(boost::asio::io_context& io, const Handshake::Endpoint& relay);

    // Thin wrappers of the stream's own operations; not used by the flow path.
    void open(const Handshake::Endpoint& endpoint);
    void bind(const Handshake::Endpoint& endpoint);
    void connect(const Handshake::Endpoint& endpoint);

    void asyncSend(BufferPtr buffer, IoHandler handler) override;
    void onInputSent(size_t bytes, BufferPtr buffer) override;
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override;
    void close() override;
    int getNativeHandle() override;
    std::string toString() override;
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    bool isAcked() const { return m_acked.load(); }
    bool isTlsMode() const { return m_tlsMode; }
    const PbOptionInfo& getOptionInfo() const { return m_optionInfo; }

private:
    enum class Reply { incomplete, accepted, refused, destinationFailed, invalid };

    void setUpRateLimiter(boost::asio::io_context& io);
    void setUpStream(boost::asio::io_context& io, const Handshake::Endpoint& relay, bool tls);
    void onConnect(const boost::system::error_code& error);
    void sendConnectRequest();
    // Data before the reply only over plain TCP, behind the connect frame.
    bool takesData() const override { return m_open.load() && (!m_tlsMode || m_acked.load()); }
    bool isAnswered() const override { return m_acked.load(); }
    std::weak_ptr<StreamTunnel> weakStream() override { return weak_from_this(); }
    void onReadDone(const boost::system::error_code& error, size_t count) override;
    // Moves reply bytes from the front of `buffer` into m_reply.
    Reply takeReply(const BufferPtr& buffer);
    void deliver(const BufferPtr& buffer);
    void endFlow(uint32_t reason);
    Handshake::Endpoint localEndpoint();
    Handshake::Endpoint remoteEndpoint();
    std::string remoteText() const;

    std::atomic<bool> m_acked{false};
    PbOptionInfo m_optionInfo;
    std::shared_ptr<GameSessionConfigVO> m_sessionConfig;
    bool m_tlsMode = false;

    bool m_firstRead = true;
    std::vector<uint8_t> m_reply;
};

}  // namespace hxproxy
