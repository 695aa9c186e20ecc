#include "engine/session/streamScrambler.h"

#include <cstring>

namespace hxproxy {

void StreamScrambler::apply(uint8_t* data, size_t size) noexcept {
    if (size == 0) return;
    // The key rotated to the current phase, so that whole words line up with
    // the stream; 2^32 is a multiple of 8, so the wrap keeps the phase too.
    const unsigned phase = m_position & 7u;
    uint8_t rotated[8];
    for (unsigned i = 0; i < 8; ++i) rotated[i] = m_key[(phase + i) & 7u];
    uint64_t word;
    std::memcpy(&word, rotated, 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= word;
        std::memcpy(data + i, &chunk, 8);
    }
    for (unsigned j = 0; i < size; ++i, ++j) data[i] ^= rotated[j];
    m_position += static_cast<uint32_t>(size);
}

}  // namespace hxproxy
