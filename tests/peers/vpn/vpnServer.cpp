/*
 * Runs a test VPN server on one io_context: a UDP socket for clients, plus an optional TUN device
 * and an optional Unix datagram command socket. Each UDP datagram is sorted by its first byte.
 * Control packages carry JSON and a check word keyed with 0; data packages carry IP packets and a
 * check word keyed with the session key. A successful login stores a Session under the sender's
 * endpoint. Data from a session is written to TUN, and TUN reads are routed back by destination
 * vip. Commands switch m_silent, m_status65536 and refusals, or drop sessions, and every step is
 * written to m_log as an event.
 */
#include "tests/peers/vpn/vpnServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "engine/vpn/vpnAuthCipher.h"
#include "engine/vpn/vpnCheckWord.h"

namespace hxvpn {

namespace asio = boost::asio;
using nlohmann::json;
namespace wire = hxproxy::vpnwire;

namespace {

// Truncated to 32 bits and written at bytes 4..7 of every outgoing package; it is steady-clock
// time, not wall time.
uint32_t steadySeconds() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Throws on any text inet_pton rejects, so a bad flag fails at startup; the result is in network
// byte order.
in_addr parseAddress(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw std::runtime_error("not an IPv4 address: " + text);
    return a;
}

// bytes must point at four address bytes in network order; INET_ADDRSTRLEN is room for the longest
// dotted form plus its terminator.
std::string addressText(const uint8_t* bytes) {
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, bytes, out, sizeof out);
    return out;
}

// "vgw" and "vmask": the four address bytes read little-endian.
uint32_t littleEndianForm(const std::string& text) {
    const in_addr a = parseAddress(text);
    return wire::loadLe32(reinterpret_cast<const uint8_t*>(&a.s_addr));
}

std::string vipText(uint32_t vip) {
    const uint32_t n = htonl(vip);
    return addressText(reinterpret_cast<const uint8_t*>(&n));
}

// Wants exactly 32 characters, read two at a time into key[0..15]; on failure key may be partly
// written, which does not matter because fromArgs then throws.
bool parseHexKey(const std::string& text, hxproxy::ControlKey& key) {
    if (text.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return false;
        key[i] = uint8_t(value);
    }
    return true;
}

// Returns the header length in bytes, or 0 when the buffer is shorter than 20, is not version 4,
// or has an IHL below 5 words or past the buffer; first byte 0x45 gives 20 and 0x4F gives 60.
size_t ipv4HeaderLength(const uint8_t* ip, size_t length) {
    if (length < 20 || (ip[0] >> 4) != 4) return 0;
    const size_t ihl = (ip[0] & 0x0f) * 4u;
    return ihl >= 20 && ihl <= length ? ihl : 0;
}

}  // namespace

// Flags are read in pairs, so a trailing flag with no value throws. For repeated flags the last
// one wins, and a repeated --user name replaces that user's password. stoul and stoi throw on
// non-numeric text.
VpnServerConfig VpnServerConfig::fromArgs(int argc, char** argv) {
    VpnServerConfig c;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) throw std::runtime_error("flag without a value: " + flag);
        const std::string value = argv[++i];
        if (flag == "--listen") {
            c.listen = value;
        } else if (flag == "--event-log") {
            c.eventLog = value;
        } else if (flag == "--command-socket") {
            c.commandSocket = value;
        } else if (flag == "--tun") {
            c.tunName = value;
        } else if (flag == "--user") {
            const auto colon = value.find(':');
            if (colon == std::string::npos) throw std::runtime_error("--user wants NAME:PASSWORD");
            c.users[value.substr(0, colon)] = value.substr(colon + 1);
        } else if (flag == "--vip") {
            c.vip = ntohl(parseAddress(value).s_addr);
        } else if (flag == "--vgw") {
            // Only checked here; the text is kept and converted at every login by
            // littleEndianForm.
            parseAddress(value);
            c.vgw = value;
        } else if (flag == "--vmask") {
            parseAddress(value);
            c.vmask = value;
        } else if (flag == "--key") {
            c.key = static_cast<uint32_t>(std::stoul(value));
        } else if (flag == "--threshold") {
            c.threshold = static_cast<uint32_t>(std::stoul(value));
        } else if (flag == "--keepalive") {
            c.keepAliveSeconds = std::stoi(value);
        } else if (flag == "--control-key") {
            if (!parseHexKey(value, c.keys.controlKey))
                throw std::runtime_error("--control-key wants 32 hex digits");
        } else if (flag == "--auth-iv-constant") {
            // Read as hex; stoul with base 16 also accepts an optional 0x prefix.
            c.keys.authIvConstant = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
        } else {
            throw std::runtime_error("unknown flag " + flag);
        }
    }
    return c;
}

