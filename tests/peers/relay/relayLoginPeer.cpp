/*
 * Runs the relay's end of the login exchange on one control connection. onInput skips the login
 * constant once, then cuts the stream into [proto][code][id][length16][body] frames, where the
 * length counts everything after the proto byte, and passes each to handleFrame. handleFrame
 * routes by m_state: the first frame must be a Configure-Request or Reconnect-Request,
 * authentication frames are taken only while authenticating, and after that only link control.
 * Configuration, users, tokens, the log and the one-shot command counters all live in RelayShared,
 * so what the test driver sets there steers every connection.
 */
#include "tests/peers/relay/relayLoginPeer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/common/md5Digest.h"
#include "engine/session/loginConstant.h"

namespace hxrelay {

using nlohmann::json;

namespace {

// Protocol bytes, link-control codes and option types of the login wire.
enum : uint8_t { kLcp = 1, kAuthNone = 2, kPap = 3, kChap = 4, kPap6 = 6 };
// Link-control codes, used only in frames whose proto is kLcp; the authentication protocols reuse
// small code numbers with their own meanings, which is why handlePap, handleChapResponse, succeed
// and fail use bare numbers.
enum : uint8_t {
    kConfigureRequest = 1,
    kConfigureAck = 2,
    kConfigureNak = 3,
    kConfigureReject = 4,
    kTerminateRequest = 5,
    kTerminateAck = 6,
    kHeartbeatRequest = 7,
    kHeartbeatReply = 8,
    kReconnectRequest = 9,
    kReconnectAck = 10,
    kReconnectNak = 11,
};

// Versions are packed as major, minor and patch in the top three bytes, the same layout
// handleConfigureRequest builds; only the top 16 bits (1.2) are compared against this value.
constexpr uint32_t kOwnMinorVersion = (1u << 24) | (2u << 16);
// Peers at 1.2.33 or above send and expect the 16-bit error code in Terminate-Request bodies; the
// comparison is a plain numeric one on the packed value.
constexpr uint32_t kLongTerminateVersion = (1u << 24) | (2u << 16) | (33u << 8);
// Appended after the random value in each CHAP challenge as the relay's name.
constexpr const char* kChallengeName = "hx-relay";

// Describes one Configure-Request option: its wire type, the key it is logged under, how its value
// is decoded, and for text the largest allowed length (0 and unused for numeric kinds).
struct OptionSpec {
    uint8_t type;
    const char* name;
    enum Kind { u16, u32, text } kind;
    size_t maxText;
};

// Option types a Configure-Request may carry besides version (2) and auth_type (3); any other type
// makes the whole request malformed.
constexpr OptionSpec kRequestOptions[] = {
    {7, "mtu", OptionSpec::u16, 0},
    {10, "game_area_id", OptionSpec::u32, 0},
    {15, "acce_area_id", OptionSpec::u32, 0},
    {22, "connections_tcp", OptionSpec::u16, 0},
    {23, "connections_udp", OptionSpec::u16, 0},
    {24, "connections_icmp", OptionSpec::u16, 0},
    {25, "udp_timeout_connecting", OptionSpec::u16, 0},
    {26, "udp_timeout_connected", OptionSpec::u16, 0},
    {27, "tcp_timeout_connecting", OptionSpec::u16, 0},
    {28, "tcp_timeout_connected", OptionSpec::u16, 0},
    {8, "game_area", OptionSpec::text, 15},
    {16, "tunnel_name", OptionSpec::text, 253},
    {11, "product_line", OptionSpec::text, 128},
    {12, "client_version", OptionSpec::text, 32},
    {17, "client_mode", OptionSpec::text, 253},
    {13, "acce_identifier", OptionSpec::text, 32},
    {14, "shunt_identifier", OptionSpec::text, 32},
};

// Linear search over the table; nullptr tells the caller the option type is unknown.
const OptionSpec* findOption(uint8_t type) {
    for (const auto& spec : kRequestOptions) {
        if (spec.type == type) return &spec;
    }
    return nullptr;
}

// Big-endian reads; callers must have checked that two or four bytes remain.
uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

uint8_t randomByte() {
    uint8_t b = 0;
    RAND_bytes(&b, 1);
    return b;
}

// Maps the auth_type values of the enum above (none, PAP, CHAP, PAP6) to the names written to the
// log; anything else logs as "unknown".
const char* authKind(uint32_t type) {
    switch (type) {
        case 2:
            return "none";
        case 3:
            return "pap";
        case 4:
            return "chap";
        case 6:
            return "pap6";
        default:
            return "unknown";
    }
}

// Walks [type][length][value] options; false with a reason on the first bad
// one. `visit` returns an empty text to go on, else the reason to stop.
template <typename Visit>
std::string walkOptions(std::span<const uint8_t> body, Visit visit) {
    // Each option's length byte counts its own two header bytes, so [7][4][0x05][0xDC] is a 4-byte
    // mtu option. A length of 0 or 1 would stall or misalign the walk, and a lone trailing byte
    // counts as an overrun. visit receives the whole option, header included.
    size_t pos = 0;
    while (pos < body.size()) {
        if (body.size() - pos < 2) return "option overruns frame";
        const uint8_t type = body[pos];
        const uint8_t length = body[pos + 1];
        if (length == 0) return "zero-length option";
        if (length < 2) return "option length below its header";
        if (length > body.size() - pos) return "option overruns frame";
        std::string reason = visit(type, body.subspan(pos, length));
        if (!reason.empty()) return reason;
        pos += length;
    }
    return {};
}

}  // namespace

void RelayLoginPeer::send(StreamPeer& peer, uint8_t proto, uint8_t code, uint8_t id,
                          const std::vector<uint8_t>& body) {
    // The length field is body size plus 4 (code, id and the two length bytes), so an empty body
    // gives the 5-byte frame [proto][code][id][0][4].
    std::vector<uint8_t> frame{proto, code, id};
    put16(frame, uint16_t(body.size() + 4));
    frame.insert(frame.end(), body.begin(), body.end());
    peer.send(std::move(frame));
}

// Consumes whole frames from the front of the buffer and leaves any trailing partial frame in
// place for the next call.
void RelayLoginPeer::onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) {
    size_t pos = 0;
    // pos advances over handled bytes; consume drops exactly those before returning, so each early
    // return for more data keeps the incomplete frame.
    auto consume = [&] { buffered.erase(buffered.begin(), buffered.begin() + long(pos)); };
    while (true) {
        // Once closing, including after onClosed, every further byte is discarded unread.
        if (m_state == State::closing) {
            buffered.clear();
            return;
        }
        if (m_state == State::start) {
            const auto& magic = hxproxy::kLoginProtocolConstant;
            if (buffered.size() - pos < magic.size()) return consume();
            // The dispatcher matched the constant; it is not part of the frame.
            pos += magic.size();
            m_state = State::firstFrame;
        }
        // Five bytes are needed before the length can be read; the whole frame is length + 1
        // bytes, so a frame declaring 10 needs 11 buffered.
        if (buffered.size() - pos < 5) return consume();
        const uint8_t* head = buffered.data() + pos;
        const uint16_t length = be16(head + 3);
        if (length < 4) return peer.malformed("frame length below 4");
        if (length > kMaxFrameLength) return peer.malformed("frame length above 2048");
        if (buffered.size() - pos < size_t(length) + 1) return consume();
        std::span<const uint8_t> body(head + 5, length - 4u);
        const uint8_t proto = head[0], code = head[1], id = head[2];
        pos += size_t(length) + 1;
        // A false result means the connection is ending; the rest of the buffer is thrown away
        // rather than parsed.
        if (!handleFrame(peer, proto, code, id, body)) {
            buffered.clear();
            return;
        }
    }
}

