// In-process simulated datagram link (seeded loss, delay, jitter) and small
// adapters that put either KCP engine on it, driven in virtual time. Shared by
// the KCP tests and the KCP benchmark.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "engine/kcp/ikcp.h"
#include "engine/kcp/ikcpProxy.h"
#include "engine/kcp/kcpClock.h"
#include "engine/kcp/kcpSettings.h"

namespace hxtest {

// Each one-way trip takes rttMs/2 plus a jitter draw: with rttMs 50 and jitterMs 10, a datagram
// arrives 25 to 35 ms after it is sent.
struct SimLinkConfig {
    double loss = 0.0;      // probability that a datagram is dropped, per direction
    uint32_t rttMs = 50;    // round trip without jitter
    uint32_t jitterMs = 0;  // extra one-way delay, uniform in [0, jitter]
    uint64_t seed = 1;
};

// Both directions share one queue and one generator, so for a given seed the same order of send
// calls gives the same drops and delays.
class SimLink {
public:
    explicit SimLink(const SimLinkConfig& cfg) : m_cfg(cfg), m_rng(cfg.seed) {}

    // dir 0: A to B, dir 1: B to A.
    void send(int dir, const char* data, int len, uint32_t now) {
        // Bytes and datagrams are counted before the loss draw, so dropped datagrams count as sent
        // on the wire.
        m_wireBytes[dir] += static_cast<uint64_t>(len);
        ++m_datagrams[dir];
        // Random numbers are drawn for loss only when loss > 0, and for jitter only when jitterMs
        // > 0, so changing either setting changes the whole random sequence.
        if (m_cfg.loss > 0 && m_uniform(m_rng) < m_cfg.loss) {
            ++m_dropped[dir];
            return;
        }
        // Integer halving: an rttMs of 51 gives a one-way delay of 25 ms.
        uint32_t delay = m_cfg.rttMs / 2;
        if (m_cfg.jitterMs > 0) delay += static_cast<uint32_t>(m_rng() % (m_cfg.jitterMs + 1));
        // m_seq gives datagrams due in the same millisecond their send order. Jitter can still
        // deliver a later datagram before an earlier one.
        m_inFlight.push(Packet{now + delay, m_seq++, dir, std::vector<char>(data, data + len)});
    }

    // Hands every datagram due at `now` to f(dir, data, len), earliest first.
    template <typename F>
    void deliver(uint32_t now, F&& f) {
        // The signed difference keeps the due test right across a wrap of the 32-bit millisecond
        // clock: a packet due at 5 after the wrap, seen at now 0xFFFFFFF0, gives 21 and is not yet
        // due.
        while (!m_inFlight.empty() && static_cast<int32_t>(m_inFlight.top().at - now) <= 0) {
            // top() is const, so the packet is copied out before pop destroys it.
            Packet p = m_inFlight.top();
            m_inFlight.pop();
            f(p.dir, p.bytes.data(), static_cast<int>(p.bytes.size()));
        }
    }

    uint64_t wireBytes(int dir) const { return m_wireBytes[dir]; }
    uint64_t datagrams(int dir) const { return m_datagrams[dir]; }
    uint64_t dropped(int dir) const { return m_dropped[dir]; }

private:
    struct Packet {
        uint32_t at;
        uint64_t seq;
        int dir;
        std::vector<char> bytes;
    };
    struct Later {
        // priority_queue puts the greatest element on top, so "later is greater" brings the
        // earliest due packet to the top, with ties broken by the lower seq.
        bool operator()(const Packet& a, const Packet& b) const {
            const int32_t d = static_cast<int32_t>(a.at - b.at);
            return d != 0 ? d > 0 : a.seq > b.seq;
        }
    };

