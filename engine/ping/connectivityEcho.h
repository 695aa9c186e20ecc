// The connectivity echo both connectivity pings speak: the time-stamp JSON
// request in a 6-byte scrambled frame, and the check of a reply against it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/common/buffer.h"

namespace proxyPing::connectivityEcho {

constexpr size_t kHeaderSize = 6;
constexpr uint8_t kMode = 4;

enum class Verdict { success, notJsonObject, otherTime };

// {"time":T,"ip":A}
std::string requestText(uint32_t time, const std::string& ip);
// Puts the frame header for `length` payload bytes in front of the buffer's
// data (in its head room) and scrambles the frame; the header stays.
void frameAndScramble(hxproxy::BufferPtr& buffer, uint32_t length);
// A frame ready to send: header and scrambled request.
hxproxy::BufferPtr buildFrame(const std::string& request);
// The reply bytes (no header) against the request's time and length.
Verdict check(std::span<const uint8_t> reply, uint32_t time, uint32_t requestLength);
// The error message a verdict reports; empty for success.
const char* messageOf(Verdict verdict);
// Text for a JSON string of a probe result: quotes and backslashes escaped,
// control characters dropped.
std::string escapeJson(const std::string& text);

}  // namespace proxyPing::connectivityEcho
