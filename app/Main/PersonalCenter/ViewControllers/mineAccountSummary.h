#pragma once
// What the personal centre says about the signed-in account, apart from its views: the account name,
// the real-name verification state and the version text.

#include <optional>
#include <string>

#include "app/Services/Models/lmUserInfoModel.h"

namespace hxapp {

struct MineAccountSummary {
    static constexpr char kVerifiedText[] = "已认证";

    std::string accountName;
    std::string status;
    bool verified() const { return status == kVerifiedText; }

    // No user, or one without uid: no name and "未认证". An enterprise sub-account (agent_uid ≥ 1)
    // shows that number, anyone else the phone.
    static MineAccountSummary of(const std::optional<LMUserInfoModel>& user);
    static std::string statusText(long long realNameState);
    // "v" and the short version, or "v—" without one.
    static std::string versionText(const std::optional<std::string>& shortVersion);
};

}  // namespace hxapp
