// What DNS answers taught the engine: the name an address belongs to and when
// each name was answered. One table per process, shared by every game.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/log/singleton.h"

namespace hxproxy {

class DnsResIpToDomain : public Singleton<DnsResIpToDomain> {
public:
    // Bounds: the answers come from the network, so neither map may grow
    // without limit. The oldest entries go first.
    static constexpr size_t kMaxAddresses = 65536;
    static constexpr size_t kMaxNames = 65536;
    static constexpr size_t kMaxTicksPerName = 64;

    using Clock = std::function<uint64_t()>;

    DnsResIpToDomain();

    void update(const std::string& address, const std::string& name);
    std::string getDomain(const std::string& address);
    std::vector<uint64_t> getRespondTicks(const std::string& name);
    void clear();

    void setClock(Clock clock);  // tests

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, std::string> m_ipToDomain;
    std::unordered_map<std::string, std::vector<uint64_t>> m_domainTicks;
    std::deque<std::string> m_addressOrder;
    std::deque<std::string> m_nameOrder;
    Clock m_clock;
};

}  // namespace hxproxy
