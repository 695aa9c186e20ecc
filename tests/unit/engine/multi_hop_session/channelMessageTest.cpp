/*
 * Tests the control channel message helpers against fixed protobuf wire bytes. They cover
 * composing the first Connect from a FirstLogin, copying an accepted ConnectAck into the stored
 * Connect, rewriting that stored Connect for later logins, reading acks and pushes from raw
 * buffers, and classifying pushes. Most tests either serialize a message and compare it with a
 * hand-written byte vector, or parse such a vector and check its fields, so any change in field
 * numbers, presence or packing shows up as a byte difference. The stored Connect is the state
 * carried between calls: takeAcceptedAnswer fills it and composeLaterConnect updates it in place.
 * A few golden forms of the data channel messages are pinned as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/multi_hop_session/controlChannelMessage.h"
#include "proto/dataChannel.pb.h"

using namespace hxproxy;
using namespace ControlChannelProtocol;

namespace {

using Bytes = std::vector<uint8_t>;

// Protobuf parses and serializes std::string while the expectations are byte vectors, hence these
// two conversions.
std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Joins the pieces in order, so a golden message can be written field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

ControlChannelMessage::FirstLogin plainLogin() {
    ControlChannelMessage::FirstLogin login;
    ControlChannelMessage::UserParams user;
    user.username = "u";
    user.clientType = 3;
    user.zoneId = 5;
    user.gameId = 7;
    login.user = user;
    login.authMethod = "LUMORA";
    ControlChannelMessage::Limits limits;
    limits.idleUdp = 30;
    limits.idleTcp = 60;
    login.limits = limits;
    login.nodes.push_back({"1.1.1.1", {7000}, {}, ""});
    return login;
}

TEST(ControlChannelMessages, FirstConnectOnTheWire) {
    const Connect c = ControlChannelMessage::composeFirstConnect(plainLogin());
    // Port 7000 appears in the node as the varint 0xD8 0x36, since 0x58 + 0x36 * 128 = 88 + 6912 =
    // 7000.
    const Bytes expected = cat({{0x08, 0x01},
                                {0x12, 0x01, '1'},
                                {0x1A, 0x0B, 0x0A, 0x01, 'u', 0x1A, 0x01, '3', 0x40, 0x05, 0x4A, 0x01, '7'},
                                {0x22, 0x00},
                                {0x2A, 0x09, 0x18, 0x88, 0x0E, 0x28, 0x04, 0x58, 0x1E, 0x60, 0x3C},
                                {0x3A, 0x16, 0x0A, 0x14, 0x0A, 0x07},
                                bytes("1.1.1.1"),
                                {0x10, 0xD8, 0x36, 0x18, 0x01, 0x20, 0x01, 0x2A, 0x02, 0xD8, 0x36},
                                {0x48, 0x02}});
    EXPECT_EQ(bytes(c.SerializeAsString()), expected);
    // GetTypeName includes the proto package, so this fails if either the package or the message
    // name changes.
    EXPECT_EQ(c.GetTypeName(), "ControlChannelProtocol.Connect");

    Connect back;
    // Parsing the golden bytes back shows they are valid wire data, not only what this build
    // happens to emit.
    ASSERT_TRUE(back.ParseFromString(str(expected)));
    EXPECT_EQ(back.node_list().nodes(0).tcp_data_ports(0), 7000u);
    EXPECT_EQ(back.connect_info().connection_idle_timeout_tcp(), 60u);
}

TEST(ControlChannelMessages, FirstConnectOptionalParts) {
    ControlChannelMessage::FirstLogin login = plainLogin();
    // With user and limits reset, user_info, config_info and rate_limit are left out entirely
    // rather than sent empty.
    login.user.reset();
    login.limits.reset();
    login.authMethod = "other";
    login.nodes = {{"1.1.1.1", {}, {}, ""}, {"2.2.2.2", {}, {9000, 9001}, "::1"}, {"3.3.3.3", {}, {}, ""}};
    const Connect c = ControlChannelMessage::composeFirstConnect(login);
    EXPECT_FALSE(c.has_user_info());
    EXPECT_FALSE(c.has_config_info());
    EXPECT_FALSE(c.has_rate_limit());
    const std::string info = c.connect_info().SerializeAsString();
    EXPECT_EQ(bytes(info), (Bytes{0x18, 0x88, 0x0E, 0x28, 0x04}));
    ASSERT_EQ(c.node_list().nodes_size(), 3);
    // Node ids are assigned by position, starting from 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.node_list().nodes(i).node_id(), uint32_t(i + 1));
    // No TCP data ports: neither field 2 nor field 5; no IPv6: no field 7.
    EXPECT_EQ(bytes(c.node_list().nodes(0).SerializeAsString()),
              cat({{0x0A, 0x07}, bytes("1.1.1.1"), {0x18, 0x01, 0x20, 0x01}}));
    EXPECT_EQ(bytes(c.node_list().nodes(1).SerializeAsString()),
              cat({{0x0A, 0x07},
                   bytes("2.2.2.2"),
                   {0x18, 0x01, 0x20, 0x02, 0x32, 0x04, 0xA8, 0x46, 0xA9, 0x46, 0x3A, 0x03},
                   bytes("::1")}));
    // Any auth method other than the exact text LUMORA maps to AUTH_TYPE_DEFAULT.
    EXPECT_EQ(c.auth_type(), AUTH_TYPE_DEFAULT);
}

TEST(ControlChannelMessages, LaterLoginsRewriteOnlyTheirFields) {
    ControlChannelMessage::FirstLogin login = plainLogin();
    login.authToken = "tok1";
    // This first Connect is kept and later updated in place rather than composed again.
    Connect stored = ControlChannelMessage::composeFirstConnect(login);
    EXPECT_EQ(stored.user_info().auth_token(), "tok1");

    ConnectAck ack;
    ack.set_state(CONN_SUCCESS);
    ack.set_connect_id("cid-9");
    // The accepted answer puts its connect id into the stored Connect, where the reconnect below
    // picks it up.
    ControlChannelMessage::takeAcceptedAnswer(stored, ack);

    // A reconnect (true) keeps the connect id from the answer and swaps in the new token; the
    // fields from the first login stay.
    ControlChannelMessage::composeLaterConnect(stored, true, "", std::string("tok2"));
    EXPECT_EQ(stored.state(), CONN_RECONNECT_REQUEST);
    EXPECT_EQ(stored.connect_info().connect_id(), "cid-9");
    EXPECT_EQ(stored.user_info().auth_token(), "tok2");
    EXPECT_TRUE(stored.has_config_info());
    EXPECT_EQ(stored.connect_info().value_5(), 4u);

    // A fresh client request (false) clears the connect id, while the fields composed from the
    // first login, such as value_3, the UDP idle timeout and the username, stay.
    ControlChannelMessage::composeLaterConnect(stored, false, "", std::nullopt);
    EXPECT_EQ(stored.state(), CONN_CLIENT_REQUEST);
    EXPECT_TRUE(stored.connect_info().connect_id().empty());
    EXPECT_EQ(stored.connect_info().value_3(), 1800u);
    EXPECT_EQ(stored.connect_info().connection_idle_timeout_udp(), 30u);
    EXPECT_EQ(stored.user_info().username(), "u");
}

TEST(ControlChannelMessages, AuthTypeOnlyForTheExactMethod) {
    // Only the exact text is special: other case, surrounding spaces, a prefix and the empty
    // string all give the default.
    for (const char* m : {"lumora", "LUMORA ", " LUMORA", "", "LUMOR", "other"}) {
        EXPECT_EQ(ControlChannelMessage::authTypeFor(m), AUTH_TYPE_DEFAULT) << m;
        Connect c;
        c.set_auth_type(ControlChannelMessage::authTypeFor(m));
        // The default value is not written at all, so a Connect holding only it serializes to an
        // empty string.
        EXPECT_TRUE(c.SerializeAsString().empty());
    }
}

TEST(ControlChannelMessages, ConnectAckPortsAndAbilities) {
    // state 3, connect id "abc", config_info{udp ports packed 7001 7000 7000 72536, service_ability 2}.
    const Bytes wire = {0x08, 0x03, 0x1A, 0x03, 'a',  'b',  'c',  0x22, 0x0D, 0x1A, 0x09,
                        0xD9, 0x36, 0xD8, 0x36, 0xD8, 0x36, 0xD8, 0xB6, 0x04, 0x68, 0x02};
    ConnectAck ack;
    ASSERT_TRUE(ack.ParseFromString(str(wire)));
    EXPECT_EQ(ack.state(), CONN_SUCCESS);
    // portSet narrows each port to 16 bits and removes duplicates: 72536 - 65536 = 7000, so the
    // four entries give {7000, 7001}.
    EXPECT_EQ(ControlChannelMessage::portSet(ack.config_info().udp_data_ports()),
              (std::set<uint16_t>{7000, 7001}));
    EXPECT_TRUE(ControlChannelMessage::allowsKcpTunnel(ack.config_info().service_ability()));
    // Serializing again gives the packed form back byte for byte.
    EXPECT_EQ(bytes(ack.SerializeAsString()), wire);

    // The same list unpacked.
    const Bytes unpacked = {0x22, 0x0D, 0x18, 0xD9, 0x36, 0x18, 0xD8, 0x36,
                            0x18, 0xD8, 0x36, 0x18, 0xD8, 0xB6, 0x04};
    ConnectAck ack2;
    // The parser accepts the unpacked encoding of the same repeated field too, and portSet yields
    // the same set.
    ASSERT_TRUE(ack2.ParseFromString(str(unpacked)));
    EXPECT_EQ(ControlChannelMessage::portSet(ack2.config_info().udp_data_ports()),
              (std::set<uint16_t>{7000, 7001}));

    // The accepted values 2, 3 and 6 all have the bit of value 2 set, and the refused values 0, 1,
    // 4 and 5 all lack it.
    for (uint64_t yes : {2u, 3u, 6u}) EXPECT_TRUE(ControlChannelMessage::allowsKcpTunnel(yes)) << yes;
    for (uint64_t no : {0u, 1u, 4u, 5u}) EXPECT_FALSE(ControlChannelMessage::allowsKcpTunnel(no)) << no;
}

TEST(ControlChannelMessages, MalformedAnswersFailWhole) {
    const std::vector<Bytes> bad = {
        {0x2A, 0x04, 0x12, 0x02, 0xC3, 0x28},                                      // error_msg not UTF-8
        {0x1A, 0x05, 'a'},                                                         // string past the end
        {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // over-long varint
        {0x08},                                                                    // truncated varint
        {0x00, 0x01},                                                              // zero tag
    };
    // Each malformed buffer makes ParseFromString return false.
    for (const auto& b : bad) {
        ConnectAck ack;
        EXPECT_FALSE(ack.ParseFromString(str(b)));
    }
    // A known field with another wire type is kept as unknown, not an error.
    ConnectAck ack;
    EXPECT_TRUE(ack.ParseFromString(str({0x0A, 0x01, 0x00})));
    // The wrongly typed field 1 did not set state, which keeps its zero value.
    EXPECT_EQ(ack.state(), CONN_UNSPECIFIED);
}

TEST(ControlChannelMessages, AcceptedAnswerTravelsBackWithUnknownFields) {
    // config_info with an unknown field 20 (varint 5) and dns_masq_port 53.
    const Bytes wire = {0x08, 0x03, 0x1A, 0x02, 'i', 'd', 0x22, 0x05, 0x20, 0x35, 0xA0, 0x01, 0x05};
    ConnectAck ack;
    ASSERT_TRUE(ack.ParseFromString(str(wire)));
    Connect stored;
    stored.set_state(CONN_RECONNECT_REQUEST);
    // takeAcceptedAnswer copies the connect id into connect_info and carries config_info over with
    // its unknown field 20, so bytes this build cannot name still appear unchanged in the
    // serialized Connect.
    ControlChannelMessage::takeAcceptedAnswer(stored, ack);
    EXPECT_EQ(bytes(stored.SerializeAsString()), (Bytes{0x08, 0x05, 0x2A, 0x04, 0x0A, 0x02, 'i', 'd', 0x32,
                                                        0x05, 0x20, 0x35, 0xA0, 0x01, 0x05}));

    // An answer without config_info leaves an empty one: field 6 of length 0.
    ConnectAck bare;
    bare.set_state(CONN_SUCCESS);
    // A second answer replaces the earlier config_info rather than merging into it, so the stored
    // field ends up empty.
    ControlChannelMessage::takeAcceptedAnswer(stored, bare);
    const Bytes out = bytes(stored.SerializeAsString());
    EXPECT_EQ(Bytes(out.end() - 2, out.end()), (Bytes{0x32, 0x00}));
}

TEST(ControlChannelMessages, PushForms) {
    const struct {
        Bytes wire;
        ControlChannelMessage::PushAction action;
        uint32_t code;
    } cases[] = {
        {{0x08, 0x02, 0x28, 0x03}, ControlChannelMessage::PushAction::forceOffline, 0},
        {{0x08, 0x02, 0x28, 0x03, 0x30, 0x00}, ControlChannelMessage::PushAction::forceOffline, 0},
        {{0x08, 0x02, 0x28, 0x03, 0x30, 0x07}, ControlChannelMessage::PushAction::forceOffline, 7},
        {{0x08, 0x02, 0x28, 0x01}, ControlChannelMessage::PushAction::none, 0},
        {{0x08, 0x01, 0x18, 0x02, 0x28, 0x01}, ControlChannelMessage::PushAction::nodeConnected, 0},
        {{0x08, 0x03}, ControlChannelMessage::PushAction::none, 0},
        {{}, ControlChannelMessage::PushAction::unknownType, 0},
        {{0x08, 0x04}, ControlChannelMessage::PushAction::unknownType, 0},
    };
    // code starts at 99 so that each case shows classifyPush writes it, 0 included, also for none
    // and unknownType.
    for (const auto& c : cases) {
        Push p;
        ASSERT_TRUE(p.ParseFromString(str(c.wire)));
        uint32_t code = 99;
        EXPECT_EQ(ControlChannelMessage::classifyPush(p, code), c.action);
        EXPECT_EQ(code, c.code);
    }
    // `code` is written when set, also as 0.
    Push p;
    p.set_type(PUSH_CONTROL);
    p.set_code(0);
    // Unlike auth_type above, a code set to 0 is still serialized.
    EXPECT_EQ(bytes(p.SerializeAsString()), (Bytes{0x08, 0x02, 0x30, 0x00}));
    PushAck ack;
    EXPECT_TRUE(ack.ParseFromString(str({0x08, 0x01, 0x12, 0x01, 'x', 0x18, 0x02})));
}

TEST(DataChannelMessages, GoldenForms) {
    DataChannelProtocol::DataOption o;
    // An untouched DataOption serializes to nothing, and each set field adds its own bytes.
    EXPECT_TRUE(o.SerializeAsString().empty());
    o.set_closed(true);
    EXPECT_EQ(bytes(o.SerializeAsString()), (Bytes{0x68, 0x01}));

    DataChannelProtocol::DataOption k;
    k.set_kcp_tunnel_on(true);
    k.set_kcp_conv(5);
    // Both fields have numbers of 16 or more, so each tag takes two bytes.
    EXPECT_EQ(bytes(k.SerializeAsString()), (Bytes{0x80, 0x01, 0x05, 0xF8, 0x01, 0x01}));

    DataChannelProtocol::ErrorMessage e;
    e.set_code(static_cast<DataChannelProtocol::ServerErrorCode>(-1));
    const Bytes minusOne = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    // A negative enum value is sign-extended to a ten-byte varint and parses back as -1, so a code
    // outside the enum survives the round trip.
    EXPECT_EQ(bytes(e.SerializeAsString()), minusOne);
    DataChannelProtocol::ErrorMessage back;
    ASSERT_TRUE(back.ParseFromString(str(minusOne)));
    EXPECT_EQ(static_cast<int>(back.code()), -1);

    DataChannelProtocol::DataAck bad;
    // Invalid UTF-8 in a nested string fails the whole DataAck, as it does for ConnectAck.
    EXPECT_FALSE(bad.ParseFromString(str({0x0A, 0x04, 0x12, 0x02, 0xC3, 0x28})));
    DataChannelProtocol::DataAck ok;
    ASSERT_TRUE(ok.ParseFromString(str({0x0A, 0x02, 0x08, 0x04, 0x12, 0x02, 0x38, 0x09})));
    EXPECT_EQ(ok.error_message().code(), DataChannelProtocol::SEC_CONNECT_DEST_FAILED);
    EXPECT_EQ(ok.data_option().value_7(), 9u);
    EXPECT_EQ(ok.GetTypeName(), "DataChannelProtocol.DataAck");
}

TEST(ControlChannelMessages, ReadingAnswers) {
    using Action = ControlChannelMessage::AckAction;
    const struct {
        Bytes wire;
        Action action;
    } cases[] = {
        {{0x08, 0x03, 0x1A, 0x01, 'c'}, Action::accepted},
        {{0x08, 0x04, 0x2A, 0x05, 0x08, 0x07, 0x12, 0x01, 'x'}, Action::refused},
        {{0x08, 0x04}, Action::refusedWithoutMessage},
        {{0x08, 0x06}, Action::reconnectFailed},
        {{0x08, 0x02}, Action::none},
        {{0x08, 0x03, 0x2A, 0x04, 0x12, 0x02, 0xC3, 0x28}, Action::parseFailed},
    };
    for (const auto& c : cases) {
        ConnectAck current;
        Connect stored;
        // readConnectAck parses into current, copies an accepted answer into stored, and its
        // result names the branch taken.
        EXPECT_EQ(ControlChannelMessage::readConnectAck(c.wire.data(), c.wire.size(), current, stored),
                  c.action);
        if (c.action == Action::accepted) {
            EXPECT_EQ(stored.connect_info().connect_id(), "c");
            EXPECT_TRUE(stored.has_config_info());
        }
        if (c.action == Action::refused) {
            EXPECT_EQ(current.error_message().code(), 7u);
        }
        if (c.action == Action::parseFailed) {
            // The partly parsed answer stays readable.
            EXPECT_EQ(current.state(), CONN_SUCCESS);
            EXPECT_FALSE(stored.has_connect_info());
        }
    }
    Push p;
    // An empty buffer is a valid empty Push, so a null pointer with length 0 reads successfully,
    // while a string field longer than the remaining bytes fails.
    EXPECT_TRUE(ControlChannelMessage::readPush(nullptr, 0, p));
    const Bytes badPush = {0x12, 0x09, 'x'};
    EXPECT_FALSE(ControlChannelMessage::readPush(badPush.data(), badPush.size(), p));
}
