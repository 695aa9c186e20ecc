// Chooses the address the game-server detectors probe: the game server
// itself when it answers an ICMP echo directly or through the tunnel, else
// an address of its /24 that answers through the tunnel (up to 21, tried 8
// at a time), else none. The answer goes once to the caller's function.
// Runs on the engine's loop; the owner stops a selector before dropping it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "engine/flow/endPointAdapter.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class ControlSessionManager;
class DirectGameConnectivity;
class GameDetectionDstConnectivity;
class Session;

class GameDetectionDstSelector : public std::enable_shared_from_this<GameDetectionDstSelector> {
public:
    using Callback =
        std::function<void(bool found, std::shared_ptr<EndPointAdapter> target, EndPointAdapter& gameServer)>;
    static constexpr uint32_t kGameServerStepMs = 1500;
    static constexpr uint32_t kSubnetStepMs = 1000;
    static constexpr size_t kBatch = 8;

    enum State : int32_t { testingServer = 0, testingSubnet = 1, finished = 2 };

    GameDetectionDstSelector(boost::shared_ptr<boost::asio::io_context> io,
                             std::shared_ptr<ControlSessionManager> manager);
    ~GameDetectionDstSelector();

    bool start(const EndPointAdapter& gameServer, const std::string& area, Callback callback);
    void stop();

    // 21 addresses of the address's /24 other than itself, .0 and .255: one
    // picked at random from each run of 12 of the ascending list (the last
    // run longer).
    static std::vector<std::string> buildSubnetIps(const std::string& address);
    static std::vector<std::string> buildSubnetIps(const std::string& address, uint32_t seed);

    int32_t state() const { return m_state; }
    size_t tunnelTestCount() const { return m_tunnelTests.size(); }

private:
    void testGameDirectConnectivity();
    void testGameTunnelConnectivity();
    void testSubnetTunnelConnectivity();
    void testTunnelConnectivity(const std::string& ip, bool gameServer);
    void onSubnetTunnelConnectivityResult(bool matched, const std::string& ip);
    void startTimer(uint32_t ms);
    void onTimer(bool failed);
    void endStepTests();
    std::shared_ptr<EndPointAdapter> targetOf(const std::string& ip) const;

    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    std::shared_ptr<ControlSessionManager> m_controlSessionManager;
    std::optional<EndPointAdapter> m_gameServer;
    std::string m_area;
    Callback m_callback;
    std::vector<std::string> m_subnetIps;
    std::shared_ptr<AsioTimer> m_timer;
    std::map<std::string, std::pair<std::shared_ptr<GameDetectionDstConnectivity>, std::shared_ptr<Session>>>
        m_tunnelTests;
    std::shared_ptr<DirectGameConnectivity> m_directTest;
    int32_t m_state = finished;
    bool m_reachable = false;
};

}  // namespace hxproxy
