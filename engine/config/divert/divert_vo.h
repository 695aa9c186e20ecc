// The divert member of a game: checks the game's divert section and keeps what
// the engine client builds the game's divert components from.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <memory>
#include <string>

namespace hxproxy {

class AccNodeE;

class DivertVO {
public:
    DivertVO();
    ~DivertVO();
    DivertVO(const DivertVO&) = delete;
    DivertVO& operator=(const DivertVO&) = delete;

    // root: the game's document root. False only when the divert section
    // fails its check; nothing is kept then.
    bool parse(const rapidjson::Value& root, uint32_t gameId, const std::shared_ptr<AccNodeE>& accNode);
    bool checkDivert(const rapidjson::Value& root);
    void parseDivertRpc(const rapidjson::Value& root);
    void parsePaths(const rapidjson::Value& root);

    // The game's document root whose divert section passed the check, or null.
    const rapidjson::Value* getCheckedRoot() const;
    uint32_t getGameId() const { return m_gameId; }
    std::shared_ptr<AccNodeE> getAccNode() const { return m_accNode; }

    std::string getMmdbPath() const { return m_mmdbPath; }
    std::string getGeositePath() const { return m_geositePath; }
    std::string getDivertRpcAddress() const { return m_divertRpcAddress; }
    uint16_t getDivertRpcPort() const { return m_divertRpcPort; }
    bool hasDivertRpc() const { return !m_divertRpcAddress.empty() && m_divertRpcPort != 0; }

private:
    // A copy: the builders read the whole root, after the parsed text is gone.
    std::unique_ptr<rapidjson::Document> m_root;
    uint32_t m_gameId = 0;
    std::shared_ptr<AccNodeE> m_accNode;
    std::string m_mmdbPath;
    std::string m_geositePath;
    std::string m_divertRpcAddress;
    uint16_t m_divertRpcPort = 0;
};

}  // namespace hxproxy
