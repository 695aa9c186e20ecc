// Builds a detector's result document: a compact JSON object whose header
// keys each detector writes in its own order, then the eight statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/delay/delayStatistics.h"

namespace hxproxy {

class DelayResult {
public:
    DelayResult();
    ~DelayResult();
    DelayResult(const DelayResult&) = delete;
    DelayResult& operator=(const DelayResult&) = delete;

    DelayResult& add(const char* key, const std::string& value);
    DelayResult& add(const char* key, const char* value) { return add(key, std::string(value)); }
    DelayResult& add(const char* key, uint32_t value);
    // "ping_count" to "pack_loss".
    DelayResult& statistics(const DelayFigures& figures);
    std::string text();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace hxproxy
