// Turns the TCP connections that local programs open through the tun device
// into connections to a listener of the system's own stack, by rewriting the
// packets read from the tun: a program's packet (A:P -> S:Q) goes back out as
// G:N -> A:L, the listener's answer (A:L -> G:N) as S:Q -> A:P, where A is
// the tun's second address (the listener's and the programs' own), G the
// tun's second gateway, L the listener's port and N the flow's port towards
// the listener: P itself unless P still serves another flow. The destination
// of every N is kept for the listener's accept path (getEndPointBySport).
//
// A port stays with its flow until the flow ended (both FINs, or a reset) and
// the listener's side of it has left TIME_WAIT: a program may reuse P for
// another destination at once, and the listener would take the new SYN for
// the old connection.
//
// Engine loop only; no lock. Per packet: a table slot by port (and, for a
// port whose flow moved, a probe of a fixed index), checksums adjusted for
// the changed fields, nothing allocated.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/session/messagePost.h"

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
    // or the port is not one. Called again, it starts over with no port known.
    bool initial(uint32_t gameId, uint32_t listenPort);
    // The same with the addresses given; for the settings-free callers.
    bool initial(uint32_t gameId, uint32_t listenPort, const std::string& listenAddress,
                 const std::string& gatewayAddress);
    // Releases the intermediary and forgets every port; handleInput takes
    // nothing afterwards. The tables stay for a start over and go with the
    // manager.
    void deInitial();

    // One IP packet read from the tun. False, the packet untouched, for
    // anything but IPv4 TCP (and for everything before initial or after
    // deInitial). True when it was taken: rewritten in place for the tun, or
    // left as it was when the listener answered a port never seen; or
    // dropped, its buffer emptied (the caller writes nothing), when it was
    // malformed, a fragment, or not from the listener's address.
    bool handleInput(BufferPtr& packet);

    // The destination recorded for the flow the listener sees from port
    // `port` (host order; the accepted peer's port); empty when none.
    std::shared_ptr<EndPointAdapter> getEndPointBySport(uint32_t port) const;

    uint32_t getGameId() const { return m_gameId; }
    uint32_t getListenPort() const { return m_listenPort; }
    // The tun's second gateway (host order): the source of every rewritten
    // connection the listener accepts.
    uint32_t getGatewayAddress() const { return m_gatewayAddress; }
    bool isInitialized() const { return m_initialized; }
    // Packets dropped as malformed, fragments or from a foreign source.
    uint64_t droppedPackets() const { return m_dropped; }

    // Seconds of a monotonic clock; tests move their own.
    using Clock = uint32_t (*)();
    void setClock(Clock clock) { m_clock = clock; }

private:
    // One flow as the listener sees it from port N (the slot's index): the
    // program's source port and the destination it addressed (host order).
    // The endpoint object is made when a slot is given to a flow.
    struct Flow {
        uint32_t address = 0;
        uint16_t port = 0;
        uint16_t sourcePort = 0;
        uint32_t lastSeen = 0;  // coarse seconds
        bool used = false;
        bool finFromProgram = false;
        bool finFromListener = false;
        bool reset = false;
        // A newer connection on the same ports took the flow's key over; the
        // slot still serves the old one's last packets back.
        bool detached = false;
    };

    // False when no port is left for a new flow.
    bool natInputData(uint8_t* ip, uint8_t* tcp);
    void natOutputData(uint8_t* ip, uint8_t* tcp);
    // The slot of the program's flow (P -> S:Q), given one when it has none;
    // -1 when every port is taken.
    int32_t flowPort(uint16_t sourcePort, uint32_t address, uint16_t port, uint32_t now);
    bool reusable(const Flow& flow, uint32_t now) const;
    void assign(uint16_t natPort, uint16_t sourcePort, uint32_t address, uint16_t port, uint32_t now);
    // The index from (P, S, Q) to the slot of a flow that could not keep P.
    size_t indexHome(uint16_t sourcePort, uint32_t address, uint16_t port) const;
    int32_t indexFind(uint16_t sourcePort, uint32_t address, uint16_t port) const;
    void indexInsert(uint16_t natPort);
    void indexErase(uint16_t natPort);
    static void noteFlags(Flow& flow, const uint8_t* tcp, bool fromProgram);
    void logUnknownPort(uint16_t port);
    bool drop(const BufferPtr& packet);
    // Empties the tables of every flow.
    void forgetFlows();
    static uint32_t coarseSeconds();

    uint32_t m_gameId = 0;
    uint32_t m_listenPort = 0;
    // Host order.
    uint32_t m_listenAddress = 0;
    uint32_t m_gatewayAddress = 0;
    bool m_initialized = false;
    std::unique_ptr<Flow[]> m_flows;
    std::unique_ptr<std::shared_ptr<EndPointAdapter>[]> m_endpoints;
    // Open addressing, linear probing; an entry is a slot number + 1.
    std::unique_ptr<uint32_t[]> m_index;
    // The slots given to a flow since initial, each once.
    std::vector<uint16_t> m_usedPorts;
    uint16_t m_allocCursor = 0;
    uint64_t m_dropped = 0;
    Clock m_clock = &TunRedirectManager::coarseSeconds;
    // The unknown-port line is written at most once a second.
    std::chrono::steady_clock::time_point m_lastUnknownLog{};
    uint64_t m_unknownSuppressed = 0;
};

}  // namespace hxproxy
