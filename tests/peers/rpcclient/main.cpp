// hx-rpc-client: the local program of RPC mode, for tests and benchmarks.
//
//   hx-rpc-client --listen 127.0.0.1:PORT --to ADDRESS:PORT
//                 [--rpc 127.0.0.1:PORT [--bind] [--game-id N] [--is-game 0|1]] [--direct]
//   hx-rpc-client --udp --listen 127.0.0.1:PORT --to ADDRESS:PORT
//                 [--rpc 127.0.0.1:PORT [--headerless] [--game-id N] [--is-game 0|1]] [--direct]
//   hx-rpc-client --ping --to ADDRESS --rpc 127.0.0.1:PORT [--count N] [--size N] [--game-id N]
//
// --udp forwards the datagrams of each local sender of --listen through a
// UDP socket of its own: with the RPC header in front (action 1), or after
// an action-0 header (alone for port 53, else in front of the first
// datagram) bare (--headerless), or straight (--direct). Every reply header
// is checked (length, action 1, --to's address and port) and stripped; a
// wrong one is logged and dropped.
//
// --ping sends ICMP echo requests (kind 1, action 4) one a time and checks
// each reply's header and echo identifier and sequence; it exits 0 when all
// came back.
//
// Every connection accepted on --listen is forwarded to --to: through the
// engine's RPC listener with the 16-byte header in front (default), after a
// bind request on the engine's UDP socket whose answer must be the request
// with action 3 (--bind), or straight to the destination (--direct). Strict:
// a wrong or missing bind answer ends that connection. Logs JSON lines to
// stdout; SIGTERM or SIGINT ends it.
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/rpc/rpcHeader.h"
#include "platform/cli/helpFlag.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Options is filled once in main and read through const references by every Forward and UdpFlow,
// so it must outlive io.run().
struct Options {
    tcp::endpoint listen;
    tcp::endpoint to;
    tcp::endpoint rpc;
    bool bind = false;
    bool direct = false;
    bool udp = false;
    bool headerless = false;
    bool ping = false;
    uint32_t count = 4;
    uint32_t size = 56;
    uint32_t gameId = 0;
    uint8_t isGame = 0;
};

// The mutex serialises writers and std::endl flushes, so each JSON line reaches stdout whole and
// at once.
void log(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << line << std::endl;
}

// Quotes and backslashes get a backslash, and control characters are dropped outright, so a"b
// followed by a newline becomes "a\"b".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out.push_back(c);
    }
    return out + "\"";
}

// The text is split at the last colon, and the port must be all digits up to 65535; an empty port
// parses as 0. Any address family passes here, and callers check for IPv4 where they need it.
bool parseEndpoint(const std::string& text, tcp::endpoint& out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    boost::system::error_code error;
    const auto address = asio::ip::make_address(text.substr(0, colon), error);
    if (error) return false;
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port > 65535) return false;
    out = tcp::endpoint(address, static_cast<uint16_t>(port));
    return true;
}

// Copies one direction; on end of stream the other side's sending half is
// shut down, so each side sees the other's end.
class Pipe : public std::enable_shared_from_this<Pipe> {
public:
    // `owner` lives as long as the pipe.
    Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, std::shared_ptr<uint64_t> count,
         std::shared_ptr<void> owner)
        : m_from(std::move(from)),
          m_to(std::move(to)),
          m_count(std::move(count)),
          m_owner(std::move(owner)) {}
    // Each connection runs two Pipes, one per direction, which share only the sockets.
    void start() { read(); }