    SimLinkConfig m_cfg;
    std::mt19937_64 m_rng;
    std::uniform_real_distribution<double> m_uniform{0.0, 1.0};
    std::priority_queue<Packet, std::vector<Packet>, Later> m_inFlight;
    uint64_t m_seq = 0;
    uint64_t m_wireBytes[2] = {0, 0};
    uint64_t m_datagrams[2] = {0, 0};
    uint64_t m_dropped[2] = {0, 0};
};

// Measured cost of the engine calls, real time.
struct EngineCost {
    // Sums over all calls; dividing each total by its call count gives the mean cost per call.
    uint64_t inputNs = 0, inputCalls = 0;
    uint64_t updateNs = 0, updateCalls = 0;
};

// One side of a conversation on the link.
class KcpEndpoint {
public:
    // Keeps references to the link and the clock, which must outlive the endpoint.
    KcpEndpoint(SimLink& link, int dir, const hxproxy::KcpClock& clock)
        : m_link(link), m_dir(dir), m_clock(clock) {}
    virtual ~KcpEndpoint() = default;
    virtual int send(const char* data, int len) = 0;
    virtual int recv(char* buf, int cap) = 0;
    virtual int waitsnd() = 0;
    // Callers go through input and update rather than calling doInput and doUpdate directly, so
    // every engine call is timed and counted.
    void input(const char* data, int len) {
        const auto t0 = std::chrono::steady_clock::now();
        doInput(data, len);
        m_cost.inputNs += static_cast<uint64_t>((std::chrono::steady_clock::now() - t0).count());
        ++m_cost.inputCalls;
    }
    void update() {
        const auto t0 = std::chrono::steady_clock::now();
        doUpdate(m_clock.nowMs());
        m_cost.updateNs += static_cast<uint64_t>((std::chrono::steady_clock::now() - t0).count());
        ++m_cost.updateCalls;
    }
    const EngineCost& cost() const { return m_cost; }

protected:
    virtual void doInput(const char* data, int len) = 0;
    virtual void doUpdate(uint32_t now) = 0;
    // Each datagram is stamped with the clock's current virtual time, so its delay counts from
    // when the engine produced it.
    void emit(const char* data, int len) { m_link.send(m_dir, data, len, m_clock.nowMs()); }

private:
    SimLink& m_link;
    int m_dir;
    const hxproxy::KcpClock& m_clock;
    EngineCost m_cost;
};

class ExtEndpoint final : public KcpEndpoint {
public:
    ExtEndpoint(SimLink& link, int dir, const hxproxy::KcpClock& clock, uint32_t conv,
                const hxproxy::KcpTuning& tuning, uint32_t streamId = 1)
        : KcpEndpoint(link, dir, clock), m_stream(streamId) {
        namespace k = hxproxy::kcpext;
        // this is passed as the user pointer so the static onOutput callback can reach this
        // endpoint's emit.
        m_proxy = k::ikcp_create_proxy(conv, this);
        k::ikcp_setoutput_proxy(m_proxy, &ExtEndpoint::onOutput);
        // The extended engine gets a first update at the current virtual time before its tuning is
        // applied; the plain engine gets no such call.
        k::ikcp_update_proxy(m_proxy, clock.nowMs());
        hxproxy::applyKcpTuning(m_proxy, tuning);
    }
    ~ExtEndpoint() override { hxproxy::kcpext::ikcp_release_proxy(m_proxy); }
    int send(const char* data, int len) override {
        // Every message goes on the one stream chosen at construction, 1 by default.
        const int r = hxproxy::kcpext::ikcp_send_proxy(m_proxy, data, len, m_stream);
        return r;
    }
    int recv(char* buf, int cap) override { return hxproxy::kcpext::ikcp_recv_proxy(m_proxy, buf, cap, 0); }
    int waitsnd() override { return hxproxy::kcpext::ikcp_waitsnd_proxy(m_proxy); }
    hxproxy::kcpext::ikcp_proxy* proxy() { return m_proxy; }

private:
    static int onOutput(const char* buf, int len, uint32_t, void* user) {
        static_cast<ExtEndpoint*>(user)->emit(buf, len);
        // Always reports success: the simulated link never refuses a datagram; it only drops one
        // afterwards.
        return 0;
    }
    void doInput(const char* data, int len) override {
        hxproxy::kcpext::ikcp_input_proxy(m_proxy, data, len);
    }
    void doUpdate(uint32_t now) override { hxproxy::kcpext::ikcp_update_proxy(m_proxy, now); }

