// The remote-call service over a real Unix socket: calls and replies, the
// peer check, protocol violations and the invalidation of connections.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/xpc/xpcClient.h"
#include "platform/xpc/xpcConnection.h"
#include "platform/xpc/xpcListener.h"
#include "tests/support/descriptorsExhausted.h"
#include "tests/support/wait.h"

using namespace hxplatform::xpc;
using nlohmann::json;

namespace {

// Fixture running a real listener on its own io_context thread; the socket path lies in a "sub"
// directory that does not exist before start, and each accepted connection stays in m_kept until
// it is invalidated, with calls and invalidations counted for the tests.
class XpcService : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hx-xpc-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_dir = tmpl;
        m_path = m_dir + "/sub/helper.sock";
        setLogSink([](const std::string&) {});
    }
    void TearDown() override {
        stop();
        std::filesystem::remove_all(m_dir);
        setLogSink(nullptr);
    }

    void start(PeerPolicy policy) {
        ListenerSettings s;
        s.path = m_path;
        s.policy = policy;
        // A 4096-byte message limit, so the 5000-byte frame in the protocol test is over it.
        s.maxMessage = 4096;
        m_listener = std::make_unique<Listener>(m_io, s);
        std::string error;
        ASSERT_TRUE(m_listener->open(error)) << error;
        m_listener->setAcceptHandler([this](const std::shared_ptr<Connection>& c) {
            c->setExportedInterface(std::make_shared<Interface>(
                std::vector<MethodSpec>{{"echo:", {ArgKind::kText}}, {"later:", {}}}));
            // later: replies from a detached thread, so replies made off the loop thread are
            // covered as well.
            c->setExportedObject([this](const Request& r, Connection::ReplyFn reply) {
                ++m_calls;
                if (r.method == "echo:" && reply) reply(r.args[0]);
                // Answers from another thread, as an engine callback would.
                if (r.method == "later:" && reply) std::thread([reply] { reply("late"); }).detach();
            });
            std::weak_ptr<Connection> weak = c;
            // The weak capture keeps the connection's own handler from owning it; the handler
            // counts the invalidation and removes the connection from m_kept.
            c->setInvalidationHandler([this, weak] {
                ++m_invalidations;
                m_kept.erase(weak.lock());
            });
            m_kept.insert(c);
            c->resume();
            return true;
        });
        m_listener->resume();
        m_thread = std::thread([this] { m_io.run(); });
    }
    void stop() {
        if (!m_thread.joinable()) return;
        std::promise<void> done;
        // The listener and the connections are released on the loop thread, and the promise holds
        // the caller until that is done; only then does the work guard go and the loop stop.
        boost::asio::post(m_io, [this, &done] {
            m_listener.reset();
            m_kept.clear();
            done.set_value();
        });
        done.get_future().wait();
        m_work.reset();
        m_io.stop();
        m_thread.join();
    }
    bool waitFor(const std::function<bool()>& cond) { return hxtest::waitFor(cond); }

    std::string m_dir, m_path;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work{m_io.get_executor()};
    std::unique_ptr<Listener> m_listener;
    std::set<std::shared_ptr<Connection>> m_kept;
    std::thread m_thread;
    std::atomic<int> m_calls{0};
    std::atomic<int> m_invalidations{0};
};

PeerPolicy ownGroup() {
    return PeerPolicy{::getegid()};
}

}  // namespace

TEST_F(XpcService, AnswersCallsInOrderAndFromOtherThreads) {
    start(ownGroup());
    struct stat st {};
    // Opening the listener created the missing sub directory and left a socket file at the path.
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    Client client;
    std::string error;
    ASSERT_TRUE(client.connect(m_path, error)) << error;
    for (const char* text : {"one", "two"}) {
        auto v = client.call("echo:", json::array({text}), error);
        ASSERT_TRUE(v) << error;
        EXPECT_EQ(*v, text);
    }
    auto late = client.call("later:", json::array(), error);
    ASSERT_TRUE(late) << error;
    EXPECT_EQ(*late, "late");
    // A request without a reply block is served and answered by nothing.
    ASSERT_TRUE(client.send("echo:", json::array({"quiet"}), error));
    auto after = client.call("echo:", json::array({"after"}), error);
    ASSERT_TRUE(after) << error;
    EXPECT_EQ(*after, "after");
    // Five calls in all: "one", "two", "later", the quiet send and "after"; the quiet request was
    // served even though no reply went back.
    EXPECT_EQ(m_calls.load(), 5);
}

