/*
 * Holds the current user and mirrors it into one keychain entry. The constructor reads that entry
 * once. saveUserInfo replaces both the in-memory model and the entry, and clearUserInfo empties
 * both. The store is held by reference, so it must outlive the manager.
 */
#include "app/Services/Api/lmUserManager.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "platform/appkit/nsLog.h"
#include "platform/keychain/keychainStore.h"

namespace hxapp {

LMUserManager& LMUserManager::shared() {
    static LMUserManager manager(hxplatform::keychain::KeychainStore::standard());
    return manager;
}

LMUserManager::LMUserManager(hxplatform::keychain::KeychainStore& store) : store_(store) {
    // A missing entry leaves no user. An unreadable one still gives a model, which isSignedIn
    // rejects because it has no uid.
    if (auto cached = store_.get(kCacheKey)) userInfo = modelFromCache(*cached);
}

LMUserInfoModel LMUserManager::modelFromCache(const std::string& text) {
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    // Anything other than a JSON object, including an array or malformed text, becomes an
    // undefined value.
    return LMUserInfoModel(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue());
}

void LMUserManager::saveUserInfo(const QJsonValue& json, const std::optional<std::string>& credential) {
    QJsonValue record = json;
    // The credential is merged only into an object record; a record of any other type ignores it.
    if (credential && record.isObject()) {
        QJsonObject object = record.toObject();
        object.insert("login_credential", QString::fromStdString(*credential));
        record = object;
    }
    // userInfo is set even for a non-object record; it is then present but has no uid.
    userInfo = LMUserInfoModel(record);
    // Only an object is a record to keep; anything else leaves no cache.
    if (!record.isObject()) {
        store_.remove(kCacheKey);
        return;
    }
    std::string text = QJsonDocument(record.toObject()).toJson(QJsonDocument::Indented).toStdString();
    // A failed write is only logged, and the in-memory user stays set.
    if (!store_.set(kCacheKey, text)) appkit::NSLog("user cache: cannot write the keychain");
}

void LMUserManager::clearUserInfo() {
    userInfo.reset();
    if (!store_.remove(kCacheKey)) appkit::NSLog("user cache: cannot clear the keychain");
}

}  // namespace hxapp
