// The Riot game detection on the engine's loop: the area-switch round starts
// the Riot detectors directly and through the tunnel; when the LOL probes
// are all sent, or the Valorant wait ends, one detector's uploader is kept
// for the game-delay stream and the detectors stop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "engine/common/asioTimer.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/delay/riotGameDetector.h"
#include "engine/delay/riotGameDirectDetector.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/delay/delayDetectionConf.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/ping/probeClock.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

// Route tag for results and uploaders on the path outside the tunnel; it is also the endpoint type
// that marks a game flow as direct.
const char* const kLocal = "local";

}  // namespace

// The uploader is chosen before the stops, because each stop resets the detector whose uploader
// the choice reads.
void DelayDetectionManager::runFinishRiotGameDetection(DelayDetectionManager& self) {
    self.chooseRiotDelayUploader();
    self.stopPingRiotGameFromDirect();
    self.stopPingRiotGameFromTunnel();
    self.stopPingRiotGameFromBypass();
}

void DelayDetectionManager::startRiotGameDetectors(const std::string& area) {
    // The detection may have ended, or moved on, since this round was posted.
    if (!isRiotGameDetectionStarted() || getRiotDetectionArea() != area || !m_riotEndpoint) return;
    // Direct and tunnel always start; bypass starts only while a bypass is active.
    startPingRiotGameFromDirect();
    startPingRiotGameFromTunnel();
    if (isBypassActive()) startPingRiotGameFromBypass();
    // The end timer runs only when a timeout is configured; otherwise the round ends only through
    // completions.
    if (m_riotTimeout != 0) startRiotGameDetectionTimer();
}

// LOL uploaders stay silent until the choice enables one; Valorant's
// uploads from the path the game flow takes.
std::shared_ptr<PingTrafficDelayUploader> DelayDetectionManager::createRiotDelayUploader(bool direct) {
    // Without a game server, no path gets an uploader.
    if (!m_riotGameServer) return nullptr;
    const char* path = direct ? "direct" : "tunnel";
    // With a probe count, uploaders are made for both paths but disabled; chooseRiotDelayUploader
    // later enables at most one of them.
    if (m_riotProbeCount != 0) {
        auto uploader = createDelayUploader(*m_riotGameServer, PingTrafficDelayUploader::kPrecision);
        if (!uploader) return nullptr;
        uploader->setUploadEnabled(false);
        HXLOG_DEBUG("lol game %s detection set delay uploader, tunnel area:%s", path, m_riotArea.c_str());
        return uploader;
    }
    const std::string divert = m_riotGameServer->getEndPointType();
    // Without a probe count, only the path that matches the endpoint type gets an uploader: a
    // local type yields the direct uploader and nullptr for the tunnel, and any other type yields
    // the reverse.
    if ((divert == kLocal) != direct) return nullptr;
    auto uploader = createDelayUploader(*m_riotGameServer, PingTrafficDelayUploader::kPrecision);
    if (uploader) {
        HXLOG_DEBUG("valorant game %s detection set delay uploader, divertType=%s, tunnel area:%s", path,
                    divert.c_str(), m_riotArea.c_str());
    }
    return uploader;
}

void DelayDetectionManager::startPingRiotGameFromDirect() {
    auto settings = conf();
    if (!settings || !m_ioContext) return;
    // A replaced detector would go on probing: Valorant's never ends by itself.
    stopPingRiotGameFromDirect();
    auto detector = std::make_shared<RiotGameDirectDetector>(m_ioContext, m_riotArea, m_riotEndpoint, m_riotProbe,
                                                             settings->getInterval(), m_riotProbeCount);
    detector->setIndex(m_roundIndex);
    // Only probe-count runs register a completion callback and count toward m_activeRiotDetectors.
    if (m_riotProbeCount != 0) {
        const uint64_t generation = m_generation.load();
        // Only the detector in place counts: a replaced one's late
        // completion must not end its successor's run.
        const RiotGameDirectDetector* self = detector.get();
        detector->setDelayCallback([this, generation, self](uint32_t, uint32_t delay) {
            if (current(generation) && m_riotDirectDetector.get() == self)
                onRiotDetectorComplete("direct", kLocal, delay);
        });
        ++m_activeRiotDetectors;
    }
    detector->setDelayUploader(createRiotDelayUploader(true));
    HXLOG_DEBUG("start from direct detection Roit game: active=%d", static_cast<int>(m_activeRiotDetectors));
    // The detector is stored before start, so the identity check in the callback already finds it
    // in place.
    m_riotDirectDetector = detector;
    detector->start();
}

