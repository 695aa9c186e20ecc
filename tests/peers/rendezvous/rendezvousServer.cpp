/*
 * Runs a UDP rendezvous service on one socket: a heartbeat registers a member under a group and a
 * free id and is answered with that group's member records, and a data message from a registered
 * member is forwarded unchanged to another member of the same group. All state lives in m_groups,
 * keyed by group name and then id, and every handler runs on the one io_context. A 500 ms sweep
 * forgets members that have gone silent. An optional Unix datagram socket takes JSON commands that
 * hide or forget members, pause relaying or read the counters. run() blocks until a signal stops
 * the loop.
 */
#include "tests/peers/rendezvous/rendezvousServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "engine/common/controlKey.h"

namespace hxrendezvous {

namespace asio = boost::asio;
using json = nlohmann::json;
using udp = asio::ip::udp;

namespace {

// Heartbeat body after the 2-byte type: a version byte, a 32-byte group, a 32-byte inflag, 4
// announced bytes, 4 ctflag bytes, then nonce, seconds and check of 4 bytes each, so 1 + 32 + 32 +
// 4 + 4 + 12 = 85.
constexpr size_t kReqSize = 85;
// Layout of one member record in an answer: group 32, inflag 32, announced 4, ctflag 4, IPv4
// address 4, then port and inID as big-endian 16-bit values, so 76 + 2 + 2 = 80.
constexpr size_t kRecSize = 80;
// Data datagrams shorter than 2 + 6 = 8 bytes are refused; the source and destination ids sit at
// offsets 2 and 4.
constexpr size_t kMesgSize = 6;
constexpr size_t kMaxDatagram = 6000;
// Ids run from 0x1001 to 0x1008, so a group holds at most eight members.
constexpr uint16_t kFirstId = 0x1001;
constexpr uint16_t kLastId = 0x1008;

// The byte readers build values byte by byte from the receive buffer; the cast to uint8_t keeps
// char sign extension out of the shifts.
uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
}
uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return uint32_t(u[3]) << 24 | uint32_t(u[2]) << 16 | uint32_t(u[1]) << 8 | u[0];
}
uint16_t be16(const char* p) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return uint16_t(u[0] << 8 | u[1]);
}
void put16(std::string& out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

// A text field of 32 bytes holding at most 31 bytes and zeros after them.
std::optional<std::string> textField(const char* p) {
    // strnlen stops at 32, so a field with no zero byte yields 32 and is refused, as is an empty
    // one. For example, "ab" followed by 30 zeros gives "ab", but "ab", a zero, then "c" fails the
    // padding check.
    const size_t len = strnlen(p, 32);
    if (len == 0 || len > 31) return std::nullopt;
    for (size_t i = len; i < 32; ++i)
        if (p[i] != 0) return std::nullopt;
    return std::string(p, len);
}

// "0x%X" of the largest id, "0xFFFF", is 6 characters plus the terminator, which fits the 8-byte
// array.
std::string hexId(uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", id);
    return text;
}

}  // namespace

// Every flag consumes the next argument, so a trailing flag or a bare word throws. stoul and stoi
// also throw on non-numeric values, and main reports any of these and exits 1. --check-constant is
// read as hex, so "1F" gives 0x1F.
RendezvousConfig RendezvousConfig::fromArgs(int argc, char** argv) {
    RendezvousConfig config;
    config.checkConstant = hxproxy::kDefaultP2pCheckConstant;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument: " + arg);
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--listen")
            config.listen = value;
        else if (arg == "--event-log")
            config.eventLog = value;
        else if (arg == "--command-socket")
            config.commandSocket = value;
        else if (arg == "--check-constant")
            config.checkConstant = uint32_t(std::stoul(value, nullptr, 16));
        else if (arg == "--forget-seconds")
            config.forgetSeconds = std::stoi(value);
        else
            throw std::invalid_argument("unknown flag: " + arg);
    }
    return config;
}

RendezvousServer::RendezvousServer(RendezvousConfig config)
    : m_config(std::move(config)),
      m_socket(m_io),
      m_signals(m_io, SIGTERM, SIGINT),
      m_sweep(m_io),
      m_log(m_config.eventLog) {
    // The last colon splits address from port, so "::1:7000" parses as ::1, port 7000. Port 0
    // binds an ephemeral port, which the ready event reports.
    const auto colon = m_config.listen.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("--listen wants ADDRESS:PORT");
    const udp::endpoint local(asio::ip::make_address(m_config.listen.substr(0, colon)),
                              uint16_t(std::stoi(m_config.listen.substr(colon + 1))));
    m_socket.open(local.protocol());
    // Relayed bursts of many members meet here; the kernel caps what it grants.
    boost::system::error_code ignored;
    // Errors from the buffer-size requests are ignored, and the socket runs with whatever sizes
    // the kernel grants.
    m_socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    m_socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    m_socket.bind(local);
}

