// One link of a multi-link flow: the connection of one path to the relay.
// It announces the flow with the connect frame, waits for the relay's
// reply and then moves whole frames both ways; what a frame means is the
// tunnel's business. It reports the relay's acceptance, every frame and
// its own failure (with its handle) through callbacks.
//
// Threads: every call and completion on the engine's event loop.
// Ownership: created with make_shared of the concrete class and held by the
// tunnel through this interface; pending operations keep a link alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/common/buffer.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class EndPointAdapter;

class MultiLinkSocketBase {
public:
    // A frame, valid only during the call: receivers copy what they keep.
    using ReceiveCallback = std::function<void(const BufferPtr&)>;
    using LinkErrorCallback = std::function<void(int32_t handle)>;
    using ConnectedCallback = std::function<void()>;

    // The tunnel calls checkConnect every 500 ms until every link settled.
    static constexpr uint32_t kChecksPerSecond = 2;
    // checkConnect calls without an acceptance before a link gives up,
    // whatever its kind: 2.5 s after its connect frame went out.
    static constexpr uint8_t kConnectChecks = 4;

    // Opens and starts the connection; open, bind and connect errors throw
    // boost::system::system_error. `noOwnSocket` (datagram links): the link
    // will send through a tunnel attached next instead of a socket of its own.
    virtual void init(boost::asio::io_context& io, const std::shared_ptr<EndPointAdapter>& remote,
                      ReceiveCallback onReceive, LinkErrorCallback onLinkError, bool noOwnSocket) = 0;
    virtual void close() = 0;
    virtual void cancel() = 0;
    // Bytes accepted, 0 when nothing went out. The link is done with the
    // frame when it returns (sent or copied).
    virtual size_t send(const BufferPtr& frame) = 0;
    // Keeps the connect frame; a datagram link sends it at once.
    virtual size_t sendConnectMsg(const BufferPtr& frame) = 0;
    // Settled: accepted by the relay, or given up. Datagram links resend
    // the connect frame while they wait.
    virtual bool checkConnect() = 0;
    virtual int32_t getNativeHandle() = 0;
    virtual std::string getRemoteAddress() = 0;
    // No probes are sent in this system: empty.
    virtual std::string getProbeStats() { return {}; }
    virtual void disable() = 0;
    virtual void enable() = 0;
    // Not usable: the link failed (it reported so) or the relay closed it.
    virtual bool isDisabled() = 0;

    // Called once, when the relay accepts the link.
    void setOnConnected(ConnectedCallback callback) { m_onConnected = std::move(callback); }

protected:
    MultiLinkSocketBase() = default;
    ~MultiLinkSocketBase() = default;

    ConnectedCallback m_onConnected;
};

}  // namespace hxproxy
