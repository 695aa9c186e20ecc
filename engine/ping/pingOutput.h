// The process-wide sink of single ping results. It keeps nothing: the
// detectors hand it their records and it returns at once.
#pragma once

#include <cstdint>
#include <string_view>

namespace hxproxy {

struct PingOutputRecord {
    char type[24]{};
    char ip[16]{};
    char game_server_ip[16]{};
    char protocol[8]{};
    char area[32]{};
    char from[16]{};
    uint64_t timestamp = 0;
    int64_t delay = 0;

    // Copies at most the field's width less one byte, so every field stays
    // NUL-terminated (an IPv6 text is cut, never written past the field).
    template <size_t N>
    static void copyField(char (&field)[N], std::string_view text) {
        const size_t n = text.size() < N - 1 ? text.size() : N - 1;
        for (size_t i = 0; i < n; ++i) field[i] = text[i];
        for (size_t i = n; i < N; ++i) field[i] = '\0';
    }
};

class PingOutput {
public:
    void output(const PingOutputRecord& record);
};

}  // namespace hxproxy
