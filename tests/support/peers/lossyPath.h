// A lossy path between two test namespaces: a router namespace in between
// whose policy rules send every packet from either side through the seeded
// lossy forwarder's TUN device. Rules name a destination prefix, or "@relay"
// / "@client" for the subnet on that side, or "@relay.N" for one host of the
// relay's subnet.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/peers/childProcess.h"

namespace hxtest {

class LossyPath {
public:
    LossyPath(const NetNamespace& client, const NetNamespace& relay, const std::vector<std::string>& rules);
    ~LossyPath();

    const std::string& clientAddress() const { return m_clientAddress; }  // inside the client namespace
    const std::string& relayAddress() const { return m_relayAddress; }    // inside the relay namespace
    const NetNamespace& router() const { return *m_router; }

    // The forwarder's counters, freshly written ({"rules":[...],"unmatched":n}).
    nlohmann::json counters();
    // Ends the forwarder; its exit status (0 when it ended cleanly).
    int stop();

private:
    std::unique_ptr<NetNamespace> m_router;
    std::unique_ptr<ChildProcess> m_forwarder;
    std::string m_output;
    std::string m_clientAddress, m_relayAddress;
};

std::unique_ptr<LossyPath> lossyPath(const NetNamespace& client, const NetNamespace& relay,
                                     const std::vector<std::string>& rules);

}  // namespace hxtest
