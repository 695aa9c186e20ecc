/*
 * Watches DNS requests for configured names and reports the ones left unanswered. recordDnsRequest
 * starts a three-second timer for each request, keyed by name, endpoint and request time. When the
 * timer fires, onWaitDone checks DnsResIpToDomain's answer times for that name. Unanswered
 * requests and visit failures feed triggerAntiDnsPollution, whose counters set m_switch once a
 * threshold is reached; isEnabled reads that switch. Reports are merged by content in m_reports
 * until GenerateReportJson drains them, and nothing is watched until initial supplies an
 * io_context.
 */
#include "engine/dns/dnsPollutionChecker.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/common.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/game/node/origin/cn2_node_vo.h"
#include "engine/config/game/node/origin/link_info.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/config/game/node/origin/node_vo.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/dns/dnsPollutionConfigMgr.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kTlsPort = 443;
constexpr uint8_t kUdp = 17;
// Three seconds in timer ticks (1/1024 s).
constexpr TimeType kAnswerWait{3 * 1024};

// Address of the exit node of link 0; empty when the links, that link or its exit node is missing.
std::string exitOfFirstPath(const std::shared_ptr<MultiLinkVO>& links) {
    auto first = links ? links->getLink(0) : nullptr;
    auto exit = first ? first->getExitNode() : nullptr;
    return exit ? exit->getAddress() : std::string();
}

}  // namespace

// An empty clock is allowed, and recordDnsRequest then uses steady milliseconds. Answer times come
// from DnsResIpToDomain's own clock, so tests must give both the same time base or the window
// check compares unrelated values.
void DnsPollutionChecker::setClock(Clock clock) {
    m_clock = std::move(clock);
}

void DnsPollutionChecker::initial(boost::shared_ptr<boost::asio::io_context> io,
                                  std::shared_ptr<DnsPollutionConfigMgr> config) {
    // Later calls are ignored until deInitial, so the first io_context and settings stay in use.
    if (m_initialized) return;
    m_initialized = true;
    m_io = std::move(io);
    // A null config is still stored; isEnabled and every domain match then return false.
    if (!config) HXLOG_DEBUG("dns pollution config is nullptr");
    m_config = std::move(config);
    m_reports.clear();
}

void DnsPollutionChecker::deInitial() {
    m_io.reset();
    m_initialized = false;
    // Their waits end as aborted, which counts nothing.
    for (auto& [key, timer] : m_pending) {
        if (!timer) continue;
        timer->setStopped(true);
        timer->cancel();
    }
    m_pending.clear();
    m_reports.clear();
    // The next start begins from its own game's settings, with the switch off.
    m_config.reset();
    m_switch = false;
    m_visitFailedCount = 0;
    m_noRespondCount = 0;
}

bool DnsPollutionChecker::isEnabled() const {
    if (!m_config) return false;
    // With both thresholds positive, checking waits for the switch. A threshold of zero or less in
    // either one turns checking on at once: dnsNoRespondTime 0 enables it while the switch is
    // still off.
    if (m_config->getDnsNoRespondTime() > 0 && m_config->getDomainVisitFailedTime() > 0) return m_switch;
    return true;
}

bool DnsPollutionChecker::isCheckDomain(const std::string& domain) const {
    return !domain.empty() && m_config && m_config->matchDomain(domain);
}

// Returns false only without settings; a kind other than the two constants counts nothing and
// returns true.
bool DnsPollutionChecker::triggerAntiDnsPollution(int kind) {
    HXLOG_DEBUG("dns pollution checker,triggerAntiDnsPollution %d", kind);
    if (!m_config) return false;
    std::atomic<int32_t>* count = nullptr;
    int32_t threshold = 0;
    if (kind == kVisitFailed) {
        count = &m_visitFailedCount;
        threshold = m_config->getDomainVisitFailedTime();
    } else if (kind == kNoAnswer) {
        count = &m_noRespondCount;
        threshold = m_config->getDnsNoRespondTime();
    } else {
        return true;
    }
    // With threshold 3, the third failure makes ++count equal 3, which is no longer below it, and
    // sets m_switch. Only deInitial clears the switch, and later failures keep counting.
    if (++*count < threshold) return true;
    HXLOG_DEBUG("dns pollution checker, start!");
    m_switch = true;
    return true;
}

std::string DnsPollutionChecker::requestKey(const std::string& domain, const EndPointAdapter* endpoint,
                                            uint64_t time) {
    // Two requests for the same name, on the same endpoint object, in the same millisecond get the
    // same key, so the second one is not watched.
    return domain + "_" + std::to_string(reinterpret_cast<uintptr_t>(endpoint)) + "_" + std::to_string(time);
}

