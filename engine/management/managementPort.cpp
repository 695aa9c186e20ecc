/*
 * Runs the engine's management socket, a Unix datagram socket on the engine's asio loop. open
 * prepares a directory private to the engine's user and binds the socket there with mode 0600 and
 * SO_PASSCRED. It also connects a client-end socket to it, so the engine can inject commands
 * through sendFromClientEnd. arm waits for readability, and onReadable drains up to 64 datagrams
 * per wake-up; each must carry credentials of root or the engine's effective user. Accepted
 * datagrams are parsed as ControlInfo and dispatched to the Handlers, and a session-table request
 * is answered to the sender's address by a TableAnswer. Pending waits hold the Impl by shared_ptr,
 * and m_closed makes late callbacks return after close.
 */
#include "engine/management/managementPort.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "engine/management/clientManagement.h"
#include "engine/management/sessionInfoManager.h"
#include "proto/proxyProto.pb.h"

namespace hxproxy {

namespace {

using DatagramSocket = boost::asio::local::datagram_protocol::socket;

// Datagrams larger than this arrive truncated and are dropped.
constexpr size_t kReceiveCapacity = clientManagement::kMaxCommandDatagram;
// Datagrams handled per wake-up before the loop gets its turn again.
constexpr int kDatagramsPerWake = 64;
// The pause before retrying a table datagram that a full reader queue refused.
constexpr std::chrono::milliseconds kAnswerRetry{5};

// Fills address and its exact length for path. A path name counts its terminating NUL. An abstract
// name, which starts with NUL, is counted byte for byte with no terminator. Fails when path is
// empty or does not fit sun_path with room for a NUL.
bool makeAddress(const std::string& path, sockaddr_un& address, socklen_t& length) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    // A path name is terminated; an abstract one (leading NUL) is not.
    if (path[0] != '\0') length += 1;
    return true;
}

// "m.sock" gives ".", "/m.sock" gives "/", and "/run/x/m.sock" gives "/run/x".
std::string parentDirectory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Whoever can reach the socket can change the engine's configuration, so it
// lives in a directory only the engine's user can enter.
bool preparePrivateDirectory(const std::string& directory) {
    // lstat does not follow symbolic links, so a link where the directory should be fails the
    // S_ISDIR test.
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        // Only a missing directory is created, and it is created with mode 0700. Any other lstat
        // error, or a failed mkdir, aborts.
        if (errno != ENOENT || ::mkdir(directory.c_str(), 0700) != 0 ||
            ::lstat(directory.c_str(), &st) != 0) {
            HXLOG_ERROR("create management directory %s failed:%s", directory.c_str(), strerror(errno));
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        HXLOG_ERROR("management directory %s is not a directory", directory.c_str());
        return false;
    }
    // The directory must belong to the effective user and grant no group or other permission bits.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        HXLOG_ERROR("management directory %s is not private to the engine", directory.c_str());
        return false;
    }
    return true;
}

}  // namespace

class ManagementPort::Impl : public std::enable_shared_from_this<ManagementPort::Impl> {
public:
    // The Impl must be owned by a shared_ptr, because arm and showClientSessionList call
    // shared_from_this.
    Impl(boost::asio::io_context& io, std::string path, Handlers handlers, Options options)
        : m_io(io),
          m_path(std::move(path)),
          m_handlers(std::move(handlers)),
          m_options(options),
          m_buffer(kReceiveCapacity) {}

    // Only the client end is closed here; m_server's socket closes with its own destruction.
    ~Impl() { closeClientEnd(); }

    // The order matters. The directory must exist before bind, and the client end can only connect
    // once the server socket is bound. A client end that fails to open does not fail open;
    // sendFromClientEnd then returns false.
    bool open() {
        if (!preparePrivateDirectory(parentDirectory(m_path))) return false;
        if (!openServer()) return false;
        openClientEnd();
        m_closed = false;
        return true;
    }

    void close() {
        // m_closed is set before cancelling, so the aborted read wait, and any wait already
        // completed, return without rearming.
        m_closed = true;
        closeServer();
        closeClientEnd();
    }

    bool isOpen() const { return m_server && m_server->is_open(); }
    const std::string& path() const { return m_path; }
    // Gives -1 once the server is closed, which is how TableAnswer notices the port went away.
    int serverHandle() const { return isOpen() ? m_server->native_handle() : -1; }
    const Options& options() const { return m_options; }

    void arm() {
        if (!isOpen()) return;
        // The callback holds the Impl, so it outlives a ManagementPort released while a wait is
        // pending.
        m_server->async_wait(
            DatagramSocket::wait_read,
            [self = shared_from_this()](const boost::system::error_code& error) { self->onReadable(error); });
    }

