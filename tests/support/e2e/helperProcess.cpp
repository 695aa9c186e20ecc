/*
 * Runs a helper program in the client namespace through `ip netns exec`, with its output appended
 * to helper.log in its own directory, and talks to it over an xpc Client on a socket in that
 * directory. start() must succeed before call(), connect(), startConfig() or disconnect() can
 * reach the helper, since all of them go through m_client. Status events are not received over the
 * socket; they are read back by scanning the log for marker lines and parsing the JSON after each
 * one. kill() and closeAndWait() reap the process and drop the client, while descriptors() and
 * residentBytes() inspect the helper's pid under /proc. loadFixture and logTail are free helpers
 * for fixture text and failure reports.
 */
#include "tests/support/e2e/helperProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/xpc/xpcClient.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/wait.h"

extern char** environ;

namespace hxtest {

namespace {

// Text the helper writes before each status's JSON on a log line; statuses() parses whatever
// follows it.
constexpr const char* kStatusMarker = "rqk-helper: post kAccStatusChangeMessageNotification ";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls `ready` through waitFor with a 20 ms step; true only when `ready` returned true within
// `limit`.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    return waitFor(ready, limit, std::chrono::milliseconds(20));
}


}  // namespace

// The socket path comes from the directory, so each helper directory gets its own socket.
HelperProcess::HelperProcess(std::string program, std::string netns, std::string directory,
                             std::string resolvConf)
    : m_program(std::move(program)),
      m_netns(std::move(netns)),
      m_dir(std::move(directory)),
      m_resolvConf(std::move(resolvConf)),
      m_socket(m_dir + "/run/helper.sock") {
    std::filesystem::create_directories(m_dir + "/container");
}

HelperProcess::~HelperProcess() {
    // Reaping goes through kill(), which also closes the client connection.
    if (m_pid > 0) kill(SIGKILL);
}

bool HelperProcess::running() const {
    // Signal 0 only tests that the pid exists; m_pid is -1 once waitExit has reaped it.
    return m_pid > 0 && ::kill(m_pid, 0) == 0;
}

bool HelperProcess::start(std::string& error) {
    std::vector<std::string> args = {"ip",
                                     "netns",
                                     "exec",
                                     m_netns,
                                     m_program,
                                     "--socket=" + m_socket,
                                     "--container=" + m_dir + "/container",
                                     "--state-dir=" + m_dir + "/state",
                                     "--resolv-conf=" + m_resolvConf,
                                     "--launch-check-ms=20000",
                                     "--slice-ms=100",
                                     "--stop-wait-ms=10000"};
    for (auto& flag : E2eTopology::helperResolverArguments()) args.push_back(std::move(flag));
    // A socket left by a killed run would answer nothing.
    std::error_code ec;
    std::filesystem::remove(m_socket, ec);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string logPath = m_dir + "/helper.log";
    // The log is opened for appending, so lines from an earlier start stay in it; stderr shares
    // the log and stdin is /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawnp looks `ip` up on PATH; m_pid receives the pid that `ip` then hands to the
    // helper by exec.
    const int rc = ::posix_spawnp(&m_pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_pid = -1;
        error = "cannot start the helper";
        return false;
    }
    // The wait also ends if the helper dies, so running() is checked again afterwards to tell
    // death apart from a socket that appeared.
    if (!waitUntil([&] { return std::filesystem::exists(m_socket, ec) || !running(); },
                   std::chrono::seconds(60)) ||
        !running()) {
        error = "the helper did not open its socket: " + log();
        return false;
    }
    // The socket's file appears when the helper binds it, a moment before it
    // listens there: a refused connection is tried again.
    bool connected = false;
    m_client = std::make_unique<hxplatform::xpc::Client>();
    // error is cleared on each try, so after the loop it holds only the last attempt's message;
    // the loop stops early when the helper exits.
    waitUntil(
        [&] {
            error.clear();
            connected = m_client->connect(m_socket, error);
            return connected || !running();
        },
        std::chrono::seconds(20));
    // Dropping the client makes later call()s fail with "not connected".
    if (!connected) m_client.reset();
    return connected;
}

std::optional<nlohmann::json> HelperProcess::call(const std::string& method, nlohmann::json args,
                                                  std::string& error) {
    if (!m_client) {
        error = "not connected";
        return std::nullopt;
    }
    return m_client->call(method, std::move(args), error);
}

std::unique_ptr<HelperProcess> HelperProcess::in(const E2eTopology& topology, const std::string& program) {
    return std::make_unique<HelperProcess>(program, topology.client().name(),
                                           topology.directory() + "/helper", topology.clientResolvConf());
}

std::string HelperProcess::connect(const nlohmann::json& acc, const nlohmann::json& cn2, std::string& error,
                                   std::chrono::milliseconds limit) {
    // Because the log keeps statuses from earlier starts, the count taken now makes waitForEvent
    // look only at newer ones; with 3 already logged, the scan begins at index 3.
    const size_t from = statuses().size();
    if (!startConfig(acc, cn2, error)) return {};
    // Returns the first terminal event after `from`; empty with an error set when none came within
    // `limit`.
    std::string event = waitForEvent({"CONNECTED", "IDLE", "CONFIG_VPN_FAILED"}, limit, from);
    if (event.empty()) error = "no end of connecting within the limit";
    return event;
}

