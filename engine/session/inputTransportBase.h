// The local side of a flow: the connection or datagram flow that a local
// program opened, as the userspace stack, a listener or a probe sees it.
// A Session pairs one input with its output(s) and moves buffers between them.
//
// Threads: every operation below runs on the thread of the event loop the
// flow's session was created on (the engine's loop, or the redirect
// manager's own loop for its flows); transports whose I/O completes
// elsewhere post onto that loop first. Only the closed flag is read from
// other threads (owners' sweeps), hence atomic.
//
// Buffers: a BufferPtr taken by value is taken over; a const reference is
// borrowed for the call (the callee may keep a handle of its own where its
// contract says so, never change a buffer it does not own).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/common/sockaddrUnion.h"

namespace hxproxy {

class EndPointAdapter;
class Session;

class InputTransportBase {
public:
    // `outTag` is the divert tag of the flow ("local", "tunnel", an area
    // name...); the session reads it back for the owner's per-tag totals.
    explicit InputTransportBase(std::string outTag);
    InputTransportBase(const InputTransportBase&) = delete;
    InputTransportBase& operator=(const InputTransportBase&) = delete;

    // Drops the session reference and the tag; closes nothing: owners end a
    // flow through the session first.
    virtual ~InputTransportBase();

    // Data from the far side for the local program, called by
    // Session::sendToInput, once per buffer the output delivered.
    // `buffer` (never null) is borrowed. A stream input writes what the
    // local program's window takes; to write the rest later it keeps a
    // handle to the buffer and counts the buffer whole; the output then
    // leaves the buffer alone until the input hands it back with
    // Session::notifyInputSent(bytes, buffer) once everything was delivered.
    // A datagram input sends one datagram whose source is `peer`, or the
    // flow's destination when `peer` is empty.
    // Returns the bytes accepted; 0 means nothing was (closed, no room).
    // Must not throw for ordinary I/O failures: log, stop the session.
    virtual size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) = 0;

    // Called by the stream input itself when its local peer sent data: it
    // locks its session and calls Session::sendToOutput(buffer, empty).
    // `buffer` is borrowed. Returns what the session took; the bytes beyond
    // that stay cached in the input and are offered again (in order, none
    // twice) on onOutputConnected and onOutputSent. With the session gone
    // the input logs its own failure line and sends nothing.
    virtual size_t uploadTcpMessage(const BufferPtr& buffer) = 0;

    // Called by Session::sendUdpToOutput once the session's checks let a
    // datagram from the local program pass: a datagram input locks its
    // session and returns Session::sendToOutput(buffer, remote). `buffer`
    // is borrowed; `remote` is the datagram's destination and may carry a
    // divert tag the routing changed. Base: does nothing, returns 0.
    virtual size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote);

    // Session::stop, stopOutput and release: shut the local side down in
    // both directions and set the closed flag; the object stays usable for
    // reference. May be called more than once; a system error may be thrown
    // (the session catches and logs it) but leaves the input droppable.
    virtual void shutdown() = 0;

    // The socket descriptor, for owners' diagnostics. Base: -1 (no socket).
    virtual int getNativeHandle();

    // Session::close: close the local side and drop its socket or protocol
    // control block. Idempotent. Base: does nothing.
    virtual void close();

    // Owners: cancel pending operations; the socket stays. Base: nothing.
    virtual void cancel();

    // For owners' logs; the userspace stack's inputs answer "".
    virtual std::string getName() = 0;

    // Session::notifyOutputConnected, only while the session is open, once
    // the output became ready (once per connection it makes): a stream
    // input now pushes its cached bytes through Session::sendToOutput.
    // Base: nothing.
    virtual void onOutputConnected();

    // Session::notifyOutputSent, when the output finished a write of
    // `bytes`: a stream input offers the next part of its cache. `buffer`
    // is borrowed and informational (the buffer written, may be empty:
    // a rate-limited flow is woken with (0, empty)). Base: nothing.
    virtual void onOutputSent(size_t bytes, const BufferPtr& buffer);

    // The owner (and a NAT hand-over) points the input at its session.
    void setSession(const std::shared_ptr<Session>& session) { m_session = session; }
    // Empty once the session is gone; transports lock before every call.
    std::shared_ptr<Session> lockSession() const { return m_session.lock(); }

    bool isClosed() const { return m_closed.load(); }
    const std::string& getOutTag() const { return m_outTag; }
    // The owner's final divert tag of the flow, once its deciders ran.
    void setOutTag(const std::string& tag) { m_outTag = tag; }

protected:
    // Sets the closed flag; true when it was already set.
    bool markClosed() { return m_closed.exchange(true); }

    std::weak_ptr<Session> m_session;
    std::atomic<bool> m_closed{false};
    std::string m_outTag;
};

}  // namespace hxproxy