    hxproxy::kcpext::ikcp_proxy* m_proxy = nullptr;
    uint32_t m_stream;
};

class PlainEndpoint final : public KcpEndpoint {
public:
    PlainEndpoint(SimLink& link, int dir, const hxproxy::KcpClock& clock, uint32_t conv,
                  const hxproxy::KcpTuning& tuning)
        : KcpEndpoint(link, dir, clock) {
        namespace k = hxproxy::kcpplain;
        m_kcp = k::ikcp_create(conv, this);
        k::ikcp_setoutput(m_kcp, &PlainEndpoint::onOutput);
        hxproxy::applyKcpTuning(m_kcp, tuning);
    }
    ~PlainEndpoint() override { hxproxy::kcpplain::ikcp_release(m_kcp); }
    int send(const char* data, int len) override { return hxproxy::kcpplain::ikcp_send(m_kcp, data, len); }
    int recv(char* buf, int cap) override { return hxproxy::kcpplain::ikcp_recv(m_kcp, buf, cap); }
    int waitsnd() override { return hxproxy::kcpplain::ikcp_waitsnd(m_kcp); }
    hxproxy::kcpplain::ikcpcb* kcp() { return m_kcp; }

private:
    static int onOutput(const char* buf, int len, hxproxy::kcpplain::ikcpcb*, void* user) {
        static_cast<PlainEndpoint*>(user)->emit(buf, len);
        return 0;
    }
    void doInput(const char* data, int len) override { hxproxy::kcpplain::ikcp_input(m_kcp, data, len); }
    void doUpdate(uint32_t now) override { hxproxy::kcpplain::ikcp_update(m_kcp, now); }

