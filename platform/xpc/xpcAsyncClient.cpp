/*
 * Runs a client connection to a Unix stream socket service on one background thread, matching
 * replies to calls by request id. All state lives in Impl under one mutex. The thread polls the
 * socket and an eventfd, runs posted tasks, decodes reply frames and hands each one to the
 * callbacks waiting on its id. Every user callback runs on that thread with the mutex released.
 * The expected order is create, set the handlers, resume, then call or send; invalidate fails what
 * waits, queues the invalidation handler and stops the loop.
 */
#include "platform/xpc/xpcAsyncClient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/xpc/peerCredentials.h"

namespace hxplatform::xpc {

namespace {

// Callbacks held for one call until its reply or failure; either may be empty.
struct Pending {
    AsyncConnection::ReplyFn reply;
    AsyncConnection::ErrorFn error;
};

}  // namespace

struct AsyncConnection::Impl {
    explicit Impl(Options o) : options(std::move(o)), decoder(options.maxMessage) {}
    ~Impl() {
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
    }

    Options options;
    // Copied out under the lock before use, so replacing a handler never races a running one.
    std::function<void()> interruption;
    std::function<void()> invalidation;

    // Guards every field below, including the decoder and the pending map.
    std::mutex mutex;
    int fd = -1;
    // The eventfd that interrupts poll when a task is posted or the socket changes.
    int wake = -1;
    bool started = false;
    bool invalidated = false;
    bool stopping = false;
    // Request ids start at 1 and each call or send takes the next one.
    uint64_t nextId = 1;
    std::map<uint64_t, Pending> pending;
    std::deque<std::function<void()>> tasks;
    FrameDecoder decoder;
    std::thread thread;

    void post(std::function<void()> task) {
        // Caller holds the mutex.
        tasks.push_back(std::move(task));
        signal();
    }
    void signal() const {
        // Without an eventfd there is nothing to signal.
        if (wake < 0) return;
        uint64_t one = 1;
        // Any nonzero counter wakes poll, so a failed add is ignored.
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof(one));
    }

