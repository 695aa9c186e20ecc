// The engine's local management port: a Unix datagram socket in a private
// directory that takes proxyProto::ControlInfo commands (log level, session
// limit, runtime configuration, session table) from local senders that run
// as root or as the engine's own user. It runs on the engine's event loop:
// open, close and the last release belong on that loop's thread, or after
// the loop has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class SessionInfo;

class ManagementPort {
public:
    struct Handlers {
        std::function<void(const std::string& levelName)> setLogLevel;
        std::function<std::list<std::shared_ptr<SessionInfo>>()> sessions;
        std::function<void(const std::string& text)> changeConfig;
        std::function<void(uint32_t limit)> setSessionSize;
    };
    struct Options {
        size_t maxTableDatagram = 60000;
        // How long a session-table answer may wait for a slow reader.
        std::chrono::milliseconds answerDeadline{2000};
    };

    static constexpr const char* kDefaultDirectory = "/run/hxproxy";
    static constexpr const char* kSocketName = "management.sock";

    // The log facility's level, the session-information manager's list and
    // the default client record's limit; no configuration handler.
    static Handlers defaultHandlers();

    // Creates the directory (0700) when it is missing and refuses one that
    // others can reach; empty on failure, which is logged.
    static std::shared_ptr<ManagementPort> open(boost::asio::io_context& io, const std::string& socketPath,
                                                Handlers handlers, Options options);
    static std::shared_ptr<ManagementPort> open(boost::asio::io_context& io, const std::string& socketPath,
                                                Handlers handlers);

    ~ManagementPort();
    ManagementPort(const ManagementPort&) = delete;
    ManagementPort& operator=(const ManagementPort&) = delete;

    // Cancels, closes and removes the socket; safe to call twice.
    void close();
    bool isOpen() const;
    const std::string& path() const;

    // The engine's own end: one datagram into the port, from any thread.
    bool sendFromClientEnd(const void* data, size_t size);

    // One datagram from a permitted sender (`senderPath` empty when it has
    // no address to answer to); the port's receive path ends here.
    void handleDatagram(const uint8_t* data, size_t size, const std::string& senderPath);

    // The limit stored for a SET_SESSION_SIZE value.
    static uint32_t sessionLimit(int32_t wireValue);

    class Impl;

private:
    explicit ManagementPort(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

}  // namespace hxproxy
