// The application's asynchronous connection against the real service on a
// Unix socket: multiplexed calls, replies on the connection's own thread,
// interruption and reconnection, invalidation and the service's user check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/xpc/xpcAsyncClient.h"
#include "platform/xpc/xpcConnection.h"
#include "platform/xpc/xpcListener.h"
#include "tests/support/wait.h"

using namespace hxplatform::xpc;
using nlohmann::json;

namespace {

// One run of the service on its own event loop.
class Service {
public:
    // Listens on the path and allows only the test's own effective group, serving echo: and
    // silent: on each accepted connection; the io_context thread starts last, once the handlers
    // are in place.
    explicit Service(const std::string& path) {
        ListenerSettings s;
        s.path = path;
        s.policy = PeerPolicy{::getegid()};
        m_listener = std::make_unique<Listener>(m_io, s);
        std::string error;
        EXPECT_TRUE(m_listener->open(error)) << error;
        m_listener->setAcceptHandler([this](const std::shared_ptr<Connection>& c) {
            c->setExportedInterface(std::make_shared<Interface>(
                std::vector<MethodSpec>{{"echo:", {ArgKind::kText}}, {"silent:", {}}}));
            // silent: is served by doing nothing, so its caller never gets a reply; echo: answers
            // only the requests that want one.
            c->setExportedObject([](const Request& r, Connection::ReplyFn reply) {
                if (r.method == "echo:" && reply) {
                    // Out of order: later requests may be answered first.
                    std::string text = r.args[0];
                    std::thread([reply, text] {
                        // The delay is the text length modulo 5, in milliseconds: "m1" waits 2 ms
                        // while "m3xxx", five characters long, waits 0 ms and can overtake it, so
                        // replies leave in a different order from the requests.
                        std::this_thread::sleep_for(std::chrono::milliseconds(text.size() % 5));
                        reply(text);
                    }).detach();
                }
            });
            // m_kept keeps each connection alive; the invalidation handler holds only a weak
            // pointer, because a strong capture would make the connection hold a pointer to
            // itself, and it removes the connection from the set.
            std::weak_ptr<Connection> weak = c;
            c->setInvalidationHandler([this, weak] { m_kept.erase(weak.lock()); });
            m_kept.insert(c);
            c->resume();
            return true;
        });
        m_listener->resume();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~Service() {
        std::promise<void> done;
        // The listener and the connections belong to the loop's thread, so they are dropped there,
        // and the destructor waits on the promise until that has happened.
        boost::asio::post(m_io, [this, &done] {
            m_listener.reset();
            // The loop walks a copy because an invalidation handler erases its connection from
            // m_kept while the loop is running.
            for (auto c : std::set<std::shared_ptr<Connection>>(m_kept)) c->invalidate();
            m_kept.clear();
            done.set_value();
        });
        done.get_future().wait();
        // Once the work guard is released, the loop runs only while handlers are queued; the 200
        // ms timer gives the work the invalidations started time to finish before stop.
        m_work.reset();
        // What the invalidations started ends on the service's own thread.
        boost::asio::steady_timer drained(m_io, std::chrono::milliseconds(200));
        drained.async_wait([this](const boost::system::error_code&) { m_io.stop(); });
        m_thread.join();
    }

private:
    boost::asio::io_context m_io;
    // Keeps run() from returning while the loop has nothing queued, for example before the first
    // caller connects.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work{m_io.get_executor()};
    std::unique_ptr<Listener> m_listener;
    std::set<std::shared_ptr<Connection>> m_kept;
    std::thread m_thread;
};

class XpcAsyncClient : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hx-xpca-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_dir = tmpl;
        m_path = m_dir + "/helper.sock";
        setLogSink([](const std::string&) {});
    }
    void TearDown() override {
        std::filesystem::remove_all(m_dir);
        setLogSink(nullptr);
    }
    // uid is the user the service is expected to run as; the handlers only count events, so that
    // tests can check how often each one fired.
    std::shared_ptr<AsyncConnection> open(std::optional<uid_t> uid = ::geteuid()) {
        auto c = AsyncConnection::create({m_path, uid});
        c->setInterruptionHandler([this] { ++m_interruptions; });
        c->setInvalidationHandler([this] { ++m_invalidations; });
        c->resume();
        return c;
    }

    std::string m_dir, m_path;
    std::atomic<int> m_interruptions{0}, m_invalidations{0};
};

