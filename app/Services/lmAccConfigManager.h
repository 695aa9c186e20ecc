#pragma once
// The start configuration: a fresh record for each attempt, and its assembly into the two dictionaries
// the helper's start call takes (the config dictionary and the cn2 dictionary).

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Services/Models/lmUserInfoModel.h"
#include "app/Services/hxVpnConfigInfo.h"

namespace appkit {
class NSUserDefaults;
}

namespace hxapp {

struct LMAccUpNode;
struct LMAccDetailModel;
struct LMAccGlobalConfig;
struct LMAccOtherInfo;
struct LMSplitFlow;

class LMAccConfigManager {
public:
    static constexpr char kGroupIdKey[] = "kDataUploadGroupId";

    // A record with the signed-in user's password and the device's facts.
    static HXVPNConfigInfo makeDefaultVPNConfig();
    static HXVPNConfigInfo makeDefaultVPNConfig(const std::optional<LMUserInfoModel>& user);

    // (config dictionary, cn2 dictionary). Never fails: missing values are written empty.
    static std::pair<nlohmann::json, nlohmann::json> buildHelperConfig(const HXVPNConfigInfo& config);
    static std::pair<nlohmann::json, nlohmann::json> buildHelperConfig(const HXVPNConfigInfo& config,
                                                                       appkit::NSUserDefaults& defaults);

    // The group id kept in the defaults, created (an upper-case UUID) and saved when absent or empty.
    static std::string groupId(appkit::NSUserDefaults& defaults);

    // The acceleration back end's configuration requests. Each completion runs on the main queue with
    // the answer's model, or nothing when the request failed.
    static constexpr char kAccDetailPath[] = "/api/accelerate-bff/v1/acct/detail";
    static constexpr char kGlobalConfigPath[] = "/api/accelerate-bff/v1/config/init";
    static constexpr char kTrafficLinePath[] = "/api/accelerate-bff/v1/config/traffic_line";
    static constexpr char kSplitFlowPath[] = "/api/accelerate-bff/v1/config/split_flow";
    static constexpr char kUpNodePath[] = "/api/accelerate-bff/v1/acct/path/up_node";
    static constexpr char kNetworkUpNodePath[] = "/api/accelerate-bff/v1/acct/path/corp_network/up_node";
    static constexpr std::int64_t kAppNo = 5;
    static constexpr std::int64_t kClientType = 60;
    // The setting that holds the split-flow key, and the key the service uses by default.
    static constexpr char kSplitFlowKeyKey[] = "kLMSplitFlowKey";
    static constexpr char kDefaultSplitFlowKey[] = "Qm7pTz2RxB4nLc9V";

    static void requestAccDetail(std::function<void(bool, std::optional<LMAccDetailModel>)> completion);
    static void requestGlobalConfig(std::function<void(std::optional<LMAccGlobalConfig>)> completion);
    static void requestTrafficLine(std::function<void(std::optional<LMAccOtherInfo>)> completion);
    static void requestSplitFlow(std::function<void(std::optional<LMSplitFlow>)> completion);
    static void requestUpNodes(const std::string& lineNodeId, bool isNetwork,
                               std::function<void(std::optional<LMAccUpNode>)> completion);
    static std::string splitFlowKey();
    static std::string splitFlowKey(appkit::NSUserDefaults& defaults);

    static nlohmann::json upNodeDictionary(const LMAccUpNode& node);
    static nlohmann::json upNodeDictionaries(const std::vector<LMAccUpNode>& nodes);
};

}  // namespace hxapp