void DnsPollutionChecker::recordDnsRequest(const std::string& domain,
                                           const std::shared_ptr<EndPointAdapter>& endpoint,
                                           RemoteConnected isRemoteConnected) {
    // At 1000 pending watches, new requests are dropped without being counted, which bounds the
    // timers a burst of queries can create.
    if (m_pending.size() >= kMaxPendingRequests) {
        HXLOG_DEBUG("dns pollution checker, pending requests %zu", m_pending.size());
        return;
    }
    if (!endpoint) return;
    const uint64_t requestTime = m_clock ? m_clock() : getSteadyTimeMs();
    std::string key = requestKey(domain, endpoint.get(), requestTime);
    if (!m_io || m_pending.count(key) != 0) return;
    HXLOG_DEBUG("dns pollution checker,  record a dns request %s", domain.c_str());
    auto timer = std::make_shared<AsioTimer>(*m_io);
    // The handler owns copies of the name, the endpoint pointer and the callback, so they stay
    // valid until the wait ends.
    timer->async_wait(kAnswerWait, [this, domain, endpoint, requestTime,
                                     isRemoteConnected = std::move(isRemoteConnected)](const auto& error) {
        onWaitDone(error, domain, endpoint, requestTime, isRemoteConnected);
    });
    m_pending.emplace(std::move(key), std::move(timer));
}

void DnsPollutionChecker::onWaitDone(const boost::system::error_code& error, const std::string& domain,
                                     const std::shared_ptr<EndPointAdapter>& endpoint, uint64_t requestTime,
                                     const RemoteConnected& isRemoteConnected) {
    // A stop cancels every wait: that says nothing about the name.
    if (error == boost::asio::error::operation_aborted) return;
    bool answered = false;
    // A request is answered when any answer time for the name is strictly later and less than 3000
    // ms after it. For a request at 10000 with ticks {9990, 12500}, 12500 answers it (2500 ms
    // later) and 9990 does not. With a request time of zero the check is skipped and the request
    // counts as unanswered.
    if (requestTime != 0) {
        for (uint64_t t : DnsResIpToDomain::instance()->getRespondTicks(domain)) {
            if (t > requestTime && t - requestTime < kAnswerWindowMs) {
                answered = true;
                break;
            }
        }
    }
    if (!answered) {
        HXLOG_DEBUG("dns pollution checker,no response,domain:%s, reqCount  = %llu", domain.c_str(),
                    static_cast<unsigned long long>(requestTime));
        const std::string tag = endpoint->getEndPointType();
        // Local flows report node "0" without a lookup; other divert tags resolve through the
        // endpoint's game.
        const std::string node = tag == "local" ? "0" : nodeAddressForTag(tag, endpoint->getGameId());
        const bool connected = isRemoteConnected ? isRemoteConnected(tag) : true;
        reportInternal("dns_no_respond", domain, tag, endpoint->getAddressString(), node, 0, connected);
        triggerAntiDnsPollution(kNoAnswer);
    }
    if (!m_io) return;
    // The key is rebuilt from the same three inputs as in recordDnsRequest, so it names this
    // request's entry. The erase is posted rather than done here because this code runs inside the
    // handler of the timer that entry holds.
    std::string key = requestKey(domain, endpoint.get(), requestTime);
    boost::asio::post(*m_io, [this, key = std::move(key)] {
        // The run that posted this may have stopped meanwhile.
        if (m_io) m_pending.erase(key);
    });
}

void DnsPollutionChecker::reportInternal(const std::string& type, const std::string& domain,
                                         const std::string& divert, const std::string& remote,
                                         const std::string& node, int32_t bytes, bool connected) {
    const std::string switchText = m_switch ? "true" : "false";
    HXLOG_DEBUG("reportInternal %s,%s,%s,%s,%s,%s,%d,%d", type.c_str(), domain.c_str(), divert.c_str(),
                remote.c_str(), node.c_str(), switchText.c_str(), bytes, connected ? 1 : 0);
    // Reports that agree on every field except the byte count are merged, raising count and
    // keeping the first byte count. The switch text takes part in the match, so the same failure
    // before and after the switch turns on gives two entries.
    for (Report& report : m_reports) {
        if (report.type == type && report.domain == domain && report.divert == divert &&
            report.remoteIp == remote && report.nodeIp == node && report.switchText == switchText &&
            report.dnsNodeConnected == connected) {
            ++report.count;
            return;
        }
    }
    m_reports.push_back({type, domain, divert, remote, node, switchText, bytes, connected, 1});
}

