/*
 * Keeps string secrets as one JSON object in a file. Each of get, set and remove takes the store's
 * mutex and reads the whole file afresh. set and remove then write the whole object back through
 * writeObject, which vets the directory, writes a temporary sibling, syncs it and renames it over
 * the target. A damaged file reads as {}, so a set over it leaves only the new key.
 */
#include "platform/keychain/keychainStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace hxplatform::keychain {

namespace {

using nlohmann::json;

std::string configDirectory() {
    // XDG_CONFIG_HOME counts only when absolute; otherwise $HOME/.config, and /tmp when HOME is
    // unset or empty.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config";
    return "/tmp";
}

// The secrets' directory is ours alone: created 0700, and narrowed back if someone widened it.
bool ensurePrivateDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow links, so a symlink, a non-directory or another user's directory fails
    // here instead of being used.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

// An unreadable or damaged file reads as empty; a missing one too.
json readObject(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return json::object();
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, bad JSON parses to a discarded value, which like any non-object falls
    // back to {}.
    json doc = json::parse(text.str(), nullptr, false);
    return doc.is_object() ? doc : json::object();
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure so the loop cannot spin.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeObject(const std::string& path, const json& doc) {
    std::filesystem::path target(path);
    if (!ensurePrivateDirectory(target.parent_path())) return false;
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());  // 0600 from the start
    if (fd < 0) return false;
    bool ok = writeAll(fd, doc.dump(2, ' ', false, json::error_handler_t::replace)) && fsync(fd) == 0;
    // close runs even after a failed write, and both must succeed.
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary is unlinked and the previous file stays as it was.
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace

std::string KeychainStore::defaultPath() {
    return configDirectory() + "/hxaccel/keychain/keychain.json";
}

KeychainStore& KeychainStore::standard() {
    static KeychainStore store(defaultPath());
    return store;
}

KeychainStore::KeychainStore(std::string path) : path_(std::move(path)) {}

std::optional<std::string> KeychainStore::get(const std::string& key) {
    std::lock_guard lock(mutex_);
    json doc = readObject(path_);
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool KeychainStore::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    json doc = readObject(path_);
    doc[key] = value;
    return writeObject(path_, doc);
}

bool KeychainStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    json doc = readObject(path_);
    // An absent key needs no write, so this succeeds even where the file cannot be written.
    if (!doc.contains(key)) return true;
    doc.erase(key);
    return writeObject(path_, doc);
}

}  // namespace hxplatform::keychain
