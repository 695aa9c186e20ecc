/*
 * Chooses between Wi-Fi and cellular through a fixed chain: start(0) parses the game's JSON
 * configuration, resolvePublic looks up the public check point asynchronously, onPublicResolved
 * checks the result, and startDetections creates the probe detections and a repeating timer that
 * calls evaluate. Each evaluation consumes a statistics window from all four detections, scores
 * each network and counts consecutive wins of the network not in use; enough of them call
 * switchTo, which posts the link message, uploads the report from buildSwitchReport and clears all
 * samples. stop bumps m_generation and drops the io_context, so a late resolver callback and any
 * later step do nothing.
 */
#include "engine/ping/networkDetectionManager.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/flow/tunMessage.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/mobileNetworkDetection.h"
#include "engine/ping/networkReachableDetection.h"
#include "engine/ping/wifiNetworkDetection.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

using json::getBool;
using json::getString;

// Leaves the default in place for a missing key or another type.
void readLow16(const Value* parent, const char* name, uint16_t& out) {
    const Value* v = json::member(parent, name);
    if (!v) return;
    // Only the low 16 bits are kept: 70000 becomes 4464 and -1 becomes 65535; a floating-point
    // value leaves the default.
    if (v->IsInt64())
        out = uint16_t(uint64_t(v->GetInt64()) & 0xFFFF);
    else if (v->IsUint64())
        out = uint16_t(v->GetUint64() & 0xFFFF);
}

// The decimal number at the start of a text, as the parse of "a:b" and of a
// check point's port reads it. A number beyond an int throws
// std::out_of_range: the configuration is broken.
bool leadingNumber(const std::string& text, int& out) {
    try {
        // std::stoi skips leading whitespace and stops at the first non-digit, so "80/x" gives 80;
        // text with no leading number throws invalid_argument and gives false.
        out = std::stoi(text);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

}  // namespace

NetworkDetectionManager::NetworkDetectionManager(boost::shared_ptr<boost::asio::io_context> io,
                                                 clientSessionDelegator* delegate, uint32_t gameId)
    : m_ioContext(std::move(io)), m_delegate(delegate), m_gameId(gameId) {
    // A non-empty socket-protect function in the game's configuration is copied; every probe
    // detection receives m_protect when created.
    if (const auto& protect = ClientConfigure::instance()->getClientConfig(gameId).m_socketProtect) {
        m_protect = protect;
    } else {
        // Nothing supplies a protect function here: the probes' sockets are
        // already tied to their interface by the netif layer.
        m_protect = [](int, bool) { return true; };
    }
}

NetworkDetectionManager::~NetworkDetectionManager() {
    // Stops the detections and the reachability check without releasing them; the timer is only
    // cancelled.
    for (auto& [kind, detection] : m_detections)
        if (detection) detection->stop();
    if (m_reachable) m_reachable->stop();
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
}

std::shared_ptr<NetworkDetectionBase> NetworkDetectionManager::detection(LinkKind kind) const {
    auto it = m_detections.find(kind);
    // Null for a kind that startDetections did not create, as when its method is not "tcp".
    return it == m_detections.end() ? nullptr : it->second;
}

void NetworkDetectionManager::start(int32_t type) {
    // Types 2 and 3 return silently; any other non-zero type is only logged.
    if (type == 2 || type == 3) return;
    if (type != 0) {
        HXLOG_ERROR("unknow network detection message type:%d.", type);
        return;
    }
    // Must succeed first: resolvePublic walks the m_publicAddresses list that the parse fills.
    if (!parseConfig()) {
        HXLOG_ERROR("start network detection failed.");
        return;
    }
    resolvePublic(0);
}

void NetworkDetectionManager::stop() {
    // A pending resolver callback compares its captured generation with this one and returns.
    ++m_generation;
    for (auto& [kind, detection] : m_detections)
        if (detection) detection->stop();
    m_detections.clear();
    if (m_reachable) {
        m_reachable->stop();
        m_reachable.reset();
    }
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
        m_timer.reset();
    }
    // Without the io_context, resolvePublic and startDetections return early, so nothing can
    // restart the probes.
    m_ioContext.reset();
    HXLOG_INFO("network detection manager stop.");
}

