/*
 * Wraps an input stream, either the caller's or an internal istringstream holding a copy of the
 * bytes, and decodes integers, floats, bit fields and byte runs from it, plus static helpers that
 * transform byte strings. init sets the stream to throw on eof, fail or bad, so any short read
 * surfaces as std::ios_base::failure. is_eof and read_bytes_term without eos_error narrow that
 * mask for a while and always restore it. Bit reads keep leftover bits in m_bits and m_bitsLeft;
 * byte-level reads ignore them, so align_to_byte is called between the two kinds.
 */
#include "engine/binstream/kstream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace kaitai {

namespace {

// Non-seekable streams are read in pieces of this size, so that a count
// taken from the input never allocates more than the data that arrived.
constexpr std::streamsize kChunk = 64 * 1024;

// Used as the exception mask, so reaching the end, a failed extraction and a broken buffer all
// throw.
const std::ios_base::iostate kAllFailures =
    std::istream::eofbit | std::istream::failbit | std::istream::badbit;

}  // namespace

// The stream is borrowed; m_ownStream stays empty and unused in this case.
kstream::kstream(std::istream* io) : m_io(io) {
    init();
}

// m_io points at the member istringstream, so the object owns both the stream and its copy of the
// bytes.
kstream::kstream(const std::string& data) : m_io(&m_ownStream), m_ownStream(data) {
    init();
}

void kstream::init() {
    // Runs after m_io is set in either constructor; from here on every read that falls short
    // throws.
    m_io->exceptions(kAllFailures);
    align_to_byte();
}

// Pending bits mean data is still available. Otherwise it peeks one byte with get and puts it back
// with unget. The mask is narrowed to badbit so that hitting the end only sets flags, and the old
// mask is restored on every path, including the rethrow.
bool kstream::is_eof() const {
    if (m_bitsLeft > 0) return false;
    const std::ios_base::iostate saved = m_io->exceptions();
    m_io->exceptions(std::istream::badbit);
    bool eof = false;
    try {
        if (m_io->get() == std::char_traits<char>::eof()) {
            // Clearing is required: restoring a mask that includes eofbit while eofbit is set
            // would throw at once.
            m_io->clear();
            eof = true;
        } else {
            m_io->unget();
        }
    } catch (...) {
        m_io->exceptions(saved);
        throw;
    }
    m_io->exceptions(saved);
    return eof;
}

// The pending bit state is kept. A failed seek throws under the mask set by init.
void kstream::seek(uint64_t pos) {
    m_io->seekg(static_cast<std::streamoff>(pos), std::istream::beg);
}

uint64_t kstream::pos() {
    return static_cast<uint64_t>(static_cast<std::streamoff>(m_io->tellg()));
}

// Remembers the current position, seeks to the end to read its offset, then seeks back. For
// example, at position 10 in a 100-byte stream it returns 100 and leaves the stream at 10.
uint64_t kstream::size() {
    const std::istream::pos_type here = m_io->tellg();
    m_io->seekg(0, std::istream::end);
    const std::istream::pos_type end = m_io->tellg();
    m_io->seekg(here);
    return static_cast<uint64_t>(static_cast<std::streamoff>(end));
}

void kstream::align_to_byte() {
    m_bitsLeft = 0;
    m_bits = 0;
}

std::streamoff kstream::remaining() {
    // Probed through the buffer so that a stream that cannot seek answers
    // -1 instead of throwing.
    std::streambuf* buf = m_io->rdbuf();
    // A stream already at eof or failed reports unknown rather than probing its buffer.
    if (!buf || !m_io->good()) return -1;
    const std::streamoff here = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here < 0) return -1;
    const std::streamoff end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    // Returns the buffer to where it was, because the end probe moved it.
    buf->pubseekpos(here, std::ios_base::in);
    // A failed end probe returns -1, which is below any valid position, so it also yields unknown.
    if (end < here) return -1;
    return end - here;
}

