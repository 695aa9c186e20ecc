/*
 * Runs a test-side control channel as a Unix datagram socket, served by a detached thread that
 * answers each datagram with the text result of one command. Commands are parsed as verb, name and
 * code; hold and release set a shared flag that waitWhileHeld blocks on, and raise forwards to
 * whatever callback attach installed. All shared state sits behind one mutex. The static tell is
 * the client side: it sends one command and treats only an "ok" answer as success.
 */
#include "tests/unit/app/engineControl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace hxtest {

namespace {

// Guards g_held and g_raise; g_raise is invoked while this is held, so a callback that calls
// attach or detach would lock it again.
std::mutex g_mutex;
std::condition_variable g_released;
EngineControl::Raise g_raise;
bool g_held = false;

bool addressOf(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // The path plus its terminator must fit in sun_path, e.g. at most 107 characters when sun_path
    // is 108 bytes.
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

EngineControl& EngineControl::instance() {
    static EngineControl control;
    return control;
}

bool EngineControl::open(const std::string& path) {
    sockaddr_un addr;
    if (!addressOf(path, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::unlink(path.c_str());  // an earlier start's
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return false;
    }
    std::thread([this, fd] { serve(fd); }).detach();
    return true;
}

void EngineControl::serve(int fd) {
    char buf[512];
    for (;;) {
        sockaddr_un from{};
        socklen_t fromLength = sizeof(from);
        // Replies go to the sender's address; a sender with no bound address gets nothing, which
        // is why tell autobinds.
        ssize_t n = ::recvfrom(fd, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        std::string answer = run(std::string(buf, static_cast<size_t>(n)));
        (void)!::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

std::string EngineControl::run(const std::string& command) {
    std::istringstream in(command);
    std::string verb, name;
    std::uint32_t code = 0;
    in >> verb >> name >> code;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (verb == "hold") {
        g_held = true;
    } else if (verb == "release") {
        g_held = false;
        g_released.notify_all();
    } else if (verb == "raise" && !name.empty()) {
        if (!g_raise) return "no engine runs";
        g_raise(name, code);
    } else {
        return "unknown command";
    }
    return "ok";
}

void EngineControl::attach(Raise raise) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_raise = std::move(raise);
}

void EngineControl::detach() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_raise = nullptr;
}

void EngineControl::waitWhileHeld(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate makes a release that came before this call return at once and ignores spurious
    // wakeups.
    g_released.wait_for(lock, limit, [] { return !g_held; });
}

bool EngineControl::tell(const std::string& path, const std::string& command, std::chrono::milliseconds limit) {
    sockaddr_un to;
    if (!addressOf(path, to)) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // An address of our own (autobind) for the answer.
    sa_family_t family = AF_UNIX;
    // Binding only the family asks the kernel for an autobound address that serve can reply to.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&family), sizeof(family)) == 0 &&
              ::sendto(fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                  static_cast<ssize_t>(command.size());
    if (ok) {
        pollfd p{fd, POLLIN, 0};
        char buf[128];
        ssize_t n = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 ? ::recv(fd, buf, sizeof(buf), 0) : -1;
        // A timeout, a short reply or "unknown command" all give false.
        ok = n == 2 && std::memcmp(buf, "ok", 2) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace hxtest
