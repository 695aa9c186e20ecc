// The protocol ruler named "delayCamouflage": the delay after which an ICMP
// echo to a camouflaged address is answered locally, so that a ping shows a
// chosen latency. Rules give a fixed or random delay to IPv4 subnets, single
// addresses and domain names; DNS answers for camouflaged domains add their
// addresses as host rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/protocol/delayPair.h"
#include "engine/protocol/protocolRuler.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;

class DelayCamouflageRuler : public ProtocolRuler {
public:
    // Looked-up addresses remembered at most; the table starts over when full.
    static constexpr size_t kMaxAddressDelays = 65536;

    // The reply timer exists only when the client runs in mode 2 (the VPN
    // path answers whole echo packets itself).
    explicit DelayCamouflageRuler(boost::shared_ptr<boost::asio::io_context> io);
    ~DelayCamouflageRuler() override;

    std::string getName() override { return "delayCamouflage"; }
    bool getFlag() override { return true; }
    void initial(const rapidjson::Value& rulers) override;
    // An IPv4 echo request to a camouflaged address is rewritten in place
    // into its reply; true means the packet was consumed.
    bool matchBuffer(const BufferPtr& packet) override;
    bool match(const BufferPtr&, uint32_t) override { return false; }
    bool matchAddress(uint32_t address, uint32_t& delay) override;
    bool continueAfterMatch() override { return false; }
    void setCallback(PacketCallback callback) override;

    // The pair of the domain or of its nearest configured parent; (0, 0)
    // when none is configured.
    DelayPair getDomainDelay(const std::string& domain);
    // A host rule for an address of a DNS answer; an address already looked
    // up keeps the delay it got then.
    void addIpDelay(const std::string& address, DelayPair delay);
    // Switched at run time from the engine loop, read from other loops.
    void setIsOpen(bool open) { m_isOpen.store(open); }

    // An IPv4 rule text as (address, mask) in host order: "a.b.c.d",
    // "a.b.c.d/len" or "a.b.c.d:m.m.m.m". Throws std::invalid_argument for
    // a text that holds no IPv4 address.
    static std::pair<uint32_t, uint32_t> parseRule(const std::string& text);

private:
    struct SubnetRule {
        uint32_t address = 0;
        uint32_t mask = 0;
        DelayPair delay;
    };
    // Keyed by address AND mask, largest first: two rules with the same
    // masked address are one rule.
    using SubnetRules = std::map<uint32_t, SubnetRule, std::greater<>>;

    void addRules(DelayPair delay, const std::set<std::string>& texts, bool domains);
    // Under m_mutex: the address's pair from the cache or the rules.
    bool findDelay(uint32_t address, DelayPair& delay);
    void remember(uint32_t address, DelayPair delay);
    void answerEcho(const BufferPtr& packet, size_t headerLength, uint32_t delay);

    // The tables are read and filled from the engine loop and, in mode 2,
    // from the VPN loop.
    std::mutex m_mutex;
    SubnetRules m_subnetRules;
    std::map<uint32_t, DelayPair> m_addressDelays;
    std::map<std::string, DelayPair> m_domainDelays;
    std::atomic<bool> m_isOpen{true};
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<AsioTimer> m_replyTimer;
    std::atomic<bool> m_replyWaiting{false};
    PacketCallback m_packetCallback;
};

}  // namespace hxproxy
