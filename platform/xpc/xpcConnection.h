// One accepted caller of the helper's service: reads requests, checks them
// against the exported interface, hands them to the exported object and
// writes its replies. Everything runs on the listener's event loop (the
// connection's queue); the reply callable may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/xpc/peerCredentials.h"
#include "platform/xpc/xpcMessage.h"

namespace boost::asio {
class io_context;
}

namespace hxplatform::xpc {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using ReplyFn = std::function<void(nlohmann::json value)>;
    using ExportedObject = std::function<void(const Request& request, ReplyFn reply)>;

    // Takes ownership of the connected descriptor.
    static std::shared_ptr<Connection> adopt(boost::asio::io_context& io, int fd, const PeerCredentials& peer,
                                             size_t maxMessage);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setExportedInterface(std::shared_ptr<const Interface> interface);
    void setExportedObject(ExportedObject object);
    // Called once, on the event loop, when the connection ends for any reason.
    void setInvalidationHandler(std::function<void()> handler);

    void resume();
    void invalidate();

    const PeerCredentials& peer() const { return m_peer; }
    std::string debugDescription() const;

    struct Impl;

private:
    Connection(std::unique_ptr<Impl> impl, PeerCredentials peer);
    void readMore();
    void onBody(const std::string& body);
    void send(std::string frame);
    void writeNext();
    void finish(const std::string& why);

    std::unique_ptr<Impl> m_impl;
    PeerCredentials m_peer;
    std::shared_ptr<const Interface> m_interface;
    ExportedObject m_object;
    std::function<void()> m_invalidation;
    bool m_finished = false;
};

}  // namespace hxplatform::xpc
