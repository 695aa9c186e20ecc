// The control channel's login protocol engine: configuration, none/PAP/CHAP
// authentication, heartbeats, terminate and token reconnect, over frames
// [u8 protocol][u8 code][u8 identifier][u16 length][body]. It owns no socket
// and no timer: the user feeds received bytes to handshake_input and gets
// packets through the send callback and results through the others, all
// synchronously. Plain functions over a context and a session record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hxproxy {

// These are declared ahead because the callback types below take a handshake* before the record is
// defined.
struct handshake_ctx;
struct handshake;

// Each level is a distinct power of two, so each one occupies a single bit.
enum : int {
    HS_LOG_TRACE = 1,
    HS_LOG_DEBUG = 2,
    HS_LOG_INFO = 4,
    HS_LOG_WARN = 8,
    HS_LOG_ERROR = 16,
};

// ESTABLISHED (15) stands apart from the numbered steps 0 to 4.
enum : uint32_t {
    HS_STATE_INIT = 0,
    HS_STATE_CONFIGURE_SENT = 1,
    HS_STATE_AUTHENTICATING = 2,
    HS_STATE_RECONNECT_SENT = 3,
    HS_STATE_RECOVERING = 4,
    HS_STATE_ESTABLISHED = 15,
};

// The values NONE, PAP, CHAP and PAP6 (2, 3, 4, 6) equal the protocol bytes of the same names
// below.
enum : uint32_t {
    HS_AUTH_NONE = 2,
    HS_AUTH_PAP = 3,
    HS_AUTH_CHAP = 4,
    HS_AUTH_EAP = 5,
    HS_AUTH_PAP6 = 6,
};

enum : uint8_t {
    // This is the first byte of every frame. LCP (1) carries the link-control codes that follow.
    HS_PROTO_LCP = 1,
    HS_PROTO_AUTH_NONE = 2,
    HS_PROTO_PAP = 3,
    HS_PROTO_CHAP = 4,
    HS_PROTO_PAP6 = 6,
};

// Link-control codes.
enum : uint8_t {
    HS_CONFIGURE_REQUEST = 1,
    HS_CONFIGURE_ACK = 2,
    HS_CONFIGURE_NAK = 3,
    HS_CONFIGURE_REJECT = 4,
    HS_TERMINATE_REQUEST = 5,
    HS_TERMINATE_ACK = 6,
    HS_HEARTBEAT_REQUEST = 7,
    HS_HEARTBEAT_REPLY = 8,
    // Reconnect runs as a request answered by either an Ack or a Nak.
    HS_RECONNECT_REQUEST = 9,
    HS_RECONNECT_ACK = 10,
    HS_RECONNECT_NAK = 11,
};

// Option types.
enum : uint8_t {
    // The option type numbers run from 2 to 28, and 0 and 1 are not used.
    HS_OPT_VERSION = 2,
    HS_OPT_AUTH_TYPE = 3,
    HS_OPT_DATA_PORTS = 4,
    HS_OPT_CONNECTIONS = 5,
    HS_OPT_HEARTBEAT = 6,
    HS_OPT_MTU = 7,
    HS_OPT_GAME_AREA = 8,
    HS_OPT_GAME_AREA_DNS = 9,
    HS_OPT_GAME_AREA_ID = 10,
    HS_OPT_PRODUCT_LINE = 11,
    HS_OPT_CLIENT_VERSION = 12,
    HS_OPT_ACCE_IDENTIFIER = 13,
    HS_OPT_SHUNT_IDENTIFIER = 14,
    HS_OPT_ACCE_AREA_ID = 15,
    HS_OPT_TUNNEL_NAME = 16,
    HS_OPT_CLIENT_MODE = 17,
    HS_OPT_DNS_MASQ_PORT = 18,
    HS_OPT_TCP_PORTS = 19,
    HS_OPT_UDP_PORTS = 20,
    HS_OPT_FAKETCP_PORTS = 21,
    HS_OPT_CONNECTIONS_TCP = 22,
    HS_OPT_CONNECTIONS_UDP = 23,
    HS_OPT_CONNECTIONS_ICMP = 24,
    HS_OPT_UDP_TIMEOUT_CONNECTING = 25,
    HS_OPT_UDP_TIMEOUT_CONNECTED = 26,
    HS_OPT_TCP_TIMEOUT_CONNECTING = 27,
    HS_OPT_TCP_TIMEOUT_CONNECTED = 28,
};

