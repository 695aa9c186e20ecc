/*
 * Reads the global IPv4 and IPv6 state from the dynamic store. Each Variant gets its primary
 * interface and, when the entry names one, its router parsed as that version.
 */
#include "engine/tun/mac/macGwInfo.h"

#include "engine/tun/mac/cf.h"

namespace hxproxy {

MacGWInfo::MacGWInfo() {
    auto store = CF::dynamic_store_create("MacGWInfo");
    for (int v : {4, 6}) {
        // v is 4 or 6, so '0' + v builds the key suffix "IPv4" or "IPv6".
        Variant& var = v == 4 ? ipv4 : ipv6;
        CF::DictRef d =
            CF::dynamic_store_copy_dict(store, std::string("State:/Network/Global/IPv") + char('0' + v));
        var.iface = CF::dict_get_str(d, "PrimaryInterface");
        std::string router = CF::dict_get_str(d, "Router");
        if (!router.empty())
            var.router =
                IP::Addr::from_string(router, "MacGWInfo::Variant", v == 4 ? IP::Addr::V4 : IP::Addr::V6);
    }
}

}  // namespace hxproxy