    bool sendFromClientEnd(const void* data, size_t size) {
        // The lock keeps the descriptor from being closed or replaced by closeClientEnd or
        // readFailed during the send.
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (m_clientFd < 0) return false;
        // Non-blocking: a full receive queue on the server gives EAGAIN and false instead of
        // stalling the caller.
        const ssize_t sent = ::send(m_clientFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            HXLOG_ERROR("send control message failed, error:%s", strerror(errno));
            return false;
        }
        if (static_cast<size_t>(sent) != size) {
            HXLOG_ERROR("send control message failed.");
            return false;
        }
        return true;
    }

    void handleDatagram(const uint8_t* data, size_t size, const std::string& senderPath);

private:
    bool openServer() {
        struct stat st {};
        if (::lstat(m_path.c_str(), &st) == 0) {
            // A socket left behind by an engine that did not stop cleanly.
            if (!S_ISSOCK(st.st_mode) || ::unlink(m_path.c_str()) != 0) {
                HXLOG_ERROR("management socket path %s is taken", m_path.c_str());
                return false;
            }
        }
        sockaddr_un address;
        socklen_t length = 0;
        if (!makeAddress(m_path, address, length)) {
            HXLOG_ERROR("management socket path %s is too long", m_path.c_str());
            return false;
        }
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            HXLOG_ERROR("create management socket failed:%s", strerror(errno));
            return false;
        }
        const int on = 1;
        // chmod right after bind limits the socket file to the owner. SO_PASSCRED makes the kernel
        // attach the sender's credentials to every datagram, which permitted relies on.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::chmod(m_path.c_str(), 0600) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
            HXLOG_ERROR("open management socket %s failed:%s", m_path.c_str(), strerror(errno));
            ::close(fd);
            ::unlink(m_path.c_str());
            return false;
        }
        boost::system::error_code error;
        m_server = std::make_unique<DatagramSocket>(m_io);
        // After assign the socket belongs to asio; when assign fails the descriptor is still ours
        // to close.
        m_server->assign(boost::asio::local::datagram_protocol(), fd, error);
        if (error) {
            HXLOG_ERROR("open management socket %s failed:%s", m_path.c_str(), error.message().c_str());
            ::close(fd);
            ::unlink(m_path.c_str());
            m_server.reset();
            return false;
        }
        HXLOG_INFO("local management port:%s", m_path.c_str());
        return true;
    }

    void closeServer() {
        if (!m_server) return;
        boost::system::error_code ignored;
        // Cancelling completes a pending async_wait with operation_aborted, which onReadable
        // ignores.
        m_server->cancel(ignored);
        m_server->close(ignored);
        m_server.reset();
        ::unlink(m_path.c_str());
    }

    void openClientEnd() {
        sockaddr_un address;
        socklen_t length = 0;
        // The result is not checked: openServer already accepted the same path.
        makeAddress(m_path, address, length);
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            HXLOG_ERROR("create management client end failed:%s", strerror(errno));
            if (fd >= 0) ::close(fd);
            return;
        }
        std::lock_guard<std::mutex> lock(m_clientMutex);
        m_clientFd = fd;
    }

    void closeClientEnd() {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (m_clientFd >= 0) ::close(m_clientFd);
        m_clientFd = -1;
    }

    void onReadable(const boost::system::error_code& error) {
        // Returns without rearming once closed, so nothing keeps the Impl alive afterwards.
        if (error == boost::asio::error::operation_aborted || m_closed || !isOpen()) return;
        if (error) {
            readFailed(error.value());
            return;
        }
        // Reads stop after kDatagramsPerWake so a flood of commands cannot hold the loop. With 100
        // queued, 64 are handled now, and the rearmed wait fires at once for the other 36.
        for (int i = 0; i < kDatagramsPerWake && isOpen(); ++i) {
            if (!receiveOne()) return;
        }
        // Reached only when all 64 were handled and the socket is still open; an empty queue has
        // already rearmed inside receiveOne.
        if (!m_io.stopped()) arm();
    }

    // False when the receive chain ended (error, or nothing more to read
    // and the next wait already armed).
    bool receiveOne() {
        sockaddr_un sender{};
        iovec vector{m_buffer.data(), m_buffer.size()};
        // Room for exactly one credentials message.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_name = &sender;
        // msg_namelen starts at the buffer size and comes back as the sender's real address
        // length.
        message.msg_namelen = sizeof(sender);
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t received =
            ::recvmsg(m_server->native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (received < 0) {
            // No more data is the normal end of a wake-up: the next wait is armed and the loop
            // ends.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (!m_io.stopped()) arm();
                return false;
            }
            readFailed(errno);
            return false;
        }
        // Refused datagrams are consumed and skipped, and reading goes on.
        if (!permitted(message)) return true;
        if (message.msg_flags & MSG_TRUNC) {
            HXLOG_ERROR("management message too large, dropped");
            return true;
        }
        std::string senderPath;
        const size_t nameOffset = offsetof(sockaddr_un, sun_path);
        // A sender with no address of its own leaves senderPath empty, so a session-table request
        // from it gets no answer.
        if (message.msg_namelen > nameOffset) {
            size_t length = message.msg_namelen - nameOffset;
            // A path name is cut at its NUL. An abstract name, such as the tool's autobound one,
            // keeps every byte including the leading NUL, so makeAddress can rebuild it.
            if (sender.sun_path[0] != '\0') length = strnlen(sender.sun_path, length);
            senderPath.assign(sender.sun_path, length);
        }
        handleDatagram(m_buffer.data(), static_cast<size_t>(received), senderPath);
        return true;
    }

    // The kernel vouches for the sender's ids; only root and the engine's
    // own user may drive the engine.
    bool permitted(msghdr& message) {
        // The first SCM_CREDENTIALS message decides alone, and a datagram without one is refused.
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) continue;
            ucred credentials;
            // Copied out because CMSG_DATA need not be aligned for ucred.
            std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
            // The engine's own client end sends with its own user id and so passes this check.
            if (credentials.uid == 0 || credentials.uid == ::geteuid()) return true;
            HXLOG_WARN("management message from uid %u refused", static_cast<unsigned>(credentials.uid));
            return false;
        }
        HXLOG_WARN("management message without credentials refused");
        return false;
    }

    void readFailed(int code) {
        HXLOG_DEBUG("pipe server read message failed:%u", static_cast<unsigned>(code));
        // Any other read error rebuilds the port. The server is reopened, unlinking its old path,
        // the client end is reconnected, and reading is rearmed. If reopening fails, the port
        // stays closed and isOpen reports false.
        if (m_io.stopped() || m_closed) return;
        closeServer();
        closeClientEnd();
        if (!openServer()) return;
        openClientEnd();
        arm();
    }

    void showClientSessionList(const std::string& senderPath);

    boost::asio::io_context& m_io;
    std::string m_path;
    Handlers m_handlers;
    Options m_options;
    std::unique_ptr<DatagramSocket> m_server;
    std::vector<uint8_t> m_buffer;
    // True until open succeeds and again after close; onReadable and readFailed stop on it.
    bool m_closed = true;
    std::mutex m_clientMutex;
    int m_clientFd = -1;
};

