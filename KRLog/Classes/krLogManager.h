#pragma once
// The application's logging module: the encrypted normal and VPN log files, the reading flag that
// pauses VPN logging while its file is read, and the VPN record database.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "KRLog/Classes/krLogConfig.h"

namespace hxapp {

class KRLogManager {
public:
    static constexpr int64_t networkLogType = 100000;
    static constexpr int64_t kNormalContext = 1;
    static constexpr int64_t kVpnContext = 2;
    static constexpr std::size_t kMaxLogFiles = 5;
    static constexpr const char* kRecordStateIdentifier = "kVPNLogRecordState";
    static constexpr const char* kEncryptFailedText = "加密失败";
    static constexpr const char* kUnknownTypeName = "未知";
    // Every line of both logs, fixed: the log service reads uploads with nothing else.
    static constexpr const char* kLineKey = "Rt#8mQ!zUw$3kNa&";
    static constexpr const char* kLineIV = "j%4Hq&Lx9!vTp2Zs";

    static KRLogManager& share();

    static std::shared_ptr<KRLogConfig> config();
    static void setConfig(std::shared_ptr<KRLogConfig> config);
    static std::map<int64_t, std::string> logTypeMap();
    static void setLogTypeMap(std::map<int64_t, std::string> map);
    static bool vpnLogReading();
    static void setVpnLogReading(bool reading);
    // Seconds since 1970 for the lines' times; tests replace it (empty: the system clock).
    static void setWallClock(std::function<std::time_t()> clock);

    static void setup(std::shared_ptr<KRLogConfig> config, bool isVpn);
    static void addLogType(const KRLogType& type);
    static void addNormal(int64_t type, const std::string& log);
    static void addVpn(const std::string& log);

    // The newest file's text as stored, "" when there is none; `pathRead` names the file read.
    static void getNormalLog(const std::function<void(const std::string&)>& complete,
                             std::string* pathRead = nullptr);
    static void getVpnLog(const std::function<void(const std::string&)>& complete,
                          std::string* pathRead = nullptr);
    static std::vector<std::string> getLogFilePaths(bool isVpn);
    static void resetNewVpnLog(const std::function<void()>& complete);
    // Starts a new file at the normal log's next line (so a file read for upload is no longer written).
    static void resetNewNormalLog();
    // Undoes such a roll: `path` and what was written since become the kind's newest file, where its
    // lines go on; finished by the next read when it cannot be done at once.
    static void resumeLog(bool isVpn, const std::string& path);
    static void deleteAllOldNormalLog();
    static void deleteOldAllVpnLog();
    // Removes these log files (regular files only).
    static void deleteLogFiles(const std::vector<std::string>& paths);

    static std::string normalLogFolder();
    // Empty when the container is missing: then nothing is written to the VPN log.
    static std::string vpnLogFolder();

    // "YYYY-MM-dd hh:mm:ss": week-based year, 12-hour clock, no AM/PM marker.
    static std::string timeText(std::time_t when);
    // AES-128-CBC, PKCS#7, lower-case hex; "加密失败" on any failure.
    static std::string encryptLine(const std::string& plain, const std::string& key, const std::string& iv);

    // Record database: adds.
    static void addMutiTunnel(const std::string& log);
    static void addPingResult(const std::string& log);
    static void addMultiComparePing(const std::string& data);
    static void addTLSDataUpload(const std::string& msg, bool success);
    static void addCN2DataUpload(const std::string& type, const std::string& address);
    static void addMutiHopPingDataUpload(const std::string& msg);
    static void addTrafficDomainData(const std::string& msg);
    static void addDataUpload(int64_t code, const std::string& msg, const std::string& ip,
                              const std::string& area, bool isTry);

    using Texts = std::vector<std::string>;
    using Maps = std::vector<nlohmann::json>;
    // Record database: gets (the completion runs before the call returns, outside the database's lock).
    static void getMutitunnelLog(const std::function<void(const Texts&)>& complete);
    static void getPingResult(const std::function<void(const Texts&)>& complete);
    static void getMultiComparePingData(const std::function<void(const Texts&)>& complete);
    static void getTLSDataUpload(const std::function<void(const Maps&)>& complete);
    static void getCN2DataUpload(const std::function<void(const Maps&)>& complete);
    static void getMutiHopPingDataUpload(const std::function<void(const Texts&)>& complete);
    static void getTrafficDomainData(const std::function<void(const Texts&)>& complete);
    static void getDataUpload(const std::function<void(const Maps&)>& complete);
    static void getAllTypeData(const std::function<void(const Texts&, const Texts&, const Texts&, const Maps&,
                                                        const Texts&)>& complete);

    // Record database: deletes.
    static void deleteAllMutitunnelLog();
    static void deleteAllPingResult();
    static void deleteAllMultiComparePingData();
    static void deleteTLSDataUpload();
    static void deleteCN2DataUpload();
    static void deleteMutiHopPingDataUpload();
    static void deleteTrafficDomainData();
    static void deleteAllDataUpload();

private:
    KRLogManager() = default;
    static void postReadingFlag(bool reading);
};

}  // namespace hxapp
