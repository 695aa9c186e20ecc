// The session-table answer, the tool's table print and the session JSON reader.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "engine/management/clientManagement.h"
#include "engine/management/sessionInfo.h"
#include "proto/proxyProto.pb.h"

namespace {

using hxproxy::clientManagement;
using hxproxy::SessionInfo;

// Passes the arguments to SessionInfo in the order area, address, port, protocol, DNS text. Most
// tests need only address, port and protocol, so the area defaults to "tunnel" and the DNS text to
// empty.
std::shared_ptr<SessionInfo> record(const std::string& address, uint16_t port, uint8_t protocol,
                                    const std::string& dns = "", const std::string& area = "tunnel") {
    return std::make_shared<SessionInfo>(area, address, port, protocol, dns);
}

// Reads what a FILE* collected.
class Output {
public:
    // tmpfile gives an anonymous file that is deleted when it is closed, so each Output starts
    // empty and leaves nothing on disk.
    Output() : m_file(tmpfile()) {}
    ~Output() { fclose(m_file); }
    FILE* file() { return m_file; }
    // Flushes first so buffered writes from the code under test reach the file, then rewinds and
    // reads it whole in 4096-byte chunks; the position ends at the end of the file.
    std::string text() {
        fflush(m_file);
        std::string out;
        rewind(m_file);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), m_file)) > 0) out.append(chunk, n);
        return out;
    }

private:
    FILE* m_file;
};

TEST(ClientManagement, ProtocolNames) {
    // Only 1, 6 and 17 get names; any other number, including 0 and 255, comes back as its decimal
    // text.
    const std::pair<uint8_t, const char*> cases[] = {{1, "ICMP"}, {6, "TCP"}, {17, "UDP"},
                                                     {47, "47"},  {0, "0"},   {255, "255"}};
    for (const auto& [number, name] : cases) EXPECT_EQ(clientManagement::protocolName(number), name);
}

TEST(ClientManagement, EntryFromRecord) {
    proxyProto::SessionInfos table;
    // Taken before the add so the stamped connect time can be bounded: no earlier than this second
    // and no more than five seconds after it.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    clientManagement::getInstance().addSessionInfo(table, record("192.0.2.10", 53, 17));
    clientManagement::getInstance().addSessionInfo(table,
                                                   record("198.51.100.7", 1723, 47, "vpn.example", "local"));
    ASSERT_EQ(table.sessions_size(), 2);
    const auto& udp = table.sessions(0);
    EXPECT_EQ(udp.proto(), "UDP");
    EXPECT_EQ(udp.dstaddress(), "192.0.2.10:53");
    // No source address is recorded, so the field is an empty host joined to port 0.
    EXPECT_EQ(udp.srcaddress(), ":0");
    EXPECT_EQ(udp.area(), "tunnel");
    EXPECT_EQ(udp.dnsinfo(), "");
    EXPECT_EQ(udp.mtu(), 1400);
    EXPECT_FALSE(udp.isnatopen());
    EXPECT_GE(udp.connecttime(), before);
    EXPECT_LE(udp.connecttime(), before + 5);
    const auto& gre = table.sessions(1);
    // Protocol 47 has no name, so the row carries "47"; the fourth and fifth arguments of record
    // land in dnsinfo and area.
    EXPECT_EQ(gre.proto(), "47");
    EXPECT_EQ(gre.area(), "local");
    EXPECT_EQ(gre.dnsinfo(), "vpn.example");
}

TEST(ClientManagement, DomainThatIsNotUtf8DoesNotSpoilTheTable) {
    const std::string bad =
        std::string("ok\xC3\x28") + "\xED\xA0\x80" + "\xE2\x82\xAC";  // bad, surrogate, euro sign
    auto datagrams = clientManagement::getInstance().sessionTableDatagrams(
        {record("192.0.2.1", 80, 6, bad), record("::1", 1, 6)});
    // One table holding both rows, then the one-byte end marker.
    ASSERT_EQ(datagrams.size(), 2u);
    proxyProto::SessionInfos table;
    ASSERT_TRUE(table.ParseFromString(datagrams[0]));
    ASSERT_EQ(table.sessions_size(), 2);
    // Each byte of a broken sequence turns into '?': the lone lead byte gives one, '(' is kept,
    // the three surrogate bytes give three, and the valid euro sign passes unchanged. The datagram
    // therefore still parses.
    EXPECT_EQ(table.sessions(0).dnsinfo(), "ok?(???\xE2\x82\xAC");
}