void DelayDetectionManager::startPingRiotGameFromTunnel() {
    auto settings = conf();
    if (!settings || !m_ioContext) return;
    stopPingRiotGameFromTunnel();
    auto detector = newRiotGameDetector(settings->getInterval());
    const bool lol = m_riotProbeCount != 0;
    if (lol) {
        const uint64_t generation = m_generation.load();
        // The area is copied, so the completion reports this round's area even if m_riotArea
        // changes before it fires.
        const std::string area = m_riotArea;
        const RiotGameDetector* self = detector.get();
        detector->setDelayCallback([this, generation, area, self](uint32_t, uint32_t delay) {
            if (current(generation) && m_riotTunnelDetector.get() == self)
                onRiotDetectorComplete("tunnel", area, delay);
        });
    }
    detector->setDelayUploader(createRiotDelayUploader(false));
    detector->setFrom(m_isMultiLink ? "multi" : "no-multi");
    EndPointAdapter source(boost::asio::ip::address_v4::any(), 0, m_riotEndpoint->getProtocol(), m_riotArea,
                           false, false);
    source.setGameId(m_gameId);
    std::shared_ptr<MultiLinkVO> link;
    auto output = relayTransport(RelayFlow::tunnelRiot, *m_riotEndpoint, source, link, true);
    // Without a relay output, the old detector is already stopped and the new one is dropped
    // uncounted, so the tunnel path simply has no detector this round.
    if (!output) return;
    auto session = pairRiotFlow(RelayFlow::tunnelRiot, detector, output);
    // Counted only once it runs: a detector that never completes would
    // hold the choice back for good.
    if (lol) ++m_activeRiotDetectors;
    HXLOG_DEBUG("start from tunnel detection Roit game: active=%d", static_cast<int>(m_activeRiotDetectors));
    // Detector and session are stored before the first send, so a completion from this detector
    // passes the identity check.
    m_riotTunnelDetector = detector;
    m_riotTunnelSession = session;
    detector->uploadUdpMessage({}, m_riotEndpoint);
}

std::shared_ptr<RiotGameDetector> DelayDetectionManager::newRiotGameDetector(uint32_t interval) {
    auto detector = std::make_shared<RiotGameDetector>(m_ioContext, m_riotArea, m_riotEndpoint, m_riotProbe,
                                                       interval, m_riotProbeCount);
    detector->setIndex(m_roundIndex);
    return detector;
}

void DelayDetectionManager::onRiotDetectorComplete(const char* path, const std::string& route, uint32_t delay) {
    HXLOG_DEBUG("Riot game %s detection complete callback, active=%d", path,
                static_cast<int>(m_activeRiotDetectors));
    // The callback and area are copied under m_mutex and called after the lock is released, so the
    // callback does not run while the mutex is held.
    DelayCallback callback;
    std::string area;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        callback = m_riotDelayCallback;
        area = m_riotArea;
    }
    // The detectors report "no answer" as the unsigned form of -1.
    if (callback) callback(route, area, static_cast<int>(delay));
    countRiotDetectorDone();
}

void DelayDetectionManager::countRiotDetectorDone() {
    // A completion that arrives after the count has reached zero is ignored instead of wrapping
    // around; with two active detectors, the second completion triggers the finish once.
    if (m_activeRiotDetectors == 0) return;
    if (--m_activeRiotDetectors == 0) finishRiotGameDetection();
}

