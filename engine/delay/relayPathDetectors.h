// The detectors measuring one relay path (the tunnel or the bypass), the
// flows they run over and the lists of the final result their stops fill
// (delayDetectionSteps.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/delay/delayDetectionResult.h"

namespace hxproxy {

class DelayDetector;
class EntryDelayDetector;
class ExitDelayGetter;
class Session;
class TunnelDetectionPoint;

struct RelayPathDetectors {
    using List = DelayDetectionResult::List;
    // Where the path's stopped detectors leave their results.
    struct Lists {
        List* entry;
        List* exit;
        List* detectionPoint;
        List* gameServer;
    };

    explicit RelayPathDetectors(Lists results) : lists(results) {}
    RelayPathDetectors(const RelayPathDetectors&) = delete;
    RelayPathDetectors& operator=(const RelayPathDetectors&) = delete;

    std::string entryNodeIp;
    std::vector<std::shared_ptr<EntryDelayDetector>> entries;
    // A multi-link path measures its exit with a detector over a flow; a
    // single node reports its exit's delay itself.
    std::shared_ptr<ExitDelayGetter> exitGetter;
    std::shared_ptr<DelayDetector> exitDetector;
    std::shared_ptr<Session> exitSession;
    std::shared_ptr<TunnelDetectionPoint> detectionPoint;
    std::shared_ptr<Session> detectionPointSession;
    std::shared_ptr<DelayDetector> gameDetector;
    std::shared_ptr<Session> gameSession;

    // Drops everything without keeping results (a fresh process's state).
    void clear() {
        entryNodeIp.clear();
        entries.clear();
        exitGetter.reset();
        exitDetector.reset();
        exitSession.reset();
        detectionPoint.reset();
        detectionPointSession.reset();
        gameDetector.reset();
        gameSession.reset();
    }

    const Lists lists;
};

}  // namespace hxproxy
