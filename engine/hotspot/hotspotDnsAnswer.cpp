#include "engine/hotspot/hotspotDnsAnswer.h"

namespace hxproxy {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;

uint16_t word(const uint8_t* data, size_t offset) {
    return static_cast<uint16_t>((data[offset] << 8) | data[offset + 1]);
}

uint8_t lower(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

// Length of the question (name, type, class) at the header's end, 0 when it
// is malformed. Questions carry their name whole: a pointer is refused.
size_t questionLength(const uint8_t* data, size_t length) {
    size_t at = kHeaderSize;
    while (true) {
        if (at >= length || at - kHeaderSize >= kMaxName) return 0;
        const uint8_t label = data[at];
        if (label == 0) break;
        if (label > kMaxLabel) return 0;
        at += 1 + label;
    }
    at += 1 + 4;
    return at <= length ? at - kHeaderSize : 0;
}

}  // namespace

bool HotspotDnsAnswer::matches(const uint8_t* query, size_t queryLength, const uint8_t* reply,
                               size_t replyLength) {
    if (!query || !reply || queryLength < kHeaderSize || replyLength < kHeaderSize) return false;
    if (word(query, 0) != word(reply, 0)) return false;
    // QR set on the reply only; one question on both sides.
    if ((reply[2] & 0x80) == 0 || (query[2] & 0x80) != 0) return false;
    if (word(query, 4) != 1 || word(reply, 4) != 1) return false;
    const size_t asked = questionLength(query, queryLength);
    if (asked == 0 || questionLength(reply, replyLength) != asked) return false;
    // Labels and lengths line up (same total, walked from the same start).
    size_t at = kHeaderSize;
    while (query[at] != 0) {
        const size_t label = query[at];
        if (reply[at] != label) return false;
        for (size_t i = at + 1; i <= at + label; ++i) {
            if (lower(query[i]) != lower(reply[i])) return false;
        }
        at += 1 + label;
    }
    if (reply[at] != 0) return false;
    for (size_t i = at + 1; i < at + 5; ++i) {
        if (query[i] != reply[i]) return false;
    }
    return true;
}

}  // namespace hxproxy
