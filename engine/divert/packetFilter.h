// The per-game divert decision engine: owns the game's lookup tables and
// answers a divert tag for every new flow.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <memory>
#include <string>

namespace hxproxy {

class AccNodeE;

class PacketFilter {
public:
    explicit PacketFilter(uint32_t gameId);
    ~PacketFilter();
    PacketFilter(const PacketFilter&) = delete;
    PacketFilter& operator=(const PacketFilter&) = delete;

    void createQuintupleRouteManager(const std::shared_ptr<AccNodeE>& accNode);
    // root: the game's document root; hasDispatcher: the game's rules are
    // decided by its dispatcher instead of this filter's tables.
    void parseConfig(const rapidjson::Value& root, bool hasDispatcher);
    void parseServerIps(const std::shared_ptr<AccNodeE>& accNode);
    void startDivertRpc(const std::string& address, uint16_t port);
    void stopDivertRpc();
    // Drops the game's divert state; never throws.
    void clear() noexcept;

    uint32_t getGameId() const { return m_gameId; }
    std::string getServerArea() const { return m_serverArea; }

private:
    uint32_t m_gameId = 0;
    std::string m_serverArea;
};

}  // namespace hxproxy
