// A rendezvous client on loopback in the engine timer's manual time, with a
// test socket in the server's place and member sockets beside it; and a
// client on a loop of its own inside a test namespace.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/log/nuvixLog.h"
#include "engine/p2pTunnel/p2p_cli.h"
#include "tests/support/ioPump.h"
#include "tests/support/netns.h"
#include "tests/support/runOnLoop.h"
#include "tests/unit/engine/ping/virtualLoop.h"

namespace hxtest {

using udp = boost::asio::ip::udp;

class P2pLogLines {
public:
    // The engine log is a process-wide singleton, so it is shut down before init to swap in this
    // capture; the lock is needed because log lines can arrive from any thread.
    P2pLogLines() {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->init([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
        log->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
    }
    // Shuts the singleton down so that no later log line calls back into this object after it is
    // destroyed.
    ~P2pLogLines() { hxproxy::Singleton<hxproxy::NuvixLog>::instance()->shutdown(); }

    // Counts lines that contain `text` anywhere, so a line that contains it twice counts once.
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& l : m_lines) n += l.find(text) != std::string::npos;
        return n;
    }

    // Lines are joined as stored, with no separator added between them.
    std::string dump() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string all;
        for (const auto& l : m_lines) all += l;
        return all;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// `r{}` zeroes the whole record, so names shorter than their field end up zero-padded. Group and
// inflag copies are capped at 31 bytes. The address bytes come from `to_v4`, which are already in
// network order, while port and inID are converted with `htons`. For example, port 9303 and inID
// 0x0102 are stored as their big-endian byte pairs.
inline p2p_rec makeRec(const std::string& inflag, std::array<uint8_t, 4> ctflag, const udp::endpoint& ep,
                       uint16_t inID, const std::string& group = "grp") {
    p2p_rec r{};
    std::memcpy(r.group, group.data(), std::min<size_t>(group.size(), 31));
    std::memcpy(r.inflag, inflag.data(), std::min<size_t>(inflag.size(), 31));
    std::memcpy(r.ctflag, ctflag.data(), 4);
    const auto bytes = ep.address().to_v4().to_bytes();
    std::memcpy(r.addr, bytes.data(), 4);
    r.port = htons(ep.port());
    r.inID = htons(inID);
    return r;
}

// A heartbeat response is the two bytes 0xF0 0x02 followed by the raw records back to back, with
// no count field, so the reader can only find the number of records from the datagram length.
// `typeOf` reads this message as 0xF002.
inline std::string heartResp(const std::vector<p2p_rec>& records) {
    std::string m = {char(0xF0), char(0x02)};
    for (const auto& r : records) m.append(reinterpret_cast<const char*>(&r), sizeof r);
    return m;
}

// The 22-byte head of the P2P tunnel, as a far member writes and reads it.
struct Head {
    uint8_t length = 22;
    uint8_t version = 1;
    uint32_t sId = 0;
    uint64_t seq = 0;
    uint32_t rId = 0;
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
};

// The layout is length at byte 0, version at 1, sId at 2 to 5, seq at 6 to 13, rId at 14 to 17,
// srcPort at 18 to 19 and dstPort at 20 to 21, which makes 22 bytes. The multi-byte fields are
// copied as they lie in memory, so they are in host byte order, and `parseHead` reads them back
// the same way.
inline std::string headBytes(const Head& h, const std::string& payload = "") {
    std::string m(22, '\0');
    m[0] = char(h.length);
    m[1] = char(h.version);
    std::memcpy(&m[2], &h.sId, 4);
    std::memcpy(&m[6], &h.seq, 8);
    std::memcpy(&m[14], &h.rId, 4);
    std::memcpy(&m[18], &h.srcPort, 2);
    std::memcpy(&m[20], &h.dstPort, 2);
    return m + payload;
}

// Reads `m[0]` to `m[21]` without a size check, so the caller must pass at least 22 bytes.
inline Head parseHead(const std::string& m) {
    Head h;
    h.length = uint8_t(m[0]);
    h.version = uint8_t(m[1]);
    std::memcpy(&h.sId, &m[2], 4);
    std::memcpy(&h.seq, &m[6], 8);
    std::memcpy(&h.rId, &m[14], 4);
    std::memcpy(&h.srcPort, &m[18], 2);
    std::memcpy(&h.dstPort, &m[20], 2);
    return h;
}

// A blocking test socket on a loopback address.
class TestSocket {
public:
    // Binding port 0 lets the system pick a free port, which `endpoint()` then reports.
    // Non-blocking mode makes `receive` return at once with an error when nothing is waiting, so
    // tests can poll without hanging.
    TestSocket(boost::asio::io_context& io, const std::string& address) : m_sock(io) {
        m_sock.open(udp::v4());
        m_sock.bind(udp::endpoint(boost::asio::ip::make_address_v4(address), 0));
        m_sock.non_blocking(true);
    }
    udp::endpoint endpoint() const { return m_sock.local_endpoint(); }
    udp::socket& socket() { return m_sock; }
    void send(const std::string& bytes, const udp::endpoint& to) {
        m_sock.send_to(boost::asio::buffer(bytes), to);
    }
    // One datagram if any is waiting.
    bool receive(std::string& out, udp::endpoint* from = nullptr) {
        char buf[8192];
        udp::endpoint sender;
        boost::system::error_code ec;
        // On would_block, or on any other error, this returns false and leaves `out` and `from`
        // unchanged.
        const size_t n = m_sock.receive_from(boost::asio::buffer(buf), sender, 0, ec);
        if (ec) return false;
        out.assign(buf, n);
        if (from) *from = sender;
        return true;
    }
    // Collects every datagram waiting at this moment and stops at the first empty read.
    std::vector<std::string> drain() {
        std::vector<std::string> all;
        std::string one;
        while (receive(one)) all.push_back(one);
        return all;
    }

private:
    udp::socket m_sock;
};

// Reads the first two bytes big-endian, so {0xF0, 0x02} gives 0xF002. A message shorter than two
// bytes gives 0.
inline uint16_t typeOf(const std::string& m) {
    return m.size() < 2 ? 0 : uint16_t(uint8_t(m[0]) << 8 | uint8_t(m[1]));
}

class P2pTest : public ::testing::Test {
protected:
    // Every P2pTest runs on the manual engine clock, so timers fire only when `advanceMs` or
    // `advanceSeconds` moves the clock.
    P2pTest() { hxproxy::AsioClock::setManual(true); }
    ~P2pTest() override {
        // Clients are closed while the loop and the manual clock still exist. `restart` is needed
        // because an io_context that has run out of work refuses to run again, and `poll` then
        // runs the handlers queued by closing. Only after that does the clock go back to real
        // time.
        for (auto& c : clients) c->close_all();
        clients.clear();
        io.restart();
        io.poll();
        hxproxy::AsioClock::setManual(false);
    }