TEST_F(XpcService, ClosingTheClientInvalidatesItsConnectionOnce) {
    start(ownGroup());
    Client a, b;
    std::string error;
    ASSERT_TRUE(a.connect(m_path, error));
    ASSERT_TRUE(b.connect(m_path, error));
    ASSERT_TRUE(a.call("echo:", json::array({"x"}), error));
    ASSERT_TRUE(b.call("echo:", json::array({"x"}), error));
    // Closing one client invalidates only its own connection: b still gets answers, and its close
    // brings the count to two.
    a.close();
    ASSERT_TRUE(waitFor([this] { return m_invalidations == 1; }));
    EXPECT_TRUE(b.call("echo:", json::array({"still"}), error)) << error;
    b.close();
    ASSERT_TRUE(waitFor([this] { return m_invalidations == 2; }));
}

TEST_F(XpcService, ProtocolViolationsEndTheConnection) {
    start(ownGroup());
    std::string error;
    {
        Client c;
        ASSERT_TRUE(c.connect(m_path, error));
        // An unknown method is answered with the error "unknown method", and then the connection
        // is closed.
        EXPECT_FALSE(c.call("unknown:", json::array(), error));
        EXPECT_EQ(error, "unknown method");
        EXPECT_TRUE(c.waitClosed(std::chrono::seconds(5)));
    }
    {
        Client c;
        ASSERT_TRUE(c.connect(m_path, error));
        // echo: is given a number where it wants text, so the call fails and the connection
        // closes.
        EXPECT_FALSE(c.call("echo:", json::array({1}), error));
        EXPECT_TRUE(c.waitClosed(std::chrono::seconds(5)));
    }
    // Raw bytes that bypass the client: a frame whose body is not JSON, a lone four-byte header,
    // and a 5000-byte body over the fixture's 4096 limit; each one must make the helper close the
    // socket.
    for (const std::string& raw :
         {encodeFrame("garbage"), std::string("\x7f\xff\xff\xff", 4), encodeFrame(std::string(5000, ' '))}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, m_path.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
        char buf[256];
        ssize_t n;
        // Reads until recv returns 0, which is the peer's orderly close; -1 would mean an error
        // instead.
        while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
        }
        EXPECT_EQ(n, 0) << "the helper closes the connection";
        ::close(fd);
    }
    EXPECT_EQ(m_calls.load(), 0);
    // Five invalidations: the two clients and the three raw sockets, each accepted as a connection
    // before its violation.
    EXPECT_TRUE(waitFor([this] { return m_invalidations == 5; }));
}

