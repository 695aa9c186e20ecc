// Wire bytes of the management channel's messages.
#include <gtest/gtest.h>

#include <string>

#include "proto/proxyProto.pb.h"

namespace {

// Taking unsigned char lets byte values above 0x7F be written without narrowing errors.
std::string bytes(std::initializer_list<unsigned char> list) {
    return std::string(list.begin(), list.end());
}

TEST(ManagementMessages, ControlInfoGoldenBytes) {
    struct Case {
        const char* name;
        proxyProto::ControlInfo info;
        std::string expected;
    };
    // Every field is set, even the ones at zero or empty, yet those are not written: type 0 with
    // no name serializes to nothing.
    auto make = [](int type, const std::string& level, const std::string& config, int32_t size) {
        proxyProto::ControlInfo info;
        info.set_control_type(static_cast<proxyProto::ControlType>(type));
        info.set_log_level(level);
        info.set_change_config_msg(config);
        info.set_session_size(size);
        return info;
    };
    // Each key follows the protobuf rule of field number times eight plus wire type. A value below
    // 128 fits in one varint byte, as 120 does. A negative int32 is sign-extended to 64 bits,
    // which takes ten varint bytes.
    const Case cases[] = {
        {"show sessions", make(1, "", "", 0), bytes({0x08, 0x01})},
        {"level change with no name", make(0, "", "", 0), ""},
        {"level DEBUG", make(0, "DEBUG", "", 0), bytes({0x12, 0x05, 'D', 'E', 'B', 'U', 'G'})},
        {"config", make(2, "", "{}", 0), bytes({0x08, 0x02, 0x1A, 0x02, '{', '}'})},
        {"session size 120", make(3, "", "", 120), bytes({0x08, 0x03, 0x20, 0x78})},
        {"negative size takes ten bytes", make(3, "", "", -1),
         bytes({0x08, 0x03, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"fields in number order", make(2, "INFO", "x", 7),
         bytes({0x08, 0x02, 0x12, 0x04, 'I', 'N', 'F', 'O', 0x1A, 0x01, 'x', 0x20, 0x07})},
    };
    // Round trip: parsing the golden bytes and writing them again must give back the same bytes.
    for (const Case& c : cases) {
        EXPECT_EQ(c.info.SerializeAsString(), c.expected) << c.name;
        proxyProto::ControlInfo back;
        ASSERT_TRUE(back.ParseFromString(c.expected)) << c.name;
        EXPECT_EQ(back.SerializeAsString(), c.expected) << c.name;
    }
}

TEST(ManagementMessages, SessionInfoGoldenBytes) {
    proxyProto::SessionInfo entry;
    entry.set_proto("UDP");
    entry.set_dstaddress("192.0.2.10:53");
    entry.set_srcaddress(":0");
    entry.set_area("tunnel");
    entry.set_connecttime(1700000000u);
    entry.set_mtu(1400);
    std::string expected = bytes({0x0A, 0x03, 'U', 'D', 'P', 0x12, 0x0D});
    expected += "192.0.2.10:53";
    expected += bytes({0x1A, 0x02, ':', '0', 0x22, 0x06});
    expected += "tunnel";
    // The connect time takes five varint bytes, and the last three bytes are the mtu key and its
    // two-byte varint.
    expected += bytes({0x28, 0x80, 0xE2, 0xCF, 0xAA, 0x06, 0x38, 0xF8, 0x0A});
    EXPECT_EQ(entry.SerializeAsString(), expected);

    entry.set_isnatopen(true);
    entry.set_dnsinfo("a.b");
    // Serialization follows field-number order, so the NAT flag goes in before the three mtu bytes
    // and the DNS text after them.
    expected.insert(expected.size() - 3, bytes({0x30, 0x01}));
    expected += bytes({0x42, 0x03, 'a', '.', 'b'});
    EXPECT_EQ(entry.SerializeAsString(), expected);

    proxyProto::SessionInfos table;
    // An empty table serializes to no bytes.
    EXPECT_EQ(table.SerializeAsString(), "");
    *table.add_sessions() = entry;
    // The entry is wrapped as one length-delimited element; a single length byte is enough because
    // the entry is shorter than 128 bytes.
    EXPECT_EQ(table.SerializeAsString(),
              bytes({0x0A, static_cast<unsigned char>(expected.size())}) + expected);
}

TEST(ManagementMessages, EnumIsOpenWithNamesForFourValues) {
    proxyProto::ControlInfo info;
    // The enum is open: an unnamed value such as 7 parses, is kept and is written back unchanged.
    ASSERT_TRUE(info.ParseFromString(bytes({0x08, 0x07})));
    EXPECT_EQ(static_cast<int>(info.control_type()), 7);
    EXPECT_EQ(info.SerializeAsString(), bytes({0x08, 0x07}));

    // Only values 0 to 3 have names.
    EXPECT_TRUE(proxyProto::ControlType_IsValid(3));
    EXPECT_FALSE(proxyProto::ControlType_IsValid(4));
    EXPECT_EQ(proxyProto::ControlType_Name(proxyProto::CHANGE_CONFIG), "CHANGE_CONFIG");
    proxyProto::ControlType parsed;
    ASSERT_TRUE(proxyProto::ControlType_Parse("SET_SESSION_SIZE", &parsed));
    EXPECT_EQ(parsed, proxyProto::SET_SESSION_SIZE);
    // Name lookup is case-sensitive.
    EXPECT_FALSE(proxyProto::ControlType_Parse("set_session_size", &parsed));
}

TEST(ManagementMessages, ParsingRejectsBadUtf8AndKeepsUnknownFields) {
    proxyProto::ControlInfo info;
    // String fields must be valid UTF-8; a bad byte fails the whole parse, even inside a nested
    // entry.
    EXPECT_FALSE(info.ParseFromString(bytes({0x12, 0x02, 0xC3, 0x28})));
    proxyProto::SessionInfos table;
    EXPECT_FALSE(table.ParseFromString(bytes({0x0A, 0x04, 0x42, 0x02, 0xC3, 0x28})));

    // Field 9 is unknown: kept and written back after the known ones.
    ASSERT_TRUE(info.ParseFromString(bytes({0x48, 0x05, 0x08, 0x01})));
    EXPECT_EQ(info.control_type(), proxyProto::SHOW_SESSION_INFO);
    EXPECT_EQ(info.SerializeAsString(), bytes({0x08, 0x01, 0x48, 0x05}));

    // A parse replaces what the message held.
    ASSERT_TRUE(info.ParseFromString(bytes({0x12, 0x01, 'X'})));
    // Because the earlier contents were cleared, control_type falls back to 0, the level-change
    // type, and the unknown field 9 is gone.
    EXPECT_EQ(info.control_type(), proxyProto::CHANGE_LOG_LEVEL);
    EXPECT_EQ(info.log_level(), "X");
}

}  // namespace