    struct Received {
        std::vector<std::string> messages;
        std::vector<unsigned short> from;
    };

    // Each client binds its own port 0 on `address` and registers with `serverEp`. Without `into`,
    // received data is accepted and dropped. The client is kept in `clients` so the destructor
    // closes it.
    std::shared_ptr<p2p_cli> makeClient(const std::string& inflag, Received* into = nullptr,
                                        const std::string& address = "127.0.0.1") {
        auto c = std::make_shared<p2p_cli>(udp::endpoint(boost::asio::ip::make_address_v4(address), 0),
                                           serverEp, io, "grp", inflag, "",
                                           [into](char* data, int len, unsigned short inID, void**) {
                                               if (into) {
                                                   // `inID` is recorded exactly as the client hands it
                                                   // over; nothing converts it here.
                                                   into->messages.emplace_back(data, size_t(len));
                                                   into->from.push_back(inID);
                                               }
                                               return 0;
                                           });
        c->data_wait();
        c->data_timer();
        c->turn_on = 1;
        clients.push_back(c);
        return c;
    }

    // Lets the loop handle what real sockets delivered, without moving the clock.
    void settle(int rounds = 3) { hxtest::runIoSettled(io, std::chrono::milliseconds(3 * rounds)); }
    // Runs the loop until `done` holds (real-time bound, generous).
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return hxtest::runIoUntil(io, done, limit, std::chrono::milliseconds(2));
    }

