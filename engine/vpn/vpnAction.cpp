/*
 * Builds and reads the VPN wire packages: control packages carrying JSON bodies (login, push
 * messages, logout), data packages wrapping IP packets, and the parsers for server replies. Each
 * builder first appends its serialized JSON to the buffer and then prepends a header with
 * writeControlHeader or writeDataHeader. The header records the whole package length and, last, a
 * check word over the finished bytes. The parsers that take a full package advance it past the
 * control header in place, so the caller's buffer holds only the body afterwards, whether or not
 * parsing succeeds.
 */
#include "engine/vpn/vpnAction.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <limits>
#include <string_view>

#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"
#include "engine/vpn/vpnAuthCipher.h"
#include "engine/vpn/vpnCheckWord.h"

namespace hxproxy {

using namespace vpnwire;

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes after whatever the buffer already holds; builders call this before prepending the header,
// so the header ends up in front of the body.
void appendText(const BufferPtr& buffer, const rapidjson::StringBuffer& text) {
    buffer->write(reinterpret_cast<const uint8_t*>(text.GetString()), text.GetSize());
}

// Fails on a null body and on any top-level value that is not an object, such as an array or a
// bare number; a leading BOM is skipped first.
bool parseBody(rapidjson::Document& doc, const BufferPtr& body) {
    if (!body) return false;
    const std::string_view text(reinterpret_cast<const char*>(body->c_data()), body->size());
    return json::parseRaw(doc, json::skipBom(text)) && doc.IsObject();
}

// Integers the server writes as signed or unsigned 32-bit numbers; addresses
// at or above 128.0.0.0 in their forms are only valid unsigned.
std::optional<uint32_t> memberU32(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* v = json::member(object, name);
    if (!v) return std::nullopt;
    if (v->IsUint()) return v->GetUint();
    // A negative signed value wraps instead of failing, e.g. -1 becomes 4294967295; strings,
    // doubles and booleans give no value.
    if (v->IsInt()) return static_cast<uint32_t>(v->GetInt());
    return std::nullopt;
}

// A number above INT32_MAX, e.g. 3000000000, is not an Int, so callers fall back to their
// defaults.
std::optional<int32_t> memberI32(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* v = json::member(object, name);
    if (!v || !v->IsInt()) return std::nullopt;
    return v->GetInt();
}

// {"push-type", "vip", [extra], "time"} for the push messages we send.
template <typename Extra>
uint16_t buildPush(const BufferPtr& buffer, int pushType, uint32_t vip, const ControlKey& controlKey,
                   Extra&& extra) {
    // Read once so the body's "time" member and the header's time field carry the same value.
    const uint32_t time = VpnAction::steadySeconds();
    rapidjson::StringBuffer text;
    JsonWriter w(text);
    w.StartObject();
    w.Key("push-type");
    w.Int(pushType);
    w.Key("vip");
    w.Uint(vip);
    // Inserts the message's own members between "vip" and "time"; noExtra adds none.
    extra(w);
    w.Key("time");
    w.Uint(time);
    w.EndObject();
    appendText(buffer, text);
    return VpnAction::writeControlHeader(buffer, kPushMessage, controlKey, time);
}

void noExtra(JsonWriter&) {}

}  // namespace

// Reads the configuration singleton on every call, so later changes to the settings are picked up.
vpnwire::VpnKeys VpnAction::settingsKeys() {
    const auto& settings = *Singleton<ClientConfigure>::instance();
    return {settings.m_controlKey, settings.m_vpnAuthIvConstant};
}

// Monotonic seconds from the steady clock, truncated to 32 bits; not wall-clock time.
uint32_t VpnAction::steadySeconds() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Needs at least 8 bytes; any first byte other than the control or data type reports an unknown
// package.
uint8_t VpnAction::getPackageType(const BufferPtr& package) {
    if (!package || package->size() < 8) return kUnknownPackage;
    const uint8_t type = (*package)[0];
    return type == kControlPackage || type == kDataPackage ? type : kUnknownPackage;
}

