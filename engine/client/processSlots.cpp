/*
 * Lists the engine's process-wide slots by name, each with whether it is installed, asking every
 * slot's owner at the time of the call.
 */
#include "engine/client/processSlots.h"

#include "engine/common/publicDns.h"
#include "engine/config/game/tunnel_selector/regionProbe.h"
#include "engine/config/gameLookup.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/dispatcher/divertComponents.h"
#include "engine/flow/pingTrafficSink.h"
#include "engine/flow/reportIdentity.h"
#include "engine/flow/riotGameDetection.h"

namespace hxproxy {

// Eight entries in a fixed order. The ping traffic sink counts as installed when its installed
// sink is non-null; the others report their own flag.
std::vector<ProcessSlot> processSlots() {
    return {
        {"product-line source", productLineSourceInstalled()},
        {"game lookup", gameLookup::installed()},
        {"report identity", ReportIdentity::installed()},
        {"region probe factory", RegionProbe::installed()},
        {"divert components lookup", divertComponents::installed()},
        {"ping traffic sink", PingTrafficSink::installed() != nullptr},
        {"Riot game detection", RiotGameDetection::installed()},
        {"KCP lookup", PingTrafficDelayUploader::kcpLookupInstalled()},
    };
}

}  // namespace hxproxy