    // Moves the clock, runs every timer that came due, however slow the
    // machine, then lets the loop handle what they sent.
    void advanceMs(int ms) {
        // The conversion treats one second as 1024 clock units. For example, 5 ms is 5120/1000 = 5
        // units after integer division, and 1000 ms is 1024.
        hxproxy::AsioClock::advance(hxproxy::TimeType(int64_t(ms) * 1024 / 1000));
        hxtest::runDueTimers(io);
        settle();
    }
    void advanceSeconds(int s) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(int64_t(s) * 1024));
        hxtest::runDueTimers(io);
        settle();
    }

    // The response the server would send to `c`: its own record, then the others.
    p2p_rec selfRec(const std::shared_ptr<p2p_cli>& c, uint16_t inID) {
        // Rebuilds the record from the client's own request tags and its bound endpoint. `inID` is
        // given in host order, and `makeRec` converts it.
        std::array<uint8_t, 4> tag;
        std::memcpy(tag.data(), c->request().ctflag, 4);
        return makeRec(std::string(c->request().inflag), tag, c->local(), inID);
    }
    // The response goes from the test socket, which sits where the server would be, to the
    // client's local endpoint.
    void respond(const std::shared_ptr<p2p_cli>& c, const std::vector<p2p_rec>& records) {
        server.send(heartResp(records), c->local());
    }

    // `count` messages each way, sent at once; true when both sides got all
    // of them in order.
    bool exchange(const std::shared_ptr<p2p_cli>& a, Received& atA, const std::shared_ptr<p2p_cli>& b,
                  Received& atB, const std::string& label, int count) {
        // Only the message lists are cleared, so `from` keeps growing across exchanges.
        atA.messages.clear();
        atB.messages.clear();
        const uint16_t idA = a->self.inID, idB = b->self.inID;
        // All sends happen before any pumping, so both directions are in flight together. With
        // count 2 and label "x", b should get "x a0" then "x a1", and a should get "x b0" then "x
        // b1".
        for (int i = 0; i < count; ++i) {
            std::string toB = label + " a" + std::to_string(i), toA = label + " b" + std::to_string(i);
            if (a->resp_send(toB.data(), int(toB.size()), idB) != 0) return false;
            if (b->resp_send(toA.data(), int(toA.size()), idA) != 0) return false;
        }
        pump(
            [&] {
                // Each check moves the clock 5 ms, so timer-driven resends and acks can fire while
                // real time runs toward the 20 s bound.
                advanceMs(5);
                return atA.messages.size() >= size_t(count) && atB.messages.size() >= size_t(count);
            },
            std::chrono::seconds(20));
        // Exact counts are required, so a duplicate delivery fails the exchange as surely as a
        // missing one.
        bool whole = atA.messages.size() == size_t(count) && atB.messages.size() == size_t(count);
        for (int i = 0; whole && i < count; ++i)
            whole = atB.messages[size_t(i)] == label + " a" + std::to_string(i) &&
                    atA.messages[size_t(i)] == label + " b" + std::to_string(i);
        return whole;
    }

    // `io` is declared first so that it is built before, and destroyed after, the socket and the
    // clients that use it.
    boost::asio::io_context io;
    P2pLogLines logs;
    // Declared before `serverEp`, whose initializer reads this socket's bound port; the member
    // order matters.
    TestSocket server{io, "127.0.0.1"};
    // Where the clients made from now on register: the test socket unless a
    // test puts a rendezvous server there.
    udp::endpoint serverEp = server.endpoint();
    std::vector<std::shared_ptr<p2p_cli>> clients;
};

// A client on a loop thread of its own inside a namespace, so that the peer
// sockets it opens later are made in that namespace too.
class NsClient {
public:
    NsClient(const NetNamespace& ns, const std::string& inflag, const udp::endpoint& server,
             const std::string& group = "players")
        : m_work(m_io.get_executor()) {
        // The loop thread enters the namespace before running, so every socket made on it later
        // belongs to that namespace. The work guard keeps `run` from returning while the loop is
        // idle.
        m_thread = std::thread([this, &ns] { ns.run([this] { m_io.run(); }); });
        // If `start` throws, the thread must be stopped and joined before rethrowing, because
        // destroying a joinable std::thread terminates the program.
        try {
            start(inflag, server, group);
        } catch (...) {
            m_work.reset();
            m_io.stop();
            m_thread.join();
            throw;
        }
    }
    ~NsClient() {
        // The client is closed and released on its own loop thread, so its sockets and handlers
        // are touched only there. Only then is the loop let go and the thread joined.
        runOnLoop(m_io, [&] {
            client->close_all();
            client.reset();
        });
        m_work.reset();
        m_io.stop();
        m_thread.join();
    }

    // Runs `fn` on the client's loop; the getters below use it to read client state from the loop
    // thread.
    void on(const std::function<void()>& fn) { runOnLoop(m_io, fn); }
    uint16_t inID() {
        uint16_t id = 0;
        // The client keeps its id in network order, and this returns it in host order.
        on([&] { id = ntohs(client->self.inID); });
        return id;
    }
    int hole(uint16_t memberId) {
        int h = -1;
        on([&] {
            // Looks the member up under `p2p_idx` of its network-order id. A member that is not
            // listed gives -1.
            const int idx = p2p_idx(htons(memberId));
            auto it = client->resps.find(idx);
            h = it == client->resps.end() ? -1 : it->second->hole;
        });
        return h;
    }
    // The host-order ids of the members it has listed.
    std::vector<uint16_t> members() {
        std::vector<uint16_t> ids;
        on([&] {
            // Entries with a null peer are skipped.
            for (const auto& [idx, peer] : client->resps)
                if (peer) ids.push_back(ntohs(peer->resp.inID));
        });
        return ids;
    }
    size_t received() {
        // Received messages are written by the callback on the loop thread and read from the test
        // thread, so both sides take the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    std::shared_ptr<p2p_cli> client;

private:
    void start(const std::string& inflag, const udp::endpoint& server, const std::string& group) {
        runOnLoop(m_io, [&] {
            // Binding to any address on port 0 inside the namespace lets the system choose the
            // interface and port there. The callback ignores the sender id and only keeps the
            // payload.
            client = std::make_shared<p2p_cli>(udp::endpoint(boost::asio::ip::address_v4::any(), 0), server,
                                               m_io, group, inflag, "",
                                               [this](char* data, int len, unsigned short, void**) {
                                                   std::lock_guard<std::mutex> lock(m_mutex);
                                                   m_received.emplace_back(data, size_t(len));
                                                   return 0;
                                               });
            client->data_wait();
            client->data_timer();
            client->turn_on = 1;
        });
    }

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_received;
};

}  // namespace hxtest
