/*
 * Runs a framed login handshake over a byte stream, for either end. A client sends a
 * Configure-Request, optionally behind a magic prefix, answers PAP or CHAP, and sends heartbeats,
 * reconnects and terminates; a server answers Configure-Requests and reconnect requests. Each
 * frame is a protocol byte, code, identifier and a big-endian 16-bit length counted from the code
 * byte, followed by type-length-value options. handshake_input appends bytes to the session's
 * receive buffer, processPackets handles complete frames from the checked offset by protocol and
 * code, and compact moves the unread rest to the front. Results leave through the context's
 * callbacks, and Packet builds outgoing frames in the send buffer for on_send.
 */
#include "engine/session/loginProtocol.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include "engine/common/md5Digest.h"

namespace hxproxy {

namespace {

constexpr size_t kFrameHeader = 5;  // protocol, code, identifier, length
// A frame is length + 1 bytes, so the smallest length, 4, is the 5-byte header alone with an empty
// body.
constexpr size_t kMinLength = 4;    // the length field counts from the code byte

void hsLog(const handshake_ctx* ctx, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The message is dropped when there is no context or log callback, or when its level is below
// ctx->log_level; the prefix and text together are cut to HS_BUFFER_SIZE bytes.
void hsLog(const handshake_ctx* ctx, int level, const char* fmt, ...) {
    if (!ctx || !ctx->on_log || ctx->log_level > level) return;
    char text[HS_BUFFER_SIZE];
    int n = std::snprintf(text, sizeof(text), "(handshake) ");
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text + n, sizeof(text) - size_t(n), fmt, args);
    va_end(args);
    ctx->on_log(text, level);
}

#define HS_TRACE(hs, ...) hsLog((hs)->ctx, HS_LOG_TRACE, __VA_ARGS__)
#define HS_DEBUG(hs, ...) hsLog((hs)->ctx, HS_LOG_DEBUG, __VA_ARGS__)
#define HS_INFO(hs, ...) hsLog((hs)->ctx, HS_LOG_INFO, __VA_ARGS__)
#define HS_WARN(hs, ...) hsLog((hs)->ctx, HS_LOG_WARN, __VA_ARGS__)
#define HS_ERROR(hs, ...) hsLog((hs)->ctx, HS_LOG_ERROR, __VA_ARGS__)

// Identifiers for heartbeat, terminate and reconnect frames; one generator per thread, seeded
// once, so no lock is needed.
uint8_t randomId() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return uint8_t(rng() & 0xFF);
}

// Big-endian reads; every caller first checks that 2 or 4 bytes remain.
uint16_t be16(const uint8_t* p) {
    return uint16_t((uint16_t(p[0]) << 8) | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

template <size_t N>
void copyText(char (&field)[N], const char* text, size_t len) {
    const size_t n = std::min(len, N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

template <size_t N>
void setText(char (&field)[N], const char* text) {
    // A null text leaves the field as it was.
    if (text) copyText(field, text, std::strlen(text));
}

// Builds one packet in the session's send buffer.
class Packet {
public:
    // Every Packet starts at offset 0 of the session's send buffer, so building a second one
    // overwrites what the first wrote.
    explicit Packet(handshake* hs) : m_hs(hs), m_buf(hs->send_buffer) {}

    // Bytes that do not fit are counted, not written; send() then refuses.
    void bytes(const void* data, size_t n) {
        // Once anything is lost, every later write is lost too, so the buffer never holds a packet
        // with a gap in it.
        if (n == 0) return;
        if (m_lost || n > kCapacity - m_size) {
            m_lost += n;
            return;
        }
        std::memcpy(m_buf + m_size, data, n);
        m_size += n;
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v) {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 2);
    }
    void u32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 4);
    }
    // The option's length byte counts n + 3, so a text is cut at 252 bytes.
    void text(uint8_t type, const char* s) {
        const size_t n = std::min<size_t>(std::strlen(s), 252);
        u8(type);
        // Example: the text "abc" is written as type, 6, 3, "abc".
        u8(uint8_t(n + 3));
        u8(uint8_t(n));
        bytes(s, n);
    }
    // Starts a frame; its length is written by send().
    void frame(uint8_t proto, uint8_t code, uint8_t id) {
        // The frame start is remembered because a magic prefix may sit in front of it.
        m_frameStart = m_size;
        u8(proto);
        u8(code);
        u8(id);
        u16(0);
    }
    size_t size() const { return m_size + m_lost; }
    // The comparison is strict, so a packet of exactly HS_BUFFER_SIZE bytes is refused too.
    bool fits() const { return size() < kCapacity; }

    // Writes the length and sends; false (logged) when the packet reaches
    // the buffer's size.
    bool send(const char* what) {
        if (!fits()) {
            HS_ERROR(m_hs, "%s send_buffer overflow %llu > %llu", what, (unsigned long long)size(),
                     (unsigned long long)kCapacity);
            return false;
        }
        // The length counts everything after the protocol byte: a header with an 8-byte body is 13
        // bytes from the frame start, so its length is 12.
        const size_t length = m_size - m_frameStart - 1;
        m_buf[m_frameStart + 3] = uint8_t(length >> 8);
        m_buf[m_frameStart + 4] = uint8_t(length);
        // The callback gets the buffer from offset 0, so any magic prefix goes out with the frame.
        m_hs->ctx->on_send(m_hs, m_hs->user, m_buf, m_size);
        return true;
    }

private:
    static constexpr size_t kCapacity = HS_BUFFER_SIZE;
    handshake* m_hs;
    uint8_t* m_buf;
    size_t m_size = 0;
    size_t m_lost = 0;
    size_t m_frameStart = 0;
};

// Names the protocols in trace messages; other protocols get null and are not traced.
const char* kindName(uint8_t proto) {
    switch (proto) {
        case HS_PROTO_LCP:
            return "configure";
        case HS_PROTO_AUTH_NONE:
            return "auth_none";
        case HS_PROTO_PAP:
        case HS_PROTO_PAP6:
            return "pap";
        case HS_PROTO_CHAP:
            return "chap";
        default:
            return nullptr;
    }
}

// While authenticating, the authentication protocols are accepted besides link control; in every
// other state only link control is.
bool protoAllowed(const handshake* hs, uint8_t proto) {
    if (hs->state == HS_STATE_AUTHENTICATING) {
        return proto == HS_PROTO_LCP || proto == HS_PROTO_AUTH_NONE || proto == HS_PROTO_PAP ||
               proto == HS_PROTO_CHAP || proto == HS_PROTO_PAP6;
    }
    return proto == HS_PROTO_LCP;
}

void takePorts(handshake* hs, const handshake_port_list& list, uint16_t* out, uint8_t& count,
               const char* kind) {
    // Up to HS_CHOSEN_PORTS_MAX ports are copied in order. A longer list is sampled with one
    // random pick per slot, so a port may be chosen twice.
    count = 0;
    if (list.count <= HS_CHOSEN_PORTS_MAX) {
        for (size_t i = 0; i < list.count; ++i) out[count++] = list.ports[i];
    } else {
        thread_local std::minstd_rand rng{std::random_device{}()};
        for (size_t i = 0; i < HS_CHOSEN_PORTS_MAX; ++i) out[count++] = list.ports[rng() % list.count];
    }
    for (uint8_t i = 0; i < count; ++i) HS_DEBUG(hs, "add %s port[%d] = %d", kind, int(i), int(out[i]));
}

// Each session draws its own subset of the context's port lists at create and at reset;
// handleConfigureRequest advertises that subset.
void chooseServerPorts(handshake* hs) {
    takePorts(hs, hs->ctx->tcp_ports, hs->tcp_ports, hs->tcp_port_count, "tcp");
    takePorts(hs, hs->ctx->udp_ports, hs->udp_ports, hs->udp_port_count, "udp");
    takePorts(hs, hs->ctx->faketcp_ports, hs->faketcp_ports, hs->faketcp_port_count, "faketcp");
}

// Clears what an earlier login filled in, so a reused session neither sends nor reports any of it.
void clearLoginFields(handshake* hs) {
    hs->user_id = 0;
    hs->mtu = 0;
    hs->connections_tcp = hs->connections_udp = hs->connections_icmp = 0;
    hs->udp_timeout_connecting = hs->udp_timeout_connected = 0;
    hs->tcp_timeout_connecting = hs->tcp_timeout_connected = 0;
    hs->version = 0;
    hs->username[0] = hs->password[0] = hs->game_area[0] = hs->tunnel_name[0] = hs->client_mode[0] = '\0';
    hs->product_line[0] = hs->client_version[0] = hs->acce_identifier[0] = hs->shunt_identifier[0] = '\0';
    hs->game_area_id = hs->acce_area_id = 0;
    hs->tcp_port_count = hs->udp_port_count = hs->faketcp_port_count = 0;
}

// Calls fn(type, value, value_len) for each option of [begin, end); stops at
// a zero length (logging `zeroMsg`) or at an option that does not fit.
template <typename Fn>
void walkOptions(handshake* hs, const uint8_t* begin, const uint8_t* end, const char* zeroMsg, Fn fn) {
    // Each option is a type, a total length that counts its own two header bytes, and a value:
    // bytes 07 04 00 05 give type 7 with value 00 05. A length of 1, or one longer than what
    // remains, stops the walk, and so does a callback returning false.
    const uint8_t* p = begin;
    while (end - p >= 2) {
        const uint8_t type = p[0];
        const size_t len = p[1];
        if (len == 0) {
            HS_WARN(hs, "%s", zeroMsg);
            return;
        }
        if (len < 2 || size_t(end - p) < len) {
            HS_WARN(hs, "option type %d length %d runs past the packet", int(type), int(len));
            return;
        }
        if (!fn(type, p + 2, len - 2)) return;
        p += len;
    }
}

// ---- received packets -------------------------------------------------

void authSucceeded(handshake* hs) {
    // Both success paths set the final state before any callback runs, so callbacks see the
    // session established and authenticated.
    hs->state = HS_STATE_ESTABLISHED;
    hs->authenticated = 1;
}

void deliverSuccess(handshake* hs, const uint8_t* data, size_t len, bool v2) {
    authSucceeded(hs);
    // The token is delivered before success is reported.
    hs->ctx->on_session_token(hs, hs->user, data, len);
    HS_DEBUG(hs, v2 ? "Authenticate success v2. data len: %d" : "Authenticate success. data len: %d",
             int(len));
    hs->ctx->on_auth_success(hs, hs->user);
}

void deliverSuccessV3(handshake* hs, const uint8_t* p, const uint8_t* end) {
    authSucceeded(hs);
    HS_DEBUG(hs, "Authenticate success v3.");
    // Entries here are a type, a value length that leaves out the two header bytes (unlike
    // options), and the value. A zero length skips just the header. Type 2 is the session token;
    // type 3 is a tunnel token, passed on only when its callback is set; other types are skipped.
    while (end - p >= 2) {
        const uint8_t type = p[0];
        const size_t len = p[1];
        if (len == 0) {
            p += 2;
            continue;
        }
        // Stops at an entry whose value runs past the end, but success is still reported below.
        if (size_t(end - p - 2) < len) {
            HS_WARN(hs, "token entry type %d length %d runs past the packet", int(type), int(len));
            break;
        }
        if (type == 2) {
            HS_DEBUG(hs, "recv session token len: %d", int(len));
            hs->ctx->on_session_token(hs, hs->user, p + 2, len);
        } else if (type == 3 && hs->ctx->on_tunnel_token) {
            HS_DEBUG(hs, "recv tunel token len: %d", int(len));
            hs->ctx->on_tunnel_token(hs, hs->user, p + 2, len);
        }
        p += 2 + len;
    }
    hs->ctx->on_auth_success(hs, hs->user);
}

void deliverFailure(handshake* hs, uint16_t code, size_t messageLen, bool v2) {
    // A failure puts the session back to INIT and clears authenticated; the message is only
    // measured for the log.
    hs->state = HS_STATE_INIT;
    hs->authenticated = 0;
    hs->error_code = code;
    HS_INFO(hs,
            v2 ? "Authenticate failure v2. code: 0x%04X message(len:%d)"
               : "Authenticate failure. code: 0x%04X message(len:%d)",
            unsigned(code), int(messageLen));
    hs->ctx->on_auth_failure(hs, hs->user);
}

// [u8 m][m bytes] starting at p; m is cut at the packet's end.
size_t lengthPrefixed(const uint8_t* p, const uint8_t* end, const uint8_t** data) {
    *data = p + 1;
    // The precondition is p < end. The count is cut to what the packet holds: bytes 05 'a' 'b' at
    // the packet's end give *data at 'a' and a length of 2, not 5.
    return std::min<size_t>(p[0], size_t(end - p - 1));
}

// Shared by the result handler and CHAP: success v2/v3 bodies and the v2
// failure start with two bytes before their length-prefixed part.
bool handleResultCode(handshake* hs, uint8_t kind, const uint8_t* body, const uint8_t* end) {
    // bodyLen counts the bytes after the 5-byte header; each kind checks that its two leading
    // bytes, where it has them, and the length byte are present.
    const size_t bodyLen = size_t(end - body);
    const uint8_t* data = nullptr;
    // kind is the frame's code byte; unknown kinds are accepted silently, with true.
    switch (kind) {
        case 2:  // success
            if (bodyLen < 1) break;
            {
                const size_t n = lengthPrefixed(body, end, &data);
                deliverSuccess(hs, data, n, false);
            }
            return true;
        case 4:  // success v2
            if (bodyLen < 3) break;
            {
                const size_t n = lengthPrefixed(body + 2, end, &data);
                deliverSuccess(hs, data, n, true);
            }
            return true;
        case 6:  // success v3
            if (bodyLen < 3) break;
            {
                const size_t n = lengthPrefixed(body + 2, end, &data);
                deliverSuccessV3(hs, data, data + n);
            }
            return true;
        case 3:  // failure
            // A plain failure may carry no message at all.
            deliverFailure(hs, HS_ERR_AUTH_FAILED, bodyLen ? lengthPrefixed(body, end, &data) : 0, false);
            return true;
        case 5:  // failure v2
            if (bodyLen < 3) break;
            // The first two body bytes of a v2 failure are the error code stored in error_code.
            deliverFailure(hs, be16(body), lengthPrefixed(body + 2, end, &data), true);
            return true;
        default:
            return true;
    }
    // false makes processPackets count the frame as refused (-1) for result frames; handleChap
    // ignores it.
    HS_WARN(hs, "auth result code %d too short: %d", int(kind), int(bodyLen));
    return false;
}

// The request body is a length byte with the username, then a length byte with the password; the
// identifier is always 0.
void sendPap(handshake* hs, uint8_t proto) {
    Packet pk(hs);
    pk.frame(proto, 1, 0);
    const size_t n = std::strlen(hs->username);
    const size_t p = std::strlen(hs->password);
    pk.u8(uint8_t(n));
    pk.bytes(hs->username, n);
    pk.u8(uint8_t(p));
    pk.bytes(hs->password, p);
    pk.send("send pap request");
}

// Client side: the server's Ack carries the settings it grants as options, and each goes to its
// callback when one is set. The state then moves to AUTHENTICATING, and PAP or PAP6 credentials
// are sent unless the session is already authenticated. CHAP waits for the server's challenge, and
// NONE sends nothing.
void handleConfigureAck(handshake* hs, const uint8_t* body, const uint8_t* end) {
    handshake_ctx* ctx = hs->ctx;
    walkOptions(hs, body, end, "configure_request len = 0", [&](uint8_t type, const uint8_t* v, size_t n) {
        switch (type) {
            case HS_OPT_DATA_PORTS:
                if (n >= 4 && ctx->on_data_ports) ctx->on_data_ports(hs, hs->user, be16(v), be16(v + 2));
                break;
            case HS_OPT_CONNECTIONS:
                if (n >= 4 && ctx->on_connections) ctx->on_connections(hs, hs->user, be16(v), be16(v + 2));
                break;
            case HS_OPT_HEARTBEAT:
                if (n < 4) break;
                // An interval below 5 or a maxtimes of 0 keeps the current values; 00 1E 00 03
                // sets 30 and 3.
                if (be16(v) >= 5 && be16(v + 2) != 0) {
                    hs->heartbeat_interval = be16(v);
                    hs->heartbeat_maxtimes = be16(v + 2);
                    HS_DEBUG(hs, "set heartbeat interval: %ld, maxtimes: %ld", long(hs->heartbeat_interval),
                             long(hs->heartbeat_maxtimes));
                } else {
                    HS_DEBUG(hs, "skip heartbeat option");
                }
                break;
            case HS_OPT_GAME_AREA_DNS:
                if (n >= 1 && ctx->on_game_area_dns) {
                    char text[256] = {};
                    // The text is cut both by its own length byte and by the option's size, and
                    // the 256-byte buffer holds any u8 length plus a terminator.
                    const size_t len = std::min<size_t>(v[0], n - 1);
                    std::memcpy(text, v + 1, len);
                    ctx->on_game_area_dns(hs, hs->user, text, len);
                }
                break;
            case HS_OPT_DNS_MASQ_PORT:
                if (n >= 2 && ctx->on_dns_masq_port) ctx->on_dns_masq_port(hs, hs->user, be16(v));
                break;
            case HS_OPT_TCP_PORTS:
            case HS_OPT_UDP_PORTS:
            case HS_OPT_FAKETCP_PORTS: {
                if (n < 1) break;
                static const char* const kinds[] = {"tcp", "udp", "faketcp"};
                static const char* const each[] = {"tcp", "udp", "fake tcp"};
                // k is the offset from HS_OPT_TCP_PORTS; it picks the log names and the callback:
                // 0 for tcp, 1 for udp, otherwise faketcp.
                const int k = type - HS_OPT_TCP_PORTS;
                const size_t count = v[0];
                HS_DEBUG(hs, "unpack %s port len %d", kinds[k], int(count));
                uint16_t ports[HS_CHOSEN_PORTS_MAX];
                // Takes the smallest of the declared count, the local array's size and what the
                // option holds: a count of 5 in an option with 7 value bytes gives (7 - 1) / 2 = 3
                // ports.
                const size_t take = std::min({count, HS_CHOSEN_PORTS_MAX, (n - 1) / 2});
                for (size_t i = 0; i < take; ++i) {
                    ports[i] = be16(v + 1 + 2 * i);
                    HS_DEBUG(hs, "unpack %s port [%d]: %d", each[k], int(i), int(ports[i]));
                }
                handshake_ports_cb cb = k == 0   ? ctx->on_tcp_ports
                                        : k == 1 ? ctx->on_udp_ports
                                                 : ctx->on_faketcp_ports;
                // An empty list is not reported.
                if (count != 0 && take != 0 && cb) cb(hs, hs->user, ports, take);
                break;
            }
            default:
                HS_DEBUG(hs, "configure_request invalid type = %d", int(type));
                break;
        }
        return true;
    });
    // Reached even when a malformed option stopped the walk early.
    hs->state = HS_STATE_AUTHENTICATING;
    if (hs->authenticated) return;
    if (hs->auth_type == HS_AUTH_PAP) sendPap(hs, HS_PROTO_PAP);
    if (hs->auth_type == HS_AUTH_PAP6) sendPap(hs, HS_PROTO_PAP6);
}

// Nak or Reject: the type of the last option in the frame decides the error, which is a version
// mismatch, a refused auth method, or anything else. The state becomes ESTABLISHED, and
// authenticated is left as it was.
void handleConfigureRefusal(handshake* hs, const uint8_t* body, const uint8_t* end) {
    hs->state = HS_STATE_ESTABLISHED;
    int lastType = -1;
    walkOptions(hs, body, end, "configure_nak len = 0", [&](uint8_t type, const uint8_t*, size_t) {
        lastType = type;
        return true;
    });
    hs->error_code = lastType == HS_OPT_VERSION     ? HS_ERR_VERSION
                     : lastType == HS_OPT_AUTH_TYPE ? HS_ERR_AUTH_METHOD
                                                    : HS_ERR_UNKNOWN_CONFIGURE;
    hs->ctx->on_auth_failure(hs, hs->user);
}

// Older peers send a cause and a message; peers at this version or later put an error code between
// the two. A cause above 6 is stored as 0, and the message length is cut to what the frame holds.
void handleTerminateRequest(handshake* hs, uint8_t id, const uint8_t* body, const uint8_t* end,
                            size_t length) {
    hs->terminate_cause = 0;
    hs->terminate_message.clear();
    hs->terminate_error_code = 0;
    const size_t bodyLen = size_t(end - body);
    auto takeMessage = [&](const uint8_t* p) {
        const size_t m = std::min<size_t>(be16(p), size_t(end - p - 2));
        hs->terminate_message.assign(reinterpret_cast<const char*>(p + 2), m);
    };
    // hs->version holds the peer's version from its Configure-Request on the server side, and ours
    // once a request was sent on the client side.
    if (hs->version < HS_VERSION_OWN) {
        // Example of the old format: length 8 makes a 9-byte frame with a 4-byte body, which holds
        // the cause and a zero message length.
        if (length >= 8 && bodyLen >= 4) {
            const uint16_t cause = be16(body);
            hs->terminate_cause = cause <= 6 ? cause : 0;
            takeMessage(body + 2);
        }
    } else if (length >= 10 && bodyLen >= 6) {
        const uint16_t cause = be16(body);
        hs->terminate_cause = cause <= 6 ? cause : 0;
        hs->terminate_error_code = be16(body + 2);
        takeMessage(body + 4);
        HS_DEBUG(hs, "terminate error code: %d", int(hs->terminate_error_code));
    }
    HS_DEBUG(hs, "terminate cause: %d", int(hs->terminate_cause));
    // The ack echoes the request's identifier and has no body; the state and the callback change
    // only after it is sent.
    Packet pk(hs);
    pk.frame(HS_PROTO_LCP, HS_TERMINATE_ACK, id);
    pk.send("send terminate ack");
    hs->state = HS_STATE_ESTABLISHED;
    hs->ctx->on_terminate(hs, hs->user);
}

// Sends a link-control frame that is only the header.
void sendSimple(handshake* hs, uint8_t code, uint8_t id, const char* what) {
    Packet pk(hs);
    pk.frame(HS_PROTO_LCP, code, id);
    pk.send(what);
}

// Server role: answers a Configure-Request.
void handleConfigureRequest(handshake* hs, const uint8_t* body, const uint8_t* end) {
    // The first option that must be refused: its code (Nak or Reject) and its bytes, header
    // included, which are sent back to the client.
    struct Refusal {
        uint8_t code = 0;
        const uint8_t* option = nullptr;
        size_t len = 0;
    } refusal;
    Packet pk(hs);
    // The Ack is built during the walk: every known, well-formed option is echoed back, then the
    // server's own options are appended.
    pk.frame(HS_PROTO_LCP, HS_CONFIGURE_ACK, 0);
    bool hadGameArea = false;
    // The value is a length byte and text; the length is cut to the option's size and then to the
    // field's.
    auto text = [&](const char* name, auto& field, const uint8_t* v, size_t n) {
        if (n < 1) return false;
        const size_t len = std::min<size_t>(v[0], n - 1);
        copyText(field, reinterpret_cast<const char*>(v + 1), len);
        HS_DEBUG(hs, "configure %s: %s, len: %d", name, field, int(len));
        return true;
    };
    auto number16 = [&](const char* name, uint16_t& field, const uint8_t* v, size_t n) {
        if (n < 2) return false;
        field = be16(v);
        HS_DEBUG(hs, "configure %s: %d", name, int(field));
        return true;
    };
    auto number32 = [&](const char* name, uint32_t& field, const uint8_t* v, size_t n) {
        if (n < 4) return false;
        field = be32(v);
        HS_DEBUG(hs, "configure %s: %d", name, int(field));
        return true;
    };
    walkOptions(hs, body, end, "configure_request len = 0", [&](uint8_t type, const uint8_t* v, size_t n) {
        bool known = true;
        bool ok = true;
        switch (type) {
            case HS_OPT_VERSION:
                if (n < 3) {
                    ok = false;
                    break;
                }
                HS_DEBUG(hs, "configure version. (major: %d, minor: %d, patch: %d)", int(v[0]), int(v[1]),
                         int(v[2]));
                // Stored with major, minor and patch in the top three bytes and a zero low byte,
                // the form compared against HS_VERSION_OWN.
                hs->version = (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8);
                // Only major 1, minor 2 is accepted; any other version is answered with a Nak
                // holding the client's own version option, v - 2 being its type byte.
                if (v[0] != 1 || v[1] != 2) refusal = {HS_CONFIGURE_NAK, v - 2, n + 2};
                break;
            case HS_OPT_AUTH_TYPE:
                if (n < 1) {
                    ok = false;
                    break;
                }
                hs->auth_type = v[0];
                if (v[0] == HS_AUTH_EAP) {
                    HS_ERROR(hs, "configure request - unsupport eap");
                    refusal = {HS_CONFIGURE_REJECT, v - 2, n + 2};
                } else if (v[0] < 2 || v[0] > 6) {
                    HS_ERROR(hs, "configure request - invalid auth_type: %d", int(v[0]));
                    refusal = {HS_CONFIGURE_REJECT, v - 2, n + 2};
                }
                break;
            case HS_OPT_MTU:
                if (n < 2) {
                    ok = false;
                    break;
                }
                hs->mtu = be16(v);
                HS_DEBUG(hs, "configure mtu: %d", int(hs->mtu));
                break;
            case HS_OPT_GAME_AREA_ID:
                ok = number32("game_area_id", hs->game_area_id, v, n);
                break;
            case HS_OPT_ACCE_AREA_ID:
                ok = number32("acce_area_id", hs->acce_area_id, v, n);
                break;
            case HS_OPT_CONNECTIONS_TCP:
                ok = number16("connections_tcp", hs->connections_tcp, v, n);
                break;
            case HS_OPT_CONNECTIONS_UDP:
                ok = number16("connections_udp", hs->connections_udp, v, n);
                break;
            case HS_OPT_CONNECTIONS_ICMP:
                ok = number16("connections_icmp", hs->connections_icmp, v, n);
                break;
            case HS_OPT_UDP_TIMEOUT_CONNECTING:
                ok = number16("udp_timeout_connecting", hs->udp_timeout_connecting, v, n);
                break;
            case HS_OPT_UDP_TIMEOUT_CONNECTED:
                ok = number16("udp_timeout_connected", hs->udp_timeout_connected, v, n);
                break;
            case HS_OPT_TCP_TIMEOUT_CONNECTING:
                ok = number16("tcp_timeout_connecting", hs->tcp_timeout_connecting, v, n);
                break;
            case HS_OPT_TCP_TIMEOUT_CONNECTED:
                ok = number16("tcp_timeout_connected", hs->tcp_timeout_connected, v, n);
                break;
            case HS_OPT_GAME_AREA:
                ok = text("game_area", hs->game_area, v, n);
                hadGameArea = hadGameArea || ok;
                break;
            case HS_OPT_TUNNEL_NAME:
                ok = text("tunnel_name", hs->tunnel_name, v, n);
                break;
            case HS_OPT_PRODUCT_LINE:
                ok = text("product_line", hs->product_line, v, n);
                break;
            case HS_OPT_CLIENT_VERSION:
                ok = text("client_version", hs->client_version, v, n);
                break;
            case HS_OPT_CLIENT_MODE:
                ok = text("client_mode", hs->client_mode, v, n);
                break;
            case HS_OPT_ACCE_IDENTIFIER:
                ok = text("acce_identifier", hs->acce_identifier, v, n);
                break;
            case HS_OPT_SHUNT_IDENTIFIER:
                ok = text("shunt_identifier", hs->shunt_identifier, v, n);
                break;
            default:
                known = false;
                HS_ERROR(hs, "configure request - invalid request type: %d", int(type));
                break;
        }
        if (!ok) HS_WARN(hs, "configure request - option %d too short", int(type));
        // Unknown or too-short options are neither echoed nor refused; they are simply left out of
        // the Ack.
        if (known && ok) pk.bytes(v - 2, n + 2);
        // Returning false stops the walk at the first refusal.
        return refusal.code == 0;
    });

    // A refusal answers with only the refused option and leaves the session ESTABLISHED; its
    // Packet starts at offset 0 again, so it overwrites the Ack built so far.
    if (refusal.code != 0) {
        Packet reply(hs);
        reply.frame(HS_PROTO_LCP, refusal.code, 0);
        reply.bytes(refusal.option, refusal.len);
        reply.send("unpack_configure_request send_configure");
        hs->state = HS_STATE_ESTABLISHED;
        return;
    }

    handshake_ctx* ctx = hs->ctx;
    // With UDP ports configured, the advertised UDP data port is drawn anew for each request and
    // stored in the context, which every session using that context shares.
    if (ctx->udp_ports.count > 0) {
        thread_local std::minstd_rand rng{std::random_device{}()};
        ctx->udp_data_port = ctx->udp_ports.ports[rng() % ctx->udp_ports.count];
    }
    // Data-port option: type, length 6 (two header bytes plus two ports), TCP port, then UDP port.
    pk.u8(HS_OPT_DATA_PORTS);
    pk.u8(6);
    pk.u16(ctx->tcp_data_port);
    pk.u16(ctx->udp_data_port);
    const struct {
        uint8_t type;
        const uint16_t* ports;
        uint8_t count;
    } lists[] = {{HS_OPT_TCP_PORTS, hs->tcp_ports, hs->tcp_port_count},
                 {HS_OPT_UDP_PORTS, hs->udp_ports, hs->udp_port_count},
                 {HS_OPT_FAKETCP_PORTS, hs->faketcp_ports, hs->faketcp_port_count}};
    for (const auto& list : lists) {
        if (!list.count) continue;
        pk.u8(list.type);
        // The length counts the type, length and count bytes plus two per port: 3 ports give 9.
        pk.u8(uint8_t(3 + 2 * list.count));
        pk.u8(list.count);
        for (uint8_t i = 0; i < list.count; ++i) pk.u16(list.ports[i]);
    }
    // Connection limits and the DNS masq port are sent only when set; the heartbeat option is
    // always sent.
    if (ctx->connections_tcp || ctx->connections_udp) {
        pk.u8(HS_OPT_CONNECTIONS);
        pk.u8(6);
        pk.u16(ctx->connections_tcp);
        pk.u16(ctx->connections_udp);
    }
    if (ctx->dns_masq_port) {
        pk.u8(HS_OPT_DNS_MASQ_PORT);
        pk.u8(4);
        pk.u16(ctx->dns_masq_port);
    }
    pk.u8(HS_OPT_HEARTBEAT);
    pk.u8(6);
    pk.u16(uint16_t(hs->heartbeat_interval));
    pk.u16(uint16_t(hs->heartbeat_maxtimes));
    if (hadGameArea && ctx->game_area_dns_provider) {
        const char* dns = ctx->game_area_dns_provider(hs, hs->user, hs->game_area);
        if (dns) {
            // The copy holds at most 252 characters, the most pk.text sends.
            char cut[253];
            const size_t n = std::min(std::strlen(dns), sizeof(cut) - 1);
            std::memcpy(cut, dns, n);
            cut[n] = '\0';
            pk.text(HS_OPT_GAME_AREA_DNS, cut);
        }
    }
    // An answer that does not fit is not sent; the client times out.
    if (pk.send("unpack_configure_request send_configure")) hs->state = HS_STATE_AUTHENTICATING;
}

// Server role: checks a reconnect request.
void handleReconnectRequest(handshake* hs, const uint8_t* body, const uint8_t* end) {
    bool haveId = false;
    uint32_t id = 0;
    const uint8_t* token = nullptr;
    size_t tokenLen = 0;
    // Option 1 is a 4-byte identifier and option 2 a token of any length. An Ack needs both, a
    // check callback, and a return of 0 from it; every other case gets a Nak.
    walkOptions(hs, body, end, "reconnect_request length = 0", [&](uint8_t type, const uint8_t* v, size_t n) {
        if (type == 1 && n >= 4) {
            id = be32(v);
            haveId = true;
        } else if (type == 2) {
            token = v;
            tokenLen = n;
        } else {
            HS_WARN(hs, "reconnect_request invalid type = %d", int(type));
        }
        return true;
    });
    handshake_ctx* ctx = hs->ctx;
    if (haveId && token && ctx->on_reconnect_check &&
        ctx->on_reconnect_check(hs, hs->user, id, token, tokenLen) == 0) {
        HS_TRACE(hs, "hs: %p reconnect check success, send reconnect ack", static_cast<void*>(hs));
        // Ack and Nak carry a random identifier, not the request's.
        sendSimple(hs, HS_RECONNECT_ACK, randomId(), "send reconnect ack");
        if (ctx->on_reconnect_success) ctx->on_reconnect_success(hs, hs->user);
    } else {
        HS_DEBUG(hs, "hs: %p reconnect check failed, send reconnect nak", static_cast<void*>(hs));
        sendSimple(hs, HS_RECONNECT_NAK, randomId(), "send reconnect nak");
        if (ctx->on_reconnect_failure) ctx->on_reconnect_failure(hs, hs->user);
    }
}

// Handles a link-control frame by its code; the body runs from after the 5-byte header to the end
// of the copied frame.
void handleLinkControl(handshake* hs, const uint8_t* frame, const uint8_t* end, size_t length) {
    const uint8_t code = frame[1];
    const uint8_t id = frame[2];
    const uint8_t* body = frame + kFrameHeader;
    handshake_ctx* ctx = hs->ctx;
    switch (code) {
        case HS_CONFIGURE_REQUEST:
            handleConfigureRequest(hs, body, end);
            break;
        case HS_CONFIGURE_ACK:
            handleConfigureAck(hs, body, end);
            break;
        case HS_CONFIGURE_NAK:
        case HS_CONFIGURE_REJECT:
            handleConfigureRefusal(hs, body, end);
            break;
        case HS_TERMINATE_REQUEST:
            handleTerminateRequest(hs, id, body, end, length);
            break;
        case HS_TERMINATE_ACK:
            // Our own terminate was acknowledged: the same state and callback as for a peer's
            // terminate.
            hs->state = HS_STATE_ESTABLISHED;
            ctx->on_terminate(hs, hs->user);
            break;
        case HS_HEARTBEAT_REQUEST:
            HS_TRACE(hs, "recv heartbeat request");
            if (ctx->on_heartbeat) ctx->on_heartbeat(hs, hs->user);
            // A heartbeat request is answered at once; both directions report to on_heartbeat when
            // it is set.
            sendSimple(hs, HS_HEARTBEAT_REPLY, randomId(), "send heartbeat reply");
            break;
        case HS_HEARTBEAT_REPLY:
            HS_TRACE(hs, "recv heartbeat reply");
            if (ctx->on_heartbeat) ctx->on_heartbeat(hs, hs->user);
            break;
        case HS_RECONNECT_REQUEST:
            handleReconnectRequest(hs, body, end);
            break;
        case HS_RECONNECT_ACK:
            // Reconnect results leave the session ESTABLISHED either way, with authenticated
            // unchanged.
            hs->state = HS_STATE_ESTABLISHED;
            if (ctx->on_reconnect_success) ctx->on_reconnect_success(hs, hs->user);
            break;
        case HS_RECONNECT_NAK:
            hs->state = HS_STATE_ESTABLISHED;
            if (ctx->on_reconnect_failure) ctx->on_reconnect_failure(hs, hs->user);
            break;
        default:
            HS_ERROR(hs, "configure - invalid configure code: %d", int(code));
            break;
    }
}

// Client side of CHAP. Code 1 is the challenge, and the other codes are results mapped onto
// handleResultCode's kinds: 5 to success v2, 7 to v3 and 6 to failure v2. Codes 3 and 4 are plain
// success and failure, whose whole body is the payload.
void handleChap(handshake* hs, const uint8_t* frame, const uint8_t* end, size_t length) {
    const uint8_t code = frame[1];
    const uint8_t id = frame[2];
    const uint8_t* body = frame + kFrameHeader;
    const size_t bodyLen = size_t(end - body);
    switch (code) {
        case 1: {  // challenge
            // The challenge value is a length byte and that many bytes, and all of them must lie
            // inside the body.
            if (bodyLen < 1 || body[0] > bodyLen - 1) {
                HS_WARN(hs, "chap challenge value runs past the packet, len: %d", int(bodyLen));
                return;
            }
            const size_t nameLen = std::strlen(hs->username);
            const size_t pwLen = std::strlen(hs->password);
            // The response takes the challenge's identifier and holds a length byte of 16, the
            // digest, then the username.
            const auto digest = handshake_chap_digest(id, reinterpret_cast<const uint8_t*>(hs->password),
                                                      pwLen, body + 1, body[0]);
            Packet pk(hs);
            pk.frame(HS_PROTO_CHAP, 2, id);
            pk.u8(16);
            pk.bytes(digest.data(), digest.size());
            pk.bytes(hs->username, nameLen);
            pk.send("unpack_authenticate_chap_challenge");
            return;
        }
        case 3:
            // Here the body is the token itself: length - 4 is the body size, so length 20 gives
            // 16 bytes.
            deliverSuccess(hs, body, length - kMinLength, false);
            return;
        case 5:
            handleResultCode(hs, 4, body, end);
            return;
        case 7:
            handleResultCode(hs, 6, body, end);
            return;
        case 4:
            deliverFailure(hs, HS_ERR_AUTH_FAILED, length - kMinLength, false);
            return;
        case 6:
            handleResultCode(hs, 5, body, end);
            return;
        default:
            return;
    }
}

// Handles the complete packets at the checked offset. Returns 0, -1 when a
// packet was refused, -2 when the input cannot be framed.
int processPackets(handshake* hs) {
    // result stays -1 once any frame is refused, while later frames are still handled.
    int result = 0;
    for (;;) {
        // unchecked is what was appended but not yet consumed; fewer than 5 bytes cannot hold a
        // header.
        const uint64_t unchecked = hs->recv_used - hs->recv_checked;
        if (unchecked < kFrameHeader) {
            HS_TRACE(hs, "Too little data, waiting for next read.");
            return result;
        }
        HS_TRACE(hs, "used: %ld, checked: %ld", long(hs->recv_used), long(hs->recv_checked));
        const uint8_t* frame = hs->recv_buffer + hs->recv_checked;
        const uint8_t proto = frame[0];
        const size_t length = be16(frame + 3);
        const size_t frameLen = length + 1;
        // A length below 4, or a frame larger than the whole buffer, can never be framed, so the
        // stream is given up (-2). Length 0x0010 gives a 17-byte frame.
        if (length < kMinLength || frameLen > HS_BUFFER_SIZE) {
            HS_ERROR(hs, "handshake_input bad frame length %llu, buffer %llu", (unsigned long long)frameLen,
                     (unsigned long long)HS_BUFFER_SIZE);
            return -2;
        }
        const char* kind = kindName(proto);
        if (kind) {
            HS_TRACE(hs, proto == HS_PROTO_CHAP ? "recv %s packet. len: %ld" : "%s packet. len: %ld", kind,
                     long(frameLen));
        }
        // A partial frame: wait for more input, with recv_checked still at the frame's start.
        if (unchecked < frameLen) {
            if (kind) HS_TRACE(hs, "Too little %s packet", kind);
            return result;
        }
        // The frame is consumed before it is handled, so a refused frame is skipped rather than
        // retried.
        hs->recv_checked += frameLen;
        if (!protoAllowed(hs, proto)) {
            if (hs->state == HS_STATE_AUTHENTICATING) {
                HS_WARN(hs, "ignore unknown packet. type: %ld, len: %ld, state:%d, user id:%d", long(proto),
                        long(frameLen), int(hs->state), int(hs->user_id));
            } else {
                HS_WARN(hs, "ignore unknown packet. type: %ld, len:%ld, state %d, user id:%d", long(proto),
                        long(frameLen), int(hs->state), int(hs->user_id));
            }
            result = -1;
            continue;
        }
        // Handlers may reset the session, which empties the receive buffer
        // under them, so they work on a copy of the frame.
        uint8_t copy[HS_BUFFER_SIZE];
        std::memcpy(copy, frame, frameLen);
        const uint8_t* end = copy + frameLen;
        switch (proto) {
            case HS_PROTO_LCP:
                handleLinkControl(hs, copy, end, length);
                break;
            case HS_PROTO_CHAP:
                handleChap(hs, copy, end, length);
                break;
            default:
                // Other allowed protocols carry authentication results, and their code byte is the
                // result kind.
                if (!handleResultCode(hs, copy[1], copy + kFrameHeader, end)) result = -1;
                break;
        }
    }
}

// Keeps unread bytes at offset 0. When everything was consumed, both counters reset; otherwise the
// tail moves to the front: used 100 and checked 60 move 40 bytes and leave used 40, checked 0.
void compact(handshake* hs) {
    if (hs->recv_checked >= hs->recv_used) {
        hs->recv_used = hs->recv_checked = 0;
        return;
    }
    if (hs->recv_checked == 0) return;
    const uint64_t rest = hs->recv_used - hs->recv_checked;
    HS_TRACE(hs, "move %ld byte. buf[0 <== (%ld .. %ld)]", long(rest), long(hs->recv_checked),
             long(hs->recv_used));
    std::memmove(hs->recv_buffer, hs->recv_buffer + hs->recv_checked, rest);
    hs->recv_used = rest;
    hs->recv_checked = 0;
}

}  // namespace

// ---- context ----------------------------------------------------------

handshake_ctx* handshake_ctx_create(handshake_send_cb send, handshake_log_cb log,
                                    handshake_event_cb auth_success, handshake_event_cb auth_failure,
                                    handshake_event_cb terminate, handshake_bytes_cb session_token,
                                    handshake_bytes_cb tunnel_token, handshake_event_cb heartbeat,
                                    handshake_pair_cb data_ports, handshake_pair_cb connections,
                                    handshake_text_cb game_area_dns,
                                    handshake_reconnect_check_cb reconnect_check,
                                    handshake_event_cb reconnect_success,
                                    handshake_event_cb reconnect_failure) {
    // send, auth success, auth failure, terminate and session token are required because the code
    // calls them without checking; the other callbacks may be null.
    if (!send || !auth_success || !auth_failure || !terminate || !session_token) return nullptr;
    // A failed allocation returns null instead of throwing.
    auto* ctx = new (std::nothrow) handshake_ctx;
    if (!ctx) return nullptr;
    ctx->on_send = send;
    ctx->on_log = log;
    ctx->on_auth_success = auth_success;
    ctx->on_auth_failure = auth_failure;
    ctx->on_terminate = terminate;
    ctx->on_session_token = session_token;
    ctx->on_tunnel_token = tunnel_token;
    ctx->on_heartbeat = heartbeat;
    ctx->on_data_ports = data_ports;
    ctx->on_connections = connections;
    ctx->on_game_area_dns = game_area_dns;
    ctx->on_reconnect_check = reconnect_check;
    ctx->on_reconnect_success = reconnect_success;
    ctx->on_reconnect_failure = reconnect_failure;
    return ctx;
}

void handshake_ctx_set_dns_masq_port_cb(handshake_ctx* ctx, handshake_port_cb cb) {
    // A null callback is ignored, so these setters cannot clear one.
    if (ctx && cb) ctx->on_dns_masq_port = cb;
}
void handshake_ctx_set_tcp_ports_cb(handshake_ctx* ctx, handshake_ports_cb cb) {
    if (ctx && cb) ctx->on_tcp_ports = cb;
}
void handshake_ctx_set_udp_ports_cb(handshake_ctx* ctx, handshake_ports_cb cb) {
    if (ctx && cb) ctx->on_udp_ports = cb;
}
void handshake_ctx_set_faketcp_ports_cb(handshake_ctx* ctx, handshake_ports_cb cb) {
    if (ctx && cb) ctx->on_faketcp_ports = cb;
}
void handshake_ctx_set_game_area_dns_provider(handshake_ctx* ctx, handshake_area_dns_cb cb) {
    if (ctx && cb) ctx->game_area_dns_provider = cb;
}

// Names must be unique; a duplicate or a failed allocation returns -1 and is logged.
int handshake_ctx_add_option_int(handshake_ctx* ctx, const char* name, long value) {
    if (!ctx || !name) return -1;
    for (const auto& option : ctx->options) {
        if (option.name == name) {
            hsLog(ctx, HS_LOG_WARN, "ctx option(%s) add failed.", name);
            return -1;
        }
    }
    try {
        ctx->options.push_back({name, true, value, {}});
    } catch (const std::bad_alloc&) {
        hsLog(ctx, HS_LOG_WARN, "ctx option(%s) add failed.", name);
        return -1;
    }
    return 0;
}

// The first int option named log_level decides. A value outside the five levels falls back to
// WARN, and with no such option the level is WARN as well.
int handshake_ctx_apply_log_level(handshake_ctx* ctx) {
    if (!ctx) return -1;
    for (const auto& option : ctx->options) {
        if (option.name != "log_level" || !option.is_int) continue;
        const long v = option.int_value;
        if (v == HS_LOG_TRACE || v == HS_LOG_DEBUG || v == HS_LOG_INFO || v == HS_LOG_WARN ||
            v == HS_LOG_ERROR) {
            ctx->log_level = int(v);
        } else {
            ctx->log_level = HS_LOG_WARN;
            hsLog(ctx, HS_LOG_WARN, "invalid log_level: %d. set log_level = WARN", int(v));
        }
        return 0;
    }
    ctx->log_level = HS_LOG_WARN;
    return 0;
}

void handshake_ctx_free(handshake_ctx* ctx) {
    delete ctx;
}

int handshake_ctx_set_server_ports(handshake_ctx* ctx, int kind, const uint16_t* ports, size_t count) {
    // kind 0 is tcp, 1 udp and 2 faketcp. Sessions pick from these lists only at create and reset,
    // so a change reaches an existing session after its next reset.
    if (!ctx || kind < 0 || kind > 2 || count > HS_CTX_PORTS_MAX || (count && !ports)) return -1;
    handshake_port_list& list = kind == 0 ? ctx->tcp_ports : kind == 1 ? ctx->udp_ports : ctx->faketcp_ports;
    std::copy(ports, ports + count, list.ports.begin());
    list.count = count;
    return 0;
}

void handshake_ctx_set_server_reply(handshake_ctx* ctx, uint16_t tcp_data_port, uint16_t udp_data_port,
                                    uint16_t connections_tcp, uint16_t connections_udp,
                                    uint16_t dns_masq_port) {
    // These are the values a server session writes into its Ack; zero connection limits and a zero
    // masq port leave those options out.
    if (!ctx) return;
    ctx->tcp_data_port = tcp_data_port;
    ctx->udp_data_port = udp_data_port;
    ctx->connections_tcp = connections_tcp;
    ctx->connections_udp = connections_udp;
    ctx->dns_masq_port = dns_masq_port;
}

// ---- session ----------------------------------------------------------

handshake* handshake_create(handshake_ctx* ctx, void* user) {
    if (!ctx) return nullptr;
    auto* hs = new (std::nothrow) handshake;
    if (!hs) return nullptr;
    hs->ctx = ctx;
    hs->user = user;
    // Heartbeat settings start from the context's and may be replaced by a server's Ack.
    hs->heartbeat_interval = ctx->heartbeat_interval;
    hs->heartbeat_maxtimes = ctx->heartbeat_maxtimes;
    chooseServerPorts(hs);
    return hs;
}

void handshake_free(handshake* hs) {
    delete hs;
}

int handshake_reset(handshake* hs, handshake_ctx* ctx, void* user) {
    if (!hs || !ctx) return -1;
    // Returns the session to INIT for reuse, possibly with another context. It drops buffered
    // input, authentication and the login fields, and draws new server ports; auth_type and the
    // terminate details are left as they were.
    hs->state = HS_STATE_INIT;
    hs->user = user;
    hs->ctx = ctx;
    hs->recv_used = hs->recv_checked = 0;
    hs->authenticated = 0;
    hs->error_code = 0;
    hs->ref_count = 0;
    hs->heartbeat_interval = ctx->heartbeat_interval;
    hs->heartbeat_maxtimes = ctx->heartbeat_maxtimes;
    clearLoginFields(hs);
    chooseServerPorts(hs);
    return 0;
}

int handshake_set_auth(handshake* hs, uint32_t type, const char* username, const char* password) {
    if (!hs) return -1;
    if (type != HS_AUTH_NONE && type != HS_AUTH_PAP && type != HS_AUTH_CHAP && type != HS_AUTH_PAP6)
        return -1;
    hs->auth_type = type;
    // With one of username and password missing, that one becomes an empty string; with both
    // missing the call returns -1.
    if (!username && !password) return -1;
    copyText(hs->username, username ? username : "", username ? std::strlen(username) : 0);
    copyText(hs->password, password ? password : "", password ? std::strlen(password) : 0);
    return 0;
}

void handshake_set_mtu(handshake* hs, uint16_t mtu) {
    // Values outside 121..1200 become 1200: 1500 and 120 both give 1200, while 576 stays.
    if (hs) hs->mtu = (mtu >= 121 && mtu <= 1200) ? mtu : 1200;
}

void handshake_set_game_area(handshake* hs, const char* text) {
    if (hs) setText(hs->game_area, text);
}
void handshake_set_tunnel_name(handshake* hs, const char* text) {
    if (hs) setText(hs->tunnel_name, text);
}
void handshake_set_client_mode(handshake* hs, const char* text) {
    if (hs) setText(hs->client_mode, text);
}
void handshake_set_product_line(handshake* hs, const char* text) {
    if (hs) setText(hs->product_line, text);
}
void handshake_set_client_version(handshake* hs, const char* text) {
    if (hs) setText(hs->client_version, text);
}
void handshake_set_acce_identifier(handshake* hs, const char* text) {
    if (hs) setText(hs->acce_identifier, text);
}
void handshake_set_shunt_identifier(handshake* hs, const char* text) {
    if (hs) setText(hs->shunt_identifier, text);
}
void handshake_set_acce_area_id(handshake* hs, uint32_t id) {
    // A zero id is ignored, so an id once set can be replaced but not cleared here.
    if (hs && id != 0) hs->acce_area_id = id;
}
void handshake_set_connections_tcp(handshake* hs, uint16_t value) {
    if (hs) hs->connections_tcp = value;
}
void handshake_set_connections_udp(handshake* hs, uint16_t value) {
    if (hs) hs->connections_udp = value;
}
void handshake_set_connections_icmp(handshake* hs, uint16_t value) {
    if (hs) hs->connections_icmp = value;
}
void handshake_set_tcp_timeout_connected(handshake* hs, uint16_t value) {
    if (hs) hs->tcp_timeout_connected = value;
}
void handshake_set_udp_timeout_connected(handshake* hs, uint16_t value) {
    if (hs) hs->udp_timeout_connected = value;
}

// ---- sending ----------------------------------------------------------

int pack_configure_request(handshake* hs, const uint8_t* magic, size_t magic_len) {
    // First client packet: an optional magic prefix, then a Configure-Request with the MTU if set,
    // our version, each nonzero number and non-empty text, and the auth type last.
    if (!hs) return -1;
    const uint32_t auth = hs->auth_type;
    if (auth != HS_AUTH_NONE && auth != HS_AUTH_PAP && auth != HS_AUTH_CHAP && auth != HS_AUTH_PAP6) {
        if (auth == HS_AUTH_EAP) HS_ERROR(hs, "configure request - unsupport eap");
        HS_ERROR(hs, "configure request - invalid auth_type: %d", int(auth));
        return -1;
    }
    Packet pk(hs);
    if (magic && magic_len) pk.bytes(magic, magic_len);
    pk.frame(HS_PROTO_LCP, HS_CONFIGURE_REQUEST, 0);
    if (hs->mtu) {
        pk.u8(HS_OPT_MTU);
        pk.u8(4);
        pk.u16(hs->mtu);
    }
    pk.u8(HS_OPT_VERSION);
    // Version option: type, length 5, then major, minor and patch from the top three bytes of
    // HS_VERSION_OWN.
    pk.u8(5);
    pk.u8(uint8_t(HS_VERSION_OWN >> 24));
    pk.u8(uint8_t(HS_VERSION_OWN >> 16));
    pk.u8(uint8_t(HS_VERSION_OWN >> 8));
    auto u32Option = [&](uint8_t type, uint32_t v) {
        // Zero numbers and empty texts are not sent.
        if (!v) return;
        pk.u8(type);
        pk.u8(6);
        pk.u32(v);
    };
    auto u16Option = [&](uint8_t type, uint16_t v) {
        if (!v) return;
        pk.u8(type);
        pk.u8(4);
        pk.u16(v);
    };
    auto textOption = [&](uint8_t type, const char* s) {
        if (s[0]) pk.text(type, s);
    };
    u32Option(HS_OPT_GAME_AREA_ID, hs->game_area_id);
    u32Option(HS_OPT_ACCE_AREA_ID, hs->acce_area_id);
    u16Option(HS_OPT_CONNECTIONS_TCP, hs->connections_tcp);
    u16Option(HS_OPT_CONNECTIONS_UDP, hs->connections_udp);
    u16Option(HS_OPT_CONNECTIONS_ICMP, hs->connections_icmp);
    u16Option(HS_OPT_TCP_TIMEOUT_CONNECTED, hs->tcp_timeout_connected);
    u16Option(HS_OPT_UDP_TIMEOUT_CONNECTED, hs->udp_timeout_connected);
    textOption(HS_OPT_GAME_AREA, hs->game_area);
    textOption(HS_OPT_TUNNEL_NAME, hs->tunnel_name);
    textOption(HS_OPT_PRODUCT_LINE, hs->product_line);
    textOption(HS_OPT_CLIENT_VERSION, hs->client_version);
    textOption(HS_OPT_CLIENT_MODE, hs->client_mode);
    textOption(HS_OPT_ACCE_IDENTIFIER, hs->acce_identifier);
    textOption(HS_OPT_SHUNT_IDENTIFIER, hs->shunt_identifier);
    pk.u8(HS_OPT_AUTH_TYPE);
    // CHAP carries a second byte, 5; the other types send only their type byte.
    if (auth == HS_AUTH_CHAP) {
        pk.u8(4);
        pk.u8(HS_AUTH_CHAP);
        pk.u8(5);
    } else {
        pk.u8(3);
        pk.u8(uint8_t(auth));
    }
    // State first: a peer on the same thread may answer inside the send.
    if (pk.fits()) {
        hs->version = HS_VERSION_OWN;
        hs->state = HS_STATE_CONFIGURE_SENT;
    }
    // A packet too large for the buffer is not sent, leaves version and state unchanged, and
    // returns -1.
    if (!pk.send("pack_configure_request")) return -1;
    if (magic && magic_len) {
        HS_DEBUG(hs, "send packet: [magic(len:%ld)][configure request]", long(magic_len));
    } else {
        HS_DEBUG(hs, "send packet: [configure request]");
    }
    return 0;
}

void handshake_recover(handshake* hs) {
    if (!hs) return;
    // The reply comes on a new stream, which starts at a frame boundary:
    // whatever the lost stream left unread is no part of it.
    hs->recv_used = hs->recv_checked = 0;
    // Recovering keeps authentication and the login fields in place for the reconnect that
    // follows.
    hs->state = HS_STATE_RECOVERING;
    HS_DEBUG(hs, "hs: %p recover", static_cast<void*>(hs));
}

int handshake_reconnect_magic(handshake* hs, const uint8_t* magic, size_t magic_len, uint32_t id,
                              const uint8_t* token, size_t token_len) {
    if (!hs) return -1;
    // A cut token would never be accepted; better to say so than to send it.
    if (token_len > HS_RECONNECT_TOKEN_MAX || (token_len && !token)) {
        HS_ERROR(hs, "handshake_reconnect_magic token too long: %ld", long(token_len));
        return -1;
    }
    HS_DEBUG(hs, "PROXY_LITTLE_ENDIAN id: %d, htonl(id): %d", int(id), int(__builtin_bswap32(id)));
    Packet pk(hs);
    if (magic && magic_len) pk.bytes(magic, magic_len);
    pk.frame(HS_PROTO_LCP, HS_RECONNECT_REQUEST, 0);
    // Option 1 is the 4-byte big-endian identifier. Option 2 is the token behind its 2-byte
    // header, so a 32-byte token has length 34.
    pk.u8(1);
    pk.u8(6);
    pk.u32(id);
    pk.u8(2);
    pk.u8(uint8_t(token_len + 2));
    pk.bytes(token, token_len);
    // As with the Configure-Request, the state changes only when the packet will be sent.
    if (pk.fits()) hs->state = HS_STATE_RECONNECT_SENT;
    if (!pk.send("handshake_reconnect_magic")) return -1;
    if (magic && magic_len) {
        HS_INFO(hs, "send reconnect packet: [magic(len:%ld)][reconnect request]", long(magic_len));
    } else {
        HS_INFO(hs, "send reconnect packet: [reconnect request]");
    }
    return 0;
}

int handshake_heartbeat(handshake* hs) {
    if (!hs) return -1;
    Packet pk(hs);
    // A random identifier; replies are not matched against it.
    pk.frame(HS_PROTO_LCP, HS_HEARTBEAT_REQUEST, randomId());
    if (!pk.send("handshake_heartbeat")) return -1;
    const long now = long(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    HS_TRACE(hs, "send heartbeat request. time: %ld", now);
    return 0;
}

int handshake_terminate_cause_message(handshake* hs, uint16_t cause, uint16_t error_code,
                                      const char* message) {
    if (!hs) return -1;
    // The message is cut to HS_TERMINATE_MESSAGE_MAX. The error code field is written only at our
    // version or later, the same two formats handleTerminateRequest reads.
    const size_t m = message ? std::min(std::strlen(message), HS_TERMINATE_MESSAGE_MAX) : 0;
    Packet pk(hs);
    pk.frame(HS_PROTO_LCP, HS_TERMINATE_REQUEST, randomId());
    pk.u16(cause);
    if (hs->version >= HS_VERSION_OWN) pk.u16(error_code);
    pk.u16(uint16_t(m));
    pk.bytes(message, m);
    return pk.send("handshake_terminate_cause_message") ? 0 : -1;
}

int handshake_terminate(handshake* hs) {
    // Cause 0, error code 0 and no message.
    return handshake_terminate_cause_message(hs, 0, 0, nullptr);
}

// ---- receiving --------------------------------------------------------

int handshake_input(handshake* hs, const uint8_t* data, size_t len) {
    if (!hs) {
        std::printf("~~~~~~~~~~~handshake error:: hs == NULL !!!\n");
        return -1;
    }
    // Raised for the length of this call and lowered at its end.
    ++hs->ref_count;
    HS_TRACE(hs, "ref_count increment (%p), ref_count:%d", static_cast<void*>(hs), int(hs->ref_count));
    int result = 0;
    size_t consumed = 0;
    // Input larger than the free room is taken in slices: each slice's
    // complete packets are handled before the next slice is appended.
    do {
        compact(hs);
        // Takes as much as fits after compacting. With 10 unread bytes, at most HS_BUFFER_SIZE -
        // 10 are taken, and the rest waits for a later pass once complete frames are consumed.
        const size_t take = std::min(len - consumed, size_t(HS_BUFFER_SIZE - hs->recv_used));
        if (take) {
            std::memcpy(hs->recv_buffer + hs->recv_used, data + consumed, take);
            HS_TRACE(hs, "input %ld byte. buf[%ld ... %ld]", long(take), long(hs->recv_used),
                     long(hs->recv_used + take));
            hs->recv_used += take;
            consumed += take;
        }
        const int r = processPackets(hs);
        // Input that cannot be framed drops the buffer and the rest of this call's data, and is
        // reported as a failed authentication with HS_ERR_BAD_FRAME.
        if (r == -2) {
            HS_ERROR(hs, "handshake_input recv_buffer overflow %llu > %llu",
                     (unsigned long long)(hs->recv_used - hs->recv_checked + (len - consumed)),
                     (unsigned long long)HS_BUFFER_SIZE);
            hs->recv_used = hs->recv_checked = 0;
            hs->state = HS_STATE_ESTABLISHED;
            hs->authenticated = 0;
            hs->error_code = HS_ERR_BAD_FRAME;
            hs->ctx->on_auth_failure(hs, hs->user);
            result = -1;
            break;
        }
        if (r < 0) result = -1;
    } while (consumed < len);
    --hs->ref_count;
    HS_TRACE(hs, "ref_count decrement (%p), ref_count:%d", static_cast<void*>(hs), int(hs->ref_count));
    return result;
}

// ---- getters ----------------------------------------------------------

uint32_t handshake_get_state(const handshake* hs) {
    // A null handle reads as zero or an empty text, and the error code getter returns
    // HS_ERR_INVALID_HANDLE.
    return hs ? hs->state : 0;
}
uint32_t handshake_get_terminate_cause(const handshake* hs) {
    return hs ? hs->terminate_cause : 0;
}
uint32_t handshake_get_terminate_error_code(const handshake* hs) {
    return hs ? hs->terminate_error_code : 0;
}
const char* handshake_get_terminate_message(const handshake* hs) {
    return hs ? hs->terminate_message.c_str() : "";
}
uint32_t handshake_get_heartbeat_interval(const handshake* hs) {
    return hs ? hs->heartbeat_interval : 0;
}
uint32_t handshake_get_heartbeat_maxtimes(const handshake* hs) {
    return hs ? hs->heartbeat_maxtimes : 0;
}
uint16_t handshake_get_error_code(const handshake* hs) {
    return hs ? hs->error_code : uint16_t(HS_ERR_INVALID_HANDLE);
}

// Known codes get fixed texts. Codes 5000 to 5999 are printed as their number into the caller's
// buffer when one is given, and anything else is "Unknown".
const char* handshake_error_text(uint16_t code, char* buffer, size_t size) {
    switch (code) {
        case HS_ERR_SUCCESS:
            return "Success";
        case HS_ERR_INVALID_HANDLE:
            return "Invalid handle";
        case HS_ERR_VERSION:
            return "Version does not match";
        case HS_ERR_AUTH_METHOD:
            return "Authentication methods not allowed";
        case HS_ERR_UNKNOWN_CONFIGURE:
            return "Unknown configure methods not allowed";
        case HS_ERR_BAD_FRAME:
            return "Malformed frame";
        case 0xEA00:
            return "Authentication failed";
        case 0xEA01:
            return "Authentication failed - Forbidden";
        case 0xEA02:
            return "Authentication failed - Not Found";
        case 0xEA03:
            return "Authentication failed - Bad Password";
        case 0xEA04:
            return "Authentication failed - Engaged";
        case 0xEA05:
            return "Authentication failed - Expiration";
        default:
            break;
    }
    if (code >= 5000 && code <= 5999 && buffer && size) {
        std::snprintf(buffer, size, "%u", unsigned(code));
        return buffer;
    }
    return "Unknown";
}

const char* handshake_strerror(handshake* hs) {
    if (!hs) return nullptr;
    // Uses the session's own buffer, so a numeric text lasts until the next call on this session.
    return handshake_error_text(hs->error_code, hs->strerror_buffer, sizeof(hs->strerror_buffer));
}

std::array<uint8_t, 16> handshake_chap_digest(uint8_t id, const uint8_t* password, size_t password_len,
                                              const uint8_t* value, size_t value_len) {
    // MD5 over the identifier byte, the password and the challenge value, in that order.
    return md5Digest({std::span<const uint8_t>(&id, 1), std::span<const uint8_t>(password, password_len),
                      std::span<const uint8_t>(value, value_len)});
}

}  // namespace hxproxy

#undef HS_TRACE
#undef HS_DEBUG
#undef HS_INFO
#undef HS_WARN
#undef HS_ERROR
