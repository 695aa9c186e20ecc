#pragma once
// User defaults: a JSON object in a file of the user's configuration directory, read on first use
// and replaced atomically (and readable by the user only) after every change. Thread-safe.

#include <QJsonObject>
#include <QJsonValue>
#include <mutex>
#include <optional>
#include <string>

namespace appkit {

class NSUserDefaults {
public:
    // "<config directory>/hxaccel/userDefaults.json".
    static NSUserDefaults& standardUserDefaults();
    explicit NSUserDefaults(std::string path);

    QJsonValue objectForKey(const std::string& key);
    std::optional<std::string> stringForKey(const std::string& key);
    bool boolForKey(const std::string& key);
    void setObject(const QJsonValue& value, const std::string& key);
    void removeObjectForKey(const std::string& key);
    // Reads the file again, dropping what this process has not written (every change is written at
    // once). False when the file cannot be read as defaults.
    bool synchronize();

    const std::string& path() const { return path_; }

private:
    bool loadLocked();
    bool saveLocked();
    std::string path_;
    std::mutex mutex_;
    bool loaded_ = false;
    QJsonObject values_;
};

}  // namespace appkit
