// The far side of a flow: a socket to the real destination or a tunnel
// transport to a relay node. Control objects create outputs; a Session
// drives them.
//
// Threads: as for InputTransportBase, every operation runs on the event
// loop of the flow's session, which also runs the output's completions and
// timers. The open flag is atomic because owners read it from sweeps.
//
// Ownership: the session holds its outputs shared; an output refers to its
// session weakly, never keeps it alive, and locks it before every call
// into it (with the session gone it logs and ends its own loop). Outputs
// are created shared and keep themselves alive through a shared reference
// bound into each pending completion.
//
// Calls into the session: sendToInput for every message read (with its
// peer when the output serves several, and its output key);
// notifyOutputConnected once the connection is up; notifyOutputSent after
// a write the send result did not cover completed; markRemoteConnected on
// a keyed output's first datagram; stop on a fatal error, or stopOutput
// (key) for one of several outputs of a datagram flow.
//
// Buffers: a BufferPtr taken by value is taken over; a const reference is
// borrowed for the call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/flow/endPointAdapter.h"

namespace boost::system {
class error_code;
}

namespace hxproxy {

class Session;

class OutputTransportBase {
public:
    using TcpEndpoint = EndPointAdapter::TcpEndpoint;
    // (local port, released, the connection's endpoint, may be empty).
    using LocalPortCallback = std::function<void(uint16_t, bool, const std::shared_ptr<TcpEndpoint>&)>;
    // (error, bytes transferred).
    using IoHandler = std::function<void(const boost::system::error_code&, size_t)>;

    static constexpr uint16_t kDefaultMtu = 1500;

    // `remote` is the flow's destination (address, port, protocol, divert
    // tags, game id); the output keeps its own copy.
    explicit OutputTransportBase(const EndPointAdapter& remote);
    // Tunnel transports: the flow's option list and the relay token.
    OutputTransportBase(const EndPointAdapter& remote, std::vector<uint8_t> options, uint32_t token,
                        BufferPtr tokenBytes);
    OutputTransportBase(const OutputTransportBase&) = delete;
    OutputTransportBase& operator=(const OutputTransportBase&) = delete;

    // Releases what the base holds; closes nothing (the session closes
    // outputs before it lets go of them).
    virtual ~OutputTransportBase();

    // The session's send paths, once per buffer from the local program.
    // `buffer` (never null) is borrowed; `remote` names the datagram's
    // destination when the output serves several (a local UDP output),
    // others ignore it; it may be empty.
    // Returns how many bytes from the front of the content the output took
    // over: written, or copied, or kept to write from later. An output
    // that keeps the handle takes the whole content and never a part; the
    // caller then leaves the buffer unchanged and reuses it only once it
    // is the sole owner again. On a part, the caller drops the bytes taken
    // and offers the rest again after notifyOutputSent/Connected.
    // 0 means nothing was sent (no socket, not connected yet, closed, no
    // room). A stream output that accepted bytes it could not write at once
    // reports the finished write through Session::notifyOutputSent.
    // A system error may be thrown; the session catches it and stops.
    virtual size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) = 0;

    // Synchronous receive into `buffer` (borrowed; its tail is written and
    // its size set). Returns the bytes received, 0 without a socket. The
    // session does not use it.
    virtual size_t recv(const BufferPtr& buffer) = 0;

    // Raw asynchronous send of the buffer's content (its size, never its
    // capacity). `buffer` is taken over and held until `handler` runs once,
    // on the session's loop, with the error and the bytes written. The
    // session paths do not use it.
    virtual void asyncSend(BufferPtr buffer, IoHandler handler) = 0;

    // One asynchronous receive into `buffer`'s tail room; `buffer` is taken
    // over and held until `handler` runs once with the error and the bytes
    // read (the buffer's size is set to them before the handler runs).
    virtual void asyncRecv(BufferPtr buffer, IoHandler handler) = 0;

