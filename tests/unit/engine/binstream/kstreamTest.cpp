/*
 * Exercises the kstream binary reader on in-memory, caller-owned and non-seeking streams. It
 * covers integers and floats in both byte orders, bit fields, end of stream and position, byte
 * reads bounded by what remains, terminated and fixed reads, and the static byte-array and number
 * helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ios>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/binstream/kstream.h"

using kaitai::kstream;

namespace {

// Builds a byte string from ints; each value is narrowed to char, so 0xFF yields the single byte
// 0xFF.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// A stream buffer that cannot seek, as a socket or pipe would be.
class ForwardOnlyBuf : public std::streambuf {
public:
    // Points the get area at the owned string; no seek methods are overridden, so std::streambuf's
    // defaults make every seek fail.
    explicit ForwardOnlyBuf(std::string data) : m_data(std::move(data)) {
        setg(m_data.data(), m_data.data(), m_data.data() + m_data.size());
    }

private:
    std::string m_data;
};

}  // namespace

TEST(KStreamTest, IntegersInBothByteOrders) {
    const std::string data = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    struct Case {
        const char* name;
        uint64_t (*read)(kstream&);
        uint64_t expected;
    };
    const Case cases[] = {
        {"u1", [](kstream& k) -> uint64_t { return k.read_u1(); }, 0x01},
        {"u2be", [](kstream& k) -> uint64_t { return k.read_u2be(); }, 0x0102},
        {"u2le", [](kstream& k) -> uint64_t { return k.read_u2le(); }, 0x0201},
        {"u4be", [](kstream& k) -> uint64_t { return k.read_u4be(); }, 0x01020304},
        {"u4le", [](kstream& k) -> uint64_t { return k.read_u4le(); }, 0x04030201},
        {"u8be", [](kstream& k) -> uint64_t { return k.read_u8be(); }, 0x0102030405060708ull},
        {"u8le", [](kstream& k) -> uint64_t { return k.read_u8le(); }, 0x0807060504030201ull},
    };
    for (const Case& c : cases) {
        // A fresh stream per case, so every read starts at the first byte; u8le, for example,
        // turns 01..08 into 0x0807060504030201.
        kstream ks(data);
        EXPECT_EQ(c.read(ks), c.expected) << c.name;
    }

    kstream neg(
        bytes({0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // These four reads consume one stream in order, each starting where the last ended: 1+2+4+8 =
    // 15 bytes, exactly the input.
    EXPECT_EQ(neg.read_s1(), -1);
    EXPECT_EQ(neg.read_s2le(), -2);  // FE FF
    EXPECT_EQ(neg.read_s4le(), -2);  // FE FF FF FF
    EXPECT_EQ(neg.read_s8le(), -2);  // FE FF FF FF FF FF FF FF
}

TEST(KStreamTest, SignedAndFloatingPoint) {
    // Traced: FF FE big-endian is -2, 80 00 00 00 is INT32_MIN, 3F 80 00 00 is 1.0f, and eight
    // bytes ending F0 3F read little-endian give 0x3FF0000000000000, which is 1.0.
    kstream ks(bytes({0xFF, 0xFE, 0x80, 0x00, 0x00, 0x00, 0x3F, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0xF0, 0x3F}));
    EXPECT_EQ(ks.read_s2be(), -2);
    EXPECT_EQ(ks.read_s4be(), INT32_MIN);
    EXPECT_EQ(ks.read_f4be(), 1.0f);
    EXPECT_EQ(ks.read_f8le(), 1.0);
    EXPECT_TRUE(ks.is_eof());

    // 00 00 80 BF little-endian is 0xBF800000, which is -1.0f; the next eight bytes read
    // big-endian are the double nearest pi.
    kstream le(bytes({0x00, 0x00, 0x80, 0xBF, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}));
    EXPECT_EQ(le.read_f4le(), -1.0f);
    EXPECT_DOUBLE_EQ(le.read_f8be(), M_PI);
}

TEST(KStreamTest, BitFieldsBigAndLittleEndian) {
    kstream be(bytes({0xA5, 0x0F}));
    // Big-endian bits come from the top of each byte: A from 0xA5, then its 5 and the 0 of 0x0F
    // make 0x50, then F.
    EXPECT_EQ(be.read_bits_int_be(4), 0xAu);
    EXPECT_EQ(be.read_bits_int_be(8), 0x50u);
    EXPECT_EQ(be.read_bits_int_be(4), 0xFu);
    EXPECT_TRUE(be.is_eof());  // no bits left over

    kstream le(bytes({0xA5, 0x0F}));
    // Little-endian bits come from the bottom: 5 from 0xA5, then its A as the low nibble and the F
    // of 0x0F above it make 0xFA, leaving 0.
    EXPECT_EQ(le.read_bits_int_le(4), 0x5u);
    EXPECT_EQ(le.read_bits_int_le(8), 0xFAu);
    EXPECT_EQ(le.read_bits_int_le(4), 0x0u);
    EXPECT_TRUE(le.is_eof());
}

TEST(KStreamTest, BitFieldWidthLimits) {
    const std::string nine(9, '\xFF');
    {
        kstream ks(nine);
        try {
            ks.read_bits_int_be(65);
            FAIL() << "65 bits read";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "read_bits_int_be: more than 8 bytes requested");
        }
        // The width is checked before any byte is consumed, so the position stays at zero.
        EXPECT_EQ(ks.pos(), 0u);
    }
    {
        kstream ks(nine);
        EXPECT_THROW(ks.read_bits_int_le(65), std::runtime_error);
    }
    {
        kstream ks(bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(ks.read_bits_int_be(64), 0x0102030405060708ull);
        EXPECT_EQ(ks.pos(), 8u);
    }
    {
        kstream ks(bytes({1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(ks.read_bits_int_le(64), 0x0807060504030201ull);
    }
    {
        // With bits buffered, 65 fits in 8 bytes but not in the result.
        kstream ks(nine);
        ks.read_bits_int_be(1);
        EXPECT_THROW(ks.read_bits_int_be(65), std::runtime_error);
        EXPECT_THROW(ks.read_bits_int_le(-1), std::runtime_error);
    }
}

TEST(KStreamTest, EndOfStream) {
    kstream ks(bytes({0x42}));
    EXPECT_FALSE(ks.is_eof());
    EXPECT_EQ(ks.read_u1(), 0x42);
    EXPECT_TRUE(ks.is_eof());
    EXPECT_TRUE(ks.is_eof());  // asking leaves the stream usable
    EXPECT_THROW(ks.read_u1(), std::ios_base::failure);

    kstream bits(bytes({0xF0}));
    bits.read_bits_int_be(3);
    EXPECT_FALSE(bits.is_eof());  // five bits are still buffered
    // Dropping the five buffered bits is what lets is_eof report true.
    bits.align_to_byte();
    EXPECT_TRUE(bits.is_eof());

    kstream shortRead(bytes({1, 2, 3}));
    // Three bytes cannot satisfy a four-byte read, so it throws instead of returning a partial
    // value.
    EXPECT_THROW(shortRead.read_u4be(), std::ios_base::failure);
}

TEST(KStreamTest, PositionAndSize) {
    kstream ks(bytes({10, 11, 12, 13, 14}));
    EXPECT_EQ(ks.size(), 5u);
    ks.seek(3);
    EXPECT_EQ(ks.pos(), 3u);
    EXPECT_EQ(ks.read_u1(), 13);
    EXPECT_EQ(ks.size(), 5u);
    EXPECT_EQ(ks.pos(), 4u);
    ks.seek(0);
    EXPECT_EQ(ks.read_bytes_full(), bytes({10, 11, 12, 13, 14}));
    EXPECT_TRUE(ks.is_eof());

    std::istringstream external(std::string("abc"));
    // Wraps the caller's stream by pointer; reads advance that stream, so pos is 2 after two
    // bytes.
    kstream onCallerStream(&external);
    EXPECT_EQ(onCallerStream.read_bytes(2), "ab");
    EXPECT_EQ(onCallerStream.pos(), 2u);
}

TEST(KStreamTest, ReadBytesChecksCountAgainstWhatRemains) {
    kstream ks(bytes({1, 2, 3, 4}));
    EXPECT_EQ(ks.read_bytes(0), "");
    EXPECT_EQ(ks.read_bytes(2), bytes({1, 2}));
    // A count taken from hostile input must fail without allocating it.
    EXPECT_THROW(ks.read_bytes(std::numeric_limits<std::streamsize>::max()), std::ios_base::failure);
    EXPECT_THROW(ks.read_bytes(std::streamsize{1} << 40), std::ios_base::failure);
    // A negative count throws std::length_error, a different type from the too-large counts above.
    EXPECT_THROW(ks.read_bytes(-1), std::length_error);

    kstream exact(bytes({1, 2, 3}));
    EXPECT_THROW(exact.read_bytes(4), std::ios_base::failure);
}

TEST(KStreamTest, ReadBytesFromStreamThatCannotSeek) {
    ForwardOnlyBuf buf(std::string(100000, 'x') + "yz");
    std::istream in(&buf);
    kstream ks(&in);
    // Without seeking the remaining size cannot be measured, yet a 100001-byte read still succeeds
    // and stops exactly there, so the next byte is 'z', not 'y'.
    EXPECT_EQ(ks.read_bytes(100001).size(), 100001u);
    EXPECT_EQ(ks.read_u1(), 'z');

    ForwardOnlyBuf small("abc");
    std::istream smallIn(&small);
    kstream huge(&smallIn);
    EXPECT_THROW(huge.read_bytes(std::streamsize{1} << 40), std::ios_base::failure);
}

TEST(KStreamTest, ReadBytesUpToTerminator) {
    {
        kstream ks(bytes({'a', 'b', 0, 'c'}));
        // After the terminator the flags are, in order: keep it in the result, consume it, throw
        // if the stream ends first. Here it is dropped but consumed, so pos is 3.
        EXPECT_EQ(ks.read_bytes_term(0, false, true, true), "ab");
        EXPECT_EQ(ks.pos(), 3u);
        EXPECT_EQ(ks.read_u1(), 'c');
    }
    {
        kstream ks(bytes({'a', 'b', 0, 'c'}));
        EXPECT_EQ(ks.read_bytes_term(0, true, false, true), bytes({'a', 'b', 0}));
        EXPECT_EQ(ks.pos(), 2u);  // terminator left in the stream
        EXPECT_EQ(ks.read_u1(), 0);
    }
    {
        kstream ks(std::string("abc"));
        // No terminator and the last flag set: reaching end of stream is an error, while with that
        // flag clear the rest is returned.
        EXPECT_THROW(ks.read_bytes_term(0, false, true, true), std::ios_base::failure);
    }
    {
        kstream ks(std::string("abc"));
        EXPECT_EQ(ks.read_bytes_term(0, true, true, false), "abc");
        EXPECT_TRUE(ks.is_eof());
    }
}

TEST(KStreamTest, FixedContents) {
    kstream ks(std::string("MAGICrest"));
    EXPECT_EQ(ks.ensure_fixed_contents("MAGIC"), "MAGIC");
    try {
        ks.ensure_fixed_contents("xxxx");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ensure_fixed_contents: actual data does not match expected data");
    }
    kstream shortStream(std::string("MA"));
    // Only two bytes remain for five expected, so the read fails with a stream failure, not a
    // mismatch.
    EXPECT_THROW(shortStream.ensure_fixed_contents("MAGIC"), std::ios_base::failure);
}

TEST(KStreamTest, ByteArrayHelpers) {
    EXPECT_EQ(kstream::bytes_strip_right(bytes({'a', 'b', 0, 0}), 0), "ab");
    EXPECT_EQ(kstream::bytes_strip_right(bytes({0, 0}), 0), "");
    EXPECT_EQ(kstream::bytes_terminate(bytes({'a', 0, 'b', 0}), 0, false), "a");
    EXPECT_EQ(kstream::bytes_terminate(bytes({'a', 0, 'b'}), 0, true), bytes({'a', 0}));
    EXPECT_EQ(kstream::bytes_terminate("abc", 0, false), "abc");
    EXPECT_EQ(kstream::bytes_to_str("h\xC3\xA9"), "h\xC3\xA9");
    EXPECT_EQ(kstream::process_xor_one(bytes({0x00, 0xFF, 0x0F}), 0xF0), bytes({0xF0, 0x0F, 0xFF}));
    // The key repeats: 1^1, 2^2, 3^1, 4^2, 5^1 give 0, 0, 2, 6, 4.
    EXPECT_EQ(kstream::process_xor_many(bytes({1, 2, 3, 4, 5}), bytes({1, 2})), bytes({0, 0, 2, 6, 4}));
    EXPECT_THROW(kstream::process_xor_many("abc", ""), std::invalid_argument);
    EXPECT_EQ(kstream::process_rotate_left(bytes({0x81, 0x01}), 1), bytes({0x03, 0x02}));
    // Rotation by 9 acts as rotation by 1 within a byte, and -1 rotates right, so 0x81 becomes
    // 0xC0.
    EXPECT_EQ(kstream::process_rotate_left(bytes({0x81}), 9), bytes({0x03}));
    EXPECT_EQ(kstream::process_rotate_left(bytes({0x81}), -1), bytes({0xC0}));
    EXPECT_EQ(kstream::reverse(bytes({1, 2, 3})), bytes({3, 2, 1}));
    // An empty array returns the starting values, 255 for min and 0 for max.
    EXPECT_EQ(kstream::byte_array_min(""), 255);
    EXPECT_EQ(kstream::byte_array_max(""), 0);
    EXPECT_EQ(kstream::byte_array_min(bytes({7, 0x80, 3})), 3);
    EXPECT_EQ(kstream::byte_array_max(bytes({7, 0x80, 3})), 0x80);
    EXPECT_EQ(kstream::to_string(18446744073709551615ull), "18446744073709551615");
}

TEST(KStreamTest, ModAndStringToInt) {
    // The result stays in [0, b): -1 mod 5 is 4, where C++'s % would give -1.
    EXPECT_EQ(kstream::mod(-1, 5), 4);
    EXPECT_EQ(kstream::mod(7, 5), 2);
    EXPECT_EQ(kstream::mod(-10, 5), 0);
    try {
        kstream::mod(1, 0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "mod: divisor b <= 0");
    }
    EXPECT_THROW(kstream::mod(1, -3), std::invalid_argument);

    EXPECT_EQ(kstream::string_to_int("-42"), -42);
    EXPECT_EQ(kstream::string_to_int("ff", 16), 255);
    // The second argument is the base: ff in base 16 is 255, 777 in base 8 is 511.
    EXPECT_EQ(kstream::string_to_int("777", 8), 511);
    EXPECT_THROW(kstream::string_to_int("12x"), std::invalid_argument);
    // A NUL inside the text is rejected, so the whole string is parsed, not just the part before
    // the NUL.
    EXPECT_THROW(kstream::string_to_int(std::string("12\0"
                                                    "3",
                                                    4)),
                 std::invalid_argument);
    EXPECT_THROW(kstream::string_to_int("99999999999999999999"), std::out_of_range);
}
