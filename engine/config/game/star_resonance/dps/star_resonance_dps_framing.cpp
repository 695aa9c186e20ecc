// The stream side of the damage meter: varints, the frame splitter, LZ4
// frames and the per-read bookkeeping of a connection's pending bytes.
#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "engine/common/bufferManager.h"
#include "engine/common/packetText.h"
#include "engine/config/game/star_resonance/dps/star_resonance_dps_vo.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// The log cuts lines at 4096 bytes; the hex of pending data stays well below.
constexpr size_t kMaxHexBytes = 1024;

std::string hexPreview(ByteSpan data) {
    // Data of exactly 1024 bytes is printed whole; anything longer is cut to its first 1024 bytes
    // and marked with a trailing ellipsis.
    if (data.size() <= kMaxHexBytes) return hexText(data.data(), data.size());
    return hexText(data.data(), kMaxHexBytes) + "...";
}

ByteSpan spanOf(const Buffer& buffer) {
    return ByteSpan(buffer.c_data(), buffer.size());
}

// Where the message at `pos` ends: its varint's length and its total length,
// or nothing when it is undecodable, shorter than one byte, runs past the
// data or has no body. Lengths are checked in 64 bits: the 32-bit total of a
// huge varint can wrap below the varint's own length.
struct MessageSpan {
    uint32_t headerLength = 0;
    uint64_t totalLength = 0;
    bool valid = false;
};

MessageSpan messageAt(ByteSpan data, size_t pos) {
    MessageSpan m;
    const Varint v = decodeVarint(data.subspan(pos));
    if (!v.length) return m;
    m.headerLength = v.length;
    // The varint's length is added and 4 taken off: value 10 in one byte gives 10 + 1 - 4 = 7,
    // while value 2 in one byte gives -1 and is rejected.
    const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(v.value + v.length - 4));
    // headerLength is already set here, so handlePayload can step past the varint even though the
    // message is invalid.
    if (length < 1) return m;
    m.totalLength = static_cast<uint64_t>(length);
    // Requiring more than the varint's own length leaves a body of at least one byte.
    m.valid = m.totalLength <= data.size() - pos && m.totalLength > v.length;
    return m;
}

}  // namespace

// Little-endian base-128: each byte gives seven bits, lowest group first, and a clear top bit ends
// the number. Bytes 0x96 0x01 decode to 0x16 | 1 << 7 = 150, length 2. When no terminating byte
// falls within the first ten bytes, or the input is empty, length stays 0, which every caller
// treats as undecodable.
Varint decodeVarint(const uint8_t* data, size_t length) {
    Varint out;
    uint64_t value = 0;
    const size_t limit = std::min<size_t>(length, 10);
    for (size_t i = 0; i < limit; ++i) {
        const uint8_t byte = data[i];
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) {
            out.value = value;
            out.length = static_cast<uint32_t>(i + 1);
            return out;
        }
    }
    return out;
}

// Packs the varint's length into the high 32 bits and the frame length into the low 32, or returns
// 0 when undecodable: 0x96 0x01 gives (2 << 32) | 148, since 150 + 2 - 4 = 148.
uint64_t GetPayloadLength(const uint8_t* data, size_t length) {
    const Varint v = decodeVarint(data, length);
    if (!v.length) return 0;
    const uint32_t frameLength = static_cast<uint32_t>(v.value + v.length - 4);
    return (static_cast<uint64_t>(v.length) << 32) | frameLength;
}

// Returns the offset of the next occurrence of pattern starting after offset 0. It returns
// data.size() when there is none, when pattern is empty or when data is no longer than pattern.
// Starting at 1 passes over a pattern at the very front, so advancing by the result always moves
// at least one byte and a resync never stalls on the same spot.
size_t nextMagicOffset(ByteSpan data, ByteSpan pattern) {
    if (pattern.empty() || data.size() <= pattern.size()) return data.size();
    const size_t last = data.size() - pattern.size();
    for (size_t i = 1; i <= last;) {
        // memchr jumps to each candidate first byte, and memcmp then checks the whole pattern,
        // which last keeps inside data.
        const void* hit = std::memchr(data.data() + i, pattern[0], last - i + 1);
        if (!hit) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data.data());
        if (std::memcmp(data.data() + i, pattern.data(), pattern.size()) == 0) return i;
        ++i;
    }
    return data.size();
}

void findNextMagicBytes(Buffer& buffer, ByteSpan pattern) {
    // Drops everything before the next magic, or the whole buffer when none follows.
    buffer.advance(nextMagicOffset(spanOf(buffer), pattern));
}

