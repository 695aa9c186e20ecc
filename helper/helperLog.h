// The helper's own log (the platform log of the daemon): one line per call
// on standard error, which the service manager's journal keeps.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace helper {

void helperLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests capture the lines instead.
void setHelperLogSink(std::function<void(const std::string&)> sink);

// A log-safe copy of a text: in a JSON document, or in JSON fragments inside
// any text, the string values of secret-looking keys (tokens, passwords)
// become "***".
std::string maskSecrets(std::string_view text);

}  // namespace helper