// m_log is built from m_config.eventLog, so m_config must be declared before m_log for the moved
// config to be ready; both SIGTERM and SIGINT lead to stop.
VpnServer::VpnServer(VpnServerConfig config)
    : m_config(std::move(config)),
      m_log(m_config.eventLog),
      m_socket(m_io),
      m_signals(m_io, SIGTERM, SIGINT),
      m_keepAliveTimer(m_io),
      m_nextVip(m_config.vip) {}

// The listen text is split at its last colon and must hold a dotted IPv4 address. With port 0 the
// kernel picks the port, and the "ready" event reports the bound one. Everything is opened and
// every receive queued before "ready" is logged, so readers can send at once; m_io.run blocks
// until stop.
void VpnServer::run() {
    const auto colon = m_config.listen.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("--listen wants ADDRESS:PORT");
    const udp::endpoint local(asio::ip::make_address_v4(m_config.listen.substr(0, colon)),
                              static_cast<uint16_t>(std::stoul(m_config.listen.substr(colon + 1))));
    m_socket.open(udp::v4());
    m_socket.bind(local);
    if (!m_config.tunName.empty()) openTun();
    if (!m_config.commandSocket.empty()) openCommandSocket();
    m_signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
    receive();
    armKeepAlive();
    m_log.write("ready",
                {{"listeners", json::array({{{"kind", "udp"}, {"port", m_socket.local_endpoint().port()}}})},
                 {"pid", ::getpid()},
                 {"tun", m_config.tunName}});
    m_io.run();
    m_log.write("stopped");
}

// Close errors go into ec and are ignored. Pending handlers then see operation_aborted or a closed
// object and stop re-arming. Unlinking the path lets a later run bind it again.
void VpnServer::stop() {
    boost::system::error_code ec;
    m_socket.close(ec);
    if (m_tun) m_tun->close(ec);
    if (m_commands) {
        m_commands->close(ec);
        ::unlink(m_config.commandSocket.c_str());
    }
    m_keepAliveTimer.cancel();
    m_io.stop();
}

// IFF_NO_PI makes each read and write a bare IP packet with no packet-info prefix, which readTun
// and deliver rely on. ifr{} zero-fills the name, so the strncpy at IFNAMSIZ - 1 always leaves it
// terminated. On success the fd is owned by m_tun.
void VpnServer::openTun() {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, m_config.tunName.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        ::close(fd);
        throw std::runtime_error("TUNSETIFF failed for " + m_config.tunName);
    }
    m_tun.emplace(m_io, fd);
    readTun();
}

// A stale socket file would make bind fail, hence the unlink. umask 0177 during bind leaves the
// file at mode 0600, and the old mask is restored whatever bind returned.
void VpnServer::openCommandSocket() {
    using asio::local::datagram_protocol;
    ::unlink(m_config.commandSocket.c_str());
    m_commands.emplace(m_io);
    m_commands->open();
    const mode_t previous = ::umask(0177);
    boost::system::error_code ec;
    m_commands->bind(datagram_protocol::endpoint(m_config.commandSocket), ec);
    ::umask(previous);
    if (ec) throw boost::system::system_error(ec, "command socket " + m_config.commandSocket);
    receiveCommand();
}

