/*
 * Implements the defaults store. Every accessor takes the mutex, and loadLocked then reads the
 * JSON file into values_ once per load cycle. Every change or removal rewrites the whole file
 * through saveLocked. The Locked helpers expect the caller to already hold mutex_. A missing file
 * loads as empty and succeeds; an unreadable or malformed one is logged and leaves the store empty
 * until synchronize clears loaded_ and reads again.
 */
#include "platform/appkit/nsUserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include "platform/appkit/nsLog.h"

namespace appkit {

NSUserDefaults& NSUserDefaults::standardUserDefaults() {
    // A function-local static, built once on the first call; the language makes that first
    // construction thread-safe.
    static NSUserDefaults defaults((QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                    "/hxaccel/userDefaults.json")
                                       .toStdString());
    return defaults;
}

NSUserDefaults::NSUserDefaults(std::string path) : path_(std::move(path)) {}

bool NSUserDefaults::loadLocked() {
    if (loaded_) return true;
    // Set before reading, so a failed read is not retried on every access. values_ is cleared
    // first, so a failure leaves no stale entries.
    loaded_ = true;
    values_ = {};
    QFile file(QString::fromStdString(path_));
    if (!file.exists()) return true;
    if (!file.open(QIODevice::ReadOnly)) {
        NSLog("user defaults: cannot read " + path_);
        return false;
    }
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        NSLog("user defaults: " + path_ + " is not a JSON object; starting empty");
        return false;
    }
    values_ = doc.object();
    return true;
}

bool NSUserDefaults::saveLocked() {
    QString path = QString::fromStdString(path_);
    QDir dir = QFileInfo(path).dir();
    if (!dir.exists() && !QDir().mkpath(dir.path())) {
        NSLog("user defaults: cannot create " + dir.path().toStdString());
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the previous file untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        NSLog("user defaults: cannot write " + path_);
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(values_).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        NSLog("user defaults: cannot replace " + path_);
        return false;
    }
    return true;
}

QJsonValue NSUserDefaults::objectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    loadLocked();
    return values_.value(QString::fromStdString(key));
}

std::optional<std::string> NSUserDefaults::stringForKey(const std::string& key) {
    QJsonValue v = objectForKey(key);
    if (!v.isString()) return std::nullopt;
    return v.toString().toStdString();
}

bool NSUserDefaults::boolForKey(const std::string& key) {
    QJsonValue v = objectForKey(key);
    return v.isBool() ? v.toBool() : v.toDouble() != 0;
}

void NSUserDefaults::setObject(const QJsonValue& value, const std::string& key) {
    // Null or undefined means removal, so a stored key never holds JSON null. This returns before
    // taking the lock, because removeObjectForKey takes it itself.
    if (value.isNull() || value.isUndefined()) return removeObjectForKey(key);
    std::lock_guard lock(mutex_);
    loadLocked();
    values_.insert(QString::fromStdString(key), value);
    saveLocked();
}

void NSUserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    loadLocked();
    QString k = QString::fromStdString(key);
    if (!values_.contains(k)) return;
    values_.remove(k);
    saveLocked();
}

bool NSUserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    // Clearing loaded_ makes loadLocked read the file again. On failure the in-memory values are
    // left empty.
    loaded_ = false;
    return loadLocked();
}

}  // namespace appkit
