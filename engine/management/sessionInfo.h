// One record per flow: where it goes and what it carried.
#pragma once

#include <cstdint>
#include <string>

namespace hxproxy {

// String getters return copies, so a caller may keep them after the record goes.
class SessionInfo {
public:
    SessionInfo(const std::string& area, const std::string& remoteAddress, uint16_t remotePort,
                uint8_t protocol, const std::string& dns);

    // Counters wrap at 2^32, each on its own.
    void addCounts(uint32_t recvBytes, uint32_t sendBytes, uint32_t recvCount, uint32_t sendCount);

    std::string getArea() const { return m_area; }
    std::string getLocalAddress() const { return m_localAddress; }
    std::string getRemoteAddress() const { return m_remoteAddress; }
    std::string getDns() const { return m_dns; }
    // Stored as 64 bits but handed out truncated to 32-bit seconds.
    uint32_t getStartTime() const { return static_cast<uint32_t>(m_startTime); }
    uint8_t getProtocol() const { return m_protocol; }
    uint16_t getRemotePort() const { return m_remotePort; }
    uint16_t getLocalPort() const { return m_localPort; }
    uint32_t getRecvBytes() const { return m_recvBytes; }
    uint32_t getSendBytes() const { return m_sendBytes; }
    uint32_t getRecvCount() const { return m_recvCount; }
    uint32_t getSendCount() const { return m_sendCount; }

private:
    std::string m_area;
    std::string m_localAddress;
    std::string m_remoteAddress;
    std::string m_dns;
    int64_t m_startTime;
    uint8_t m_protocol;
    uint16_t m_remotePort;
    // No member function sets the local address or port, so they stay empty and 0.
    uint16_t m_localPort = 0;
    // Byte and packet counters start at zero and only grow through addCounts.
    uint32_t m_recvBytes = 0;
    uint32_t m_sendBytes = 0;
    uint32_t m_recvCount = 0;
    uint32_t m_sendCount = 0;
};

}  // namespace hxproxy