// With the mask from init, setstate itself throws ios_base::failure.
void kstream::failAtEnd() {
    m_io->setstate(std::istream::eofbit | std::istream::failbit);
    // Only reached when the caller's stream had its exception mask changed.
    throw std::ios_base::failure("kstream: end of stream");
}

// A count of zero or less reads nothing; a short read throws through the mask.
void kstream::readExact(char* dst, std::streamsize n) {
    if (n > 0) m_io->read(dst, n);
}

// The first byte becomes the most significant: bytes 12 34 read as uint16_t give 0x1234.
template <typename T>
T kstream::readBe() {
    unsigned char b[sizeof(T)];
    readExact(reinterpret_cast<char*>(b), sizeof(T));
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | b[i];
    return static_cast<T>(v);
}

// The loop runs from the last byte down, so the first byte ends up least significant: bytes 12 34
// give 0x3412.
template <typename T>
T kstream::readLe() {
    unsigned char b[sizeof(T)];
    readExact(reinterpret_cast<char*>(b), sizeof(T));
    uint64_t v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = (v << 8) | b[i];
    return static_cast<T>(v);
}

// The signed reads reinterpret the unsigned value; for example 0xFF read by read_s1 yields -1.
int8_t kstream::read_s1() {
    return static_cast<int8_t>(read_u1());
}
int16_t kstream::read_s2be() {
    return static_cast<int16_t>(readBe<uint16_t>());
}
int32_t kstream::read_s4be() {
    return static_cast<int32_t>(readBe<uint32_t>());
}
int64_t kstream::read_s8be() {
    return static_cast<int64_t>(readBe<uint64_t>());
}
int16_t kstream::read_s2le() {
    return static_cast<int16_t>(readLe<uint16_t>());
}
int32_t kstream::read_s4le() {
    return static_cast<int32_t>(readLe<uint32_t>());
}
int64_t kstream::read_s8le() {
    return static_cast<int64_t>(readLe<uint64_t>());
}

uint8_t kstream::read_u1() {
    char c;
    readExact(&c, 1);
    return static_cast<uint8_t>(c);
}
uint16_t kstream::read_u2be() {
    return readBe<uint16_t>();
}
uint32_t kstream::read_u4be() {
    return readBe<uint32_t>();
}
uint64_t kstream::read_u8be() {
    return readBe<uint64_t>();
}
uint16_t kstream::read_u2le() {
    return readLe<uint16_t>();
}
uint32_t kstream::read_u4le() {
    return readLe<uint32_t>();
}
uint64_t kstream::read_u8le() {
    return readLe<uint64_t>();
}

