// The packet filter's DNS side: classifying queries and answers, rewriting
// answers with the configured replacements and teaching the game's tables
// what the answers said; and the runtime changes of DNS rules and
// replacements.
#include <rapidjson/document.h>

#include <string_view>

#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/dns/dnsParser.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/divert/packetFilter.h"
#include "engine/divert/quintupleRouteManager.h"
#include "engine/divert/routeManager.h"
#include "engine/dns/dnsManager.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/host/domainsHttpIntercept.h"
#include "engine/log/nuvixLog.h"
#include "engine/protocol/protocolFilter.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

constexpr std::string_view kWildcardMark = "*.";

// Answers are on the DNS path; their per-address lines cost only when shown.
bool dnsDebugShown() {
    return Singleton<NuvixLog>::instance()->getLevel() <= 1;
}

// A "*." key whose suffix ends `name`: the suffix's first occurrence in the
// name must be its end, and the bare "*." covers every name.
bool covers(std::string_view key, std::string_view name) {
    if (key.rfind(kWildcardMark) != 0) return false;
    const std::string_view suffix = key.substr(kWildcardMark.size());
    if (suffix.empty()) return true;
    // Ending with the suffix is cheap to test and needed; only then the
    // search for an earlier occurrence.
    return name.ends_with(suffix) && name.find(suffix) == name.size() - suffix.size();
}

const PacketFilter::AnswerReplacements::mapped_type* findReplacement(
    const PacketFilter::AnswerReplacements& map, const std::string& name) {
    const auto exact = map.find(name);
    if (exact != map.end()) return &exact->second;
    // Only keys that begin with "*." can be wildcard keys, and they sort
    // together: the walk stays inside that run, in key order.
    for (auto it = map.lower_bound(std::string(kWildcardMark)); it != map.end(); ++it) {
        const std::string_view key = it->first;
        if (key.substr(0, kWildcardMark.size()) != kWildcardMark) break;
        if (covers(key, name)) return &it->second;
    }
    return nullptr;
}

}  // namespace

bool PacketFilter::replaceAnswers(const std::string& name, uint8_t* bytes, uint32_t length,
                                  std::vector<std::string>& answers) {
    std::shared_lock<std::shared_mutex> lock(m_answerMutex);
    if (m_answerReplacements.empty()) return false;
    const auto* entry = findReplacement(m_answerReplacements, name);
    if (!entry) return false;
    // Texts were checked when stored, so the rewrite cannot refuse them.
    answers = DnsParser().replaceAnswers(bytes, length, *entry);
    return true;
}

std::string PacketFilter::filterDnsPacket(uint8_t* bytes, uint32_t length,
                                          const std::shared_ptr<EndPointAdapter>& endpoint) {
    std::string tag;
    std::string name;
    const std::string* lastAddress = nullptr;
    DnsPacketInfo info;
    if (!DnsParser::checkHeader(bytes, length)) {
        HXLOG_DEBUG("illegal DNS packet.");
        tag = "local";
    } else {
        info = DnsParser().parse(bytes, length);
        name = std::move(info.domain);
        bool usedDefault = false;
        if (name.empty()) {
            // Nothing to look up or learn.
        } else if (info.kind == 1) {
            tag = m_dnsManager->matchDomain(name, true, usedDefault);
            if (dnsDebugShown())
                HXLOG_DEBUG("%s request to %s, gameid:%d", name.c_str(), tag.c_str(), m_gameId);
        } else {
            replaceAnswers(name, bytes, length, info.answers);
            if (auto intercept = getDomainsHttpIntercept()) intercept->addDomainIps(name, info.answers);
            const DelayPair delay = ProtocolFilter::instance()->getDomainDelay(m_gameId, name);
            tag = m_dnsManager->matchDomain(name, false, usedDefault);
            DnsResIpToDomain* learned = DnsResIpToDomain::instance();
            for (const std::string& address : info.answers) learned->update(address, name);
            const bool logged = dnsDebugShown();
            for (const std::string& address : info.answers) {
                lastAddress = &address;
                if (logged)
                    HXLOG_DEBUG("%s response %s to %s, gameId:%d", name.c_str(), address.c_str(), tag.c_str(),
                                m_gameId);
                if (m_quintupleRouteManager) m_quintupleRouteManager->updateDomainIp(address, name);
                // A name no response rule covers only has the default's tag:
                // a route configured for its address decides its flows.
                m_routeManager->addDnsRoute(address, tag, usedDefault);
                if (delay != DelayPair{} && !RouteManager::isIpv6Text(address))
                    ProtocolFilter::instance()->addIpDelay(m_gameId, address, delay);
            }
        }
        if (tag.empty()) tag = "tunnel";
        if (tag == "cn2") {
            const ClientConfig& config = ClientConfigure::instance()->getClientConfig(m_gameId);
            if (config.m_mode == 2 && !config.m_cn2Connected) tag = "tunnel";
        }
        if (tag == "tunnel") tag = m_serverArea;
    }

    if (endpoint) {
        if (lastAddress && !lastAddress->empty() && *lastAddress != endpoint->getAddressString())
            endpoint->setAddress(*lastAddress);
        if (!name.empty()) endpoint->setDomain(name);
        endpoint->setEndPointType(tag);
    }
    return tag;
}

void PacketFilter::changeDomain(const Value& value, bool isRequest) {
    const Value* domains = json::array(value, "domains");
    std::string tag;
    if (!domains || !json::getString(value, "outTag", tag)) return;
    std::set<std::string> set;
    for (const Value& element : domains->GetArray()) {
        // Only names can be rules; other elements are skipped.
        if (!element.IsString()) continue;
        std::string domain = json::str(element);
        HXLOG_DEBUG("change domain:%s to %s, is isRequest:%d", domain.c_str(), tag.c_str(),
                    isRequest ? 1 : 0);
        set.insert(std::move(domain));
    }
    setDnsVector(tag, set, isRequest);
}

void PacketFilter::changeHosts(const Value& value) {
    const Value* hosts = json::array(value, "hosts");
    if (!hosts || hosts->Empty()) return;
    for (const Value& element : hosts->GetArray()) {
        std::string domain, ipv4, ipv6;
        if (!json::getString(element, "domain", domain)) continue;
        const bool hasIpv4 = json::getString(element, "ip", ipv4);
        const bool hasIpv6 = json::getString(element, "ipv6", ipv6);
        if (!hasIpv4 && !hasIpv6) continue;
        // An element whose text is not an address changes nothing.
        if (!validReplacement(domain, ipv4, ipv6)) continue;
        std::unique_lock<std::shared_mutex> lock(m_answerMutex);
        m_answerReplacements.erase(domain);
        if (ipv4.empty() && ipv6.empty()) {
            lock.unlock();
            HXLOG_DEBUG("erase domain:%s", domain.c_str());
            continue;
        }
        m_answerReplacements.emplace(domain, std::make_pair(ipv4, ipv6));
        const size_t size = m_answerReplacements.size();
        lock.unlock();
        HXLOG_DEBUG("change domain:%s to host ipv4=%s, ipv6=%s, dnsResponseReplaceMap.size():%d, this:%p",
                    domain.c_str(), ipv4.c_str(), ipv6.c_str(), static_cast<int>(size),
                    static_cast<const void*>(this));
    }
}

}  // namespace hxproxy
