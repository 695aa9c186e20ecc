// The per-datagram rule set of a game whose flows are recognised by what
// their UDP datagrams carry. A dynamic one stays unusable until an activation
// text fills in the condition arrays its rules lack.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/dispatcher/dispatcher.h"

namespace dispatcher {

class OutboundManager;
class RoutingRouter;

// One entry of a setting's "dynamicActive" array.
struct DynamicAction {
    std::string action;
    // 1-based positions in the setting's "rules" array.
    std::vector<uint32_t> routingRuleNum;
    std::string key;
    std::string valueFrom;
};

class DeepCheckDispatcher : public Dispatcher {
public:
    // setting: the "setting" (or "dynamicSetting") object of a "deepCheck"
    // outbound. A static setting is configured at once; a dynamic one (with a
    // "dynamicActive" array) keeps a copy and waits for its activation.
    explicit DeepCheckDispatcher(const rapidjson::Value& setting);
    ~DeepCheckDispatcher() override;
    DeepCheckDispatcher(const DeepCheckDispatcher&) = delete;
    DeepCheckDispatcher& operator=(const DeepCheckDispatcher&) = delete;

    // Runs the outbound of the first matching rule on the datagram's context.
    // Any number may run together; an inactive dynamic dispatcher does nothing.
    void Dispatch(const std::shared_ptr<RoutingContext>& routing,
                  const std::shared_ptr<OutboundContext>& outbound) override;

    // Rebuilds the rules and the outbounds from a setting object; a part the
    // setting lacks keeps its previous build. A static dispatcher takes no
    // lock: configure it only before it is shared.
    void Config(const rapidjson::Value& setting);

    // Puts the arrays of the activation text (a JSON object) into the rules
    // its actions name and rebuilds. Runs alone: waits for the dispatches
    // inside and keeps new ones out until the rebuild is done.
    void applyActivation(const std::string& activation);

    bool isAvailable() const;
    bool isDynamic() const { return m_isDynamic; }
    const std::vector<DynamicAction>& actions() const { return m_actions; }

    // "response", "block" and "pass" under the deep-check kind.
    static void registerCreators();
    static bool parseOutbounds(const rapidjson::Value& outbounds, OutboundManager& manager);

private:
    void parseDynamicActive(const rapidjson::Value& setting);
    void configure(const rapidjson::Value& setting);
    // True when at least one rule received its array; false (logged) when an
    // action cannot be applied.
    bool applyActions(const rapidjson::Value& values);

    bool m_isActive = true;
    bool m_isDynamic = false;
    // The edited copy of a dynamic setting; null for a static one.
    std::unique_ptr<rapidjson::Document> m_setting;
    std::vector<DynamicAction> m_actions;
    std::shared_ptr<RoutingRouter> m_router;
    std::shared_ptr<OutboundManager> m_manager;
    // Taken only by dynamic dispatchers: shared by dispatches, exclusive for
    // an activation.
    mutable std::shared_mutex m_gate;
};

}  // namespace dispatcher
