#pragma once
// A private cache directory and app container for the logging module, set before its first use,
// and the line decryption that the tests check the files with.

#include <string>

#include "tests/unit/KRLog/krLogLineDecrypt.h"

namespace hxtest {

struct KRLogTestRoot {
    static const std::string& path();
    static std::string caches() { return path() + "/caches"; }
    static std::string container() { return path() + "/container"; }
    static std::string database() { return container() + "/logs/vpnLog.sqlite"; }
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

}  // namespace hxtest
