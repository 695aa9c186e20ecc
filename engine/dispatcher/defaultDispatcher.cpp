/*
 * Builds one game's routing from its divert object and decides, for each flow, which outbound
 * handles it and what divert tag its endpoint ends with. The constructor loads the IP database and
 * the domain-list file, then configure parses the outbounds into m_manager and runs a chain of
 * parsers that fills one RoutingConfig for m_router. Dispatch runs a deep-check pass and then a
 * normal pass. Each matched handler writes into the caller's outbound context, and after the
 * normal pass afterDispatch rewrites the endpoint's tag. The pending activation text and the
 * server addresses are shared between threads under m_mutex.
 */
#include "engine/dispatcher/defaultDispatcher.h"

#include <arpa/inet.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/common/clientConfigure.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/gameLookup.h"
#include "engine/config/path_policy.h"
#include "engine/dispatcher/deepCheckDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/proxy/deepCheckOutbound.h"
#include "engine/dispatcher/proxy/outboundCreatorRegister.h"
#include "engine/dispatcher/proxy/outboundHandler.h"
#include "engine/dispatcher/proxy/outboundManager.h"
#include "engine/dispatcher/router/defaultConfigParser.h"
#include "engine/dispatcher/router/hardcodeConfigParser.h"
#include "engine/dispatcher/router/nonConfigParser.h"
#include "engine/dispatcher/router/route.h"
#include "engine/dispatcher/router/routingConfig.h"
#include "engine/dispatcher/router/routingConfigParser.h"
#include "engine/dispatcher/router/routingRouter.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/divert/singleMmdbAdapterWrapper.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/geosite/geoSiteMatch.h"
#include "engine/log/nuvixLog.h"
#include "engine/log/singleton.h"

