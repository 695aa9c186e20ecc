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

class OutboundManager;
class RoutingRouter;

class DefaultDispatcher : public Dispatcher {
public:
    // Where the helper keeps its state; the default of the data directory.
    static constexpr const char* kDefaultDataDirectory = "/var/lib/hxaccel";

    // divert: the game's "divert" object. Never fails; a missing part of the
    // rule document is logged and leaves the dispatcher without it. A
    // domain-list file is deleted once read whole, when it lies in the data
    // directory.
    DefaultDispatcher(const rapidjson::Value& divert, const std::string& mmdbPath,
                      const std::string& geositePath, bool nodeExclusive, const std::string& area);
    ~DefaultDispatcher() override;
    DefaultDispatcher(const DefaultDispatcher&) = delete;
    DefaultDispatcher& operator=(const DefaultDispatcher&) = delete;

    // The deep-check pass, then the normal pass; then the divert tag is
    // adjusted for relay servers, lines that are down, the node's area and
    // IPv6. Safe from several threads at once.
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

    // Kept until the next flow that reaches a deep-check rule hands it to that
    // rule's dispatcher; a later text replaces one not handed on yet.
    void ActivateDeepCheck(const std::string& activation);
    // Relay server addresses: flows to them always go out locally. A text
    // that is not a dotted IPv4 address is logged and skipped.
    void AddServerIps(const std::vector<std::string>& ips);
    void setIpv6TagChecker(std::function<bool(const std::string&)> checker);

    // "local", "tunnel", "block" and "deepCheck" under the default kind.
    static void registerCreators();

    // The only directory domain-list files may be deleted from (process-wide;
    // the helper's start sets it).
    static void setDataDirectory(const std::string& directory);
    static std::string dataDirectory();

    bool isNodeExclusive() const { return m_nodeExclusive; }
    std::string getArea() const { return m_area; }
    bool isConfigured() const { return m_router != nullptr; }
    std::string pendingActivation() const;

private:
    void loadMmdb(const std::string& path);
    void loadGeoSite(const std::string& path);
    void configure(const rapidjson::Value& divert);
    void runDeepCheckActivation(const std::shared_ptr<OutboundContext>& outbound);
    void afterDispatch(const RoutingContext& routing, const std::shared_ptr<OutboundContext>& outbound);
    void ipv6Divert(const RoutingContext& routing, hxproxy::EndPointAdapter& endpoint);

    // Written only while constructing, then read from any thread.
    std::shared_ptr<RoutingRouter> m_router;
    std::shared_ptr<OutboundManager> m_manager;
    std::string m_activation;
    std::vector<std::string> m_serverIps;
    // Guards m_activation and m_serverIps; nothing else is called under it.
    mutable std::mutex m_mutex;
    bool m_nodeExclusive = false;
    std::string m_area;
    std::function<bool(const std::string&)> m_ipv6TagChecker;
};

}  // namespace dispatcher