    // Starts or resumes the read loop (the output's start-up and
    // Session::sendOutputData). `buffer` is taken over; when it is empty
    // the output takes a new one from the buffer manager. Each message read
    // goes to Session::sendToInput(buffer, peer or empty, output key).
    virtual void asyncReadMessage(BufferPtr buffer) = 0;

    // Session::notifyInputSent, when the input finished handing `bytes` to
    // the local program. `buffer` (the one delivered, may be empty) is
    // handed back and taken over: a stream output resumes reading into it
    // (a local TCP output calls its own asyncReadMessage with it), so a
    // steady stream needs no new buffer per read. Base: nothing.
    virtual void onInputSent(size_t bytes, BufferPtr buffer);

    // A slot without meaning; implementations leave it empty. The local and
    // TCP tunnel outputs call it on themselves while they set up a socket.
    virtual void unusedOperation() = 0;

    // Session::switchBasicFlow: move the flow to or from the basic path
    // (tunnel transports); others do nothing.
    virtual void switchBasicFlow(bool basic) = 0;

    // Session::stop and stopOutput: cancel pending I/O and timers; the
    // socket stays open. Idempotent; a no-op once the socket is gone.
    virtual void cancel() = 0;

    // Session::close and release: close the socket, drop it, clear the open
    // flag. Idempotent; afterwards send and recv return 0.
    virtual void close() = 0;

    // The socket descriptor (the flow's number in statistics and owners'
    // session tables); -1 without a socket.
    virtual int getNativeHandle() = 0;

    // For logs: kind, local address and port, remote address and port,
    // joined with "|".
    virtual std::string toString() = 0;

    // A copy of the flow's destination; the session reads it at
    // construction, for its statistics and its checks.
    virtual EndPointAdapter getRemoteEndpoint() = 0;

    // The creator of the session sets it for the flow's first output; the
    // session sets it on every further output it creates.
    void setSession(const std::shared_ptr<Session>& session) { m_session = session; }
    std::shared_ptr<Session> lockSession() const { return m_session.lock(); }

    // The divert tag the output files itself and its deliveries under.
    const std::string& getOutputKey() const { return m_outputKey; }
    void setOutputKey(const std::string& key) { m_outputKey = key; }

    bool isOpen() const { return m_open.load(); }
    uint32_t getCloseReason() const { return m_closeReason; }
    uint16_t getMtu() const { return m_mtu; }
    uint32_t getGameId() const { return m_gameId; }

    // Installed by the owner of a TCP flow that must know its local port;
    // a local TCP output calls it when its connection comes up and ends.
    void setLocalPortCallback(LocalPortCallback callback) { m_localPortCallback = std::move(callback); }

    // Installed by the control session that made a tunnel: told once
    // whether the relay took the tunnel session up (its success reply, or
    // its report that the destination is out of reach) or refused it (a
    // relay that restarted refuses the sessions of a login it never saw).
    // Not told when the relay is out of reach or silent.
    using AnswerObserver = std::function<void(bool accepted)>;
    void setAnswerObserver(AnswerObserver observer) { m_answerObserver = std::move(observer); }

    // The login this tunnel was announced under was replaced (a fresh
    // sign-in, another server of the line; LoginGeneration): its relay
    // holds no flow of it any more. A datagram tunnel ends its part of the
    // flow, so that the flow's next datagram opens one under the new login;
    // other outputs are not bound to a login and ignore it.
    virtual void onLoginReplaced() {}

protected:
    void tellAnswer(bool accepted) {
        if (AnswerObserver observer = std::exchange(m_answerObserver, nullptr)) observer(accepted);
    }

    std::vector<uint8_t> m_options;
    std::atomic<bool> m_open{false};
    uint32_t m_token = 0;
    BufferPtr m_tokenBytes;
    std::weak_ptr<Session> m_session;
    uint32_t m_closeReason = 0;
    uint16_t m_mtu = kDefaultMtu;
    std::string m_outputKey = "local";
    bool m_scramble = false;
    EndPointAdapter m_remoteEndpoint;
    uint32_t m_gameId;
    LocalPortCallback m_localPortCallback;
    AnswerObserver m_answerObserver;
};

}  // namespace hxproxy
