// The RPC header and bind request as bytes: field order, byte order of each
// field, and the length each needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/rpc/rpcHeader.h"

namespace hxtest {
namespace {

using hxproxy::RpcBindRequest;
using hxproxy::RpcHeader;

TEST(RpcHeaderTest, FieldsReadLittleEndianNumbersAndNetworkOrderAddress) {
    const std::vector<uint8_t> bytes = {0x01, 0x04, 0x00, 0x00, 0x00, 0x1F, 0x90, 192,
                                        0,    2,    7,    0x39, 0x30, 0x00, 0x00, 0x01};
    RpcHeader header;
    ASSERT_TRUE(RpcHeader::parse(bytes.data(), bytes.size(), header));
    EXPECT_EQ(header.kind, 1);
    EXPECT_EQ(header.action, 4u);
    EXPECT_EQ(header.port, 8080);
    EXPECT_EQ(header.address, 0xC0000207u);
    EXPECT_EQ(header.gameId, 12345u);
    EXPECT_EQ(header.isGame, 1);

    // Writing the parsed header back must give the same sixteen bytes, so kSize is 16 and write
    // keeps each field's order and byte order.
    uint8_t written[RpcHeader::kSize] = {};
    header.write(written);
    EXPECT_EQ(std::vector<uint8_t>(written, written + RpcHeader::kSize), bytes);
    // Fifteen bytes, one short of kSize, are refused.
    EXPECT_FALSE(RpcHeader::parse(bytes.data(), bytes.size() - 1, header));
}

TEST(RpcHeaderTest, BindRequestNeedsTwentyEightBytes) {
    std::vector<uint8_t> bytes(RpcBindRequest::kMinSize, 0);
    // Byte 1 is the low byte of action, so action reads as 2, which the check below requires kBind
    // to equal.
    bytes[1] = 2;
    const uint8_t tail[] = {0x9C, 0x40, 0x01, 0xBB, 127, 0, 0, 2, 198, 51, 100, 9};
    std::copy(std::begin(tail), std::end(tail), bytes.begin() + 16);
    RpcBindRequest request;
    ASSERT_TRUE(RpcBindRequest::parse(bytes.data(), bytes.size(), request));
    EXPECT_EQ(request.header.action, RpcHeader::kBind);
    EXPECT_EQ(request.sourcePort, 40000);
    EXPECT_EQ(request.destinationPort, 443);
    EXPECT_EQ(request.sourceAddress, 0x7F000002u);
    EXPECT_EQ(request.destinationAddress, 0xC6336409u);
    // One byte short of the 28 is refused.
    EXPECT_FALSE(RpcBindRequest::parse(bytes.data(), 27, request));
}

}  // namespace
}  // namespace hxtest