TEST(ClientManagement, TableDatagrams) {
    auto& manager = clientManagement::getInstance();
    // An empty list yields no datagrams at all, not even the end marker.
    EXPECT_TRUE(manager.sessionTableDatagrams({}).empty());

    auto three = manager.sessionTableDatagrams(
        {record("10.0.0.1", 1, 6), nullptr, record("10.0.0.2", 2, 17), record("10.0.0.3", 3, 1)});
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[1], std::string(1, '\xFF'));
    proxyProto::SessionInfos table;
    ASSERT_TRUE(table.ParseFromString(three[0]));
    ASSERT_EQ(table.sessions_size(), 3);
    EXPECT_EQ(table.sessions(2).dstaddress(), "10.0.0.3:3");
}

TEST(ClientManagement, LargeTableIsSplitAndArrivesWhole) {
    clientManagement::SessionList sessions;
    for (int i = 0; i < 2000; ++i)
        sessions.push_back(record("203.0.113." + std::to_string(i % 250), static_cast<uint16_t>(i), 6,
                                  "host" + std::to_string(i) + ".example.com"));
    // With a limit of 1, which is smaller than any row, sizes are not checked, but every row must
    // still arrive.
    for (size_t limit : {clientManagement::kMaxTableDatagram, size_t(4096), size_t(1)}) {
        auto datagrams = clientManagement::getInstance().sessionTableDatagrams(sessions, limit);
        // At least two tables plus the marker for every limit, so 2000 rows never fit in a single
        // datagram, even at the default limit.
        ASSERT_GE(datagrams.size(), 3u) << limit;
        EXPECT_EQ(datagrams.back(), std::string(1, '\xFF'));
        int next = 0;
        // The last datagram is the marker and is skipped. next counts rows across datagrams and
        // must match the index used to build them, so no row is lost, repeated or reordered at a
        // split.
        for (size_t i = 0; i + 1 < datagrams.size(); ++i) {
            if (limit > 1) {
                EXPECT_LE(datagrams[i].size(), limit);
            }
            proxyProto::SessionInfos table;
            ASSERT_TRUE(table.ParseFromString(datagrams[i]));
            for (const auto& entry : table.sessions()) {
                EXPECT_EQ(entry.dstaddress(),
                          "203.0.113." + std::to_string(next % 250) + ":" + std::to_string(next));
                ++next;
            }
        }
        EXPECT_EQ(next, 2000) << limit;
    }
}

