#pragma once

// What the two Riot game detectors share: the delay report they upload and
// the hand-over of the running measurement to a newly seen area.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace hxproxy {

class RiotGameDetection;

// The records (a JSON array text) a packet rule keeps, under the report key.
struct ReportedPackets {
    const char* key;
    std::string records;
};

// The report: each rule's records, then the user, game, areas and delay.
// Empty, with an error line, when some records are not an array.
std::string riotDetectionReport(std::initializer_list<ReportedPackets> packets, uint32_t gameId,
                                const std::string& trueType, const std::string& divertType, int32_t delay);

// The detection, with any measurement of another area finished, when a new
// one is to start for `area`; null when detection is off or already on it.
RiotGameDetection* riotDetectionFor(bool enabled, const std::string& area);

}  // namespace hxproxy