TEST_F(XpcAsyncClient, MultiplexesCallsAndRepliesOnItsOwnThread) {
    Service service(m_path);
    auto c = open();
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> got;
    std::set<std::thread::id> threads;
    // Sixty echo calls whose texts differ in length, so their replies come back out of order; each
    // closure captures its own text to match against its reply.
    const int n = 60;
    for (int i = 0; i < n; ++i) {
        std::string text = "m" + std::to_string(i) + std::string(i % 7, 'x');
        c->call("echo:", json::array({text}), [&, text](json value) {
            std::lock_guard<std::mutex> lock(mutex);
            got.emplace_back(text, value.get<std::string>());
            threads.insert(std::this_thread::get_id());
        });
    }
    ASSERT_TRUE(hxtest::waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size() == n;
    }));
    for (auto& [sent, answered] : got) EXPECT_EQ(sent, answered);
    // Every reply closure ran on one thread, and that thread is not the test's.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(m_interruptions, 0);
    // A call outside the interface is refused through the error closure (and
    // the service drops such a caller).
    std::atomic<bool> refused{false};
    // The value closure fails the test if it ever runs; only the error closure may run.
    c->call(
        "nope:", json::array(), [](json) { ADD_FAILURE(); }, [&](const std::string&) { refused = true; });
    EXPECT_TRUE(hxtest::waitFor([&] { return refused.load(); }));
}

TEST_F(XpcAsyncClient, InterruptedConnectionReconnectsOnTheNextCall) {
    auto service = std::make_unique<Service>(m_path);
    auto c = open();
    std::atomic<bool> pendingFailed{false};
    // silent: is never answered, so this call is still pending when the service goes away and must
    // end through its error closure.
    c->call(
        "silent:", json::array(), [](json) { ADD_FAILURE() << "no reply was sent"; },
        [&](const std::string&) { pendingFailed = true; });
    ASSERT_TRUE(hxtest::waitFor([&] { return c->isConnected(); }));
    // Destroying the service closes the socket under the connection: one interruption is counted
    // and the pending call fails, but the connection is still valid, just no longer connected.
    service.reset();
    ASSERT_TRUE(hxtest::waitFor([&] { return m_interruptions == 1; }));
    EXPECT_TRUE(pendingFailed);
    EXPECT_TRUE(c->isValid());
    EXPECT_FALSE(c->isConnected());

    // Nobody listens: the call fails, nothing is interrupted a second time.
    std::atomic<bool> failed{false};
    c->call(
        "echo:", json::array({"a"}), [](json) { ADD_FAILURE(); }, [&](const std::string&) { failed = true; });
    EXPECT_TRUE(hxtest::waitFor([&] { return failed.load(); }));

    // With a new service on the same path, the next call connects again by itself, with no second
    // interruption and no invalidation.
    service = std::make_unique<Service>(m_path);
    std::atomic<bool> answered{false};
    c->call("echo:", json::array({"again"}), [&](json v) { answered = v == "again"; });
    EXPECT_TRUE(hxtest::waitFor([&] { return answered.load(); }));
    EXPECT_EQ(m_interruptions, 1);
    EXPECT_EQ(m_invalidations, 0);
}

TEST_F(XpcAsyncClient, InvalidateEndsEverythingOnce) {
    Service service(m_path);
    auto c = open();
    std::atomic<int> errors{0};
    // A pending call whose error closure must run exactly once, even though invalidate is called
    // twice.
    c->call("silent:", json::array(), nullptr, [&](const std::string&) { ++errors; });
    c->invalidate();
    c->invalidate();
    ASSERT_TRUE(hxtest::waitFor([&] { return m_invalidations == 1 && errors == 1; }));
    // Once the connection is invalidated, a new call gets no callback of either kind.
    c->call(
        "echo:", json::array({"x"}), [](json) { ADD_FAILURE(); }, [&](const std::string&) { ++errors; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing may arrive
    EXPECT_EQ(errors, 1);  // the queue is gone: the late error has nowhere to run
    EXPECT_EQ(m_interruptions, 0);
    EXPECT_FALSE(c->isValid());
    // Dropping the last reference to an invalidated connection does not count a second
    // invalidation.
    c.reset();
    EXPECT_EQ(m_invalidations, 1);
}

TEST_F(XpcAsyncClient, RefusesAServiceRunningAsAnotherUser) {
    Service service(m_path);
    // Expects a user other than the one the service runs as: the call fails with an error naming
    // the expected user, the connection never counts as connected, and no interruption is
    // recorded.
    auto c = open(static_cast<uid_t>(::geteuid() + 4242));
    std::string why;
    std::atomic<bool> failed{false};
    c->call(
        "echo:", json::array({"x"}), [](json) { ADD_FAILURE(); },
        [&](const std::string& e) {
            why = e;
            failed = true;
        });
    ASSERT_TRUE(hxtest::waitFor([&] { return failed.load(); }));
    EXPECT_NE(why.find("expected user"), std::string::npos) << why;
    EXPECT_FALSE(c->isConnected());
    EXPECT_EQ(m_interruptions, 0);
}

}  // namespace
