// The helper's service endpoint: a Unix stream socket at a path (or the one
// the service manager passed on start-up). Every caller's credentials are
// checked before anything is read from it; refused callers get one error
// reply and are closed.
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

class Connection;

struct ListenerSettings {
    std::string path;       // used when activationFd < 0
    int activationFd = -1;  // an already listening socket to adopt
    PeerPolicy policy;
    size_t maxMessage = kDefaultMaxMessage;
};

class Listener {
public:
    // Answers whether the new connection is kept; it must set up and resume it.
    using AcceptFn = std::function<bool(const std::shared_ptr<Connection>&)>;

    Listener(boost::asio::io_context& io, ListenerSettings settings);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds the path (replacing a stale socket file, never another kind of
    // file) or adopts the activation socket.
    bool open(std::string& error);
    void setAcceptHandler(AcceptFn fn) { m_accept = std::move(fn); }
    void resume();
    void close();

    const std::string& path() const { return m_settings.path; }
    // Failed accepts of the current burst; 0 once an accept completes.
    size_t acceptFailures() const;

private:
    void acceptNext();
    void onAccepted(int fd);

    struct Impl;
    boost::asio::io_context& m_io;
    ListenerSettings m_settings;
    std::unique_ptr<Impl> m_impl;
    AcceptFn m_accept;
    bool m_ownsPath = false;
    // Closing cannot take back an accept that already completed: its handler
    // checks this before touching the listener.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};

// Logging hook of the layer (refusals, protocol errors); stderr by default.
void setLogSink(std::function<void(const std::string&)> sink);
void logLine(const std::string& line);

}  // namespace hxplatform::xpc
