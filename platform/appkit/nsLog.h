#pragma once
// The system log. Lines go to standard error unless a sink (a test) takes them.

#include <functional>
#include <string>

namespace appkit {

void NSLog(const std::string& line);
// Replaces the sink; an empty one restores standard error.
void setLogSink(std::function<void(const std::string&)> sink);

}  // namespace appkit