private:
    void read() {
        m_from->async_read_some(asio::buffer(m_buffer), [self = shared_from_this()](auto error, size_t n) {
            // Shutting down just the sending half of the other socket passes the end of stream on,
            // while the opposite direction keeps flowing. A real error also closes the source.
            if (error) {
                boost::system::error_code ignored;
                self->m_to->shutdown(tcp::socket::shutdown_send, ignored);
                if (error != asio::error::eof) self->m_from->close(ignored);
                return;
            }
            *self->m_count += n;
            // The next read starts only after this write completes, so m_buffer is never
            // overwritten while it is being sent.
            asio::async_write(*self->m_to, asio::buffer(self->m_buffer.data(), n),
                              [self](auto writeError, size_t) {
                                  // A write error closes both sockets, which also ends the pipe
                                  // running the other way.
                                  if (writeError) {
                                      boost::system::error_code ignored;
                                      self->m_from->close(ignored);
                                      self->m_to->close(ignored);
                                      return;
                                  }
                                  self->read();
                              });
        });
    }

    std::shared_ptr<tcp::socket> m_from, m_to;
    std::shared_ptr<uint64_t> m_count;
    // The owner reference keeps the Forward alive until both pipes finish; its destructor then
    // logs the totals.
    std::shared_ptr<void> m_owner;
    std::array<char, 65536> m_buffer{};
};

// One forwarded connection, from accept to both pipes' end.
class Forward : public std::enable_shared_from_this<Forward> {
public:
    // m_remote is created here but opened only by connect or sendBindRequest.
    Forward(asio::io_context& io, const Options& options, std::shared_ptr<tcp::socket> local, uint64_t id)
        : m_io(io),
          m_options(options),
          m_local(std::move(local)),
          m_remote(std::make_shared<tcp::socket>(io)),
          m_id(id) {}

    // The destructor runs once the last pipe or pending handler drops its reference, so "closed"
    // reports the bytes copied each way. A setup that failed logs 0 for both.
    ~Forward() {
        log("{\"event\":\"closed\",\"id\":" + std::to_string(m_id) + ",\"up\":" + std::to_string(*m_up) +
            ",\"down\":" + std::to_string(*m_down) + "}");
    }

    // Direct mode connects to --to with no header. --bind runs the UDP handshake and then connects
    // to --rpc without a header. The default connects to --rpc and writes the header before any
    // payload.
    void start() {
        if (m_options.direct) {
            connect(m_options.to, false);
        } else if (m_options.bind) {
            sendBindRequest();
        } else {
            connect(m_options.rpc, true);
        }
    }

private:
    std::string header() const {
        hxproxy::RpcHeader h;
        h.action = hxproxy::RpcHeader::kConnect;
        h.port = m_options.to.port();
        // to_v4 needs an IPv4 --to, which main requires before any Forward exists.
        h.address = m_options.to.address().to_v4().to_uint();
        h.gameId = m_options.gameId;
        h.isGame = m_options.isGame;
        std::string bytes(hxproxy::RpcHeader::kSize, '\0');
        h.write(reinterpret_cast<uint8_t*>(bytes.data()));
        return bytes;
    }

    // Closing everything aborts pending operations, whose handlers then drop their references and
    // so let this Forward end.
    void fail(const std::string& what) {
        log("{\"event\":\"error\",\"id\":" + std::to_string(m_id) + ",\"what\":" + quoted(what) + "}");
        boost::system::error_code ignored;
        m_local->close(ignored);
        m_remote->close(ignored);
        if (m_udp) m_udp->close(ignored);
    }

