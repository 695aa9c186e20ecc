/*
 * Keeps two ordered route lists, one for streams and one for datagrams, each entry a name, a
 * non-empty byte prefix and what serves it. Registration refuses a prefix that equals, starts or
 * is started by an existing one, so at most one route can match any input and list order never
 * decides. The take functions remove a route by its exact prefix and return its handler, so a
 * caller can wrap it and register again. chooseStream answers needMore while the bytes so far
 * could still grow into some prefix.
 */
#include "tests/peers/relay/relayStreamDispatcher.h"

#include <algorithm>
#include <stdexcept>

namespace hxrelay {

namespace {

// Compares only the shorter length: an existing AE DB against a new AE DB CB gives n = 2, both
// start AE DB, and the new route is refused; an exact duplicate is refused the same way.
template <typename Route>
void checkDistinct(const std::vector<Route>& routes, const std::vector<uint8_t>& prefix) {
    if (prefix.empty()) throw std::invalid_argument("a route needs a prefix");
    for (const auto& r : routes) {
        const size_t n = std::min(r.prefix.size(), prefix.size());
        // One prefix starting another would make the choice depend on order.
        if (std::equal(prefix.begin(), prefix.begin() + n, r.prefix.begin()))
            throw std::invalid_argument("route prefix overlaps " + r.name);
    }
}

bool startsWith(std::span<const uint8_t> bytes, const std::vector<uint8_t>& prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

void RelayStreamDispatcher::addStreamRoute(std::string name, std::vector<uint8_t> prefix,
                                           StreamHandlerFactory factory) {
    checkDistinct(m_streams, prefix);
    m_streams.push_back({std::move(name), std::move(prefix), std::move(factory)});
}

void RelayStreamDispatcher::addDatagramRoute(std::string name, std::vector<uint8_t> prefix,
                                             DatagramHandler handler) {
    checkDistinct(m_datagrams, prefix);
    m_datagrams.push_back({std::move(name), std::move(prefix), std::move(handler)});
}

// Matches the prefix exactly, not by overlap; because checkDistinct admits no duplicates, at most
// one route is removed.
DatagramHandler RelayStreamDispatcher::takeDatagramRoute(const std::vector<uint8_t>& prefix) {
    for (auto it = m_datagrams.begin(); it != m_datagrams.end(); ++it) {
        if (it->prefix != prefix) continue;
        DatagramHandler handler = std::move(it->handler);
        m_datagrams.erase(it);
        return handler;
    }
    return {};
}

StreamHandlerFactory RelayStreamDispatcher::takeStreamRoute(const std::vector<uint8_t>& prefix) {
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
        if (it->prefix != prefix) continue;
        StreamHandlerFactory factory = std::move(it->factory);
        m_streams.erase(it);
        return factory;
    }
    return {};
}

RelayStreamDispatcher::Match RelayStreamDispatcher::chooseStream(std::span<const uint8_t> first,
                                                                 const StreamRoute** route) const {
    bool partial = false;
    for (const auto& r : m_streams) {
        if (startsWith(first, r.prefix)) {
            *route = &r;
            return Match::found;
        }
        // Input shorter than this prefix that agrees with its start, such as AE DB against AE DB
        // CB EC, could still match once more bytes arrive.
        if (first.size() < r.prefix.size() && std::equal(first.begin(), first.end(), r.prefix.begin()))
            partial = true;
    }
    *route = nullptr;
    return partial ? Match::needMore : Match::none;
}

const RelayStreamDispatcher::DatagramRoute* RelayStreamDispatcher::chooseDatagram(
    std::span<const uint8_t> datagram) const {
    for (const auto& r : m_datagrams) {
        if (startsWith(datagram, r.prefix)) return &r;
    }
    return nullptr;
}

// Lets a caller stop buffering once it holds this many bytes and chooseStream still finds no
// route.
size_t RelayStreamDispatcher::longestStreamPrefix() const {
    size_t n = 0;
    for (const auto& r : m_streams) n = std::max(n, r.prefix.size());
    return n;
}

}  // namespace hxrelay