namespace dispatcher {

namespace {

constexpr const char* kLocal = "local";
constexpr uint16_t kDnsPort = 53;

// Process-wide, shared by every dispatcher; read and written only under g_dataDirectoryMutex.
std::mutex g_dataDirectoryMutex;
std::string g_dataDirectory = DefaultDispatcher::kDefaultDataDirectory;

// False when obj is not an object, the member is missing, or it is not a string; an empty string
// also counts as missing.
bool hasNonEmptyString(const rapidjson::Value& obj, const char* name) {
    if (!obj.IsObject()) return false;
    auto it = obj.FindMember(name);
    return it != obj.MemberEnd() && it->value.IsString() && it->value.GetStringLength() > 0;
}

// The pointer refers into obj and stays valid only as long as obj does; null for a missing or
// non-object member.
const rapidjson::Value* objectMember(const rapidjson::Value& obj, const char* name) {
    if (!obj.IsObject()) return nullptr;
    auto it = obj.FindMember(name);
    return it != obj.MemberEnd() && it->value.IsObject() ? &it->value : nullptr;
}

bool isDottedIpv4(const std::string& text) {
    in_addr address{};
    return text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// False when the file cannot be opened or the read fails; an empty file gives true with empty
// bytes.
bool readWhole(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return false;
    bytes = std::move(out).str();
    return true;
}

// When both keys exist, "dynamicSetting" wins. With neither key, or when element is not an object,
// the outbound is built with a null dispatcher.
std::shared_ptr<Outbound> createDeepCheck(const rapidjson::Value& element) {
    std::shared_ptr<DeepCheckDispatcher> checker;
    if (element.IsObject()) {
        auto dynamicSetting = element.FindMember("dynamicSetting");
        auto setting = element.FindMember("setting");
        if (dynamicSetting != element.MemberEnd()) {
            HXLOG_DEBUG("deep check outbound found dynamicSetting");
            checker = std::make_shared<DeepCheckDispatcher>(dynamicSetting->value);
        } else if (setting != element.MemberEnd()) {
            checker = std::make_shared<DeepCheckDispatcher>(setting->value);
        }
    }
    return std::make_shared<DeepCheckOutbound>(std::move(checker));
}

}  // namespace

DefaultDispatcher::DefaultDispatcher(const rapidjson::Value& divert, const std::string& mmdbPath,
                                     const std::string& geositePath, bool nodeExclusive,
                                     const std::string& area)
    : m_nodeExclusive(nodeExclusive), m_area(area) {
    // Both loads run before configure, so they stay in effect even when configure throws.
    loadMmdb(mmdbPath);
    loadGeoSite(geositePath);
    try {
        configure(divert);
    } catch (const std::exception& e) {
        // A dispatcher without rules leaves every flow as its caller chose.
        HXLOG_ERROR("dispatcher config failed: %s", e.what());
        // With m_router null, isConfigured is false and Dispatch returns early, even though
        // m_manager may already hold parsed outbounds.
        m_router.reset();
    }
}

DefaultDispatcher::~DefaultDispatcher() = default;

void DefaultDispatcher::loadMmdb(const std::string& path) {
    if (path.empty()) return;
    HXLOG_DEBUG("dispatcher config mmdb %s", path.c_str());
    // The database goes into a process-wide singleton, so every dispatcher sees the last path
    // loaded.
    hxproxy::Singleton<hxproxy::SingleMmdbAdapterWrapper>::instance()->load(path);
}

void DefaultDispatcher::loadGeoSite(const std::string& path) {
    if (path.empty()) return;
    auto sites = std::make_shared<Router::GeoSiteMatch>("mph");
    std::string bytes;
    // readWhole short-circuits the parse, so an unreadable file is never handed to the matcher.
    const bool loaded = readWhole(path, bytes) && sites->loadGeoSiteListFromBytes(bytes);
    // Stored whether or not the list loaded.
    StoreGeoSiteMatch(std::move(sites));
    // The engine runs as root and the path comes from a document: only a
    // list that was read whole, in the engine's own data directory, goes.
    const std::string directory = dataDirectory();
    if (!loaded) {
        HXLOG_ERROR("dispatcher geosite %s not loaded, file kept", path.c_str());
        return;
    }
    // The file is deleted only when this check accepts path as lying inside the data directory;
    // otherwise it is logged and kept.
    if (!hxproxy::isWritablePathInside(path, directory)) {
        HXLOG_WARN("dispatcher geosite %s is outside %s, file kept", path.c_str(), directory.c_str());
        return;
    }
    std::error_code error;
    // remove returns false with no error when the file is already gone; only a real error is
    // logged.
    if (!std::filesystem::remove(path, error) && error) {
        HXLOG_WARN("dispatcher geosite %s not removed: %s", path.c_str(), error.message().c_str());
    }
}

void DefaultDispatcher::configure(const rapidjson::Value& divert) {
    // A fresh manager is made first, so an early return below leaves outbounds parsed but m_router
    // unset.
    m_manager = std::make_shared<OutboundManager>();
    auto config = std::make_shared<RoutingConfig>();
    auto head = std::make_shared<NonConfigParser>(m_manager);
    // The creators are registered before ParseOutbounds reads the outbounds array.
    registerCreators();

    const rapidjson::Value* dispatcherConfig = objectMember(divert, "dispatcher");
    if (dispatcherConfig) {
        auto outbounds = dispatcherConfig->FindMember("outbounds");
        if (outbounds != dispatcherConfig->MemberEnd() && outbounds->value.IsArray()) {
            ParseOutbounds(outbounds->value, "", *m_manager);
        } else {
            HXLOG_ERROR("Dispatcher config no outbounds");
        }
    }

    const bool routingHandler = hasNonEmptyString(divert, "defaultRoutingHandler");
    const bool dnsHandler = hasNonEmptyString(divert, "defaultDnsHandler");
    const bool domainHandler = hasNonEmptyString(divert, "defaultDomainHandler");
    // All three defaults are required. For example, a missing or empty "defaultDnsHandler" logs
    // 1,0,1 and returns, leaving the dispatcher unconfigured.
    if (!routingHandler || !dnsHandler || !domainHandler) {
        HXLOG_ERROR("all configuration needs to specify a default value! %d,%d,%d", routingHandler ? 1 : 0,
                    dnsHandler ? 1 : 0, domainHandler ? 1 : 0);
        return;
    }

    g_dispatcherRouterExtraRuleCount = 0;
    // SetNext returns the parser it appended, so tail always points at the chain's end. The order
    // is none, hardcode, the document's routing when present, and defaults last.
    std::shared_ptr<BaseRoutingConfigParser> tail = head->SetNext(std::make_shared<HardcodeConfigParser>(
        m_manager, std::vector<std::string>{}, std::vector<std::string>{}));
    if (dispatcherConfig) {
        const rapidjson::Value* routing = objectMember(*dispatcherConfig, "routing");
        if (routing) {
            // This parser receives the whole dispatcher object, not only its "routing" member.
            tail = tail->SetNext(std::make_shared<RoutingConfigParser>(*dispatcherConfig, m_manager));
        } else {
            HXLOG_ERROR("Dispatcher config no routing");
        }
    }
    tail->SetNext(std::make_shared<DefaultConfigParser>(divert, m_manager));
    // Parsing starts at the head of the chain built above. The router is created only after it
    // returns, so a throw here leaves m_router null for the constructor's catch.
    head->Parse(config);
    m_router = std::make_shared<RoutingRouter>(config);
    HXLOG_DEBUG("dispatcher config successfully!");
}

void DefaultDispatcher::registerCreators() {
    RegisterBaseOutboundCreators();
    // Registered with an empty kind, the same empty kind ParseOutbounds is given in configure.
    OutboundCreatorRegister::instance()->Register("deepCheck", "", createDeepCheck);
}

void DefaultDispatcher::setDataDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(g_dataDirectoryMutex);
    g_dataDirectory = directory;
}

std::string DefaultDispatcher::dataDirectory() {
    std::lock_guard<std::mutex> lock(g_dataDirectoryMutex);
    return g_dataDirectory;
}

void DefaultDispatcher::Dispatch(const std::shared_ptr<RoutingContext>& routing,
                                 const std::shared_ptr<OutboundContext>& outbound) {
    if (!m_router || !m_manager) {
        HXLOG_DEBUG("call Dispatch, but m_router(%p) or m_manager(%p) is null",
                    static_cast<const void*>(m_router.get()), static_cast<const void*>(m_manager.get()));
        return;
    }
    if (!routing || !outbound) return;
    // Written into the context before any rule is picked.
    routing->nodeExclusive = m_nodeExclusive ? 1 : 0;
    bool matched = false;
    // The deep-check pass runs first. Both passes may run a handler, so one context can collect
    // the deep-check bits and the normal bits together.
    for (const bool deepCheck : {true, false}) {
        std::shared_ptr<Route> route = m_router->PickRouteByHandlerType(routing, m_manager, deepCheck);
        if (!route) continue;
        const std::string& tag = route->GetTag();
        if (tag.empty()) {
            HXLOG_ERROR("dispatch pick a router,but the tag is null");
            continue;
        }
        HXLOG_DEBUG("dispatch pick a router, tag:%s, isDeepCheck:%d", tag.c_str(), deepCheck ? 1 : 0);
        std::shared_ptr<OutboundHandler> handler = m_manager->GetHandler(tag);
        if (!handler) {
            HXLOG_ERROR("dispatch pick a router,but the handler is null");
            continue;
        }
        handler->Process(outbound);
        // Only the normal pass counts as a match, so a flow matched only by a deep-check rule is
        // still logged as unmatched.
        if (deepCheck) {
            runDeepCheckActivation(outbound);
        } else {
            matched = true;
            afterDispatch(*routing, outbound);
        }
    }
    if (!matched) HXLOG_ERROR("No divert rule matched!!!");
}

// A single pass with no deep-check pass and no activation hand-off; when no route is picked it
// returns without logging.
void DefaultDispatcher::DispatchNoLocal(const std::shared_ptr<RoutingContext>& routing,
                                        const std::shared_ptr<OutboundContext>& outbound) {
    if (!m_router || !m_manager) {
        HXLOG_DEBUG("call check no local Dispatch, but m_router(%p) or m_manager(%p) is null",
                    static_cast<const void*>(m_router.get()), static_cast<const void*>(m_manager.get()));
        return;
    }
    if (!routing || !outbound) return;
    routing->nodeExclusive = m_nodeExclusive ? 1 : 0;
    std::shared_ptr<Route> route = m_router->PickRouteNoLocal(routing, m_manager);
    if (!route) return;
    const std::string& tag = route->GetTag();
    if (tag.empty()) {
        HXLOG_ERROR("no local dispatch pick a router,but the tag is null");
        return;
    }
    HXLOG_DEBUG("no local dispatch pick a router, tag:%s", tag.c_str());
    std::shared_ptr<OutboundHandler> handler = m_manager->GetHandler(tag);
    if (!handler) {
        HXLOG_ERROR("no local dispatch pick a router,but the handler is null");
        return;
    }
    handler->Process(outbound);
    afterDispatch(*routing, outbound);
}

void DefaultDispatcher::runDeepCheckActivation(const std::shared_ptr<OutboundContext>& outbound) {
    // Acts only when the deep-check handler set kDeepCheck and attached a dispatcher.
    if (!(outbound->nextStep & OutboundContext::kDeepCheck) || !outbound->deepCheckDispatcher) return;
    std::string activation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_activation.empty()) return;
        // The swap empties m_activation under the lock, so exactly one flow takes a given text.
        activation.swap(m_activation);
    }
    HXLOG_DEBUG("deep check dynamic active");
    // Called outside m_mutex; applyActivation waits for that dispatcher's running dispatches.
    outbound->deepCheckDispatcher->applyActivation(activation);
}