    hxproxy::kcpplain::ikcpcb* m_kcp = nullptr;
};

// The engine set-ups the link tests and the benchmark compare: the extended
// engine with duplicate sending off and under its adaptation, the plain engine
// sending one copy and a fixed two.
enum class SimEngine { ExtendedDupOff, ExtendedAdaptive, Plain, PlainDup2 };

inline const char* simEngineName(SimEngine e) {
    switch (e) {
        case SimEngine::ExtendedDupOff:
            return "ExtendedDupOff";
        case SimEngine::ExtendedAdaptive:
            return "ExtendedAdaptive";
        case SimEngine::Plain:
            return "Plain";
        case SimEngine::PlainDup2:
            return "PlainDup2";
    }
    // Reached only by a value outside the four listed.
    return "?";
}

// The same windows and timers for every engine; 128 because the extended
// engine caps its window there without congestion control.
inline hxproxy::KcpTuning simTuning(SimEngine e) {
    hxproxy::KcpTuning t;
    t.sndWnd = 128;
    t.rcvWnd = 128;
    t.nodelay = 1;
    // nodelay 1, a 10 ms interval, fast resend after 2 skips and no congestion window make up
    // KCP's low-latency mode, the same for every engine.
    t.interval = 10;
    t.resend = 2;
    t.nocwnd = 1;
    // Only ExtendedAdaptive turns adaptation on, and only PlainDup2 gets a duplicate factor (2);
    // every other set-up has 0.
    t.adaptiveDup = e == SimEngine::ExtendedAdaptive;
    t.dupFactor = e == SimEngine::PlainDup2 ? 2 : 0;
    return t;
}

inline std::unique_ptr<KcpEndpoint> makeSimEndpoint(SimEngine e, SimLink& link, int dir,
                                                    const hxproxy::KcpClock& clock, uint32_t conv) {
    // Both plain set-ups use the plain engine; they differ only in the tuning above.
    if (e == SimEngine::Plain || e == SimEngine::PlainDup2)
        return std::make_unique<PlainEndpoint>(link, dir, clock, conv, simTuning(e));
    return std::make_unique<ExtEndpoint>(link, dir, clock, conv, simTuning(e));
}

// Message i: 4-byte sequence, 4-byte send time, then a pattern from i.
inline void fillMessage(std::vector<char>& msg, uint32_t seq, uint32_t sentAt) {
    // The sequence and send time are in host byte order; both ends are in the same process.
    std::memcpy(msg.data(), &seq, 4);
    std::memcpy(msg.data() + 4, &sentAt, 4);
    // Example: seq 2 at byte 8 gives 62 + 56 = 118.
    for (std::size_t i = 8; i < msg.size(); ++i) msg[i] = static_cast<char>((seq * 31u + i * 7u) & 0xFF);
}

// Checks the length, the sequence and the pattern, but not the send time in bytes 4–7.
inline bool checkMessage(const char* data, int len, std::size_t size, uint32_t seq) {
    if (len != static_cast<int>(size)) return false;
    uint32_t got = 0;
    std::memcpy(&got, data, 4);
    if (got != seq) return false;
    for (std::size_t i = 8; i < size; ++i)
        if (data[i] != static_cast<char>((seq * 31u + i * 7u) & 0xFF)) return false;
    return true;
}

struct TransferPlan {
    uint32_t messages = 1000;
    std::size_t size = 100;      // at least 8
    uint32_t sendEveryMs = 0;    // 0: as fast as the backlog allows
    int backlog = 64;            // most messages waiting in the sender
    uint32_t maxMs = 600000;     // virtual time limit
    uint32_t updateEveryMs = 1;  // engine clock ticks; the engines' interval makes each a flush
};

struct TransferResult {
    uint32_t delivered = 0;
    bool inOrderIntact = true;
    uint32_t firstBadSeq = 0;
    uint32_t elapsedMs = 0;
    std::vector<uint32_t> latencies;
    uint64_t wireBytes = 0;  // both directions
    uint64_t payloadBytes = 0;
};

// Sends plan.messages from a to b over the link, one virtual millisecond per
// step, and checks that b receives each once, in order and intact.
inline TransferResult runTransfer(KcpEndpoint& a, KcpEndpoint& b, SimLink& link,
                                  hxproxy::ManualKcpClock& clock, const TransferPlan& plan) {
    TransferResult r;
    // At least 8 bytes, so the sequence and send time always fit.
    std::vector<char> msg(std::max<std::size_t>(plan.size, 8));
    std::vector<char> buf(4096);
    uint32_t sent = 0;
    const uint32_t start = clock.nowMs();
    uint32_t nextSend = start;
    r.latencies.reserve(plan.messages);
    // One pass per virtual millisecond. The loop ends when every message has arrived or maxMs of
    // virtual time has passed.
    while (r.delivered < plan.messages && clock.nowMs() - start < plan.maxMs) {
        const uint32_t now = clock.nowMs();
        // Datagrams on direction 0 came from a and go to b; direction 1 goes back to a.
        link.deliver(now, [&](int dir, const char* data, int len) { (dir == 0 ? b : a).input(data, len); });
        // With sendEveryMs 0, nextSend never moves, so sending is bounded only by the backlog.
        // With 10, one message is due every 10 ms, and several leave in one pass when an earlier
        // full backlog held them back.
        while (sent < plan.messages && static_cast<int32_t>(now - nextSend) >= 0 &&
               a.waitsnd() < plan.backlog) {
            fillMessage(msg, sent, now);
            // A refused send stops sending for this pass; the same sequence is tried again on the
            // next one.
            if (a.send(msg.data(), static_cast<int>(msg.size())) < 0) break;
            ++sent;
            if (plan.sendEveryMs > 0) nextSend += plan.sendEveryMs;
        }
        // Counted from start: with updateEveryMs 5, both engines are updated at 0, 5, 10, … ms.
        if ((now - start) % plan.updateEveryMs == 0) {
            a.update();
            b.update();
        }
        for (;;) {
            const int n = b.recv(buf.data(), static_cast<int>(buf.size()));
            if (n < 0) break;
            // Compared against the delivery count, so a lost, repeated or out-of-order message
            // breaks the match. firstBadSeq keeps the first index where that happened, and the
            // message is still counted as delivered.
            if (!checkMessage(buf.data(), n, msg.size(), r.delivered)) {
                if (r.inOrderIntact) r.firstBadSeq = r.delivered;
                r.inOrderIntact = false;
            }
            uint32_t sentAt = 0;
            std::memcpy(&sentAt, buf.data() + 4, 4);
            // Latency in virtual milliseconds, measured from the send time carried in the message.
            r.latencies.push_back(now - sentAt);
            ++r.delivered;
            r.payloadBytes += static_cast<uint64_t>(n);
        }
        // At most one message that reaches a is read per pass, and its data is discarded.
        a.recv(buf.data(), static_cast<int>(buf.size()));
        // Virtual time moves only here, so elapsedMs equals the number of passes.
        clock.advance(1);
    }
    r.elapsedMs = clock.nowMs() - start;
    // Taken over the link's whole life, both directions, dropped datagrams included.
    r.wireBytes = link.wireBytes(0) + link.wireBytes(1);
    return r;
}

}  // namespace hxtest