    void sendBindRequest() {
        boost::system::error_code error;
        // The TCP socket is bound to a loopback ephemeral port before connecting, so its source
        // port is known for the request; connect later uses this same socket.
        m_remote->open(tcp::v4(), error);
        if (!error) m_remote->bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), error);
        if (error) return fail("bind source: " + error.message());
        const tcp::endpoint source = m_remote->local_endpoint();
        m_request = header();
        // The request is the connect header with its little-endian action replaced by kBind, then
        // 12 big-endian bytes: source port, destination port, source address, destination address,
        // for 16 + 12 = 28 bytes.
        hxproxy::writeLe32(reinterpret_cast<uint8_t*>(m_request.data()) + hxproxy::RpcHeader::kActionOffset,
                           hxproxy::RpcHeader::kBind);
        auto be16 = [&](uint16_t v) {
            m_request.push_back(static_cast<char>(v >> 8));
            m_request.push_back(static_cast<char>(v));
        };
        auto be32 = [&](uint32_t v) {
            for (int i = 3; i >= 0; --i) m_request.push_back(static_cast<char>(v >> (8 * i)));
        };
        be16(source.port());
        be16(m_options.to.port());
        be32(source.address().to_v4().to_uint());
        be32(m_options.to.address().to_v4().to_uint());
        // A separate loopback UDP socket sends the request and waits for exactly one answer.
        m_udp = std::make_shared<udp::socket>(m_io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        m_udp->send_to(asio::buffer(m_request), udp::endpoint(m_options.rpc.address(), m_options.rpc.port()),
                       0, error);
        if (error) return fail("bind request: " + error.message());
        // If no answer comes within 5 seconds the connection fails, and closing m_udp there also
        // completes the pending receive with an error.
        m_timer = std::make_shared<asio::steady_timer>(m_io, std::chrono::seconds(5));
        m_timer->async_wait([self = shared_from_this()](auto timerError) {
            if (!timerError) self->fail("no bind answer");
        });
        m_udp->async_receive_from(asio::buffer(m_answer), m_answerFrom,
                                  [self = shared_from_this()](auto receiveError, size_t n) {
                                      self->onBindAnswer(receiveError, n);
                                  });
    }

    void onBindAnswer(const boost::system::error_code& error, size_t n) {
        // Cancelling gives the timer handler an error, so a timely answer does not also trigger
        // the timeout failure.
        m_timer->cancel();
        if (error) return fail("bind answer: " + error.message());
        // The answer must be the request byte for byte, with only the action changed to
        // kBindAnswer. A 29-byte datagram, or one with a different source port, counts as wrong.
        std::string expected = m_request;
        hxproxy::writeLe32(reinterpret_cast<uint8_t*>(expected.data()) + hxproxy::RpcHeader::kActionOffset,
                           hxproxy::RpcHeader::kBindAnswer);
        const bool ok = n == expected.size() && std::memcmp(m_answer.data(), expected.data(), n) == 0;
        log("{\"event\":\"bind_answer\",\"id\":" + std::to_string(m_id) +
            ",\"ok\":" + (ok ? "true" : "false") + "}");
        if (!ok) return fail("wrong bind answer");
        boost::system::error_code ignored;
        m_udp->close(ignored);
        // This TCP connection carries no header, because the destination already went out in the
        // bind request.
        connect(m_options.rpc, false);
    }

    void connect(const tcp::endpoint& target, bool withHeader) {
        // self is captured so the Forward outlives the pending connect. no_delay stops small
        // forwarded writes from being held back.
        m_remote->async_connect(target, [self = shared_from_this(), withHeader](auto error) {
            if (error) return self->fail("connect: " + error.message());
            boost::system::error_code ignored;
            self->m_remote->set_option(tcp::no_delay(true), ignored);
            if (!withHeader) return self->splice();
            // The header string is shared with the write handler so its bytes stay alive until the
            // write completes.
            auto bytes = std::make_shared<std::string>(self->header());
            asio::async_write(*self->m_remote, asio::buffer(*bytes), [self, bytes](auto writeError, size_t) {
                if (writeError) return self->fail("header: " + writeError.message());
                self->splice();
            });
        });
    }

    void splice() {
        log("{\"event\":\"forwarding\",\"id\":" + std::to_string(m_id) + "}");
        // Each Pipe holds this Forward as its owner; the local-to-remote pipe counts into m_up,
        // the other into m_down.
        std::make_shared<Pipe>(m_local, m_remote, m_up, shared_from_this())->start();
        std::make_shared<Pipe>(m_remote, m_local, m_down, shared_from_this())->start();
    }

    asio::io_context& m_io;
    // This references main's Options, which stay valid until io.run() returns.
    const Options& m_options;
    std::shared_ptr<tcp::socket> m_local, m_remote;
    std::shared_ptr<udp::socket> m_udp;
    std::shared_ptr<asio::steady_timer> m_timer;
    std::string m_request;
    std::array<char, 512> m_answer{};
    udp::endpoint m_answerFrom;
    std::shared_ptr<uint64_t> m_up = std::make_shared<uint64_t>(0);
    std::shared_ptr<uint64_t> m_down = std::make_shared<uint64_t>(0);
    uint64_t m_id;
};

