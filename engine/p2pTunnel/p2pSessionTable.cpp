/*
 * Hands out random 31-bit session ids for LAN conversations and keeps three maps in step: id to
 * key, key to id, and key to peer route. A set of every id ever issued stops ids from being
 * reused. allocSessionId fills the first two maps and setPeer fills the route map on its own.
 * eraseLocalPort and clear remove entries from the maps but never from the issued set.
 */
#include "engine/p2pTunnel/p2pSessionTable.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace hxproxy {

size_t P2pSessionKeyHash::operator()(const P2pSessionKey& key) const noexcept {
    // Each address/port pair is packed into 48 bits. The first pair is multiplied by a fixed
    // constant before the XOR, so the two sides are not combined symmetrically.
    uint64_t a = uint64_t(key.localAddress) << 16 | key.localPort;
    uint64_t b = uint64_t(key.remoteAddress) << 16 | key.remotePort;
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
}

P2pSessionTable::P2pSessionTable() {
    // A load factor of 1 keeps each map's bucket count at least its element count.
    m_idToKey.max_load_factor(1.0f);
    m_keyToRoute.max_load_factor(1.0f);
    m_keyToId.max_load_factor(1.0f);
    m_issued.max_load_factor(1.0f);
}

uint32_t P2pSessionTable::drawId() const {
    if (m_idSource) return m_idSource();
    uint32_t value = 0;
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    while (got < sizeof(value)) {
        // This loops because getrandom may return fewer bytes than asked, or fail with EINTR,
        // which is retried.
        const ssize_t n = getrandom(bytes + got, sizeof(value) - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            // Only a kernel without getrandom gets here.
            std::random_device device("/dev/urandom");
            return device();
        }
    }
    return value;
}

uint32_t P2pSessionTable::allocSessionId(const P2pSessionKey& key) {
    auto known = m_keyToId.find(key);
    if (known != m_keyToId.end()) return known->second;
    uint32_t id = 0;
    do {
        // The mask and the zero check keep ids in 1..2^31-1. For example, a draw of 0x80000000
        // masks to 0 and is drawn again.
        id = drawId() & 0x7fffffffu;
    } while (id == 0 || m_issued.count(id) != 0);
    m_issued.insert(id);
    m_idToKey[id] = key;
    m_keyToId[key] = id;
    return id;
}

void P2pSessionTable::setPeer(const P2pSessionKey& key, uint32_t farId, uint16_t inID,
                              const std::string& member) {
    auto it = m_keyToRoute.find(key);
    if (it == m_keyToRoute.end()) {
        // emplace stores the caller's key, including its originPort. The else branch replaces only
        // the route, so that first key stays.
        m_keyToRoute.emplace(key, P2pPeerRoute{farId, inID, member});
    } else if (it->second.farId != farId || it->second.inID != inID || it->second.member != member) {
        it->second = P2pPeerRoute{farId, inID, member};
    }
}

const P2pSessionKey* P2pSessionTable::findKey(uint32_t id) const {
    auto it = m_idToKey.find(id);
    return it == m_idToKey.end() ? nullptr : &it->second;
}

const P2pPeerRoute* P2pSessionTable::findRoute(const P2pSessionKey& key, const P2pSessionKey** stored) const {
    auto it = m_keyToRoute.find(key);
    if (it == m_keyToRoute.end()) {
        if (stored) *stored = nullptr;
        return nullptr;
    }
    if (stored) *stored = &it->first;
    return &it->second;
}

void P2pSessionTable::eraseLocalPort(uint16_t localPort, std::vector<uint32_t>& droppedIds) {
    for (auto it = m_idToKey.begin(); it != m_idToKey.end();) {
        if (it->second.localPort == localPort) {
            droppedIds.push_back(it->first);
            // The key map entry is erased through the stored key before the id entry that holds
            // that key goes.
            m_keyToId.erase(it->second);
            it = m_idToKey.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_keyToRoute.begin(); it != m_keyToRoute.end();) {
        it = it->first.localPort == localPort ? m_keyToRoute.erase(it) : std::next(it);
    }
}

void P2pSessionTable::clear() {
    // m_issued is not cleared, so later ids still avoid every id issued before.
    m_idToKey.clear();
    m_keyToId.clear();
    m_keyToRoute.clear();
}

}  // namespace hxproxy
