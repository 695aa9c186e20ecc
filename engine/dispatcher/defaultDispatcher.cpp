#include "engine/dispatcher/defaultDispatcher.h"

#include <rapidjson/document.h>

#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

namespace {

bool hasNonEmptyString(const rapidjson::Value& obj, const char* name) {
    if (!obj.IsObject()) return false;
    auto it = obj.FindMember(name);
    return it != obj.MemberEnd() && it->value.IsString() && it->value.GetStringLength() > 0;
}

}  // namespace

DefaultDispatcher::DefaultDispatcher(const rapidjson::Value& divert, const std::string& /*mmdbPath*/,
                                     const std::string& /*geositePath*/, bool nodeExclusive,
                                     const std::string& area)
    : m_nodeExclusive(nodeExclusive), m_area(area) {
    const rapidjson::Value* config = nullptr;
    if (divert.IsObject()) {
        auto it = divert.FindMember("dispatcher");
        if (it != divert.MemberEnd() && it->value.IsObject()) config = &it->value;
    }
    if (config) {
        auto outbounds = config->FindMember("outbounds");
        if (outbounds == config->MemberEnd() || !outbounds->value.IsArray()) {
            HXLOG_ERROR("Dispatcher config no outbounds");
        }
    }
    const bool routingHandler = hasNonEmptyString(divert, "defaultRoutingHandler");
    const bool dnsHandler = hasNonEmptyString(divert, "defaultDnsHandler");
    const bool domainHandler = hasNonEmptyString(divert, "defaultDomainHandler");
    if (!routingHandler || !dnsHandler || !domainHandler) {
        HXLOG_ERROR("all configuration needs to specify a default value! %d,%d,%d", routingHandler ? 1 : 0,
                    dnsHandler ? 1 : 0, domainHandler ? 1 : 0);
        return;
    }
    if (config) {
        auto routing = config->FindMember("routing");
        if (routing == config->MemberEnd() || !routing->value.IsObject())
            HXLOG_ERROR("Dispatcher config no routing");
    }
}

// Until the rules are read every flow keeps the outbound its caller chose.
void DefaultDispatcher::Dispatch(const std::shared_ptr<RoutingContext>&,
                                 const std::shared_ptr<OutboundContext>&) {}

void DefaultDispatcher::DispatchNoLocal(const std::shared_ptr<RoutingContext>&,
                                        const std::shared_ptr<OutboundContext>&) {}

std::string DefaultDispatcher::DispatchDnsRequest(Dispatcher*, const std::string&, const hxproxy::BufferPtr&,
                                                  uint32_t,
                                                  std::shared_ptr<hxproxy::EndPointAdapter>& endpoint) {
    return endpoint ? endpoint->getEndPointType() : std::string();
}

void DefaultDispatcher::ActivateDeepCheck(const std::string& activation) {
    m_activation = activation;
}

void DefaultDispatcher::AddServerIps(const std::vector<std::string>& ips) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serverIps.insert(m_serverIps.end(), ips.begin(), ips.end());
}

void DefaultDispatcher::setIpv6TagChecker(std::function<bool(const std::string&)> checker) {
    m_ipv6TagChecker = std::move(checker);
}

}  // namespace dispatcher