// Byte 8 holds the control type; anything shorter than a data header yields 0.
uint8_t VpnAction::getControlType(const BufferPtr& package) {
    if (!package || package->size() < kDataHeaderSize) return 0;
    return (*package)[8];
}

// Multi-byte fields are little-endian at fixed offsets; the package type is copied, not checked,
// so callers must check it themselves.
std::optional<VpnDataHeader> VpnAction::getDataHeader(const BufferPtr& package) {
    if (!package || package->size() < kDataHeaderSize) return std::nullopt;
    const uint8_t* p = package->c_data();
    VpnDataHeader h;
    h.packageType = p[0];
    h.packageLength = loadLe16(p + 2);
    h.time = loadLe32(p + 4);
    h.fragmentByte = p[8];
    h.checkWord = loadLe16(p + kDataCheckOffset);
    h.groupId = loadLe64(p + 16);
    return h;
}

uint16_t VpnAction::writeDataHeader(const BufferPtr& buffer, const ControlKey& controlKey, uint32_t key,
                                    uint32_t groupId, uint8_t offsetUnits, bool fragmented) {
    return writeDataHeader(buffer, controlKey, key, groupId, offsetUnits, fragmented, steadySeconds());
}

uint16_t VpnAction::writeDataHeader(const BufferPtr& buffer, const ControlKey& controlKey, uint32_t key,
                                    uint32_t groupId, uint8_t offsetUnits, bool fragmented, uint32_t time) {
    // The 16-bit length field must cover header and payload, so a payload that would push the
    // total past 65535 throws before anything is written.
    if (buffer->size() > 0xFFFF - kDataHeaderSize) throw BufferException(BufferException::buffer_full);
    uint8_t* h = buffer->prepend_alloc(kDataHeaderSize);
    // Zeroing leaves every byte not set below, including the check-word slot, at 0 before the
    // check word is computed.
    std::memset(h, 0, kDataHeaderSize);
    h[0] = kDataPackage;
    h[1] = 1;
    storeLe32(h + 4, time);
    // Low bit is the fragmented flag, the rest is the offset in units, e.g. fragmented with 5
    // units gives 1 + 10 = 11; units above 127 lose their top bit, which is why split caps them at
    // 0x7f.
    h[8] = static_cast<uint8_t>((fragmented ? 1 : 0) + (offsetUnits << 1));
    storeLe64(h + 16, groupId);
    const auto length = static_cast<uint16_t>(buffer->size());
    storeLe16(h + 2, length);
    // Written last because it covers the length, time and group fields just stored; data packages
    // mix in the session key.
    writeVpnCheckWord(controlKey, key, h, buffer->size(), kDataCheckOffset);
    return length;
}

uint16_t VpnAction::writeControlHeader(const BufferPtr& buffer, uint8_t controlType,
                                       const ControlKey& controlKey, uint32_t time) {
    if (buffer->size() > 0xFFFF - kControlHeaderSize) throw BufferException(BufferException::buffer_full);
    uint8_t* h = buffer->prepend_alloc(kControlHeaderSize);
    std::memset(h, 0, kControlHeaderSize);
    h[0] = kControlPackage;
    h[1] = 1;
    storeLe32(h + 4, time);
    h[8] = controlType;
    const auto length = static_cast<uint16_t>(buffer->size());
    storeLe16(h + 2, length);
    // Control packages use key 0, so they can be checked before a session key exists.
    writeVpnCheckWord(controlKey, 0, h, buffer->size(), kControlCheckOffset);
    return length;
}