std::pair<float, float> NetworkDetectionManager::parseRatio(const std::string& text) {
    const auto colon = text.find(':');
    // A missing colon or an empty side gives the even split; only the first colon splits, so
    // "1:2:3" reads 1 and 2 and gives 1/3 and 2/3.
    if (text.empty() || colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return {0.5f, 0.5f};
    int a = 0, b = 0;
    if (!leadingNumber(text.substr(0, colon), a) || !leadingNumber(text.substr(colon + 1), b))
        return {0.5f, 0.5f};
    const int64_t total = int64_t(a) + int64_t(b);
    // A zero or negative sum, as in "0:0" or "-5:3", also gives the even split; "3:7" gives 0.3
    // and 0.7.
    if (total <= 0) return {0.5f, 0.5f};
    return {float(a) / float(total), float(b) / float(total)};
}

bool NetworkDetectionManager::parseConfig() {
    const std::string text = ClientConfigure::instance()->getClientConfig(m_gameId).m_multiNetLinkConfig;
    if (text.empty()) {
        HXLOG_ERROR("network detection config is empty.");
        return false;
    }
    try {
        rapidjson::Document doc;
        if (!json::parse(doc, text)) {
            throw std::runtime_error(doc.HasParseError() ? rapidjson::GetParseError_En(doc.GetParseError())
                                                         : "nested too deep");
        }
        if (!doc.IsObject()) throw std::runtime_error("not an object");

        getString(&doc, "nodeAddress", m_nodeAddress);
        const Value* multi = json::member(&doc, "multiNetLink");
        const Value* networkSwitch = json::member(multi, "networkSwitch");
        getBool(networkSwitch, "enable", m_switchEnable);
        readLow16(networkSwitch, "compareTimes", m_compareTimes);
        readLow16(networkSwitch, "compareInterval", m_compareInterval);
        getString(networkSwitch, "packetLossVSdelay", m_packetLossVSdelay);
        getString(networkSwitch, "wifiVS4G", m_wifiVS4G);
        const Value* check = json::member(multi, "networkCheck");
        const Value* gateway = json::member(check, "gatewayCheckPoint");
        getBool(gateway, "enable", m_gatewayEnable);
        getString(gateway, "method", m_gatewayMethod);
        readLow16(gateway, "port", m_gatewayPort);
        const Value* publicPoint = json::member(check, "publicCheckPoint");
        getBool(publicPoint, "enable", m_publicEnable);
        getString(publicPoint, "method", m_publicMethod);
        // Rebuilt on each parse; entries that are not strings are dropped.
        m_publicAddresses.clear();
        if (const Value* list = json::member(publicPoint, "address"); list && list->IsArray()) {
            for (const auto& entry : list->GetArray())
                if (entry.IsString())
                    m_publicAddresses.emplace_back(entry.GetString(), entry.GetStringLength());
        }
        const Value* node = json::member(check, "nodeCheckPoint");
        getBool(node, "enable", m_nodeEnable);
        getString(node, "method", m_nodeMethod);
        readLow16(node, "port", m_nodeCheckPort);
        // The node is probed at its check point's port, towards the top-level nodeAddress.
        m_nodePort = m_nodeCheckPort;

        // The new weights replace m_evaluation only after every field has been read without an
        // exception.
        auto evaluation = std::make_shared<simpleNetworkEvaluation>();
        // parseRatio lets std::out_of_range escape for a number beyond an int; the catch below
        // then fails the whole parse.
        std::tie(evaluation->lossWeight, evaluation->delayWeight) = parseRatio(m_packetLossVSdelay);
        std::tie(evaluation->wifiWeight, evaluation->cellularWeight) = parseRatio(m_wifiVS4G);
        m_evaluation = std::move(evaluation);
    } catch (const std::exception& e) {
        HXLOG_ERROR("parse network detection config failed: %s", e.what());
        return false;
    }
    return true;
}

// The check point's name is resolved on the loop without blocking it: one
// entry after the other until one yields an address.
void NetworkDetectionManager::resolvePublic(size_t index) {
    while (index < m_publicAddresses.size()) {
        const std::string& entry = m_publicAddresses[index];
        const auto colon = entry.find(':');
        // Entries without a colon or with nothing after it are skipped; the host is the text
        // before the first colon.
        if (colon == std::string::npos || colon + 1 == entry.size()) {
            ++index;
            continue;
        }
        const std::string host = entry.substr(0, colon);
        int port = 0;
        try {
            // A port part with no leading number probes port 0; one beyond an int throws and ends
            // the detection.
            if (!leadingNumber(entry.substr(colon + 1), port)) port = 0;
        } catch (const std::exception& e) {
            // Only the detection fails: the run that started it goes on.
            HXLOG_ERROR("parse network detection config failed: %s", e.what());
            onPublicResolved(false);
            return;
        }
        // After stop the io_context is gone and resolution ends silently.
        if (!m_ioContext) return;
        // The completion handler captures the resolver, keeping it alive until the lookup
        // completes.
        auto resolver = std::make_shared<boost::asio::ip::tcp::resolver>(*m_ioContext);
        std::weak_ptr<NetworkDetectionManager> weak = weak_from_this();
        const uint64_t generation = m_generation;
        // Service "0" leaves the port to the parsed value; address_configured limits results to
        // address families configured on the host.
        resolver->async_resolve(
            host, "0", boost::asio::ip::tcp::resolver::address_configured,
            [weak, resolver, generation, index, host, port](
                const boost::system::error_code& error,
                boost::asio::ip::tcp::resolver::results_type results) {
                auto self = weak.lock();
                // A result for an earlier run, or for a manager already released, is dropped.
                if (!self || self->m_generation != generation) return;
                // A lookup error fails the detection outright; only an empty result moves on to
                // the next entry.
                if (error) {
                    HXLOG_ERROR("parse network detection config failed: %s", error.message().c_str());
                    self->onPublicResolved(false);
                    return;
                }
                const std::string address =
                    results.empty() ? std::string() : results.begin()->endpoint().address().to_string();
                if (address.empty()) {
                    self->resolvePublic(index + 1);
                    return;
                }
                HXLOG_INFO("dns:%s to %s:%d", host.c_str(), address.c_str(), uint16_t(port));
                self->m_publicAddress = address;
                // A port beyond 16 bits is truncated: 70000 probes 4464.
                self->m_publicPort = uint16_t(port);
                self->onPublicResolved(true);
            });
        return;
    }
    // With no entry left to try, success is reported; onPublicResolved then fails on an empty
    // m_publicAddress unless an earlier run set it.
    onPublicResolved(true);
}

void NetworkDetectionManager::onPublicResolved(bool ok) {
    if (ok && m_publicAddress.empty()) {
        HXLOG_ERROR("public ip is empty, start network detection failed.");
        ok = false;
    }
    if (!ok) {
        HXLOG_ERROR("start network detection failed.");
        return;
    }
    startDetections();
}

void NetworkDetectionManager::startDetections() {
    if (!m_ioContext) return;
    // Assignment replaces any detection of the same kind; start runs only after the detection is
    // stored, with an empty extra text.
    auto make = [this](int kind, std::shared_ptr<NetworkDetectionBase> detection, const std::string& address,
                       uint16_t port) {
        m_detections[kind] = detection;
        detection->start(address, port, std::string());
    };
    // Only the "tcp" method creates probes; evaluate needs all four kinds, so if either method
    // differs the timer still fires but every evaluation returns early.
    if (m_nodeMethod == "tcp") {
        make(kCellularToNode, std::make_shared<MobileNetworkDetection>(m_ioContext, m_protect), m_nodeAddress,
             m_nodePort);
        make(kWifiToNode, std::make_shared<WifiNetworkDetection>(m_ioContext, m_protect), m_nodeAddress,
             m_nodePort);
    }
    if (m_publicMethod == "tcp") {
        make(kCellularToPublic, std::make_shared<MobileNetworkDetection>(m_ioContext, m_protect),
             m_publicAddress, m_publicPort);
        make(kWifiToPublic, std::make_shared<WifiNetworkDetection>(m_ioContext, m_protect), m_publicAddress,
             m_publicPort);
    }
    m_timer = std::make_shared<AsioTimer>(*m_ioContext);
    // An interval of 0 would re-arm without delay.
    const int64_t seconds = m_compareInterval == 0 ? 1 : m_compareInterval;
    std::weak_ptr<NetworkDetectionManager> weak = weak_from_this();
    // The timer counts 1024 ticks per second, so an interval of 5 fires every 5120 ticks.
    m_timer->async_cycle_wait_times(TimeType(seconds << 10), [weak] {
        if (auto self = weak.lock()) self->evaluate();
    });
}

int32_t NetworkDetectionManager::score(const LinkStatistics& stats, const simpleNetworkEvaluation& weights) {
    // Only loss rate and deviation count; a deviation of 100 ms or more earns no delay points.
    // Loss 0.1 and deviation 30 with weights 0.5 and 0.5 give 0.9 × 50 + 70 × 0.5 = 80.
    const int32_t spread = 100 - std::min<int32_t>(stats.standardDeviation, 100);
    const float value =
        (1.0f - stats.lossRate) * (weights.lossWeight * 100.0f) + float(spread) * weights.delayWeight;
    return int32_t(std::trunc(value));
}

void NetworkDetectionManager::evaluate() {
    if (!m_evaluation) return;
    // Every evaluation is skipped until all four kinds exist.
    for (int kind : {kCellularToNode, kWifiToNode, kCellularToPublic, kWifiToPublic})
        if (!m_detections.count(kind) || !m_detections[kind]) return;
    std::map<int, LinkStatistics> windows;
    for (int kind : {kCellularToNode, kCellularToPublic, kWifiToNode, kWifiToPublic})
        windows[kind] = m_detections[kind]->getStatistics(m_compareInterval);
    const auto& w = *m_evaluation;
    // Node and public scores of 80 and 60 with a cellular weight of 0.5 give trunc(140 × 0.5) =
    // 70.
    const int32_t cellular = int32_t(std::trunc(
        float(score(windows[kCellularToNode], w) + score(windows[kCellularToPublic], w)) * w.cellularWeight));
    const int32_t wifi = int32_t(
        std::trunc(float(score(windows[kWifiToNode], w) + score(windows[kWifiToPublic], w)) * w.wifiWeight));
    // A tie counts as a Wi-Fi win.
    const bool cellularWins = cellular > wifi;
    HXLOG_DEBUG("network detection score, wifi:%d, 4g:%d", wifi, cellular);

    // A win of the network in use only marks its own counter; the next win of the other network
    // then restarts that count at 1, so only consecutive wins reach m_compareTimes. With 3 on
    // Wi-Fi, cellular three times switches; cellular, Wi-Fi, cellular leaves the count at 1. A
    // value of 0 or 1 switches on the first win.
    if (m_is4G) {
        if (cellularWins) {
            if (m_cellularWins == 0) m_cellularWins = 1;
        } else {
            if (m_cellularWins != 0) {
                m_cellularWins = 0;
                m_wifiWins = 1;
            } else {
                ++m_wifiWins;
            }
            if (m_wifiWins >= int32_t(m_compareTimes)) switchTo(false, windows);
        }
    } else {
        if (!cellularWins) {
            if (m_wifiWins == 0) m_wifiWins = 1;
        } else {
            if (m_wifiWins != 0) {
                m_wifiWins = 0;
                m_cellularWins = 1;
            } else {
                ++m_cellularWins;
            }
            if (m_cellularWins >= int32_t(m_compareTimes)) switchTo(true, windows);
        }
    }
}

void NetworkDetectionManager::switchTo(bool cellular, const std::map<int, LinkStatistics>& windows) {
    m_is4G = cellular;
    // Without an intermediary, or after stop, only the state change, log, upload and sample
    // clearing happen.
    if (m_intermediary && m_ioContext) {
        // Posted: the switch reconnects the control sessions, which must not
        // run inside this evaluation.
        auto intermediary = m_intermediary;
        const uint32_t gameId = m_gameId;
        const TunMessageType type = cellular ? TunMessageType::kMobileLinkOn : TunMessageType::kMobileLinkOff;
        // The task copies the intermediary pointer, type and game id, so it does not touch the
        // manager when it runs.
        boost::asio::post(*m_ioContext, [intermediary, type, gameId] {
            BufferPtr buffer = newFrameBuffer();
            intermediary->onTunMessage(type, buffer, gameId);
        });
    }
    HXLOG_INFO("is use 4G:%d, optimal link type: %s", int(m_is4G), m_is4G ? "4g" : "wifi");
    // The report is built after m_is4G changes, so it names the new network.
    if (m_delegate) m_delegate->uploadMessage(0, "UPLOAD_SWITCH", buildSwitchReport(windows));
    // Clearing every detection's samples makes the next windows start after the switch; the win
    // counters are left as they are.
    for (auto& [kind, detection] : m_detections)
        if (detection) detection->clearSamples();
}

std::string NetworkDetectionManager::buildSwitchReport(const std::map<int, LinkStatistics>& windows) const {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    auto window = [&](const char* name, int kind) {
        const auto it = windows.find(kind);
        // A kind missing from windows reports the defaults, min 1000 and max 0; the loss rate is
        // never written.
        const LinkStatistics stats = it == windows.end() ? LinkStatistics{} : it->second;
        writer.Key(name);
        writer.StartObject();
        writer.Key("min");
        writer.Uint(stats.min);
        writer.Key("max");
        writer.Uint(stats.max);
        writer.Key("avg");
        writer.Int(stats.avg);
        writer.Key("standardDeviation");
        writer.Int(stats.standardDeviation);
        writer.EndObject();
    };
    // Whole seconds of the system clock since its epoch.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    writer.StartObject();
    writer.Key("networkSwtichTo");
    writer.String(m_is4G ? "4g" : "wifi");
    writer.Key("timeStamp");
    writer.Int64(now);
    writer.Key("network4gDetection");
    writer.StartObject();
    window("network4gToNode", kCellularToNode);
    window("network4gToPublic", kCellularToPublic);
    writer.EndObject();
    writer.Key("networkWifiDetection");
    writer.StartObject();
    window("networkWifiToNode", kWifiToNode);
    window("networkWifiToPublic", kWifiToPublic);
    writer.EndObject();
    writer.EndObject();
    return std::string(out.GetString(), out.GetSize());
}

}  // namespace hxproxy
