/*
 * Wraps one settings-store key as a read-only snapshot in dict and a copy-on-write mod that is
 * created on the first change. backup_orig saves a key's prior value under origKey(key) before
 * changing it, storing a delete marker when the key was absent, and restore_orig undoes every such
 * backup found under the sname + "Orig" prefix. push_to_store writes mod back only when something
 * changed, while remove_from_store deletes the key and requires an unmodified dict.
 */
#include "engine/tun/mac/dsDict.h"

#include "engine/log/nuvixLog.h"

namespace hxproxy {

DSDict::DSDict(const CF::Store& s, const std::string& name, const std::string& key)
    : store(s), sname(name), dskey(key), dict(CF::dynamic_store_copy_dict(s, key)) {}

void DSDict::will_modify() {
    // mod starts as a copy of the snapshot, so edits keep every key they do not touch; a null
    // snapshot gives an empty copy.
    if (!mod) mod = std::make_shared<CF::Dict>(dict ? *dict : CF::Dict{});
}

void DSDict::backup_orig(const std::string& key, bool remove) {
    const std::string saved = origKey(key);
    // Looked up in the snapshot, not in mod, so a backup already in the store is never overwritten
    // and only the first backup of a key in this dict saves its value.
    if (dict->find(saved) == dict->end()) {
        auto it = dict->find(key);
        CF::Value prior = it != dict->end() ? it->second : CF::Value(deleteMarker());
        will_modify();
        (*mod)[saved] = prior;
    }
    if (remove) {
        will_modify();
        mod->erase(key);
    }
}

void DSDict::restore_orig() {
    const std::string prefix = sname + "Orig";
    for (const auto& [savedKey, savedValue] : *dict) {
        // Only keys longer than the prefix and starting with it are backups; the text after the
        // prefix names the entry to restore.
        if (savedKey.size() <= prefix.size() || savedKey.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string key = savedKey.substr(prefix.size());
        will_modify();
        // The delete marker means the key was absent before, so it is removed rather than set.
        if (savedValue.isString() && savedValue.str() == deleteMarker()) {
            mod->erase(key);
        } else {
            // Put back whatever was saved, also when the change removed the
            // entry (a removed search-domain list comes back as well).
            (*mod)[key] = savedValue;
        }
        // The backup entry itself is dropped, leaving only the restored key.
        mod->erase(savedKey);
    }
}

bool DSDict::push_to_store() {
    if (!modified()) return false;
    return store->setValue(dskey, *mod);
}

bool DSDict::remove_from_store() {
    // Removing the key would discard pending changes in mod, so it is allowed only on an
    // unmodified dict.
    if (modified()) throw dsdict_error("internal error: remove_from_store called on modified dict");
    return store->removeValue(dskey);
}

void DSDict::mod_set_int(const std::string& key, int value) {
    // The setters do nothing until will_modify has created mod, and they ignore empty keys.
    if (mod && !key.empty()) (*mod)[key] = CF::Value(value);
}

void DSDict::mod_set_str(const std::string& key, const std::string& value) {
    if (mod && !key.empty()) (*mod)[key] = CF::Value(value);
}

void DSDict::mod_set_value(const std::string& key, const CF::Value& value) {
    if (mod && !key.empty()) (*mod)[key] = value;
}

std::string DSDict::to_string() const {
    std::string out = "*** DSDict " + dskey + "\n";
    out += "ORIG " + CF::description(dict) + "\n";
    if (modified()) out += "MODIFIED " + CF::description(mod) + "\n";
    return out;
}

// Uses a new store handle under the given name, not this dict's store.
bool DSDict::signal_network_reconfiguration(const std::string& sname) {
    auto store = CF::dynamic_store_create(sname);
    const char* key = "Setup:/Network/Global/IPv4";
    HXLOG_INFO("DSDict: SCDynamicStoreNotifyValue: %s", key);
    return store->notifyValue(key);
}

std::string primaryServiceId(const DSDict& globalIpv4, const DSDict& serviceInfo) {
    // The global IPv4 setting is read first, and the service info dict is the fallback when it
    // gives an empty id.
    std::string id = CF::dict_get_str(globalIpv4.dict, "PrimaryService");
    if (id.empty()) id = CF::dict_get_str(serviceInfo.dict, "PrimaryService");
    return id;
}

}  // namespace hxproxy
