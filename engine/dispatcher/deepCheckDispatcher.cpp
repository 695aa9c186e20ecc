/*
 * Routes deep-check traffic: a routing config picks a route, whose tag selects an outbound handler
 * (response, block or pass) that processes the outbound context. A static dispatcher is configured
 * once from its setting. A dynamic one, whose setting has a dynamicActive array, keeps a copy of
 * the setting as a template. It stays unusable until applyActivation splices arrays from an
 * activation text into chosen routing rules and configures from the edited copy. For dynamic
 * dispatchers a shared mutex lets Dispatch and isAvailable run together, while configuration and
 * activation take it exclusively.
 */
#include "engine/dispatcher/deepCheckDispatcher.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <mutex>

#include "engine/common/json_util.h"
#include "engine/dispatcher/proxy/deepCheckBlockOutbound.h"
#include "engine/dispatcher/proxy/deepCheckPassOutbound.h"
#include "engine/dispatcher/proxy/deepCheckResponseOutbound.h"
#include "engine/dispatcher/proxy/outboundCreatorRegister.h"
#include "engine/dispatcher/proxy/outboundHandler.h"
#include "engine/dispatcher/proxy/outboundManager.h"
#include "engine/dispatcher/router/route.h"
#include "engine/dispatcher/router/routingConfig.h"
#include "engine/dispatcher/router/routingConfigParser.h"
#include "engine/dispatcher/router/routingRouter.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

namespace {

// The only action kind applyActions accepts; any other makes the whole activation fail.
constexpr const char* kReplaceConditionArray = "replaceConditionArray";

using hxproxy::json::member;

// Guards the debug dump so the full setting is serialised only when level and logger mean it will
// be written.
bool debugEnabled() {
    auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
    return log->getLevel() <= 1 && log->hasLogger();
}

// Type and delay are taken only together: if either is missing or of the wrong type, the outbound
// gets an empty type and a delay of 0.
std::shared_ptr<Outbound> createResponse(const rapidjson::Value& element) {
    std::string type;
    uint32_t delay = 0;
    const rapidjson::Value* setting = member(element, "setting");
    const rapidjson::Value* typeValue = setting ? member(*setting, "type") : nullptr;
    const rapidjson::Value* delayValue = setting ? member(*setting, "delay") : nullptr;
    if (typeValue && typeValue->IsString() && delayValue && delayValue->IsInt()) {
        type = hxproxy::json::str(*typeValue);
        delay = static_cast<uint32_t>(delayValue->GetInt());
    }
    return std::make_shared<DeepCheckResponseOutbound>(std::move(type), delay);
}

// Shared side of the gate, for dynamic dispatchers only.
class SharedGate {
public:
    // With take false the guard holds nothing, so static dispatchers never touch the mutex.
    SharedGate(std::shared_mutex& gate, bool take) : m_gate(take ? &gate : nullptr) {
        if (m_gate) m_gate->lock_shared();
    }
    ~SharedGate() {
        if (m_gate) m_gate->unlock_shared();
    }
    SharedGate(const SharedGate&) = delete;
    SharedGate& operator=(const SharedGate&) = delete;

private:
    std::shared_mutex* m_gate;
};

}  // namespace

// A dynamic dispatcher is not configured here: router and manager stay null, so Dispatch returns
// and isAvailable is false until an activation succeeds.
DeepCheckDispatcher::DeepCheckDispatcher(const rapidjson::Value& setting) {
    const rapidjson::Value* dynamicActive = member(setting, "dynamicActive");
    if (dynamicActive && dynamicActive->IsArray()) {
        m_isActive = false;
        m_isDynamic = true;
        parseDynamicActive(setting);
        m_setting = std::make_unique<rapidjson::Document>();
        m_setting->CopyFrom(setting, m_setting->GetAllocator());
        return;
    }
    configure(setting);
}

DeepCheckDispatcher::~DeepCheckDispatcher() = default;

