#pragma once
// The signed-in user: at most one, kept with the credential it was fetched with in the keychain (the
// record holds secrets), so that a restart finds the user again.

#include <QJsonValue>
#include <optional>
#include <string>

#include "app/Services/Models/lmUserInfoModel.h"

namespace hxplatform::keychain {
class KeychainStore;
}

namespace hxapp {

class LMUserManager {
public:
    static constexpr char kCacheKey[] = "kLMLoginUserInfoCache";

    // Main thread only. Created on first use, from the cache in the standard keychain.
    static LMUserManager& shared();
    // A manager on another store, loading its cache as a fresh start of the application would.
    explicit LMUserManager(hxplatform::keychain::KeychainStore& store);

    std::optional<LMUserInfoModel> userInfo;

    // The cached text as a user: text that is not a JSON object gives a model without uid.
    static LMUserInfoModel modelFromCache(const std::string& text);

    bool isSignedIn() const { return userInfo && !userInfo->uid.empty(); }
    // The record becomes the current user and the cache; a given credential replaces the record's.
    void saveUserInfo(const QJsonValue& json, const std::optional<std::string>& credential);
    // Signed out: no user, no cache.
    void clearUserInfo();

private:
    hxplatform::keychain::KeychainStore& store_;
};

}  // namespace hxapp
