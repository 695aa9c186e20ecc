// A small blocking caller of the helper's service, for tests and for the
// application: one request at a time, each answered or timed out.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/xpc/xpcMessage.h"

namespace hxplatform::xpc {

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect(const std::string& path, std::string& error);
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // The reply's value; nullopt with `error` set when the call failed, the
    // helper answered an error (a refusal included) or nothing came in time.
    std::optional<nlohmann::json> call(const std::string& method, nlohmann::json args, std::string& error,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // A request without a reply block.
    bool send(const std::string& method, nlohmann::json args, std::string& error);

    // Waits for the helper to close the connection (or the time-out).
    bool waitClosed(std::chrono::milliseconds timeout);

private:
    bool readReply(Reply& reply, std::string& error, std::chrono::milliseconds timeout);

    int m_fd = -1;
    uint64_t m_nextId = 1;
    FrameDecoder m_decoder;
};

}  // namespace hxplatform::xpc