void DefaultDispatcher::afterDispatch(const RoutingContext& routing,
                                      const std::shared_ptr<OutboundContext>& outbound) {
    if (!outbound->endpoint) return;
    hxproxy::EndPointAdapter& endpoint = *outbound->endpoint;
    bool server = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Compared as exact strings against the destination address.
        server = std::find(m_serverIps.begin(), m_serverIps.end(), routing.dstAddr) != m_serverIps.end();
    }
    // Relay servers are never reached through the tunnel.
    if (server && endpoint.m_endPointType != kLocal) endpoint.setEndPointType(kLocal);

    if (endpoint.m_endPointType == "cn2_download") {
        const hxproxy::ClientConfig& config =
            hxproxy::ClientConfigure::instance()->getClientConfig(routing.gameId);
        if (!(config.m_cn2DownloadUp && config.m_cn2DownloadConnected)) {
            HXLOG_WARN("cn2 download is down, to local");
            endpoint.setEndPointType(kLocal);
        }
    }
    if (endpoint.m_endPointType == "cn2") {
        if (!hxproxy::ClientConfigure::instance()->getClientConfig(routing.gameId).m_cn2Connected) {
            HXLOG_WARN("cn2 is down, to tunnel");
            endpoint.setEndPointType("tunnel");
        }
    }
    if (endpoint.m_endPointType == "tunnel") endpoint.setEndPointType(m_area);
    if (endpoint.isIpv6() && endpoint.m_endPointType != kLocal) ipv6Divert(routing, endpoint);
}

