// The parsed "delay_detection" section of the start document: which game is
// measured, how often, where the real-time report goes, the public servers
// and the detection points of each area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <rapidjson/fwd.h>

namespace hxproxy {

struct PublicServerConf {
    std::string ip;
    uint16_t port = 0;
    std::string protocol = "icmp";
};

struct DetectionAreaConf {
    std::string tag;
    uint32_t zoneIdMulti = 0;
    uint32_t zoneIdOld = 0;
    uint32_t threshold = 1048576;
    std::vector<std::string> detectionIps;
};

struct OutputFileConf {
    uint32_t singleSize = 512;
    uint32_t expire = 10800;
    std::string storagePath;
};

struct OutputConf {
    bool present = false;
    std::string filename;
    std::string tempFilename;
    uint32_t threshold = 0;
};

class DelayDetectionConf {
public:
    static constexpr uint32_t kDefaultLumoraThreshold = 2097152;

    DelayDetectionConf() = default;

    // Fills the record from the whole start document; false when the text is
    // empty or has no "delay_detection" object.
    bool parse(const std::string& text);

    bool isValid() const { return m_valid; }
    bool isEnable() const { return m_enable; }
    std::string getGameName() const { return m_gameName; }
    std::string getZoneName() const { return m_zoneName; }
    uint32_t getInterval() const { return static_cast<uint32_t>(m_interval); }
    std::string getReportUrl() const { return m_reportUrl; }
    uint32_t getRealTimeReportTime() const { return m_realTimeReportTime; }
    uint32_t getCacheExpire() const { return m_cacheExpire; }
    std::vector<PublicServerConf> getPublicServers() const { return m_publicServers; }
    size_t getAreaCount() const { return m_areas.size(); }
    std::vector<DetectionAreaConf> getAreas() const;
    const OutputFileConf& getOutputFileConf() const { return m_outputFile; }
    const OutputConf& getOutputConf() const { return m_output; }

    bool hasArea(const std::string& tag) const { return m_areas.count(tag) != 0; }
    // Precondition: hasArea(tag).
    const DetectionAreaConf& getArea(const std::string& tag) const { return m_areas.at(tag); }
    // Drops one detection ip of an area; an area keeps its last one. False
    // when nothing was dropped.
    bool eraseDetectionIp(const std::string& tag, const std::string& ip);

    // False for addresses that cannot be a public detection point: empty,
    // loopback, any, private IPv4 ranges, and text that is no dotted IPv4.
    static bool isValidDetectionIp(const std::string& ip);

    // For tests and the engine's own defaults.
    void setEnable(bool enable) { m_enable = enable; }

private:
    bool parseOutput(const rapidjson::Value& output);
    void parsePublicServers(const rapidjson::Value& list);
    void parseAreas(const rapidjson::Value& list);

    bool m_valid = false;
    bool m_enable = false;
    std::string m_gameName;
    std::string m_zoneName;
    int64_t m_interval = 1500;
    std::string m_reportUrl;
    uint32_t m_realTimeReportTime = 3;
    uint32_t m_cacheExpire = 10800;
    std::vector<PublicServerConf> m_publicServers;
    std::unordered_map<std::string, DetectionAreaConf> m_areas;
    OutputFileConf m_outputFile;
    OutputConf m_output;
};

}  // namespace hxproxy
