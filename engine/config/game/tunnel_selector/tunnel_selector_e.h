#pragma once

// The tunnel selector of a game: for every new game flow, keep the relay
// region dispatch gave it, or force it onto the local path when the region's
// tunnel does not beat the direct path to the region's echo endpoint.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <rapidjson/fwd.h>

namespace hxproxy {

class EndPointAdapter;
class NodeVO;
class RegionProbe;

class SelectorPolicyVO {
public:
    bool parse(const rapidjson::Value& selector);
    bool hasProtocol(uint32_t protocol) const { return m_protocols.count(protocol) != 0; }
    // 1: prefer the local path; 0: prefer the tunnel.
    int preferLocal(int32_t regionDelay, int32_t localDelay) const;
    bool isLocalDouble() const { return m_localDouble; }

private:
    std::set<uint32_t> m_protocols;
    int32_t m_choiceMode = 0;
    int32_t m_betterThreshold = 0;
    bool m_localDouble = false;
};

class GameRegionEchoManagerVO {
public:
    GameRegionEchoManagerVO();
    ~GameRegionEchoManagerVO();

    bool parse(const rapidjson::Value& selector);
    std::shared_ptr<NodeVO> getEchoNode(const std::string& region) const;
    // A "game_server_ping_ips" object limits the selection to its addresses
    // and prefixes; the engine client makes the table from them.
    bool hasGameServerTable() const { return m_hasGameServerTable; }
    const std::vector<std::string>& getGameServerPingIps() const { return m_gameServerPingIps; }

private:
    std::unordered_map<std::string, std::shared_ptr<NodeVO>> m_echoNodes;
    bool m_hasGameServerTable = false;
    std::vector<std::string> m_gameServerPingIps;
};

class GameRegionLatencyCollectorVO {
public:
    struct Entry {
        int32_t regionDelay = -1;
        int32_t localDelay = -1;
        std::string detectAddress;
    };

    bool parse(const rapidjson::Value& selector);
    void updateRegionDelay(const std::string& region, int32_t delay, const std::string& address);
    void updateLocalDelay(const std::string& region, int32_t delay, const std::string& address);
    bool hasRegion(const std::string& region) const { return m_regions.count(region) != 0; }
    // (use-local flag, reason code).
    std::pair<int, uint32_t> shouldUseLocal(const std::string& region) const;
    bool hasProtocol(uint32_t protocol) const { return m_policy && m_policy->hasProtocol(protocol); }
    bool isLocalDouble() const { return m_policy && m_policy->isLocalDouble(); }
    std::string toJson() const;

private:
    void update(const std::string& region, int32_t delay, const std::string& address, bool tunnel);

    std::unordered_map<std::string, Entry> m_regions;
    std::shared_ptr<SelectorPolicyVO> m_policy;
};

class TunnelSelectorE {
public:
    enum Reason : uint32_t {
        kRegionConfigNotExist = 1,
        kRegionPingFailed = 2,
        kRegionDelayToLocal = 3,
        kRegionAccFailed = 4,
        kRegionDelayBetter = 5,
    };
    // Decisions and game-server addresses kept for the next report; the
    // oldest go first when no report takes them.
    static constexpr size_t kMaxRecords = 1024;

    struct Record {
        uint32_t ip;
        uint32_t reason;
        std::string region;
    };

    TunnelSelectorE();
    ~TunnelSelectorE();

    // False leaves a selector that must not be used.
    bool parse(const rapidjson::Value& root);

    void onRegionUp(const std::string& region);
    void onRegionDown(const std::string& region) { (void)region; }

    // "local" when the flow must take the local path, "" when it keeps its region.
    // inGameServerTable: the remote is in the game-server table, or there is none.
    std::string selectOutbound(const EndPointAdapter& remote, bool inGameServerTable);
    // Null when the selector has no game-server table.
    const std::vector<std::string>* gameServerPingIps() const;
    bool isIgnoredRegion(const std::string& region) const;
    void recordResult(const EndPointAdapter& remote, uint32_t reason);
    bool isLocalDouble() const { return m_latencyCollector && m_latencyCollector->isLocalDouble(); }

    // Addresses that sessions recognised as the game's servers.
    void addGameServerIp(const std::string& address);
    bool isGameServerIp(const std::string& address) const;
    std::set<std::string> getGameServerIps() const;

    // The report; takes the decisions recorded so far.
    std::string getResultJson();

    static const char* reasonText(uint32_t reason);

    const std::shared_ptr<GameRegionLatencyCollectorVO>& latencyCollector() const {
        return m_latencyCollector;
    }
    const std::shared_ptr<RegionProbe>& udpPingManager() const { return m_udpPingManager; }

private:
    void addGameServerIpLocked(const std::string& address);

    std::shared_ptr<GameRegionEchoManagerVO> m_echoManager;
    std::shared_ptr<GameRegionLatencyCollectorVO> m_latencyCollector;
    std::shared_ptr<RegionProbe> m_udpPingManager;
    std::deque<Record> m_results;
    std::set<std::string> m_gameServerIps;
    std::deque<std::string> m_gameServerOrder;
    std::set<uint16_t> m_skipPorts;
    std::set<std::string, std::less<>> m_ignoreRegions;
    // Sessions of the redirect manager's loop record addresses too.
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
