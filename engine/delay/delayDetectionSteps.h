// Small steps shared by the files of the manager's run: timers, the "from"
// text, and stop-and-keep (a detector's last result goes to its list before
// the detector is dropped).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/asioTimer.h"

#include "engine/delay/delayDetectionResult.h"
#include "engine/delay/delayDetector.h"
#include "engine/delay/entryDelayDetector.h"
#include "engine/delay/exitDelayGetter.h"
#include "engine/delay/relayPathDetectors.h"
#include "engine/delay/tunnelDetectionPoint.h"
#include "engine/session/session.h"

namespace hxproxy::delaySteps {

// Milliseconds in the engine timer's 1/1024 s ticks.
inline TimeType ticks(uint32_t ms) {
    return TimeType(static_cast<int64_t>(ms) * 1024 / 1000);
}

inline void cancelTimer(std::shared_ptr<AsioTimer>& timer) {
    if (!timer) return;
    timer->setStopped(true);
    timer->cancel();
    timer.reset();
}

// The results' "from": whether the measured relay path is multi-link.
inline std::string fromOf(bool multiLink) {
    return multiLink ? "multi" : "no-multi";
}

// A detector that gave up stops; its result is taken when it is replaced.
inline void stopOnGiveUp(std::shared_ptr<DelayDetector> self, const DelayDetector::Event& event) {
    if (self && event.code == DelayDetector::kUnreachableCode) self->stop();
}

template <typename Detector>
void stopAndKeep(std::shared_ptr<Detector>& detector, DelayDetectionResult::List& list) {
    if (!detector) return;
    DelayDetectionResult::keep(list, detector->getResult());
    detector->stop();
    detector.reset();
}

inline void closeSession(std::shared_ptr<Session>& session) {
    if (!session) return;
    session->close();
    session.reset();
}

// --- a relay path's stops: each detector's last result goes to its list ---

inline void stopEntries(RelayPathDetectors& path) {
    for (auto& detector : path.entries) stopAndKeep(detector, *path.lists.entry);
    path.entries.clear();
}

inline void stopExitDetector(RelayPathDetectors& path) {
    stopAndKeep(path.exitDetector, *path.lists.exit);
    closeSession(path.exitSession);
}

inline void stopExitGetter(RelayPathDetectors& path) {
    stopAndKeep(path.exitGetter, *path.lists.exit);
}

inline void stopExit(RelayPathDetectors& path, bool multiLink) {
    if (multiLink)
        stopExitDetector(path);
    else
        stopExitGetter(path);
}

inline void stopDetectionPoint(RelayPathDetectors& path) {
    stopAndKeep(path.detectionPoint, *path.lists.detectionPoint);
    closeSession(path.detectionPointSession);
}

inline void stopGameServer(RelayPathDetectors& path) {
    stopAndKeep(path.gameDetector, *path.lists.gameServer);
    closeSession(path.gameSession);
}

inline void stopAll(RelayPathDetectors& path) {
    stopEntries(path);
    // Both exit kinds: the configuration that chose one may have been replaced.
    stopExitDetector(path);
    stopExitGetter(path);
    stopDetectionPoint(path);
    stopGameServer(path);
}

}  // namespace hxproxy::delaySteps
