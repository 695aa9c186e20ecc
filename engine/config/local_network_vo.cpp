/*
 * Forwards the address and gateway queries to the common helpers. The network name is the shared
 * empty text, and the network set is always empty.
 */
#include "engine/config/local_network_vo.h"

#include "engine/common/common.h"

namespace hxproxy {

std::string LocalNetworkVO::getLocalIp() const {
    return hxproxy::getLocalIp();
}

std::string LocalNetworkVO::getDefaultGateway() const {
    return hxproxy::getDefaultGateway();
}

std::string LocalNetworkVO::getNetworkName() const {
    return emptyNetworkString();
}

std::set<std::string> LocalNetworkVO::getNetworkSet() const {
    return {};
}

}  // namespace hxproxy
