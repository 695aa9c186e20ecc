/*
 * Prepares the application's end-to-end run. The constructor makes the working directories and
 * writes a back-end fixture whose line and node answers point at the relay. start() then launches
 * the relay in the relay namespace, the back end on loopback, and a socket-activated helper in the
 * client namespace, in that order, and reports the first failure through its error argument. The
 * destructor tears them down in reverse. Tests read the application's user defaults, the back
 * end's logged requests, the helper log, the files written and the secrets to search for.
 */
#include "tests/support/e2e/appE2eSetup.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/Services/lmAccConfigManager.h"
#include "app/Services/stringCco.h"
#include "platform/deviceid/deviceId.h"
#include "tests/peers/backend/backendServer.h"
#include "tests/peers/backend/consoleRoutes.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/testCertificates.h"

namespace hxtest {

using nlohmann::json;
namespace fs = std::filesystem;
using Addr = E2eAddresses;

namespace {

constexpr const char* kLinesPath = "/api/accelerate-bff/v2/acct/lines";
constexpr const char* kSplitFlowPath = hxapp::LMAccConfigManager::kSplitFlowPath;
constexpr const char* kUpNodePath = hxapp::LMAccConfigManager::kUpNodePath;

// A missing or unreadable file gives an empty string, so polling in start() can run before the
// back end has written anything.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

AppE2eSetup::AppE2eSetup(const E2eTopology& topology, Programs programs, size_t hops)
    : m_topology(topology),
      m_programs(std::move(programs)),
      m_hops(hops),
      m_dir(topology.directory() + "/app") {
    // The directories exist before writeBackendFixture writes backend.json into m_dir.
    for (const char* sub : {"/run", "/container", "/state", "/logs", "/pictures"})
        fs::create_directories(m_dir + sub);
    writeBackendFixture();
}

AppE2eSetup::~AppE2eSetup() {
    m_activation.reset();  // ends the helper before the relay and the back end go
    m_backend.reset();
    m_relay.reset();
}

json AppE2eSetup::divert() const {
    return loadFixture(m_programs.fixtures + "/scenarioCn2.json")["divert"];
}

void AppE2eSetup::writeBackendFixture() {
    // Starts from the default fixture file, then lets the console routes add their default answers
    // to a map keyed by request path.
    json fixtures = json::parse(readFile(BackendServer::defaultFixtureFile()));
    std::map<std::string, json> answers;
    for (auto& [path, body] : fixtures["answers"].items()) answers[path] = body;
    consoleRoutes::addDefaultAnswers(answers);

    // The first line's first node and its path node are the relay.
    answers[kLinesPath]["data"]["list"][0]["node_list"][0]["public_ip"] = Addr::relay;
    json& upNode = answers[kUpNodePath]["data"][0];
    upNode["publicip"] = Addr::relay;
    upNode["path"] = json::array();
    // One path entry per hop, all on the relay address: TCP ports count down from kRelayTcpPort
    // and UDP ports count up from kRelayUdpPort. With 2 hops that is kRelayTcpPort and
    // kRelayTcpPort-1, and kRelayUdpPort and kRelayUdpPort+1, the same pairs start() passes to the
    // relay.
    for (int hop = 0; hop < static_cast<int>(m_hops); ++hop)
        upNode["path"].push_back(
            {{"ip", Addr::relay}, {"tcp_port", {kRelayTcpPort - hop}}, {"udp_port", {kRelayUdpPort + hop}}});
    // No proxy nodes of the traffic line: their TLS reports would post a second "connected" status
    // that may replace "CONNECTED" on the channel before the application fetches it.
    answers[hxapp::LMAccConfigManager::kTrafficLinePath]["data"]["five_tuple_config"]["node_list"] = json::array();
    // The split flow: the scenario's divert document, encrypted with the service's key.
    auto text = hxapp::CCO::AES128EncryptNoPaddingkey(divert().dump(), hxapp::LMAccConfigManager::kDefaultSplitFlowKey);
    // If encryption yields no value, the split flow is an empty string.
    answers[kSplitFlowPath]["data"]["split_flow"] = text.value_or("");

    // The merged map goes back into a JSON object, kept for later and written as the fixture's
    // answers.
    m_answers = json::object();
    for (auto& [path, body] : answers) m_answers[path] = body;
    fixtures["answers"] = m_answers;
    // The fixture's first user supplies the credential key and the user record; its auth fields
    // feed relayUser, secrets and the relay's --user.
    m_credential = fixtures["users"].begin().key();
    m_user = fixtures["users"].begin().value();
    std::ofstream(m_dir + "/backend.json") << fixtures.dump(2);
}

std::string AppE2eSetup::relayUser() const {
    // The engine's sign-in name: account, node and line kind, client type, game, serial number.
    return m_user.value("auth_account", "") + "-shl-" + kNodeId + "-1&" +
           std::to_string(hxapp::LMAccConfigManager::kClientType) + "&5&" +
           hxplatform::deviceid::serialNumber().value_or("");
}

// A field missing from the user record adds an empty string to the list.
std::vector<std::string> AppE2eSetup::secrets() const {
    return {kPassword, m_user.value("auth_password", ""), m_user.value("login_credential", ""), m_credential};
}

bool AppE2eSetup::start(std::string& error) {
    try {
        // The relay's only user is the engine's sign-in name and the user's auth password, joined
        // by a colon.
        const std::string user = relayUser() + ":" + m_user.value("auth_password", "");
        std::vector<std::string> args = {"--ack-tcp-ports", std::to_string(kRelayTcpPort), "--ack-udp-ports",
                                         std::to_string(kRelayUdpPort), "--user", user, "--auth", "chap",
                                         "--dns-resolver", std::string(Addr::server) + ":53"};
        const std::string relay = std::string(Addr::relay) + ":";
        for (int hop = 0; hop < static_cast<int>(m_hops); ++hop)
            args.insert(args.end(), {"--tcp", relay + std::to_string(kRelayTcpPort - hop), "--udp",
                                     relay + std::to_string(kRelayUdpPort + hop)});
        // The start configuration's port may be a standard one already.
        const auto standard = E2eTopology::standardControlListeners();
        // The standard listeners come as a flat list of flag and value pairs. A pair is added only
        // when its value is not already among the arguments, so a port already used is not listed
        // twice.
        for (size_t i = 0; i + 1 < standard.size(); i += 2)
            if (std::find(args.begin(), args.end(), standard[i + 1]) == args.end())
                args.insert(args.end(), {standard[i], standard[i + 1]});
        m_relay =
            std::make_unique<RelayProcess>(m_programs.relay, m_topology.relay().name(), std::move(args));
    } catch (const std::exception& e) {
        error = std::string("relay: ") + e.what();
        return false;
    }

    const auto& cert = TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
    const std::string out = m_dir + "/backend.out";
    m_backend = std::make_unique<ChildProcess>(
        std::vector<std::string>{m_programs.backend, "--cert", cert.certFile, "--key", cert.keyFile, "--fixtures",
                                 m_dir + "/backend.json", "--log", m_dir + "/backend-requests.jsonl"},
        std::string(), out);
    // Polls the back end's output every 20 ms, up to 1000 times, until it holds a JSON object with
    // ready true and a port. It stops early if the process exits. Parsing without exceptions means
    // a half-written file is just tried again.
    for (int i = 0; i < 1000 && m_backendPort == 0 && m_backend->running(); ++i) {
        auto ready = json::parse(readFile(out), nullptr, false);
        if (ready.is_object() && ready.value("ready", false)) m_backendPort = ready.value("port", 0);
        if (m_backendPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_backendPort == 0) {
        error = "hx-backend did not start: " + readFile(out);
        return false;
    }

    std::vector<std::string> helperArgs = {m_programs.helper,
                                           "--socket=" + m_dir + "/run/helper.sock",
                                           "--container=" + m_dir + "/container",
                                           "--state-dir=" + m_dir + "/state",
                                           "--resolv-conf=" + m_topology.clientResolvConf(),
                                           "--launch-check-ms=20000",
                                           "--slice-ms=100",
                                           "--stop-wait-ms=10000"};
    for (auto& flag : E2eTopology::helperResolverArguments()) helperArgs.push_back(std::move(flag));
    // The helper starts on demand when something connects to helper.sock, in the client namespace.
    // Its output goes to helper.log, and start() returns the activation's result.
    m_activation = std::make_unique<SocketActivation>(m_dir + "/run/helper.sock", std::move(helperArgs),
                                                      m_topology.client().name());
    m_activation->setOutputFile(m_dir + "/helper.log");
    return m_activation->start(error);
}

json AppE2eSetup::userDefaults() const {
    // The base URL uses the port found in start(), so these defaults only work after start()
    // succeeds.
    return {{"kLMBackendBaseURL", "https://127.0.0.1:" + std::to_string(m_backendPort)},
            {"kLMBackendCAFile", TestCertificates::perRun().caFile()},
            {"kHelperSocketPath", m_dir + "/run/helper.sock"},
            {"kHelperChannelDirectory", m_dir + "/container/kProxyConfigHelperMessage"},
            // The helper is where the application expects it, in the version it carries.
            {"kHelperToolPath", m_programs.helper},
            {"kHelperBundledHelper", m_programs.helper},
            {"kHelperInstallerPath", m_dir + "/no-installer"},
            {"kHelperManifestPath", m_dir + "/no-manifest"},
            {"kLMLogContainerPath", m_dir + "/logs"}};
}

std::vector<json> AppE2eSetup::backendRequests() const {
    std::vector<json> out;
    std::istringstream in(readFile(m_dir + "/backend-requests.jsonl"));
    // Lines that are not JSON objects, such as a partly written last line, are skipped.
    for (std::string line; std::getline(in, line);) {
        auto request = json::parse(line, nullptr, false);
        if (request.is_object()) out.push_back(std::move(request));
    }
    return out;
}

std::string AppE2eSetup::helperLog() const {
    return readFile(m_dir + "/helper.log");
}

std::vector<std::string> AppE2eSetup::writtenFiles() const {
    std::vector<std::string> files;
    // The relay's directory is walked only once the relay exists. The helper log is added
    // afterwards whether or not the file exists.
    for (const std::string& top : {m_dir + "/container", m_dir + "/state", m_relay ? m_relay->directory() : ""})
        if (!top.empty() && fs::exists(top))
            for (const auto& entry : fs::recursive_directory_iterator(top))
                if (entry.is_regular_file()) files.push_back(entry.path().string());
    files.push_back(m_dir + "/helper.log");
    return files;
}

}  // namespace hxtest
