// The divert start and the two divert readers it shares with the start
// configuration: the mobile-CDN merge and the NAT-open ports.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>

#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/http/superProxyStart.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/dataProcessDelegator.h"

namespace hxproxy {

namespace {

// Names one array of the mobile-CDN config together with the two string members that form each
// entry's key and value.
struct DnsList {
    const char* name;
    const char* key;
    const char* value;
};

// The two lists touch different top-level names, so each merge is independent; for example,
// dnsResponseReplace entries pair "domain" with "ip".
constexpr DnsList kMobileCdnLists[] = {
    {"dnsResponseReplace", "domain", "ip"},
    {"dnsCache", "domainName", "localIp"},
};

// Returns null both when the member is absent and when it is not a string, so callers need only
// one check.
const rapidjson::Value* stringMember(const rapidjson::Value& entry, const char* name) {
    const rapidjson::Value* value = json::member(entry, name);
    return value && value->IsString() ? value : nullptr;
}

// Uses the stored length, so the result does not stop at an embedded NUL.
std::string text(const rapidjson::Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

// Stored entries override the target's entries of the same key; stored keys
// the target lacks are appended. Entries without string members are left out
// of the override map and left alone in the target.
void mergeList(const DnsList& list, const rapidjson::Value& stored, rapidjson::Document& target) {
    // When the stored side has no array under this name, the target is left untouched.
    const rapidjson::Value* storedList = json::member(stored, list.name);
    if (!storedList || !storedList->IsArray()) return;
    auto& alloc = target.GetAllocator();
    const rapidjson::Value* targetList =
        json::member(static_cast<const rapidjson::Value&>(target), list.name);
    // When the target lacks the list entirely, the whole stored array is deep-copied with the
    // target's allocator, so the copy lives as long as the target.
    if (!targetList) {
        rapidjson::Value copy(*storedList, alloc);
        target.AddMember(rapidjson::Value(list.name, alloc), copy, alloc);
        return;
    }
    // When the target has the name but not as an array, it is left as it is.
    if (!targetList->IsArray()) return;

    // Because map assignment keeps the last value written, a key repeated in the stored list takes
    // its last value; the ordered map also fixes the order of appended entries.
    std::map<std::string, std::string> overrides;
    for (const auto& entry : storedList->GetArray()) {
        const rapidjson::Value* key = stringMember(entry, list.key);
        const rapidjson::Value* value = stringMember(entry, list.value);
        if (key && value) overrides[text(*key)] = text(*value);
    }
    // The first member of the name, as the lookup above found it.
    rapidjson::Value& entries = target[list.name];
    // The key is erased after its first match, so only the first target entry with that key is
    // overridden, and later duplicates keep their own value.
    for (auto& entry : entries.GetArray()) {
        const rapidjson::Value* key = stringMember(entry, list.key);
        if (!key) continue;
        auto found = overrides.find(text(*key));
        if (found == overrides.end()) continue;
        // The string is copied into the target's allocator, because the map's storage dies with
        // this call.
        rapidjson::Value value(found->second.c_str(), static_cast<rapidjson::SizeType>(found->second.size()),
                               alloc);
        if (json::member(static_cast<const rapidjson::Value&>(entry), list.value)) {
            entry[list.value] = value;
        } else {
            entry.AddMember(rapidjson::Value(list.value, alloc), value, alloc);
        }
        overrides.erase(found);
    }
    // Keys that were never matched become new entries at the end, in key order. For example,
    // stored [{domain:a,ip:1},{domain:b,ip:2}] merged into target [{domain:b,ip:9}] yields
    // [{domain:b,ip:2},{domain:a,ip:1}].
    for (const auto& [key, value] : overrides) {
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember(rapidjson::Value(list.key, alloc),
                        rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), alloc),
                        alloc);
        entry.AddMember(
            rapidjson::Value(list.value, alloc),
            rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), alloc), alloc);
        entries.PushBack(entry, alloc);
    }
}

// Adds every port of group.name; false when that array is missing.
template <typename Add>
bool readPorts(const rapidjson::Value* group, const char* groupName, const char* name, Add add) {
    const rapidjson::Value* ports = json::member(group, name);
    if (!ports || !ports->IsArray()) {
        HXLOG_DEBUG("%s config not have the %s array", groupName, name);
        return false;
    }
    for (const auto& port : ports->GetArray()) {
        // Only 32-bit unsigned numbers are ports; anything else is skipped.
        if (!port.IsUint()) continue;
        HXLOG_DEBUG("%s %s array:%d", groupName, name, port.GetUint());
        // Each accepted port goes to the caller's adder; no range check beyond the unsigned test
        // is made here.
        add(port.GetUint());
    }
    return true;
}

}  // namespace

