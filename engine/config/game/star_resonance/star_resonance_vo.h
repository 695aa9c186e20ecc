#pragma once

// The Star Resonance damage-meter module of a game: which of the game's TCP
// flows are game connections (by destination port), where their bytes are
// mirrored to, and the private event loop that serves the mirrors and, when
// configured, the built-in damage meter.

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

class PingTrafficPort;
class StarResonanceDpsService;
class StarResonanceFlowVO;
class StarResonanceLoopState;

class StarResonanceVo {
public:
    StarResonanceVo();
    ~StarResonanceVo();
    StarResonanceVo(const StarResonanceVo&) = delete;
    StarResonanceVo& operator=(const StarResonanceVo&) = delete;

    // On true the module's event loop runs on a thread of its own. The mirror
    // endpoint must be a loopback address: every game byte goes there.
    bool parse(const rapidjson::Value& root);
    // Stops the loop, joins its thread, closes the built-in meter and drops
    // what is still queued; safe to call more than once.
    void clean();

    // The mirror of a new flow to `port`, or empty when it is no game port.
    std::shared_ptr<StarResonanceFlowVO> isTargetPort(unsigned int port) const;
    std::shared_ptr<StarResonanceFlowVO> isTargetProcess(const std::string& name) const;
    // Clears the built-in meter's statistics, on the module's loop.
    void resetDpsData();

    std::string getLocalServer() const { return m_localServer; }
    uint16_t getLocalPort() const { return m_localPort; }
    std::set<std::string> getProcessNames() const { return m_processNames; }
    size_t gamePortCount() const { return m_gamePorts.size(); }
    bool isRunning() const;
    std::shared_ptr<StarResonanceDpsService> getDpsService() const;

private:
    static void run(std::shared_ptr<boost::asio::io_context> io,
                    std::shared_ptr<StarResonanceLoopState> state);
    std::shared_ptr<StarResonanceFlowVO> createFlow() const;

    std::string m_localServer;
    uint16_t m_localPort = 0;
    std::set<std::string> m_processNames;
    std::shared_ptr<boost::asio::io_context> m_ioService;
    std::shared_ptr<std::thread> m_ioThread;
    std::set<std::shared_ptr<PingTrafficPort>> m_gamePorts;
    std::shared_ptr<StarResonanceDpsService> m_dpsService;
    std::shared_ptr<StarResonanceLoopState> m_loopState;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
