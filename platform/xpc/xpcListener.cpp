/*
 * Opens the helper's service socket and runs its accept loop on the io_context. The socket is
 * either a descriptor adopted from the settings or a newly bound filesystem path. Each accepted
 * descriptor has its peer credentials read and checked against the settings' policy. A refused
 * caller gets one encoded error reply and is closed; an allowed one is wrapped in a Connection and
 * offered to the accept handler, which can decline it. Accept errors schedule the next accept
 * through the retry helper instead of looping at once. Lines from this layer go to one
 * process-wide sink guarded by a mutex.
 */
#include "platform/xpc/xpcListener.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/dispatch/acceptRetry.h"
#include "platform/xpc/xpcConnection.h"

namespace hxplatform::xpc {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kAcceptRetryPeriod{100};

std::mutex g_logMutex;
std::function<void(const std::string&)> g_logSink;

// Creates each missing directory above the last slash, recursing upward only when mkdir fails with
// something other than EEXIST. For "/run/hx/sock" it tries "/run/hx"; if that fails it makes
// "/run" first, then tries "/run/hx" again. A path with no slash, or only a leading one, needs
// nothing.
bool makeParentDirectory(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
    return makeParentDirectory(dir) && (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST);
}

// A socket file left by a process that is gone refuses connections.
bool somebodyListens(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy includes the terminating NUL; open has already checked that the path fits sun_path,
    // so this stays in bounds.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return live;
}

}  // namespace

void setLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logSink = std::move(sink);
}

// The sink is called with the mutex held and std::mutex is not recursive, so a sink must not call
// logLine or setLogSink.
void logLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logSink)
        g_logSink(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

struct Listener::Impl {
    explicit Impl(asio::io_context& io) : acceptor(io) {}
    asio::local::stream_protocol::acceptor acceptor;
    // Built with kAcceptRetryPeriod; it counts the failed accepts of a burst and runs the re-armed
    // accept after its timer.
    hxplatform::BasicAcceptRetry<std::chrono::steady_clock> retry{kAcceptRetryPeriod};
};

Listener::Listener(asio::io_context& io, ListenerSettings settings)
    : m_io(io), m_settings(std::move(settings)), m_impl(std::make_unique<Impl>(io)) {}

// Closing here also unlinks the socket path when open created it.
Listener::~Listener() {
    close();
}

bool Listener::open(std::string& error) {
    boost::system::error_code ec;
    // The adopted descriptor is already listening, so no path is touched and m_ownsPath stays
    // false: close will not unlink anything.
    if (m_settings.activationFd >= 0) {
        m_impl->acceptor.assign(asio::local::stream_protocol(), m_settings.activationFd, ec);
        if (ec) error = "activation socket: " + ec.message();
        return !ec;
    }
    const std::string& path = m_settings.path;
    // sun_path must hold the path plus its terminating NUL, hence >= rather than >.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
        error = "socket path empty or too long";
        return false;
    }
    struct stat st {};
    // lstat does not follow symlinks, so a symlink at the path counts as "not a socket" and is
    // refused.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        // A live server is left alone; only a stale socket file is unlinked so the bind can reuse
        // the name.
        if (somebodyListens(path)) {
            error = "another process serves " + path;
            return false;
        }
        ::unlink(path.c_str());
    }
    if (!makeParentDirectory(path)) {
        error = "cannot create the directory of " + path;
        return false;
    }
    // Bound and listening under a side name first, then renamed into place: a
    // caller that sees the path can connect at once, never meets a socket
    // that is bound but not yet listening.
    std::string staging = path + ".new";
    // When the ".new" name would not fit sun_path, the socket is bound at the final path itself
    // and the rename step is skipped.
    if (staging.size() >= sizeof(sockaddr_un::sun_path)) staging = path;
    ::unlink(staging.c_str());
    asio::local::stream_protocol::endpoint ep(staging);
    m_impl->acceptor.open(ep.protocol(), ec);
    if (!ec) m_impl->acceptor.bind(ep, ec);
    if (!ec) {
        // Anyone may connect; the kernel's record of the caller decides.
        ::chmod(staging.c_str(), 0666);
        m_impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        // A failed rename is turned into ec so it takes the same cleanup path as a bind or listen
        // error. m_ownsPath is set only when everything succeeded.
        if (!ec && staging != path && ::rename(staging.c_str(), path.c_str()) != 0)
            ec.assign(errno, boost::system::system_category());
        if (ec)
            ::unlink(staging.c_str());
        else
            m_ownsPath = true;
    }
    if (ec) {
        error = path + ": " + ec.message();
        return false;
    }
    return true;
}

void Listener::resume() {
    acceptNext();
}

void Listener::close() {
    // Stops a scheduled retry; a retry that still fires finds the acceptor closed and acceptNext
    // returns at once.
    m_impl->retry.stop();
    boost::system::error_code ec;
    if (m_impl->acceptor.is_open()) m_impl->acceptor.close(ec);
    if (m_ownsPath) {
        ::unlink(m_settings.path.c_str());
        m_ownsPath = false;
    }
}

void Listener::acceptNext() {
    if (!m_impl->acceptor.is_open()) return;
    // The handler checks the weak pointer before touching m_impl, because the short-circuit order
    // keeps it from reading a destroyed Listener.
    m_impl->acceptor.async_accept(
        [this, alive = std::weak_ptr<char>(m_alive)](const boost::system::error_code& ec,
                                                     asio::local::stream_protocol::socket s) {
            // One that completed before a close is dropped with its socket.
            if (ec == asio::error::operation_aborted || alive.expired() || !m_impl->acceptor.is_open())
                return;
            if (ec) {
                // Out of descriptors the caller stays in the backlog and the
                // next accept fails at once: wait before trying again.
                if (m_impl->retry.failed()) logLine("xpc: accept failed: " + ec.message());
                m_impl->retry.schedule(m_io, [this, alive] {
                    if (!alive.expired()) acceptNext();
                });
                return;
            }
            // succeeded() gives the failure count of the burst that just ended; a nonzero count is
            // logged once and acceptFailures reads 0 afterwards.
            if (const size_t failures = m_impl->retry.succeeded())
                logLine("xpc: accepting again after " + std::to_string(failures) + " failed accepts");
            boost::system::error_code e;
            // release hands the descriptor to Connection; if it fails, s still owns it. The loop
            // is re-armed either way.
            int fd = s.release(e);
            if (!e) onAccepted(fd);
            acceptNext();
        });
}

size_t Listener::acceptFailures() const {
    return m_impl->retry.failures();
}

void Listener::onAccepted(int fd) {
    PeerCredentials peer;
    if (!readPeerCredentials(fd, peer) || !m_settings.policy.allows(peer)) {
        logLine("xpc: refused caller pid=" + std::to_string(peer.pid) + " uid=" + std::to_string(peer.uid) +
                " gid=" + std::to_string(peer.gid));
        // A refused caller gets a reply with id 0. It is sent non-blocking and without SIGPIPE and
        // its result is ignored, so a slow or vanished peer cannot stall the loop or raise a
        // signal.
        std::string frame = encodeReply({0, nullptr, "not authorized"});
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    auto connection = Connection::adopt(m_io, fd, peer, m_settings.maxMessage);
    // Without a handler, or when the handler answers false, the connection is invalidated right
    // away.
    if (!m_accept || !m_accept(connection)) connection->invalidate();
}

}  // namespace hxplatform::xpc
