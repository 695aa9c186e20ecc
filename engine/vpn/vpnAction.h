// Reading and writing VPN packages: the package type, the control and data
// headers, the control messages (login, keep-alive, logout) and the server's
// answers. Stateless; every field on the wire is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/common/buffer.h"
#include "engine/vpn/vpnWire.h"

namespace hxproxy {

// The decoded 24-byte header of a data package.
struct VpnDataHeader {
    uint8_t packageType = 0;
    uint16_t packageLength = 0;
    uint32_t time = 0;
    uint8_t fragmentByte = 0;
    uint16_t checkWord = 0;
    uint64_t groupId = 0;

    bool fragmented() const { return fragmentByte & 1; }
    uint8_t offsetUnits() const { return fragmentByte >> 1; }
};

// The server's answer to a login. Addresses keep the server's forms: `vip`
// has the first address byte most significant, `vgw` and `vmask` hold the
// address bytes in packet order when stored little-endian.
struct VpnAuthResult {
    uint32_t status = 5;  // 0 is success; any other value fails
    uint32_t key = 0;
    uint32_t vip = 0;
    uint32_t vgw = 0;
    uint32_t vmask = 0;
    uint32_t errorCode = 0;
};

// What the login request tells the server; the password never leaves this
// record except encrypted.
struct VpnLoginFields {
    std::string userName;
    std::string password;
    int32_t clientType = 0;
    std::string sn;
    uint32_t gameId = 0;
    std::string productLine;
    std::string clientVersion;
    uint32_t zoneId = 0;
    std::string zoneFlag;
    std::string tunnelId;  // left out when empty
    std::string gameArea;  // left out when empty; also sent as "shunt-identifier"
};

class VpnAction {
public:
    // The keys of the process-wide settings: `[relay] control_key` and
    // `[vpn] auth_iv_constant`.
    static vpnwire::VpnKeys settingsKeys();

    // 1 control, 2 data, 3 unknown (other first byte, or under 8 bytes).
    static uint8_t getPackageType(const BufferPtr& package);
    // Byte 8 of a package of at least 24 bytes, else 0.
    static uint8_t getControlType(const BufferPtr& package);
    static std::optional<VpnDataHeader> getDataHeader(const BufferPtr& package);

    // Puts a data header in front of the buffer's contents and returns the
    // package length. Throws BufferException buffer_headroom without 24
    // bytes of head room, buffer_full when the package exceeds 65535 bytes.
    static uint16_t writeDataHeader(const BufferPtr& buffer, const ControlKey& controlKey, uint32_t key,
                                    uint32_t groupId, uint8_t offsetUnits, bool fragmented);
    static uint16_t writeDataHeader(const BufferPtr& buffer, const ControlKey& controlKey, uint32_t key,
                                    uint32_t groupId, uint8_t offsetUnits, bool fragmented, uint32_t time);

    // Puts a control header in front of a JSON body (check word with key 0).
    static uint16_t writeControlHeader(const BufferPtr& buffer, uint8_t controlType,
                                       const ControlKey& controlKey, uint32_t time);

    // The login request's plain text, members in the server's order.
    static std::string makeLoginBody(const VpnLoginFields& fields);
    // Base64 of the encrypted text (see VpnAuthCipher).
    static std::string encryptAuth(const char* text, size_t length, const vpnwire::VpnKeys& keys,
                                   uint32_t time);

    // Builders: append the JSON body to the buffer, put the control header in
    // front, return the package length.
    static uint16_t buildLoginPackage(const BufferPtr& buffer, const char* text, size_t length,
                                      const vpnwire::VpnKeys& keys);
    static uint16_t buildLoginPackage(const BufferPtr& buffer, const char* text, size_t length,
                                      const vpnwire::VpnKeys& keys, uint32_t time);
    static uint16_t buildKeepAlivePackage(const BufferPtr& buffer, uint32_t vip,
                                          const vpnwire::VpnKeys& keys);
    static uint16_t buildKeepAliveReplyPackage(const BufferPtr& buffer, uint32_t vip,
                                               const vpnwire::VpnKeys& keys);
    static uint16_t buildLogoutPackage(const BufferPtr& buffer, uint32_t vip, const vpnwire::VpnKeys& keys);
    static uint16_t buildSetMtuPackage(const BufferPtr& buffer, uint32_t vip, uint32_t mtu,
                                       const vpnwire::VpnKeys& keys);
    static uint16_t buildUserReportPackage(const BufferPtr& buffer, uint32_t vip, const std::string& userName,
                                           const vpnwire::VpnKeys& keys);

    // Readers. parseAuthResult, parsePushType and parseLogoutAck advance the
    // buffer past the control header once they accept its control type;
    // parsePushVip, parseStatus and parseErrorCode read such a bare body.
    // The auth result's "auth-token", when it has one, goes to `authToken`
    // for the caller to hand to the start configuration.
    static VpnAuthResult parseAuthResult(const BufferPtr& package, std::string* authToken = nullptr);
    static int parsePushType(const BufferPtr& package);
    static uint32_t parsePushVip(const BufferPtr& body);
    static int32_t parseStatus(const BufferPtr& body);
    static uint32_t parseErrorCode(const BufferPtr& body);
    static int32_t parseLogoutAck(const BufferPtr& package);

    // Whole seconds of the steady clock, the time of headers and bodies.
    static uint32_t steadySeconds();
};

}  // namespace hxproxy