// Each datagram is one JSON command. A reply is sent only when the sender bound a path, since an
// unnamed sender has an empty path. Receiving is re-armed after every completion except an abort.
void VpnServer::receiveCommand() {
    m_commands->async_receive_from(
        asio::buffer(m_commandBuffer), m_commandSender,
        [this](const boost::system::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || !m_commands || !m_commands->is_open()) return;
            if (!ec) {
                const auto command =
                    json::parse(m_commandBuffer.begin(), m_commandBuffer.begin() + long(n), nullptr, false);
                const json result = command.is_object() ? applyCommand(command)
                                                        : json{{"ok", false}, {"error", "not a JSON object"}};
                m_log.write("command",
                            {{"command", command.is_object() ? command : json(nullptr)}, {"result", result}});
                if (!m_commandSender.path().empty()) {
                    const std::string text = result.dump();
                    boost::system::error_code ignored;
                    // A blocking send whose errors are ignored, so a client that went away cannot
                    // end the loop.
                    m_commands->send_to(asio::buffer(text), m_commandSender, 0, ignored);
                }
            }
            receiveCommand();
        });
}

// "on" defaults to true, so {"command":"silent"} turns silence on and
// {"command":"silent","on":false} turns it off.
json VpnServer::applyCommand(const json& command) {
    const std::string name = command.value("command", "");
    const bool on = command.value("on", true);
    if (name == "silent") {
        m_silent = on;
        return {{"ok", true}};
    }
    if (name == "status-65536") {
        m_status65536 = on;
        return {{"ok", true}};
    }
    if (name == "refuse") {
        const uint32_t code = command.value("status", uint32_t(0));
        // A status of 0 or "on": false clears the refusal.
        // {"command":"refuse","status":5,"error_code":7} makes later valid logins get status 5
        // with error_code 7. error_code is stored even when clearing.
        m_refuseCode = on && code ? std::optional<uint32_t>(code) : std::nullopt;
        m_refuseErrorCode = command.value("error_code", uint32_t(0));
        return {{"ok", true}};
    }
    if (name == "keepalive") {
        sendKeepAlives();
        return {{"ok", true}, {"sessions", m_sessions.size()}};
    }
    // An empty user matches every session. Each match gets the push and is erased; erase returns
    // the next iterator, so the loop keeps walking.
    if (name == "force-offline") {
        const std::string user = command.value("user", "");
        // Without a code in the command the push has none either.
        json push = {{"push-type", wire::kPushForceOffline}};
        if (command.contains("error_code")) push["error_code"] = command.value("error_code", uint32_t(0));
        size_t count = 0;
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (!user.empty() && it->second.user != user) {
                ++it;
                continue;
            }
            sendControl(it->second.endpoint, wire::kPushMessage, push);
            it = m_sessions.erase(it);
            ++count;
        }
        return {{"ok", true}, {"sessions", count}};
    }
    if (name == "sessions") {
        json list = json::array();
        for (const auto& [endpoint, s] : m_sessions)
            list.push_back({{"user", s.user}, {"vip", vipText(s.vip)}, {"port", endpoint.port()}});
        return {{"ok", true}, {"sessions", list}};
    }
    return {{"ok", false}, {"error", "unknown command"}};
}

void VpnServer::armKeepAlive() {
    // Zero or negative disables the timer; otherwise each firing re-arms it, and the cancel in
    // stop ends the chain through ec.
    if (m_config.keepAliveSeconds <= 0) return;
    m_keepAliveTimer.expires_after(std::chrono::seconds(m_config.keepAliveSeconds));
    m_keepAliveTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        sendKeepAlives();
        armKeepAlive();
    });
}

void VpnServer::sendKeepAlives() {
    // Silence blocks outgoing keepalives as well as incoming datagrams. The push carries the vip
    // as a host-order number, while the log shows it dotted.
    if (m_silent) return;
    for (const auto& [endpoint, s] : m_sessions) {
        sendControl(endpoint, wire::kPushMessage, {{"push-type", wire::kPushKeepAlive}, {"vip", s.vip}});
        m_log.write("keepalive-sent", {{"user", s.user}, {"vip", vipText(s.vip)}});
    }
}

// Sessions are keyed by UDP endpoint, so one user on two ports holds two sessions; the pointer
// lasts only until m_sessions changes.
VpnServer::Session* VpnServer::sessionFor(const udp::endpoint& endpoint) {
    auto it = m_sessions.find(endpoint);
    return it == m_sessions.end() ? nullptr : &it->second;
}

