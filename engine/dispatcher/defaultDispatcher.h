// The rule dispatcher of one game: reads the game's "dispatcher" rule document
// and answers, for every new flow, which outbound it takes.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/dispatcher/dispatcher.h"

namespace hxproxy {
class EndPointAdapter;
}

namespace dispatcher {

class DefaultDispatcher : public Dispatcher {
public:
    // divert: the game's "divert" object. Never fails; a missing part of the
    // rule document is logged and leaves the dispatcher without it.
    DefaultDispatcher(const rapidjson::Value& divert, const std::string& mmdbPath,
                      const std::string& geositePath, bool nodeExclusive, const std::string& area);

    void Dispatch(const std::shared_ptr<RoutingContext>& routing,
                  const std::shared_ptr<OutboundContext>& outbound) override;
    // One pass that prefers the rules whose outbound is not "local".
    void DispatchNoLocal(const std::shared_ptr<RoutingContext>& routing,
                         const std::shared_ptr<OutboundContext>& outbound);

    // Routes one DNS request of a game by its host (or, when empty, the
    // query name in packet). Creates endpoint when null; answers its divert tag.
    static std::string DispatchDnsRequest(Dispatcher* dispatcher, const std::string& host,
                                          const hxproxy::BufferPtr& packet, uint32_t gameId,
                                          std::shared_ptr<hxproxy::EndPointAdapter>& endpoint);

    void ActivateDeepCheck(const std::string& activation);
    void AddServerIps(const std::vector<std::string>& ips);
    void setIpv6TagChecker(std::function<bool(const std::string&)> checker);

    bool isNodeExclusive() const { return m_nodeExclusive; }
    std::string getArea() const { return m_area; }

private:
    std::string m_activation;
    std::vector<std::string> m_serverIps;
    std::mutex m_mutex;
    bool m_nodeExclusive = false;
    std::string m_area;
    std::function<bool(const std::string&)> m_ipv6TagChecker;
};

}  // namespace dispatcher
