/*
 * Implements the tunnel selector's parts. They are the process-wide slot for the region probe
 * factory, the selector policy, and the echo manager, which maps regions to echo nodes and lists
 * game server ping addresses. The latency collector keeps a local and a tunnel delay per region,
 * and TunnelSelectorE parses all of them from the profile and decides per remote endpoint whether
 * traffic is forced to the local route. selectOutbound runs its filters, asks the probe whether
 * the region is up and the collector which delay wins, and records each decision in a bounded log
 * that getResultJson drains together with the collector's snapshot.
 */
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"

#include <exception>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/asio/ip/address_v4.hpp>

#include "engine/config/game/node/origin/node_vo.h"
#include "engine/config/game/profile_section.h"
#include "engine/config/game/tunnel_selector/regionProbe.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/emptySlot.h"

namespace hxproxy {

namespace {

// One factory slot serves every selector in the process, guarded by this mutex; the report object
// is used when make finds the slot empty.
std::mutex g_regionProbeMutex;
RegionProbe::Factory g_regionProbeFactory;
EmptySlotReport g_emptyRegionProbe("region probe factory");

}  // namespace

void RegionProbe::setFactory(Factory factory) {
    std::lock_guard<std::mutex> lock(g_regionProbeMutex);
    g_regionProbeFactory = std::move(factory);
}

std::shared_ptr<RegionProbe> RegionProbe::make() {
    Factory factory;
    {
        // The factory is copied under the lock and called outside it, so a factory may itself call
        // setFactory or installed without deadlocking.
        std::lock_guard<std::mutex> lock(g_regionProbeMutex);
        factory = g_regionProbeFactory;
    }
    if (!factory) {
        g_emptyRegionProbe.report();
        return nullptr;
    }
    return factory();
}

bool RegionProbe::installed() {
    std::lock_guard<std::mutex> lock(g_regionProbeMutex);
    return static_cast<bool>(g_regionProbeFactory);
}

namespace {

constexpr const char* kLocal = "local";

// Formats the remote as address:port for the decision log.
std::string endpointText(const EndPointAdapter& remote) {
    return remote.getAddressString() + ":" + std::to_string(remote.getPort());
}

}  // namespace

// ---- policy ----

bool SelectorPolicyVO::parse(const rapidjson::Value& selector) {
    const rapidjson::Value* policy = gamejson::object(selector, "selector_policy");
    if (!policy) return false;
    if (const rapidjson::Value* proto = gamejson::array(*policy, "proto")) {
        // Names map to IP protocol numbers (tcp 6, udp 17, icmp 1); unknown names and non-string
        // entries add nothing.
        for (const auto& item : proto->GetArray()) {
            if (!item.IsString()) continue;
            const std::string_view name(item.GetString(), item.GetStringLength());
            if (name == "tcp")
                m_protocols.insert(6);
            else if (name == "udp")
                m_protocols.insert(17);
            else if (name == "icmp")
                m_protocols.insert(1);
        }
    }
    if (const rapidjson::Value* mode = gamejson::int32(*policy, "choice_mode")) {
        m_choiceMode = mode->GetInt();
        // Only choice mode 1 is accepted; any other value fails the parse and so disables the
        // selector, while an absent choice_mode leaves the member as it was.
        if (m_choiceMode != 1) {
            HXLOG_INFO("selector_policy choice_mode is not valid, not enable tunnel selector");
            return false;
        }
    }
    if (const rapidjson::Value* threshold = gamejson::int32(*policy, "better_threshold"))
        m_betterThreshold = threshold->GetInt();
    if (const rapidjson::Value* localDouble = gamejson::boolean(*policy, "local_double"))
        m_localDouble = localDouble->GetBool();
    return true;
}

// Returns 1 for local. With regionDelay 80 and localDelay 100 the gain is 20, so local wins under
// a threshold of 20 or more; with localDelay 150 the gain is 70 and the tunnel wins under a
// threshold of 30. Any choice mode other than 1 always answers local.
int SelectorPolicyVO::preferLocal(int32_t regionDelay, int32_t localDelay) const {
    if (m_choiceMode != 1) return 1;
    // Widened: delays come from the network and the threshold from outside.
    const int64_t gain = static_cast<int64_t>(localDelay) - regionDelay;
    return gain <= m_betterThreshold ? 1 : 0;
}

// ---- echo manager ----

GameRegionEchoManagerVO::GameRegionEchoManagerVO() = default;
GameRegionEchoManagerVO::~GameRegionEchoManagerVO() = default;

bool GameRegionEchoManagerVO::parse(const rapidjson::Value& selector) {
    const rapidjson::Value* echoIps = gamejson::object(selector, "game_region_echo_ips");
    if (!echoIps) {
        HXLOG_ERROR("game_region_echo_ips is not exist or not object");
        return false;
    }
    // Each member name is a region; members that are not objects, or lack an ip string or a port
    // array, are skipped, and a repeated region replaces the earlier node.
    for (const auto& member : echoIps->GetObject()) {
        const rapidjson::Value& entry = member.value;
        if (!entry.IsObject()) continue;
        const rapidjson::Value* ip = gamejson::string(entry, "ip");
        const rapidjson::Value* ports = gamejson::array(entry, "port");
        if (!ip || !ports) continue;
        NodeVO::PortSet portSet;
        for (const auto& port : ports->GetArray()) {
            // Ports that are not unsigned integers are dropped and only the low 16 bits are kept,
            // so 65537 becomes port 1.
            if (port.IsUint64()) portSet.insert(static_cast<uint16_t>(port.GetUint64() & 0xffff));
        }
        m_echoNodes[gamejson::text(member.name)] = std::make_shared<NodeVO>(gamejson::text(*ip), portSet);
    }
    if (const rapidjson::Value* servers = gamejson::object(selector, "game_server_ping_ips")) {
        // The table counts as present even when its object is empty; only member names are kept,
        // in document order, and members whose value is no array are skipped.
        m_hasGameServerTable = true;
        for (const auto& member : servers->GetObject()) {
            if (!member.value.IsArray()) continue;
            std::string key;
            // A name that gamejson::text rejects is logged and skipped; key is still empty in that
            // log line.
            try {
                key = gamejson::text(member.name);
            } catch (const std::exception& e) {
                HXLOG_ERROR("parse game server ping ips failed, ip:%s, error:%s", key.c_str(), e.what());
                continue;
            }
            m_gameServerPingIps.push_back(key);
        }
    }
    return true;
}

std::shared_ptr<NodeVO> GameRegionEchoManagerVO::getEchoNode(const std::string& region) const {
    auto it = m_echoNodes.find(region);
    return it == m_echoNodes.end() ? nullptr : it->second;
}


// ---- latency collector ----

bool GameRegionLatencyCollectorVO::parse(const rapidjson::Value& selector) {
    // A failed policy parse drops the policy, so the collector never keeps a half-read one.
    m_policy = std::make_shared<SelectorPolicyVO>();
    if (!m_policy->parse(selector)) {
        HXLOG_ERROR("selector_policy parse failed");
        m_policy.reset();
        return false;
    }
    return true;
}

// The first report for a region creates its entry with only that side's delay, stored even when it
// is not positive, and fixes detectAddress; later reports never change the address.
void GameRegionLatencyCollectorVO::update(const std::string& region, int32_t delay,
                                          const std::string& address, bool tunnel) {
    auto it = m_regions.find(region);
    if (it == m_regions.end()) {
        Entry entry;
        (tunnel ? entry.regionDelay : entry.localDelay) = delay;
        entry.detectAddress = address;
        m_regions.emplace(region, std::move(entry));
        return;
    }
    int32_t& stored = tunnel ? it->second.regionDelay : it->second.localDelay;
    // Later positive delays are averaged with the stored one, so 40 then 60 gives 50; a stored
    // value that is not positive is replaced outright, and a new delay that is not positive is
    // ignored. The sum is taken in 64 bits.
    if (delay > 0) {
        stored = stored <= 0 ? delay : static_cast<int32_t>((static_cast<int64_t>(stored) + delay) / 2);
    }
    if (tunnel)
        HXLOG_DEBUG("region:%s regionDelay:%d", region.c_str(), stored);
    else
        HXLOG_DEBUG("region:%s localDelay:%d", region.c_str(), stored);
}

void GameRegionLatencyCollectorVO::updateRegionDelay(const std::string& region, int32_t delay,
                                                     const std::string& address) {
    update(region, delay, address, true);
}

void GameRegionLatencyCollectorVO::updateLocalDelay(const std::string& region, int32_t delay,
                                                    const std::string& address) {
    update(region, delay, address, false);
}

std::pair<int, uint32_t> GameRegionLatencyCollectorVO::shouldUseLocal(const std::string& region) const {
    auto it = m_regions.find(region);
    // A region never measured, or with either delay at -1, falls back to local with
    // kRegionPingFailed.
    if (it == m_regions.end() || it->second.regionDelay == -1 || it->second.localDelay == -1) {
        HXLOG_INFO("region:%s default to local", region.c_str());
        return {1, TunnelSelectorE::kRegionPingFailed};
    }
    HXLOG_DEBUG("region:%s regionDelay:%d localDelay:%d", region.c_str(), it->second.regionDelay,
                it->second.localDelay);
    // Without a policy the answer is local. The reason is kRegionDelayToLocal even when the tunnel
    // wins; selectOutbound then records its own reason.
    const int flag = m_policy ? m_policy->preferLocal(it->second.regionDelay, it->second.localDelay) : 1;
    return {flag, TunnelSelectorE::kRegionDelayToLocal};
}

// Writes an object whose ping_result array holds one entry per measured region, with region,
// detect_address, tunnel_delay and local_delay; getResultJson parses this text back to embed it.
std::string GameRegionLatencyCollectorVO::toJson() const {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    writer.StartObject();
    writer.Key("ping_result");
    writer.StartArray();
    for (const auto& [region, entry] : m_regions) {
        writer.StartObject();
        writer.Key("region");
        writer.String(region.c_str(), static_cast<rapidjson::SizeType>(region.size()));
        writer.Key("detect_address");
        writer.String(entry.detectAddress.c_str(),
                      static_cast<rapidjson::SizeType>(entry.detectAddress.size()));
        writer.Key("tunnel_delay");
        writer.Int(entry.regionDelay);
        writer.Key("local_delay");
        writer.Int(entry.localDelay);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(out.GetString(), out.GetSize());
}

// ---- selector ----

TunnelSelectorE::TunnelSelectorE() = default;
TunnelSelectorE::~TunnelSelectorE() = default;

// Both selector_policy and game_region_echo_ips must be objects before anything is built; a failed
// collector parse clears the collector, after which selectOutbound answers empty for every
// endpoint.
bool TunnelSelectorE::parse(const rapidjson::Value& root) {
    const rapidjson::Value* section =
        gamejson::profileSection(root, "tunnel_selector", "tunnel_selector is not exist or not object");
    if (!section) return false;
    if (!gamejson::object(*section, "selector_policy")) {
        HXLOG_DEBUG("selector_policy is not exist or not object");
        return false;
    }
    if (!gamejson::object(*section, "game_region_echo_ips")) {
        HXLOG_DEBUG("game_region_echo_manager is not exist or not object");
        return false;
    }
    m_echoManager = std::make_shared<GameRegionEchoManagerVO>();
    if (!m_echoManager->parse(*section)) {
        HXLOG_ERROR("game_region_echo_ips parse failed");
        return false;
    }
    m_latencyCollector = std::make_shared<GameRegionLatencyCollectorVO>();
    if (!m_latencyCollector->parse(*section)) {
        HXLOG_ERROR("game_region_latency_collector parse failed");
        m_latencyCollector.reset();
        return false;
    }
    // The probe comes from the installed factory; without one it stays null, and every endpoint
    // that passes the filters is forced local as if its region were down.
    m_udpPingManager = RegionProbe::make();
    if (m_udpPingManager) m_udpPingManager->setLatencyCollector(m_latencyCollector);

    m_skipPorts = {53, 9995, 9993, 9997, 9950};
    m_ignoreRegions.clear();
    // An ignore_region array replaces the defaults entirely, so an empty array ignores no region;
    // the four default regions apply only when the key is missing.
    if (const rapidjson::Value* ignore = gamejson::array(*section, "ignore_region")) {
        for (const auto& item : ignore->GetArray()) {
            if (!item.IsString()) continue;
            const std::string region = gamejson::text(item);
            HXLOG_DEBUG("ignore region:%s", region.c_str());
            m_ignoreRegions.insert(region);
        }
    } else {
        m_ignoreRegions = {"hap", "cn2", "cn2_download", "local"};
    }
    return true;
}

void TunnelSelectorE::onRegionUp(const std::string& region) {
    // Probing starts only when both the echo manager and the probe exist and the region has an
    // echo node; startRegion itself leaves alone a region that is already being measured.
    if (m_echoManager && m_udpPingManager) {
        if (auto node = m_echoManager->getEchoNode(region)) m_udpPingManager->startRegion(node, region);
    }
    HXLOG_DEBUG("region:%s is up", region.c_str());
}

bool TunnelSelectorE::isIgnoredRegion(const std::string& region) const {
    if (m_ignoreRegions.find(region) == m_ignoreRegions.end()) return false;
    HXLOG_DEBUG("ignore region:%s", region.c_str());
    return true;
}

const std::vector<std::string>* TunnelSelectorE::gameServerPingIps() const {
    // Null when no game_server_ping_ips table was configured, which tells that case apart from an
    // empty table.
    if (!m_echoManager || !m_echoManager->hasGameServerTable()) return nullptr;
    return &m_echoManager->getGameServerPingIps();
}

// An empty answer leaves routing undecided and "local" forces the local route. No collector, an
// ignored region, a skipped port, an unselected protocol or an endpoint outside the game server
// table all answer empty without a record.
std::string TunnelSelectorE::selectOutbound(const EndPointAdapter& remote, bool inGameServerTable) {
    const std::string& region = remote.getEndPointType();
    if (!m_latencyCollector) return {};
    if (isIgnoredRegion(region)) return {};
    if (m_skipPorts.count(remote.getPort())) return {};
    if (!m_latencyCollector->hasProtocol(remote.getProtocol())) return {};
    if (!m_echoManager || !inGameServerTable) return {};

    // The address is remembered before the region checks, so it counts as a game server whatever
    // the outcome; getResultJson reports only records whose address is in this set.
    if (m_echoManager->hasGameServerTable()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        addGameServerIpLocked(remote.getAddressString());
    }
    if (!m_udpPingManager || !m_udpPingManager->isRegionUp(region)) {
        HXLOG_DEBUG("check region:%s is down", region.c_str());
        recordResult(remote, kRegionAccFailed);
        return kLocal;
    }
    if (!m_echoManager->getEchoNode(region)) {
        recordResult(remote, kRegionConfigNotExist);
        return kLocal;
    }
    // Reached only with the region up and an echo node present; the collector decides, and a
    // tunnel choice is recorded too, as kRegionDelayBetter.
    const auto [useLocal, reason] = m_latencyCollector->shouldUseLocal(region);
    if (useLocal == 1) {
        recordResult(remote, reason);
        return kLocal;
    }
    recordResult(remote, kRegionDelayBetter);
    return {};
}

// Maps reason codes to the names written into the result JSON; any other code reads unknown.
const char* TunnelSelectorE::reasonText(uint32_t reason) {
    switch (reason) {
        case kRegionConfigNotExist:
            return "region_config_not_exist";
        case kRegionPingFailed:
            return "region_ping_failed";
        case kRegionDelayToLocal:
            return "region_delay_to_local";
        case kRegionAccFailed:
            return "region_acc_failed";
        case kRegionDelayBetter:
            return "region_delay_better";
        default:
            return "unknown";
    }
}

void TunnelSelectorE::recordResult(const EndPointAdapter& remote, uint32_t reason) {
    // Endpoints that are not IPv4 are stored with address 0. The log keeps at most kMaxRecords
    // entries and drops the oldest first.
    const uint32_t ip = remote.getAddressType() == EndPointAdapter::kAddressTypeV4 ? remote.getIpv4() : 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_results.size() >= kMaxRecords) m_results.pop_front();
        m_results.push_back(Record{ip, reason, remote.getEndPointType()});
    }
    HXLOG_DEBUG("focre local result, region:%s, reason:%s, remote:%s, protocol:%d",
                remote.getEndPointType().c_str(), reasonText(reason), endpointText(remote).c_str(),
                static_cast<int>(remote.getProtocol()));
}

