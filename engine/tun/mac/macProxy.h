// Points the primary service's proxy settings at the tun configuration's
// auto-configuration URL while the tun device is up, and puts them back.
#pragma once

#include <string>

#include "engine/tun/mac/action.h"
#include "engine/tun/mac/dsDict.h"

namespace hxproxy {

class TunBuilderCapture;

// Base of the proxy actions. It holds the service name used for store keys and backups, plus the
// URL, and leaves set_proxy to a platform class.
class ProxySettings : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<ProxySettings>;

    class ProxyAction : public Action {
    public:
        // del false applies the proxy and del true restores it. parent is shared by both actions
        // that add_actions creates.
        ProxyAction(const Ptr& parent, bool del) : parent(parent), del(del) {}
        void execute(std::ostream& os) override;
        std::string to_string() const override;

        Ptr parent;
        bool del;
    };

    ProxySettings(std::string sname, std::string url)
        : sname(std::move(sname)), proxy_auto_config_url(std::move(url)) {}
    virtual ~ProxySettings() = default;
    virtual void set_proxy(bool del) = 0;

    static void add_actions(const TunBuilderCapture& settings, ActionList& create, ActionList& destroy);

    std::string sname;
    std::string proxy_auto_config_url;
};

class MacProxySettings : public ProxySettings {
public:
    HX_EXCEPTION(macproxy_error);

    struct Info : public RC<thread_unsafe_refcount> {
        Info(const CF::Store& store, const std::string& sname);
        std::string to_string() const;

        DSDict global_ipv4;
        DSDict service_info;
        DSDict setup_proxies;
    };

    // Fixes the service name, which becomes the prefix of the backup keys inside the proxies
    // entry.
    explicit MacProxySettings(const std::string& url) : ProxySettings("ZezeZAVConnect", url) {}
    void set_proxy(bool del) override;
};

}  // namespace hxproxy
