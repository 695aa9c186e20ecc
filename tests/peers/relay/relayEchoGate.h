// Echo requests of the engine's ICMP flows that the relay holds back on
// command, by destination address: the next few to one address, or every
// one to it for a while. What it holds back is lost, as on a path that
// drops it; the flow goes on.
#pragma once

#include <map>
#include <set>
#include <string>

namespace hxrelay {

class RelayEchoGate {
public:
    // The next `count` echo requests to `address` are dropped.
    void dropNext(const std::string& address, int count) { m_dropNext[address] += count; }
    // Every echo request to `address` is dropped while `on`.
    void silence(const std::string& address, bool on) {
        if (on)
            m_silenced.insert(address);
        else
            m_silenced.erase(address);
    }
    // Whether an echo request to `address` goes on; the reason when not.
    const char* hold(const std::string& address) {
        if (m_silenced.count(address)) return "silenced";
        auto it = m_dropNext.find(address);
        if (it == m_dropNext.end()) return nullptr;
        if (--it->second == 0) m_dropNext.erase(it);
        return "dropped";
    }

private:
    std::map<std::string, int> m_dropNext;
    std::set<std::string> m_silenced;
};

}  // namespace hxrelay
