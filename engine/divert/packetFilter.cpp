/*
 * Holds one game's divert tables: a route manager by address, a DNS manager by domain and an
 * optional five-tuple table. lookUpRoute turns them into a tag for each new flow. A five-tuple
 * match is taken first. Otherwise the address table is asked; cn2 tags are adjusted by the game's
 * link state, an empty result becomes "tunnel", and "tunnel" is replaced by the server area. For
 * IPv6 flows, non-local tags are mapped through the game's node record. The optional host-override
 * and HTTP-intercept objects are read through copies taken under a mutex. clear tears state down
 * in steps, each guarded so that one failure does not stop the rest.
 */
#include "engine/divert/packetFilter.h"

#include <arpa/inet.h>

#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/gameLookup.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/divert/quintupleRouteManager.h"
#include "engine/divert/routeManager.h"
#include "engine/dns/dnsManager.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/host/domainsHttpIntercept.h"
#include "engine/host/domainsModifyBase.h"
#include "engine/log/nuvixLog.h"
#include "engine/protocol/protocolFilter.h"

namespace hxproxy {

namespace {

// Lookups are on the flow path; their debug lines cost only when shown.
bool debugShown() {
    return Singleton<NuvixLog>::instance()->getLevel() <= 1;
}

template <typename Step>
void runGuarded(const char* what, Step step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        HXLOG_ERROR("packet filter clear, %s failed: %s", what, e.what());
    } catch (...) {
        HXLOG_ERROR("packet filter clear, %s failed", what);
    }
}

}  // namespace

PacketFilter::PacketFilter(uint32_t gameId)
    : m_routeManager(std::make_shared<RouteManager>()),
      m_dnsManager(std::make_shared<DnsManager>()),
      m_gameId(gameId) {}

PacketFilter::~PacketFilter() {
    clear();
}

void PacketFilter::createQuintupleRouteManager(const std::shared_ptr<AccNodeE>& accNode) {
    // A null record gives a non-exclusive table and clears m_accNode, so resolveIpv6Tag then
    // relies on the registry alone.
    const uint8_t exclusive = accNode && accNode->isExclusive() ? 1 : 0;
    m_quintupleRouteManager = std::make_shared<QuintupleRouteManager>(exclusive);
    m_accNode = accNode;
}

std::string PacketFilter::lookUpRoute(const std::shared_ptr<EndPointAdapter>& src,
                                      const std::shared_ptr<EndPointAdapter>& dst) {
    // A null destination gets the server area, and no endpoint type is set.
    if (!dst) return m_serverArea;
    // Without any address the flow is unknown, not IPv6.
    const bool ipv6 = !dst->addressV4() && dst->addressV6();

    std::string tag;
    if (m_quintupleRouteManager) tag = m_quintupleRouteManager->lookUpRoute(src, dst);
    if (!tag.empty()) {
        if (debugShown()) HXLOG_DEBUG("tuple lookUpRoute ip %s to %s", dst->toString().c_str(), tag.c_str());
        // "local" is left as it is for IPv6; only relay tags are mapped.
        if (ipv6 && tag != "local") {
            tag = resolveIpv6Tag(tag);
            if (debugShown())
                HXLOG_DEBUG("ipv6 action lookup %s divert to %s", dst->toString().c_str(), tag.c_str());
        }
        // Done after the IPv6 mapping, so a mapped answer of "tunnel" also becomes the server
        // area.
        if (tag == "tunnel") tag = m_serverArea;
        dst->setEndPointType(tag);
        return tag;
    }

    // The five-tuple path has already returned, so learned host names are set only for flows
    // decided by address.
    const std::string address = dst->getAddressString();
    if (!address.empty()) {
        try {
            tag = m_routeManager->lookUpIpRoute(address);
        } catch (const std::exception& e) {
            HXLOG_DEBUG("packet filter lookup of %s failed: %s", address.c_str(), e.what());
            // A failed lookup is treated as no match and falls through to the "tunnel" default
            // below.
            tag.clear();
        }
    }
    // Example: "cn2_download" becomes "local" unless the download line is both up and connected.
    // "cn2" without a cn2 connection becomes "tunnel", and so the server area below.
    if (tag == "cn2_download" || tag == "cn2") {
        const ClientConfig& config = ClientConfigure::instance()->getClientConfig(m_gameId);
        if (tag == "cn2_download" && !(config.m_cn2DownloadUp && config.m_cn2DownloadConnected)) {
            tag = "local";
            if (debugShown())
                HXLOG_DEBUG("cn2 download is down, ip %s to local, game id:%u", dst->toString().c_str(),
                            m_gameId);
        } else if (tag == "cn2" && !config.m_cn2Connected) {
            tag = "tunnel";
        }
    }
    if (tag.empty()) tag = "tunnel";
    if (!address.empty()) {
        // A host name taken from earlier DNS answers for this address.
        std::string learned = DnsResIpToDomain::instance()->getDomain(address);
        if (!learned.empty()) dst->setDomain(learned);
    }
    if (tag == "tunnel") tag = m_serverArea;
    if (ipv6 && tag != "local") {
        tag = resolveIpv6Tag(tag);
        if (debugShown())
            HXLOG_DEBUG("packet filter ipv6 %s divert to %s", dst->toString().c_str(), tag.c_str());
    }
    dst->setEndPointType(tag);
    return tag;
}