// Failure codes (handshake_get_error_code).
enum : uint16_t {
    HS_ERR_SUCCESS = 0,
    HS_ERR_INVALID_HANDLE = 1,
    HS_ERR_VERSION = 2,
    HS_ERR_AUTH_METHOD = 3,
    HS_ERR_UNKNOWN_CONFIGURE = 4,
    // Input that cannot be framed: a frame longer than the receive buffer
    // or a length field below the header's own size.
    HS_ERR_BAD_FRAME = 5,
    // This code lies far from the small sequential codes above, so it cannot be confused with
    // them.
    HS_ERR_AUTH_FAILED = 0xEA00,
};

// Both send_buffer and recv_buffer have this size. With a 5-byte header counted in the length
// field, a body can hold at most 2048 - 5 = 2043 bytes, while the u16 length could claim up to
// 65535.
constexpr size_t HS_BUFFER_SIZE = 2048;
// The version packs one component per byte, from high to low, as 1, 2, 33 and a low byte of 0,
// which gives the word 0x01022100.
constexpr uint32_t HS_VERSION_OWN = (1u << 24) | (2u << 16) | (33u << 8);
constexpr size_t HS_TERMINATE_MESSAGE_MAX = 128;
constexpr size_t HS_RECONNECT_TOKEN_MAX = 253;
// This is the capacity of each handshake_port_list, and so the limit
// handshake_ctx_set_server_ports enforces per kind.
constexpr size_t HS_CTX_PORTS_MAX = 512;
// This sets the size of a session's tcp_ports, udp_ports and faketcp_ports arrays, whose counts
// are u8.
constexpr size_t HS_CHOSEN_PORTS_MAX = 4;

using handshake_send_cb = int (*)(handshake* hs, void* user, const uint8_t* data, size_t len);
using handshake_log_cb = void (*)(const char* text, int level);
using handshake_event_cb = void (*)(handshake* hs, void* user);
using handshake_bytes_cb = void (*)(handshake* hs, void* user, const uint8_t* data, size_t len);
using handshake_pair_cb = void (*)(handshake* hs, void* user, uint16_t tcp, uint16_t udp);
using handshake_text_cb = void (*)(handshake* hs, void* user, const char* text, size_t len);
using handshake_reconnect_check_cb = int (*)(handshake* hs, void* user, uint32_t id, const uint8_t* token,
                                             size_t len);
using handshake_port_cb = void (*)(handshake* hs, void* user, uint16_t port);
using handshake_ports_cb = void (*)(handshake* hs, void* user, const uint16_t* ports, size_t count);
using handshake_area_dns_cb = const char* (*)(handshake* hs, void* user, const char* game_area);

// is_int chooses which of int_value and text_value holds the option's value. A new option is an
// integer 0 until it is set.
struct handshake_ctx_option {
    std::string name;
    bool is_int = true;
    long int_value = 0;
    std::string text_value;
};

// Only the first `count` entries of `ports` are in use, and the rest of the array stays zero.
struct handshake_port_list {
    std::array<uint16_t, HS_CTX_PORTS_MAX> ports{};
    size_t count = 0;
};

// Configuration and callbacks shared by the sessions that point at it. Every callback starts null.
// The five callbacks from on_dns_masq_port onward are not parameters of handshake_ctx_create and
// are set only through the handshake_ctx_set_* functions.
struct handshake_ctx {
    int log_level = 0;
    std::vector<handshake_ctx_option> options;
    handshake_port_list tcp_ports, udp_ports, faketcp_ports;
    // These are defaults. Each session has its own u32 heartbeat_interval and heartbeat_maxtimes,
    // and the getters read those.
    uint16_t heartbeat_interval = 15;
    uint16_t heartbeat_maxtimes = 3;
    // Server-role reply values.
    uint16_t tcp_data_port = 0;
    uint16_t udp_data_port = 0;
    uint16_t connections_tcp = 0;
    uint16_t connections_udp = 0;
    uint16_t dns_masq_port = 0;

