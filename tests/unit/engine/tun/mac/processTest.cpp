/*
 * Tests the layer that runs external programs. Command runs an argv and writes the command line
 * followed by its merged output to a stream. system_cmd spawns with an optional environment, feeds
 * io.in and collects io.out and io.err, and returns the exit status, 127 when exec fails, or -1 on
 * death by signal or time-out. spawn_process and wait_process are the pair without redirection,
 * and ActionList runs Action objects. The CommandTimeout fixture lowers the process-wide command
 * time-out and restores the default afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/tun/mac/action.h"
#include "engine/tun/mac/process.h"
#include "platform/programs/programWait.h"
#include "tests/support/wait.h"

namespace hxproxy {
namespace {

// Runs argv through Command and returns everything it wrote.
std::string runCommand(std::vector<std::string> argv) {
    std::ostringstream os;
    Command(std::move(argv)).execute(os);
    return os.str();
}

TEST(CommandRunner, EmptyArgvStartsNothing) {
    // With an empty argv, Command writes an error and starts no process.
    EXPECT_EQ(runCommand({}), "Error: command called with empty argv\n");
}

TEST(CommandRunner, MissingProgramExitsWith127Silently) {
    RedirectPipe::InOut io;
    // An exec failure in the child shows up as exit status 127 and produces no output, even with
    // combined streams; Command then prints only the command line.
    EXPECT_EQ(
        system_cmd("/nonexistent/prog", {"/nonexistent/prog"}, nullptr, io, RedirectPipe::COMBINE_OUT_ERR),
        127);
    EXPECT_TRUE(io.out.empty());
    EXPECT_EQ(runCommand({"/nonexistent/prog", "x"}), "/nonexistent/prog x\n");
}

TEST(CommandRunner, StandardErrorInterleavedInOrder) {
    // Command merges stderr into stdout in the order written (one, two, three), after the echoed
    // command line.
    std::string out = runCommand({"/bin/sh", "-c", "echo one; echo two >&2; echo three"});
    EXPECT_EQ(out, "/bin/sh -c echo one; echo two >&2; echo three\none\ntwo\nthree\n");

    RedirectPipe::InOut io;
    // Flags 0 keep the streams apart, and the exit status 3 is returned unchanged.
    EXPECT_EQ(system_cmd("/bin/sh", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, nullptr, io, 0), 3);
    EXPECT_EQ(io.out, "out\n");
    EXPECT_EQ(io.err, "err\n");
}

TEST(CommandRunner, LargeInputWhileOutputIsDrained) {
    // Far beyond a pipe's capacity in both directions at once.
    RedirectPipe::InOut io;
    // 4 MiB each way: if all input were written before any output was read, both sides would block
    // on full pipes.
    io.in.resize(4 * 1024 * 1024);
    for (size_t i = 0; i < io.in.size(); ++i) io.in[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(system_cmd("/bin/cat", {"/bin/cat"}, nullptr, io, 0), 0);
    EXPECT_EQ(io.out.size(), io.in.size());
    EXPECT_TRUE(io.out == io.in);
}

TEST(CommandRunner, ChildClosingInputEarlyDoesNotKillUs) {
    RedirectPipe::InOut io;
    // /bin/true exits without reading its 1 MiB of input; writing to the closed pipe must not end
    // this process, and the status is still 0.
    io.in.assign(1024 * 1024, 'x');
    EXPECT_EQ(system_cmd("/bin/true", {"/bin/true"}, nullptr, io, 0), 0);
}

TEST(CommandRunner, DeathBySignalGivesMinusOne) {
    RedirectPipe::InOut io;
    // Death by signal gives -1, and Command reports that the command failed.
    EXPECT_EQ(system_cmd("/bin/sh", {"/bin/sh", "-c", "kill -9 $$"}, nullptr, io, 0), -1);
    std::string out = runCommand({"/bin/sh", "-c", "kill -9 $$"});
    EXPECT_NE(out.find("Error: command failed to execute"), std::string::npos);
}

TEST(CommandRunner, OnlyStandardDescriptorsReachTheChild) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    RedirectPipe::InOut io;
    EXPECT_EQ(system_cmd("/bin/ls", {"/bin/ls", "/proc/self/fd"}, nullptr, io, 0), 0);
    ::close(leaked);
    std::istringstream in(io.out);
    std::string fd;
    while (in >> fd) EXPECT_LE(std::stoi(fd), 3) << io.out;  // 3 is ls's own directory
}

TEST(CommandRunner, SpawnWithoutRedirection) {
    // Without redirection, wait_process still returns the exit code 7; a given env list reaches
    // the child, which prints 42.
    EXPECT_EQ(wait_process(spawn_process("/bin/sh", {"/bin/sh", "-c", "exit 7"}, nullptr, nullptr)), 7);
    std::vector<std::string> env = {"HX_TEST=42"};
    RedirectPipe::InOut io;
    EXPECT_EQ(system_cmd("/bin/sh", {"/bin/sh", "-c", "echo $HX_TEST"}, &env, io, 0), 0);
    EXPECT_EQ(io.out, "42\n");
}

// Programs that never finish by themselves, under a short command time-out.
class CommandTimeout : public ::testing::Test {
protected:
    // A 1-second time-out keeps the hung programs short; mkdtemp gives each test its own directory
    // for the pid file.
    void SetUp() override {
        hxplatform::programs::setCommandTimeout(std::chrono::seconds(1));
        char tmpl[] = "/tmp/hx-cmd-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
        pidFile = dir + "/pid";
    }
    void TearDown() override {
        // The time-out is process-wide, so it is restored before other tests run.
        hxplatform::programs::setCommandTimeout(hxplatform::programs::kDefaultCommandTimeout);
        std::filesystem::remove_all(dir);
    }
    pid_t recordedPid() const {
        pid_t pid = 0;
        // Yields 0 when the file is missing or unreadable, which the callers check with ASSERT_GT.
        std::ifstream(pidFile) >> pid;
        return pid;
    }
    // Reaped: no process, not even a zombie.
    static bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
    // Ended; one that is not our child may wait as a zombie for its reaper.
    static bool ended(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The state follows the last ')', since the program name in parentheses may itself contain
        // ')'; a missing stat file means the process is gone.
        const auto close = line.rfind(')');
        return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
    }

    std::string dir, pidFile;
};

TEST_F(CommandTimeout, AHungProgramIsEndedReapedAndCountsAsFailed) {
    struct Case {
        const char* what;
        std::string script;
        bool recordsItself;  // else the pid is of a program it started
    };
    // One shell execs sleep, one ignores SIGTERM and must still be ended, and one leaves a
    // background sleep holding the output pipe open after the shell is gone.
    const Case cases[] = {
        {"sleeps", "echo $$ > " + pidFile + "; exec sleep 60", true},
        {"ignores SIGTERM", "trap '' TERM; echo $$ > " + pidFile + "; exec sleep 60", true},
        {"leaves a child holding the output", "sleep 60 & echo $! > " + pidFile + "; wait", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RedirectPipe::InOut io;
        // A time-out returns -1 with this message as the only output, even when a grandchild keeps
        // the pipe open.
        EXPECT_EQ(system_cmd("/bin/sh", {"/bin/sh", "-c", c.script}, nullptr, io, RedirectPipe::COMBINE_OUT_ERR), -1);
        EXPECT_EQ(io.out, "ended after 1000 ms without finishing\n");
        const pid_t pid = recordedPid();
        ASSERT_GT(pid, 0);
        // Only a pid that is our own child can be checked as fully reaped.
        if (c.recordsItself) EXPECT_TRUE(reaped(pid)) << pid;
        // Not our child: killed, it ends a moment later on its own.
        EXPECT_TRUE(hxtest::waitFor([&] { return ended(pid); })) << pid;
    }
}

TEST_F(CommandTimeout, ASetUpStepThatHangsFailsAndTheBareWaitIsBoundedToo) {
    Command step({"/bin/sh", "-c", "echo $$ > " + pidFile + "; exec sleep 60"});
    std::ostringstream os;
    // Command reports the time-out through succeeded() and its output; a bare spawn_process and
    // wait_process pair is bounded by the same time-out and reaps the process.
    step.execute(os);
    EXPECT_FALSE(step.succeeded());
    EXPECT_NE(os.str().find("ended after 1000 ms without finishing"), std::string::npos) << os.str();
    EXPECT_TRUE(reaped(recordedPid()));

    const pid_t pid = spawn_process("/bin/sleep", {"/bin/sleep", "60"}, nullptr, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_process(pid), -1);
    EXPECT_TRUE(reaped(pid));
}

class Throwing : public Action {
public:
    // Always throws, to check that ActionList contains the failure.
    void execute(std::ostream&) override { throw std::runtime_error("boom"); }
    std::string to_string() const override { return "throwing"; }
};

class Recording : public Action {
public:
    // Counts runs through a reference, so count must outlive the action.
    explicit Recording(int& count) : m_count(count) {}
    void execute(std::ostream& os) override {
        ++m_count;
        os << "ran" << std::endl;
    }
    std::string to_string() const override { return "recording"; }

private:
    int& m_count;
};

TEST(ActionListTest, FailingActionIsReportedAndTheRestRun) {
    int count = 0;
    ActionList list;
    list.add(RCPtr<Action>(new Recording(count)));
    list.add(RCPtr<Action>(new Throwing()));
    list.add(RCPtr<Action>(new Recording(count)));
    std::ostringstream os;
    // The exception is printed as "action exception: boom", and the next action still runs.
    list.execute(os);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(os.str(), "ran\naction exception: boom\nran\n");
}

TEST(ActionListTest, DestroyRunsOnceAndOnlyWhenEnabled) {
    int count = 0;
    ActionList list;
    list.add(RCPtr<Action>(new Recording(count)));
    std::ostringstream os;
    // destroy does nothing until enable_destroy(true); after that it runs the actions once, and a
    // second call runs none.
    list.destroy(os);
    EXPECT_EQ(count, 0);
    list.enable_destroy(true);
    list.destroy(os);
    list.destroy(os);
    EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace hxproxy
