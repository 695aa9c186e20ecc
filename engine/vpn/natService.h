// The VPN mode's address and port translation: outgoing packets leave with
// the tunnel address as their source (and another local port when two inside
// hosts would share one), answers get the inside host back. Flows of UDP and
// ICMP, TCP connections and UDP fragments are tracked; idle ones are swept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "engine/common/ipChecksum.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;

class NATService : public std::enable_shared_from_this<NATService> {
public:
    // NAT type flags of ModifyUpload.
    enum : uint32_t {
        kSourceAddress = 1,
        kDestinationAddress = 2,
        kSourcePort = 4,
        kDestinationPort = 8,
    };

    enum class Upload {
        unchanged,   // passes as it came (not ours to translate, or unreadable)
        translated,  // rewritten in place
        noPort,      // no free local port: untouched, and must not be sent
    };

    static constexpr uint64_t kFlowIdleMs = 180000;
    static constexpr uint64_t kTcpIdleMs = 7440000;
    static constexpr uint64_t kTcpClosingIdleMs = 240000;
    static constexpr uint64_t kFragmentIdleMs = 30000;
    static constexpr size_t kMaxFragments = 4096;

    // The answer's tuple: what an answer to a translated packet carries. For
    // ICMP the ports are the sequence number and the identifier. Addresses
    // and ports lie as in the packet; keys order by their 16 bytes.
    struct FlowKey {
        uint32_t remoteAddress = 0;
        uint32_t localAddress = 0;
        uint16_t remotePort = 0;
        uint16_t localPort = 0;
        uint32_t protocol = 0;

        bool operator<(const FlowKey& other) const;
        bool operator==(const FlowKey& other) const;
    };

    // The outgoing packet's own tuple.
    struct FlowRecord {
        uint32_t remoteAddress = 0;
        uint16_t remotePort = 0;
        uint32_t insideAddress = 0;
        uint32_t insidePort = 0;
        uint64_t lastUse = 0;  // steady milliseconds

        bool empty() const { return remoteAddress == 0; }
        bool sameFlow(const FlowRecord& other) const {
            return remoteAddress == other.remoteAddress && remotePort == other.remotePort &&
                   insideAddress == other.insideAddress && insidePort == other.insidePort;
        }
    };

    struct TcpRecord : FlowRecord {
        bool finSeen = false;  // any FIN, either way: the connection is closing or closed
    };

    // An outgoing packet's own tuple with its protocol: finds the key its
    // flow was given, whichever local port that is.
    struct InsideKey {
        uint32_t remoteAddress;
        uint32_t insideAddress;
        uint32_t insidePort;
        uint32_t protocol;
        uint16_t remotePort;
        bool operator<(const InsideKey& o) const;
    };
    using InsideIndex = std::map<InsideKey, FlowKey>;

    // Arms the one-second sweep on `io` (the engine loop).
    static std::shared_ptr<NATService> create(boost::asio::io_context& io);
    explicit NATService(boost::asio::io_context& io);
    ~NATService();
    NATService(const NATService&) = delete;
    NATService& operator=(const NATService&) = delete;

    Upload ModifyUpload(uint8_t* packet, uint32_t length, uint32_t natType);
    // True when the packet was restored; the caller passes it on regardless.
    bool ModifyDownload(uint8_t* packet, uint32_t length);

    // Replacement values in packet byte order; 0 is "not set".
    void setSourceAddress(uint32_t address) { m_sourceAddress = address; }
    void setDestinationAddress(uint32_t address) { m_destinationAddress = address; }
    void setSourcePort(uint16_t port) { m_sourcePort = port; }
    void setDestinationPort(uint16_t port) { m_destinationPort = port; }
    uint32_t sourceAddress() const { return m_sourceAddress; }

    // The Internet checksum of `first` then `second` (see GetChecksum).
    static uint16_t checksum(const uint8_t* first, uint32_t firstLength, const uint8_t* second,
                             uint32_t secondLength) {
        return GetChecksum(first, static_cast<uint16_t>(firstLength), second,
                           static_cast<uint16_t>(secondLength));
    }
    // Recomputes the checksums of a whole IPv4 packet; false, untouched,
    // when it is not one.
    static bool updateChecksum(uint8_t* packet, size_t length) { return updateIpv4Checksums(packet, length); }

    // One pass of the sweep at steady time `nowMs`.
    void sweep(uint64_t nowMs);
    static uint64_t nowMs();

    size_t flowCount() const;
    size_t tcpCount() const;
    size_t fragmentCount() const { return m_fragments.size(); }

private:
    struct Tuple {
        uint32_t sourceAddress = 0, destinationAddress = 0;
        uint16_t sourcePort = 0, destinationPort = 0;
    };
    struct FragmentKey {
        uint32_t sourceAddress, destinationAddress;
        uint16_t identification;
        bool operator<(const FragmentKey& o) const;
    };
    struct FragmentEntry {
        FlowRecord record;
        uint64_t added = 0;
    };
    // (local address, local port, protocol) of a key: what an answer from
    // another remote endpoint still names.
    struct LocalEndpoint {
        uint32_t address;
        uint16_t port;
        uint32_t protocol;
        bool operator<(const LocalEndpoint& o) const;
    };
    enum class Track { ok, noPort };

    Tuple translateKey(const Tuple& tuple, uint32_t natType, bool isIcmp) const;
    Track findOrAddFlow(FlowKey& key, const FlowRecord& record);
    FlowRecord lookupFlow(const FlowKey& key, uint64_t now);
    FlowRecord lookupLocalEndpoint(uint32_t address, uint16_t port);
    Track trackTcp(FlowKey& key, const TcpRecord& record, uint8_t flags, bool fromClient);
    bool findTcpFlow(const FlowKey& key, TcpRecord& record);
    void rememberFragment(const FragmentKey& key, const FlowRecord& record, uint64_t now);
    FlowRecord findFragment(const FragmentKey& key) const;
    void addToIndex(const FlowKey& key);
    void removeFromIndex(const FlowKey& key);
    void armTimer();

    mutable std::mutex m_flowMutex;
    std::map<FlowKey, FlowRecord> m_flows;
    std::map<LocalEndpoint, std::set<FlowKey>> m_udpByLocal;
    InsideIndex m_flowsByInside;
    mutable std::mutex m_tcpMutex;
    std::map<FlowKey, TcpRecord> m_tcp;
    InsideIndex m_tcpByInside;
    std::map<FragmentKey, FragmentEntry> m_fragments;

    uint32_t m_sourceAddress = 0;
    uint32_t m_destinationAddress = 0;
    uint16_t m_sourcePort = 0;
    uint16_t m_destinationPort = 0;

    std::shared_ptr<AsioTimer> m_timer;
};

}  // namespace hxproxy
