#include "engine/divert/httpFilterDiverter.h"

#include "engine/common/clientConfigure.h"
#include "engine/divert/diverterOrigin.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

constexpr char kDefaultServiceAddress[] = "127.0.0.1";

}  // namespace

bool HttpFilterDiverter::isFilterTarget(const std::string& host) const {
    const ClientConfig& settings = *ClientConfigure::instance();
    // The service is on only while it has a port to be reached at.
    if (settings.m_httpFilterServicePort == 0 || settings.m_httpInterceptDomains.empty()) return false;
    return settings.m_httpInterceptDomains.count(host) != 0;
}

void HttpFilterDiverter::divert(const std::shared_ptr<EndPointAdapter>& destination,
                                std::shared_ptr<EndPointAdapter>& origin) const {
    if (!destination) return;
    const ClientConfig& settings = *ClientConfigure::instance();
    const std::string address =
        settings.m_httpFilterRpcAddress.empty() ? kDefaultServiceAddress : settings.m_httpFilterRpcAddress;
    const uint16_t port = settings.m_httpFilterServicePort;
    HXLOG_DEBUG("divert To HttpFilter:%s to %s:%d  http service", destination->toString().c_str(),
                address.c_str(), port);
    // The former destination is captured before setAddress, but origin receives it only after the
    // address is accepted. A failed divert therefore leaves origin untouched.
    std::shared_ptr<EndPointAdapter> before = diverterOrigin(*destination);
    try {
        destination->setAddress(address);
    } catch (const std::exception& error) {
        // A service address that does not parse leaves the flow on its route.
        HXLOG_ERROR("http filter service address %s: %s", address.c_str(), error.what());
        return;
    }
    origin = std::move(before);
    // The port is not checked here. A zero port is excluded only when isFilterTarget was asked
    // first.
    destination->setPort(port);
    destination->m_httpFilter = true;
    // The "local" type and the filter flag are set last, only after the address and port are in
    // place.
    destination->setEndPointType("local");
}

}  // namespace hxproxy