void DeepCheckDispatcher::parseDynamicActive(const rapidjson::Value& setting) {
    const rapidjson::Value* actions = member(setting, "dynamicActive");
    if (!actions || !actions->IsArray()) {
        HXLOG_ERROR("dynamic active is true but no activate action");
        return;
    }
    for (const rapidjson::Value& element : actions->GetArray()) {
        const rapidjson::Value* action = member(element, "action");
        const rapidjson::Value* numbers = member(element, "routingRuleNum");
        const rapidjson::Value* key = member(element, "key");
        const rapidjson::Value* valueFrom = member(element, "valueFrom");
        if (!action || !action->IsString() || !numbers || !numbers->IsArray() || !key || !key->IsString() ||
            !valueFrom || !valueFrom->IsString()) {
            HXLOG_ERROR("dynamic active is true but activate action json is wrong");
            continue;
        }
        DynamicAction entry{hxproxy::json::str(*action), {}, hxproxy::json::str(*key), hxproxy::json::str(*valueFrom)};
        // Rules count from 1: anything else can never name one.
        for (const rapidjson::Value& n : numbers->GetArray()) {
            if (n.IsUint() && n.GetUint() > 0) entry.routingRuleNum.push_back(n.GetUint());
        }
        m_actions.push_back(std::move(entry));
    }
}

void DeepCheckDispatcher::Config(const rapidjson::Value& setting) {
    if (!m_isDynamic) {
        configure(setting);
        return;
    }
    // Reconfiguring a dynamic dispatcher excludes concurrent Dispatch calls, which read the router
    // and manager under the shared side.
    std::unique_lock lock(m_gate);
    configure(setting);
}

void DeepCheckDispatcher::configure(const rapidjson::Value& setting) {
    const rapidjson::Value* routing = member(setting, "routing");
    // A missing routing or outbounds section only logs and leaves the previous router or manager
    // in place.
    if (routing && routing->IsObject()) {
        auto config = std::make_shared<RoutingConfig>();
        RoutingConfigParser parser(setting, m_manager);
        parser.Parse(config);
        m_router = std::make_shared<RoutingRouter>(config);
    } else {
        HXLOG_ERROR("deepCheck Dispatcher config no routing");
    }
    const rapidjson::Value* outbounds = member(setting, "outbounds");
    if (outbounds && outbounds->IsArray()) {
        registerCreators();
        auto manager = std::make_shared<OutboundManager>();
        parseOutbounds(*outbounds, *manager);
        m_manager = std::move(manager);
    } else {
        HXLOG_ERROR("deepCheck Dispatcher config no outbounds");
    }
}

void DeepCheckDispatcher::Dispatch(const std::shared_ptr<RoutingContext>& routing,
                                   const std::shared_ptr<OutboundContext>& outbound) {
    // Held for the whole dispatch so a reconfiguration cannot swap the router or manager mid-call.
    SharedGate gate(m_gate, m_isDynamic);
    if (!m_router || !m_manager) return;
    // A failed or not yet applied activation blocks dispatch even if an older router and manager
    // still exist.
    if (m_isDynamic && !m_isActive) return;
    if (!routing || !outbound) return;
    std::shared_ptr<Route> route = m_router->PickRoute(routing);
    if (!route) return;
    const std::string& tag = route->GetTag();
    if (tag.empty()) {
        HXLOG_ERROR("dispatch pick a router,but the tag is null");
        return;
    }
    std::shared_ptr<OutboundHandler> handler = m_manager->GetHandler(tag);
    if (!handler) {
        HXLOG_ERROR("dispatch pick a router,but the handler is null");
        return;
    }
    handler->Process(outbound);
}

void DeepCheckDispatcher::applyActivation(const std::string& activation) {
    std::unique_lock<std::shared_mutex> lock;
    if (m_isDynamic) lock = std::unique_lock(m_gate);
    // Without a template or any action there is nothing to apply, and m_isActive is left as it
    // was.
    if (!m_setting || !m_setting->IsObject() || m_actions.empty()) return;
    HXLOG_DEBUG("dynamic active %s", activation.c_str());

    // A text that does not parse leaves a null document.
    rapidjson::Document values;
    hxproxy::json::parse(values, activation);

    // Each activation stands on its own: one that hits no rule leaves the
    // dispatcher unusable, as a failed one does.
    m_isActive = applyActions(values);
    if (!m_isActive) {
        HXLOG_ERROR("Dynamic Active abort because isActive is false");
        return;
    }
    // The pool allocator keeps what the replaced arrays used: a fresh copy
    // keeps repeated activations from growing the setting without end.
    auto edited = std::make_unique<rapidjson::Document>();
    edited->CopyFrom(*m_setting, edited->GetAllocator());
    m_setting = std::move(edited);
    if (debugEnabled()) HXLOG_DEBUG("dynamic active setting: %s", hxproxy::json::toText(*m_setting).c_str());
    configure(*m_setting);
}

