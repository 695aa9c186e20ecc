// The application's connection to the helper's service: calls are
// multiplexed by id over one socket, and their replies, like the handlers,
// run on the connection's own thread (its queue). An interrupted connection
// stays valid and reconnects on the next call; only invalidate() ends it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/xpc/xpcMessage.h"

namespace hxplatform::xpc {

class AsyncConnection : public std::enable_shared_from_this<AsyncConnection> {
public:
    struct Options {
        std::string path;
        // The uid the service must run as (checked with SO_PEERCRED); nullopt accepts any.
        std::optional<uid_t> requiredPeerUid = 0;
        size_t maxMessage = kDefaultMaxMessage;
    };
    using ReplyFn = std::function<void(nlohmann::json value)>;
    using ErrorFn = std::function<void(const std::string& error)>;

    static std::shared_ptr<AsyncConnection> create(Options options);
    ~AsyncConnection();
    AsyncConnection(const AsyncConnection&) = delete;
    AsyncConnection& operator=(const AsyncConnection&) = delete;

    // Set before resume(). Interruption: the service went away while we were
    // connected. Invalidation: once, after invalidate().
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    // Starts the connection's queue and connects; a failed connect is retried
    // by the next call.
    void resume();
    // `reply` gets the answer; `error` (when given) gets why none will come.
    // Either runs on the connection's queue, never both.
    void call(const std::string& method, nlohmann::json args, ReplyFn reply, ErrorFn error = {});
    // A request without a reply.
    void send(const std::string& method, nlohmann::json args);
    void invalidate();

    bool isConnected() const;
    bool isValid() const;

    struct Impl;

private:
    explicit AsyncConnection(Options options);
    // Shared with the queue's thread, which may outlive this object by one handler.
    std::shared_ptr<Impl> m_impl;
};

}  // namespace hxplatform::xpc
