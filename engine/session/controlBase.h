// The interface of every control object: the signed-in connection to a relay
// for one game, which creates the transports of that game's flows.
#pragma once

#include <memory>
#include <string>

#include "engine/common/buffer.h"

namespace hxproxy {

class EndPointAdapter;
class OutputTransportBase;

class ControlBase {
public:
    virtual ~ControlBase() = default;
    virtual void stop() = 0;
    virtual bool pause() = 0;
    virtual bool resume(const std::string& text) = 0;
    virtual void updateHeartBeat() {}
    virtual void tunConnected(const BufferPtr& buffer) { (void)buffer; }
    virtual void tunError(const BufferPtr& buffer) { (void)buffer; }
    virtual void tunReceive(const BufferPtr& buffer) { (void)buffer; }
    virtual void setIs4G(bool is4G) { (void)is4G; }
    virtual bool isConnected() = 0;
    virtual std::shared_ptr<OutputTransportBase> createTcpTransport(EndPointAdapter dst, EndPointAdapter src);
    virtual std::shared_ptr<OutputTransportBase> createUdpTransport(EndPointAdapter dst, EndPointAdapter src);
    virtual std::shared_ptr<OutputTransportBase> createIcmpTransport(EndPointAdapter dst, EndPointAdapter src);
};

}  // namespace hxproxy
