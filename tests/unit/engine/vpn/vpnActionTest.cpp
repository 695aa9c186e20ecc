// Package types, the headers, the control messages we build and the server
// answers we read.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/vpn/vpnAction.h"
#include "engine/vpn/vpnAuthCipher.h"
#include "engine/vpn/vpnCheckWord.h"
#include "tests/unit/engine/vpn/vpnPackets.h"

namespace {

using hxproxy::BufferPtr;
using hxproxy::VpnAction;
namespace wire = hxproxy::vpnwire;

// One set of keys is shared by every builder and every check word test here, so both sides always
// agree.
const wire::VpnKeys kKeys{};

BufferPtr emptyBuffer() {
    return hxtest::vpn::toBuffer({});
}

// The body is written first and the control header is then put in front of it. This relies on the
// buffer from toBuffer leaving headroom, as the tight-buffer case in DataHeaderFields shows.
BufferPtr controlPackage(uint8_t controlType, const std::string& json) {
    BufferPtr b = emptyBuffer();
    b->write(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    VpnAction::writeControlHeader(b, controlType, kKeys.controlKey, 7);
    return b;
}

// Skips the control header so that only the JSON text remains.
std::string body(const BufferPtr& package) {
    return std::string(reinterpret_cast<const char*>(package->c_data()) + wire::kControlHeaderSize,
                       package->size() - wire::kControlHeaderSize);
}

// Parse errors are left in the document, so callers check IsObject or HasMember before reading.
rapidjson::Document parse(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    return d;
}

// Type 3 comes back for anything too short to type: the empty and 7-byte cases fail even though
// byte 0 is 1 in the second. A byte 0 of 9, which is not a known type, also gives 3. The control
// type is byte 8 of a 24-byte buffer, whatever its package type, and 0 for the 12-byte buffer.
TEST(VpnAction, PackageAndControlTypes) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t packageType;
        uint8_t controlType;
    } cases[] = {
        {{}, 3, 0},
        {{1, 1, 0, 0, 0, 0, 0}, 3, 0},                 // 7 bytes
        {{1, 1, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}, 1, 0},  // 12 bytes: control, type unreadable
        {std::vector<uint8_t>(24, 2), 2, 2},
        {std::vector<uint8_t>(24, 9), 3, 9},
    };
    cases[3].bytes[8] = 2;
    for (const auto& c : cases) {
        BufferPtr b = hxtest::vpn::toBuffer(c.bytes);
        EXPECT_EQ(VpnAction::getPackageType(b), c.packageType) << c.bytes.size();
        EXPECT_EQ(VpnAction::getControlType(b), c.controlType) << c.bytes.size();
    }
    // A data header needs 24 bytes, so 23 give none.
    EXPECT_FALSE(VpnAction::getDataHeader(hxtest::vpn::toBuffer(std::vector<uint8_t>(23))));
}

TEST(VpnAction, DataHeaderFields) {
    BufferPtr b = hxtest::vpn::toBuffer(std::vector<uint8_t>(100, 0xAB));
    // The header adds 24 bytes to the 100-byte payload (124). The fragment byte packs offset 13
    // and the fragment flag as (13 << 1) | 1 = 27.
    EXPECT_EQ(VpnAction::writeDataHeader(b, kKeys.controlKey, 0xC0FFEE, 0x01020304, 13, true, 555), 124);
    const auto h = VpnAction::getDataHeader(b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->packageType, 2);
    EXPECT_EQ((*b)[1], 1);
    EXPECT_EQ(h->packageLength, 124);
    EXPECT_EQ(h->time, 555u);
    EXPECT_EQ(h->fragmentByte, 27);
    EXPECT_EQ(h->groupId, 0x01020304u);
    // These header bytes are left zero by the writer.
    for (size_t i : {9, 10, 11, 12, 13, 20, 21, 22, 23}) EXPECT_EQ((*b)[i], 0) << i;
    EXPECT_TRUE(hxproxy::vpnCheckWordValid(kKeys.controlKey, 0xC0FFEE, b->c_data(), b->size(), 14));
    // The check word depends on the key passed to writeDataHeader, so a different one fails.
    EXPECT_FALSE(hxproxy::vpnCheckWordValid(kKeys.controlKey, 0, b->c_data(), b->size(), 14));

    // The headroom is 23 bytes, one short of the data header, so the write must throw instead of
    // growing the buffer.
    BufferPtr tight = hxtest::vpn::toBuffer(std::vector<uint8_t>(10), 23);
    try {
        VpnAction::writeDataHeader(tight, kKeys.controlKey, 0, 0, 0, false);
        ADD_FAILURE() << "no exception";
    } catch (const hxproxy::BufferException& e) {
        EXPECT_STREQ(e.what(), "buffer_headroom");
    }
}

