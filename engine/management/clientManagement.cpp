/*
 * Builds the engine's session-table answer and runs the tool side of the management channel. On
 * the engine side, addSessionInfo turns each SessionInfo into a protobuf row with its text forced
 * to valid UTF-8. sessionTableDatagrams packs those rows into size-limited SessionInfos datagrams
 * and ends them with a one-byte marker. On the tool side, each command serializes a ControlInfo,
 * and sendDatagram sends it from an autobound socket connected to the engine's path.
 * showSessionInfo keeps that socket for printSessionInfos, which reads table datagrams until the
 * marker or the receive timeout. parseSessionJson separately fills a SessionJson from JSON text.
 */
#include "engine/management/clientManagement.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"
#include "engine/management/formatters.h"
#include "engine/management/sessionInfo.h"
#include "proto/proxyProto.pb.h"

namespace hxproxy {

namespace {

// Bytes of a protobuf varint holding value, seven bits per byte: 127 needs 1, 300 needs 2, 16384
// needs 3.
size_t varintSize(size_t value) {
    size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// Length of the well-formed UTF-8 sequence at `p`, 0 when there is none.
size_t utf8SequenceLength(const unsigned char* p, size_t left) {
    // Precondition: left is at least 1; the lead byte is read before any length check.
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    // 0xC0 and 0xC1 fall through to the rejection below, because they could only start overlong
    // two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed second-byte ranges follow the UTF-8 standard. After 0xE0 the range is
        // A0..BF, which rules out overlong forms. After 0xED it is 80..9F, which rules out
        // surrogates. After 0xF0 it is 90..BF, and after 0xF4 it is 80..8F, which keeps code
        // points at or below U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid: a lone 0xC3 as the last byte
    // gives 0.
    if (left < length) return 0;
    if (p[1] < low || p[1] > high) return 0;
    // Bytes after the second must all be plain continuation bytes, 0x80..0xBF.
    for (size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return length;
}

// A string field that is not UTF-8 makes the reader drop the whole
// datagram, and with it every row that shares it; such bytes (domain names
// from the wire can hold anything) are sent as '?'.
std::string utf8Text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        const size_t length = utf8SequenceLength(p, left);
        // Only the offending byte is replaced and scanning resumes at the next one. "a\xC3("
        // becomes "a?(", and "\xC3\xA9" is kept whole as two bytes.
        if (length == 0) {
            out.push_back('?');
            ++p;
            --left;
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
            left -= length;
        }
    }
    return out;
}

}  // namespace

clientManagement& clientManagement::getInstance() {
    // A function-local static, created on first call; C++11 makes that initialization thread-safe.
    static clientManagement um;
    return um;
}

std::string clientManagement::protocolName(uint8_t protocol) {
    // IP protocol numbers: 1, 6 and 17 get names, and any other number is shown in decimal, e.g.
    // 47 gives "47".
    switch (protocol) {
        case 1:
            return "ICMP";
        case 6:
            return "TCP";
        case 17:
            return "UDP";
        default:
            return std::to_string(protocol);
    }
}

void clientManagement::addSessionInfo(proxyProto::SessionInfos& table,
                                      const std::shared_ptr<SessionInfo>& record) const {
    // Each call appends one row; addresses are "host:port" with the host made valid UTF-8 and the
    // port in decimal.
    proxyProto::SessionInfo* entry = table.add_sessions();
    entry->set_proto(protocolName(record->getProtocol()));
    entry->set_dstaddress(utf8Text(record->getRemoteAddress()) + ":" +
                          std::to_string(record->getRemotePort()));
    entry->set_srcaddress(utf8Text(record->getLocalAddress()) + ":" + std::to_string(record->getLocalPort()));
    entry->set_area(utf8Text(record->getArea()));
    entry->set_dnsinfo(utf8Text(record->getDns()));
    entry->set_connecttime(record->getStartTime());
    // Every row reports the same fixed kMtu, not a per-session value.
    entry->set_mtu(kMtu);
}

std::vector<std::string> clientManagement::sessionTableDatagrams(const SessionList& sessions,
                                                                 size_t maxDatagram) const {
    std::vector<std::string> datagrams;
    // No datagrams at all, not even the end marker, so the requester gets no answer.
    if (sessions.empty()) {
        HXLOG_INFO("no session info");
        return datagrams;
    }
    // One datagram cannot carry a large table, so the rows are cut into
    // tables that each fit; the reader prints datagrams until the marker.
    proxyProto::SessionInfos table;
    size_t tableSize = 0;
    auto flush = [&] {
        if (table.sessions_size() == 0) return;
        datagrams.push_back(table.SerializeAsString());
        table.Clear();
        tableSize = 0;
    };
    for (const auto& record : sessions) {
        if (!record) continue;
        // Each row is first built alone so its encoded size is known before choosing the datagram
        // it joins.
        proxyProto::SessionInfos single;
        addSessionInfo(single, record);
        const size_t entrySize = single.sessions(0).ByteSizeLong();
        // A row costs one tag byte, its length varint and its body. A 200-byte row therefore costs
        // 1 + 2 + 200 = 203 bytes.
        const size_t cost = 1 + varintSize(entrySize) + entrySize;
        // Rows are flushed before they would overflow. With maxDatagram 500 and rows of 203 bytes,
        // two fit (406) and a third (609) starts a new datagram. The tableSize > 0 test lets a
        // single row larger than the limit go out alone rather than loop.
        if (tableSize > 0 && tableSize + cost > maxDatagram) flush();
        // Swap moves the row into the table without copying its strings.
        table.add_sessions()->Swap(single.mutable_sessions(0));
        tableSize += cost;
    }
    flush();
    // After the last table comes one datagram of the single byte 0xFF, which printSessionInfos
    // stops on.
    datagrams.emplace_back(1, static_cast<char>(kEndMarker));
    return datagrams;
}

int clientManagement::sendManageCommand(const void* bytes, size_t length, const std::string& socketPath,
                                        FILE* out) {
    bool sent = false;
    // The send result is dropped; the caller only gets the socket, or -1, and must close it.
    return sendDatagram(bytes, length, socketPath, out, sent);
}

int clientManagement::sendDatagram(const void* bytes, size_t length, const std::string& socketPath, FILE* out,
                                   bool& sent) {
    // Returns -1 only when no socket exists. Once one does, every path returns it even on failure,
    // and sent alone tells whether the datagram went out.
    sent = false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(out, "create local socket failed!.\n");
        return -1;
    }
    // The send and receive timeouts bound both the send and the wait for a table answer to
    // kTimeoutSeconds each.
    timeval timeout{kTimeoutSeconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        fprintf(out, "%s.\n", strerror(errno));
        ::close(fd);
        return -1;
    }
    // A datagram socket needs an address of its own for the answer: an
    // abstract one chosen by the kernel, so nothing is left on disk.
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    // Binding with only the family's length asks Linux to autobind a unique abstract address.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(sa_family_t)) != 0) {
        fprintf(out, "%s.\n", strerror(errno));
        ::close(fd);
        return -1;
    }
    sockaddr_un engine{};
    engine.sun_family = AF_UNIX;
    // An empty path or one without room for its terminating NUL cannot be addressed.
    if (socketPath.empty() || socketPath.size() >= sizeof(engine.sun_path)) {
        fprintf(out, "send manage command failed! %s.\n", strerror(ENAMETOOLONG));
        return fd;
    }
    std::memcpy(engine.sun_path, socketPath.data(), socketPath.size());
    // Connected, the socket takes datagrams from the engine's socket only.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&engine), sizeof(engine)) != 0) {
        fprintf(out, "send manage command failed! %s.\n", strerror(errno));
        return fd;
    }
    // A datagram the engine could not read whole is refused before sending.
    if (length > kMaxCommandDatagram) {
        fprintf(out, "send manage command failed! %s.\n", strerror(EMSGSIZE));
        return fd;
    }
    // An empty datagram is a command too (a level change with every field
    // at its default), so only a short or failed send is a failure.
    const ssize_t written = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (written < 0 || static_cast<size_t>(written) != length) {
        // A short send is reported as EMSGSIZE, since errno is not set for it.
        fprintf(out, "send manage command failed! %s.\n", strerror(written < 0 ? errno : EMSGSIZE));
    } else {
        sent = true;
    }
    return fd;
}