// m_buffer and m_sender are shared by every datagram. The next receive is queued only after
// handleDatagram returns, so handlers can read m_sender throughout.
void VpnServer::receive() {
    m_socket.async_receive_from(asio::buffer(m_buffer), m_sender,
                                [this](const boost::system::error_code& ec, size_t n) {
                                    if (ec == asio::error::operation_aborted || !m_socket.is_open()) return;
                                    if (!ec) handleDatagram(m_buffer.data(), n);
                                    receive();
                                });
}

// Reports m_sender, so it only makes sense inside a datagram handler; body-level errors pass size
// 0.
void VpnServer::malformed(const std::string& reason, size_t size) {
    m_log.write("malformed",
                {{"reason", reason},
                 {"bytes", size},
                 {"from", m_sender.address().to_string() + ":" + std::to_string(m_sender.port())}});
}

// Silence drops every datagram before any length check. Data packages need a session for the
// sender's endpoint.
void VpnServer::handleDatagram(const uint8_t* data, size_t size) {
    if (m_silent) {
        m_log.write("ignored", {{"bytes", size}});
        return;
    }
    if (size < 8) return malformed("short datagram", size);
    if (data[0] == wire::kControlPackage) return handleControl(data, size);
    if (data[0] != wire::kDataPackage) return malformed("package type", size);
    Session* session = sessionFor(m_sender);
    if (!session) return malformed("data before login", size);
    handleData(*session, data, size);
}

// Checks run in order: header size, declared length at bytes 2..3 against the real size, check
// word keyed with 0, JSON object body, then the control type at byte 8. A failure is logged and
// dropped with no reply.
void VpnServer::handleControl(const uint8_t* data, size_t size) {
    if (size < wire::kControlHeaderSize) return malformed("short control header", size);
    if (wire::loadLe16(data + 2) != size) return malformed("package length", size);
    if (!hxproxy::vpnCheckWordValid(m_config.keys.controlKey, 0, data, size, wire::kControlCheckOffset))
        return malformed("check word", size);
    const auto body = json::parse(data + wire::kControlHeaderSize, data + size, nullptr, false);
    if (!body.is_object()) return malformed("control body is not a JSON object", size);
    switch (data[8]) {
        case wire::kLoginRequest:
            return handleLogin(body);
        case wire::kPushMessage:
            return handlePush(body, data[8]);
        case wire::kLogoutRequest:
            return handleLogout(body);
        default:
            return malformed("control type " + std::to_string(data[8]), size);
    }
}

