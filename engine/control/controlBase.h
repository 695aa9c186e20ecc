// The interface of every control object: the signed-in connection to a relay
// for one game, which creates the transports of that game's flows.
//
// A control object lives from its creation by the engine client (or a game
// link) until the run's stop; every call arrives on the engine's loop thread.
#pragma once

#include <memory>
#include <string>

#include "engine/common/buffer.h"

namespace hxproxy {

class EndPointAdapter;
class IntermediaryBase;
class LoginGeneration;
class OutputTransportBase;

class ControlBase {
public:
    virtual ~ControlBase() = default;
    // Ends the connection and every transport it made; called once at stop,
    // may follow a failed start. No event is raised after it returns.
    virtual void stop() = 0;
    // The front's pause and resume; `text` is the resume document. False when
    // the object cannot do it in its state.
    virtual bool pause() = 0;
    virtual bool resume(const std::string& text) = 0;
    // Sends a keep-alive now instead of at the next timer.
    virtual void updateHeartBeat() {}
    // Tun notifications relayed by the intermediary; the buffers (may be
    // empty) are borrowed, but a device packet is taken: the VPN session
    // rewrites its addresses in place.
    virtual void tunConnected(const BufferPtr& buffer) { (void)buffer; }
    virtual void tunError(const BufferPtr& buffer) { (void)buffer; }
    virtual void tunReceive(BufferPtr buffer) { (void)buffer; }
    // The run's hub, handed once per run before any flow; an object that
    // posts nothing into it refuses it with an error in the log.
    virtual void setIntermediary(const std::shared_ptr<IntermediaryBase>& intermediary);
    // The uplink switched between the cellular and the ordinary path.
    virtual void setIs4G(bool is4G) { (void)is4G; }
    // True once signed in and until the connection is lost or stopped.
    virtual bool isConnected() = 0;
    // The generation of the object's relay login, which what is bound to
    // that login watches (LoginGeneration); empty for objects without one.
    virtual std::shared_ptr<LoginGeneration> loginGeneration() const { return {}; }
    // The output of one new flow towards `dst` from `src`, asked once per
    // flow by the intermediary; empty when the object is not connected or
    // cannot carry the protocol. The caller owns the transport.
    virtual std::shared_ptr<OutputTransportBase> createTcpTransport(EndPointAdapter dst, EndPointAdapter src);
    virtual std::shared_ptr<OutputTransportBase> createUdpTransport(EndPointAdapter dst, EndPointAdapter src);
    virtual std::shared_ptr<OutputTransportBase> createIcmpTransport(EndPointAdapter dst,
                                                                     EndPointAdapter src);
};

}  // namespace hxproxy
