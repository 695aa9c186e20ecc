// The helper program started as a real process inside a namespace and driven
// over its socket as the application drives it; its log, and the status
// payloads it posted, read back for the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hxplatform::xpc {
class Client;
}

namespace hxtest {

class E2eTopology;

class HelperProcess {
public:
    // The helper of `topology`'s client namespace, its files in the
    // topology's directory.
    static std::unique_ptr<HelperProcess> in(const E2eTopology& topology, const std::string& program);

    // `directory` holds the socket, container, state directory and log; it
    // survives a restart of the process so the state saved there is found.
    HelperProcess(std::string program, std::string netns, std::string directory, std::string resolvConf);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts the process and connects to its socket; false with `error`.
    bool start(std::string& error);
    // The reply's value; nullopt with `error` when the call failed.
    std::optional<nlohmann::json> call(const std::string& method, nlohmann::json args, std::string& error);
    // `getVersion:` then `startConfig:cn2:reply:` with the two dictionaries.
    bool startConfig(const nlohmann::json& acc, const nlohmann::json& cn2, std::string& error);
    // startConfig, then the event that ends the connecting ("CONNECTED",
    // or what stopped the run); empty with `error` when it failed or none came.
    std::string connect(const nlohmann::json& acc, const nlohmann::json& cn2, std::string& error,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));
    bool disconnect(std::string& error);

    // How long a stop may take to reach IDLE: it undoes the tun's routes one
    // command at a time, and in the test tree each command is a sanitized
    // program that checks for leaks as it exits, seconds apiece under load.
    static constexpr std::chrono::seconds kStopLimit{90};

    // Waits until a status with one of `events` was posted after the
    // `from`-th one; the event name found, or empty.
    std::string waitForEvent(const std::vector<std::string>& events, std::chrono::milliseconds limit,
                             size_t from = 0) const;
    // Every status payload posted, in order.
    std::vector<nlohmann::json> statuses() const;
    std::vector<std::string> events() const;

    // Sends `sig` and waits for the process to end; its exit status or 128+signal.
    int kill(int sig, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Closes the connection and waits for the helper to end on its own.
    int closeAndWait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool running() const;
    pid_t pid() const { return m_pid; }

    // What the running process holds: the targets of its open descriptors
    // ("socket:[…]", "anon_inode:[eventfd]", paths), sorted; its resident
    // memory in bytes (0 when it is not running).
    std::vector<std::string> descriptors() const;
    size_t residentBytes() const;
    // The descriptors once their count has held still for a moment (at most
    // `limit`): a stop ends its teardown just after the status reporting it.
    std::vector<std::string> settledDescriptors(
        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    std::string log() const;
    // Every file the helper wrote: its log, message channel and state files.
    std::vector<std::string> writtenFiles() const;
    const std::string& directory() const { return m_dir; }

private:
    int waitExit(std::chrono::milliseconds limit);

    std::string m_program, m_netns, m_dir, m_resolvConf, m_socket;
    pid_t m_pid = -1;
    std::unique_ptr<hxplatform::xpc::Client> m_client;
};

// The last `lines` lines of a log, without the helper's run-loop ticks: what a failing test prints.
std::string logTail(const std::string& text, size_t lines);

// A document of the e2e fixtures with `{{NAME}}` placeholders filled in.
nlohmann::json loadFixture(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& values = {});

}  // namespace hxtest
