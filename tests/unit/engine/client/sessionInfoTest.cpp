/*
 * Tests the management formatters for byte counts, endpoints and times, the counters of a single
 * flow record, the observer subject, and the reports of the process-wide session manager. The
 * manager tests reset the manager and the batch size before and after each test, because both are
 * singletons. A closed flow is handed over with pushSessionMessage. When the waiting batch reaches
 * m_sessionSize, the attached observers are notified while the batch is still in place, and the
 * batch then leaves both the open and the waiting lists.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "engine/common/clientConfigure.h"
#include "engine/management/formatters.h"
#include "engine/management/sessionInfoManager.h"

namespace {

using hxproxy::SessionInfoManager;

TEST(FormattersTest, Bytes) {
    struct Case {
        uint64_t count;
        const char* text;
    };
    // Units step by 1024 with two decimals, and values below 1024 get no suffix. For example, 1536
    // is 1.50K and 3 << 41 is 6.00T.
    const Case cases[] = {{0, "0.00"},           {512, "512.00"},      {1023, "1023.00"},
                          {1536, "1.50K"},       {1048576, "1.00M"},   {1073741824, "1.00G"},
                          {1ULL << 40, "1.00T"}, {3ULL << 41, "6.00T"}};
    char buffer[32];
    for (const auto& c : cases) EXPECT_STREQ(hxproxy::formatBytes(c.count, buffer, sizeof(buffer)), c.text);
}

// Port 0 drops the port part and IPv6 gets brackets. Other families print *, and a null address or
// a null output buffer gives null.
TEST(FormattersTest, Endpoints) {
    char buffer[64];
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.1", &v4.sin_addr);
    EXPECT_STREQ(hxproxy::formatEndpoint(reinterpret_cast<sockaddr*>(&v4), buffer, sizeof(buffer)),
                 "10.0.0.1");
    v4.sin_port = htons(8080);
    EXPECT_STREQ(hxproxy::formatEndpoint(reinterpret_cast<sockaddr*>(&v4), buffer, sizeof(buffer)),
                 "10.0.0.1:8080");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    v6.sin6_port = htons(443);
    EXPECT_STREQ(hxproxy::formatEndpoint(reinterpret_cast<sockaddr*>(&v6), buffer, sizeof(buffer)),
                 "[::1]:443");
    v6.sin6_port = 0;
    EXPECT_STREQ(hxproxy::formatEndpoint(reinterpret_cast<sockaddr*>(&v6), buffer, sizeof(buffer)), "[::1]");
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_STREQ(hxproxy::formatEndpoint(&other, buffer, sizeof(buffer)), "*");
    EXPECT_EQ(hxproxy::formatEndpoint(nullptr, buffer, sizeof(buffer)), nullptr);
    EXPECT_EQ(hxproxy::formatEndpoint(&other, nullptr, 10), nullptr);
    // Output stays inside the caller's buffer.
    char small[6];
    v4.sin_port = htons(8080);
    // Six bytes hold five characters plus the terminator, so the text is cut to 10.0.
    EXPECT_STREQ(hxproxy::formatEndpoint(reinterpret_cast<sockaddr*>(&v4), small, sizeof(small)), "10.0.");
}

TEST(FormattersTest, Time) {
    char buffer[32];
    // Time 0 and a null buffer give null.
    EXPECT_EQ(hxproxy::formatTime(0, buffer), nullptr);
    EXPECT_EQ(hxproxy::formatTime(1, nullptr), nullptr);
    // TZ is set to UTC so the expected text does not depend on the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_STREQ(hxproxy::formatTime(1700000000, buffer), "2023-11-14 22:13:20");
}

// Each counter wraps at 32 bits on its own. Receive bytes 0xFFFFFFF0 plus 0x20 give 0x10, and the
// send count 0xFFFFFFFF plus 2 gives 1. Send bytes 5 plus 5 and the receive count 1 plus 1 do not
// wrap.
TEST(SessionRecordTest, CountersWrapOnTheirOwn) {
    hxproxy::SessionInfo record("tunnel", "1.2.3.4", 443, 6, "example.com");
    EXPECT_EQ(record.getLocalAddress(), "");
    EXPECT_EQ(record.getLocalPort(), 0);
    EXPECT_NE(record.getStartTime(), 0u);
    record.addCounts(0xFFFFFFF0u, 5, 1, 0xFFFFFFFFu);
    record.addCounts(0x20, 5, 1, 2);
    EXPECT_EQ(record.getRecvBytes(), 0x10u);
    EXPECT_EQ(record.getSendBytes(), 10u);
    EXPECT_EQ(record.getRecvCount(), 2u);
    EXPECT_EQ(record.getSendCount(), 1u);
}

class CountingObserver : public hxproxy::Observer {
public:
    void update() override { ++updates; }
    int updates = 0;
};

// Notifying an empty subject does nothing. An observer attached twice is called twice, a null
// pointer is passed over, and detachAll empties the list.
TEST(SubjectTest, NotifyInAttachOrderIncludingDuplicates) {
    hxproxy::Subject subject;
    subject.notify();
    CountingObserver a;
    subject.attach(&a);
    subject.attach(&a);
    subject.attach(nullptr);
    subject.notify();
    EXPECT_EQ(a.updates, 2);
    subject.detachAll();
    subject.notify();
    EXPECT_EQ(a.updates, 2);
}

class SessionInfoManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager()->reset();
        // The batch size is process-wide, so zero is restored on both sides to keep the tests
        // independent of their order.
        hxproxy::ClientConfigure::instance()->m_sessionSize = 0;
    }
    void TearDown() override {
        manager()->reset();
        hxproxy::ClientConfigure::instance()->m_sessionSize = 0;
    }
    static SessionInfoManager* manager() { return SessionInfoManager::instance(); }

    // A closed flow with its counters.
    std::shared_ptr<hxproxy::SessionInfo> flow(const std::string& remote, uint16_t port,
                                               const std::string& dns, uint32_t recvCount,
                                               uint32_t sendCount) {
        auto record = manager()->addSession("tunnel", remote, port, 17, dns);
        // Bytes are 100 per received and 10 per sent packet; for example, counts 2 and 1 give 200
        // and 10 bytes. Protocol 17 is UDP.
        record->addCounts(recvCount * 100, sendCount * 10, recvCount, sendCount);
        return record;
    }
};

class BatchObserver : public hxproxy::Observer {
public:
    // Builds the non-final report at notification time, so it captures the batch before it is
    // cleared.
    void update() override { reports.push_back(SessionInfoManager::instance()->buildSessionReport(false)); }
    std::vector<std::string> reports;
};

// With batch size 0 no batch ever fills, so the observer is never called and all three pushed
// flows appear in the report.
TEST_F(SessionInfoManagerTest, LimitZeroNeverReports) {
    BatchObserver observer;
    manager()->attach(&observer);
    for (int i = 0; i < 3; ++i) manager()->pushSessionMessage(flow("1.1.1.1", 80, "", 1, 1));
    EXPECT_TRUE(observer.reports.empty());
    EXPECT_EQ(
        manager()->buildSessionReport(false),
        R"({"sessionInfo":[{"recvBytes":100,"sendBytes":10,"recvCount":1,"sendCount":1,"remotePort":80,"protocol":17,"dns":"","area":"tunnel","remoteAddress":"1.1.1.1"},{"recvBytes":100,"sendBytes":10,"recvCount":1,"sendCount":1,"remotePort":80,"protocol":17,"dns":"","area":"tunnel","remoteAddress":"1.1.1.1"},{"recvBytes":100,"sendBytes":10,"recvCount":1,"sendCount":1,"remotePort":80,"protocol":17,"dns":"","area":"tunnel","remoteAddress":"1.1.1.1"}]})");
    manager()->reset();
    EXPECT_EQ(manager()->buildSessionReport(false), R"({"sessionInfo":[]})");
}

TEST_F(SessionInfoManagerTest, FullBatchIsReportedOnceAndLeavesBothLists) {
    hxproxy::ClientConfigure::instance()->m_sessionSize = 2;
    BatchObserver observer;
    manager()->attach(&observer);
    // open is never pushed, so it stays in the open list.
    auto open = flow("9.9.9.9", 443, "", 1, 0);
    auto a = flow("1.1.1.1", 80, "", 1, 1);
    auto b = flow("2.2.2.2", 53, "", 1, 1);  // DNS without a name: never reported
    manager()->pushSessionMessage(a);
    EXPECT_TRUE(observer.reports.empty());
    // b fills the batch of two but is left out of the report, which holds only a.
    manager()->pushSessionMessage(b);
    ASSERT_EQ(observer.reports.size(), 1u);
    EXPECT_EQ(
        observer.reports[0],
        R"({"sessionInfo":[{"recvBytes":100,"sendBytes":10,"recvCount":1,"sendCount":1,"remotePort":80,"protocol":17,"dns":"","area":"tunnel","remoteAddress":"1.1.1.1"}]})");
    auto sessions = manager()->getSessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.front(), open);
    EXPECT_EQ(manager()->waitingCount(), 0u);

    // The next batch starts afresh; a zero-packet flow and a named DNS flow.
    auto idle = flow("3.3.3.3", 80, "", 0, 0);
    auto named = flow("4.4.4.4", 53, "example.com", 2, 1);
    // The zero-packet flow also counts toward the batch but is left out of the report.
    manager()->pushSessionMessage(idle);
    manager()->pushSessionMessage(named);
    ASSERT_EQ(observer.reports.size(), 2u);
    EXPECT_EQ(
        observer.reports[1],
        R"({"sessionInfo":[{"recvBytes":200,"sendBytes":10,"recvCount":2,"sendCount":1,"remotePort":53,"protocol":17,"dns":"example.com","area":"tunnel","remoteAddress":"4.4.4.4"}]})");
    // The final report lists the flows still open.
    EXPECT_EQ(
        manager()->buildSessionReport(true),
        R"({"sessionInfo":[{"recvBytes":100,"sendBytes":0,"recvCount":1,"sendCount":0,"remotePort":443,"protocol":17,"dns":"","area":"tunnel","remoteAddress":"9.9.9.9"}]})");
}

TEST_F(SessionInfoManagerTest, SpeedReportUnits) {
    struct Case {
        uint32_t bytes;
        const char* value;
        const char* unit;
    };
    // Both directions get the same byte count. The value is half the bytes divided by 1024, so
    // 3000 gives 1.46 KB/s. The unit steps up once half the bytes reach 1 MiB or 1 GiB, so 2097151
    // still prints as 1024.00 KB/s.
    const Case cases[] = {{0, "0.00", "KB/s"},           {2097151, "1024.00", "KB/s"},
                          {2097152, "1.00", "MB/s"},     {2147483647, "1024.00", "MB/s"},
                          {2147483648u, "1.00", "GB/s"}, {3000, "1.46", "KB/s"}};
    for (const auto& c : cases) {
        manager()->resetSpeedBytes();
        manager()->addSpeedBytes(c.bytes, SessionInfoManager::kSend);
        manager()->addSpeedBytes(c.bytes, SessionInfoManager::kReceive);
        std::string member = std::string(R"({"value":")") + c.value + R"(","unit":")" + c.unit + R"("})";
        EXPECT_EQ(manager()->buildSpeedReport(), R"({"send":)" + member + R"(,"receive":)" + member + "}")
            << c.bytes;
    }
}

// Zero bytes give an empty report even with nonzero packet counts. Once bytes are added, the
// packet counts include the earlier 5 and 6, giving 6 and 7, and reset empties the report again.
TEST_F(SessionInfoManagerTest, TotalsReport) {
    manager()->addTotalCounts(0, 0, 5, 6);
    EXPECT_EQ(manager()->buildTotalReport(), "");
    manager()->addTotalCounts(100, 20, 1, 1);
    EXPECT_EQ(manager()->buildTotalReport(),
              R"({"recvBytesCount":100,"sendBytesCount":20,"recvPkgCount":6,"sendPkgCount":7})");
    manager()->reset();
    EXPECT_EQ(manager()->buildTotalReport(), "");
}

}  // namespace