// Returns false at the first action whose kind is wrong or whose source array is missing or empty,
// and actions before it keep their edits. Returns true only if every action is valid and at least
// one rule was rewritten.
bool DeepCheckDispatcher::applyActions(const rapidjson::Value& values) {
    auto& allocator = m_setting->GetAllocator();
    bool hit = false;
    for (const DynamicAction& action : m_actions) {
        const rapidjson::Value* array = member(values, action.valueFrom);
        if (action.action != kReplaceConditionArray || !array || !array->IsArray() || array->Empty()) {
            HXLOG_WARN("Dynamic Active failed or empty, action is %s, set isActive false",
                       action.action.c_str());
            return false;
        }
        rapidjson::Value* rules = nullptr;
        auto routing = m_setting->FindMember("routing");
        if (routing != m_setting->MemberEnd() && routing->value.IsObject()) {
            auto found = routing->value.FindMember("rules");
            if (found != routing->value.MemberEnd() && found->value.IsArray()) rules = &found->value;
        }
        if (!rules) {
            HXLOG_ERROR("setting json backup has no routing or no rules");
            return false;
        }
        uint32_t n = 0;
        for (rapidjson::Value& rule : rules->GetArray()) {
            // Counted before the object check, so a non-object rule still uses up its number: with
            // routingRuleNum [2, 4] and five rules, only the second and fourth are rewritten.
            ++n;
            if (!rule.IsObject()) continue;
            if (std::find(action.routingRuleNum.begin(), action.routingRuleNum.end(), n) ==
                action.routingRuleNum.end())
                continue;
            const rapidjson::Value key(
                rapidjson::StringRef(action.key.data(), static_cast<rapidjson::SizeType>(action.key.size())));
            // RemoveMember takes out one match per call and a rapidjson object may repeat a name,
            // so it loops until none is left before the single new member is added.
            while (rule.RemoveMember(key)) {
            }
            rapidjson::Value name(action.key.c_str(), static_cast<rapidjson::SizeType>(action.key.size()),
                                  allocator);
            // Deep copy into the setting's allocator, since the activation document is destroyed
            // when applyActivation returns.
            rapidjson::Value copy(*array, allocator);
            rule.AddMember(name, copy, allocator);
            HXLOG_DEBUG("dynamic active hit rule num %d", static_cast<int>(n));
            hit = true;
        }
    }
    return hit;
}

bool DeepCheckDispatcher::isAvailable() const {
    SharedGate gate(m_gate, m_isDynamic);
    if (!m_router || !m_manager) return false;
    // Static dispatchers are available as soon as both parts exist; dynamic ones also need the
    // last activation to have succeeded.
    return !m_isDynamic || m_isActive;
}

void DeepCheckDispatcher::registerCreators() {
    auto* creators = OutboundCreatorRegister::instance();
    // All three kinds are registered under kDeepCheckKind, the same kind parseOutbounds uses to
    // build the handlers.
    creators->Register("response", kDeepCheckKind, createResponse);
    creators->Register("block", kDeepCheckKind,
                       [](const rapidjson::Value&) { return std::make_shared<DeepCheckBlockOutbound>(); });
    creators->Register("pass", kDeepCheckKind,
                       [](const rapidjson::Value&) { return std::make_shared<DeepCheckPassOutbound>(); });
}

bool DeepCheckDispatcher::parseOutbounds(const rapidjson::Value& outbounds, OutboundManager& manager) {
    return ParseOutbounds(outbounds, kDeepCheckKind, manager);
}

}  // namespace dispatcher
