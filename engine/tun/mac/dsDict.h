// Working copy of one store key's dictionary. Every entry it changes first
// has its prior value saved inside the same dictionary ("<sname>Orig<key>",
// or the "<sname>DeleteValue" marker), so a later run can put it back.
#pragma once

#include <string>

#include "engine/tun/exception.h"
#include "engine/tun/mac/cf.h"

namespace hxproxy {

class DSDict {
public:
    HX_EXCEPTION(dsdict_error);

    DSDict(const CF::Store& store, const std::string& sname, const std::string& dskey);

    void will_modify();
    void backup_orig(const std::string& key, bool remove = false);
    void restore_orig();
    bool push_to_store();
    bool remove_from_store();

    void mod_set_int(const std::string& key, int value);
    void mod_set_str(const std::string& key, const std::string& value);
    void mod_set_value(const std::string& key, const CF::Value& value);

    bool modified() const { return mod && *mod != *dict; }
    std::string to_string() const;

    static bool signal_network_reconfiguration(const std::string& sname);

    CF::Store store;
    std::string sname;
    std::string dskey;
    CF::DictRef dict;
    CF::MutableDictRef mod;

private:
    std::string origKey(const std::string& key) const { return sname + "Orig" + key; }
    std::string deleteMarker() const { return sname + "DeleteValue"; }
};

// The id of the service the system uses now: the global state's
// "PrimaryService", else the one our own service recorded; empty when neither.
std::string primaryServiceId(const DSDict& globalIpv4, const DSDict& serviceInfo);

}  // namespace hxproxy
