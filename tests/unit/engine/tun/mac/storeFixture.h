// A settings store in a private directory for one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/sysconfig/dynamicStore.h"

namespace hxtest {

class TempStore {
public:
    TempStore() {
        char tmpl[] = "/tmp/hxstore-XXXXXX";
        dir = mkdtemp(tmpl);
        previous = hxplatform::sysconfig::currentSettings();
        hxplatform::sysconfig::configure({dir + "/state", dir + "/resolv.conf"});
    }
    ~TempStore() {
        hxplatform::sysconfig::configure(previous);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    hxplatform::sysconfig::StoreSettings previous;
};

}  // namespace hxtest
