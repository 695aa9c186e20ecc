// The per-game divert decision engine: owns the game's lookup tables and
// answers a divert tag for every new flow.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace hxproxy {

class AccNodeE;
class DnsManager;
class DomainsHttpIntercept;
class DomainsModifyBase;
class EndPointAdapter;
class QuintupleRouteManager;
class RouteManager;

class PacketFilter {
public:
    // Domain (or "*." suffix key) -> (IPv4 text, IPv6 text); either may be empty.
    using AnswerReplacements = std::map<std::string, std::pair<std::string, std::string>>;
    using DomainsModifyFactory = std::function<std::shared_ptr<DomainsModifyBase>(uint32_t gameId)>;

    explicit PacketFilter(uint32_t gameId);
    ~PacketFilter();
    PacketFilter(const PacketFilter&) = delete;
    PacketFilter& operator=(const PacketFilter&) = delete;

    // Replaces the five-tuple table; the record's exclusive flag decides which
    // rules apply. The record also answers IPv6 tags when the registry has none.
    void createQuintupleRouteManager(const std::shared_ptr<AccNodeE>& accNode);

    // The divert tag of a new flow; never throws. Sets dst's end-point type to
    // the answer and, for address answers, the host name DNS answers taught.
    std::string lookUpRoute(const std::shared_ptr<EndPointAdapter>& src,
                            const std::shared_ptr<EndPointAdapter>& dst);

    // root: the game's configuration object (the one holding "divert");
    // hasDispatcher: the game's rules are decided by its dispatcher, so none
    // of the tables here are read; httpFilterRunning: the HTTP-filter service
    // runs, so the game's HTTP-intercept set is loaded.
    void parseConfig(const rapidjson::Value& root, bool hasDispatcher, bool httpFilterRunning);
    // Takes the main node's area and routes every relay-server address
    // "local"; returns those addresses.
    std::set<std::string> parseServerIps(const std::shared_ptr<AccNodeE>& accNode);

    // Classifies one DNS message (no IP or UDP header) and learns from
    // answers; the bytes may be rewritten in place by answer replacements.
    // Sets the endpoint's type, domain and, for answers, its address to the
    // last address learned.
    std::string filterDnsPacket(uint8_t* bytes, uint32_t length,
                                const std::shared_ptr<EndPointAdapter>& endpoint);

    // A runtime operations document: its "divert" operations are applied in
    // order, malformed ones skipped, with no rollback.
    void processOperations(const std::string& text);
    // The operations' parameters ("value" objects).
    void processDivertOption(const rapidjson::Value& value, bool add);
    void processIpOption(const rapidjson::Value& value);
    void changeDomain(const rapidjson::Value& value, bool isRequest);
    void changeHosts(const rapidjson::Value& value);

    std::string matchDnsDomain(const std::string& domain, bool isRequest, bool& usedDefault);
    // Both stop at the first entry the table refuses.
    void setIpVector(const std::string& tag, const std::set<std::string>& addresses);
    void setDnsVector(const std::string& tag, const std::set<std::string>& domains, bool isRequest);

    void startDivertRpc(const std::string& address, uint16_t port);
    void stopDivertRpc();
    void consolidateSplitTable();

    // Empty while no host-override object exists.
    std::string getHostLocalIp(const std::string& localIp);
    std::string getHostTunnelIp(const std::string& tunnelIp);
    // addresses: IPv4 in network order. Nothing happens without an
    // HTTP-intercept set.
    void addHttpInterceptIps(const std::string& domain, const std::vector<uint32_t>& addresses,
                             const std::string& tag);

    void parseAnswerReplacements(const rapidjson::Value& root);
    // Each creates its object once per filter (again after `clear`).
    void initDomainsModify(const rapidjson::Value& root);
    void initHttpIntercept();

    // Drops the game's divert state; the server area, the answer
    // replacements and the five-tuple table object stay. Never throws.
    void clear() noexcept;

    uint32_t getGameId() const { return m_gameId; }
    std::string getServerArea() const { return m_serverArea; }
    std::shared_ptr<RouteManager> getRouteManager() const { return m_routeManager; }
    std::shared_ptr<DnsManager> getDnsManager() const { return m_dnsManager; }
    std::shared_ptr<QuintupleRouteManager> getQuintupleRouteManager() const {
        return m_quintupleRouteManager;
    }
    std::shared_ptr<DomainsModifyBase> getDomainsModify();
    std::shared_ptr<DomainsHttpIntercept> getDomainsHttpIntercept();
    AnswerReplacements getAnswerReplacements();

    // How host-override objects are made; empty restores the real one. Tests
    // and fuzzers install objects whose resolver never leaves the process.
    static void setDomainsModifyFactory(DomainsModifyFactory factory);

private:
    // Divert configuration.
    void parseTuple(const rapidjson::Value& root);
    void parseRoute(const rapidjson::Value& root);
    void addTuple(const rapidjson::Value& tuple, bool oldForm);
    void addGatewayRoute();
    void parseClientDivert(const rapidjson::Value& root);
    void setPath(const rapidjson::Value& root);
    std::string getRouteDefaultAction(const rapidjson::Value& root);
    std::string getDnsDefaultAction(const rapidjson::Value& root);
    // DNS rules, new form ("dns"/"routing") and old form ("domain_name"/"route").
    void parseDns(const rapidjson::Value& root);
    void parseDefaultOutTag(const rapidjson::Value& root);
    void parseDomainName(const rapidjson::Value& root);
    void parseDefaultAction(const rapidjson::Value& root);
    void applyDefaults(const std::string& dnsDefault, const std::string& routeDefault);

    std::string resolveIpv6Tag(const std::string& tag);
    // An empty text rewrites nothing; any other must be an address, or every
    // answer for the name would fail when it is rewritten. Logs a refusal.
    static bool validReplacement(const std::string& domain, const std::string& ipv4, const std::string& ipv6);
    // Rewrites the answers of a response for `name` when a replacement
    // applies (exact key first, then the first covering "*." key); returns
    // false when none does. Takes the replacement lock shared.
    bool replaceAnswers(const std::string& name, uint8_t* bytes, uint32_t length,
                        std::vector<std::string>& answers);

    std::shared_ptr<RouteManager> m_routeManager;
    std::shared_ptr<DnsManager> m_dnsManager;
    std::shared_ptr<QuintupleRouteManager> m_quintupleRouteManager;
    // Read by DNS answers on several loops while runtime operations change it.
    std::shared_mutex m_answerMutex;
    AnswerReplacements m_answerReplacements;
    // The two optional objects are created and released while other loops
    // ask them; the pointers are swapped under this lock, never used under it.
    std::mutex m_objectsMutex;
    std::shared_ptr<DomainsModifyBase> m_domainsModify;
    std::shared_ptr<DomainsHttpIntercept> m_domainsHttpIntercept;
    uint32_t m_gameId = 0;
    std::string m_serverArea;
    std::shared_ptr<AccNodeE> m_accNode;
};

}  // namespace hxproxy