void DelayDetectionManager::startRiotGameDetectionTimer() {
    if (m_riotTimeout == 0 || !m_ioContext) return;
    // A wait of its own: one that expired before it was cancelled or
    // replaced still completes without error, and must not end this one.
    if (m_riotTimer) m_riotTimer->cancel();
    auto timer = std::make_shared<AsioTimer>(*m_ioContext);
    m_riotTimer = timer;
    HXLOG_DEBUG("start Riot game detection timer, timeout=%d", static_cast<int>(m_riotTimeout));
    const uint64_t generation = m_generation.load();
    // The handler compares this pointer with m_riotTimer. A successful expiry of a replaced timer
    // is ignored, while any error goes to onRiotGameDetectionTimer, which only logs it.
    const AsioTimer* armed = timer.get();
    timer->async_wait(proxyPing::ticksOfMs(m_riotTimeout),
                      [this, generation, armed](const boost::system::error_code& error) {
                          if (!current(generation)) return;
                          if (!error && m_riotTimer.get() != armed) return;
                          onRiotGameDetectionTimer(error);
                      });
}

void DelayDetectionManager::onRiotGameDetectionTimer(const boost::system::error_code& error) {
    if (error) {
        HXLOG_ERROR("Riot game detection timer error, %s", error.message().c_str());
        return;
    }
    HXLOG_DEBUG("handle Riot game detection timer");
    // Expiry ends the round no matter how many detectors are still counted as active.
    finishRiotGameDetection();
}

void DelayDetectionManager::chooseRiotDelayUploader() {
    // Without a tunnel detector, nothing is chosen and any current uploader is left running.
    if (!m_riotTunnelDetector) return;
    // The previous uploader is stopped before it is replaced, so it stops reporting.
    if (m_delayUploader) m_delayUploader->stop();
    m_delayUploader.reset();
    auto tunnel = m_riotTunnelDetector->getDelayUploader();
    auto direct = m_riotDirectDetector ? m_riotDirectDetector->getDelayUploader() : nullptr;
    std::shared_ptr<PingTrafficDelayUploader> chosen;
    if (m_riotProbeCount != 0) {
        if (tunnel && direct) {
            const uint32_t t = tunnel->getAverageDelay();
            const uint32_t d = direct->getAverageDelay();
            // The comparison of the two average delays is left to preferRiotTunnel; the uploader
            // not chosen is never enabled and stays silent.
            if (preferRiotTunnel(t, d)) {
                chosen = tunnel;
                HXLOG_DEBUG("lol game detection use tunnel delay uploader, tunnel delay:%d, direct delay:%d",
                            static_cast<int>(t), static_cast<int>(d));
            } else {
                chosen = direct;
                // A chosen direct uploader is tagged local, so its reports name the route outside
                // the tunnel.
                chosen->setRouteTag(kLocal);
                HXLOG_DEBUG("lol game detection use direct delay uploader, tunnel delay:%d, direct delay:%d",
                            static_cast<int>(t), static_cast<int>(d));
            }
        } else if (tunnel) {
            chosen = tunnel;
            HXLOG_DEBUG("lol game detection only get tunnel delay uploader");
        } else if (direct) {
            chosen = direct;
            chosen->setRouteTag(kLocal);
            HXLOG_DEBUG("lol game detection only get direct delay uploader");
        }
        if (chosen) chosen->setUploadEnabled(true);
    } else {
        // Without a probe count, the uploaders were not disabled at creation; direct is preferred
        // when both exist.
        chosen = direct ? direct : tunnel;
    }
    m_delayUploader = chosen;
    auto settings = conf();
    // The chosen uploader's timer starts with the configured interval; a missing io_context or
    // missing settings leaves it chosen but not started.
    if (m_ioContext && settings && chosen) chosen->startTimer(*m_ioContext, settings->getInterval());
}

void DelayDetectionManager::stopPingRiotGameFromDirect() {
    if (!m_riotDirectDetector) return;
    // The result is kept before stopping, so the final document includes this detector; an empty
    // text is not stored.
    DelayDetectionResult::keep(m_results.directRiot, m_riotDirectDetector->getResult());
    m_riotDirectDetector->stop();
    m_riotDirectDetector.reset();
}

void DelayDetectionManager::stopPingRiotGameFromTunnel() {
    if (m_riotTunnelDetector) {
        DelayDetectionResult::keep(m_results.tunnelRiot, m_riotTunnelDetector->getResult());
        m_riotTunnelDetector->shutdown();
        m_riotTunnelDetector.reset();
    }
    if (m_riotTunnelSession) {
        m_riotTunnelSession->close();
        m_riotTunnelSession.reset();
    }
}

}  // namespace hxproxy