bool HelperProcess::startConfig(const nlohmann::json& acc, const nlohmann::json& cn2, std::string& error) {
    // The version's value is ignored; only a failed call stops the sequence.
    auto version = call("getVersion:", nlohmann::json::array(), error);
    if (!version) return false;
    auto started = call("startConfig:cn2:reply:", nlohmann::json::array({acc, cn2}), error);
    if (!started) return false;
    // Any answer other than the string "start" counts as a refusal and is reported in the error.
    if (*started != "start") {
        error = "startConfig answered " + started->dump();
        return false;
    }
    return true;
}

bool HelperProcess::disconnect(std::string& error) {
    auto answer = call("disconnect:", nlohmann::json::array(), error);
    return answer && *answer == "disconnect";
}

std::vector<nlohmann::json> HelperProcess::statuses() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(log());
    std::string line;
    const std::string marker = kStatusMarker;
    while (std::getline(in, line)) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        // Parsing without exceptions: lines whose JSON does not parse are skipped.
        auto parsed = nlohmann::json::parse(line.substr(at + marker.size()), nullptr, false);
        if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
}

std::vector<std::string> HelperProcess::events() const {
    std::vector<std::string> out;
    // A status without eventName gives an empty string, keeping positions aligned with statuses().
    for (const auto& s : statuses()) out.push_back(s.value("eventName", std::string()));
    return out;
}

std::string HelperProcess::waitForEvent(const std::vector<std::string>& wanted,
                                        std::chrono::milliseconds limit, size_t from) const {
    std::string found;
    waitUntil(
        [&] {
            const auto all = events();
            // Scans in log order, so the earliest matching event wins: with events IDLE then
            // CONNECTED and both wanted, the result is IDLE.
            for (size_t i = from; i < all.size(); ++i) {
                for (const auto& w : wanted) {
                    if (all[i] == w) {
                        found = w;
                        return true;
                    }
                }
            }
            return false;
        },
        limit);
    return found;
}

int HelperProcess::waitExit(std::chrono::milliseconds limit) {
    if (m_pid <= 0) return -1;
    int status = 0;
    // On timeout m_pid is kept, so a later call can still reap the process.
    if (!waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit)) return -1;
    m_pid = -1;
    // Signal deaths are reported as 128 plus the signal, as a shell would report them: SIGKILL
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int HelperProcess::kill(int sig, std::chrono::milliseconds limit) {
    if (m_pid <= 0) return -1;
    // `ip netns exec` execs the helper, so the pid is the helper's own.
    ::kill(m_pid, sig);
    const int status = waitExit(limit);
    if (m_client) m_client->close();
    m_client.reset();
    return status;
}

// Closes the connection first, then only waits; no signal is sent to the helper.
int HelperProcess::closeAndWait(std::chrono::milliseconds limit) {
    if (m_client) m_client->close();
    m_client.reset();
    return waitExit(limit);
}

std::vector<std::string> HelperProcess::descriptors() const {
    std::vector<std::string> out;
    if (!running()) return out;
    std::error_code ec;
    const std::string directory = "/proc/" + std::to_string(m_pid) + "/fd";
    // Any listing error ends the scan and keeps what was read so far.
    for (auto it = std::filesystem::directory_iterator(directory, ec);
         it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto target = std::filesystem::read_symlink(it->path(), ec);
        // A descriptor closed between the listing and the read is gone.
        if (!ec) out.push_back(target.string());
    }
    // Sorted so that two listings can be compared directly.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> HelperProcess::settledDescriptors(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> last = descriptors();
    // Stops once three polls in a row, 150 ms apart, show the same count, or when the deadline
    // passes; the last listing is returned either way.
    for (int same = 0; same < 3 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        auto now = descriptors();
        // Only the counts are compared, so a descriptor swapped for another one still counts as
        // settled.
        same = now.size() == last.size() ? same + 1 : 0;
        last = std::move(now);
    }
    return last;
}

size_t HelperProcess::residentBytes() const {
    if (!running()) return 0;
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/statm");
    size_t pages = 0, resident = 0;
    // statm's second field is the resident page count; multiplying by the page size gives bytes,
    // for example 2000 pages of 4096 bytes is 8192000. A failed read gives 0.
    if (!(in >> pages >> resident)) return 0;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::string HelperProcess::log() const {
    return readFile(m_dir + "/helper.log");
}

std::vector<std::string> HelperProcess::writtenFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    // Walks every regular file under the directory, which includes the log, the state and the
    // container files.
    for (auto it = std::filesystem::recursive_directory_iterator(m_dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec)) out.push_back(it->path().string());
    }
    return out;
}

nlohmann::json loadFixture(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text = readFile(path);
    // An unreadable or empty fixture throws; invalid JSON after substitution also throws from
    // parse.
    if (text.empty()) throw std::runtime_error("no fixture at " + path);
    for (const auto& [name, value] : values) {
        const std::string key = "{{" + name + "}}";
        // Replaces every "{{name}}", resuming after the inserted value, so a value that itself
        // contains the key is not expanded again.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return nlohmann::json::parse(text);
}

std::string logTail(const std::string& text, size_t lines) {
    std::vector<std::string> kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find("runResume func") == std::string::npos) kept.push_back(line);
    std::string out;
    for (size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i) out += kept[i] + "\n";
    return out;
}

}  // namespace hxtest