std::string PacketFilter::resolveIpv6Tag(const std::string& tag) {
    std::shared_ptr<AccNodeE> node = gameLookup::accNode(m_gameId);
    // The registry's record comes first; the record given to createQuintupleRouteManager is only
    // the fallback.
    if (!node) node = m_accNode;
    // No record means no IPv6 path to any relay.
    return node ? node->resolveOutTag(tag) : std::string("local");
}

std::string PacketFilter::matchDnsDomain(const std::string& domain, bool isRequest, bool& usedDefault) {
    return m_dnsManager->matchDomain(domain, isRequest, usedDefault);
}

void PacketFilter::setIpVector(const std::string& tag, const std::set<std::string>& addresses) {
    for (const std::string& address : addresses) {
        try {
            m_routeManager->addRoute(address, tag);
        } catch (const std::exception& e) {
            HXLOG_DEBUG("set ip vector failed, ec:%s", e.what());
            // Stops rather than continues: entries after the refused one are not added, and those
            // already added stay.
            return;
        }
    }
}

void PacketFilter::setDnsVector(const std::string& tag, const std::set<std::string>& domains,
                                bool isRequest) {
    for (const std::string& domain : domains) {
        try {
            m_dnsManager->addDomain(domain, tag, isRequest);
        } catch (const std::exception& e) {
            HXLOG_DEBUG("set dns vector failed, ec:%s", e.what());
            return;
        }
    }
}

void PacketFilter::startDivertRpc(const std::string& address, uint16_t port) {
    m_routeManager->startDivertRpc(address, port);
}

void PacketFilter::stopDivertRpc() {}

void PacketFilter::consolidateSplitTable() {}

std::shared_ptr<DomainsModifyBase> PacketFilter::getDomainsModify() {
    std::lock_guard<std::mutex> lock(m_objectsMutex);
    return m_domainsModify;
}

std::shared_ptr<DomainsHttpIntercept> PacketFilter::getDomainsHttpIntercept() {
    std::lock_guard<std::mutex> lock(m_objectsMutex);
    return m_domainsHttpIntercept;
}

std::string PacketFilter::getHostLocalIp(const std::string& localIp) {
    // The pointer is copied under the lock and used after it is released, so a concurrent clear
    // cannot hold up this call.
    std::shared_ptr<DomainsModifyBase> modify = getDomainsModify();
    return modify ? modify->getHostLocalIp(localIp) : std::string();
}

std::string PacketFilter::getHostTunnelIp(const std::string& tunnelIp) {
    std::shared_ptr<DomainsModifyBase> modify = getDomainsModify();
    return modify ? modify->getHostTunnelIp(tunnelIp) : std::string();
}

void PacketFilter::addHttpInterceptIps(const std::string& domain, const std::vector<uint32_t>& addresses,
                                       const std::string& tag) {
    std::shared_ptr<DomainsHttpIntercept> intercept = getDomainsHttpIntercept();
    if (!intercept || addresses.empty()) return;
    std::vector<std::string> texts;
    texts.reserve(addresses.size());
    // Converted from network to host order before ipToString.
    for (uint32_t address : addresses) texts.push_back(ipToString(ntohl(address)));
    intercept->addDomainIps(domain, texts);
    // Without a tag, the addresses only join the intercept set. With one, each address also gets a
    // host route to that tag.
    if (tag.empty()) return;
    for (uint32_t address : addresses) m_routeManager->setHostRoute(ntohl(address), tag);
}

PacketFilter::AnswerReplacements PacketFilter::getAnswerReplacements() {
    std::shared_lock<std::shared_mutex> lock(m_answerMutex);
    // Returns a copy made under the shared lock, so callers read it without holding the lock.
    return m_answerReplacements;
}

void PacketFilter::clear() noexcept {
    // Order: the tables first, then the optional objects, then the game's protocol rules and the
    // learned-name table. That table is a single instance and is emptied as a whole.
    runGuarded("dns manager", [this] { m_dnsManager->clear(); });
    runGuarded("route manager", [this] { m_routeManager->clear(); });
    runGuarded("five-tuple table", [this] {
        if (m_quintupleRouteManager) m_quintupleRouteManager->clear();
    });
    runGuarded("host overrides", [this] {
        std::shared_ptr<DomainsModifyBase> modify;
        {
            std::lock_guard<std::mutex> lock(m_objectsMutex);
            // Moving the pointer out under the lock leaves the member null, so getters return null
            // from then on and a later init can create a new object.
            modify = std::move(m_domainsModify);
        }
        // Joins the override worker, so never under the lock.
        if (modify) modify->stop();
    });
    runGuarded("http intercept", [this] {
        std::shared_ptr<DomainsHttpIntercept> intercept;
        {
            std::lock_guard<std::mutex> lock(m_objectsMutex);
            intercept = std::move(m_domainsHttpIntercept);
        }
        if (intercept) intercept->clear();
    });
    runGuarded("protocol rulers", [this] { ProtocolFilter::instance()->removeGame(m_gameId); });
    runGuarded("learned names", [] { DnsResIpToDomain::instance()->clear(); });
}

}  // namespace hxproxy
