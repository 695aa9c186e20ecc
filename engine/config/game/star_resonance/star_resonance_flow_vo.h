#pragma once

// One game flow mirrored to the local damage meter: its session hands over
// every packet of the flow, in both directions, and the flow copies it onto
// the damage-meter module's own event loop. Until the mirror connection
// lands with the damage-meter module, the copies go to a sink run on that
// loop.

#include <atomic>
#include <functional>
#include <memory>

#include "engine/common/buffer.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class StarResonanceFlowVO : public std::enable_shared_from_this<StarResonanceFlowVO> {
public:
    using Sink = std::function<void(const BufferPtr&)>;

    // Binds the flow to the module's loop, once; false without a loop or
    // when already bound. `sink` runs on that loop only.
    bool initial(std::shared_ptr<boost::asio::io_context> io, Sink sink);
    // On the session's thread: copies the packet and posts the copy, in
    // order. Dropped once the flow is shut down.
    void sendMsg(const BufferPtr& buffer);
    // On the session's thread: posts the flow's shutdown behind the copies
    // already posted; later packets are dropped.
    void deinitial();
    bool isOpen() const { return m_open.load(); }

private:
    // Read and written on the session's thread only.
    std::shared_ptr<boost::asio::io_context> m_ioService;
    // Written by initial, then touched on the module's loop only.
    Sink m_sink;
    std::atomic<bool> m_open{false};
};

}  // namespace hxproxy
