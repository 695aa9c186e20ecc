// Relay wire formats on the per-packet path: the payload scrambler against a
// byte-by-byte XOR with a precomputed mask (no per-frame MD5), and
// the login engine's input for a stream of heartbeats.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/session/loginProtocol.h"
#include "engine/common/scramblePayload.h"

using namespace hxproxy;

namespace {

std::vector<uint8_t> frame(size_t payload) {
    // Payload length goes big-endian in bytes 4–5, e.g. 1400 becomes 0x05 0x78, and the payload is
    // filled with 0x5A.
    std::vector<uint8_t> f = {0x00, 0xAE, 0xDB, 0x07, uint8_t(payload >> 8), uint8_t(payload)};
    f.resize(6 + payload, 0x5A);
    return f;
}

void BM_scramblePayload(benchmark::State& state) {
    auto f = frame(size_t(state.range(0)));
    for (auto _ : state) {
        scramblePayload(std::span<uint8_t>(f));
        benchmark::DoNotOptimize(f.data());
    }
    // Counts payload bytes only, not the 6-byte header.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Baseline: the same XOR with the mask computed once.
void BM_xorBaseline(benchmark::State& state) {
    auto f = frame(size_t(state.range(0)));
    // The mask is built once from header bytes 4–5; i & 15 repeats its 16 bytes across the
    // payload.
    const auto mask = scrambleMask(7, f[4], f[5]);
    for (auto _ : state) {
        uint8_t* p = f.data() + 6;
        const size_t n = f.size() - 6;
        for (size_t i = 0; i < n; ++i) p[i] ^= mask[i & 15];
        benchmark::DoNotOptimize(f.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Reports every byte as sent; the other callbacks ignore their input.
int sendNothing(handshake*, void*, const uint8_t*, size_t len) {
    return int(len);
}
void noEvent(handshake*, void*) {}
void noBytes(handshake*, void*, const uint8_t*, size_t) {}

void BM_loginInputHeartbeats(benchmark::State& state) {
    handshake_ctx* ctx =
        handshake_ctx_create(sendNothing, nullptr, noEvent, noEvent, noEvent, noBytes, nullptr, noEvent,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    handshake* hs = handshake_create(ctx, nullptr);
    std::vector<uint8_t> stream;
    // 400 records of 5 bytes, 2000 bytes in all; byte 2 takes i modulo 256.
    for (int i = 0; i < 400; ++i) stream.insert(stream.end(), {1, 7, uint8_t(i), 0, 4});
    // The same stream goes to one handshake every iteration, so its state carries over between
    // iterations.
    for (auto _ : state) benchmark::DoNotOptimize(handshake_input(hs, stream.data(), stream.size()));
    // Items are the 400 records fed per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * 400);
    handshake_free(hs);
    handshake_ctx_free(ctx);
}

}  // namespace

BENCHMARK(BM_scramblePayload)->Arg(64)->Arg(1400);
BENCHMARK(BM_xorBaseline)->Arg(64)->Arg(1400);
BENCHMARK(BM_loginInputHeartbeats);
BENCHMARK_MAIN();
