// Feeds arbitrary bytes to the login protocol engine, as client and as
// server, in arbitrary slices, from several starting states.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/session/loginProtocol.h"

using namespace hxproxy;

namespace {

// Per-handshake user data: counts bytes sent, chooses whether a failure resets the handshake, and
// keeps the context that reset needs.
struct Peer {
    size_t sent = 0;
    bool resetOnFailure = false;
    handshake_ctx* ctx = nullptr;
};

// Reads every byte so that a bad pointer or length shows under a sanitizer, then claims the whole
// length went out.
int onSend(handshake*, void* user, const uint8_t* data, size_t len) {
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < len; ++i) sink = sink ^ data[i];
    static_cast<Peer*>(user)->sent += len;
    return int(len);
}
// Reading the first character checks only that a string arrived.
void onLog(const char* text, int) {
    volatile char c = text[0];
    (void)c;
}
void onEvent(handshake*, void*) {}
// With bit 0x80 set the handshake is reset from inside its own failure callback.
void onFailure(handshake* hs, void* user) {
    auto* p = static_cast<Peer*>(user);
    if (p->resetOnFailure) handshake_reset(hs, p->ctx, user);
}
void onBytes(handshake*, void*, const uint8_t* d, size_t n) {
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < n; ++i) sink = sink ^ d[i];
}
void onPair(handshake*, void*, uint16_t, uint16_t) {}
void onText(handshake*, void*, const char* t, size_t n) {
    volatile char sink = 0;
    for (size_t i = 0; i < n; ++i) sink = sink ^ t[i];
}
// Accepts by parity of the id: odd ids give 1, even ids 0.
int onCheck(handshake*, void*, uint32_t id, const uint8_t*, size_t) {
    return int(id & 1);
}
void onPort(handshake*, void*, uint16_t) {}
void onPorts(handshake*, void*, const uint16_t* p, size_t n) {
    volatile uint16_t sink = 0;
    for (size_t i = 0; i < n; ++i) sink = sink ^ p[i];
}
// Every area gets the same DNS address.
const char* areaDns(handshake*, void*, const char*) {
    return "10.0.0.53";
}

// Fed before the input when mode bit 0x08 is set, so parsing starts past that exchange.
const uint8_t kAck[] = {1, 2, 0, 0, 10, 4, 6, 0, 1, 0, 2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    // chunk is 0 to 66; 0 means the whole input in one call.
    const size_t chunk = data[1] % 67;
    data += 2;
    size -= 2;

    Peer peer;
    // The second bytes callback is set only with bit 0x40, so both the set and the null case run.
    handshake_ctx* ctx = handshake_ctx_create(onSend, onLog, onEvent, onFailure, onEvent, onBytes,
                                              (mode & 0x40) ? onBytes : nullptr, onEvent, onPair, onPair,
                                              onText, onCheck, onEvent, onEvent);
    handshake_ctx_set_dns_masq_port_cb(ctx, onPort);
    handshake_ctx_set_tcp_ports_cb(ctx, onPorts);
    handshake_ctx_set_udp_ports_cb(ctx, onPorts);
    handshake_ctx_set_faketcp_ports_cb(ctx, onPorts);
    handshake_ctx_set_game_area_dns_provider(ctx, areaDns);
    const uint16_t ports[] = {7000, 7001, 7002, 7003, 7004, 7005, 7006, 7007};
    // Bit 0 is the flag and bits 1 to 3 give how many of the eight ports are listed, 0 to 7.
    handshake_ctx_set_server_ports(ctx, mode & 1, ports, (mode >> 1) & 7);
    handshake_ctx_set_server_reply(ctx, 7000, 7001, 5, 6, 53);
    handshake_ctx_add_option_int(ctx, "log_level", HS_LOG_TRACE);
    handshake_ctx_apply_log_level(ctx);
    peer.ctx = ctx;
    peer.resetOnFailure = (mode & 0x80) != 0;

    handshake* hs = handshake_create(ctx, &peer);
    static const uint32_t kAuth[] = {HS_AUTH_NONE, HS_AUTH_PAP, HS_AUTH_CHAP, HS_AUTH_PAP6};
    // The low two bits choose the authentication; bit 0 also drives the port flag above.
    handshake_set_auth(hs, kAuth[mode & 3], "user", "password");
    handshake_set_game_area(hs, "EU");
    // Bits 0x04, 0x08 and 0x10 each move the handshake into another starting state before the
    // input arrives.
    if (mode & 0x04) {
        const uint8_t magic[4] = {1, 2, 3, 4};
        pack_configure_request(hs, magic, sizeof magic);
    }
    if (mode & 0x08) handshake_input(hs, kAck, sizeof kAck);
    if (mode & 0x10) {
        const uint8_t token[12] = {};
        handshake_recover(hs);
        handshake_reconnect_magic(hs, nullptr, 0, 42, token, sizeof token);
    }

    if (chunk == 0) {
        handshake_input(hs, data, size);
    } else {
        // The last slice is shortened: size 10 with chunk 4 gives slices of 4, 4 and 2.
        for (size_t pos = 0; pos < size; pos += chunk)
            handshake_input(hs, data + pos, chunk < size - pos ? chunk : size - pos);
    }
    // Terminate only with bit 0x20; the heartbeat and error text run in every case.
    if (mode & 0x20) handshake_terminate(hs);
    handshake_heartbeat(hs);
    (void)handshake_strerror(hs);

    // The handshake goes before the context it was created from.
    handshake_free(hs);
    handshake_ctx_free(ctx);
    return 0;
}