// Optional members appear only when non-empty, and the game area is sent under two member names
// with the same value.
std::string VpnAction::makeLoginBody(const VpnLoginFields& f) {
    rapidjson::StringBuffer text;
    JsonWriter w(text);
    w.StartObject();
    w.Key("user-name");
    w.String(f.userName.c_str(), rapidjson::SizeType(f.userName.size()));
    w.Key("password");
    w.String(f.password.c_str(), rapidjson::SizeType(f.password.size()));
    w.Key("client-type");
    w.Int(f.clientType);
    w.Key("sn");
    w.String(f.sn.c_str(), rapidjson::SizeType(f.sn.size()));
    w.Key("client-mode");
    w.String("TUN");
    w.Key("game-id");
    w.Uint(f.gameId);
    w.Key("product-line");
    w.String(f.productLine.c_str(), rapidjson::SizeType(f.productLine.size()));
    w.Key("client-version");
    w.String(f.clientVersion.c_str(), rapidjson::SizeType(f.clientVersion.size()));
    w.Key("acce-area-id");
    w.Uint(f.zoneId);
    w.Key("acce-identifier");
    w.String(f.zoneFlag.c_str(), rapidjson::SizeType(f.zoneFlag.size()));
    if (!f.tunnelId.empty()) {
        w.Key("tun-name");
        w.String(f.tunnelId.c_str(), rapidjson::SizeType(f.tunnelId.size()));
    }
    if (!f.gameArea.empty()) {
        w.Key("game-area");
        w.String(f.gameArea.c_str(), rapidjson::SizeType(f.gameArea.size()));
        w.Key("shunt-identifier");
        w.String(f.gameArea.c_str(), rapidjson::SizeType(f.gameArea.size()));
    }
    w.EndObject();
    return std::string(text.GetString(), text.GetSize());
}

std::string VpnAction::encryptAuth(const char* text, size_t length, const VpnKeys& keys, uint32_t time) {
    // A new cipher is built from the keys on each call, so no state carries over between logins.
    return VpnAuthCipher(keys.controlKey, keys.authIvConstant).encrypt(text, length, time);
}

uint16_t VpnAction::buildLoginPackage(const BufferPtr& buffer, const char* text, size_t length,
                                      const VpnKeys& keys) {
    return buildLoginPackage(buffer, text, length, keys, steadySeconds());
}

uint16_t VpnAction::buildLoginPackage(const BufferPtr& buffer, const char* text, size_t length,
                                      const VpnKeys& keys, uint32_t time) {
    // One time value feeds the encryption, the body's "time" member and the header, so all three
    // agree.
    const std::string auth = encryptAuth(text, length, keys, time);
    rapidjson::StringBuffer body;
    JsonWriter w(body);
    w.StartObject();
    w.Key("auth");
    w.String(auth.c_str(), rapidjson::SizeType(auth.size()));
    w.Key("time");
    w.Uint(time);
    w.EndObject();
    appendText(buffer, body);
    return writeControlHeader(buffer, kLoginRequest, keys.controlKey, time);
}

uint16_t VpnAction::buildKeepAlivePackage(const BufferPtr& buffer, uint32_t vip, const VpnKeys& keys) {
    return buildPush(buffer, kPushKeepAlive, vip, keys.controlKey, noExtra);
}

uint16_t VpnAction::buildKeepAliveReplyPackage(const BufferPtr& buffer, uint32_t vip, const VpnKeys& keys) {
    return buildPush(buffer, kPushKeepAliveReply, vip, keys.controlKey, noExtra);
}

uint16_t VpnAction::buildSetMtuPackage(const BufferPtr& buffer, uint32_t vip, uint32_t mtu,
                                       const VpnKeys& keys) {
    return buildPush(buffer, kPushSetMtu, vip, keys.controlKey, [mtu](JsonWriter& w) {
        w.Key("mtu");
        w.Uint(mtu);
    });
}

uint16_t VpnAction::buildUserReportPackage(const BufferPtr& buffer, uint32_t vip, const std::string& userName,
                                           const VpnKeys& keys) {
    return buildPush(buffer, kPushUserReport, vip, keys.controlKey, [&userName](JsonWriter& w) {
        w.Key("username");
        w.String(userName.c_str(), rapidjson::SizeType(userName.size()));
    });
}