void RendezvousServer::run() {
    // The receive loop, the sweep timer and the command socket are armed before io.run(), which
    // keeps the loop from returning at once.
    receive();
    sweep();
    if (!m_config.commandSocket.empty()) openCommandSocket();
    // On SIGTERM or SIGINT, closing the socket, timer and command socket makes their pending
    // handlers see aborted operations and stop re-arming. The command socket's path is removed,
    // and io.stop() ends run().
    m_signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        boost::system::error_code ignored;
        m_socket.close(ignored);
        m_sweep.cancel();
        if (m_commands) {
            m_commands->close(ignored);
            ::unlink(m_config.commandSocket.c_str());
        }
        m_io.stop();
    });
    m_log.write("ready",
                {{"listeners", json::array({{{"kind", "udp"}, {"port", m_socket.local_endpoint().port()}}})},
                 {"pid", ::getpid()}});
    m_io.run();
    m_log.write("stopped", counters());
}

void RendezvousServer::receive() {
    m_socket.async_receive_from(asio::buffer(m_buffer), m_sender,
                                [this](const boost::system::error_code& ec, size_t n) {
                                    // A closed socket or an aborted read ends the loop. Any other
                                    // error skips that datagram but re-arms the receive.
                                    if (ec == asio::error::operation_aborted || !m_socket.is_open()) return;
                                    if (!ec) handle(n);
                                    receive();
                                });
}

void RendezvousServer::malformed(const std::string& why, size_t n) {
    ++m_malformed;
    m_log.write("malformed",
                {{"why", why},
                 {"size", n},
                 {"from", m_sender.address().to_string() + ":" + std::to_string(m_sender.port())}});
}

void RendezvousServer::handle(size_t n) {
    // m_buffer holds 8192 bytes, but anything above 6000 bytes is refused as a size error before
    // its type is read.
    if (n < 2 || n > kMaxDatagram) return malformed("size", n);
    const uint16_t type = be16(m_buffer.data());
    switch (type) {
        case 0xF001:
            // A heartbeat must be exactly 87 bytes: the 2-byte type plus the 85-byte body.
            if (n != 2 + kReqSize) return malformed("heartbeat length", n);
            return heartbeat(m_buffer.data() + 2);
        case 0xF005:
        case 0xF006:
            if (n < 2 + kMesgSize) return malformed("data length", n);
            return relayData(n, type);
        default:
            return malformed("type " + hexId(type), n);
    }
}

