// Commands of the local management channel. The engine half builds the
// session-table answer; the tool half is blocking socket code for a separate
// process that drives a running engine through its management socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

class management {
public:
    virtual ~management() = default;
};

namespace proxyProto {
class SessionInfos;
}

namespace hxproxy {

class SessionInfo;

// One session as a JSON document describes it.
struct SessionJson {
    bool isNatOpen = false;
    bool isScramble = false;
    uint16_t mtu = 0;
    uint16_t proxyType = 0;
    int64_t connectTime = 0;
    std::string area;
    std::string srcAddress;  // not read from JSON
    std::string dstAddress;
    std::string dnsInfo;
};

class clientManagement : public management {
public:
    using SessionList = std::list<std::shared_ptr<SessionInfo>>;

    static constexpr unsigned char kEndMarker = 0xFF;
    // Table datagrams stay below the tool's 65535-byte read.
    static constexpr size_t kMaxTableDatagram = 60000;
    static constexpr int kMtu = 1400;
    static constexpr int kTimeoutSeconds = 2;
    // The largest command the engine reads.
    static constexpr size_t kMaxCommandDatagram = 65536;

    static clientManagement& getInstance();

    // Engine side. The whole answer: the table split into as many
    // SessionInfos datagrams as it needs, then the one-byte end marker;
    // nothing at all when there is no session.
    std::vector<std::string> sessionTableDatagrams(const SessionList& sessions,
                                                   size_t maxDatagram = kMaxTableDatagram) const;
    void addSessionInfo(proxyProto::SessionInfos& table, const std::shared_ptr<SessionInfo>& record) const;
    static std::string protocolName(uint8_t protocol);

    // Tool side; `socketPath` is the engine's management socket. The socket
    // returned by sendManageCommand is the caller's to close. The commands
    // answer whether their datagram went out.
    int sendManageCommand(const void* bytes, size_t length, const std::string& socketPath,
                          FILE* out = stdout);
    bool showSessionInfo(const std::string& socketPath, FILE* out = stdout);
    bool changeLogLevel(const std::string& socketPath, const std::string& level, FILE* out = stdout);
    bool changeConfig(const std::string& socketPath, const std::string& config, FILE* out = stdout);
    bool setSessionSize(const std::string& socketPath, uint32_t size, FILE* out = stdout);
    void printSessionInfos(int fd, FILE* out = stdout);

    // False when the text is no JSON object with a "session" object; members
    // that are missing or of another type leave the record's value alone.
    static bool parseSessionJson(const char* text, size_t length, SessionJson& record);

private:
    int sendDatagram(const void* bytes, size_t length, const std::string& socketPath, FILE* out, bool& sent);
    bool sendCommand(const std::string& bytes, const std::string& socketPath, FILE* out);
};

}  // namespace hxproxy