// The members come out in a fixed order, with "client-mode":"TUN" inserted after "sn". The client
// type prints signed and the game id unsigned, so 4000000000 does not wrap.
TEST(VpnAction, LoginBodyMembersInOrder) {
    hxproxy::VpnLoginFields f;
    f.userName = "alice";
    f.password = "s3cret";
    f.clientType = -2;
    f.sn = "SN1";
    f.gameId = 4000000000u;
    f.productLine = "pl";
    f.clientVersion = "1.2";
    f.zoneId = 9;
    f.zoneFlag = "zf";
    EXPECT_EQ(VpnAction::makeLoginBody(f),
              R"({"user-name":"alice","password":"s3cret","client-type":-2,"sn":"SN1","client-mode":"TUN",)"
              R"("game-id":4000000000,"product-line":"pl","client-version":"1.2","acce-area-id":9,)"
              R"("acce-identifier":"zf"})");
    // Setting the tunnel id and game area appends three members after "acce-identifier", with the
    // game area written twice.
    f.tunnelId = "t1";
    f.gameArea = "asia";
    const std::string text = VpnAction::makeLoginBody(f);
    EXPECT_NE(
        text.find(R"("acce-identifier":"zf","tun-name":"t1","game-area":"asia","shunt-identifier":"asia"})"),
        std::string::npos);
}

TEST(VpnAction, LoginPackageCarriesTheEncryptedBodyAndItsTime) {
    const std::string text = R"({"user-name":"alice","password":"s3cret"})";
    BufferPtr b = emptyBuffer();
    // The returned length equals the buffer size and is also stored little-endian in bytes 2–3.
    // The time is stored in bytes 4–7.
    const uint16_t length = VpnAction::buildLoginPackage(b, text.data(), text.size(), kKeys, 4242);
    EXPECT_EQ(length, b->size());
    EXPECT_EQ((*b)[0], 1);
    EXPECT_EQ((*b)[8], wire::kLoginRequest);
    EXPECT_EQ(wire::loadLe16(b->c_data() + 2), length);
    EXPECT_EQ(wire::loadLe32(b->c_data() + 4), 4242u);
    EXPECT_TRUE(hxproxy::vpnCheckWordValid(kKeys.controlKey, 0, b->c_data(), b->size(), 10));
    const std::string json = body(b);
    // The password never appears in plain text. The body is only {"auth":…, "time":…}, and
    // decrypting "auth" needs that same time, 4242, to give back the login text.
    EXPECT_EQ(json.find("s3cret"), std::string::npos);
    auto d = parse(json);
    ASSERT_TRUE(d.IsObject());
    EXPECT_EQ(d["time"].GetUint(), 4242u);
    const hxproxy::VpnAuthCipher cipher(kKeys.controlKey, kKeys.authIvConstant);
    EXPECT_EQ(cipher.decrypt(d["auth"].GetString(), 4242), text);
    EXPECT_EQ(json.rfind(R"({"auth":)", 0), 0u);
}

TEST(VpnAction, LoginFieldUnderTheDefaultSettingsMatchesAnIndependentCipher) {
    // The login text zero-padded to 64 bytes, encrypted by
    //   openssl enc -aes-128-cbc -nopad -K 7e4bd0c83f1a62f5e90d2c7ba4813f6e \
    //     -iv (hex of the ASCII text "6d1f3ac500001092")
    // and Base64-encoded: what a VPN server holding the published key reads.
    const std::string text = R"({"user-name":"kat","password":"pw","client-mode":"TUN"})";
    BufferPtr b = emptyBuffer();
    // settingsKeys() must still hold the defaults here. KeysComeFromTheSettings restores them
    // after changing them.
    VpnAction::buildLoginPackage(b, text.data(), text.size(), VpnAction::settingsKeys(), 4242);
    const auto d = parse(body(b));
    ASSERT_TRUE(d.IsObject() && d.HasMember("auth") && d["auth"].IsString()) << body(b);
    EXPECT_STREQ(d["auth"].GetString(),
                 "yKbSR/ig2O4eB4m9t39LTaBZrvk04TKTENzbhc13xNDTzuwU8V4DhzXh30+VM29rGXVM7bFDg62s0ENqtLf1HQ==");
    EXPECT_EQ(d["time"].GetUint(), 4242u);
}

