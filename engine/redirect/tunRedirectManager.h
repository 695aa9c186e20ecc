// Turns the TCP connections that local programs open through the tun device
// into connections to a listener of the system's own stack, by rewriting the
// packets read from the tun: a program's packet (A:P -> S:Q) goes back out as
// G:P -> A:L, the listener's answer (A:L -> G:P) as S:Q -> A:P, where A is
// the tun's second address (the listener's and the programs' own), G the
// tun's second gateway and L the listener's port. The destination a source
// port addressed is remembered for the listener's accept path.
//
// Engine loop only; no lock. Per packet: one table slot by port, checksums
// adjusted for the changed fields, nothing allocated.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/flow/messagePost.h"

namespace hxproxy {

class EndPointAdapter;

class TunRedirectManager : public MessagePost, public std::enable_shared_from_this<TunRedirectManager> {
public:
    TunRedirectManager();
    ~TunRedirectManager() override;
    TunRedirectManager(const TunRedirectManager&) = delete;
    TunRedirectManager& operator=(const TunRedirectManager&) = delete;

    // Takes the tun's second address and gateway from the tun settings.
    // False (and nothing taken afterwards) when either is not an IPv4 text
    // or the port is not one.
    bool initial(uint32_t gameId, uint32_t listenPort);
    // The same with the addresses given; for the settings-free callers.
    bool initial(uint32_t gameId, uint32_t listenPort, const std::string& listenAddress,
                 const std::string& gatewayAddress);
    // Releases the intermediary and forgets every port; handleInput takes
    // nothing afterwards.
    void deInitial();

    // One IP packet read from the tun. False, the packet untouched, for
    // anything but IPv4 TCP (and for everything before initial or after
    // deInitial). True when it was taken: rewritten in place for the tun, or
    // left as it was when the listener answered a port never seen; or
    // dropped, its buffer emptied (the caller writes nothing), when it was
    // malformed, a fragment, or not from the listener's address.
    bool handleInput(BufferPtr& packet);

    // The destination recorded for an application's source port (host
    // order); empty when none.
    std::shared_ptr<EndPointAdapter> getEndPointBySport(uint32_t port) const;

    uint32_t getGameId() const { return m_gameId; }
    uint32_t getListenPort() const { return m_listenPort; }
    bool isInitialized() const { return m_initialized; }
    // Packets dropped as malformed, fragments or from a foreign source.
    uint64_t droppedPackets() const { return m_dropped; }

private:
    // What a source port addressed: address (host order) and port; the
    // endpoint object is made when the entry is added or changed.
    struct Destination {
        uint32_t address = 0;
        uint16_t port = 0;
        bool used = false;
    };

    void natInputData(uint8_t* ip, uint8_t* tcp);
    void natOutputData(uint8_t* ip, uint8_t* tcp);
    void record(uint16_t sourcePort, uint32_t address, uint16_t port);
    void logUnknownPort(uint16_t port);
    bool drop(const BufferPtr& packet);

    uint32_t m_gameId = 0;
    uint32_t m_listenPort = 0;
    // Host order.
    uint32_t m_listenAddress = 0;
    uint32_t m_gatewayAddress = 0;
    bool m_initialized = false;
    std::unique_ptr<Destination[]> m_destinations;
    std::unique_ptr<std::shared_ptr<EndPointAdapter>[]> m_endpoints;
    uint64_t m_dropped = 0;
    // The unknown-port line is written at most once a second.
    std::chrono::steady_clock::time_point m_lastUnknownLog{};
    uint64_t m_unknownSuppressed = 0;
};

}  // namespace hxproxy
