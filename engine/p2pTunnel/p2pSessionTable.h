// The P2P tunnel's session ids: one random id per LAN conversation, and per
// conversation the far side's id and the peer that carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace hxproxy {

// Fields in host order. Identity is the first four fields; the origin port
// (the far side's source port) travels along.
struct P2pSessionKey {
    uint16_t localPort = 0;
    uint32_t localAddress = 0;
    uint16_t remotePort = 0;
    uint32_t remoteAddress = 0;
    uint16_t originPort = 0;

    bool operator==(const P2pSessionKey& other) const {
        return localPort == other.localPort && localAddress == other.localAddress &&
               remotePort == other.remotePort && remoteAddress == other.remoteAddress;
    }
    bool isZero() const {
        return localPort == 0 && localAddress == 0 && remotePort == 0 && remoteAddress == 0;
    }
};

struct P2pSessionKeyHash {
    size_t operator()(const P2pSessionKey& key) const noexcept;
};

struct P2pPeerRoute {
    uint32_t farId = 0;
    uint16_t inID = 0;  // in the P2P client's byte order
    // Who the member is (the P2P client's member key; empty when unknown):
    // its id may change while the conversation goes on.
    std::string member;
};

class P2pSessionTable {
public:
    P2pSessionTable();

    // The key's id, or a new one: random, 1..2^31-1, never issued before by
    // this table.
    uint32_t allocSessionId(const P2pSessionKey& key);
    // An existing route keeps the key it was first stored with.
    void setPeer(const P2pSessionKey& key, uint32_t farId, uint16_t inID, const std::string& member = {});

    // The key stored for an id; nullptr when none.
    const P2pSessionKey* findKey(uint32_t id) const;
    // The route of a key and the key it was stored with; nullptrs when none.
    const P2pPeerRoute* findRoute(const P2pSessionKey& key, const P2pSessionKey** stored = nullptr) const;

    // Forgets every id and route whose key has this local port; the ids it
    // dropped go to `droppedIds`. Dropped ids stay issued.
    void eraseLocalPort(uint16_t localPort, std::vector<uint32_t>& droppedIds);
    // Forgets ids and routes; issued ids stay issued.
    void clear();

    size_t idCount() const { return m_idToKey.size(); }
    size_t routeCount() const { return m_keyToRoute.size(); }

    // Overrides the id source (tests); an empty function restores the
    // system CSPRNG.
    void setIdSource(std::function<uint32_t()> source) { m_idSource = std::move(source); }

private:
    uint32_t drawId() const;

    std::function<uint32_t()> m_idSource;
    std::unordered_set<uint32_t> m_issued;
    std::unordered_map<uint32_t, P2pSessionKey> m_idToKey;
    std::unordered_map<P2pSessionKey, uint32_t, P2pSessionKeyHash> m_keyToId;
    std::unordered_map<P2pSessionKey, P2pPeerRoute, P2pSessionKeyHash> m_keyToRoute;
};

}  // namespace hxproxy
