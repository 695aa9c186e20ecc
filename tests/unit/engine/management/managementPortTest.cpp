// The management port on a real Unix datagram socket, driven by the tool's
// commands, the tool program itself and raw sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "engine/management/clientManagement.h"
#include "engine/management/managementPort.h"
#include "engine/management/sessionInfo.h"
#include "engine/management/sessionInfoManager.h"
#include "proto/proxyProto.pb.h"

namespace {

using hxproxy::clientManagement;
using hxproxy::ManagementPort;
using namespace std::chrono_literals;

// What the port's handlers were asked to do, in order.
class Recorder {
public:
    // Notifies while still holding the lock, waking any waitFor that is checking the count.
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
        m_changed.notify_all();
    }
    // Waits until `count` events arrived; returns them.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Gives up after five seconds and returns whatever arrived, so a lost event shows up as a
        // mismatch in the caller's comparison instead of a hang.
        m_changed.wait_for(lock, 5s, [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

// Each test gets a private temporary directory and an io_context running on its own thread. The
// work guard keeps that thread running until TearDown. Everything that touches the port goes
// through onLoop.
class ManagementPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp creates the directory with mode 0700, which the port's directory check accepts;
        // a later test shows that 0755 is refused.
        char pattern[] = "/tmp/hx-mgmt-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_directory = pattern;
        m_path = m_directory + "/" + ManagementPort::kSocketName;
        m_thread = std::thread([this] { m_io.run(); });
    }

    void TearDown() override {
        // The port is destroyed on the loop thread, where its handlers run.
        if (m_port) onLoop([this] { m_port.reset(); });
        // Releasing the guard and then stopping lets run return, so join does not hang.
        m_work.reset();
        m_io.stop();
        m_thread.join();
        std::filesystem::remove_all(m_directory);
    }

    // Posts f to the loop thread and blocks until it has run, returning its result. The task can
    // live on this stack because get waits for it. Calling this from the loop thread itself would
    // wait forever.
    template <typename F>
    auto onLoop(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        boost::asio::post(m_io, [&task] { task(); });
        return result.get();
    }

    // Each handler records a tagged string so tests can compare both the order and the arguments.
    // The sessions handler returns a copy of m_sessions taken at call time.
    ManagementPort::Handlers recordingHandlers() {
        ManagementPort::Handlers handlers;
        handlers.setLogLevel = [this](const std::string& name) { m_recorder.add("level:" + name); };
        handlers.changeConfig = [this](const std::string& text) { m_recorder.add("config:" + text); };
        handlers.setSessionSize = [this](uint32_t limit) { m_recorder.add("size:" + std::to_string(limit)); };
        handlers.sessions = [this] { return m_sessions; };
        return handlers;
    }

    void openPort(ManagementPort::Options options = {}) {
        // open runs on the loop thread; a null result fails the test.
        m_port = onLoop([&] { return ManagementPort::open(m_io, m_path, recordingHandlers(), options); });
        ASSERT_TRUE(m_port);
    }

    // A raw tool-side socket, bound to an abstract address and connected to the port.
    int rawClient() {
        // SOCK_CLOEXEC keeps the descriptor out of the tool processes that later tests start.
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        // Binding with only the family's length asks Linux to autobind an abstract address, which
        // gives the socket a name the port can send answers to.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(sa_family_t)), 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strncpy(to.sun_path, m_path.c_str(), sizeof(to.sun_path) - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        // A three-second receive timeout makes a missing answer fail recv instead of hanging the
        // test.
        timeval timeout{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        return fd;
    }

    // Rows alternate between tunnel and local. Every third row, starting at 0, is protocol 17 and
    // the rest are 6. Row i uses port i+1 and the DNS name s<i>.example.net, so order can be
    // checked by index.
    void fillSessions(int count) {
        m_sessions.clear();
        for (int i = 0; i < count; ++i)
            m_sessions.push_back(std::make_shared<hxproxy::SessionInfo>(
                i % 2 ? "local" : "tunnel", "198.51.100." + std::to_string(i % 200),
                static_cast<uint16_t>(i + 1), i % 3 == 0 ? 17 : 6, "s" + std::to_string(i) + ".example.net"));
    }

    static std::string command(int type, const std::string& level = "", const std::string& config = "",
                               int32_t size = 0) {
        proxyProto::ControlInfo info;
        info.set_control_type(static_cast<proxyProto::ControlType>(type));
        info.set_log_level(level);
        info.set_change_config_msg(config);
        info.set_session_size(size);
        return info.SerializeAsString();
    }

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work{m_io.get_executor()};
    std::thread m_thread;
    std::string m_directory;
    std::string m_path;
    std::shared_ptr<ManagementPort> m_port;
    Recorder m_recorder;
    clientManagement::SessionList m_sessions;
};

TEST_F(ManagementPortTest, CommandsReachTheirHandlers) {
    openPort();
    FILE* out = tmpfile();
    auto& tool = clientManagement::getInstance();
    EXPECT_TRUE(tool.changeLogLevel(m_path, "DEBUG", out));
    // All fields at their defaults: an empty datagram, which is still sent.
    EXPECT_TRUE(tool.changeLogLevel(m_path, "", out));
    EXPECT_TRUE(tool.changeConfig(m_path, R"({"gameId":1,"operations":[]})", out));
    // Pairs of sent and stored limits: the tool accepts all of them, and the port clamps 1 to 49
    // up to 50 and anything above 2000 down to 2000. 0xFFFFFFFF arrives as 2000.
    const std::pair<uint32_t, uint32_t> sizes[] = {{10, 50},   {5000, 2000}, {0, 0},
                                                   {120, 120}, {49, 50},     {1, 50},
                                                   {50, 50},   {1999, 1999}, {0xFFFFFFFFu, 2000}};
    for (const auto& [sent, stored] : sizes) EXPECT_TRUE(tool.setSessionSize(m_path, sent, out));
    // A position of 0 means the tool wrote nothing to out, and it writes only on failure.
    EXPECT_EQ(ftell(out), 0) << "the tool reported a failure";
    // Larger than the engine reads: refused by the tool, not lost on the way.
    EXPECT_FALSE(tool.changeConfig(m_path, std::string(clientManagement::kMaxCommandDatagram, 'x'), out));
    EXPECT_GT(ftell(out), 0);
    fclose(out);

    std::vector<std::string> expected = {"level:DEBUG", "level:", R"(config:{"gameId":1,"operations":[]})"};
    for (const auto& [sent, stored] : sizes) expected.push_back("size:" + std::to_string(stored));
    // Handlers fire in send order, including the nine size changes.
    EXPECT_EQ(m_recorder.waitFor(expected.size()), expected);
}

TEST_F(ManagementPortTest, OddDatagramsKeepThePortReceiving) {
    openPort();
    int fd = rawClient();
    // Empty: a level change with no name. 0xFF alone and type 9: nothing.
    // Then a valid command, which must still be handled.
    ASSERT_EQ(send(fd, "", 0, 0), 0);
    ASSERT_EQ(send(fd, "\xFF", 1, 0), 1);
    const std::string unknown = command(9);
    ASSERT_EQ(send(fd, unknown.data(), unknown.size(), 0), static_cast<ssize_t>(unknown.size()));
    const std::string config = command(2, "", "after");
    ASSERT_EQ(send(fd, config.data(), config.size(), 0), static_cast<ssize_t>(config.size()));
    EXPECT_EQ(m_recorder.waitFor(2), (std::vector<std::string>{"level:", "config:after"}));
    // The bad datagrams leave the socket file in place.
    EXPECT_TRUE(std::filesystem::exists(m_path));
    close(fd);
}

TEST_F(ManagementPortTest, ToolPrintsTheSessionTable) {
    fillSessions(3);
    openPort();
    FILE* out = tmpfile();
    clientManagement::getInstance().showSessionInfo(m_path, out);
    fflush(out);
    rewind(out);
    std::vector<std::string> lines;
    char line[512];
    while (fgets(line, sizeof(line), out)) lines.emplace_back(line);
    fclose(out);
    // A header, three rows and the end line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("Proto", 0), 0u);
    // Row 0 is UDP because 0 is a multiple of 3, printed in the fixed-width columns.
    EXPECT_EQ(lines[1].rfind("UDP        198.51.100.0:1         tunnel", 0), 0u) << lines[1];
    EXPECT_NE(lines[2].find("s1.example.net"), std::string::npos);
    EXPECT_NE(lines[3].find("198.51.100.2:3"), std::string::npos);
    EXPECT_EQ(lines[4], "read messgae end: 1\n");
}

TEST_F(ManagementPortTest, ToolProgramPrintsTheTableOfARunningPort) {
    fillSessions(2);
    openPort();
    // HX_MANAGE_TOOL is the path of the tool program given as a macro.
    const std::string commandLine = std::string(HX_MANAGE_TOOL) + " --socket " + m_path + " sessions";
    FILE* pipe = popen(commandLine.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
    // pclose returns the tool's exit status; 0 means it succeeded.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_NE(output.find("Dst Address"), std::string::npos);
    EXPECT_NE(output.find("198.51.100.0:1"), std::string::npos);
    EXPECT_NE(output.find("s1.example.net"), std::string::npos);
    EXPECT_NE(output.find("read messgae end: 1"), std::string::npos);

    const std::string tool = std::string(HX_MANAGE_TOOL) + " --socket ";
    EXPECT_EQ(system((tool + m_path + " level TRACE").c_str()), 0);
    EXPECT_EQ(m_recorder.waitFor(1), (std::vector<std::string>{"level:TRACE"}));
    // Exit code 1 when the socket cannot be reached, and 2 when an argument is invalid, such as a
    // negative size.
    const int missing = system((tool + m_directory + "/missing.sock level TRACE >/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(missing) && WEXITSTATUS(missing) == 1);
    const int badSize = system((tool + m_path + " session-size -3 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(badSize) && WEXITSTATUS(badSize) == 2);
}

TEST_F(ManagementPortTest, TwoThousandSessionsArriveWholeAcrossDatagrams) {
    fillSessions(2000);
    openPort();
    int fd = rawClient();
    const std::string show = command(1);
    // The show command is two bytes on the wire.
    ASSERT_EQ(send(fd, show.data(), show.size(), 0), 2);
    // The buffer is far larger than a table datagram, so no datagram is cut short and then fails
    // to parse.
    std::vector<char> buffer(1 << 17);
    int tables = 0;
    int next = 0;
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        // A one-byte datagram can only be the end marker.
        if (n == 1) {
            EXPECT_EQ(static_cast<unsigned char>(buffer[0]), 0xFF);
            break;
        }
        EXPECT_LE(static_cast<size_t>(n), clientManagement::kMaxTableDatagram);
        proxyProto::SessionInfos table;
        ASSERT_TRUE(table.ParseFromArray(buffer.data(), static_cast<int>(n)));
        ++tables;
        for (const auto& entry : table.sessions()) {
            EXPECT_EQ(entry.dnsinfo(), "s" + std::to_string(next) + ".example.net");
            ++next;
        }
    }
    EXPECT_GE(tables, 2);
    EXPECT_EQ(next, 2000);
    close(fd);

    // And the tool prints every row before its end line.
    FILE* out = tmpfile();
    EXPECT_TRUE(clientManagement::getInstance().showSessionInfo(m_path, out));
    rewind(out);
    std::vector<std::string> lines;
    char line[512];
    while (fgets(line, sizeof(line), out)) lines.emplace_back(line);
    fclose(out);
    // The header, 2000 rows and the end line.
    ASSERT_EQ(lines.size(), 2002u);
    EXPECT_NE(lines[2000].find("s1999.example.net"), std::string::npos);
    EXPECT_EQ(lines.back(), "read messgae end: 1\n");
}

TEST_F(ManagementPortTest, SlowReaderStillGetsEveryDatagram) {
    // Tiny datagrams overflow the reader's queue; the answer waits for room.
    fillSessions(300);
    ManagementPort::Options options;
    // A 200-byte limit splits 300 rows into many datagrams.
    options.maxTableDatagram = 200;
    options.answerDeadline = 5s;
    openPort(options);
    int fd = rawClient();
    const std::string show = command(1);
    ASSERT_EQ(send(fd, show.data(), show.size(), 0), 2);
    // Reading late lets the reader's queue fill, so the port has to wait for room instead of
    // dropping datagrams.
    std::this_thread::sleep_for(50ms);
    std::vector<char> buffer(4096);
    int entries = 0;
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        if (n == 1) break;
        proxyProto::SessionInfos table;
        ASSERT_TRUE(table.ParseFromArray(buffer.data(), static_cast<int>(n)));
        entries += table.sessions_size();
    }
    EXPECT_EQ(entries, 300);
    close(fd);
}

TEST_F(ManagementPortTest, NoSessionsNoAnswer) {
    openPort();
    int fd = rawClient();
    // 200 ms is short because no answer is expected: an empty table produces no datagrams, not
    // even the marker.
    timeval shortWait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof(shortWait));
    const std::string show = command(1);
    ASSERT_EQ(send(fd, show.data(), show.size(), 0), 2);
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), -1);
    close(fd);
}

TEST_F(ManagementPortTest, EngineClientEndReachesThePort) {
    openPort();
    const std::string config = command(2, "", "from engine");
    // sendFromClientEnd injects a command through the port's own client socket, and it reaches the
    // same handlers as a command from the tool.
    EXPECT_TRUE(m_port->sendFromClientEnd(config.data(), config.size()));
    EXPECT_EQ(m_recorder.waitFor(1), (std::vector<std::string>{"config:from engine"}));
    // After close, isOpen is false, sends are refused and the socket file is removed.
    onLoop([this] { m_port->close(); });
    EXPECT_FALSE(m_port->isOpen());
    EXPECT_FALSE(m_port->sendFromClientEnd(config.data(), config.size()));
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(ManagementPortTest, SocketIsPrivateAndThePathIsChecked) {
    // Stale socket from an earlier run: replaced.
    {
        int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
        // Binding leaves the socket file behind after close, just as a crashed run would.
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(stale);
    }
    openPort();
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The socket file is readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    onLoop([this] { m_port.reset(); });

    // A regular file in the way is not removed.
    FILE* file = fopen(m_path.c_str(), "w");
    fclose(file);
    // open refuses, and the regular file is left in place.
    EXPECT_FALSE(onLoop([&] { return ManagementPort::open(m_io, m_path, recordingHandlers()); }));
    EXPECT_TRUE(std::filesystem::is_regular_file(m_path));
    unlink(m_path.c_str());

    // A directory others can enter is refused; a missing one is made private.
    chmod(m_directory.c_str(), 0755);
    EXPECT_FALSE(onLoop([&] { return ManagementPort::open(m_io, m_path, recordingHandlers()); }));
    chmod(m_directory.c_str(), 0700);
    const std::string nested = m_directory + "/run/" + ManagementPort::kSocketName;
    // The missing run directory is created with mode 0700.
    auto port = onLoop([&] { return ManagementPort::open(m_io, nested, recordingHandlers()); });
    ASSERT_TRUE(port);
    ASSERT_EQ(stat((m_directory + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    onLoop([&] { port.reset(); });
}

// Runs `sendAs` in a child with another user id; its exit code is 0 when
// the datagram went out.
int sendAsOtherUser(const std::string& path, const std::string& bytes) {
    // The address is filled in before fork, so the child only drops its ids and sends. Exit codes:
    // 3 if dropping ids failed, 4 if no socket, 1 if the send failed; -1 if the child did not exit
    // normally.
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path.c_str(), sizeof(to.sun_path) - 1);
    pid_t child = fork();
    if (child == 0) {
        // The group is changed first, because once the user id is dropped the process may no
        // longer change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (fd < 0) _exit(4);
        ssize_t sent =
            sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        _exit(sent == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ManagementPortTest, SenderWithoutAccessGetsNothingIn) {
    // Only root can switch to another user id in the child.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    openPort();
    const std::string size = command(3, "", "", 100);
    // The file permissions stop it at the door.
    EXPECT_EQ(sendAsOtherUser(m_path, size), 1);
    // With the door forced open, the kernel's credentials still give it away.
    chmod(m_directory.c_str(), 0711);
    chmod(m_path.c_str(), 0666);
    // Here the send succeeds, yet the handler must not run; the single expected event below shows
    // that the size command was dropped.
    EXPECT_EQ(sendAsOtherUser(m_path, size), 0);
    chmod(m_path.c_str(), 0600);
    chmod(m_directory.c_str(), 0700);

    // The second sendAsOtherUser call has already reached the socket, so its datagram is queued
    // ahead of this one.
    FILE* quiet = fopen("/dev/null", "w");
    clientManagement::getInstance().changeConfig(m_path, "mine", quiet);
    fclose(quiet);
    // Datagrams are handled in order: once this one is in, the others were seen.
    EXPECT_EQ(m_recorder.waitFor(1), (std::vector<std::string>{"config:mine"}));
}

TEST_F(ManagementPortTest, DefaultHandlersDriveTheEngine) {
    // The log level, session limit and session table are shared singletons, so their values are
    // saved here and restored at the end for other tests.
    auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
    const int level = log->getLevel();
    const uint32_t limit = hxproxy::ClientConfigure::instance()->m_sessionSize;
    auto* manager = hxproxy::SessionInfoManager::instance();
    manager->addSession("tunnel", "192.0.2.77", 8080, 6, "default.example");

    auto port = onLoop([&] { return ManagementPort::open(m_io, m_path, ManagementPort::defaultHandlers()); });
    ASSERT_TRUE(port);
    auto& tool = clientManagement::getInstance();
    FILE* quiet = fopen("/dev/null", "w");
    tool.changeLogLevel(m_path, "ERROR", quiet);
    tool.setSessionSize(m_path, 10, quiet);
    fclose(quiet);
    FILE* out = tmpfile();
    tool.showSessionInfo(m_path, out);  // handled after the two above
    fflush(out);
    rewind(out);
    std::string text;
    char line[512];
    while (fgets(line, sizeof(line), out)) text += line;
    fclose(out);
    EXPECT_NE(text.find("192.0.2.77:8080"), std::string::npos) << text;
    EXPECT_EQ(log->getLevel(), hxproxy::NuvixLog::parseLevel("ERROR"));
    // The sent limit of 10 is below the minimum, so it is stored as 50.
    EXPECT_EQ(hxproxy::ClientConfigure::instance()->m_sessionSize, 50u);

    onLoop([&] { port.reset(); });
    // Restored after the port is gone, so no handler can change them again.
    log->setLevel(level);
    hxproxy::ClientConfigure::instance()->m_sessionSize = limit;
    manager->reset();
}

TEST(ManagementPortLimit, SessionLimitFromWireValue) {
    // 0 stays 0; 1 to 49 rise to 50; 50 to 2000 stay unchanged; anything above 2000 and any
    // negative value become 2000.
    const std::pair<int32_t, uint32_t> cases[] = {{0, 0},     {1, 50},          {49, 50},     {50, 50},
                                                  {120, 120}, {1999, 1999},     {2000, 2000}, {5000, 2000},
                                                  {-1, 2000}, {INT32_MIN, 2000}};
    for (const auto& [wire, stored] : cases) EXPECT_EQ(ManagementPort::sessionLimit(wire), stored) << wire;
}

}  // namespace