// Each captureless lambda converts to the plain function pointer in Case. The vip 0x0A080002
// prints in decimal as 168296450.
TEST(VpnAction, PushAndLogoutBodies) {
    struct Case {
        uint16_t (*build)(const BufferPtr&);
        uint8_t controlType;
        std::string prefix;
    } cases[] = {
        {[](const BufferPtr& b) { return VpnAction::buildKeepAlivePackage(b, 0x0A080002, kKeys); }, 4,
         R"({"push-type":4,"vip":168296450,"time":)"},
        {[](const BufferPtr& b) { return VpnAction::buildKeepAliveReplyPackage(b, 0x0A080002, kKeys); }, 4,
         R"({"push-type":5,"vip":168296450,"time":)"},
        {[](const BufferPtr& b) { return VpnAction::buildSetMtuPackage(b, 1, 1400, kKeys); }, 4,
         R"({"push-type":1,"vip":1,"mtu":1400,"time":)"},
        {[](const BufferPtr& b) { return VpnAction::buildUserReportPackage(b, 1, "bob", kKeys); }, 4,
         R"({"push-type":6,"vip":1,"username":"bob","time":)"},
        {[](const BufferPtr& b) { return VpnAction::buildLogoutPackage(b, 0x0A080002, kKeys); }, 8,
         R"({"time":)"},
    };
    for (const auto& c : cases) {
        BufferPtr b = emptyBuffer();
        const uint16_t length = c.build(b);
        EXPECT_EQ(length, b->size());
        EXPECT_EQ((*b)[8], c.controlType);
        EXPECT_EQ(body(b).rfind(c.prefix, 0), 0u) << body(b);
        // The time in bytes 4–7 equals the JSON "time", so one reading feeds both.
        EXPECT_EQ(wire::loadLe32(b->c_data() + 4), parse(body(b))["time"].GetUint());
        EXPECT_TRUE(hxproxy::vpnCheckWordValid(kKeys.controlKey, 0, b->c_data(), b->size(), 10));
    }
    BufferPtr logout = emptyBuffer();
    VpnAction::buildLogoutPackage(logout, 7, kKeys);
    // The logout body puts "time" first, then the vip and push-type 2 after it.
    EXPECT_NE(body(logout).find(R"(,"vip":7,"push-type":2})"), std::string::npos);
}

TEST(VpnAction, AuthResults) {
    // The server's forms: "vip" first byte most significant; "vgw" and
    // "vmask" the address bytes read little-endian.
    struct Case {
        std::string json;
        uint8_t controlType;
        hxproxy::VpnAuthResult expected;
    } cases[] = {
        {R"({"status":0,"vip":168296450,"vgw":16779274,"vmask":16777215})",
         3,
         {0, 0, 0x0A080002, 16779274, 16777215, 0}},
        {"\xEF\xBB\xBF"
         R"({"status":0,"key":99})",
         3,
         {0, 99, 0, 0, 0, 0}},
        // 10.8.0.129 and 255.255.255.128 lie above 2^31 in this form.
        {R"({"status":0,"key":4294967295,"vgw":2164262922,"vmask":2164260863})",
         3,
         {0, 0xFFFFFFFF, 0, 2164262922u, 2164260863u, 0}},
        {R"({"status":3,"error_code":1234,"vip":5})", 3, {3, 0, 0, 0, 0, 1234}},
        {R"({"status":65536})", 3, {65536, 0, 0, 0, 0, 0}},
        {R"({"status":-1})", 3, {0xFFFFFFFF, 0, 0, 0, 0, 0}},
        {R"({"status":"0"})", 3, {5, 0, 0, 0, 0, 0}},
        {R"({"status":4294967296})", 3, {5, 0, 0, 0, 0, 0}},
        {R"({"vip":1})", 3, {5, 0, 0, 0, 0, 0}},
        {R"([0])", 3, {5, 0, 0, 0, 0, 0}},
        {R"({"status":0,"vip":"1","vgw":1.5,"vmask":-1})", 3, {0, 0, 0, 0, 0xFFFFFFFF, 0}},
        {"{\"status\":0", 3, {5, 0, 0, 0, 0, 0}},
        {R"({"status":0})", 4, {5, 0, 0, 0, 0, 0}},
    };
    // A leading UTF-8 byte order mark is skipped. Numbers up to 2^32 − 1 are read as unsigned, and
    // −1 wraps to 0xFFFFFFFF. A status that is a string, exceeds 32 bits or is missing, a body
    // that is not an object, truncated JSON and a control type other than 3 all give status 5. A
    // field of the wrong type reads as 0 without spoiling the others.
    for (const auto& c : cases) {
        const auto r = VpnAction::parseAuthResult(controlPackage(c.controlType, c.json));
        EXPECT_EQ(r.status, c.expected.status) << c.json;
        EXPECT_EQ(r.key, c.expected.key) << c.json;
        EXPECT_EQ(r.vip, c.expected.vip) << c.json;
        EXPECT_EQ(r.vgw, c.expected.vgw) << c.json;
        EXPECT_EQ(r.vmask, c.expected.vmask) << c.json;
        EXPECT_EQ(r.errorCode, c.expected.errorCode) << c.json;
    }
    // A 15-byte buffer is too short for a control header and also gives 5.
    EXPECT_EQ(VpnAction::parseAuthResult(hxtest::vpn::toBuffer(std::vector<uint8_t>(15, 3))).status, 5u);

    std::string token;
    // The optional second argument receives the "auth-token" string.
    VpnAction::parseAuthResult(controlPackage(3, R"({"status":0,"auth-token":"tok"})"), &token);
    EXPECT_EQ(token, "tok");
}

