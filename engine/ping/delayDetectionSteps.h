// The manager's stop-and-keep step, shared by the files of its run: a
// detector's last result goes to its list before the detector is dropped.
#pragma once

#include <memory>

#include "engine/ping/delayDetectionResult.h"
#include "engine/session/session.h"

namespace hxproxy::delaySteps {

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

}  // namespace hxproxy::delaySteps
