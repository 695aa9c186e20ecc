/*
 * A blocking client for a Unix stream socket service. It sends one request frame and then polls
 * for the reply frame within a time-out. The decoder keeps bytes across reads, so frames that
 * arrive together are handed out one per read. Calls are not pipelined: each waits for its own
 * reply, and the reply's id is checked against the request's.
 */
#include "platform/xpc/xpcClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hxplatform::xpc {

Client::~Client() {
    close();
}

bool Client::connect(const std::string& path, std::string& error) {
    // Any previous socket is closed first, so a failed connect leaves the client closed.
    close();
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) {
        error = "socket path too long";
        return false;
    }
    addr.sun_family = AF_UNIX;
    // Copies the NUL as well; the size check above leaves room for it.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        error = path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    m_fd = fd;
    // A fresh decoder with the default limit discards bytes from a previous socket.
    m_decoder = FrameDecoder();
    return true;
}

void Client::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool Client::send(const std::string& method, nlohmann::json args, std::string& error) {
    if (m_fd < 0) {
        error = "not connected";
        return false;
    }
    // The id is used up even though no reply will come.
    Request r{m_nextId++, method, std::move(args), false};
    std::string frame = encodeRequest(r);
    size_t done = 0;
    while (done < frame.size()) {
        // Partial sends loop and EINTR retries; MSG_NOSIGNAL makes a closed peer an error instead
        // of SIGPIPE.
        ssize_t n = ::send(m_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("send: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<nlohmann::json> Client::call(const std::string& method, nlohmann::json args, std::string& error,
                                           std::chrono::milliseconds timeout) {
    if (m_fd < 0) {
        error = "not connected";
        return std::nullopt;
    }
    uint64_t id = m_nextId++;
    Request r{id, method, std::move(args), true};
    std::string frame = encodeRequest(r);
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = ::send(m_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A failed send can mean the helper already refused and closed; its error reply may be
        // waiting in the receive buffer.
        if (n <= 0) {
            // A refused caller is closed right after its refusal; read it.
            Reply early;
            std::string ignored;
            // Only an error reply replaces the send error; anything else reports the send failure.
            if (readReply(early, ignored, timeout) && !early.error.empty()) {
                error = early.error;
                return std::nullopt;
            }
            error = std::string("send: ") + std::strerror(errno);
            return std::nullopt;
        }
        done += static_cast<size_t>(n);
    }
    Reply reply;
    if (!readReply(reply, error, timeout)) return std::nullopt;
    // An error reply is reported before the id is compared.
    if (!reply.error.empty()) {
        error = reply.error;
        return std::nullopt;
    }
    // A reply with another id fails this call; frames still buffered stay in the decoder for the
    // next read.
    if (reply.id != id) {
        error = "reply to another request";
        return std::nullopt;
    }
    return std::move(reply.value);
}

bool Client::readReply(Reply& reply, std::string& error, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string body;
    for (;;) {
        // Frames already buffered are taken before any poll.
        auto st = m_decoder.next(body);
        if (st == FrameDecoder::Status::kFrame) {
            auto r = decodeReply(body, error);
            if (!r) return false;
            reply = std::move(*r);
            return true;
        }
        if (st == FrameDecoder::Status::kInvalid) {
            error = "bad frame from the helper";
            return false;
        }
        // The remaining time is recomputed each pass: a 10 s time-out with 3 s spent polls for at
        // most 7 s.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "no reply in time";
            return false;
        }
        pollfd p{m_fd, POLLIN, 0};
        int pr = ::poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) continue;
        // A poll time-out loops back to the deadline check, which reports "no reply in time".
        if (pr <= 0) continue;
        char buf[16384];
        ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is the helper's orderly close.
        if (n <= 0) {
            error = "connection closed by the helper";
            return false;
        }
        m_decoder.feed(buf, static_cast<size_t>(n));
    }
}

// Reads and discards data until end of stream or a hard error. It answers true when closed, or
// when there was no socket at all, and false at the deadline.
bool Client::waitClosed(std::chrono::milliseconds timeout) {
    if (m_fd < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        // A poll time-out or error loops back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

}  // namespace hxplatform::xpc