namespace {

// Sends the table's datagrams in order without blocking the loop: a reader
// whose queue is full gets a little time, up to the answer's deadline.
class TableAnswer : public std::enable_shared_from_this<TableAnswer> {
public:
    // The deadline starts when the answer is built, so the retries of all its datagrams share one
    // budget.
    TableAnswer(boost::asio::io_context& io, std::shared_ptr<ManagementPort::Impl> port,
                std::vector<std::string> datagrams, const sockaddr_un& to, socklen_t toLength)
        : m_port(std::move(port)),
          m_datagrams(std::move(datagrams)),
          m_to(to),
          m_toLength(toLength),
          m_timer(io),
          m_deadline(std::chrono::steady_clock::now() + m_port->options().answerDeadline) {}

    void send() {
        while (m_next < m_datagrams.size()) {
            // The answer leaves through the server socket, so the reader sees it come from the
            // engine's address, which a connected tool socket requires.
            const int fd = m_port->serverHandle();
            if (fd < 0) return;
            const std::string& datagram = m_datagrams[m_next];
            const ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&m_to), m_toLength);
            // m_next advances only on success, so datagrams go out in order and a refused one is
            // the one retried.
            if (sent >= 0) {
                ++m_next;
                continue;
            }
            // With the default 5 ms retry and, say, a 1 s deadline, a stalled reader gets about
            // 200 retries before the rest of the table is dropped. The timer callback holds the
            // answer alive meanwhile.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && std::chrono::steady_clock::now() < m_deadline) {
                m_timer.expires_after(kAnswerRetry);
                m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
                    if (!error) self->send();
                });
                return;
            }
            // Any other error, or a full queue past the deadline, drops the remaining datagrams,
            // end marker included.
            HXLOG_ERROR("show client session list failed, error:%s", strerror(errno));
            return;
        }
    }

private:
    std::shared_ptr<ManagementPort::Impl> m_port;
    std::vector<std::string> m_datagrams;
    sockaddr_un m_to;
    socklen_t m_toLength;
    boost::asio::steady_timer m_timer;
    std::chrono::steady_clock::time_point m_deadline;
    size_t m_next = 0;
};

}  // namespace

