// Typed reads over a byte stream for the generated binary-format parsers.
// Every failure is a standard exception; the parser that called lets it
// propagate and its owner discards the parser.
#pragma once

#include <cstdint>
#include <istream>
#include <sstream>
#include <string>

namespace kaitai {

class kstream {
public:
    // Reads from a stream the caller owns and keeps alive.
    explicit kstream(std::istream* io);
    // Reads from its own copy of the bytes.
    explicit kstream(const std::string& data);

    kstream(const kstream&) = delete;
    kstream& operator=(const kstream&) = delete;

    void close() {}

    bool is_eof() const;
    void seek(uint64_t pos);
    uint64_t pos();
    uint64_t size();
    void align_to_byte();

    int8_t read_s1();
    int16_t read_s2be();
    int32_t read_s4be();
    int64_t read_s8be();
    int16_t read_s2le();
    int32_t read_s4le();
    int64_t read_s8le();

    uint8_t read_u1();
    uint16_t read_u2be();
    uint32_t read_u4be();
    uint64_t read_u8be();
    uint16_t read_u2le();
    uint32_t read_u4le();
    uint64_t read_u8le();

    float read_f4be();
    double read_f8be();
    float read_f4le();
    double read_f8le();

    uint64_t read_bits_int_be(int n);
    uint64_t read_bits_int_le(int n);

    std::string read_bytes(std::streamsize len);
    std::string read_bytes_full();
    std::string read_bytes_term(char term, bool include, bool consume, bool eos_error);
    std::string ensure_fixed_contents(const std::string& expected);

    static std::string bytes_strip_right(const std::string& src, char pad_byte);
    static std::string bytes_terminate(const std::string& src, char term, bool include);
    static std::string bytes_to_str(const std::string& src) { return src; }

    static std::string process_xor_one(const std::string& data, uint8_t key);
    static std::string process_xor_many(const std::string& data, const std::string& key);
    static std::string process_rotate_left(const std::string& data, int amount);

    static int mod(int a, int b);
    static int64_t string_to_int(const std::string& str, int base = 10);
    static std::string reverse(const std::string& val);
    static uint8_t byte_array_min(const std::string& val);
    static uint8_t byte_array_max(const std::string& val);
    static std::string to_string(uint64_t val) { return std::to_string(val); }

private:
    void init();
    // Fills dst with exactly n bytes or lets the stream raise its failure.
    void readExact(char* dst, std::streamsize n);
    template <typename T>
    T readBe();
    template <typename T>
    T readLe();
    // Bytes from the position to the end; -1 when the stream cannot tell.
    std::streamoff remaining();
    // Puts the stream in its end-of-file failure state, which throws.
    [[noreturn]] void failAtEnd();

    std::istream* m_io;
    std::istringstream m_ownStream;
    int m_bitsLeft = 0;
    uint64_t m_bits = 0;
};

}  // namespace kaitai
