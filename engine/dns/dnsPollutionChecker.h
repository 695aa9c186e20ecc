// Watches DNS requests for the game's listed names: requests left without an
// answer and failed visits count towards the anti-pollution switch, which
// then carries those names' DNS over TLS; failures are reported at stop.
// One per process; everything runs on the engine's loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "engine/log/singleton.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace hxproxy {

class AsioTimer;
class DnsPollutionConfigMgr;
class EndPointAdapter;

class DnsPollutionChecker : public Singleton<DnsPollutionChecker> {
public:
    // Failure kinds of triggerAntiDnsPollution.
    static constexpr int kNoAnswer = 1;
    static constexpr int kVisitFailed = 2;
    static constexpr size_t kMaxPendingRequests = 1000;
    // A request is answered when an answer is learned within this window.
    static constexpr uint64_t kAnswerWindowMs = 3000;

    struct Report {
        std::string type;
        std::string domain;
        std::string divert;
        std::string remoteIp;
        std::string nodeIp;
        std::string switchText;
        int32_t sessionRecvBytes = 0;
        bool dnsNodeConnected = false;
        int32_t count = 1;
    };
    using Clock = std::function<uint64_t()>;

    virtual ~DnsPollutionChecker() = default;

    // Acts on the first call only until deInitial.
    void initial(boost::shared_ptr<boost::asio::io_context> io,
                 std::shared_ptr<DnsPollutionConfigMgr> config);
    // Drops pending watches without counting them, the settings, the counts
    // and the switch: a game without settings of its own runs without any.
    void deInitial();

    bool isEnabled() const;
    // Whether a DNS flow for `domain` must go over TLS once enabled.
    bool isCheckDomain(const std::string& domain) const;
    bool triggerAntiDnsPollution(int kind);
    // Watches one outgoing request for a listed name; reported and counted
    // when no answer for the name is learned within three seconds.
    // `isRemoteConnected` says whether the flow's way out towards a divert tag
    // is up when the report is written; without one the node counts as connected.
    using RemoteConnected = std::function<bool(const std::string& tag)>;
    void recordDnsRequest(const std::string& domain, const std::shared_ptr<EndPointAdapter>& endpoint,
                          RemoteConnected isRemoteConnected);
    void reportEndpointEvent(const std::string& type, const std::string& domain,
                             const std::shared_ptr<EndPointAdapter>& endpoint, int32_t bytes);
    bool isCheckDnsRequest(const std::shared_ptr<EndPointAdapter>& endpoint) const;
    bool isTargetTlsFlow(const std::shared_ptr<EndPointAdapter>& endpoint,
                         const std::string& serverName) const;
    // The reports as a compact JSON array, once: they are cleared. Empty
    // without reports.
    std::string GenerateReportJson();

    size_t pendingCount() const { return m_pending.size(); }
    const std::vector<Report>& reports() const { return m_reports; }
    // Tests: the request time's clock (steady milliseconds by default).
    void setClock(Clock clock);

private:
    void onWaitDone(const boost::system::error_code& error, const std::string& domain,
                    const std::shared_ptr<EndPointAdapter>& endpoint, uint64_t requestTime,
                    const RemoteConnected& isRemoteConnected);
    void reportInternal(const std::string& type, const std::string& domain, const std::string& divert,
                        const std::string& remote, const std::string& node, int32_t bytes, bool connected);
    static std::string nodeAddressForTag(const std::string& tag, uint32_t gameId);
    static std::string requestKey(const std::string& domain, const EndPointAdapter* endpoint, uint64_t time);

    std::atomic<bool> m_switch{false};
    std::atomic<bool> m_initialized{false};
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::unordered_map<std::string, std::shared_ptr<AsioTimer>> m_pending;
    std::shared_ptr<DnsPollutionConfigMgr> m_config;
    std::atomic<int32_t> m_visitFailedCount{0};
    std::atomic<int32_t> m_noRespondCount{0};
    std::vector<Report> m_reports;
    Clock m_clock;
};

}  // namespace hxproxy