TEST(VpnAction, PushMessages) {
    BufferPtr six = controlPackage(6, R"({"push-type":0,"vip":168296450})");
    EXPECT_EQ(VpnAction::parsePushType(six), 0);
    // parsePushType strips the control header from the buffer in place. Later calls such as
    // parsePushVip and parseStatus read the bare JSON, and parseStatus gives 5 because "status" is
    // absent.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(six->c_data()), six->size()),
              R"({"push-type":0,"vip":168296450})");
    EXPECT_EQ(VpnAction::parsePushVip(six), 0x0A080002u);
    EXPECT_EQ(VpnAction::parseStatus(six), 5);

    struct Case {
        uint8_t controlType;
        std::string json;
        int pushType;
    } cases[] = {
        {2, R"({"push-type":4})", 7},
        {4, R"({"push-type":3,"error_code":8})", 3},
        {12, R"({"push-type":1,"status":0})", 1},
        {4, R"({"push-type":"4"})", 7},
        {4, R"({"push-type":4294967296})", 7},
        {4, "[]", 7},
        {4, "", 7},
    };
    // Control types 4, 6 and 12 are read, while type 2 is refused. Any unreadable or out-of-range
    // "push-type" gives 7.
    for (const auto& c : cases)
        EXPECT_EQ(VpnAction::parsePushType(controlPackage(c.controlType, c.json)), c.pushType) << c.json;

    BufferPtr offline = controlPackage(4, R"({"push-type":3,"error_code":4000000000})");
    ASSERT_EQ(VpnAction::parsePushType(offline), 3);
    // An error code above 2^31 is read unsigned.
    EXPECT_EQ(VpnAction::parseErrorCode(offline), 4000000000u);
    BufferPtr vip = controlPackage(4, R"({"push-type":4,"vip":2164262922})");
    ASSERT_EQ(VpnAction::parsePushType(vip), 4);
    EXPECT_EQ(VpnAction::parsePushVip(vip), 2164262922u);

    // Only control type 10 with a numeric "status" is accepted. A missing status or another type
    // gives 5.
    EXPECT_EQ(VpnAction::parseLogoutAck(controlPackage(10, R"({"status":0})")), 0);
    EXPECT_EQ(VpnAction::parseLogoutAck(controlPackage(10, R"({"status":65536})")), 65536);
    EXPECT_EQ(VpnAction::parseLogoutAck(controlPackage(10, R"({})")), 5);
    EXPECT_EQ(VpnAction::parseLogoutAck(controlPackage(3, R"({"status":0})")), 5);
}

TEST(VpnAction, KeysComeFromTheSettings) {
    auto& settings = *hxproxy::Singleton<hxproxy::ClientConfigure>::instance();
    const std::string path = ::testing::TempDir() + "/vpn_keys.toml";
    const auto load = [&](const std::string& text) {
        std::ofstream(path) << text;
        settings.load(path.c_str());
    };
    // Before any file is loaded, both keys are the defaults.
    EXPECT_EQ(VpnAction::settingsKeys().authIvConstant, wire::kDefaultAuthIvConstant);
    EXPECT_EQ(VpnAction::settingsKeys().controlKey, hxproxy::kDefaultControlKey);
    load(
        "[relay]\ncontrol_key = \"00112233445566778899aabbccddeeff\"\n[vpn]\nauth_iv_constant = "
        "\"0A0b0c0d\"\n");
    // Hex digits are read in either case, so "0A0b0c0d" gives 0x0a0b0c0d.
    EXPECT_EQ(VpnAction::settingsKeys().authIvConstant, 0x0a0b0c0du);
    EXPECT_EQ(VpnAction::settingsKeys().controlKey[1], 0x11);
    // Nine digits, non-hex text and the empty string are each refused, and the value loaded before
    // is kept.
    for (const char* bad : {"123456789", "xyz", ""}) {
        load(std::string("[vpn]\nauth_iv_constant = \"") + bad + "\"\n");
        EXPECT_EQ(VpnAction::settingsKeys().authIvConstant, 0x0a0b0c0du) << bad;
    }
    // The singleton outlives this test, so its members are reset by hand for the tests that rely
    // on the default keys.
    settings.m_controlKey = hxproxy::kDefaultControlKey;
    settings.m_vpnAuthIvConstant = hxproxy::kDefaultVpnAuthIvConstant;
    std::remove(path.c_str());
}

}  // namespace
