// The part the plain UDP and the ICMP-flow tunnels share on their connected
// socket to the relay's data port: the session header repeated every second
// until the relay answers, the read loop, fragments and KCP beside them, the
// move to a fresh socket, cancel and the close signal. Each transport keeps
// its own framing, masking, DNS handling, replies and how a lost flow ends.
//
// Create shared, then the transport's init() on the session's loop;
// everything runs there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/fragment/packet.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/tunnelDatagram.h"
#include "engine/session/tunnelDatagramReceive.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class KcpUdpClient;
class OptionInfo;
class RelayDatagramSocket;

class RelayDatagramTunnel : public OutputTransportBase,
                            public std::enable_shared_from_this<RelayDatagramTunnel> {
public:
    // Resend period of the session header, in engine timer ticks (1 s).
    static constexpr int64_t kHeaderResendTicks = 1024;

    ~RelayDatagramTunnel() override;

    size_t recv(const BufferPtr& buffer) override;
    void asyncSend(BufferPtr buffer, IoHandler handler) override;
    void asyncRecv(BufferPtr buffer, IoHandler handler) override;
    void asyncReadMessage(BufferPtr buffer) override;
    void onInputSent(size_t, BufferPtr) override {}
    void unusedOperation() override {}
    // Moves the flow to a fresh socket towards the same relay endpoint; once
    // it is connected the session header repeats every second until the
    // relay answers.
    void switchBasicFlow(bool is4g) override;
    void cancel() override;
    // Sends the close signal once when the relay accepted the flow.
    void close() override;
    // Ends the flow's part here as a lost flow ends it.
    void onLoginReplaced() override;
    int getNativeHandle() override;
    std::string toString() override;
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    bool isAccepted() const { return m_accepted.load(); }

    // Back where init() left the flow, on the same socket (a cancelled one
    // too): acceptance, session id, fragment ids, waiting fragments and the
    // KCP conversation dropped, the read loop and the session header with
    // its resend timer started afresh. Nothing once the transport is closed.
    void restart();
    // One datagram as the read loop takes it off the socket: a session
    // reply, a KCP segment or data. False when the flow takes no more.
    bool onDatagram(BufferPtr& buffer);

protected:
    // What the transport's log lines say where the two kinds word them
    // apart; the formats take the arguments named, a shorter one ignores
    // the trailing ones.
    struct Wording {
        const char* name;      // "udp", "icmp"
        const char* owner;     // the class, in the socket's log lines
        const char* nullKind;  // put before "message failed, udp socket is null"
        const char* noSession;
        const char* readFailed;     // code %u, message %s, this %p
        const char* connectFailed;  // code %d, message %s
        const char* restartFailed;  // message %s, this %p
        const char* switchFailed;   // message %s
    };
    // How the read loop takes a socket error.
    enum class ReadError { quiet, logged, fatal };

    RelayDatagramTunnel(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                        BufferPtr tokenBytes, const Wording& wording);

    // Opens and connects the socket, sends the session header and starts
    // reading and the header's resend timer. Socket errors throw
    // boost::system::system_error.
    void connectRelay(boost::asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay);
    void stopResendTimer();
    // The KCP conversation on the socket, for a flow that asked for one.
    void startKcp();
    void dropKcp();
    // The relay ended the flow (`notAccepted`) or its socket failed.
    void sessionLost(bool notAccepted);

    // Frames a payload for `to` through KCP or in datagrams at the flow's
    // MTU; `prefix` bytes the transport put in front are taken off again.
    // Returns the bytes written, 0 when a datagram was not.
    size_t sendFramed(const BufferPtr& buffer, const TunnelDatagram::DataAddress& to, size_t prefix);
    // Calls framedSend; a socket error is logged and loses the session
    // unless the flow is on the closed list.
    size_t sendOrLose(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote);
    // Leaves the whole payload of a data datagram in `buffer`: its own, or
    // the fragments from `sender` it completed.
    TunnelReassembly takePayload(BufferPtr& buffer, const TunnelDatagram::DataDatagram& data,
                                 const sockaddr_union& sender);
    // Hands a payload to the session's input.
    void deliver(BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer, const std::string& key);

    virtual void sendSessionHeader() = 0;
    // One datagram on the socket; 0 (or a throw) when it was not written.
    virtual size_t syncSend(const BufferPtr& datagram) = 0;
    virtual size_t framedSend(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) = 0;
    virtual void onSessionReply(const TunnelDatagram::SessionReply& reply) = 0;
    // Parses and delivers one data datagram or KCP message.
    virtual void deliverData(BufferPtr& buffer) = 0;
    // How a lost flow ends its session.
    virtual void endSession(Session& session) = 0;
    virtual ReadError classifyReadError(const boost::system::error_code& error) const = 0;
    // False ends the read loop before the next datagram.
    virtual bool takesDatagrams() const = 0;
    // False ends the read loop before it waits again.
    virtual bool keepsReading() const { return true; }
    // False drops a received payload.
    virtual bool admitDownload(const BufferPtr&) { return true; }
    // The close signal written without KCP.
    virtual void writeCloseSignal(const BufferPtr& signal) = 0;
    // The close signal was not sent: no buffer for it (null), or why.
    virtual void closeSignalFailed(const char* message) = 0;
    // Before the move to a fresh socket changes anything.
    virtual void beforeSwitch(const EndPointAdapter::UdpEndpoint&) {}

    std::optional<TunnelDatagram::SessionId> m_sessionId;
    std::atomic<bool> m_accepted{false};
    // A flow on the closed list keeps its session through write errors.
    std::atomic<bool> m_closedList{false};
    std::atomic<bool> m_kcpFlag{false};
    std::shared_ptr<RelayDatagramSocket> m_socket;
    std::shared_ptr<KcpUdpClient> m_kcp;
    TunnelDatagram::RelayToken m_relayToken;

private:
    void openSocket(boost::asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay);
    // On the connected socket: the session header, the read loop and the
    // header's resend timer.
    void announce();
    void reconnect(const EndPointAdapter::UdpEndpoint& relay);
    void startResendTimer();
    void onResendTimer(const boost::system::error_code& error);
    void startRead(const std::shared_ptr<RelayDatagramSocket>& socket, BufferPtr buffer);
    void onReadable(const std::shared_ptr<RelayDatagramSocket>& socket, uint32_t loop,
                    const boost::system::error_code& error, BufferPtr buffer);
    void sendCloseSignal();

    const Wording& m_wording;
    packetManager m_reassembly;
    std::atomic<uint8_t> m_packetCounter{0};
    std::mutex m_fragmentMutex;
    // Which read loop on the socket is the live one.
    uint32_t m_readLoop = 0;
    std::shared_ptr<AsioTimer> m_resendTimer;
    boost::asio::io_context* m_io = nullptr;
    // Fragments of outgoing payloads are built here, one at a time.
    BufferPtr m_fragmentScratch;
};

}  // namespace hxproxy