// auth is decrypted with time as input. The first failing check sets the result: unreadable login
// 2/1002, bad user or password 1/1001, client-mode other than "TUN" 2/1003, then a refusal from a
// command. Any rejection answers with status and error_code and stores no session.
void VpnServer::handleLogin(const json& body) {
    const auto auth = body.find("auth");
    const auto time = body.find("time");
    if (auth == body.end() || !auth->is_string() || time == body.end() || !time->is_number_unsigned())
        return malformed("login without auth and time", 0);
    const hxproxy::VpnAuthCipher cipher(m_config.keys.controlKey, m_config.keys.authIvConstant);
    const auto text = cipher.decrypt(auth->get<std::string>(), time->get<uint32_t>());
    // Ordered: the members' order is part of what tests look at.
    const auto login = text ? nlohmann::ordered_json::parse(*text, nullptr, false) : nlohmann::ordered_json();
    const std::string endpoint = m_sender.address().to_string() + ":" + std::to_string(m_sender.port());

    json event = {{"from", endpoint}};
    uint32_t status = 0;
    uint32_t errorCode = 0;
    std::string user;
    if (!login.is_object() || !login.contains("user-name") || !login["user-name"].is_string() ||
        !login.contains("password") || !login["password"].is_string()) {
        status = 2;
        errorCode = 1002;
        event["reason"] = "unreadable login";
    } else {
        user = login["user-name"].get<std::string>();
        event["user"] = user;
        // What the client said, minus the password, for tests to look at.
        json fields = json::array();
        for (const auto& [name, value] : login.items()) {
            if (name == "password") continue;
            fields.push_back(name);
            // Each member except password is listed, and each except user-name (already under
            // "user") is copied; dump and parse turns the ordered value into a json one.
            if (name != "user-name") event[name] = json::parse(value.dump());
        }
        event["members"] = fields;
        const auto known = m_config.users.find(user);
        if (known == m_config.users.end() || known->second != login["password"].get<std::string>()) {
            status = 1;
            errorCode = 1001;
            event["reason"] = "bad user or password";
        } else if (login.value("client-mode", "") != "TUN") {
            status = 2;
            errorCode = 1003;
            event["reason"] = "client-mode";
        } else if (m_refuseCode) {
            status = *m_refuseCode;
            errorCode = m_refuseErrorCode;
            event["reason"] = "refused by command";
        }
    }
    if (status != 0) {
        event["accepted"] = false;
        event["status"] = status;
        m_log.write("login", event);
        sendControl(m_sender, wire::kAuthResult, {{"status", status}, {"error_code", errorCode}});
        return;
    }

    Session session;
    session.user = user;
    session.endpoint = m_sender;
    // A repeat login from the same endpoint keeps its vip. Otherwise m_nextVip advances, even in
    // status-65536 mode where no session is kept.
    if (auto old = sessionFor(m_sender)) {
        session.vip = old->vip;
    } else {
        session.vip = m_nextVip++;
    }
    // A fixed --key makes session keys predictable for tests; without it each login draws a new
    // random key.
    session.key = m_config.key ? *m_config.key : std::random_device{}();
    const json result = {{"status", m_status65536 ? 65536 : 0},
                         {"error_code", 0},
                         {"key", session.key},
                         {"vip", session.vip},
                         {"vgw", littleEndianForm(m_config.vgw)},
                         {"vmask", littleEndianForm(m_config.vmask)},
                         {"auth-token", "token-" + user}};
    event["accepted"] = !m_status65536;
    event["status"] = result["status"];
    event["vip"] = vipText(session.vip);
    event["key"] = session.key;
    m_log.write("login", event);
    // In status-65536 mode the reply still carries key and vip but nothing is stored, so later
    // data is "data before login". A repeat login replaces the session, dropping its held pieces.
    if (!m_status65536) m_sessions[m_sender] = std::move(session);
    sendControl(m_sender, wire::kAuthResult, result);
}

// The logged vip is whatever the client sent, not the session's. Keepalives are answered with a
// reply carrying the session vip, SetMtu gets status 0, and the other known types are only logged.
void VpnServer::handlePush(const json& body, uint8_t) {
    Session* session = sessionFor(m_sender);
    if (!session) return malformed("push before login", 0);
    const auto type = body.find("push-type");
    if (type == body.end() || !type->is_number_integer()) return malformed("push without push-type", 0);
    const json vip = body.value("vip", json());
    switch (type->get<int>()) {
        case wire::kPushKeepAlive:
            m_log.write("keepalive", {{"user", session->user}, {"vip", vip}});
            sendControl(m_sender, wire::kPushMessage,
                        {{"push-type", wire::kPushKeepAliveReply}, {"vip", session->vip}});
            return;
        case wire::kPushKeepAliveReply:
            m_log.write("keepalive-reply", {{"user", session->user}, {"vip", vip}});
            return;
        case wire::kPushSetMtu:
            m_log.write("set-mtu", {{"user", session->user}, {"mtu", body.value("mtu", json())}});
            sendControl(m_sender, wire::kPushMessage, {{"push-type", wire::kPushSetMtu}, {"status", 0}});
            return;
        case wire::kPushUserReport:
            m_log.write("user-report",
                        {{"user", session->user}, {"username", body.value("username", json())}});
            return;
        default:
            return malformed("push-type " + std::to_string(type->get<int>()), 0);
    }
}

void VpnServer::handleLogout(const json& body) {
    Session* session = sessionFor(m_sender);
    // An unknown endpoint or a wrong push-type gets status 1 and leaves sessions alone; a proper
    // logout erases the session before the status 0 ack.
    if (!session || body.value("push-type", -1) != wire::kPushLogout) {
        m_log.write("logout", {{"known", false}});
        sendControl(m_sender, wire::kLogoutAck, {{"status", 1}});
        return;
    }
    m_log.write("logout", {{"known", true}, {"user", session->user}, {"vip", body.value("vip", json())}});
    m_sessions.erase(m_sender);
    sendControl(m_sender, wire::kLogoutAck, {{"status", 0}});
}

