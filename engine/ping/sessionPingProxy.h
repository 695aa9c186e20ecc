// A ping line made of an engine flow: the input side of a session whose
// output is a tunnel or local UDP transport. Probes go out through the
// session; every reply reaches the owner's callback with the line's tag.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "engine/session/inputTransportBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {
class AsioTimer;
}

namespace proxyPing {

class SessionPingProxy : public hxproxy::InputTransportBase {
public:
    using ReplyCallback = std::function<void(hxproxy::BufferPtr, std::string)>;

    SessionPingProxy(boost::shared_ptr<boost::asio::io_context> io, std::string tag, ReplyCallback callback);
    ~SessionPingProxy() override;

    // A reply from the far side; empty buffers are dropped.
    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const hxproxy::BufferPtr&) override { return 0; }
    size_t uploadUdpMessage(const hxproxy::BufferPtr& buffer,
                            const std::shared_ptr<hxproxy::EndPointAdapter>& remote) override;
    void shutdown() override;
    int getNativeHandle() override { return -1; }
    void close() override { shutdown(); }
    void cancel() override {}
    std::string getName() override { return {}; }
    void onOutputConnected() override;
    void onOutputSent(size_t, const hxproxy::BufferPtr&) override {}

    void setOutTag(const std::string& tag) { m_outTag = tag; }
    void setTimer(std::shared_ptr<hxproxy::AsioTimer> timer) { m_timer = std::move(timer); }
    const std::string& getTag() const { return m_tag; }
    size_t pendingCount() const { return m_pending.size(); }

private:
    using Pending = std::pair<hxproxy::BufferPtr, std::shared_ptr<hxproxy::EndPointAdapter>>;

    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    std::shared_ptr<hxproxy::AsioTimer> m_timer;
    std::string m_tag;
    ReplyCallback m_callback;
    std::deque<Pending> m_pending;
};

}  // namespace proxyPing
