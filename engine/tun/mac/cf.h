// Access to the settings store's values: handles for dictionaries and
// arrays (null when absent) and conversions to std::string.
#pragma once

#include <memory>
#include <string>

#include "platform/sysconfig/dynamicStore.h"

namespace hxproxy::CF {

using Value = hxplatform::sysconfig::Value;
using Dict = hxplatform::sysconfig::Dict;
using Array = hxplatform::sysconfig::Array;
using Store = std::shared_ptr<hxplatform::sysconfig::DynamicStore>;
using DictRef = std::shared_ptr<const Dict>;
using MutableDictRef = std::shared_ptr<Dict>;
using ArrayRef = std::shared_ptr<const Array>;

// what() gives the same fixed text for every instance.
class cppstring_error : public std::exception {
public:
    const char* what() const noexcept override { return "cppstring_error"; }
};

// Each call makes a new store handle with the caller's name.
inline Store dynamic_store_create(const std::string& name) {
    return std::make_shared<hxplatform::sysconfig::DynamicStore>(name);
}

// The key's value when it is a dictionary, else a new empty one.
inline DictRef dynamic_store_copy_dict(const Store& store, const std::string& key) {
    // A null store reads as an absent key.
    auto v = store ? store->copyValue(key) : std::nullopt;
    // The dictionary is copied into the handle, so later changes in the store are not seen through
    // it.
    if (v && v->isDict()) return std::make_shared<const Dict>(v->dict());
    return std::make_shared<const Dict>();
}

inline std::string dict_get_str(const DictRef& dict, const std::string& key) {
    if (!dict) return {};
    auto it = dict->find(key);
    // A null dictionary, a missing key and a non-string value all give an empty string.
    return it != dict->end() && it->second.isString() ? it->second.str() : std::string();
}

inline std::string array_to_string(const ArrayRef& array, char delim) {
    std::string out;
    if (!array) return out;
    bool first = true;
    for (const auto& e : *array) {
        // Non-string elements are skipped without leaving an empty field; ["a", 1, "b"] with ','
        // gives "a,b".
        if (!e.isString()) continue;
        if (!first) out += delim;
        out += e.str();
        first = false;
    }
    return out;
}

inline std::string description(const DictRef& dict) {
    // UNDEF marks a null handle.
    return dict ? hxplatform::sysconfig::describe(*dict) : "UNDEF";
}

}  // namespace hxproxy::CF