// The check word is keyed with the session key. If bit 0 of the fragment byte is clear, the
// package holds a whole packet. If it is set, the package is one of two pieces sharing the 64-bit
// group at offset 16, and the first to arrive waits in slot group % 64. Groups 3 and 67 share slot
// 3, so the newer piece evicts the older one with a "piece-dropped" event.
void VpnServer::handleData(Session& session, const uint8_t* data, size_t size) {
    if (size < wire::kDataHeaderSize) return malformed("short data header", size);
    if (wire::loadLe16(data + 2) != size) return malformed("package length", size);
    if (!hxproxy::vpnCheckWordValid(m_config.keys.controlKey, session.key, data, size,
                                    wire::kDataCheckOffset))
        return malformed("check word", size);
    const uint8_t fragment = data[8];
    if (!(fragment & 1))
        return deliver(session, data + wire::kDataHeaderSize, size - wire::kDataHeaderSize, 1);
    // Both pieces must start with an IPv4 header: the first piece holds the packet's start, and
    // the second holds a copy of the header.
    if (!ipv4HeaderLength(data + wire::kDataHeaderSize, size - wire::kDataHeaderSize))
        return malformed("piece without an IPv4 header", size);

    const uint64_t group = wire::loadLe64(data + 16);
    auto& slot = session.slots[group % 64];
    if (slot.empty() || wire::loadLe64(slot.data() + 16) != group) {
        if (!slot.empty()) m_log.write("piece-dropped", {{"group", wire::loadLe64(slot.data() + 16)}});
        slot.assign(data, data + size);
        return;
    }
    std::vector<uint8_t> held = std::move(slot);
    slot.clear();
    const uint8_t* first = nullptr;
    const uint8_t* second = nullptr;
    size_t firstSize = 0, secondSize = 0;
    // Pieces may arrive in either order. The second piece's byte is units << 1 | 1, and the first
    // piece's whole package must be units * kFragmentUnit bytes long.
    if (fragment == 1 && held[8] > 1 && (held[8] >> 1) * wire::kFragmentUnit == size) {
        first = data, firstSize = size, second = held.data(), secondSize = held.size();
    } else if (held[8] == 1 && fragment > 1 && (fragment >> 1) * wire::kFragmentUnit == held.size()) {
        first = held.data(), firstSize = held.size(), second = data, secondSize = size;
    } else {
        return malformed("pieces do not fit together", size);
    }
    // The header copy at the start of the second piece is skipped, so the packet is the first
    // piece's payload followed by the rest of the second.
    const size_t copied =
        ipv4HeaderLength(second + wire::kDataHeaderSize, secondSize - wire::kDataHeaderSize);
    std::vector<uint8_t> packet(first + wire::kDataHeaderSize, first + firstSize);
    packet.insert(packet.end(), second + wire::kDataHeaderSize + copied, second + secondSize);
    deliver(session, packet.data(), packet.size(), 2);
}

// For 20 bytes or more, src and dst come from IPv4 bytes 12..15 and 16..19. The big-endian total
// length at bytes 2..3 is logged only when it differs from size. Each packet is one TUN write, and
// a short write is logged with errno.
void VpnServer::deliver(Session& session, const uint8_t* packet, size_t size, size_t pieces) {
    json event = {{"user", session.user}, {"bytes", size}, {"pieces", pieces}};
    if (size >= 20) {
        event["src"] = addressText(packet + 12);
        event["dst"] = addressText(packet + 16);
        const size_t total = size_t(packet[2]) << 8 | packet[3];
        if (total != size) event["total-length"] = total;
    }
    m_log.write("packet-in", event);
    if (m_tun) {
        const ssize_t n = ::write(m_tun->native_handle(), packet, size);
        if (n != ssize_t(size)) m_log.write("tun-write-failed", {{"bytes", size}, {"errno", errno}});
    }
}