// Returns how many leading bytes were consumed; consumeRead keeps the rest for the next read.
size_t StarResonanceDpsService::processTCPBuffer(ByteSpan data) {
    // Reading the clock per hit cost more than the decoding around it.
    struct BatchClock {
        // Sets m_batchNow for the span of this call and clears it on every exit, including a
        // throw, so addDamageData takes one timestamp per batch and reads the clock itself
        // elsewhere.
        explicit BatchClock(uint64_t& now) : m_now(now) { m_now = nowMicros(); }
        ~BatchClock() { m_now = 0; }
        uint64_t& m_now;
    } batch(m_batchNow);
    size_t pos = 0;
    while (pos < data.size()) {
        const ByteSpan rest = data.subspan(pos);
        const Varint v = decodeVarint(rest);
        if (!v.length) {
            if (debugEnabled())
                HXLOG_DEBUG("StarResonanceDpsService unable to decode varint from buffer size:%zu",
                            rest.size());
            // A varint cut off by the end of the data stops the walk here, waiting for more bytes.
            return pos;
        }
        // The frame length counts the varint bytes too, so the frame is rest.first(frameLength)
        // from the varint onward: value 150 in two bytes gives a 148-byte frame.
        const uint32_t frameLength = static_cast<uint32_t>(v.value + v.length - 4);
        if (frameLength < 1 || frameLength > kMaxFrameLength) {
            if (debugEnabled()) {
                HXLOG_DEBUG("StarResonanceDpsService invalid payload length:%u, buffer size:%zu, buffer:%s",
                            frameLength, rest.size(), hexPreview(rest).c_str());
            }
            // Skips to the next magic after this point, or consumes all of rest when none follows,
            // so unparseable bytes are not carried over.
            pos += nextMagicOffset(rest, m_magicBytes);
            continue;
        }
        if (rest.size() < frameLength) {
            if (debugEnabled()) {
                HXLOG_DEBUG("StarResonanceDpsService incomplete payload, need:%u, have:%zu, buffer:%s",
                            frameLength, rest.size(), hexPreview(rest).c_str());
            }
            // An incomplete frame is left unconsumed, from its varint onward, for the next call.
            return pos;
        }
        if (handlePayload(rest.first(frameLength))) {
            pos += frameLength;
        } else {
            // A frame whose compressed block failed is resynced from the magic instead of being
            // skipped by its length.
            pos += nextMagicOffset(rest, m_magicBytes);
        }
    }
    return pos;
}

// The frame's own varint is read again at pos 0, so the first message normally spans the whole
// frame and the loop runs once. An undecodable varint ends the walk as success, an invalid length
// skips just the varint bytes and retries, and only a failed decompression returns false, which
// makes the caller resync.
bool StarResonanceDpsService::handlePayload(ByteSpan frame) {
    size_t pos = 0;
    while (pos < frame.size()) {
        const MessageSpan m = messageAt(frame, pos);
        if (!m.headerLength) return true;
        if (!m.valid) {
            pos += m.headerLength;
            continue;
        }
        const ByteSpan body = frame.subspan(pos + m.headerLength, m.totalLength - m.headerLength);
        if (body.size() >= 2 && body[0] == 0xff && body[1] == 0xff) {
            if (!processCompressed(body)) return false;
        } else {
            // Passes the whole message with its varint, because processPayload parses the message
            // header itself.
            processPayload(frame.subspan(pos, m.totalLength));
        }
        pos += m.totalLength;
    }
    return true;
}

bool StarResonanceDpsService::processCompressed(ByteSpan body) {
    // Layout: 0xff 0xff, a four-byte little-endian decompressed size, then the LZ4 block; bytes 00
    // 10 00 00 declare 4096.
    if (body.size() < 6) return false;
    const uint32_t declared = static_cast<uint32_t>(body[2]) | static_cast<uint32_t>(body[3]) << 8 |
                              static_cast<uint32_t>(body[4]) << 16 | static_cast<uint32_t>(body[5]) << 24;
    // Checked before anything is allocated: the length is the peer's word.
    if (declared > kMaxDecompressed) {
        HXLOG_ERROR("StarResonanceDpsService decompress failed, declared size:%u", declared);
        return false;
    }
    // The scratch buffer only grows, to at least 64 KiB, and is reused across frames; its bytes
    // are left uninitialised because only what LZ4 writes is read.
    if (m_decompressedCapacity < declared) {
        const size_t capacity = std::max<size_t>(declared, 64u << 10);
        m_decompressed = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        m_decompressedCapacity = capacity;
    }
    // The declared size caps the output: LZ4 returns a negative count for a malformed block or one
    // that would exceed it, and may produce fewer bytes than declared.
    const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data() + 6),
                                             reinterpret_cast<char*>(m_decompressed.get()),
                                             static_cast<int>(body.size() - 6), static_cast<int>(declared));
    if (produced < 0) {
        HXLOG_ERROR("StarResonanceDpsService decompress failed, return size:%d", produced);
        return false;
    }
    // Only what the block yielded: the rest of the scratch holds older frames.
    processPayload(ByteSpan(m_decompressed.get(), static_cast<size_t>(produced)));
    return true;
}

