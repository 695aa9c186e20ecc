// Text formatters for socket addresses, byte counts and times.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr;

namespace hxproxy {

// "%s:%d" / "[%s]:%d" (no port part when it is 0), "*" for other families.
char* formatEndpoint(const struct sockaddr* address, char* buffer, size_t size);
// "%.2lf%c" with the unit K, M, G or T; no unit below 1024.
char* formatBytes(uint64_t count, char* buffer, size_t size);
// Local time "YYYY-MM-DD hh:mm:ss"; the buffer holds at least 20 characters.
char* formatTime(uint32_t seconds, char* buffer);

}  // namespace hxproxy
