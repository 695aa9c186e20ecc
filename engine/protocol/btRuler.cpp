/*
 * Matches a flow's first payload against fixed byte patterns chosen by IP protocol number.
 * BTRuler::match only guards against a null buffer and hands the bytes to matchBytes, which logs
 * the pattern that hit.
 */
#include "engine/protocol/btRuler.h"

#include <cstring>
#include <string_view>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

constexpr uint8_t kIpProtoTcp = 6;
constexpr uint8_t kIpProtoUdp = 17;

bool startsWith(const uint8_t* data, size_t size, std::string_view prefix) {
    // The length test comes first so memcmp never reads past the payload.
    return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// Searched as bytes rather than as the payload's hexadecimal text: no copy of
// the datagram, and no false hit straddling two bytes.
constexpr std::string_view kGetPeersKey = "1:q9:get_peers";
// Split into two literals so that the B does not run on into the \x13 hex escape; 0x13 is 19, the
// length of the text that follows.
constexpr std::string_view kHandshake =
    "\x13"
    "BitTorrent protocol";
// The first 12 characters of "GET /announce".
constexpr std::string_view kTrackerGet = "GET /announc";
constexpr std::string_view kDhtQuery = "d1:q20";
// Built with an explicit length: the leading zero bytes would otherwise end the string at size 0.
constexpr std::string_view kUdpTrackerMagic{"\x00\x00\x04\x17\x27\x10\x19\x80", 8};

bool matchBytes(const uint8_t* data, size_t size, uint32_t protocol) {
    if (protocol == kIpProtoTcp) {
        if (startsWith(data, size, kTrackerGet)) {
            HXLOG_DEBUG("Tracker http request found.");
            return true;
        }
        if (startsWith(data, size, kHandshake)) {
            HXLOG_DEBUG("BitTorrent protocol found.");
            return true;
        }
        return false;
    }
    if (protocol != kIpProtoUdp || size == 0) return false;
    // Only UDP payloads starting with 'd' are tested for the two DHT patterns, and the get_peers
    // key is searched anywhere in the datagram.
    if (data[0] == 'd') {
        if (startsWith(data, size, kDhtQuery)) {
            HXLOG_DEBUG("DHT query found.");
            return true;
        }
        std::string_view bytes(reinterpret_cast<const char*>(data), size);
        if (bytes.find(kGetPeersKey) != std::string_view::npos) {
            HXLOG_DEBUG("DHT get_peers found.");
            return true;
        }
    }
    if (startsWith(data, size, kUdpTrackerMagic)) {
        HXLOG_DEBUG("Tracker udp connect request found.");
        return true;
    }
    return false;
}

}  // namespace

bool BTRuler::match(const BufferPtr& payload, uint32_t protocol) {
    if (!payload) return false;
    return matchBytes(payload->c_data(), payload->size(), protocol);
}

}  // namespace hxproxy