void StarResonanceDpsService::processPayload(ByteSpan list) {
    size_t pos = 0;
    while (pos < list.size()) {
        const MessageSpan m = messageAt(list, pos);
        // Unlike handlePayload, the first invalid message ends the list here.
        if (!m.valid) break;
        const ByteSpan body = list.subspan(pos + m.headerLength, m.totalLength - m.headerLength);
        // An exception from one parser skips the remaining parsers for this message only, and the
        // walk continues with the next message.
        try {
            scanForIdentityUniversalLastA(body);
            scanForIdentityUniversalLastB(body);
            parseSummonID(body);
            parsePlayerDPS(body);
            parsePlayerHPS(body);
        } catch (const std::exception& e) {
            HXLOG_ERROR("StarResonanceDpsService processPayload exception, err:%s", e.what());
        }
        pos += m.totalLength;
    }
}

StarResonanceDpsService::ReadVerdict StarResonanceDpsService::consumeRead(SocketInfo& info,
                                                                          BufferPtr received, uint64_t now,
                                                                          int descriptor) {
    // The cache is moved out first, so each return leaves info.cache empty unless it is explicitly
    // put back.
    BufferPtr pending = std::move(info.cache);
    if (!pending || pending->empty()) {
        pending = std::move(received);
    } else if (received && !received->empty()) {
        if (pending->tailroom() >= received->size()) {
            pending->write(received->c_data(), received->size());
        } else {
            // Room to grow into, so that a frame arriving in many reads is
            // not copied once per read.
            const size_t combined = pending->size() + received->size();
            // 10 KiB pending plus 2 KiB received gives 12 KiB combined and a new capacity of
            // max(24, 28) = 28 KiB.
            BufferPtr grown =
                newBuffer(static_cast<uint32_t>(std::max(combined * 2, combined + (16u << 10))));
            grown->write(pending->c_data(), pending->size());
            grown->write(received->c_data(), received->size());
            pending = std::move(grown);
        }
    }
    // Reached when received was null and the cache was empty.
    if (!pending) return ReadVerdict::kReadMore;

    if (info.verified) {
        info.lastActiveTime = now;
        const size_t used = processTCPBuffer(spanOf(*pending));
        pending->advance(used);
        if (pending->empty()) {
            info.noProgressCount = 0;
            return ReadVerdict::kReadMore;
        }
        // Any progress resets the counter. After kNoProgressLimit reads in a row without progress,
        // the buffer is resynced to the next magic; the resync does not reset the counter, so each
        // further read without progress resyncs again.
        if (used) {
            info.noProgressCount = 0;
        } else if (++info.noProgressCount >= kNoProgressLimit) {
            findNextMagicBytes(*pending, m_magicBytes);
            HXLOG_DEBUG("Aion2DpsService socket invalid data too many times, try to find next magic bytes");
        }
        if (!pending->empty()) info.cache = std::move(pending);
        return ReadVerdict::kReadMore;
    }

    // An unverified connection closes once kIdleMicros have passed since lastActiveTime, which
    // this path does not refresh; min turns a lastActiveTime ahead of now into zero elapsed time.
    if (now - std::min(now, info.lastActiveTime) >= kIdleMicros) return ReadVerdict::kClose;
    const ByteSpan data = spanOf(*pending);
    const ByteSpan pattern(m_magicBytes);
    const auto first = std::search(data.begin(), data.end(), pattern.begin(), pattern.end());
    auto second = data.end();
    // Verification needs two non-overlapping occurrences of the magic, and the second search runs
    // only when at least twice the pattern's length remains from the first.
    if (first != data.end() && data.end() - first > static_cast<ptrdiff_t>(2 * pattern.size() - 1))
        second = std::search(first + pattern.size(), data.end(), pattern.begin(), pattern.end());
    if (second == data.end()) {
        // Without a second occurrence all bytes are kept until the cache grows past
        // kMaxUnverifiedCache, and then the connection is closed.
        if (pending->size() > kMaxUnverifiedCache) return ReadVerdict::kClose;
        info.cache = std::move(pending);
        return ReadVerdict::kReadMore;
    }
    const size_t secondPos = static_cast<size_t>(second - data.begin());
    info.verified = true;
    // Everything through the end of the second magic is discarded: with a 4-byte pattern and the
    // second at offset 10, 14 bytes go.
    pending->advance(secondPos + pattern.size());
    HXLOG_DEBUG("Aion2DpsService session verified, this:%p, cache size:%zu, pos:%zu, socket:%d",
                static_cast<void*>(this), pending->size(), secondPos, descriptor);
    // The remainder is parsed at once rather than waiting for the next read.
    if (!pending->empty()) pending->advance(processTCPBuffer(spanOf(*pending)));
    if (!pending->empty()) info.cache = std::move(pending);
    return ReadVerdict::kReadMore;
}

}  // namespace hxproxy
