#pragma once
// The signed-in user's record as the back end sends it (and as the cache keeps it). A user counts as
// signed in when a model is held and its `uid` is not empty.

#include <QJsonValue>
#include <cstdint>
#include <string>

namespace hxapp {

struct LMUserInfoModel {
    explicit LMUserInfoModel(const QJsonValue& json = {});
    std::string ipIsp;
    std::string authAccount;
    std::string ipHomeRegion;
    std::string phone;
    std::string sellerPhone;
    std::string contact;
    std::string headImage;
    std::string nickname;
    std::string seller;
    double balance = 0;
    std::string ip;
    std::int64_t realNameState = 0;
    std::string authPassword;
    std::int64_t canGetByCurrentIp = 0;
    bool overviewPage = false;
    std::int64_t isDistributor = 0;
    std::string uid;
    std::string login_credential;
    std::int64_t agent_uid = 0;
};

}  // namespace hxapp
