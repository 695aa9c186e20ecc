// Path-MTU detection through a control session's UDP tunnel: the input side
// of a flow whose output is the tunnel, reporting the largest payload the
// path carries to the owner's callback.
//
// For now the search itself is not here: no probe is sent and the callback
// is never called, so the owner keeps its configured MTU.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/session/inputTransportBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;

class MtuDetection : public InputTransportBase, public std::enable_shared_from_this<MtuDetection> {
public:
    using Callback = std::function<void(uint16_t)>;

    explicit MtuDetection(Callback callback);
    ~MtuDetection() override;

    // Creates the retry timer on the engine's loop, replacing any earlier one.
    virtual void init(boost::asio::io_context& io);

    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const BufferPtr& buffer) override {
        (void)buffer;
        return 0;
    }
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    void shutdown() override;
    int getNativeHandle() override { return -1; }
    void close() override {}
    void cancel() override {}
    std::string getName() override { return {}; }
    void onOutputConnected() override {}
    void onOutputSent(size_t bytes, const BufferPtr& buffer) override {
        (void)bytes;
        (void)buffer;
    }

    void setOutTag(const std::string& tag) { m_outTag = tag; }
    // What the owner asked to be told of the result.
    const Callback& getCallback() const { return m_callback; }

private:
    std::shared_ptr<AsioTimer> m_timer;
    Callback m_callback;
};

}  // namespace hxproxy