TEST(ClientManagement, PrintsTableUntilEndMarker) {
    int pair[2];
    // A datagram socket pair keeps message boundaries, so each send reaches printSessionInfos on
    // pair[0] as exactly one table.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    proxyProto::SessionInfos table;
    auto* entry = table.add_sessions();
    entry->set_proto("TCP");
    entry->set_dstaddress("192.0.2.1:443");
    entry->set_area("tunnel");
    entry->set_mtu(1400);
    entry->set_dnsinfo("a.example");
    entry = table.add_sessions();
    entry->set_proto("UDP");
    entry->set_dstaddress("192.0.2.2:53");
    entry->set_area("local");
    entry->set_isnatopen(true);
    entry->set_connecttime(1700000000u);
    const std::string first = table.SerializeAsString();
    ASSERT_EQ(send(pair[1], first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    // This payload fails to parse, so the printer writes an error line with its byte count and
    // goes on to the next datagram.
    const std::string junk = "\x0A\x04\x42\x02\xC3\x28";  // a row whose domain is not UTF-8
    ASSERT_EQ(send(pair[1], junk.data(), junk.size(), 0), 6);
    // Drops the TCP row so that the second table reprints only the UDP row.
    table.mutable_sessions()->DeleteSubrange(0, 1);
    const std::string second = table.SerializeAsString();
    ASSERT_EQ(send(pair[1], second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    // The lone 0xFF is the end marker: printing stops and the final line is written.
    ASSERT_EQ(send(pair[1], "\xFF", 1, 0), 1);

    Output out;
    clientManagement::getInstance().printSessionInfos(pair[0], out.file());
    close(pair[0]);
    close(pair[1]);

    // The expected time text uses the same local-time conversion and format, so the check holds in
    // any time zone.
    char timeText[32];
    struct tm local;
    time_t seconds = 1700000000;
    localtime_r(&seconds, &local);
    strftime(timeText, sizeof(timeText), "%Y-%m-%d %H:%M:%S", &local);
    char row[256];
    std::string expected;
    snprintf(row, sizeof(row), "%-10s %-22s %-15s %-20s %-10s %-10s %-20s\n", "Proto", "Dst Address", "Area",
             "Connect Time", "NatOpen", "mtu", "Dns Info");
    expected += row;
    // A connect time of 0 prints as an empty column, and the NAT flag prints as 0 or 1 through %d.
    snprintf(row, sizeof(row), "%-10s %-22s %-15s %-20s %-10d %-10d %-20s\n", "TCP", "192.0.2.1:443",
             "tunnel", "", 0, 1400, "a.example");
    expected += row;
    snprintf(row, sizeof(row), "%-10s %-22s %-15s %-20s %-10d %-10d %-20s\n", "UDP", "192.0.2.2:53", "local",
             timeText, 1, 0, "");
    std::string udpRow = row;
    expected += udpRow;
    expected += "invalid session table datagram of 6 bytes\n";
    expected += udpRow;
    expected += "read messgae end: 1\n";
    EXPECT_EQ(out.text(), expected);
}

TEST(ClientManagement, SessionJson) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        hxproxy::SessionJson expected;
    };
    hxproxy::SessionJson full;
    full.isNatOpen = true;
    full.isScramble = true;
    // 70000 − 65536 = 4464.
    full.mtu = 4464;  // 70000, low 16 bits
    full.proxyType = 3;
    // More than 32 bits, so this shows connectTime is kept whole.
    full.connectTime = 5000000000;
    full.area = "tunnel";
    full.dstAddress = "1.2.3.4:5";
    full.dnsInfo = "d";
    hxproxy::SessionJson natNotLiteral;
    natNotLiteral.area = "x";
    // isScramble is given as the number 2 and still comes out true.
    const std::string fullText =
        R"({"session":{"isNatOpen":true,"isScramble":2,"mtu":70000,"proxyType":3,"connectTime":5000000000,)"
        R"("area":"tunnel","dstAddress":"1.2.3.4:5","dnsInfo":"d"}})";
    // A leading UTF-8 byte-order mark is skipped. Values of the wrong JSON type are ignored: 1 for
    // isNatOpen and the strings for isScramble and mtu leave the defaults, and only area is
    // applied. "session" must be present and must be an object; an empty object succeeds with
    // every member at its default.
    const Case cases[] = {
        {"every member", fullText, true, full},
        {"byte-order mark", "\xEF\xBB\xBF" + fullText, true, full},
        {"wrong types leave defaults", R"({"session":{"isNatOpen":1,"isScramble":"1","mtu":"9","area":"x"}})",
         true, natNotLiteral},
        {"empty session", R"({"session":{}})", true, {}},
        {"no session", R"({"other":{}})", false, {}},
        {"session not an object", R"({"session":[1]})", false, {}},
        {"not JSON", "{\"session\":", false, {}},
        {"empty text", "", false, {}},
    };
    // got starts at defaults in each case, so the failing cases also check that nothing was
    // written into it.
    for (const Case& c : cases) {
        hxproxy::SessionJson got;
        EXPECT_EQ(clientManagement::parseSessionJson(c.text.data(), c.text.size(), got), c.ok) << c.name;
        EXPECT_EQ(got.isNatOpen, c.expected.isNatOpen) << c.name;
        EXPECT_EQ(got.isScramble, c.expected.isScramble) << c.name;
        EXPECT_EQ(got.mtu, c.expected.mtu) << c.name;
        EXPECT_EQ(got.proxyType, c.expected.proxyType) << c.name;
        EXPECT_EQ(got.connectTime, c.expected.connectTime) << c.name;
        EXPECT_EQ(got.area, c.expected.area) << c.name;
        EXPECT_EQ(got.dstAddress, c.expected.dstAddress) << c.name;
        EXPECT_EQ(got.dnsInfo, c.expected.dnsInfo) << c.name;
    }
}

TEST(ClientManagement, CommandToAMissingSocketReportsAndStillReturnsTheSocket) {
    Output out;
    // A show-sessions command in wire form.
    const std::string bytes = "\x08\x01";
    // The path does not exist, so the send fails and the failure is written to the given FILE. A
    // descriptor is still returned, and the caller must close it.
    int fd = clientManagement::getInstance().sendManageCommand(bytes.data(), bytes.size(),
                                                               "/nonexistent-hx/management.sock", out.file());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_NE(out.text().find("send manage command failed! "), std::string::npos);
}

}  // namespace
