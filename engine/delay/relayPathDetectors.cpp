/*
 * Stops a relay path's detectors in groups, each through stopAndKeep with its matching result
 * list. The flow sessions paired with the exit detector, detection point and game detector are
 * closed too. stopAll runs every group.
 */
#include "engine/delay/relayPathDetectors.h"

#include "engine/delay/delayDetectionSteps.h"
#include "engine/delay/entryDelayDetector.h"
#include "engine/delay/exitDelayGetter.h"
#include "engine/delay/tunnelDetectionPoint.h"

namespace hxproxy {

using delaySteps::closeSession;
using delaySteps::stopAndKeep;

void RelayPathDetectors::stopEntries() {
    for (auto& detector : entries) stopAndKeep(detector, *m_lists.entry);
    // Only the entries vector is cleared here; single detectors are handed to stopAndKeep as they
    // stand.
    entries.clear();
}

void RelayPathDetectors::stopExitDetector() {
    stopAndKeep(exitDetector, *m_lists.exit);
    closeSession(exitSession);
}

void RelayPathDetectors::stopExitGetter() {
    stopAndKeep(exitGetter, *m_lists.exit);
}

// multiLink picks which of the two exit kinds is stopped; stopExits stops both.
void RelayPathDetectors::stopExit(bool multiLink) {
    if (multiLink)
        stopExitDetector();
    else
        stopExitGetter();
}

void RelayPathDetectors::stopExits() {
    stopExitDetector();
    stopExitGetter();
}

void RelayPathDetectors::stopDetectionPoint() {
    stopAndKeep(detectionPoint, *m_lists.detectionPoint);
    closeSession(detectionPointSession);
}

void RelayPathDetectors::stopGameServer() {
    stopAndKeep(gameDetector, *m_lists.gameServer);
    closeSession(gameSession);
}

void RelayPathDetectors::stopAll() {
    stopEntries();
    stopExits();
    stopDetectionPoint();
    stopGameServer();
}

}  // namespace hxproxy