void RendezvousServer::heartbeat(const char* body) {
    // Checks run in this order: version, text fields, check value, clock skew, address family. The
    // first failure is logged and nothing is registered.
    if (body[0] != 1) return malformed("heartbeat version", 2 + kReqSize);
    const auto group = textField(body + 1);
    const auto inflag = textField(body + 33);
    if (!group || !inflag) return malformed("heartbeat text", 2 + kReqSize);
    const uint32_t nonce = be32(body + 73);
    const uint32_t seconds = le32(body + 77);
    const uint32_t check = be32(body + 81);
    // The check must equal checkConstant XOR nonce XOR seconds. With a constant of 0x0000FFFF,
    // nonce 0x000000F0 and seconds 0x0000000F, it must be 0x0000FF00. Seconds are little-endian,
    // while nonce and check are big-endian.
    if ((m_config.checkConstant ^ nonce ^ seconds) != check)
        return malformed("heartbeat check", 2 + kReqSize);
    // With the default clockSkewSeconds of 300, a timestamp more than five minutes off the local
    // clock, either way, is refused.
    const int64_t skew = int64_t(seconds) - int64_t(std::time(nullptr));
    if (skew > m_config.clockSkewSeconds || skew < -m_config.clockSkewSeconds)
        return malformed("heartbeat time", 2 + kReqSize);
    // Records carry a 4-byte address, so only IPv4 senders can register.
    if (!m_sender.address().is_v4()) return malformed("heartbeat family", 2 + kReqSize);

    // operator[] creates the group entry even when this heartbeat then finds the group full.
    auto& members = m_groups[*group];
    Member* member = nullptr;
    // A member is known by its inflag within the group, not by its endpoint, so a member whose
    // address or port changes keeps its id and is logged as moved.
    for (auto& [id, m] : members)
        if (m.inflag == *inflag) member = &m;
    if (!member) {
        // Takes the lowest free id; with 0x1001 and 0x1003 taken, the new member gets 0x1002. When
        // all eight are taken, the heartbeat gets no answer.
        uint16_t id = kFirstId;
        while (id <= kLastId && members.count(id)) ++id;
        if (id > kLastId) {
            m_log.write("group full", {{"group", *group}, {"inflag", *inflag}});
            return;
        }
        member = &members[id];
        member->group = *group;
        member->inflag = *inflag;
        member->inID = id;
        m_log.write("member",
                    {{"group", *group},
                     {"inflag", *inflag},
                     {"inID", hexId(id)},
                     {"endpoint", m_sender.address().to_string() + ":" + std::to_string(m_sender.port())}});
    } else if (member->endpoint != m_sender) {
        m_log.write("moved",
                    {{"inflag", *inflag},
                     {"endpoint", m_sender.address().to_string() + ":" + std::to_string(m_sender.port())}});
    }
    // These fields are refreshed on every heartbeat, so the sweep's timeout restarts and relayed
    // data goes to the latest endpoint.
    std::memcpy(member->ctflag.data(), body + 69, 4);
    std::memcpy(member->announced.data(), body + 65, 4);
    member->endpoint = m_sender;
    member->seen = std::chrono::steady_clock::now();
    ++m_heartbeats;

    auto record = [](std::string& out, const Member& m) {
        // The record is zero-initialised, so group and inflag (at most 31 bytes each) are followed
        // by the zeros textField demands on input.
        char rec[kRecSize] = {};
        std::memcpy(rec, m.group.data(), m.group.size());
        std::memcpy(rec + 32, m.inflag.data(), m.inflag.size());
        std::memcpy(rec + 64, m.announced.data(), 4);
        std::memcpy(rec + 68, m.ctflag.data(), 4);
        const auto address = m.endpoint.address().to_v4().to_bytes();
        std::memcpy(rec + 72, address.data(), 4);
        // Only 76 bytes are appended here; port and inID are then written big-endian to complete
        // the 80 bytes.
        out.append(rec, 76);
        put16(out, m.endpoint.port());
        put16(out, m.inID);
    };
    // The answer is type 0xF002, the sender's own record, then every other member with listed set,
    // in id order. Three listed members give 2 + 3 * 80 = 242 bytes.
    std::string answer;
    put16(answer, 0xF002);
    record(answer, *member);
    for (const auto& [id, m] : members)
        if (&m != member && m.listed) record(answer, m);
    boost::system::error_code ignored;
    m_socket.send_to(asio::buffer(answer), m_sender, 0, ignored);
}

// This is a linear search over all groups, returning the first match in group-name and then id
// order.
RendezvousServer::Member* RendezvousServer::memberByEndpoint(const udp::endpoint& ep) {
    for (auto& [group, members] : m_groups)
        for (auto& [id, m] : members)
            if (m.endpoint == ep) return &m;
    return nullptr;
}

void RendezvousServer::relayData(size_t n, uint16_t type) {
    const uint16_t src = be16(m_buffer.data() + 2);
    const uint16_t dst = be16(m_buffer.data() + 4);
    Member* sender = memberByEndpoint(m_sender);
    // Only a member may speak, and only as itself.
    if (!sender || sender->inID != src) return malformed("data source " + hexId(src), n);
    // The destination is looked up only in the sender's own group, so ids in other groups cannot
    // be reached.
    auto& members = m_groups[sender->group];
    auto to = members.find(dst);
    if (to == members.end()) {
        ++m_refused;
        m_log.write("no destination", {{"src", hexId(src)}, {"dst", hexId(dst)}});
        return;
    }
    // With relaying switched off by command, valid messages are counted as refused and dropped
    // without a log line.
    if (!m_relaying) {
        ++m_refused;
        return;
    }
    ++m_relayed;
    // Only the first message of each (source, destination) pair is logged, while m_relayed counts
    // every one.
    if (m_relayedPairs.insert({src, dst}).second)
        m_log.write("relay", {{"src", hexId(src)}, {"dst", hexId(dst)}, {"type", hexId(type)}});
    boost::system::error_code ignored;
    m_socket.send_to(asio::buffer(m_buffer.data(), n), to->second.endpoint, 0, ignored);
}

