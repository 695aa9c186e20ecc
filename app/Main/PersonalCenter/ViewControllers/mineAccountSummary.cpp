/*
 * Turns a user model into what the personal centre shows: a display name and a real-name status
 * text, plus a version label.
 */
#include "app/Main/PersonalCenter/ViewControllers/mineAccountSummary.h"

namespace hxapp {

std::string MineAccountSummary::statusText(long long realNameState) {
    switch (realNameState) {
        // States 1 to 3 have their own texts; every other value, 0 included, gets the unverified
        // text.
        case 1:
            return "认证中";
        case 2:
            return kVerifiedText;
        case 3:
            return "认证失败";
        default:
            return "未认证";
    }
}

MineAccountSummary MineAccountSummary::of(const std::optional<LMUserInfoModel>& user) {
    // No user, or one without a uid, gets an empty name and the unverified status.
    if (!user || user->uid.empty()) return {"", statusText(0)};
    // A positive agent_uid, shown as a number, takes precedence over the phone.
    std::string name = user->agent_uid >= 1 ? std::to_string(user->agent_uid) : user->phone;
    return {name, statusText(user->realNameState)};
}

std::string MineAccountSummary::versionText(const std::optional<std::string>& shortVersion) {
    // A missing version shows a dash after the "v".
    return "v" + shortVersion.value_or("—");
}

}  // namespace hxapp
