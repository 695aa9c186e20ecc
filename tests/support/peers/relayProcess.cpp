/*
 * Starts hx-relay as a child inside a namespace, with its event log, command socket and captured
 * output in a fresh /tmp directory. It then waits for the log's "ready" event, whose "listeners"
 * list port() later reads. command() sends one JSON datagram from a socket bound to a path of its
 * own and waits for one reply. The destructor stops the child and removes the directory.
 */
#include "tests/support/peers/relayProcess.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hxtest {

namespace {
std::string makeDirectory() {
    char pattern[] = "/tmp/hx-relay-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

RelayProcess::RelayProcess(const std::string& program, const std::string& netns,
                           std::vector<std::string> args)
    : m_dir(makeDirectory()), m_commandSocket(m_dir + "/command.sock"), m_log(m_dir + "/events.jsonl") {
    std::vector<std::string> argv = {program, "--event-log", m_dir + "/events.jsonl", "--command-socket",
                                     m_commandSocket};
    argv.insert(argv.end(), args.begin(), args.end());
    m_child = std::make_unique<ChildProcess>(argv, netns, m_dir + "/output.txt");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Short 50 ms waits let a child that has already exited end the loop at once, with its output
    // in the error, rather than after 20 seconds.
    while (true) {
        if (auto ready = m_log.waitFor("ready", nlohmann::json::object(), std::chrono::milliseconds(50))) {
            m_ready = *ready;
            break;
        }
        if (!m_child->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("hx-relay did not start: " + fileText(m_dir + "/output.txt"));
    }
}

RelayProcess::~RelayProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

std::string RelayProcess::output() const {
    return fileText(m_dir + "/output.txt");
}

int RelayProcess::stop() {
    return m_child ? m_child->stop() : -1;
}

uint16_t RelayProcess::port(const std::string& kind, size_t index) const {
    for (const auto& l : m_ready["listeners"]) {
        // The && makes the count go down only on listeners of the requested kind, so index 1
        // returns the second "udp" listener.
        if (l["kind"] == kind && index-- == 0) return l["port"].get<uint16_t>();
    }
    throw std::runtime_error("no " + kind + " listener");
}

nlohmann::json RelayProcess::command(const nlohmann::json& command) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // The relay answers to our own bound address.
    static int counter = 0;
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    const std::string selfPath = m_dir + "/client-" + std::to_string(++counter) + ".sock";
    std::strncpy(self.sun_path, selfPath.c_str(), sizeof self.sun_path - 1);
    sockaddr_un relay{};
    relay.sun_family = AF_UNIX;
    std::strncpy(relay.sun_path, m_commandSocket.c_str(), sizeof relay.sun_path - 1);
    const std::string text = command.dump();
    std::string answer;
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay) ==
            ssize_t(text.size())) {
        pollfd p{fd, POLLIN, 0};
        // Waits up to 20 seconds for one reply datagram. A failed bind, send or wait leaves
        // `answer` empty, which does not parse and so throws below.
        if (poll(&p, 1, 20000) == 1) {
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) answer.assign(buffer, size_t(n));
        }
    }
    close(fd);
    // The bound path stays on disk after close unless it is removed.
    unlink(selfPath.c_str());
    auto result = nlohmann::json::parse(answer, nullptr, false);
    if (!result.is_object()) throw std::runtime_error("no answer from the relay's command socket");
    return result;
}

}  // namespace hxtest
