// The divert member of a game: checks the game's divert section and builds the
// components that decide where each of the game's flows goes (packet filter,
// dispatcher, DNS-pollution and LAN-sharing settings).
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/client/divertBuilder.h"

namespace hxproxy {

class AccNodeE;

class DivertVO {
public:
    DivertVO();
    ~DivertVO();
    DivertVO(const DivertVO&) = delete;
    DivertVO& operator=(const DivertVO&) = delete;

    // root: the game's document root. False only when the divert section
    // fails its check; nothing is built then.
    bool parse(const rapidjson::Value& root, uint32_t gameId, const std::shared_ptr<AccNodeE>& accNode);
    bool checkDivert(const rapidjson::Value& root);
    void parseDivertRpc(const rapidjson::Value& root);
    void parsePaths(const rapidjson::Value& root);

    bool hasDispatcher() const { return m_components.dispatcher != nullptr; }
    std::shared_ptr<dispatcher::DefaultDispatcher> getDispatcher() const { return m_components.dispatcher; }
    std::shared_ptr<PacketFilter> getPacketFilter() const { return m_components.packetFilter; }
    std::shared_ptr<DnsPollutionConfigMgr> getDnsPollutionConfigMgr() const {
        return m_components.dnsPollutionConfigMgr;
    }
    std::shared_ptr<HotspotConfigMgr> getHotspotConfigMgr() const { return m_components.hotspotConfigMgr; }

    std::string getMmdbPath() const { return m_mmdbPath; }
    std::string getGeositePath() const { return m_geositePath; }
    std::string getDivertRpcAddress() const { return m_divertRpcAddress; }
    uint16_t getDivertRpcPort() const { return m_divertRpcPort; }

    // Starts the RPC-divert listener when one is configured.
    void startDivertRpc();
    void stopDivertRpc();

private:
    DivertComponents m_components;
    std::string m_mmdbPath;
    std::string m_geositePath;
    std::string m_divertRpcAddress;
    uint16_t m_divertRpcPort = 0;
};

}  // namespace hxproxy
