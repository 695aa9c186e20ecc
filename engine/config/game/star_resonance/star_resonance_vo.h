#pragma once

// The Star Resonance damage-meter record of a game: where the game's TCP
// streams are mirrored to, and the private event loop that serves them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <rapidjson/fwd.h>

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace hxproxy {

class StarResonanceVo {
public:
    StarResonanceVo();
    ~StarResonanceVo();
    StarResonanceVo(const StarResonanceVo&) = delete;
    StarResonanceVo& operator=(const StarResonanceVo&) = delete;

    // On true the record's event loop runs on a thread of its own.
    bool parse(const rapidjson::Value& root);
    // Stops the event loop and joins its thread; safe to call more than once.
    void clean();

    std::string getLocalServer() const { return m_localServer; }
    uint16_t getLocalPort() const { return m_localPort; }
    std::set<std::string> getProcessNames() const { return m_processNames; }
    bool isRunning() const;
    // Posts the reset of the damage statistics onto the record's own loop.
    void resetDpsData();
    uint32_t dpsResetCount() const { return m_dpsResets; }

private:
    static void run(std::shared_ptr<boost::asio::io_context> io);

    std::string m_localServer;
    uint16_t m_localPort = 0;
    std::set<std::string> m_processNames;
    std::shared_ptr<boost::asio::io_context> m_ioService;
    std::shared_ptr<std::thread> m_ioThread;
    mutable std::mutex m_mutex;
    std::atomic<uint32_t> m_dpsResets{0};
};

}  // namespace hxproxy
