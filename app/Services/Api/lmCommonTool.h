#pragma once
// Device and application facts for headers and reports, and the two date helpers the console uses to
// turn a line's expiry text into days left.

#include <optional>
#include <string>

namespace hxapp {

class LMCommonTool {
public:
    static constexpr char kAppVersion[] = "1.0.3";

    // The machine architecture (x86_64, arm64...).
    static std::string deviceModel();
    static std::optional<std::string> serialNumber();
    // Name and version of the system, "macOS unknown" when either is missing.
    static std::string systemVersion();
    // The version alone, nothing when it is missing.
    static std::optional<std::string> productVersion();
    static std::string appVersion();

    // Seconds since 1970 of `text` read with a date pattern (yyyy-MM-dd HH:mm:ss...); the zone is the
    // named one, or the system's when none is given or the name is unknown. Unparsable text gives now.
    static double timeInterval(const std::string& text, const std::string& format,
                               const std::optional<std::string>& timeZone = std::nullopt);
    // Whole days from now until `seconds` (since 1970), rounded up; 0 for the past.
    static long long remainingDays(double seconds);
};

}  // namespace hxapp
