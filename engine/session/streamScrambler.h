// XOR scrambling of one direction of a tunnel byte stream with the flow's
// 8-byte session tag: byte i of the stream is XORed with key[i mod 8]. The
// position wraps as a u32, so a stream longer than 4 GiB keeps its phase.
// The same call scrambles and descrambles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace hxproxy {

class StreamScrambler {
public:
    using Key = std::array<uint8_t, 8>;

    StreamScrambler() = default;
    explicit StreamScrambler(const Key& key) : m_key(key) {}

    // In place over `size` bytes at `data`; the position grows by `size`.
    void apply(uint8_t* data, size_t size) noexcept;

    uint32_t position() const { return m_position; }
    const Key& key() const { return m_key; }

private:
    Key m_key{};
    uint32_t m_position = 0;
};

}  // namespace hxproxy