int RendezvousServer::forget(const std::function<bool(const Member&)>& which) {
    int forgotten = 0;
    for (auto& [group, members] : m_groups) {
        // erase returns the next iterator, which is why the loop advances only when nothing was
        // erased.
        for (auto it = members.begin(); it != members.end();) {
            if (which(it->second)) {
                m_log.write("forget", {{"inflag", it->second.inflag}, {"inID", hexId(it->first)}});
                it = members.erase(it);
                ++forgotten;
            } else {
                ++it;
            }
        }
    }
    return forgotten;
}

void RendezvousServer::sweep() {
    const auto now = std::chrono::steady_clock::now();
    // A member is forgotten once more than forgetSeconds (default 10) pass without a heartbeat.
    // The check runs every 500 ms, so removal can lag by up to half a second.
    forget([&](const Member& m) { return now - m.seen > std::chrono::seconds(m_config.forgetSeconds); });
    m_sweep.expires_after(std::chrono::milliseconds(500));
    m_sweep.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) sweep();
    });
}

json RendezvousServer::counters() const {
    return {{"relayed", m_relayed},
            {"refused", m_refused},
            {"heartbeats", m_heartbeats},
            {"malformed", m_malformed}};
}

void RendezvousServer::openCommandSocket() {
    using asio::local::datagram_protocol;
    ::unlink(m_config.commandSocket.c_str());
    m_commands.emplace(m_io);
    m_commands->open();
    // umask 0177 makes bind create the socket file with mode 0600. The previous mask is restored
    // before any bind error is thrown.
    const mode_t previous = ::umask(0177);
    boost::system::error_code ec;
    m_commands->bind(datagram_protocol::endpoint(m_config.commandSocket), ec);
    ::umask(previous);
    if (ec) throw boost::system::system_error(ec, "command socket " + m_config.commandSocket);
    receiveCommand();
}

void RendezvousServer::receiveCommand() {
    m_commands->async_receive_from(
        asio::buffer(m_commandBuffer), m_commandSender,
        [this](const boost::system::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || !m_commands || !m_commands->is_open()) return;
            if (!ec) {
                const auto command =
                    json::parse(m_commandBuffer.begin(), m_commandBuffer.begin() + long(n), nullptr, false);
                json result = command.is_object() ? applyCommand(command)
                                                  : json{{"ok", false}, {"error", "not a JSON object"}};
                m_log.write("command",
                            {{"command", command.is_object() ? command : json(nullptr)}, {"result", result}});
                // An unbound client socket has an empty path and cannot be answered, so its result
                // is only logged.
                if (!m_commandSender.path().empty()) {
                    const std::string text = result.dump();
                    boost::system::error_code ignored;
                    m_commands->send_to(asio::buffer(text), m_commandSender, 0, ignored);
                }
            }
            receiveCommand();
        });
}

json RendezvousServer::applyCommand(const json& command) {
    const std::string name = command.value("command", "");
    // "on" defaults to true, so a command that omits it enables or resumes.
    const bool on = command.value("on", true);
    if (name == "list") {
        // {"command":"list","inflag":"...","on":false}: stop (or resume) listing a member.
        const std::string inflag = command.value("inflag", "");
        int found = 0;
        for (auto& [group, members] : m_groups)
            for (auto& [id, m] : members)
                if (m.inflag == inflag) {
                    // listed only decides whether other members see this record; the member still
                    // gets its own record first.
                    m.listed = on;
                    ++found;
                }
        return {{"ok", found > 0}};
    }
    if (name == "forget") {
        // {"command":"forget","inflag":"..."}: forget a member now, as its silence would.
        const std::string inflag = command.value("inflag", "");
        // This succeeds only if some member had that inflag. A forgotten member that heartbeats
        // again takes the lowest free id, which may differ from its old one.
        return {{"ok", forget([&](const Member& m) { return m.inflag == inflag; }) > 0}};
    }
    if (name == "relay") {
        m_relaying = on;
        return {{"ok", true}};
    }
    if (name == "counters") {
        json result = counters();
        result["ok"] = true;
        return result;
    }
    return {{"ok", false}, {"error", "unknown command"}};
}

}  // namespace hxrendezvous