    handshake_send_cb on_send = nullptr;
    handshake_log_cb on_log = nullptr;
    handshake_event_cb on_auth_success = nullptr;
    handshake_event_cb on_auth_failure = nullptr;
    handshake_event_cb on_terminate = nullptr;
    handshake_bytes_cb on_session_token = nullptr;
    handshake_bytes_cb on_tunnel_token = nullptr;
    handshake_event_cb on_heartbeat = nullptr;
    handshake_pair_cb on_data_ports = nullptr;
    handshake_pair_cb on_connections = nullptr;
    handshake_text_cb on_game_area_dns = nullptr;
    // This callback is given the id and token that a reconnect carries, and its int result is the
    // check's verdict.
    handshake_reconnect_check_cb on_reconnect_check = nullptr;
    handshake_event_cb on_reconnect_success = nullptr;
    handshake_event_cb on_reconnect_failure = nullptr;
    handshake_port_cb on_dns_masq_port = nullptr;
    handshake_ports_cb on_tcp_ports = nullptr;
    handshake_ports_cb on_udp_ports = nullptr;
    handshake_ports_cb on_faketcp_ports = nullptr;
    // Given a game area, this returns a C string.
    handshake_area_dns_cb game_area_dns_provider = nullptr;
};

// The record of one session. The two 2048-byte buffers are stored inline, so the record is over 4
// KiB before counting its strings.
struct handshake {
    uint32_t state = HS_STATE_INIT;
    void* user = nullptr;
    handshake_ctx* ctx = nullptr;
    uint8_t send_buffer[HS_BUFFER_SIZE] = {};
    uint8_t recv_buffer[HS_BUFFER_SIZE] = {};
    uint64_t recv_used = 0;
    uint64_t recv_checked = 0;
    // Kept as a u8 flag, separate from `state`.
    uint8_t authenticated = 0;
    // Holds one of the HS_AUTH_* values given to handshake_set_auth.
    uint32_t auth_type = 0;
    uint32_t heartbeat_interval = 0;
    uint32_t heartbeat_maxtimes = 0;
    uint32_t user_id = 0;
    uint16_t mtu = 0;
    uint16_t connections_tcp = 0;
    uint16_t connections_udp = 0;
    uint16_t connections_icmp = 0;
    uint16_t udp_timeout_connecting = 0;
    uint16_t udp_timeout_connected = 0;
    uint16_t tcp_timeout_connecting = 0;
    uint16_t tcp_timeout_connected = 0;
    uint32_t version = 0;
    // Each text field is sized as its limit plus one byte for the C string's terminating NUL, so
    // username holds at most 128 characters.
    char username[128 + 1] = {};
    char password[64 + 1] = {};
    char game_area[15 + 1] = {};
    char tunnel_name[253 + 1] = {};
    char client_mode[253 + 1] = {};
    char product_line[128 + 1] = {};
    char client_version[32 + 1] = {};
    char acce_identifier[32 + 1] = {};
    char shunt_identifier[32 + 1] = {};
    uint32_t game_area_id = 0;
    uint32_t acce_area_id = 0;
    // Only the first tcp_port_count, udp_port_count and faketcp_port_count entries of these arrays
    // are in use, each count being at most HS_CHOSEN_PORTS_MAX (4).
    uint16_t tcp_ports[HS_CHOSEN_PORTS_MAX] = {};
    uint16_t udp_ports[HS_CHOSEN_PORTS_MAX] = {};
    uint16_t faketcp_ports[HS_CHOSEN_PORTS_MAX] = {};
    uint8_t tcp_port_count = 0;
    uint8_t udp_port_count = 0;
    uint8_t faketcp_port_count = 0;
    // Holds an HS_ERR_* value.
    uint16_t error_code = 0;
    char strerror_buffer[32] = {};
    uint16_t ref_count = 0;
    // handshake_terminate_cause_message takes the cause and error code as u16, and they are stored
    // and returned as u32.
    uint32_t terminate_cause = 0;
    // This is the only std::string member, so the record is not trivially copyable and cannot be
    // cleared byte by byte.
    std::string terminate_message;
    uint32_t terminate_error_code = 0;
};

// Context.
handshake_ctx* handshake_ctx_create(handshake_send_cb send, handshake_log_cb log,
                                    handshake_event_cb auth_success, handshake_event_cb auth_failure,
                                    handshake_event_cb terminate, handshake_bytes_cb session_token,
                                    handshake_bytes_cb tunnel_token, handshake_event_cb heartbeat,
                                    handshake_pair_cb data_ports, handshake_pair_cb connections,
                                    handshake_text_cb game_area_dns,
                                    handshake_reconnect_check_cb reconnect_check,
                                    handshake_event_cb reconnect_success,
                                    handshake_event_cb reconnect_failure);