// kind defaults to 0, and only ping passes another kind.
std::string rpcHeader(const Options& options, uint32_t action, uint8_t kind = 0) {
    hxproxy::RpcHeader h;
    h.kind = kind;
    h.action = action;
    h.port = options.to.port();
    h.address = options.to.address().to_v4().to_uint();
    h.gameId = options.gameId;
    h.isGame = options.isGame;
    std::string bytes(hxproxy::RpcHeader::kSize, '\0');
    h.write(reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}

// A reply header as the engine must write it: action 1, --to's address
// (and port unless `anyPort`).
bool replyHeaderOk(const Options& options, const uint8_t* data, size_t length, bool anyPort) {
    // parse handles length and format; the address must equal --to's, compared as a 32-bit IPv4
    // value.
    hxproxy::RpcHeader h;
    if (!hxproxy::RpcHeader::parse(data, length, h)) return false;
    return h.action == hxproxy::RpcHeader::kReply && h.address == options.to.address().to_v4().to_uint() &&
           (anyPort || h.port == options.to.port());
}

// One local sender of --udp and its upstream socket.
class UdpFlow : public std::enable_shared_from_this<UdpFlow> {
public:
    // There is one UdpFlow per local sender endpoint. Replies go back to m_peer through the shared
    // listener, so the sender sees them come from --listen.
    UdpFlow(asio::io_context& io, const Options& options, std::shared_ptr<udp::socket> listener,
            udp::endpoint peer)
        : m_options(options),
          m_listener(std::move(listener)),
          m_peer(std::move(peer)),
          // Direct datagrams leave for another host: no loopback source.
          m_upstream(io, udp::endpoint(options.direct ? asio::ip::address_v4::any()
                                                      : asio::ip::make_address_v4("127.0.0.1"),
                                       0)),
          m_target(options.direct ? udp::endpoint(options.to.address(), options.to.port())
                                  : udp::endpoint(options.rpc.address(), options.rpc.port())) {}

    void start() { read(); }

    // In header mode every datagram carries a kReply header. Headerless mode sends the kConnect
    // header once, with the first datagram: as a separate datagram before it when the destination
    // port is 53, otherwise prefixed to it (16 + 100 bytes for a 100-byte datagram). Later
    // datagrams go bare.
    void forward(const char* data, size_t length) {
        std::string datagram;
        if (m_options.direct) {
            datagram.assign(data, length);
        } else if (!m_options.headerless) {
            datagram = rpcHeader(m_options, hxproxy::RpcHeader::kReply) + std::string(data, length);
        } else if (!m_announced) {
            m_announced = true;
            const std::string announce = rpcHeader(m_options, hxproxy::RpcHeader::kConnect);
            if (m_options.to.port() == 53) {
                send(announce);
                datagram.assign(data, length);
            } else {
                datagram = announce + std::string(data, length);
            }
        } else {
            datagram.assign(data, length);
        }
        send(datagram);
    }

private:
    // Sends are synchronous; a failure is logged and that datagram lost, and the flow keeps
    // running.
    void send(const std::string& datagram) {
        boost::system::error_code error;
        m_upstream.send_to(asio::buffer(datagram), m_target, 0, error);
        if (error) log("{\"event\":\"error\",\"what\":" + quoted("send: " + error.message()) + "}");
    }

    // The receive re-arms after every completion except an aborted one, so an error skips only
    // that datagram.
    void read() {
        m_upstream.async_receive_from(asio::buffer(m_buffer), m_from,
                                      [self = shared_from_this()](auto error, size_t n) {
                                          if (error == asio::error::operation_aborted) return;
                                          if (!error) self->reply(n);
                                          self->read();
                                      });
    }

    void reply(size_t n) {
        const auto* data = reinterpret_cast<const uint8_t*>(m_buffer.data());
        size_t offset = 0;
        // Only header mode checks and strips the 16-byte header, and it demands --to's exact port.
        // Headerless and direct replies pass through whole.
        if (!m_options.direct && !m_options.headerless) {
            if (!replyHeaderOk(m_options, data, n, false)) {
                log("{\"event\":\"bad_reply_header\",\"length\":" + std::to_string(n) + "}");
                return;
            }
            offset = hxproxy::RpcHeader::kSize;
        }
        boost::system::error_code error;
        m_listener->send_to(asio::buffer(data + offset, n - offset), m_peer, 0, error);
    }

    const Options& m_options;
    std::shared_ptr<udp::socket> m_listener;
    udp::endpoint m_peer;
    udp::socket m_upstream;
    udp::endpoint m_target;
    udp::endpoint m_from;
    bool m_announced = false;
    std::array<char, 65536> m_buffer{};
};

// runUdp returns 1 only if the listener cannot be opened or bound; otherwise it runs until a
// signal.
int runUdp(asio::io_context& io, const Options& options) {
    auto listener = std::make_shared<udp::socket>(io);
    try {
        listener->open(udp::v4());
        listener->bind(udp::endpoint(options.listen.address(), options.listen.port()));
    } catch (const std::exception& error) {
        log(std::string("{\"event\":\"error\",\"what\":") + quoted(error.what()) + "}");
        return 1;
    }
    log("{\"event\":\"listen\",\"port\":" + std::to_string(listener->local_endpoint().port()) +
        ",\"mode\":\"" +
        (options.direct       ? "direct"
         : options.headerless ? "headerless"
                              : "header") +
        "\"}");
    // Flows are keyed by sender endpoint and never removed, so every new source endpoint adds a
    // flow and an upstream socket for the life of the process.
    std::map<udp::endpoint, std::shared_ptr<UdpFlow>> flows;
    auto buffer = std::make_shared<std::array<char, 65536>>();
    auto from = std::make_shared<udp::endpoint>();
    // receive captures itself by reference. That holds because runUdp stays inside io.run() while
    // any of its handlers can run; buffer and from are shared so each pending receive keeps them.
    std::function<void()> receive = [&, buffer, from] {
        listener->async_receive_from(asio::buffer(*buffer), *from, [&, buffer, from](auto error, size_t n) {
            if (error == asio::error::operation_aborted) return;
            if (!error) {
                auto& flow = flows[*from];
                if (!flow) {
                    flow = std::make_shared<UdpFlow>(io, options, listener, *from);
                    flow->start();
                }
                flow->forward(buffer->data(), n);
            }
            receive();
        });
    };
    receive();
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](auto, int) { io.stop(); });
    io.run();
    return 0;
}

