#pragma once
// The keychain: small secrets of the user (the device code, the signed-in user's record) kept in one
// JSON object in a file readable by the user only (0600, in a 0700 directory under the user's
// configuration directory), replaced atomically on every change. Thread-safe; every read goes to the
// file, so a second store on the same path (another process, a restart) sees what was written.

#include <mutex>
#include <optional>
#include <string>

namespace hxplatform::keychain {

class KeychainStore {
public:
    // "<config directory>/hxaccel/keychain/keychain.json"; the configuration directory is
    // $XDG_CONFIG_HOME, else ~/.config.
    static KeychainStore& standard();
    static std::string defaultPath();

    explicit KeychainStore(std::string path);

    // Nothing when the key is absent, the value is not text or the file cannot be read.
    std::optional<std::string> get(const std::string& key);
    // False when the file cannot be written; the file is then unchanged.
    bool set(const std::string& key, const std::string& value);
    // True when the key is absent afterwards.
    bool remove(const std::string& key);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::mutex mutex_;
};

}  // namespace hxplatform::keychain