void DnsPollutionChecker::reportEndpointEvent(const std::string& type, const std::string& domain,
                                              const std::shared_ptr<EndPointAdapter>& endpoint,
                                              int32_t bytes) {
    if (!endpoint) return;
    const std::string tag = endpoint->getEndPointType();
    const std::string node = tag == "local" ? "0" : nodeAddressForTag(tag, endpoint->getGameId());
    reportInternal(type, domain, tag, endpoint->getAddressString(), node, bytes, true);
}

bool DnsPollutionChecker::isCheckDnsRequest(const std::shared_ptr<EndPointAdapter>& endpoint) const {
    if (!endpoint || endpoint->getProtocol() != kUdp) return false;
    // Only UDP; port 53 or the endpoint's DNS flag qualifies the flow, and then its domain must
    // match the settings.
    if (endpoint->getPort() != kDnsPort && !endpoint->m_isDns) return false;
    const std::string domain = endpoint->getDomain();
    return !domain.empty() && m_config && m_config->matchDomain(domain);
}

bool DnsPollutionChecker::isTargetTlsFlow(const std::shared_ptr<EndPointAdapter>& endpoint,
                                          const std::string& serverName) const {
    if (!endpoint || endpoint->getPort() != kTlsPort) return false;
    std::string name = serverName;
    // Without a server name, the address is looked up among the names learned from DNS answers; an
    // address never seen there gives no match.
    if (name.empty()) name = DnsResIpToDomain::instance()->getDomain(endpoint->getAddressString());
    if (name.empty() || !m_config) return false;
    if (!m_config->matchDomain(name)) return false;
    HXLOG_DEBUG("dns pollution checker, domain %s is target", name.c_str());
    return true;
}

std::string DnsPollutionChecker::nodeAddressForTag(const std::string& tag, uint32_t gameId) {
    // cn2 tags read their cn2 area node. With a multi-link, the last area link for the tag gives
    // its first path's exit, or else the multi-link's own first path does. Otherwise the last area
    // server node for the tag is used, or else the server node. The result is empty without an acc
    // node.
    if (tag == "local") return {};
    auto accNode = ConfigManagerAgg::instance()->getAccNodeE(gameId);
    if (!accNode) return {};
    if (tag == "cn2" || tag == "cn2_download") {
        auto cn2 = accNode->getCn2Node();
        auto area = !cn2 ? nullptr : tag == "cn2" ? cn2->getCn2AreaNode() : cn2->getCn2DownloadAreaNode();
        return area ? area->getAddress() : std::string();
    }
    if (auto multiLink = accNode->getMultiLink()) {
        std::string address;
        bool matched = false;
        for (const auto& areaLink : accNode->getAreaLinks()) {
            if (!areaLink || areaLink->getArea() != tag) continue;
            address = exitOfFirstPath(areaLink);
            matched = true;
        }
        return matched ? address : exitOfFirstPath(multiLink);
    }
    std::string address;
    bool matched = false;
    for (const auto& area : accNode->getAreaServerNodes()) {
        if (!area || area->getArea() != tag) continue;
        address = area->getAddress();
        matched = true;
    }
    if (matched) return address;
    auto server = accNode->getServerNode();
    return server ? server->getAddress() : std::string();
}

std::string DnsPollutionChecker::GenerateReportJson() {
    // With no reports the result is an empty string, not "[]".
    if (m_reports.empty()) return {};
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartArray();
    for (const Report& report : m_reports) {
        writer.StartObject();
        writer.Key("type");
        writer.String(report.type.c_str());
        writer.Key("domain");
        writer.String(report.domain.c_str());
        writer.Key("divert");
        writer.String(report.divert.c_str());
        writer.Key("remoteIp");
        writer.String(report.remoteIp.c_str());
        writer.Key("nodeIp");
        writer.String(report.nodeIp.c_str());
        writer.Key("switch");
        writer.String(report.switchText.c_str());
        writer.Key("sessionRecvBytes");
        writer.Int(report.sessionRecvBytes);
        writer.Key("dns_node_connected");
        writer.Bool(report.dnsNodeConnected);
        writer.Key("count");
        writer.Int(report.count);
        writer.EndObject();
    }
    writer.EndArray();
    std::string json = text.GetString();
    HXLOG_DEBUG("dns pollution checker,GenerateReportJson %s", json.c_str());
    // Cleared after each call, so each report is sent once and a repeat of the same event starts
    // again at count 1.
    m_reports.clear();
    return json;
}

}  // namespace hxproxy
