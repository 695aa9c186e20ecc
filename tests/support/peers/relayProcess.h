// hx-relay started by a test inside a namespace, with its event log and
// command socket in a private directory.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/peers/childProcess.h"
#include "tests/support/peers/relayEventLogReader.h"

namespace hxtest {

class RelayProcess {
public:
    // `args` are hx-relay flags; the event log and command socket are added.
    // Waits for "ready" and throws when it does not come.
    RelayProcess(const std::string& program, const std::string& netns, std::vector<std::string> args);
    ~RelayProcess();

    const RelayEventLogReader& log() const { return m_log; }
    // The port a listener of that kind ("tcp", "tls", "udp") was bound to.
    uint16_t port(const std::string& kind, size_t index = 0) const;
    // Sends a command and returns the relay's answer.
    nlohmann::json command(const nlohmann::json& command);
    int stop();
    // What the relay wrote to standard output and error.
    std::string output() const;
    const std::string& directory() const { return m_dir; }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }

private:
    std::string m_dir;
    std::string m_commandSocket;
    RelayEventLogReader m_log;
    std::unique_ptr<ChildProcess> m_child;
    nlohmann::json m_ready;
};

}  // namespace hxtest
