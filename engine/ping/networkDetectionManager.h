// Chooses whether a game's accelerated traffic leaves over Wi-Fi or over the
// cellular network: four link probes (each network towards the relay node
// and towards a public check point), scored every evaluation period from
// their loss and delay spread; after enough consecutive wins of the other
// network it switches, tells the intermediary (kMobileLinkOn or Off) and
// reports "UPLOAD_SWITCH" to the front.
//
// Threads: the engine's loop only. Created shared: pending waits hold it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "engine/ping/networkDetectionBase.h"
#include "engine/session/messagePost.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class NetworkReachableDetection;
class clientSessionDelegator;

struct simpleNetworkEvaluation {
    float lossWeight = 0.5f;
    float delayWeight = 0.5f;
    float wifiWeight = 0.5f;
    float cellularWeight = 0.5f;
};

class NetworkDetectionManager : public MessagePost,
                                public std::enable_shared_from_this<NetworkDetectionManager> {
public:
    enum LinkKind : int {
        kCellularToNode = 0,
        kCellularToPublic = 1,
        kWifiToNode = 2,
        kWifiToPublic = 3,
    };

    NetworkDetectionManager(boost::shared_ptr<boost::asio::io_context> io, clientSessionDelegator* delegate,
                            uint32_t gameId);
    ~NetworkDetectionManager() override;

    // Type 0 starts the detection; 2 and 3 do nothing.
    void start(int32_t type);
    // Final; must run before the manager is released.
    void stop();

    bool is4G() const { return m_is4G; }
    bool isRunning() const { return static_cast<bool>(m_timer); }
    uint16_t compareInterval() const { return m_compareInterval; }
    uint16_t compareTimes() const { return m_compareTimes; }
    const std::string& publicAddress() const { return m_publicAddress; }
    uint16_t publicPort() const { return m_publicPort; }
    const simpleNetworkEvaluation* evaluation() const { return m_evaluation.get(); }
    std::shared_ptr<NetworkDetectionBase> detection(LinkKind kind) const;

    // One evaluation period (the timer runs it; tests call it directly).
    void evaluate();
    // A ratio text "a:b" as a weight pair; anything malformed gives 0.5 and 0.5.
    static std::pair<float, float> parseRatio(const std::string& text);
    // The score of one window with the weights given.
    static int32_t score(const LinkStatistics& stats, const simpleNetworkEvaluation& weights);

private:
    bool parseConfig();
    void resolvePublic(size_t index);
    void onPublicResolved(bool ok);
    void startDetections();
    void switchTo(bool cellular, const std::map<int, LinkStatistics>& windows);
    std::string buildSwitchReport(const std::map<int, LinkStatistics>& windows) const;

    bool m_is4G = false;
    std::shared_ptr<AsioTimer> m_timer;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    clientSessionDelegator* m_delegate;
    std::map<int, std::shared_ptr<NetworkDetectionBase>> m_detections;
    std::shared_ptr<NetworkReachableDetection> m_reachable;
    std::string m_publicAddress;
    uint16_t m_publicPort = 0;
    std::string m_nodeAddress;
    uint16_t m_nodePort = 0;
    bool m_gatewayEnable = false;
    std::string m_gatewayMethod;
    uint16_t m_gatewayPort = 0;
    bool m_publicEnable = false;
    std::string m_publicMethod;
    std::vector<std::string> m_publicAddresses;
    bool m_nodeEnable = false;
    std::string m_nodeMethod;
    uint16_t m_nodeCheckPort = 0;
    bool m_switchEnable = false;
    uint16_t m_compareTimes = 0;
    uint16_t m_compareInterval = 0;
    std::string m_packetLossVSdelay;
    std::string m_wifiVS4G;
    int32_t m_cellularWins = 0;
    int32_t m_wifiWins = 0;
    std::shared_ptr<simpleNetworkEvaluation> m_evaluation;
    NetworkDetectionBase::Protect m_protect;
    uint32_t m_gameId;
    // Bumped by stop, so that a resolution finishing later starts nothing.
    uint64_t m_generation = 0;
};

}  // namespace hxproxy
