#pragma once

// A game's process rules: which local processes are accelerated, the app
// processes, per-process limits and the processes some checks ignore.

#include <memory>
#include <set>
#include <string>

#include <rapidjson/fwd.h>

#include "engine/config/game/process/process_limit_info_vo.h"

namespace hxproxy {

class ProcessVO {
public:
    ProcessVO() = default;

    // False when "client"."mode" is missing; the game is then rejected.
    bool parse(const rapidjson::Value& root);

    // Names are expected lower-cased by the caller. An empty list accelerates all.
    bool isAccProcess(const std::string& name) const;
    bool isAppProcess(const std::string& name) const;
    bool isListedProcess(const std::string& name) const;

    std::set<std::string> getProcessList() const { return m_processList; }
    std::set<std::string> getAppProcessList() const { return m_appProcessList; }
    std::set<std::string> getAllProcessList() const;
    std::string getMainProcessName() const { return m_mainProcessName; }
    std::shared_ptr<ProcessLimitInfoVo> getProcessLimitInfo() const { return m_processLimitInfo; }
    std::set<std::string> getIgnoreAbortTcpList() const { return m_ignoreAbortTcpList; }
    std::set<std::string> getVpnDetectIgnoreProcessList() const { return m_vpnDetectIgnoreProcessList; }

    // Matching from the end backwards; '*' is any run. The start is not anchored.
    static bool wildcardMatch(const std::string& pattern, const std::string& name);

private:
    void readProcessList(const rapidjson::Value& root, const char* key, const char* logFmt,
                         std::set<std::string>& target);
    void readLimitInfo(const rapidjson::Value& root);
    void readGlobalList(const rapidjson::Value& root, const char* key, std::set<std::string>& target);
    static bool matchList(const std::set<std::string>& list, const std::string& name);

    std::set<std::string> m_processList;
    std::set<std::string> m_appProcessList;
    std::shared_ptr<ProcessLimitInfoVo> m_processLimitInfo;
    std::string m_mainProcessName;
    std::set<std::string> m_ignoreAbortTcpList;
    std::set<std::string> m_vpnDetectIgnoreProcessList;
};

}  // namespace hxproxy