void ManagementPort::Impl::showClientSessionList(const std::string& senderPath) {
    sockaddr_un to;
    socklen_t toLength = 0;
    // An empty sender path fails here, so there is no address to answer to.
    if (!makeAddress(senderPath, to, toLength)) {
        HXLOG_DEBUG("session table requester has no address");
        return;
    }
    // Without a sessions handler the table is empty, which sends nothing.
    auto sessions = m_handlers.sessions ? m_handlers.sessions() : clientManagement::SessionList();
    auto datagrams =
        clientManagement::getInstance().sessionTableDatagrams(sessions, m_options.maxTableDatagram);
    // An empty table gets no answer at all, so the tool's read ends on its receive timeout.
    if (datagrams.empty()) return;
    // The answer keeps itself alive through its own timer callbacks, and the Impl through m_port.
    std::make_shared<TableAnswer>(m_io, shared_from_this(), std::move(datagrams), to, toLength)->send();
}

void ManagementPort::Impl::handleDatagram(const uint8_t* data, size_t size, const std::string& senderPath) {
    // An empty datagram parses as a level change with every field at its
    // default; it is a command like any other.
    proxyProto::ControlInfo info;
    // Bytes that do not parse as ControlInfo are dropped silently.
    if (!info.ParseFromArray(data, static_cast<int>(size))) return;
    const uint32_t type = static_cast<uint32_t>(info.control_type());
    HXLOG_INFO("receive control type:%u", type);
    switch (info.control_type()) {
        case proxyProto::CHANGE_LOG_LEVEL:
            if (m_handlers.setLogLevel) m_handlers.setLogLevel(info.log_level());
            break;
        case proxyProto::SHOW_SESSION_INFO:
            showClientSessionList(senderPath);
            break;
        case proxyProto::CHANGE_CONFIG:
            HXLOG_INFO("change config:%s", info.change_config_msg().c_str());
            if (m_handlers.changeConfig) m_handlers.changeConfig(info.change_config_msg());
            break;
        case proxyProto::SET_SESSION_SIZE:
            HXLOG_INFO("set session size:%u", static_cast<uint32_t>(info.session_size()));
            // The requested size is clamped by sessionLimit before it reaches the handler.
            if (m_handlers.setSessionSize) m_handlers.setSessionSize(sessionLimit(info.session_size()));
            break;
        // Unknown types are logged and ignored.
        default:
            HXLOG_ERROR("unknow control type:%u", type);
            break;
    }
}

ManagementPort::Handlers ManagementPort::defaultHandlers() {
    // No changeConfig handler is set here, so with these handlers a CHANGE_CONFIG command is only
    // logged.
    Handlers handlers;
    handlers.setLogLevel = [](const std::string& name) {
        auto* log = Singleton<NuvixLog>::instance();
        log->setLevel(NuvixLog::parseLevel(name));
    };
    handlers.sessions = [] { return SessionInfoManager::instance()->getSessions(); };
    handlers.setSessionSize = [](uint32_t limit) { ClientConfigure::instance()->m_sessionSize = limit; };
    return handlers;
}

uint32_t ManagementPort::sessionLimit(int32_t wireValue) {
    const uint32_t n = static_cast<uint32_t>(wireValue);
    // The wire value is read as unsigned, so a negative value counts as huge. 0 stays 0, 1..49
    // becomes 50, 50..1999 is kept, and 2000 or more, including any negative, becomes 2000. For
    // example, -1 is read as 4294967295 and gives 2000.
    if (n >= 1 && n < 50) return 50;
    if (n >= 2000) return 2000;
    return n;
}

std::shared_ptr<ManagementPort> ManagementPort::open(boost::asio::io_context& io,
                                                     const std::string& socketPath, Handlers handlers) {
    // Uses the default Options.
    return open(io, socketPath, std::move(handlers), Options());
}

std::shared_ptr<ManagementPort> ManagementPort::open(boost::asio::io_context& io,
                                                     const std::string& socketPath, Handlers handlers,
                                                     Options options) {
    auto impl = std::make_shared<Impl>(io, socketPath, std::move(handlers), options);
    // Gives nullptr when the directory, the path or the socket cannot be set up; reading is armed
    // only after a successful open.
    if (!impl->open()) return nullptr;
    impl->arm();
    return std::shared_ptr<ManagementPort>(new ManagementPort(std::move(impl)));
}

ManagementPort::ManagementPort(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

ManagementPort::~ManagementPort() {
    // Closing here stops reading even while pending callbacks still hold the Impl.
    close();
}

void ManagementPort::close() {
    m_impl->close();
}

bool ManagementPort::isOpen() const {
    return m_impl->isOpen();
}

const std::string& ManagementPort::path() const {
    return m_impl->path();
}

bool ManagementPort::sendFromClientEnd(const void* data, size_t size) {
    // The datagram goes through the server socket's receive path like any external command, after
    // the same credentials check.
    return m_impl->sendFromClientEnd(data, size);
}

void ManagementPort::handleDatagram(const uint8_t* data, size_t size, const std::string& senderPath) {
    // Handles a datagram directly, without the socket or the credentials check.
    m_impl->handleDatagram(data, size, senderPath);
}

}  // namespace hxproxy