void DefaultDispatcher::ipv6Divert(const RoutingContext& routing, hxproxy::EndPointAdapter& endpoint) {
    // DNS traffic on port 53 keeps its tag.
    if (routing.dstPort == kDnsPort) return;
    const std::shared_ptr<hxproxy::AccNodeE> node = hxproxy::gameLookup::accNode(routing.gameId);
    const std::string previous = endpoint.m_endPointType;
    // Without the game's node nothing says an IPv6 path exists.
    std::string next = node ? node->resolveOutTag(previous) : std::string(kLocal);
    const std::shared_ptr<hxproxy::MultiLinkVO> link = node ? node->getMultiLink() : nullptr;
    const std::string linkArea = link ? link->getArea() : std::string();
    // A tag is kept when it is one of these, one of the names tested below, the link's area, or
    // accepted by the checker. With no checker set, every tag is kept.
    const bool stands =
        next == "hap" || next == "cn2" || next == kLocal || next == "block" || next == "cn2_download";
    if (!stands && next != "http" && next != "cdn" && next != linkArea && next != "tunnel" && next != "gl" &&
        m_ipv6TagChecker && !m_ipv6TagChecker(next)) {
        // A rejected tag goes to the link's area when the link has a public IPv6 address,
        // otherwise to "local". With no link, linkArea is empty, so an empty tag is kept.
        next = link && link->hasPublicIpv6() ? linkArea : std::string(kLocal);
    }
    if (next != previous) {
        HXLOG_DEBUG("dispatch ipv6 divert original=%s, new=%s", previous.c_str(), next.c_str());
        endpoint.setEndPointType(next);
    }
}

