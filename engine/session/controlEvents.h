// What every control object (control sessions, hop sessions, the VPN
// control manager) reports to the engine client about its tunnel device: a
// connected device, a device that failed to configure (with the system's
// errno mapped to an event code), a status event.
// Free functions rather than a base: the three share no class.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/buffer.h"

namespace hxproxy {

class clientSessionDelegator;

namespace controlEvents {

// Events that concern every game of the run carry this value.
inline constexpr int32_t kAllGames = -1;

// The hop sessions know only the two errno values of a missing or busy
// device; the others map the resource errors too.
enum class ErrnoTable { full, hop };

// "CONFIG_VPN_FAILED" code of a device error report: its "errno" mapped
// through `table`, 201009 for anything else (no report, no JSON, no errno).
uint32_t tunErrorCode(const std::string& report, ErrnoTable table);

// "CONNECTED" for all games.
void tunConnected(clientSessionDelegator* delegator);
// "CONFIG_VPN_FAILED" with the report's code and the report itself.
void tunError(clientSessionDelegator* delegator, const BufferPtr& report, ErrnoTable table);
// A status event (code and name) for all games.
void reportStatus(clientSessionDelegator* delegator, uint32_t code, const std::string& eventName);

}  // namespace controlEvents
}  // namespace hxproxy
