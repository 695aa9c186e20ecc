// Takes a TCP flow whose host the local CDN optimiser serves away from its
// route and points it at the optimiser, on 127.0.0.12. Reads the optimiser's
// settings, shared with the client configuration, at every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace hxproxy {

class CdnOptimizerDiverterCfgMgr;
class EndPointAdapter;

class CdnOptimizerDiverter {
public:
    explicit CdnOptimizerDiverter(std::shared_ptr<CdnOptimizerDiverterCfgMgr> settings);

    // The settings are verified, the host is one of the optimiser's (a name
    // equal ignoring case, else a pattern found anywhere in it), its process
    // runs and the game's cn2 download line is up.
    bool isAvailable(uint32_t gameId, const std::string& host) const;
    // Rewrites `destination` to the optimiser's plain or TLS port ("local",
    // CDN-optimiser flag) and gives its former address, port and tag in `origin`.
    void divert(const std::string& appProtocol, const std::shared_ptr<EndPointAdapter>& destination,
                std::shared_ptr<EndPointAdapter>& origin) const;

private:
    bool servesHost(const std::string& host) const;

    std::shared_ptr<CdnOptimizerDiverterCfgMgr> m_settings;
};

}  // namespace hxproxy
