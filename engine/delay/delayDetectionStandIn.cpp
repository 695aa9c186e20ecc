// Relay probes opened while their own session was out of service (an area's
// session of a multi-area game away at the probe's start): another session
// stands in, and the control-session manager ends that flow at the session's
// return to service, whichever way it comes back. The probe then moves onto
// a flow of its own session, keeping its figures, instead of falling silent
// until some later sign-in. On the loop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/control/controlBase.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/loginGeneration.h"
#include "engine/session/session.h"

namespace hxproxy {

void DelayDetectionManager::followStandIn(const std::shared_ptr<ControlBase>& intended,
                                          const std::shared_ptr<Session>& flow) {
    if (!intended || !flow || !m_ioContext) return;
    const std::shared_ptr<LoginGeneration> logins = intended->loginGeneration();
    if (!logins) return;
    const uint64_t generation = m_generation.load();
    IoPtr io = m_ioContext;
    std::weak_ptr<Session> weak = flow;
    // Told after the manager ended the flow; the move waits for the loop, as
    // the session telling it is in the middle of its return.
    logins->watchUntilBack(std::weak_ptr<const void>(flow), [this, io, generation, weak] {
        boost::asio::post(*io, [this, generation, weak] {
            if (current(generation)) moveStandInProbe(weak.lock());
        });
    });
}

void DelayDetectionManager::moveStandInProbe(const std::shared_ptr<Session>& flow) {
    assertOnLoop();
    // A flow replaced meanwhile (a move, a new round) is no probe's any more.
    if (!flow || !m_detectionStarted) return;
    const auto holds = [&flow](const RelayPathDetectors& path) {
        return path.detectionPointSession == flow || path.exitSession == flow || path.gameSession == flow;
    };
    if (holds(m_tunnel)) {
        HXLOG_INFO("a tunnel probe leaves its stand-in for its own session, game id:%d", m_gameId.load());
        moveRelayProbes(m_tunnel, m_controlSessionManager, RelayFlow::tunnelGame, flow.get());
    } else if (isBypassActive() && holds(m_bypass)) {
        HXLOG_INFO("a bypass probe leaves its stand-in for its own session, game id:%d", m_gameId.load());
        moveRelayProbes(m_bypass, m_bypassControlSessionManager, RelayFlow::bypassGame, flow.get());
    } else if (flow == m_riotTunnelSession) {
        moveRiotFlow(RelayFlow::tunnelRiot, m_riotTunnelDetector, m_riotTunnelSession);
    } else if (isBypassActive() && flow == m_riotBypassSession) {
        moveRiotFlow(RelayFlow::bypassRiot, m_riotBypassDetector, m_riotBypassSession);
    }
}

}  // namespace hxproxy