std::string DefaultDispatcher::DispatchDnsRequest(Dispatcher* dispatcher, const std::string& host,
                                                  const hxproxy::BufferPtr& packet, uint32_t gameId,
                                                  std::shared_ptr<hxproxy::EndPointAdapter>& endpoint) {
    // A missing endpoint becomes an any-address UDP endpoint on port 53, tagged "local" and marked
    // as the game's.
    if (!endpoint) {
        endpoint = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::address_v4::any(), kDnsPort,
                                                              hxproxy::EndPointAdapter::kProtocolUdp, kLocal,
                                                              false, false);
        endpoint->m_isGame = true;
        endpoint->setGameId(gameId);
    }
    std::shared_ptr<RoutingContext> routing;
    std::string hostText;
    if (!host.empty()) {
        routing = CreateRoutingContext(nullptr, endpoint, nullptr, host);
        hostText = host;
    } else {
        routing = CreateRoutingContext(nullptr, endpoint, packet, std::string());
        // Without a host, the query name comes from the domain the context parsed out of packet.
        if (routing) hostText = routing->domain;
    }
    auto outbound = std::make_shared<OutboundContext>();
    outbound->endpoint = endpoint;
    if (routing && dispatcher) {
        dispatcher->Dispatch(routing, outbound);
        // The query name is recorded only after a successful dispatch.
        endpoint->m_dnsQueryName = hostText;
        HXLOG_DEBUG("DispatchDnsRequest next step %d, divert %s, host:%s",
                    static_cast<int>(outbound->nextStep), endpoint->m_endPointType.c_str(), hostText.c_str());
        // A block is only logged here; the caller reads it from the returned tag.
        if (outbound->nextStep & OutboundContext::kBlock) {
            HXLOG_DEBUG("dns dispatches end the session udp %s, host:%s", routing->dstAddr.c_str(),
                        host.c_str());
        }
    } else {
        HXLOG_ERROR("DispatchDnsRequest ctx error or don't have disaptcher for game:%d, host:%s-->%s",
                    static_cast<int>(gameId), host.c_str(), "");
    }
    // Without a routing context or a dispatcher, this is the endpoint's unchanged tag ("local" for
    // one created above).
    return endpoint->getEndPointType();
}

void DefaultDispatcher::ActivateDeepCheck(const std::string& activation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Overwrites any text not yet taken by a flow.
    m_activation = activation;
}

std::string DefaultDispatcher::pendingActivation() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the text may be taken by a flow right after this returns.
    return m_activation;
}

void DefaultDispatcher::AddServerIps(const std::vector<std::string>& ips) {
    std::vector<std::string> valid;
    valid.reserve(ips.size());
    // Validated before the lock is taken; duplicates are appended as they come.
    for (const std::string& ip : ips) {
        if (isDottedIpv4(ip)) {
            valid.push_back(ip);
        } else {
            HXLOG_ERROR("dispatcher server ip %s is not an IPv4 address, skipped", ip.c_str());
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serverIps.insert(m_serverIps.end(), valid.begin(), valid.end());
}

void DefaultDispatcher::setIpv6TagChecker(std::function<bool(const std::string&)> checker) {
    m_ipv6TagChecker = std::move(checker);
}

}  // namespace dispatcher