    // Caller holds the mutex.
    bool connectLocked(std::string& error) {
        sockaddr_un addr{};
        // The path must fit in sun_path with its NUL, which the copy below includes.
        if (options.path.size() >= sizeof(addr.sun_path)) {
            error = "socket path too long";
            return false;
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, options.path.c_str(), options.path.size() + 1);
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            error = options.path + ": " + std::strerror(errno);
            if (s >= 0) ::close(s);
            return false;
        }
        // Options default to uid 0, so unless the owner changes it, only a service running as root
        // is accepted.
        if (options.requiredPeerUid) {
            PeerCredentials peer;
            if (!readPeerCredentials(s, peer) || peer.uid != *options.requiredPeerUid) {
                error = options.path + ": the service does not run as the expected user";
                ::close(s);
                return false;
            }
        }
        fd = s;
        // A fresh decoder keeps bytes left from an earlier socket out of the new stream.
        decoder = FrameDecoder(options.maxMessage);
        // Wakes run, which may be polling only the eventfd, so that it starts watching the new
        // socket.
        signal();
        return true;
    }

    bool sendAll(const std::string& frame) const {
        size_t done = 0;
        while (done < frame.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; the socket is
            // blocking, so this waits with the mutex held.
            ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The socket ended under us: fail what waits, tell the owner, and wait for
    // the next call to connect again.
    void dropSocket(std::unique_lock<std::mutex>& lock, const std::string& why) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        // Taking the map before unlocking means a call made by a callback is not failed along with
        // these.
        auto failed = std::move(pending);
        pending.clear();
        // An interruption is reported only while the connection is still valid.
        bool interrupted = !invalidated;
        auto handler = interruption;
        // Callbacks run without the lock so they can call back into the connection.
        lock.unlock();
        for (auto& [id, p] : failed)
            if (p.error) p.error(why);
        if (interrupted && handler) handler();
        lock.lock();
    }

    void deliver(std::unique_lock<std::mutex>& lock, Reply reply) {
        auto it = pending.find(reply.id);
        // Replies to sends are also dropped here, since sends register nothing.
        if (it == pending.end()) return;  // a reply nobody waits for
        Pending p = std::move(it->second);
        // Erased before unlocking, so each pending entry is answered once.
        pending.erase(it);
        lock.unlock();
        if (!reply.error.empty()) {
            if (p.error) p.error(reply.error);
        } else if (p.reply) {
            p.reply(std::move(reply.value));
        }
        lock.lock();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // Tasks run in posting order, each without the lock.
            while (!tasks.empty()) {
                auto task = std::move(tasks.front());
                tasks.pop_front();
                lock.unlock();
                task();
                lock.lock();
            }
            // Checked after the drain, so the task posted by invalidate runs before the loop ends.
            if (stopping) break;
            pollfd p[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
            nfds_t count = fd >= 0 ? 2 : 1;
            // Remembers the polled socket; if a call reconnects during the poll, the results
            // belong to the old descriptor and are skipped.
            int current = fd;
            lock.unlock();
            int r = ::poll(p, count, -1);
            lock.lock();
            if (r < 0) continue;
            if (p[0].revents & POLLIN) {
                uint64_t v;
                // Draining the counter lets the next poll block again.
                [[maybe_unused]] ssize_t n = ::read(wake, &v, sizeof(v));
            }
            if (count < 2 || current != fd || !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[16384];
            // MSG_DONTWAIT keeps recv from blocking while the mutex is held.
            ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A return of 0 is an orderly close, which is also how a shutdown made by call or by a
            // bad frame shows up. dropSocket then fails what waits and reports the interruption.
            if (n <= 0) {
                dropSocket(lock, "connection interrupted");
                continue;
            }
            decoder.feed(buf, static_cast<size_t>(n));
            std::string body;
            for (;;) {
                auto st = decoder.next(body);
                if (st == FrameDecoder::Status::kNeedMore) break;
                std::string error;
                std::optional<Reply> reply;
                if (st == FrameDecoder::Status::kFrame) reply = decodeReply(body, error);
                if (!reply) {
                    ::shutdown(fd, SHUT_RDWR);  // a peer that speaks nonsense is dropped
                    break;
                }
                deliver(lock, std::move(*reply));
                // deliver unlocked the mutex, so a callback may have reconnected; the old stream's
                // frames are then abandoned.
                if (current != fd) break;
            }
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::shared_ptr<AsyncConnection> AsyncConnection::create(Options options) {
    return std::shared_ptr<AsyncConnection>(new AsyncConnection(std::move(options)));
}

AsyncConnection::AsyncConnection(Options options) : m_impl(std::make_shared<Impl>(std::move(options))) {
    // A non-blocking counter starting at 0; if creation fails, wake stays -1.
    m_impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

AsyncConnection::~AsyncConnection() {
    invalidate();
    // When the last reference drops inside a handler on the queue thread itself, joining would
    // wait on itself, so the thread is detached. It keeps Impl alive through its own shared_ptr.
    if (m_impl->thread.joinable()) {
        if (m_impl->thread.get_id() == std::this_thread::get_id())
            m_impl->thread.detach();
        else
            m_impl->thread.join();
    }
}

void AsyncConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->interruption = std::move(handler);
}

void AsyncConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->invalidation = std::move(handler);
}

void AsyncConnection::resume() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Runs once; after invalidate it does nothing.
    if (m_impl->started || m_impl->invalidated) return;
    m_impl->started = true;
    std::string ignored;
    // A failed connect leaves fd at -1, and the next call tries again.
    m_impl->connectLocked(ignored);
    auto impl = m_impl;
    m_impl->thread = std::thread([impl] { impl->run(); });
}

void AsyncConnection::call(const std::string& method, nlohmann::json args, ReplyFn reply, ErrorFn error) {
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> lock(d.mutex);
    // Failures are posted rather than called, so error runs on the queue and never inside call().
    auto fail = [&d, &error](std::string why) {
        if (error) d.post([error, why] { error(why); });
    };
    if (d.invalidated || !d.started)
        return fail(d.invalidated ? "connection invalid" : "connection not resumed");
    std::string why;
    // Reconnects lazily after an interruption.
    if (d.fd < 0 && !d.connectLocked(why)) return fail(why);
    uint64_t id = d.nextId++;
    // send passes neither callback, so nothing is tracked and wantsReply tells the service not to
    // answer.
    bool wantsReply = static_cast<bool>(reply) || static_cast<bool>(error);
    if (wantsReply) d.pending[id] = Pending{std::move(reply), error};
    if (!d.sendAll(encodeRequest(Request{id, method, std::move(args), wantsReply}))) {
        // The queue's thread sees the socket end and fails the call there.
        ::shutdown(d.fd, SHUT_RDWR);
        d.signal();
    }
}

void AsyncConnection::send(const std::string& method, nlohmann::json args) {
    call(method, std::move(args), nullptr, nullptr);
}

void AsyncConnection::invalidate() {
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> lock(d.mutex);
    // Repeated calls do nothing.
    if (d.invalidated) return;
    d.invalidated = true;
    // The shutdown shows as a hang-up to the thread; run closes the descriptor when it exits.
    if (d.fd >= 0) ::shutdown(d.fd, SHUT_RDWR);
    auto failed = std::move(d.pending);
    d.pending.clear();
    // Moving the handler out makes it run at most once; clearing interruption silences later
    // drops.
    auto handler = std::move(d.invalidation);
    d.interruption = nullptr;
    // Calls are refused before resume, so no calls can be pending here, and the invalidation
    // handler is discarded unrun.
    if (!d.started) {
        // No queue was ever started: nobody to run the handlers on.
        if (d.fd >= 0) ::close(d.fd);
        d.fd = -1;
        return;
    }
    // Posted before stopping is set under the same lock, so the thread runs it before leaving its
    // loop.
    d.post([failed = std::move(failed), handler = std::move(handler)]() mutable {
        for (auto& [id, p] : failed)
            if (p.error) p.error("connection invalid");
        if (handler) handler();
    });
    d.stopping = true;
}

bool AsyncConnection::isConnected() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->fd >= 0;
}

bool AsyncConnection::isValid() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return !m_impl->invalidated;
}

}  // namespace hxplatform::xpc