void VpnServer::readTun() {
    // Only IPv4 packets of at least 20 bytes are routed, by destination bytes 16..19 against the
    // host-order session vips. The first match wins, and no match drops the packet. Reading goes
    // on after success or try_again; other errors end the loop.
    m_tun->async_read_some(asio::buffer(m_tunBuffer), [this](const boost::system::error_code& ec, size_t n) {
        if (ec == asio::error::operation_aborted || !m_tun || !m_tun->is_open()) return;
        if (!ec && n >= 20 && (m_tunBuffer[0] >> 4) == 4) {
            uint32_t destination;
            std::memcpy(&destination, m_tunBuffer.data() + 16, 4);
            destination = ntohl(destination);
            for (auto& [endpoint, s] : m_sessions) {
                if (s.vip == destination) {
                    sendPacket(s, m_tunBuffer.data(), n);
                    break;
                }
            }
        }
        if (!ec || ec == asio::error::try_again) readTun();
    });
}

void VpnServer::sendPacket(Session& session, const uint8_t* packet, size_t size) {
    // The group number rises for every packet sent, whole ones included.
    const uint32_t group = session.group++;
    // Layout: type at byte 0, 1 at byte 1, total length at 2..3, time at 4..7, fragment byte at 8,
    // group at 16..23. The check word is written last because it covers the length and payload.
    auto send = [&](const uint8_t* ipHeaderCopy, size_t copyLength, const uint8_t* part, size_t partLength,
                    uint8_t fragmentByte) {
        std::vector<uint8_t> package(wire::kDataHeaderSize, 0);
        package[0] = wire::kDataPackage;
        package[1] = 1;
        wire::storeLe32(&package[4], steadySeconds());
        package[8] = fragmentByte;
        wire::storeLe64(&package[16], group);
        package.insert(package.end(), ipHeaderCopy, ipHeaderCopy + copyLength);
        package.insert(package.end(), part, part + partLength);
        wire::storeLe16(&package[2], static_cast<uint16_t>(package.size()));
        hxproxy::writeVpnCheckWord(m_config.keys.controlKey, session.key, package.data(), package.size(),
                                   wire::kDataCheckOffset);
        boost::system::error_code ec;
        m_socket.send_to(asio::buffer(package), session.endpoint, 0, ec);
    };
    if (size <= m_config.threshold) {
        send(nullptr, 0, packet, size, 0);
        m_log.write("packet-out", {{"user", session.user}, {"bytes", size}, {"pieces", 1}});
        return;
    }
    // For size 3U, with U as kFragmentUnit and H as the header size, units is 3U/(2U)+1 = 2. The
    // first package is then exactly 2U bytes with a payload of 2U-H, and the second carries U+H
    // bytes after the header copy.
    const size_t units = size / (2 * wire::kFragmentUnit) + 1;
    const size_t piece = units * wire::kFragmentUnit - wire::kDataHeaderSize;
    const size_t ihl = ipv4HeaderLength(packet, size);
    // Packets over kMaxSplitPacket, without a valid IPv4 header, or whose remainder still exceeds
    // threshold are logged as too big and dropped.
    if (size > wire::kMaxSplitPacket || !ihl || size - piece > m_config.threshold) {
        m_log.write("packet-too-big", {{"user", session.user}, {"bytes", size}});
        return;
    }
    send(nullptr, 0, packet, piece, 1);
    // The fragment byte stores units above the set low bit, which handleData checks against the
    // first package's size.
    send(packet, ihl, packet + piece, size - piece, static_cast<uint8_t>(units << 1 | 1));
    m_log.write("packet-out", {{"user", session.user}, {"bytes", size}, {"pieces", 2}});
}

// Same layout as data packages but with no group; the check word is keyed with 0 at the control
// offset, and the length must fit 16 bits.
void VpnServer::sendControl(const udp::endpoint& to, uint8_t controlType, const json& body) {
    const std::string text = body.dump();
    std::vector<uint8_t> package(wire::kControlHeaderSize, 0);
    package[0] = wire::kControlPackage;
    package[1] = 1;
    wire::storeLe32(&package[4], steadySeconds());
    package[8] = controlType;
    package.insert(package.end(), text.begin(), text.end());
    wire::storeLe16(&package[2], static_cast<uint16_t>(package.size()));
    hxproxy::writeVpnCheckWord(m_config.keys.controlKey, 0, package.data(), package.size(),
                               wire::kControlCheckOffset);
    boost::system::error_code ec;
    m_socket.send_to(asio::buffer(package), to, 0, ec);
}

}  // namespace hxvpn