bool clientManagement::sendCommand(const std::string& bytes, const std::string& socketPath, FILE* out) {
    bool sent = false;
    int fd = sendDatagram(bytes.data(), bytes.size(), socketPath, out, sent);
    // The socket is closed whether or not the send worked; sent carries the outcome.
    if (fd >= 0) ::close(fd);
    return sent;
}

bool clientManagement::showSessionInfo(const std::string& socketPath, FILE* out) {
    proxyProto::ControlInfo info;
    info.set_control_type(proxyProto::SHOW_SESSION_INFO);
    const std::string bytes = info.SerializeAsString();
    bool sent = false;
    // The table is read even if the request failed to send; the read then ends on the receive
    // timeout.
    int fd = sendDatagram(bytes.data(), bytes.size(), socketPath, out, sent);
    if (fd < 0) return false;
    printSessionInfos(fd, out);
    ::close(fd);
    return sent;
}

bool clientManagement::changeLogLevel(const std::string& socketPath, const std::string& level, FILE* out) {
    proxyProto::ControlInfo info;
    info.set_control_type(proxyProto::CHANGE_LOG_LEVEL);
    info.set_log_level(level);
    return sendCommand(info.SerializeAsString(), socketPath, out);
}

bool clientManagement::changeConfig(const std::string& socketPath, const std::string& config, FILE* out) {
    proxyProto::ControlInfo info;
    info.set_control_type(proxyProto::CHANGE_CONFIG);
    info.set_change_config_msg(config);
    return sendCommand(info.SerializeAsString(), socketPath, out);
}