// This is the Internet checksum: big-endian 16-bit words are summed, an odd last byte becomes a
// word's high byte, carries are folded back in, and the result is inverted. The bytes 08 00 00 00
// sum to 0x0800 and give 0xF7FF.
uint16_t icmpChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (length & 1) sum += data[length - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

int runPing(asio::io_context& io, const Options& options) {
    udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const udp::endpoint target(options.rpc.address(), options.rpc.port());
    // The identifier is the low 16 bits of the process id, so pings from different processes can
    // be told apart.
    const uint16_t id = static_cast<uint16_t>(::getpid());
    uint32_t received = 0;
    for (uint32_t seq = 1; seq <= options.count; ++seq) {
        // The string starts all zero, so the checksum field is zero while the checksum over header
        // and payload is computed.
        std::string echo(8 + options.size, '\0');
        auto* message = reinterpret_cast<uint8_t*>(echo.data());
        message[0] = 8;
        message[4] = static_cast<uint8_t>(id >> 8);
        message[5] = static_cast<uint8_t>(id);
        // Only the low 16 bits of seq go out, and the reply check casts seq the same way, so seq
        // 65537 is sent and matched as 1.
        message[6] = static_cast<uint8_t>(seq >> 8);
        message[7] = static_cast<uint8_t>(seq);
        // Payload byte i holds i modulo 256.
        for (uint32_t i = 0; i < options.size; ++i) message[8 + i] = static_cast<uint8_t>(i);
        const uint16_t sum = icmpChecksum(message, echo.size());
        message[2] = static_cast<uint8_t>(sum >> 8);
        message[3] = static_cast<uint8_t>(sum);
        const std::string datagram =
            rpcHeader(options, hxproxy::RpcHeader::kIcmp, hxproxy::RpcHeader::kKindIcmp) + echo;
        const auto sent = std::chrono::steady_clock::now();
        socket.send_to(asio::buffer(datagram), target);
        bool ok = false;
        std::array<uint8_t, 65536> buffer{};
        // The loop waits up to 2 seconds for this sequence's reply, polling in 100 ms slices so
        // the deadline is rechecked even when nothing arrives.
        while (!ok && std::chrono::steady_clock::now() - sent < std::chrono::seconds(2)) {
            pollfd fd{socket.native_handle(), POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            udp::endpoint from;
            boost::system::error_code error;
            const size_t n = socket.receive_from(asio::buffer(buffer), from, 0, error);
            if (error) continue;
            // The tun gateway's echo is answered by the relay's loopback,
            // which the reply header names.
            Options named = options;
            if (options.to.address() == asio::ip::make_address("10.10.10.1"))
                named.to.address(asio::ip::make_address("127.0.0.1"));
            // The reply header may name any port, but at least the 8-byte ICMP header must follow
            // it before id and sequence are read.
            if (!replyHeaderOk(named, buffer.data(), n, true) || n < hxproxy::RpcHeader::kSize + 8) {
                log("{\"event\":\"bad_reply_header\",\"length\":" + std::to_string(n) + "}");
                continue;
            }
            const uint8_t* reply = buffer.data() + hxproxy::RpcHeader::kSize;
            const uint16_t replyId = static_cast<uint16_t>((reply[4] << 8) | reply[5]);
            const uint16_t replySeq = static_cast<uint16_t>((reply[6] << 8) | reply[7]);
            // Type 0 is an echo reply. A reply with another id or sequence, such as a late one for
            // an earlier request, is skipped and the wait goes on.
            if (reply[0] != 0 || replyId != id || replySeq != static_cast<uint16_t>(seq)) continue;
            ok = true;
            const auto rtt =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent);
            log("{\"event\":\"echo_reply\",\"seq\":" + std::to_string(seq) +
                ",\"rtt_ms\":" + std::to_string(rtt.count()) + "}");
        }
        if (ok)
            ++received;
        else
            log("{\"event\":\"timeout\",\"seq\":" + std::to_string(seq) + "}");
    }
    log("{\"event\":\"ping_done\",\"sent\":" + std::to_string(options.count) +
        ",\"received\":" + std::to_string(received) + "}");
    // The exit status is 0 only when every request got its reply, else 1.
    return received == options.count ? 0 : 1;
}

// Every completion re-arms the accept, and closing the acceptor at shutdown aborts it and ends the
// chain. Connection ids start at 1.
void accept(asio::io_context& io, tcp::acceptor& acceptor, const Options& options, uint64_t& next) {
    auto socket = std::make_shared<tcp::socket>(io);
    acceptor.async_accept(*socket, [&io, &acceptor, &options, &next, socket](auto error) {
        if (error == asio::error::operation_aborted) return;
        if (!error) {
            boost::system::error_code ignored;
            socket->set_option(tcp::no_delay(true), ignored);
            const uint64_t id = ++next;
            log("{\"event\":\"accept\",\"id\":" + std::to_string(id) + "}");
            std::make_shared<Forward>(io, options, socket, id)->start();
        }
        accept(io, acceptor, options, next);
    });
}

const char* const kUsage =
    "usage: hx-rpc-client --listen ADDR:PORT --to ADDR:PORT [--rpc ADDR:PORT [--bind] "
    "[--game-id N] [--is-game 0|1]] [--direct]\n"
    "       hx-rpc-client --udp --listen ADDR:PORT --to ADDR:PORT [--rpc ADDR:PORT [--headerless]] "
    "[--direct]\n"
    "       hx-rpc-client --ping --to ADDR --rpc ADDR:PORT [--count N] [--size N]\n";

// Status 2 marks a usage error, distinct from the 1 used for runtime failures.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (hxplatform::cli::asksForHelp(argc, argv)) return hxplatform::cli::printUsage(kUsage);
    Options options;
    bool haveListen = false, haveTo = false, haveRpc = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag at the end gets an empty value: parseEndpoint then fails, and strtoul gives 0 for
        // the numeric flags.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--listen") {
            haveListen = parseEndpoint(value(), options.listen);
        } else if (arg == "--to") {
            // --to must be IPv4 because the RPC header holds a 32-bit address.
            haveTo = parseEndpoint(value(), options.to) && options.to.address().is_v4();
        } else if (arg == "--rpc") {
            haveRpc = parseEndpoint(value(), options.rpc);
        } else if (arg == "--bind") {
            options.bind = true;
        } else if (arg == "--direct") {
            options.direct = true;
        } else if (arg == "--udp") {
            options.udp = true;
        } else if (arg == "--headerless") {
            options.headerless = true;
        } else if (arg == "--ping") {
            options.ping = true;
        } else if (arg == "--count") {
            options.count = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
        } else if (arg == "--size") {
            // The echo payload is capped at 1400 bytes, so --size 2000 sends 1400.
            options.size =
                std::min<uint32_t>(static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10)), 1400);
        } else if (arg == "--game-id") {
            options.gameId = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
        } else if (arg == "--is-game") {
            // Any nonzero value becomes 1.
            options.isGame = static_cast<uint8_t>(std::strtoul(value().c_str(), nullptr, 10) != 0);
        } else {
            return usage();
        }
    }
    if (options.ping) {
        // --to takes an address alone here.
        if (!haveTo && argc > 0) {
            for (int i = 1; i + 1 < argc; ++i)
                if (std::string(argv[i]) == "--to")
                    haveTo = parseEndpoint(std::string(argv[i + 1]) + ":0", options.to);
        }
        if (!haveTo || !haveRpc || !options.to.address().is_v4()) return usage();
        asio::io_context io;
        return runPing(io, options);
    }
    // Outside ping, --listen and --to are always required, and --rpc too unless --direct is given.
    if (!haveListen || !haveTo || (!options.direct && !haveRpc)) return usage();

    asio::io_context io;
    if (options.udp) return runUdp(io, options);
    tcp::acceptor acceptor(io);
    try {
        acceptor.open(options.listen.protocol());
        // reuse_address lets a restarted client bind a port still held in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(options.listen);
        acceptor.listen();
    } catch (const std::exception& error) {
        log(std::string("{\"event\":\"error\",\"what\":") + quoted(error.what()) + "}");
        return 1;
    }
    log("{\"event\":\"listen\",\"port\":" + std::to_string(acceptor.local_endpoint().port()) +
        ",\"mode\":\"" +
        (options.direct ? "direct"
         : options.bind ? "bind"
                        : "header") +
        "\"}");
    uint64_t next = 0;
    accept(io, acceptor, options, next);
    asio::signal_set signals(io, SIGTERM, SIGINT);
    // Closing the acceptor aborts the pending accept so its chain ends, and io.stop() then returns
    // from run().
    signals.async_wait([&](auto, int) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        io.stop();
    });
    io.run();
    return 0;
}