bool RelayLoginPeer::handleFrame(StreamPeer& peer, uint8_t proto, uint8_t code, uint8_t id,
                                 std::span<const uint8_t> body) {
    // Checked only on the first frame after the constant, so a connection already logged in is
    // untouched when outOfService is set.
    if (m_shared.config.outOfService && m_state == State::firstFrame) {
        // The client recognises this 14-byte reply before its login engine does.
        m_shared.log.write("out_of_service", {{"connection", peer.id()}});
        peer.send({0x05, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        m_state = State::closing;
        peer.closeAfterWrites();
        return false;
    }
    switch (m_state) {
        case State::firstFrame:
            // A non-link-control first frame falls through to the generic "not allowed here"
            // report.
            if (proto != kLcp) break;
            if (code == kConfigureRequest) return handleConfigureRequest(peer, body);
            if (code == kReconnectRequest) return handleReconnectRequest(peer, body);
            peer.malformed("unexpected link-control code " + std::to_string(code) + " before login");
            return false;
        case State::authenticating:
            if (proto == kLcp) return handleLinkControl(peer, code, id, body);
            // PAP and PAP6 share the request layout and handler; only code 1 (the request) is
            // accepted, and only for the auth type the Configure-Request chose.
            if ((m_authType == 3 && proto == kPap) || (m_authType == 6 && proto == kPap6)) {
                if (code != 1) break;
                return handlePap(peer, body);
            }
            // Only code 2, the response to our challenge, is accepted from a CHAP client.
            if (m_authType == 4 && proto == kChap) {
                if (code != 2) break;
                return handleChapResponse(peer, id, body);
            }
            break;
        case State::established:
        case State::terminateSent:
            if (proto == kLcp) return handleLinkControl(peer, code, id, body);
            break;
        // These states never reach here in practice, since onInput skips the constant first and
        // stops reading once closing, but returning false keeps input stopped if they did.
        case State::start:
        case State::closing:
            return false;
    }
    peer.malformed("protocol " + std::to_string(proto) + " code " + std::to_string(code) +
                   " not allowed here");
    return false;
}

// Validates every option first, then picks one outcome in this order: silent or dropped (driver
// command), Nak on version, Reject on auth type, otherwise Ack followed by the start of
// authentication. A repeated option overwrites the earlier one.
bool RelayLoginPeer::handleConfigureRequest(StreamPeer& peer, std::span<const uint8_t> body) {
    json options = json::object();
    bool haveVersion = false, haveAuth = false;
    std::vector<uint8_t> versionOption, authOption;
    const std::string reason =
        walkOptions(body, [&](uint8_t type, std::span<const uint8_t> opt) -> std::string {
            const size_t valueLen = opt.size() - 2;
            const uint8_t* value = opt.data() + 2;
            if (type == 2) {
                if (valueLen != 3) return "version option length";
                haveVersion = true;
                // For version 1.2.33 this gives 0x01022100; the low byte stays zero.
                m_peerVersion = uint32_t(value[0]) << 24 | uint32_t(value[1]) << 16 | uint32_t(value[2]) << 8;
                options["version"] = std::to_string(value[0]) + "." + std::to_string(value[1]) + "." +
                                     std::to_string(value[2]);
                versionOption.assign(opt.begin(), opt.end());
                return {};
            }
            if (type == 3) {
                // One byte is the auth type alone; a second byte names the algorithm, which only
                // CHAP may carry.
                if (valueLen != 1 && valueLen != 2) return "auth_type option length";
                haveAuth = true;
                m_authType = value[0];
                options["auth_type"] = value[0];
                if (valueLen == 2) options["auth_algorithm"] = value[1];
                authOption.assign(opt.begin(), opt.end());
                return {};
            }
            const OptionSpec* spec = findOption(type);
            if (!spec) return "unknown option type " + std::to_string(type);
            switch (spec->kind) {
                case OptionSpec::u16:
                    if (valueLen != 2) return std::string(spec->name) + " option length";
                    options[spec->name] = be16(value);
                    break;
                case OptionSpec::u32:
                    if (valueLen != 4) return std::string(spec->name) + " option length";
                    options[spec->name] = be32(value);
                    break;
                case OptionSpec::text:
                    // A text value begins with its own length byte, which must match the bytes
                    // that follow; "abc" is [3]['a']['b']['c'] with valueLen 4.
                    if (valueLen < 1 || value[0] != valueLen - 1)
                        return std::string(spec->name) + " text length disagrees";
                    if (value[0] > spec->maxText) return std::string(spec->name) + " text too long";
                    options[spec->name] = std::string(reinterpret_cast<const char*>(value + 1), value[0]);
                    break;
            }
            return {};
        });
    if (!reason.empty()) {
        peer.malformed(reason);
        return false;
    }
    if (!haveVersion || !haveAuth) {
        peer.malformed(haveVersion ? "configure request without auth_type"
                                   : "configure request without version");
        return false;
    }
    m_shared.log.write("configure", {{"connection", peer.id()}, {"options", options}});
    bool close = false;
    // When the driver has queued an unanswered login, nothing is sent; close tells whether to drop
    // the connection now or just leave it silent.
    if (const char* aside = m_shared.takeUnansweredLogin(close)) {
        m_shared.log.write(aside, {{"connection", peer.id()}});
        m_state = State::closing;  // reads nothing more
        if (close) peer.drop();
        return false;
    }

    // Only major and minor must match: 1.2.0 and 1.2.40 pass, while 1.3.0 gets the client's
    // version option back in a Nak.
    if ((m_peerVersion & 0xFFFF0000u) != kOwnMinorVersion) {
        m_shared.log.write("configure_nak", {{"connection", peer.id()}, {"reason", "version"}});
        send(peer, kLcp, kConfigureNak, 0, versionOption);
        m_state = State::closing;
        peer.closeAfterWrites();
        return false;
    }
    const auto& allowed = m_shared.config.authTypes;
    // CHAP is acceptable only with algorithm byte 5 (MD5); other auth types pass this check.
    const bool chapMd5 = m_authType != 4 || (authOption.size() == 4 && authOption[3] == 5);
    // CHAP must carry the algorithm byte (option size 4) and the others must not, so PAP with an
    // algorithm byte is rejected as well.
    const bool wellFormed = (m_authType == 4) == (authOption.size() == 4);
    if (std::find(allowed.begin(), allowed.end(), m_authType) == allowed.end() || !chapMd5 || !wellFormed) {
        m_shared.log.write("configure_reject", {{"connection", peer.id()}, {"auth_type", m_authType}});
        send(peer, kLcp, kConfigureReject, 0, authOption);
        m_state = State::closing;
        peer.closeAfterWrites();
        return false;
    }

    // The Ack echoes the request's options, then adds the configured ones.
    std::vector<uint8_t> ack(body.begin(), body.end());
    const AckOptions& a = m_shared.config.ack;
    json sent = json::object();
    // Pair options are [type][6][first16][second16].
    auto pairOption = [&](uint8_t type, const char* name, const std::pair<uint16_t, uint16_t>& v) {
        ack.insert(ack.end(), {type, 6});
        put16(ack, v.first);
        put16(ack, v.second);
        sent[name] = {v.first, v.second};
    };
    if (a.dataPorts) pairOption(4, "data_ports", *a.dataPorts);
    const std::pair<uint8_t, const std::vector<uint16_t>*> lists[] = {
        {19, &a.tcpPorts}, {20, &a.udpPorts}, {21, &a.fakeTcpPorts}};
    const char* listNames[] = {"tcp_ports", "udp_ports", "faketcp_ports"};
    for (size_t i = 0; i < 3; ++i) {
        const auto& ports = *lists[i].second;
        if (ports.empty()) continue;
        // Port lists are [type][3 + 2n][n][ports...], so two TCP ports give 19, 7, 2 followed by
        // the four port bytes.
        ack.insert(ack.end(), {lists[i].first, uint8_t(3 + 2 * ports.size()), uint8_t(ports.size())});
        for (uint16_t p : ports) put16(ack, p);
        sent[listNames[i]] = ports;
    }
    if (a.connections) pairOption(5, "connections", *a.connections);
    if (a.dnsMasqPort) {
        ack.insert(ack.end(), {18, 4});
        put16(ack, *a.dnsMasqPort);
        sent["dns_masq_port"] = *a.dnsMasqPort;
    }
    if (a.heartbeat) pairOption(6, "heartbeat", *a.heartbeat);
    if (a.gameAreaDns) {
        // Written as [9][size + 3][size][text]; the length counts the two header bytes and the
        // count byte.
        ack.insert(ack.end(), {9, uint8_t(a.gameAreaDns->size() + 3), uint8_t(a.gameAreaDns->size())});
        ack.insert(ack.end(), a.gameAreaDns->begin(), a.gameAreaDns->end());
        sent["game_area_dns"] = *a.gameAreaDns;
    }
    // Echoed options plus added ones can pass the frame limit the client also enforces; the
    // connection is dropped instead of sending an oversized Ack.
    if (ack.size() + 4 > kMaxFrameLength) {
        m_shared.log.write("error", {{"connection", peer.id()}, {"reason", "configure ack too long"}});
        m_state = State::closing;
        peer.drop();
        return false;
    }
    send(peer, kLcp, kConfigureAck, 0, ack);
    m_shared.log.write("configure_ack", {{"connection", peer.id()}, {"added", sent}});
    m_state = State::authenticating;
    // Auth type 2 needs no credentials, so success goes out immediately with an empty user; CHAP
    // starts with our challenge, while PAP waits for the client's request.
    if (m_authType == 2) {
        succeed(peer, "");
    } else if (m_authType == 4) {
        sendChallenge(peer);
    }
    return true;
}

void RelayLoginPeer::sendChallenge(StreamPeer& peer) {
    // The 16 random bytes and the random identifier are kept, because handleChapResponse needs
    // both to check the reply.
    RAND_bytes(m_challenge.data(), int(m_challenge.size()));
    m_challengeId = randomByte();
    // Challenge body: [16][16 random bytes][name], sent as CHAP code 1.
    std::vector<uint8_t> body{uint8_t(m_challenge.size())};
    body.insert(body.end(), m_challenge.begin(), m_challenge.end());
    body.insert(body.end(), kChallengeName, kChallengeName + std::strlen(kChallengeName));
    send(peer, kChap, 1, m_challengeId, body);
    m_shared.log.write("chap_challenge", {{"connection", peer.id()}, {"identifier", m_challengeId}});
}

bool RelayLoginPeer::handlePap(StreamPeer& peer, std::span<const uint8_t> body) {
    // [n][user][p][password], the lengths adding up to the frame exactly.
    if (body.empty() || size_t(body[0]) + 2 > body.size()) {
        peer.malformed("pap lengths disagree with frame");
        return false;
    }
    const size_t n = body[0];
    const size_t p = body[1 + n];
    // The lengths must cover the body exactly: user "bob" and a 4-byte password need a 9-byte
    // body.
    if (2 + n + p != body.size()) {
        peer.malformed("pap lengths disagree with frame");
        return false;
    }
    const std::string user(reinterpret_cast<const char*>(body.data() + 1), n);
    const std::string password(reinterpret_cast<const char*>(body.data() + 2 + n), p);
    auto it = m_shared.config.users.find(user);
    if (it != m_shared.config.users.end() && it->second == password) {
        succeed(peer, user);
    } else {
        fail(peer, user);
    }
    // succeed leaves the state established and fail leaves it closing, so this reports whether the
    // connection goes on.
    return m_state != State::closing;
}

bool RelayLoginPeer::handleChapResponse(StreamPeer& peer, uint8_t id, std::span<const uint8_t> body) {
    // Response body is [16][16-byte digest][user name]; the name takes up all remaining bytes and
    // may be empty.
    if (body.empty() || body[0] != 16) {
        peer.malformed("chap value size is not 16");
        return false;
    }
    if (body.size() < 17) {
        peer.malformed("chap response shorter than its digest");
        return false;
    }
    // A response whose identifier differs from the last challenge's is treated as malformed, not
    // as a failed login.
    if (id != m_challengeId) {
        peer.malformed("chap response to another challenge");
        return false;
    }
    const std::string user(reinterpret_cast<const char*>(body.data() + 17), body.size() - 17);
    auto it = m_shared.config.users.find(user);
    bool ok = false;
    if (it != m_shared.config.users.end()) {
        const auto& password = it->second;
        // The expected digest is MD5 over the identifier byte, the user's password and the
        // challenge, in that order; it is compared against body bytes 1 to 16.
        const auto expected = hxproxy::md5Digest(
            {std::span<const uint8_t>(&id, 1),
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
             std::span<const uint8_t>(m_challenge)});
        ok = std::equal(expected.begin(), expected.end(), body.begin() + 1);
    }
    // An unknown user and a wrong digest both lead to the same failure reply.
    if (ok) {
        succeed(peer, user);
    } else {
        fail(peer, user);
    }
    return m_state != State::closing;
}

void RelayLoginPeer::succeed(StreamPeer& peer, const std::string& user) {
    // The issued value is cut to tokenLength bytes for the reply, while the full value is kept for
    // deriving the logged session id.
    const auto issued = m_shared.tokens.issue(m_shared.config.tokenLength);
    const std::vector<uint8_t> token(issued.begin(), issued.begin() + long(m_shared.config.tokenLength));
    const int version = m_shared.config.successVersion;
    const bool chap = m_authType == 4;
    // PAP, PAP6 and none answer on their own auth-type number used as the protocol byte; CHAP
    // answers on kChap.
    const uint8_t proto = chap ? uint8_t(kChap) : uint8_t(m_authType);
    std::vector<uint8_t> body;
    uint8_t code;
    // Version 1: code 2, or 3 for CHAP; only the non-CHAP body has the token length in front of
    // the token.
    if (version == 1) {
        code = chap ? 3 : 2;
        if (!chap) body.push_back(uint8_t(token.size()));
        body.insert(body.end(), token.begin(), token.end());
    } else if (version == 2) {
        code = chap ? 5 : 4;
        body = {0, 0, uint8_t(token.size())};
        body.insert(body.end(), token.begin(), token.end());
    } else {
        // Any other version: codes 6/7 with [0][0][entries size] followed by typed entries, the
        // token as type 2 and an optional tunnel token as type 3; a 16-byte token alone gives 18
        // entry bytes and a 21-byte body.
        code = chap ? 7 : 6;
        std::vector<uint8_t> entries{2, uint8_t(token.size())};
        entries.insert(entries.end(), token.begin(), token.end());
        const auto& tunnel = m_shared.config.tunnelToken;
        if (!tunnel.empty()) {
            entries.insert(entries.end(), {3, uint8_t(tunnel.size())});
            entries.insert(entries.end(), tunnel.begin(), tunnel.end());
        }
        body = {0, 0, uint8_t(entries.size())};
        body.insert(body.end(), entries.begin(), entries.end());
    }
    send(peer, proto, code, randomByte(), body);
    m_state = State::established;
    m_shared.log.write("auth", {{"connection", peer.id()},
                                {"kind", authKind(m_authType)},
                                {"user", user},
                                {"result", "success"},
                                {"version", version},
                                {"session_id", RelayTokenTable::sessionIdOf(issued)},
                                {"token", toHex(token.data(), token.size())}});
}

void RelayLoginPeer::fail(StreamPeer& peer, const std::string& user) {
    // The 21-byte text sent with every failure.
    static const std::string message = "authentication failed";
    const bool chap = m_authType == 4;
    const uint8_t proto = chap ? uint8_t(kChap) : uint8_t(m_authType);
    std::vector<uint8_t> body;
    uint8_t code;
    // Version 1 uses codes 3/4 with a length prefix only for non-CHAP; other versions use codes
    // 5/6 with the configured 16-bit failure code before the length and text.
    if (m_shared.config.failureVersion == 1) {
        code = chap ? 4 : 3;
        if (!chap) body.push_back(uint8_t(message.size()));
    } else {
        code = chap ? 6 : 5;
        put16(body, m_shared.config.failureCode);
        body.push_back(uint8_t(message.size()));
    }
    body.insert(body.end(), message.begin(), message.end());
    send(peer, proto, code, randomByte(), body);
    m_shared.log.write("auth", {{"connection", peer.id()},
                                {"kind", authKind(m_authType)},
                                {"user", user},
                                {"result", "failure"},
                                {"version", m_shared.config.failureVersion}});
    m_state = State::closing;
    peer.closeAfterWrites();
}

// Options are type 1, the 4-byte session id, and type 2, a token of any length; a repeated option
// overwrites the earlier one.
bool RelayLoginPeer::handleReconnectRequest(StreamPeer& peer, std::span<const uint8_t> body) {
    std::optional<uint32_t> id;
    std::vector<uint8_t> token;
    bool haveToken = false;
    const std::string reason =
        walkOptions(body, [&](uint8_t type, std::span<const uint8_t> opt) -> std::string {
            if (type == 1) {
                if (opt.size() != 6) return "reconnect id option length";
                id = be32(opt.data() + 2);
            } else if (type == 2) {
                token.assign(opt.begin() + 2, opt.end());
                haveToken = true;
            } else {
                return "unknown reconnect option " + std::to_string(type);
            }
            return {};
        });
    if (!reason.empty()) {
        peer.malformed(reason);
        return false;
    }
    // Driver counters are checked in order before the token, and each one is used up by a single
    // request: first one that gets no answer at all, then one that gets a reset.
    if (m_shared.unansweredReconnects > 0) {
        --m_shared.unansweredReconnects;
        m_shared.log.write("reconnect_unanswered", {{"connection", peer.id()}});
        m_state = State::closing;  // reads nothing more
        return false;
    }
    if (m_shared.resetReconnects > 0) {
        --m_shared.resetReconnects;
        m_shared.log.write("reconnect_reset", {{"connection", peer.id()}});
        m_state = State::closing;
        peer.reset();
        return false;
    }
    bool accepted = id && haveToken && m_shared.tokens.matchesReconnect(*id, token.data(), token.size());
    bool refused = false;
    // The refuse counter is used up only by a request that would have been accepted, turning that
    // Ack into a Nak.
    if (accepted && m_shared.refuseReconnects > 0) {
        --m_shared.refuseReconnects;
        accepted = false;
        refused = true;
    }
    m_shared.log.write("reconnect", {{"connection", peer.id()},
                                     {"session_id", id ? json(*id) : json(nullptr)},
                                     {"token", toHex(token.data(), token.size())},
                                     {"result", accepted ? "ack" : "nak"},
                                     {"refused_by_command", refused}});
    // An accepted reconnect goes straight to established, with no Configure-Request or
    // authentication on this connection.
    if (accepted) {
        send(peer, kLcp, kReconnectAck, randomByte(), {});
        // The client keeps the version of its earlier Configure-Request.
        m_peerVersion = kLongTerminateVersion;
        m_state = State::established;
        return true;
    }
    send(peer, kLcp, kReconnectNak, randomByte(), {});
    m_state = State::closing;
    peer.closeAfterWrites();
    return false;
}

bool RelayLoginPeer::handleLinkControl(StreamPeer& peer, uint8_t code, uint8_t id,
                                       std::span<const uint8_t> body) {
    switch (code) {
        case kHeartbeatRequest: {
            // Heartbeats carry no body; a non-empty one falls through to the malformed report
            // below.
            if (!body.empty()) break;
            // With replies turned off, the request is still logged and accepted, so tests can make
            // the client's heartbeat go unanswered.
            const bool reply = m_shared.config.heartbeatReplies;
            m_shared.log.write("heartbeat", {{"connection", peer.id()}, {"replied", reply}});
            if (reply) send(peer, kLcp, kHeartbeatReply, randomByte(), {});
            return true;
        }
        case kHeartbeatReply:
            if (!body.empty()) break;
            m_shared.log.write("heartbeat_reply", {{"connection", peer.id()}});
            return true;
        case kTerminateRequest: {
            // [cause][error code][m][message] from 1.2.33 on, else [cause][m][message].
            const bool withCode = m_peerVersion >= kLongTerminateVersion;
            const size_t fixed = withCode ? 6 : 4;
            // A body shorter than the fixed part, or a message length that leaves bytes over or
            // short, is malformed. With the code present, a 5-byte message needs an 11-byte body.
            if (body.size() < fixed) break;
            const size_t m = be16(body.data() + fixed - 2);
            if (fixed + m != body.size()) break;
            m_shared.log.write(
                "terminate_request",
                {{"connection", peer.id()},
                 {"cause", be16(body.data())},
                 {"code", withCode ? be16(body.data() + 2) : 0},
                 {"message", std::string(reinterpret_cast<const char*>(body.data() + fixed), m)}});
            // The Ack reuses the request's identifier so the client can match it.
            send(peer, kLcp, kTerminateAck, id, {});
            m_state = State::closing;
            peer.closeAfterWrites();
            return false;
        }
        case kTerminateAck:
            // A Terminate-Ack is valid only after sendTerminate, and only with no body.
            if (m_state != State::terminateSent || !body.empty()) break;
            m_shared.log.write("terminate_ack", {{"connection", peer.id()}});
            m_state = State::closing;
            peer.closeAfterWrites();
            return false;
        default:
            break;
    }
    peer.malformed("link-control code " + std::to_string(code) + " with " + std::to_string(body.size()) +
                   " body bytes not allowed here");
    return false;
}

void RelayLoginPeer::sendTerminate(StreamPeer& peer, uint16_t cause, uint16_t code,
                                   const std::string& message) {
    // The message is cut to 128 bytes before its length is written.
    const std::string text = message.substr(0, 128);
    std::vector<uint8_t> body;
    put16(body, cause);
    // Same layout choice as incoming Terminate-Requests, decided by the peer's version from
    // Configure-Request or reconnect.
    if (m_peerVersion >= kLongTerminateVersion) put16(body, code);
    put16(body, uint16_t(text.size()));
    body.insert(body.end(), text.begin(), text.end());
    send(peer, kLcp, kTerminateRequest, randomByte(), body);
    // terminateSent keeps link control open, so the client's Terminate-Ack is then accepted.
    m_state = State::terminateSent;
}

// Returns true only when the command acted; unknown names, or a command the state does not allow,
// give false.
bool RelayLoginPeer::onCommand(StreamPeer& peer, const nlohmann::json& command) {
    const std::string name = command.value("command", "");
    if (name == "terminate") {
        // Only an established session can be terminated, so a second terminate while one is
        // pending is refused.
        if (m_state != State::established) return false;
        const uint16_t cause = command.value("cause", 0);
        const uint16_t code = command.value("code", 0);
        const std::string message = command.value("message", "");
        sendTerminate(peer, cause, code, message);
        m_shared.log.write(
            "terminate_sent",
            {{"connection", peer.id()}, {"cause", cause}, {"code", code}, {"message", message}});
        return true;
    }
    if (name == "drop") {
        if (m_state == State::closing) return false;
        // "cut": N sends the first N bytes of a heartbeat request
        // before closing, a frame the client never sees end.
        const json cut = command.contains("cut") ? command["cut"] : json(0);
        // cut must be an integer from 0 to 4; 5 or more would complete the heartbeat frame.
        if (!cut.is_number_integer() || cut.get<int64_t>() < 0 || cut.get<int64_t>() > 4) return false;
        const size_t cutBytes = cut.get<size_t>();
        m_shared.log.write("dropped", {{"connection", peer.id()}, {"cut", cutBytes}});
        m_state = State::closing;
        if (cutBytes == 0) {
            peer.drop();
            return true;
        }
        // A full empty heartbeat request is 5 bytes; resizing to cut keeps just its first bytes,
        // so cut 3 sends proto, code and identifier with no length.
        std::vector<uint8_t> head{kLcp, kHeartbeatRequest, randomByte(), 0, 4};
        head.resize(cutBytes);
        peer.send(std::move(head));
        peer.closeAfterWrites();
        return true;
    }
    return false;
}

// Marks the connection finished so any later onInput discards its bytes.
void RelayLoginPeer::onClosed(StreamPeer&) {
    m_state = State::closing;
}

}  // namespace hxrelay
