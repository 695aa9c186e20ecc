/*
 * Decides whether a TCP flow can go to the local CDN optimiser and, if it can, rewrites the flow's
 * destination in place to the optimiser's loopback address and port. isAvailable holds every
 * check. divert repeats none of them and only tests for a null destination or null settings.
 * Before rewriting, divert keeps the former destination in origin, so the caller still knows where
 * the flow was headed.
 */
#include "engine/divert/cdnOptimizerDiverter.h"

#include <strings.h>

#include <regex>

#include "engine/common/cdnOptimizerCfgMgr.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/divert/diverterOrigin.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// Not 127.0.0.1: the optimiser has its own loopback address.
constexpr char kOptimizerAddress[] = "127.0.0.12";

}  // namespace

CdnOptimizerDiverter::CdnOptimizerDiverter(std::shared_ptr<CdnOptimizerDiverterCfgMgr> settings)
    : m_settings(std::move(settings)) {}

bool CdnOptimizerDiverter::servesHost(const std::string& host) const {
    for (const auto& name : m_settings->m_hosts) {
        // Comparing sizes first skips strcasecmp for names that cannot match. Case is ignored, so
        // "CDN.Example.com" equals "cdn.example.com".
        if (name.size() == host.size() && strcasecmp(name.c_str(), host.c_str()) == 0) return true;
    }
    for (const auto& pattern : m_settings->m_hostPatterns) {
        // regex_search rather than regex_match: a pattern counts when it matches any part of the
        // host, not only the whole of it.
        if (std::regex_search(host, pattern)) return true;
    }
    return false;
}

bool CdnOptimizerDiverter::isAvailable(uint32_t gameId, const std::string& host) const {
    if (!m_settings || !m_settings->m_verified) return false;
    if (!servesHost(host)) return false;
    // Runs after the host test, so the process check and its error log happen only for hosts the
    // optimiser serves.
    if (!isProcessRunning(m_settings->m_cdnProxyName)) {
        HXLOG_ERROR("cdn optimizer process is not running %s", m_settings->m_cdnProxyName.c_str());
        return false;
    }
    const ClientConfig& game = ClientConfigure::instance()->getClientConfig(gameId);
    // The line must be both up and connected. Either flag false keeps the flow on its own route.
    if (game.m_cn2DownloadUp && game.m_cn2DownloadConnected) return true;
    HXLOG_WARN("cdn optimizer cn2 download is down");
    return false;
}

void CdnOptimizerDiverter::divert(const std::string& appProtocol,
                                  const std::shared_ptr<EndPointAdapter>& destination,
                                  std::shared_ptr<EndPointAdapter>& origin) const {
    if (!destination || !m_settings) return;
    // Any other protocol text, including an empty one, gets the plain port.
    const uint16_t port = appProtocol == "tls" ? m_settings->m_tlsPort : m_settings->m_plainPort;
    HXLOG_DEBUG("divert To Cdn Optimimizer:%s to %d ", destination->toString().c_str(), port);
    // Taken before setAddress, since after the rewrite the destination no longer holds its former
    // address.
    origin = diverterOrigin(*destination);
    destination->setAddress(kOptimizerAddress);
    destination->setPort(port);
    destination->m_cdnOptimizer = true;
    destination->setEndPointType("local");
}

}  // namespace hxproxy
