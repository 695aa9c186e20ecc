// The detectors' time stamps. Probes carry their send time as the 13-digit
// text of milliseconds since 1970, which the echo services send back; the
// value comes from the engine's steady clock anchored once to the wall
// clock, so a step of the wall clock never turns into a negative or huge
// delay (and tests move it in virtual time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hxproxy::delayClock {

// Milliseconds since 1970 by the anchored steady clock.
int64_t stampMs();
// The steady clock alone, for probes that keep their send time themselves.
int64_t steadyMs();

// Decimal text of a stamp.
std::string stampText(int64_t stamp);
// The stamp of exactly these bytes, all decimal digits; nothing otherwise.
std::optional<int64_t> parseStamp(std::string_view text);
// The decimal number the text begins with; nothing when it begins otherwise.
std::optional<int64_t> parseLeadingStamp(std::string_view text);
// A delay from a stamp the peer sent back, truncated to 32 bits.
int32_t delaySince(int64_t stamp);

}  // namespace hxproxy::delayClock
