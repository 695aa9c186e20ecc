/*
 * Writes small test databases by putting each record on one tab-separated line of a temporary text
 * file beside the target path, then running the Perl writer script on that file and removing it.
 * Also builds the hex form of the XOR country encoding.
 */
#include "tests/support/mmdbFixture.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "tests/support/command.h"

namespace hxtest {

void writeMmdb(const std::string& writerScript, const std::string& path,
               const std::vector<MmdbRecord>& records) {
    const std::string input = path + ".txt";
    {
        std::ofstream out(input, std::ios::trunc);
        for (const MmdbRecord& r : records) {
            // A tab or newline in a network, or a newline in a value, would break the
            // one-record-per-line layout, so the record is refused before anything is written.
            if (r.network.find_first_of("\t\n") != std::string::npos ||
                r.value.find('\n') != std::string::npos)
                throw std::runtime_error("mmdb fixture: tab or newline in " + r.network);
            out << r.network << '\t' << r.value << '\n';
        }
        if (!out) throw std::runtime_error("mmdb fixture: cannot write " + input);
    }
    const CommandResult result = runCommand({"perl", writerScript, path, input});
    // The temporary file is removed whether or not the writer succeeded, before its exit code is
    // checked.
    std::remove(input.c_str());
    if (result.exitCode != 0) throw std::runtime_error("mmdb fixture: writer failed: " + result.output);
}

// For example, text "A" (0x41) with key 0x0f gives "0f" for the key, then 0x41^0x0f = 0x4e as
// "4e", so the result is "0f4e"; an empty text gives only the key's two digits.
std::string encodeCountry(const std::string& text, uint8_t key) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    auto put = [&out](uint8_t b) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    };
    put(key);
    for (char c : text) put(static_cast<uint8_t>(static_cast<uint8_t>(c) ^ key));
    return out;
}

}  // namespace hxtest
