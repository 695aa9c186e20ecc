/*
 * Derives per-machine facts from files whose paths come from a replaceable Sources setting guarded
 * by a mutex: an application-specific UUID keyed on the machine id, the DMI serial number, the OS
 * name and version from os-release, and the uname machine string. Each reader takes a copy of the
 * sources and reads at most kMaxFactBytes per file. A missing, oversized or malformed file gives
 * nullopt (an empty string for machine).
 */
#include "platform/deviceid/deviceId.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace hxplatform::deviceid {

namespace {

// Fixed for this application: the same machine gives other programs other UUIDs.
constexpr std::array<unsigned char, 16> kAppId = {0x6b, 0x1f, 0x3e, 0x92, 0x0c, 0x4d, 0x47, 0xa8,
                                                  0x9e, 0x25, 0xd1, 0x70, 0x58, 0xb3, 0x2a, 0xc6};
// DMI files are tiny; a bigger read is not a serial.
constexpr std::size_t kMaxFactBytes = 4096;

// Guards storedSources; sources() hands out copies, so readers never hold the lock while reading
// files.
std::mutex g_mutex;

// Function-local: sources may be set from another translation unit's static initialisation.
Sources& storedSources() {
    static Sources stored;
    return stored;
}

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte over the limit is requested so that an oversized file can be told apart: a
    // 4097-byte file yields 4097 and is rejected.
    std::string data(kMaxFactBytes + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A short read sets only eof and fail, so only a real stream error is treated as failure.
    if (in.bad()) return std::nullopt;
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxFactBytes) return std::nullopt;
    return data;
}

std::string trim(std::string text) {
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    while (!text.empty() && !notSpace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && !notSpace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

std::optional<std::array<unsigned char, 16>> machineId(const std::string& path) {
    auto text = readSmallFile(path);
    if (!text) return std::nullopt;
    std::string hex = trim(*text);
    // Exactly 32 hex digits after trimming, so any other text fails here.
    if (hex.size() != 32) return std::nullopt;
    std::array<unsigned char, 16> id{};
    for (std::size_t i = 0; i < 16; ++i) {
        unsigned value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            char c = hex[2 * i + j];
            int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
            if (digit < 0) return std::nullopt;
            // Two digits form one byte: "a3" gives 10·16 + 3 = 163.
            value = value * 16 + static_cast<unsigned>(digit);
        }
        id[i] = static_cast<unsigned char>(value);
    }
    // systemd writes "uninitialized" or all zeroes before first boot completes.
    bool allZero = true;
    for (auto b : id) allZero = allZero && b == 0;
    if (allZero) return std::nullopt;
    return id;
}

// Shell-style value of one os-release line: quotes removed, backslash escapes kept literal.
std::optional<std::string> osReleaseValue(const std::string& key) {
    // Sources are read afresh on every call, so setSources takes effect at once.
    auto text = readSmallFile(sources().osReleaseFile);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // The "=" in the prefix test keeps NAME from matching longer keys such as NAME_ID.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = trim(line.substr(key.size() + 1));
        // Quotes are stripped only when both ends match, so a mismatched quote stays in the value.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash is dropped and the next character kept as is: \"Bar\" becomes "Bar". A
            // trailing lone backslash stays.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        // An empty value is treated as absent.
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace

Sources sources() {
    std::lock_guard lock(g_mutex);
    return storedSources();
}

void setSources(Sources sources) {
    std::lock_guard lock(g_mutex);
    storedSources() = std::move(sources);
}

std::optional<std::string> platformUUID() {
    // The UUID stays stable while the machine id and the application id do not change.
    auto id = machineId(sources().machineIdFile);
    if (!id) return std::nullopt;
    // HMAC keyed with the machine id over the application id, shaped as a version 4 UUID.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    // SHA-256 gives 32 bytes and the first 16 are used; an HMAC failure or a shorter result gives
    // nullopt.
    if (!HMAC(EVP_sha256(), id->data(), static_cast<int>(id->size()), kAppId.data(), kAppId.size(), mac,
              &macLength) ||
        macLength < 16)
        return std::nullopt;
    // The top nibble of byte 6 becomes 4, the version.
    mac[6] = static_cast<unsigned char>((mac[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 become 10, the variant.
    mac[8] = static_cast<unsigned char>((mac[8] & 0x3f) | 0x80);
    // 32 uppercase hex digits, four hyphens and the terminating NUL make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], mac[6], mac[7], mac[8], mac[9], mac[10],
                  mac[11], mac[12], mac[13], mac[14], mac[15]);
    return std::string(text);
}

std::optional<std::string> serialNumber() {
    auto text = readSmallFile(sources().dmiDirectory + "/product_serial");
    if (!text) return std::nullopt;
    std::string serial = trim(*text);
    if (serial.empty()) return std::nullopt;
    // Checked after trimming, so an inner tab or newline rejects the serial.
    for (unsigned char c : serial)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    return serial;
}

std::optional<std::string> productName() {
    return osReleaseValue("NAME");
}
std::optional<std::string> productVersion() {
    return osReleaseValue("VERSION_ID");
}

std::string machine() {
    struct utsname info {};
    // An empty string, not nullopt, when uname fails.
    if (uname(&info) != 0) return {};
    std::string out;
    // The zero-initialised array is copied with every NUL skipped, which leaves just the machine
    // name.
    for (char c : info.machine) {
        if (c == '\0') continue;
        out += c;
    }
    return out;
}

}  // namespace hxplatform::deviceid
