/*
 * Sets and restores the proxy auto-configuration of the primary network service through the
 * dynamic store. add_actions shares one MacProxySettings between a create action, which saves the
 * old values and writes the URL, and a destroy action, which puts them back. Both build a fresh
 * Info, which looks up the primary service and throws macproxy_error when there is none.
 */
#include "engine/tun/mac/macProxy.h"

#include <ostream>

#include "engine/log/nuvixLog.h"
#include "engine/tun/tunBuilderCapture.h"

namespace hxproxy {

namespace {
// The same lookup as primaryServiceId, with an empty id turned into macproxy_error.
std::string primaryService(const DSDict& globalIpv4, const DSDict& serviceInfo) {
    std::string id = primaryServiceId(globalIpv4, serviceInfo);
    if (id.empty()) throw MacProxySettings::macproxy_error("no primary service");
    return id;
}
}  // namespace

void ProxySettings::add_actions(const TunBuilderCapture& settings, ActionList& create, ActionList& destroy) {
    Ptr proxy(new MacProxySettings(settings.proxy_auto_config_url));
    create.add(RCPtr<Action>(new ProxyAction(proxy, false)));
    destroy.add(RCPtr<Action>(new ProxyAction(proxy, true)));
}

// setup_proxies needs global_ipv4 and service_info initialised first, which their order of
// declaration in Info ensures.
MacProxySettings::Info::Info(const CF::Store& store, const std::string& sname)
    : global_ipv4(store, sname, "State:/Network/Global/IPv4"),
      service_info(store, sname, "State:/Network/Service/" + sname + "/Info"),
      setup_proxies(store, sname,
                    "Setup:/Network/Service/" + primaryService(global_ipv4, service_info) + "/Proxies") {}

std::string MacProxySettings::Info::to_string() const {
    return global_ipv4.to_string() + service_info.to_string() + setup_proxies.to_string();
}

void MacProxySettings::set_proxy(bool del) {
    // With no URL, both actions return here, so the store is never touched.
    if (proxy_auto_config_url.empty()) return;
    auto store = CF::dynamic_store_create(sname);
    Info info(store, sname);
    DSDict& proxies = info.setup_proxies;
    proxies.will_modify();
    if (!del) {
        proxies.backup_orig("ProxyAutoConfigEnable", true);
        proxies.mod_set_int("ProxyAutoConfigEnable", 1);
        proxies.backup_orig("ProxyAutoConfigURLString", true);
        proxies.mod_set_str("ProxyAutoConfigURLString", proxy_auto_config_url);
    } else {
        // Puts back every value the earlier call backed up. The push result is not checked.
        proxies.restore_orig();
    }
    proxies.push_to_store();
    HXLOG_INFO("MacProxy: set_proxy %s", info.to_string().c_str());
}

void ProxySettings::ProxyAction::execute(std::ostream& os) {
    os << to_string() << std::endl;
    if (parent) parent->set_proxy(del);
}

// Without a URL the description is empty.
std::string ProxySettings::ProxyAction::to_string() const {
    if (parent && !parent->proxy_auto_config_url.empty())
        return "ProxyAction: auto config: " + parent->proxy_auto_config_url;
    return {};
}

}  // namespace hxproxy
