// The engine's system settings for one test: the state directory and the
// resolver file in a scratch directory, the configuration registry pointed
// there, and everything put back when the sandbox goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"

namespace hxtest {

class SystemSettingsSandbox {
public:
    // `resolv` is the resolver file the engine rewrites (a namespace's own
    // under /etc/netns); empty puts one in the scratch directory.
    explicit SystemSettingsSandbox(const std::string& resolv = {}) {
        char pattern[] = "/tmp/hxsettings-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("no scratch directory");
        m_dir = pattern;
        m_resolv = resolv.empty() ? m_dir + "/resolv.conf" : resolv;
        if (!hxplatform::sysconfig::writeFileAtomically(m_resolv, "nameserver 192.0.2.1\n", 0644))
            throw std::runtime_error("cannot write " + m_resolv);
        m_previous = hxplatform::sysconfig::currentSettings();
        hxplatform::sysconfig::configure({m_dir + "/state", m_resolv});
        hxproxy::ConfigManagerAgg::instance()->setStateDirectory(m_dir);
        hxproxy::ClientConfigure::instance()->reset();
    }
    ~SystemSettingsSandbox() {
        hxplatform::sysconfig::configure(m_previous);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::ClientConfigure::instance()->reset();
    }
    SystemSettingsSandbox(const SystemSettingsSandbox&) = delete;
    SystemSettingsSandbox& operator=(const SystemSettingsSandbox&) = delete;

    const std::string& directory() const { return m_dir; }

private:
    std::string m_dir;
    std::string m_resolv;
    hxplatform::sysconfig::StoreSettings m_previous;
};

}  // namespace hxtest
