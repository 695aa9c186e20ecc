/*
 * Builds a flow record and turns endpoints, byte counts and times into text. The constructor
 * stamps the start time from the wall clock, and addCounts adds traffic deltas to the record. Each
 * formatter writes into a buffer the caller owns and returns that buffer, or null when an argument
 * is unusable or the conversion fails; output longer than the given size is cut short by snprintf.
 */
#include "engine/management/sessionInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>

#include "engine/management/formatters.h"

namespace hxproxy {

// The start time is seconds since the epoch at construction; no argument sets the local address or
// port, so they keep their defaults.
SessionInfo::SessionInfo(const std::string& area, const std::string& remoteAddress, uint16_t remotePort,
                         uint8_t protocol, const std::string& dns)
    : m_area(area),
      m_remoteAddress(remoteAddress),
      m_dns(dns),
      m_startTime(static_cast<int64_t>(::time(nullptr))),
      m_protocol(protocol),
      m_remotePort(remotePort) {}

void SessionInfo::addCounts(uint32_t recvBytes, uint32_t sendBytes, uint32_t recvCount, uint32_t sendCount) {
    m_recvBytes += recvBytes;
    m_sendBytes += sendBytes;
    m_recvCount += recvCount;
    m_sendCount += sendCount;
}

char* formatEndpoint(const struct sockaddr* address, char* buffer, size_t size) {
    if (!address || !buffer || size == 0) return nullptr;
    // 46 bytes holds the longest IPv6 text form with its terminator, and so any IPv4 text too.
    char text[46] = {0};
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        uint16_t port = ntohs(in->sin_port);
        if (port)
            std::snprintf(buffer, size, "%s:%d", text, port);
        else
            std::snprintf(buffer, size, "%s", text);
    } else if (address->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        uint16_t port = ntohs(in6->sin6_port);
        // Brackets keep the port's colon apart from the address's own colons, as in "[::1]:443".
        if (port)
            std::snprintf(buffer, size, "[%s]:%d", text, port);
        else
            std::snprintf(buffer, size, "[%s]", text);
    } else {
        // Any family other than IPv4 and IPv6 prints as "*".
        std::snprintf(buffer, size, "*");
    }
    return buffer;
}

char* formatBytes(uint64_t count, char* buffer, size_t size) {
    if (!buffer || size == 0) return nullptr;
    constexpr uint64_t kKilo = 1024ULL, kMega = kKilo * 1024, kGiga = kMega * 1024, kTera = kGiga * 1024;
    // Below 1024 the raw count is printed with two decimals and no unit, e.g. 512 gives "512.00".
    if (count < kKilo) {
        std::snprintf(buffer, size, "%.2lf", static_cast<double>(count));
        return buffer;
    }
    double value = 0;
    char unit = 0;
    // Binary units: 1536 gives 1.5 K, printed "1.50K"; 3·2^30 gives "3.00G"; every count of 2^40
    // or more is shown in T.
    if (count < kMega) {
        value = static_cast<double>(count) / kKilo;
        unit = 'K';
    } else if (count < kGiga) {
        value = static_cast<double>(count) / kMega;
        unit = 'M';
    } else if (count < kTera) {
        value = static_cast<double>(count) / kGiga;
        unit = 'G';
    } else {
        value = static_cast<double>(count) / kTera;
        unit = 'T';
    }
    std::snprintf(buffer, size, "%.2lf%c", value, unit);
    return buffer;
}

char* formatTime(uint32_t seconds, char* buffer) {
    // Zero seconds counts as no time and gives null.
    if (seconds == 0 || !buffer) return nullptr;
    time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    if (!::localtime_r(&when, &local)) return nullptr;
    // At most 20 bytes are written, the 19 characters of "YYYY-MM-DD HH:MM:SS" plus the
    // terminator, so the buffer must hold 20; the time is in the local zone.
    if (std::strftime(buffer, 20, "%Y-%m-%d %H:%M:%S", &local) == 0) return nullptr;
    return buffer;
}

}  // namespace hxproxy