bool clientManagement::setSessionSize(const std::string& socketPath, uint32_t size, FILE* out) {
    proxyProto::ControlInfo info;
    info.set_control_type(proxyProto::SET_SESSION_SIZE);
    // The value goes on the wire as int32; the engine clamps it, so values of 2^31 and above
    // arrive negative and end up at the upper limit.
    info.set_session_size(static_cast<int32_t>(size));
    return sendCommand(info.SerializeAsString(), socketPath, out);
}

void clientManagement::printSessionInfos(int fd, FILE* out) {
    fprintf(out, "%-10s %-22s %-15s %-20s %-10s %-10s %-20s\n", "Proto", "Dst Address", "Area",
            "Connect Time", "NatOpen", "mtu", "Dns Info");
    // Starts at 64 KiB and only grows.
    std::vector<char> buffer(65535);
    proxyProto::SessionInfos table;
    for (;;) {
        // Peek at the datagram's real length first, so a large table row is
        // read whole instead of cut.
        ssize_t length = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (length > static_cast<ssize_t>(buffer.size())) buffer.resize(static_cast<size_t>(length));
        if (length >= 0) length = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Lengths below 2 end the read. The one-byte end marker gives 1, a closed channel gives 0,
        // and the receive timeout or an error gives -1.
        if (length < 2) {
            fprintf(out, "read messgae end: %d\n", static_cast<int>(length));
            fflush(out);
            return;
        }
        // Parsing replaces the table's previous contents, so each datagram prints only its own
        // rows.
        if (!table.ParseFromArray(buffer.data(), static_cast<int>(length))) {
            fprintf(out, "invalid session table datagram of %d bytes\n", static_cast<int>(length));
            // A datagram that does not parse is skipped and reading continues with the next one.
            continue;
        }
        for (const auto& entry : table.sessions()) {
            char timeText[32] = {0};
            // timeText holds 32 bytes, above the 20 formatTime needs.
            formatTime(entry.connecttime(), timeText);
            fprintf(out, "%-10s %-22s %-15s %-20s %-10d %-10d %-20s\n", entry.proto().c_str(),
                    entry.dstaddress().c_str(), entry.area().c_str(), timeText, entry.isnatopen() ? 1 : 0,
                    entry.mtu(), entry.dnsinfo().c_str());
        }
    }
}

bool clientManagement::parseSessionJson(const char* text, size_t length, SessionJson& record) {
    if (!text) return false;
    rapidjson::Document doc;
    // The text need not be NUL-terminated; exactly length bytes are parsed.
    if (!json::parse(doc, std::string_view(text, length)) || !doc.IsObject()) return false;
    if (!doc.HasMember("session") || !doc["session"].IsObject()) return false;
    const rapidjson::Value& session = doc["session"];

    auto member = [&](const char* name) -> const rapidjson::Value* {
        return session.HasMember(name) ? &session[name] : nullptr;
    };
    auto readText = [&](const char* name, std::string& target) {
        const rapidjson::Value* value = member(name);
        if (value && value->IsString()) target.assign(value->GetString(), value->GetStringLength());
    };
    // Accepts any JSON integer. Values above INT64_MAX wrap when cast, and floats, strings or
    // booleans are left as they are.
    auto readInteger = [&](const char* name, int64_t& target) {
        const rapidjson::Value* value = member(name);
        if (value && value->IsInt64()) {
            target = value->GetInt64();
        } else if (value && value->IsUint64()) {
            target = static_cast<int64_t>(value->GetUint64());
        } else {
            return false;
        }
        return true;
    };
    readText("area", record.area);
    readText("dnsInfo", record.dnsInfo);
    readText("dstAddress", record.dstAddress);
    int64_t value = 0;
    // The value is truncated to 16 bits without a range check: 70000 becomes 4464.
    if (readInteger("mtu", value)) record.mtu = static_cast<uint16_t>(value);
    if (readInteger("proxyType", value)) record.proxyType = static_cast<uint16_t>(value);
    // Any nonzero integer counts as true; a JSON boolean here is ignored.
    if (readInteger("isScramble", value)) record.isScramble = value != 0;
    if (readInteger("connectTime", value)) record.connectTime = value;
    // Only JSON true gives true. Any other present value, such as false, 1 or "true", sets false,
    // while an absent member keeps the record's value.
    if (const rapidjson::Value* nat = member("isNatOpen")) record.isNatOpen = nat->IsTrue();
    return true;
}

}  // namespace hxproxy