void TunnelSelectorE::addGameServerIpLocked(const std::string& address) {
    // The set and its insertion order stay in step: a duplicate is ignored without refreshing its
    // age, and beyond kMaxRecords the oldest address leaves both. The caller must hold m_mutex.
    if (!m_gameServerIps.insert(address).second) return;
    m_gameServerOrder.push_back(address);
    if (m_gameServerOrder.size() > kMaxRecords) {
        m_gameServerIps.erase(m_gameServerOrder.front());
        m_gameServerOrder.pop_front();
    }
}

void TunnelSelectorE::addGameServerIp(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    addGameServerIpLocked(address);
}

bool TunnelSelectorE::isGameServerIp(const std::string& address) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gameServerIps.count(address) != 0;
}

std::set<std::string> TunnelSelectorE::getGameServerIps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gameServerIps;
}

// Drains the decision log. Each record whose IPv4 text is a remembered game server becomes an
// entry, the others are discarded, and the log is cleared either way. The collector's ping_result
// is copied in by parsing its JSON again, and a failed parse only leaves it out.
std::string TunnelSelectorE::getResultJson() {
    rapidjson::Document doc;
    doc.SetObject();
    auto& alloc = doc.GetAllocator();
    rapidjson::Value forced(rapidjson::kArrayType);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Record& record : m_results) {
            const std::string text = boost::asio::ip::address_v4(record.ip).to_string();
            if (!m_gameServerIps.count(text)) continue;
            rapidjson::Value item(rapidjson::kObjectType);
            item.AddMember("game_server_ip", rapidjson::Value(text.c_str(), alloc), alloc);
            item.AddMember("reason", rapidjson::Value(reasonText(record.reason), alloc), alloc);
            item.AddMember("region", rapidjson::Value(record.region.c_str(), alloc), alloc);
            forced.PushBack(item, alloc);
        }
        m_results.clear();
    }
    doc.AddMember("force_to_local_region", forced, alloc);
    if (m_latencyCollector) {
        rapidjson::Document ping;
        if (json::parse(ping, m_latencyCollector->toJson()) && ping.IsObject() &&
            ping.HasMember("ping_result")) {
            doc.AddMember("ping_result", rapidjson::Value(ping["ping_result"], alloc), alloc);
        }
    }
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    std::string text(out.GetString(), out.GetSize());
    HXLOG_DEBUG("tunnel selector result:%s", text.c_str());
    return text;
}

}  // namespace hxproxy
