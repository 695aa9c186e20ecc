// Shared pieces of the protocol filter's tests: buffers from bytes, the
// captured log with debug lines on, and the "protocol" sections used.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/common/buffer.h"
#include "engine/log/nuvixLog.h"
#include "engine/protocol/protocolFilter.h"
#include "tests/unit/engine/client/clientTestSupport.h"

namespace hxtest {

// A payload whose content starts `headroom` bytes into its array.
inline hxproxy::BufferPtr bufferOf(std::string_view bytes, size_t headroom = 0) {
    auto buffer = hxproxy::BufferAllocated::create(headroom + bytes.size(), 0);
    buffer->init_headroom(headroom);
    buffer->write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return buffer;
}

inline const std::string kHandshake = std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0');
inline const char* const kMissLog = "without matching any protocol rulers.";
inline const char* const kClosedLog = "DelayCamouflageRuler is closed, skip validRulers";

inline std::string camouflageEntry() {
    return R"({"rulerName":"delayCamouflage","rulers":[]})";
}

// A document whose divert carries `protocol` as its "protocol" member.
inline std::string divertWithProtocol(const std::string& protocol) {
    return R"({"divert":{"confVersion":"v3","protocol":)" + protocol + "}}";
}

class ProtocolFilterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->init(ProcessLogCapture::instance().callback());
        log->setLevel(1);
        filter()->clear();
    }
    void TearDown() override { filter()->clear(); }

    static hxproxy::ProtocolFilter* filter() { return hxproxy::ProtocolFilter::instance(); }
    static size_t logged(const std::string& text) { return ProcessLogCapture::instance().count(text); }

    // How many times asking the game's rulers for `protocol` logged a miss: 1
    // when the game has a list for it, 0 when it has none.
    static size_t listsAsked(uint32_t gameId, uint8_t protocol) {
        size_t before = logged(kMissLog);
        uint32_t value = 7;
        EXPECT_FALSE(filter()->matchPacket(gameId, protocol, 0x0A010203, value));
        EXPECT_EQ(value, 0u);
        return logged(kMissLog) - before;
    }
    // Whether the game's camouflage ruler is switched on, from what its
    // address look-up logs.
    static bool camouflageOpen(uint32_t gameId) {
        size_t before = logged(kClosedLog);
        uint32_t value = 0;
        filter()->matchPacket(gameId, 1, 0x0A010203, value);
        return logged(kClosedLog) == before;
    }
};

}  // namespace hxtest