// A policy with no group leaves root as the only caller that is allowed.
TEST_F(XpcService, RefusesCallersOutsideRootAndTheApplicationGroup) {
    // Root always passes, so the refused caller is a child that gave it up.
    start(PeerPolicy{std::nullopt});
    std::string error;
    Client root;
    // mkdtemp makes the directory 0700, so it is opened up for the child to reach the socket once
    // it is no longer root.
    if (::geteuid() == 0) {
        ::chmod(m_dir.c_str(), 0755);
        ASSERT_TRUE(root.connect(m_path, error));
        EXPECT_TRUE(root.call("echo:", json::array({"root"}), error)) << error;
        pid_t child = ::fork();
        if (child == 0) {
            // The group is dropped first, because after setuid to a non-root user the process
            // could no longer change its group; exit codes 3, 4 and 5 tell which step failed, and
            // 0 means the call was refused with "not authorized".
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
            Client c;
            std::string e;
            if (!c.connect(m_path, e)) _exit(4);
            auto v = c.call("echo:", json::array({"x"}), e);
            _exit(!v && e == "not authorized" ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        Client c;
        // When not root, the connect itself succeeds, and the refusal arrives as the reply to the
        // first call.
        ASSERT_TRUE(c.connect(m_path, error));
        EXPECT_FALSE(c.call("echo:", json::array({"x"}), error));
        EXPECT_EQ(error, "not authorized");
    }
    // Only root's echo reached the exported object.
    EXPECT_EQ(m_calls.load(), ::geteuid() == 0 ? 1 : 0);
    EXPECT_EQ(m_invalidations.load(), 0) << "a refused caller never became a connection";
}

TEST(XpcPeerPolicy, RootOrTheGroupAsPrimaryOrSupplementary) {
    // member has group 500 among its supplementary groups, primary has 500 as its own group, and
    // other has neither; root passes under either policy.
    PeerCredentials root{1, 0, 0, {}};
    PeerCredentials member{1, 1000, 1000, {27, 500}};
    PeerCredentials primary{1, 1000, 500, {}};
    PeerCredentials other{1, 1000, 1000, {27}};
    PeerPolicy noGroup{std::nullopt}, group{500};
    EXPECT_TRUE(noGroup.allows(root));
    EXPECT_FALSE(noGroup.allows(member));
    EXPECT_TRUE(group.allows(root));
    EXPECT_TRUE(group.allows(member));
    EXPECT_TRUE(group.allows(primary));
    EXPECT_FALSE(group.allows(other));
}

// With no descriptor left the caller stays in the backlog and every accept
// fails at once: the listener waits between tries instead of spinning, logs
// the burst once, and serves again when descriptors are back.
TEST_F(XpcService, AcceptBacksOffWhileDescriptorsRunOutAndServesAgainAfter) {
    // Shared with the sink: the loop may log after this body has returned.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto log = std::make_shared<Log>();
    setLogSink([log](const std::string& line) {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->lines.push_back(line);
    });
    // Counts the captured lines that begin with start.
    const auto logged = [log](const std::string& start) {
        std::lock_guard<std::mutex> lock(log->mutex);
        return std::count_if(log->lines.begin(), log->lines.end(),
                             [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    };
    start(ownGroup());
    std::string error;
    {
        // Served once before: the paths the accept takes have run.
        Client warm;
        ASSERT_TRUE(warm.connect(m_path, error)) << error;
        ASSERT_TRUE(warm.call("echo:", json::array({"warm"}), error)) << error;
    }
    // acceptFailures is read on the loop thread through post, and the promise carries the count
    // back to the test thread.
    const auto failures = [this] {
        std::promise<size_t> count;
        boost::asio::post(m_io, [&] { count.set_value(m_listener->acceptFailures()); });
        return count.get_future().get();
    };
    // UBSan reads a file the first time it checks a type: the types the
    // failing accepts meet are checked once now, while descriptors are left.
    EXPECT_EQ(failures(), 0u);
    EXPECT_FALSE(boost::system::error_code(EMFILE, boost::system::system_category()).message().empty());
    {
        // A 1 ms timer is armed and waited for on the loop while descriptors remain, so a timer
        // has run there before the accepts start failing.
        std::promise<void> fired;
        boost::asio::steady_timer timer(m_io);
        boost::asio::post(m_io, [&] {
            timer.expires_after(std::chrono::milliseconds(1));
            timer.async_wait([&](const boost::system::error_code&) { fired.set_value(); });
        });
        fired.get_future().wait();
    }
    // The caller's socket is made now, because no descriptor can be opened once they are
    // exhausted.
    const int caller = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(caller, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, m_path.c_str(), sizeof to.sun_path - 1);

    hxtest::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.lowered());
    const auto failingSince = std::chrono::steady_clock::now();
    // The connect lands in the listen backlog and succeeds, even though the listener cannot accept
    // it.
    ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    size_t seen = 0;
    // seen keeps the last count read, so the message below can report it if waitFor gives up.
    const bool retried = waitFor([&] { return (seen = failures()) >= 3; });
    const auto failing = std::chrono::steady_clock::now() - failingSince;
    // Limits are restored before the asserts, so a failure does not leave the rest of the run
    // without descriptors.
    ASSERT_TRUE(exhausted.restore());
    // For the bound below, a 1 s failing span allows 1000 / 90 + 2 = 13 failures with integer
    // division; the 90 ms and the 2 give slack around the intended 100 ms spacing.
    ASSERT_TRUE(retried) << seen << " failed accepts";
    // Armed again at once, it would fail thousands of times in this span.
    EXPECT_LE(seen, static_cast<size_t>(failing / std::chrono::milliseconds(90)) + 2)
        << "about one try per 100 ms";
    // The whole burst of failures gives a single log line.
    EXPECT_EQ(logged("xpc: accept failed"), 1);

    // Descriptors back: the caller that waited is taken and served.
    const std::string request = encodeRequest({7, "echo:", json::array({"waited"}), true});
    // The request is written as a raw frame on the socket that waited in the backlog.
    ASSERT_EQ(::send(caller, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // A 10 s receive timeout ends the read below if no reply comes.
    timeval limit{10, 0};
    ::setsockopt(caller, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    FrameDecoder decoder;
    std::string body;
    char buf[512];
    ssize_t n = 0;
    // next is tried before each recv, so reading stops as soon as a whole frame is decoded, or at
    // end of stream, an error or the timeout.
    while (decoder.next(body) == FrameDecoder::Status::kNeedMore && (n = ::recv(caller, buf, sizeof buf, 0)) > 0)
        decoder.feed(buf, static_cast<size_t>(n));
    ::close(caller);
    auto reply = decodeReply(body, error);
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ(reply->id, 7u);
    EXPECT_EQ(reply->value, "waited");
    // Recovery is logged once, and the failure count is back to zero.
    EXPECT_EQ(logged("xpc: accepting again after"), 1);
    EXPECT_EQ(failures(), 0u);

    // And a new caller is served too.
    Client after;
    ASSERT_TRUE(after.connect(m_path, error)) << error;
    auto value = after.call("echo:", json::array({"after"}), error);
    ASSERT_TRUE(value) << error;
    EXPECT_EQ(*value, "after");
}

TEST_F(XpcService, ASecondListenerDoesNotStealALiveSocket) {
    start(ownGroup());
    boost::asio::io_context io;
    // A second listener on the same path, with a live socket behind it, must fail to open rather
    // than take over the path.
    Listener second(io, ListenerSettings{m_path, -1, {}, kDefaultMaxMessage});
    std::string error;
    EXPECT_FALSE(second.open(error));
    Client c;
    ASSERT_TRUE(c.connect(m_path, error));
    EXPECT_TRUE(c.call("echo:", json::array({"first"}), error)) << error;
}

TEST(XpcListenerPath, NeverReplacesAFileThatIsNotASocket) {
    char tmpl[] = "/tmp/hx-xpc-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/precious";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("data", f);
        std::fclose(f);
    }
    boost::asio::io_context io;
    Listener listener(io, ListenerSettings{path, -1, {}, kDefaultMaxMessage});
    std::string error;
    // open refuses a path that holds a regular file, and the file is left in place.
    EXPECT_FALSE(listener.open(error));
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    std::filesystem::remove_all(tmpl);
}

// A caller that connects while the service drops its listener: the accept
// completes in the loop turn that destroys the listener and must find it gone,
// not run on freed memory (the sanitizer reports that).
TEST(XpcListenerPath, AnAcceptCompletedAsTheListenerGoesIsDropped) {
    char tmpl[] = "/tmp/hx-xpc-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string path = std::string(tmpl) + "/service";
    {
        boost::asio::io_context io;
        auto listener = std::make_unique<Listener>(
            io, ListenerSettings{path, -1, PeerPolicy{::getegid()}, kDefaultMaxMessage});
        std::string error;
        ASSERT_TRUE(listener->open(error)) << error;
        int accepted = 0;
        // The handler counts and returns false; accepted staying at 0 shows that it never ran.
        listener->setAcceptHandler([&](const std::shared_ptr<Connection>&) { return ++accepted, false; });
        const int caller = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
        ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // The destruction is queued before resume, so it runs before the accept completion that
        // resume queues behind it.
        boost::asio::post(io, [&] { listener.reset(); });
        // The caller waits already: the accept completes at once, queued
        // behind the destruction.
        listener->resume();
        // 100 ms lets both queued handlers run; afterwards the listener is gone and the accept was
        // dropped without reaching the handler.
        io.run_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(listener);
        EXPECT_EQ(accepted, 0);
        ::close(caller);
    }
    std::filesystem::remove_all(tmpl);
}
