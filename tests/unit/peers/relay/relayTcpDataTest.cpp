// The relay's check of a TCP connect request: a request as the engine's
// codec builds it passes whole; every deviation the relay must not accept
// is "malformed", and a request cut short waits for more.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/session/tunnelDatagram.h"
#include "tests/peers/relay/relayTcpData.h"

namespace {

using hxproxy::TunnelDatagram;
using hxrelay::RequestParse;
using hxrelay::TcpConnectRequest;
using Bytes = std::vector<uint8_t>;

// Eight bytes, used as the payload of a type-8 option, the one length the parser takes as a
// session tag.
const Bytes kTag = {1, 2, 3, 4, 5, 6, 7, 8};

// Builds a connect header with the engine's own codec. The token, port 8080 and the default
// address stay fixed; only the options, the optional session id and the address change.
Bytes request(const Bytes& options, std::optional<TunnelDatagram::SessionId> id = std::nullopt,
              std::optional<uint32_t> address = 0x0764330A) {
    TunnelDatagram::RelayToken token;
    // The head bytes 0x10 to 0x13 and the rest 0xA0 to 0xAB make each token position recognizable
    // in the parsed result.
    for (int i = 0; i < 4; ++i) token.head[i] = uint8_t(0x10 + i);
    for (int i = 0; i < 12; ++i) token.rest[i] = uint8_t(0xA0 + i);
    return *TunnelDatagram::buildTcpConnectHeader(token, address, 8080, id, options);
}

Bytes sourceOption() {
    // A type-2 record whose length byte is 16: a two-byte header and sixteen data bytes, the data
    // zero-filled after the bytes given.
    Bytes out = {2, 16, 0, 2, 0x9C, 0x40, 10, 99, 0, 2};
    out.resize(18, 0);
    return out;
}

// Takes the first argument by value and returns the joined copy, so the caller's bytes stay as
// they were.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RelayTcpDataTest, RequestAsTheEngineBuildsItPasses) {
    // The options are the type-2 record, a type-8 tag of eight bytes, and a type-10 record of six
    // text bytes.
    Bytes options = concat(sourceOption(), concat({8, 8}, kTag));
    options = concat(options, {10, 6, 't', 'u', 'n', 'n', 'e', 'l'});
    // Four bytes of data follow the header and must not count as part of it.
    const Bytes bytes = concat(request(options, TunnelDatagram::SessionId{9, 9, 9, 9}), {'d', 'a', 't', 'a'});
    TcpConnectRequest out;
    std::string reason;
    ASSERT_EQ(hxrelay::parseTcpConnectRequest(bytes, out, reason), RequestParse::ok) << reason;
    // The header size stops before the trailing data: the whole buffer minus those four bytes.
    EXPECT_EQ(out.headerSize, bytes.size() - 4);
    EXPECT_EQ(out.port, 8080);
    EXPECT_EQ(out.address, 0x0764330Au);
    ASSERT_TRUE(out.sessionId);
    EXPECT_EQ(*out.sessionId, (std::array<uint8_t, 4>{9, 9, 9, 9}));
    ASSERT_TRUE(out.sessionTag);
    EXPECT_EQ(Bytes(out.sessionTag->begin(), out.sessionTag->end()), kTag);
    EXPECT_EQ(out.token[0], 0x10);
    // 0xA0 + 11: the last byte of the token's rest lands at position 15 of the parsed token.
    EXPECT_EQ(out.token[15], 0xAB);
    // The options come back byte for byte as they were built.
    EXPECT_EQ(out.options, options);

    // Every shorter prefix waits for more.
    for (size_t n = 0; n < out.headerSize; ++n) {
        TcpConnectRequest partial;
        // The loop covers each prefix, from empty up to one byte short of the header, and each
        // must give needMore, never malformed.
        EXPECT_EQ(hxrelay::parseTcpConnectRequest(std::span(bytes.data(), n), partial, reason),
                  RequestParse::needMore)
            << n;
    }
    // A tag of another length does not scramble.
    ASSERT_EQ(hxrelay::parseTcpConnectRequest(request({8, 4, 1, 2, 3, 4}), out, reason), RequestParse::ok);
    // A type-8 record of four bytes still parses, but it sets no session tag.
    EXPECT_FALSE(out.sessionTag);
}

TEST(RelayTcpDataTest, DeviationsAreMalformed) {
    const Bytes good = request(sourceOption());
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // A copy of the good request with one byte replaced.
    auto patched = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    // Rewrites the length field in bytes 4 and 5, keeping the flag bit 0x80. The length counts
    // from byte 6, so good.size() - 6 is the field as built.
    auto withLength = [](Bytes b, size_t length) {
        b[4] = uint8_t(0x80 | (length >> 8));
        b[5] = uint8_t(length);
        return b;
    };
    // Offsets come from the layout: a 6-byte head, then the token record with its type at 6 and
    // length at 7, so the destination record starts at 24. "record running past the header"
    // appends type 7 claiming 9 bytes with the length widened by two. "request too long" appends
    // 400 zero bytes and counts them all.
    const Case cases[] = {
        {"length without its flag bit", patched(4, good[4] & 0x7F)},
        {"token record of another type", patched(6, 3)},
        {"token record of another length", patched(7, 15)},
        {"destination not first after the token", patched(24, 3)},
        {"destination of another family", patched(27, 10)},
        {"destination padding not zero", patched(40, 1)},
        {"record running past the header", concat(withLength(good, good.size() - 6 + 2), {7, 9})},
        {"lone byte at the end", concat(withLength(good, good.size() - 6 + 1), {7})},
        {"UDP carrier", request(concat(sourceOption(), {15, 0}))},
        {"ICMP carrier", request(concat(sourceOption(), {16, 0}))},
        {"trailing ICMP record", request(concat(sourceOption(), {6, 0}))},
        {"session id of three bytes", request(concat({9, 3, 1, 2, 3}, sourceOption()))},
        {"session id out of place", request(concat(sourceOption(), {9, 4, 1, 2, 3, 4}))},
        {"endpoint option of another length", request(Bytes{2, 4, 0, 2, 0, 80})},
        {"no destination at all", withLength(Bytes(good.begin(), good.begin() + 24), 18)},
        {"request too long", withLength(concat(good, Bytes(400, 0)), good.size() - 6 + 400)},
        {"another magic", patched(0, 0xAF)},
    };
    for (const auto& tc : cases) {
        // Names the case in every failure message from this pass of the loop.
        SCOPED_TRACE(tc.name);
        TcpConnectRequest out;
        std::string reason;
        EXPECT_EQ(hxrelay::parseTcpConnectRequest(tc.bytes, out, reason), RequestParse::malformed);
        // Each refusal must also say why, in a reason that is not empty.
        EXPECT_FALSE(reason.empty());
    }
}

}  // namespace