void handshake_ctx_set_dns_masq_port_cb(handshake_ctx* ctx, handshake_port_cb cb);
void handshake_ctx_set_tcp_ports_cb(handshake_ctx* ctx, handshake_ports_cb cb);
void handshake_ctx_set_udp_ports_cb(handshake_ctx* ctx, handshake_ports_cb cb);
void handshake_ctx_set_faketcp_ports_cb(handshake_ctx* ctx, handshake_ports_cb cb);
void handshake_ctx_set_game_area_dns_provider(handshake_ctx* ctx, handshake_area_dns_cb cb);
int handshake_ctx_add_option_int(handshake_ctx* ctx, const char* name, long value);
int handshake_ctx_apply_log_level(handshake_ctx* ctx);
void handshake_ctx_free(handshake_ctx* ctx);
// Server role: the port lists new sessions draw from (kind 0 TCP, 1 UDP,
// 2 fake TCP; at most 512 ports) and the values of a Configure-Ack.
int handshake_ctx_set_server_ports(handshake_ctx* ctx, int kind, const uint16_t* ports, size_t count);
// Sets the ctx fields tcp_data_port through dns_masq_port, in the same order.
void handshake_ctx_set_server_reply(handshake_ctx* ctx, uint16_t tcp_data_port, uint16_t udp_data_port,
                                    uint16_t connections_tcp, uint16_t connections_udp,
                                    uint16_t dns_masq_port);

// Session.
handshake* handshake_create(handshake_ctx* ctx, void* user);
void handshake_free(handshake* hs);
// Takes the same ctx and user as handshake_create, and binds an existing record to them again.
int handshake_reset(handshake* hs, handshake_ctx* ctx, void* user);
// `type` is one of the HS_AUTH_* values.
int handshake_set_auth(handshake* hs, uint32_t type, const char* username, const char* password);
void handshake_set_mtu(handshake* hs, uint16_t mtu);
void handshake_set_game_area(handshake* hs, const char* text);
void handshake_set_tunnel_name(handshake* hs, const char* text);
void handshake_set_client_mode(handshake* hs, const char* text);
void handshake_set_product_line(handshake* hs, const char* text);
void handshake_set_client_version(handshake* hs, const char* text);
void handshake_set_acce_identifier(handshake* hs, const char* text);
void handshake_set_shunt_identifier(handshake* hs, const char* text);
void handshake_set_acce_area_id(handshake* hs, uint32_t id);
void handshake_set_connections_tcp(handshake* hs, uint16_t value);
void handshake_set_connections_udp(handshake* hs, uint16_t value);
void handshake_set_connections_icmp(handshake* hs, uint16_t value);
void handshake_set_tcp_timeout_connected(handshake* hs, uint16_t value);
void handshake_set_udp_timeout_connected(handshake* hs, uint16_t value);

// Sending. Each returns 0, or -1 when nothing was sent.
int pack_configure_request(handshake* hs, const uint8_t* magic, size_t magic_len);
// Unlike the other sending calls, this one returns nothing and so reports no status.
void handshake_recover(handshake* hs);
// The id and token have the same form as those that on_reconnect_check receives.
int handshake_reconnect_magic(handshake* hs, const uint8_t* magic, size_t magic_len, uint32_t id,
                              const uint8_t* token, size_t token_len);
int handshake_heartbeat(handshake* hs);
int handshake_terminate(handshake* hs);
// The cause and error code go into the session's u32 terminate_cause and terminate_error_code.
int handshake_terminate_cause_message(handshake* hs, uint16_t cause, uint16_t error_code,
                                      const char* message);

// Receiving: 0, or -1 when the session is missing, a packet was refused or
// the input could not be framed (the login then ends with HS_ERR_BAD_FRAME).
int handshake_input(handshake* hs, const uint8_t* data, size_t len);

// Getters.
uint32_t handshake_get_state(const handshake* hs);
uint32_t handshake_get_terminate_cause(const handshake* hs);
uint32_t handshake_get_terminate_error_code(const handshake* hs);
const char* handshake_get_terminate_message(const handshake* hs);
uint32_t handshake_get_heartbeat_interval(const handshake* hs);
uint32_t handshake_get_heartbeat_maxtimes(const handshake* hs);
uint16_t handshake_get_error_code(const handshake* hs);
// Unlike the other getters, this takes a non-const session, which leaves room for it to write into
// strerror_buffer.
const char* handshake_strerror(handshake* hs);
// Needs no session: it writes the text for `code` into the caller's buffer of `size` bytes.
const char* handshake_error_text(uint16_t code, char* buffer, size_t size);

// The CHAP response digest: MD5 over the identifier, the password and the
// challenge value.
std::array<uint8_t, 16> handshake_chap_digest(uint8_t id, const uint8_t* password, size_t password_len,
                                              const uint8_t* value, size_t value_len);

}  // namespace hxproxy