// An empty stored text leaves the config as it was. After a successful merge, the whole config is
// re-serialised compactly, including members that no list touches.
void socks5Client::mergeMobileCdnConfig(std::string& config) {
    std::string storedText = ClientConfigure::instance()->m_mobileCdn;
    if (storedText.empty()) return;
    rapidjson::Document stored;
    rapidjson::Document target;
    // Only objects can be merged; anything else keeps its text as it came.
    if (!json::parse(stored, storedText) || !stored.IsObject()) {
        HXLOG_ERROR("mobile cdn config is not a json object");
        return;
    }
    if (!json::parse(target, config) || !target.IsObject()) {
        HXLOG_ERROR("merge mobile cdn config failed, not a json object");
        return;
    }
    // Each list is merged in place into the target document.
    for (const auto& list : kMobileCdnLists) mergeList(list, stored, target);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    target.Accept(writer);
    config.assign(buffer.GetString(), buffer.GetSize());
}

// The parse result is ignored; a failed parse still shows up as a non-object document and is
// logged as a missing divert.
void socks5Client::parseNatOpenPort(const std::string& config) {
    rapidjson::Document doc;
    json::parse(doc, config);
    const rapidjson::Value* divert = doc.IsObject() ? json::member(doc, "divert") : nullptr;
    if (!divert) {
        HXLOG_ERROR("vpn divert config don't have divert object");
        return;
    }
    const rapidjson::Value* natOpen = json::object(divert, "natOpenPort");
    if (!natOpen) {
        HXLOG_DEBUG("divert config not have the natOpenPort object");
        return;
    }
    const rapidjson::Value* plat = json::object(natOpen, "plat");
    if (!plat) {
        HXLOG_WARN("divertNatOpenPort config not have the plat object");
        return;
    }
    ClientConfig* settings = ClientConfigure::instance();
    auto addDst = [settings](uint32_t port) { settings->addNatOpenDstPort(port); };
    auto addSrc = [settings](uint32_t port) { settings->addNatOpenSrcPort(port); };
    // The game group is looked up before any reads and may be absent; it is only consulted after
    // all of plat's arrays have been read.
    const rapidjson::Value* game = json::object(natOpen, "game");
    // The reads stop at the first missing array, and ports already added stay. For example, if
    // plat lacks srcPort, plat's dstPort entries are applied and game is never read.
    if (!readPorts(plat, "plat", "dstPort", addDst)) return;
    if (!readPorts(plat, "plat", "srcPort", addSrc)) return;
    if (!readPorts(game, "game", "dstPort", addDst)) return;
    readPorts(game, "game", "srcPort", addSrc);
}

// Runs inline when there is no loop, when the loop has stopped, or when already on the loop
// thread; waiting from the loop thread would block the very task it waits for.
bool socks5Client::startDivert(const std::string& config) {
    IoContextPtr io = getIoContext();
    if (!io || io->stopped() || io->get_executor().running_in_this_thread()) return doStartDivert(config);
    // The loop owns the delegator and the client settings while it runs, so
    // the divert start joins it there; a loop that stops first drops it.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    // The config is copied into the task, because the caller may return before the task runs.
    if (!postIfRunning([this, done, copy = config] { done->set_value(doStartDivert(copy)); })) {
        HXLOG_ERROR("divert start failed, engine is stopped");
        return false;
    }
    // Polling every 100 ms rather than blocking lets the caller notice a stopped loop and return
    // false instead of waiting forever.
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (io->stopped()) {
            HXLOG_ERROR("divert start failed, engine is stopped");
            return false;
        }
    }
    return result.get();
}

// A second start returns true without applying anything. m_divertStarted is only set after the
// game filter succeeds, so a failed start can be tried again.
bool socks5Client::doStartDivert(const std::string& config) {
    HXLOG_DEBUG("receive start divert action:%s", config.c_str());
    if (m_divertStarted) {
        HXLOG_WARN("divert is already started");
        return true;
    }
    // The local copy keeps the delegator alive for the whole call.
    std::shared_ptr<DataProcessDelegator> delegator = m_dataProcessDelegator;
    if (!delegator) {
        // Nothing is applied, so a divert start after data processing can still succeed.
        HXLOG_ERROR("init divert filter failed, data process is not started");
        return false;
    }
    try {
        // The CDN merge works on a copy, and every later step reads the merged text.
        std::string divert = config;
        mergeMobileCdnConfig(divert);
        // The http-filter service is only considered when intercept domains are configured. A
        // failed Caddy init is not fatal: the divert start goes on without it.
        if (!ClientConfigure::instance()->m_httpInterceptDomains.empty()) {
            auto* service = SuperProxyStart::instance();
            if (service->initCaddyConfig(divert)) {
                HXLOG_DEBUG("init http-filter start config success!");
                service->startCaddyProxy();
                HXLOG_DEBUG("after start http-filter service!");
            }
        }
        parseNatOpenPort(divert);
        if (!delegator->initGameFilter(divert)) {
            HXLOG_ERROR("init divert filter failed");
            return false;
        }
        m_divertStarted = true;
        return true;
    } catch (const std::runtime_error& e) {
        HXLOG_ERROR("%s", e.what());
        return false;
    }
}

}  // namespace hxproxy
