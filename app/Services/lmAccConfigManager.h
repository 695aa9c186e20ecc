#pragma once
// The start configuration: a fresh record for each attempt, and its assembly into the two dictionaries
// the helper's start call takes (the config dictionary and the cn2 dictionary).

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

    static nlohmann::json upNodeDictionary(const LMAccUpNode& node);
    static nlohmann::json upNodeDictionaries(const std::vector<LMAccUpNode>& nodes);
};

}  // namespace hxapp
