// Recognises the code-coverage control message among run-time operation
// messages; it only validates and classifies, it starts nothing.
#pragma once

#include <cstdint>
#include <string>

namespace hxproxy {

// 0 not a coverage message, 1 start, 2 stop, 3 flush, 4 unknown operation.
uint32_t coverageControl(const std::string& text);

}  // namespace hxproxy
