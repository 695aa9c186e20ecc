// The type-length-value list that describes a new flow to the relay node when
// a tunnel transport opens; the transports send its bytes as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/container/small_vector.hpp>

namespace hxproxy {

class OptionInfo {
public:
    enum Type : uint8_t {
        kSourceEndpoint = 2,
        kDestEndpoint = 3,
        kMtu = 7,
        kSessionTag = 8,
        kEndPointType = 10,
        kKcpFlag = 11,
        kClose = 12,
        kIcmpKcpFlag = 14,
        kUdpFlag = 15,
        kIcmpFlag = 16,
        kUdpSessionTag = 17,
    };
    static constexpr size_t kEndpointImageSize = 16;

    OptionInfo() = default;
    virtual ~OptionInfo() = default;

    void addSourceEndpoint(const std::string& address, uint16_t port);
    void addDestEndpoint(const std::string& address, uint16_t port);
    // Skipped once the list is closed.
    void addMtu(uint16_t mtu);
    void addSessionTag(uint64_t tag);
    // False (nothing added) for an empty text or one too long for the length byte.
    bool addEndPointType(const std::string& text);
    // Skipped once the list is closed.
    void addKcpFlag(uint8_t flag);
    void addIcmpKcpFlag(uint8_t flag);
    void addUdpFlag();
    void addIcmpFlag();
    void addUdpSessionTag(uint64_t tag);
    void close();

    // Rewrites the first source-endpoint option in place; adds nothing.
    void replaceSourceEndpoint(const std::string& address, uint16_t port);

    const uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    bool isClosed() const { return m_closed; }

private:
    void append(uint8_t type, const uint8_t* value, size_t length);
    void appendTag(uint8_t type, uint64_t tag);

    // Room for every option a flow usually carries without a heap block.
    boost::container::small_vector<uint8_t, 96> m_bytes;
    bool m_closed = false;
};

uint64_t makeUint64(uint64_t first, uint64_t second);
// A fresh session tag (options 8 and 17) from the system's CSPRNG: the relay
// keys flows by it, so it must neither repeat across flows nor say anything
// about this process.
uint64_t newSessionTag();

}  // namespace hxproxy
