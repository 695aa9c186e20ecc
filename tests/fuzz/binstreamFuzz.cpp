// Runs a program of stream-reader calls taken from the input over the
// input itself: op codes, counts and positions all come from the data.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "engine/binstream/kstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The op codes, counts and positions are read from the same stream the program exercises, so
    // each step consumes bytes both as instruction and as data.
    kaitai::kstream ks(bytes);
    try {
        // The run ends after 256 steps, or earlier when a read fails and throws into the catch
        // below.
        for (int step = 0; step < 256; ++step) {
            // The modulus maps each byte onto 24 choices: 0 to 22 have their own cases and 23
            // falls to the default. For example, byte 47 gives 23, which reads the rest of the
            // stream.
            switch (ks.read_u1() % 24) {
                case 0:
                    ks.read_s2be();
                    break;
                case 1:
                    ks.read_u4le();
                    break;
                case 2:
                    ks.read_s8be();
                    break;
                case 3:
                    ks.read_f4le();
                    break;
                case 4:
                    ks.read_f8be();
                    break;
                case 5:
                    // The bit width comes in as a signed byte, so negative and oversized widths
                    // reach the reader. Byte 0xC8, for instance, becomes -56.
                    ks.read_bits_int_be(static_cast<int8_t>(ks.read_u1()));
                    break;
                case 6:
                    ks.read_bits_int_le(static_cast<int8_t>(ks.read_u1()));
                    break;
                case 7:
                    ks.align_to_byte();
                    break;
                case 8:
                    ks.read_bytes(ks.read_u4be());
                    break;
                case 9:
                    // A signed 64-bit count lets negative and huge lengths reach read_bytes.
                    ks.read_bytes(static_cast<std::streamsize>(ks.read_s8le()));
                    break;
                case 10:
                    // This call and the next flip each terminator flag. This one includes the
                    // terminator, does not consume it, and fails at end of stream; the next does
                    // the opposite of each.
                    ks.read_bytes_term(static_cast<char>(ks.read_u1()), true, false, true);
                    break;
                case 11:
                    ks.read_bytes_term(static_cast<char>(ks.read_u1()), false, true, false);
                    break;
                case 12:
                    // Expects zero to three NUL bytes at the current position.
                    ks.ensure_fixed_contents(std::string(ks.read_u1() % 4, '\0'));
                    break;
                case 13:
                    ks.is_eof();
                    break;
                case 14:
                    // Seeks to a position between 0 and 255, which may lie past the end of a short
                    // input.
                    ks.seek(ks.read_u1());
                    break;
                case 15:
                    ks.pos();
                    ks.size();
                    break;
                case 16:
                    kaitai::kstream::process_rotate_left(ks.read_bytes(ks.read_u1()),
                                                         static_cast<int8_t>(ks.read_u1()));
                    break;
                case 17:
                    kaitai::kstream::process_xor_many(ks.read_bytes(ks.read_u1()),
                                                      ks.read_bytes(ks.read_u1()));
                    break;
                case 18:
                    // Up to 23 bytes are converted in a base from 0 to 39, a range that includes
                    // bases 0 and 1.
                    kaitai::kstream::string_to_int(ks.read_bytes(ks.read_u1() % 24), ks.read_u1() % 40);
                    break;
                case 19:
                    // The divisor comes from the data, so zero and negative values reach mod.
                    kaitai::kstream::mod(ks.read_s4le(), ks.read_s4be());
                    break;
                case 20:
                    kaitai::kstream::bytes_terminate(ks.read_bytes(ks.read_u1()), 0, true);
                    break;
                case 21:
                    kaitai::kstream::bytes_strip_right(ks.read_bytes(ks.read_u1()), 0);
                    break;
                case 22:
                    kaitai::kstream::byte_array_min(ks.read_bytes(ks.read_u1()));
                    break;
                default:
                    // Handles choice 23 and consumes whatever is left of the stream.
                    ks.read_bytes_full();
                    break;
            }
        }
    } catch (const std::exception&) {
        // Every failure of the reader is a standard exception.
    }
    return 0;
}