// Byte order is settled by the integer read; the bits are then copied unchanged into the float.
float kstream::read_f4be() {
    const uint32_t bits = read_u4be();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
double kstream::read_f8be() {
    const uint64_t bits = read_u8be();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
float kstream::read_f4le() {
    const uint32_t bits = read_u4le();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
double kstream::read_f8le() {
    const uint64_t bits = read_u8le();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// bitsNeeded is how many bits must come from new bytes beyond the leftovers. Trace from empty
// state, n=3, byte 0xB2 (10110010): newBitsLeft = ((-3)%8+8)%8 = 5, result = 0xB2>>5 = 0b101, and
// m_bits keeps 0b10010. A following n=2 gives bitsNeeded -3, returns 0b10010>>3 = 0b10, and leaves
// 3 bits 0b010.
uint64_t kstream::read_bits_int_be(int n) {
    const int bitsNeeded = n - m_bitsLeft;
    if (bitsNeeded > 0 && (bitsNeeded + 7) / 8 > 8)
        throw std::runtime_error("read_bits_int_be: more than 8 bytes requested");
    // Outside 0..64 the shifts below would be undefined.
    if (n < 0 || n > 64) throw std::runtime_error("read_bits_int_be: bit count out of range");
    const int newBitsLeft = ((-bitsNeeded) % 8 + 8) % 8;
    uint64_t result;
    if (bitsNeeded > 0) {
        const int bytesNeeded = (bitsNeeded + 7) / 8;
        unsigned char buf[8];
        readExact(reinterpret_cast<char*>(buf), bytesNeeded);
        uint64_t r = 0;
        for (int i = 0; i < bytesNeeded; ++i) r = (r << 8) | buf[i];
        // The old leftover bits sit above the new ones. The <64 guard avoids a 64-bit shift, which
        // only arises when no bits were left and m_bits is 0.
        result = (r >> newBitsLeft) | (bitsNeeded < 64 ? m_bits << bitsNeeded : 0);
        m_bits = r;
    } else {
        result = m_bits >> -bitsNeeded;
    }
    m_bitsLeft = newBitsLeft;
    // Keeps only the low newBitsLeft bits as leftovers; when newBitsLeft is 0 the mask is 0.
    m_bits &= (uint64_t{1} << m_bitsLeft) - 1;
    return result;
}

// Bits are taken from the least significant end. Trace from empty state, n=3, byte 0xB2: result =
// 0xB2 masked to 0b010, m_bits = 0xB2>>3 = 0b10110, and 5 bits are left. Then n=2 returns 0b10,
// and m_bits becomes 0b101 with 3 bits left.
uint64_t kstream::read_bits_int_le(int n) {
    const int bitsNeeded = n - m_bitsLeft;
    if (bitsNeeded > 0 && (bitsNeeded + 7) / 8 > 8)
        throw std::runtime_error("read_bits_int_le: more than 8 bytes requested");
    if (n < 0 || n > 64) throw std::runtime_error("read_bits_int_le: bit count out of range");
    uint64_t result;
    if (bitsNeeded > 0) {
        const int bytesNeeded = (bitsNeeded + 7) / 8;
        unsigned char buf[8];
        readExact(reinterpret_cast<char*>(buf), bytesNeeded);
        uint64_t r = 0;
        for (int i = bytesNeeded; i-- > 0;) r = (r << 8) | buf[i];
        // New bytes sit above the leftover bits, which form the low end of the result.
        result = (r << m_bitsLeft) | m_bits;
        m_bits = bitsNeeded < 64 ? r >> bitsNeeded : 0;
    } else {
        result = m_bits;
        m_bits >>= n;
    }
    m_bitsLeft = ((-bitsNeeded) % 8 + 8) % 8;
    if (n < 64) result &= (uint64_t{1} << n) - 1;
    return result;
}

// When the remaining size is known, the count is checked before the allocation. Otherwise the
// string grows one chunk per read, so memory grows only as data actually arrives, and a short read
// throws mid-way.
std::string kstream::read_bytes(std::streamsize len) {
    if (len < 0) throw std::length_error("read_bytes: requested a negative amount");
    const std::streamoff left = remaining();
    if (left >= 0) {
        // The count usually comes from the input: check it before allocating.
        if (len > left) failAtEnd();
        std::string result(static_cast<size_t>(len), '\0');
        readExact(result.data(), len);
        return result;
    }
    std::string result;
    // For len 150000, the pieces are 65536, 65536 and 18928.
    while (static_cast<std::streamsize>(result.size()) < len) {
        const std::streamsize piece =
            std::min<std::streamsize>(kChunk, len - static_cast<std::streamsize>(result.size()));
        const size_t at = result.size();
        result.resize(at + static_cast<size_t>(piece));
        readExact(result.data() + at, piece);
    }
    return result;
}

// The streambuf iterators read to the end without touching the stream's state flags, so reaching
// the end does not throw here.
std::string kstream::read_bytes_full() {
    return std::string(std::istreambuf_iterator<char>(*m_io), std::istreambuf_iterator<char>());
}

// getline extracts up to and including term but drops it from result. With eos_error the end is
// reached under the full mask, so a missing terminator throws.
std::string kstream::read_bytes_term(char term, bool include, bool consume, bool eos_error) {
    std::string result;
    const std::ios_base::iostate saved = m_io->exceptions();
    if (!eos_error) m_io->exceptions(std::istream::badbit);
    try {
        std::getline(*m_io, result, term);
    } catch (...) {
        m_io->exceptions(saved);
        throw;
    }
    // The eof flag is set here only when the end came before any terminator.
    if (!eos_error && m_io->eof()) {
        // Without error-at-end the bytes up to the end are the result and
        // the stream stays usable at its end.
        m_io->clear();
        m_io->exceptions(saved);
        return result;
    }
    m_io->exceptions(saved);
    if (include) result.push_back(term);
    // Steps back over the extracted terminator so the next read starts at it.
    if (!consume) m_io->unget();
    return result;
}

// Returns the bytes that were read, which equal expected on success; a short read throws before
// the comparison.
std::string kstream::ensure_fixed_contents(const std::string& expected) {
    std::string actual = read_bytes(static_cast<std::streamsize>(expected.size()));
    if (actual != expected)
        throw std::runtime_error("ensure_fixed_contents: actual data does not match expected data");
    return actual;
}

// Removes trailing pad_byte copies only; input made entirely of padding gives an empty string.
std::string kstream::bytes_strip_right(const std::string& src, char pad_byte) {
    size_t end = src.size();
    while (end > 0 && src[end - 1] == pad_byte) --end;
    return src.substr(0, end);
}

// Cuts at the first term, keeping it when include is set; input without term is returned whole.
std::string kstream::bytes_terminate(const std::string& src, char term, bool include) {
    const size_t at = src.find(term);
    if (at == std::string::npos) return src;
    return src.substr(0, include ? at + 1 : at);
}

std::string kstream::process_xor_one(const std::string& data, uint8_t key) {
    std::string result(data);
    for (char& c : result) c = static_cast<char>(static_cast<uint8_t>(c) ^ key);
    return result;
}

// The key repeats over the data: byte i uses key[i % key.size()], so with a 3-byte key, byte 4
// uses key[1]. An empty key is rejected because the modulo would divide by zero.
std::string kstream::process_xor_many(const std::string& data, const std::string& key) {
    if (key.empty()) throw std::invalid_argument("process_xor_many: empty key");
    std::string result(data);
    for (size_t i = 0; i < result.size(); ++i) result[i] = static_cast<char>(result[i] ^ key[i % key.size()]);
    return result;
}

// amount is normalized into 0..7, so -1 becomes 7. For example, byte 0x81 rotated by 1 gives 0x03.
std::string kstream::process_rotate_left(const std::string& data, int amount) {
    const int k = (amount % 8 + 8) % 8;
    std::string result(data);
    if (k == 0) return result;
    for (char& c : result) {
        const uint8_t b = static_cast<uint8_t>(c);
        c = static_cast<char>(static_cast<uint8_t>((b << k) | (b >> (8 - k))));
    }
    return result;
}

// The result always lies in 0..b-1: mod(-7, 3) computes -7 % 3 = -1, then adds 3 to give 2.
int kstream::mod(int a, int b) {
    if (b <= 0) throw std::invalid_argument("mod: divisor b <= 0");
    int r = a % b;
    if (r < 0) r += b;
    return r;
}

// errno is reset so a stale value is not misread. The whole string must be consumed: strtoll skips
// leading whitespace, but trailing characters are rejected.
int64_t kstream::string_to_int(const std::string& str, int base) {
    const char* begin = str.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, base);
    if (errno == EINVAL || end != begin + str.size()) throw std::invalid_argument("string_to_int");
    if (errno == ERANGE) throw std::out_of_range("string_to_int");
    return value;
}

std::string kstream::reverse(const std::string& val) {
    return std::string(val.rbegin(), val.rend());
}

// The minimum starts at 255 and the maximum at 0, so empty input returns those values.
uint8_t kstream::byte_array_min(const std::string& val) {
    uint8_t m = 255;
    for (char c : val) m = std::min<uint8_t>(m, static_cast<uint8_t>(c));
    return m;
}

uint8_t kstream::byte_array_max(const std::string& val) {
    uint8_t m = 0;
    for (char c : val) m = std::max<uint8_t>(m, static_cast<uint8_t>(c));
    return m;
}

}  // namespace kaitai