uint16_t VpnAction::buildLogoutPackage(const BufferPtr& buffer, uint32_t vip, const VpnKeys& keys) {
    // Unlike the push builders, members go in the order time, vip, push-type, and the control type
    // is a logout request rather than a push message.
    const uint32_t time = steadySeconds();
    rapidjson::StringBuffer text;
    JsonWriter w(text);
    w.StartObject();
    w.Key("time");
    w.Uint(time);
    w.Key("vip");
    w.Uint(vip);
    w.Key("push-type");
    w.Int(kPushLogout);
    w.EndObject();
    appendText(buffer, text);
    return writeControlHeader(buffer, kLogoutRequest, keys.controlKey, time);
}

VpnAuthResult VpnAction::parseAuthResult(const BufferPtr& package, std::string* authToken) {
    VpnAuthResult result;
    // Any failure returns the default-constructed result; only a package whose control type is
    // exactly the auth result is consumed.
    if (!package || package->size() < kControlHeaderSize || (*package)[8] != kAuthResult) return result;
    package->advance(kControlHeaderSize);
    rapidjson::Document doc;
    if (!parseBody(doc, package)) return result;
    const auto status = memberI32(doc, "status");
    if (!status) return result;
    // The whole value decides: 65536 is a failure, not 0 in 16 bits.
    result.status = static_cast<uint32_t>(*status);
    if (result.status != 0) {
        result.errorCode = memberU32(doc, "error_code").value_or(0);
        return result;
    }
    // Absent or non-integer members become 0 rather than failing the whole result.
    result.key = memberU32(doc, "key").value_or(0);
    result.vip = memberU32(doc, "vip").value_or(0);
    result.vgw = memberU32(doc, "vgw").value_or(0);
    result.vmask = memberU32(doc, "vmask").value_or(0);
    const rapidjson::Value* token = json::member(doc, "auth-token");
    if (token && token->IsString()) {
        const std::string text(token->GetString(), token->GetStringLength());
        if (authToken) *authToken = text;
        // A credential: its arrival is logged, never its value.
        HXLOG_DEBUG("get auth-token from server (%zu bytes)", text.size());
    }
    return result;
}

int VpnAction::parsePushType(const BufferPtr& package) {
    // Tests only bit 0x04 of the control type byte, so any type with that bit set is read as a
    // push.
    if (!package || package->size() < kControlHeaderSize || !((*package)[8] & 0x04)) return kPushUnreadable;
    package->advance(kControlHeaderSize);
    rapidjson::Document doc;
    if (!parseBody(doc, package)) return kPushUnreadable;
    return memberI32(doc, "push-type").value_or(kPushUnreadable);
}

// Takes a body already past its header, e.g. the package parsePushType has advanced.
uint32_t VpnAction::parsePushVip(const BufferPtr& body) {
    rapidjson::Document doc;
    if (!parseBody(doc, body)) return 0;
    return memberU32(doc, "vip").value_or(0);
}

int32_t VpnAction::parseStatus(const BufferPtr& body) {
    rapidjson::Document doc;
    // 5 stands for an unreadable body or a missing, non-integer status.
    if (!parseBody(doc, body)) return 5;
    return memberI32(doc, "status").value_or(5);
}

uint32_t VpnAction::parseErrorCode(const BufferPtr& body) {
    rapidjson::Document doc;
    if (!parseBody(doc, body)) return 0;
    return memberU32(doc, "error_code").value_or(0);
}

int32_t VpnAction::parseLogoutAck(const BufferPtr& package) {
    // A package of another control type also yields 5 and is left unadvanced.
    if (!package || package->size() < kControlHeaderSize || (*package)[8] != kLogoutAck) return 5;
    package->advance(kControlHeaderSize);
    return parseStatus(package);
}

}  // namespace hxproxy
