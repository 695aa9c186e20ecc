// hx-e2e-demo: the acceleration scenario for a person to watch. It builds the
// end-to-end topology, starts the reference relay and the helper, drives the
// helper over its socket as the application does, runs real programs in the
// client namespace and prints one line per step; exit status 1 when a step
// failed.
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/support/command.h"
#include "tests/support/e2e/appE2eSetup.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/relayProcess.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

// The relay's sign-in arguments and the account fixture's PASSWORD placeholder both take this
// value, so the CHAP sign-in can only succeed while the two agree.
constexpr const char* kPassword = "pw-Demo-41b9";
// Count of failed steps; only line() raises it, and run() turns any nonzero count into exit status
// 1, including failures from the application stage.
int g_failed = 0;

// Prints the step name padded to 13 columns and then the text, marked "FAILED: " when ok is false;
// flushing at once keeps each line visible while long steps or child programs run.
void line(const std::string& step, const std::string& text, bool ok = true) {
    std::printf("%-13s %s%s\n", step.c_str(), ok ? "" : "FAILED: ", text.c_str());
    std::fflush(stdout);
    if (!ok) ++g_failed;
}

// Strips only trailing newlines and spaces; leading blanks, tabs and carriage returns stay.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Holds the topology and the relay and helper processes for one scenario run; run() uses them in
// order and then hands the topology to the application stage.
class Demo {
public:
    // Building the topology sets up the namespaces at once, which is why main checks for root
    // before constructing a Demo.
    Demo() : m_topology(std::make_unique<hxtest::E2eTopology>()) {}

    hxtest::CommandResult inClient(std::vector<std::string> argv) const {
        return m_topology->inClient(std::move(argv));
    }

    // The addresses the server saw sending `protocol` to tunnelServer:port
    // since `before`, and whether that was the relay alone.
    std::pair<std::string, bool> serverSaw(const hxtest::ServerPackets& before, int protocol,
                                           int port) const {
        // `before` is a snapshot taken just before a step, so only that step's packets count; for
        // example sources {relay} give ("relay address", true), {client, relay} give ("client and
        // relay", false), and an empty set gives ("nothing", false).
        const auto sources =
            m_topology->serverPackets().since(before).sourcesOf(Addr::tunnelServer, protocol, port);
        std::string text;
        for (const auto& source : sources) text += (text.empty() ? "" : " and ") + source;
        return {text.empty() ? "nothing" : text, sources == std::set<std::string>{Addr::relay}};
    }

    // New statuses since the last call, one line each.
    void printStatuses() {
        // statuses() returns everything posted so far; m_printed remembers how far earlier calls
        // got, so each status is printed exactly once across calls.
        const auto all = m_helper->statuses();
        for (; m_printed < all.size(); ++m_printed) {
            const auto& s = all[m_printed];
            const int status = s.value("status", -1);
            // The event name wins over this table when present:
            // {"status":3,"eventName":"CONNECTING"} prints "CONNECTING (status 3)", {"status":4}
            // prints "stopped by the user (status 4)", and a payload without status prints "status
            // (status -1)".
            const char* meaning = status == 1   ? "connected"
                                  : status == 2 ? "stopped"
                                  : status == 3 ? "connecting"
                                  : status == 4 ? "stopped by the user"
                                                : "status";
            std::string text =
                s.value("eventName", std::string(meaning)) + " (status " + std::to_string(status) + ")";
            if (s.contains("code")) text += " code " + s["code"].dump();
            line("status", text);
        }
    }

    // The step passes only if curl succeeds and the server recorded `expected` as the client of
    // `path`; this checks which route the request took, not just that it arrived. --fail turns
    // HTTP errors into a nonzero exit and -m 10 caps the wait at ten seconds.
    void curlStep(const std::string& step, const std::string& url, const std::string& path,
                  const std::string& expected, const std::string& who) {
        auto r = inClient({"curl", "-sS", "--fail", "-m", "10", url + path});
        const std::string seen = m_topology->httpClientOf(path);
        line(step,
             url + path + " -> \"" + trim(r.output) + "\", the server saw " +
                 (seen.empty() ? "nothing" : seen) + " (" + who + ")",
             r.exitCode == 0 && seen == expected);
    }

    // Runs a two-second iperf3 test with JSON output plus the extra arguments; an empty result
    // means failure, which callers show as "failed".
    std::string iperf(const std::vector<std::string>& extra) const {
        std::vector<std::string> argv = {"iperf3", "-c", Addr::tunnelServer, "-t", "2", "-J"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = inClient(argv);
        // Parsing without exceptions yields a discarded value on bad output, so the is_object
        // check rejects it instead of throwing out of run().
        auto report = json::parse(r.output, nullptr, false);
        if (r.exitCode != 0 || !report.is_object() || !report.contains("end")) return {};
        const auto& end = report["end"];
        // TCP reports carry sum_received, the receiver's rate; UDP reports only have "sum", which
        // also holds lost_percent.
        const json& sum = end.contains("sum_received") ? end["sum_received"] : end["sum"];
        char text[96];
        // Converts bits per second to megabits, e.g. 94123456.0 becomes "94.1 Mbit/s"; a missing
        // rate prints 0.0.
        std::snprintf(text, sizeof text, "%.1f Mbit/s", sum.value("bits_per_second", 0.0) / 1e6);
        std::string out = text;
        if (sum.contains("lost_percent")) {
            std::snprintf(text, sizeof text, ", %.1f%% lost", sum.value("lost_percent", 0.0));
            out += text;
        }
        return out;
    }

    int run() {
        // Snapshot of the client's addresses, routes and resolv.conf before anything starts; the
        // "restored" step compares against it after the stop.
        const std::string before = m_topology->clientState();
        line("topology", std::string("client ") + Addr::client + " -- router -- relay " + Addr::relay +
                             "; router -- server " + Addr::server + " and " + Addr::tunnelServer +
                             " (HTTP, dnsmasq, iperf3, UDP echo, a banner service on :" +
                             std::to_string(Addr::bannerPort) + ")");
        // The user string and kPassword have to match what the account fixture signs in with, or
        // the helper never reaches CONNECTED.
        m_relay = std::make_unique<hxtest::RelayProcess>(
            HX_RELAY_PATH, m_topology->relay().name(),
            hxtest::E2eTopology::relayArguments("alice&3&7&SN-0001", kPassword));
        line("relay",
             std::string("hx-relay on ") + Addr::relay +
                 ":9443 and the standard control ports (TCP), :7001 (UDP), CHAP sign-in");

        m_helper = std::make_unique<hxtest::HelperProcess>(HX_HELPER_PATH, m_topology->client().name(),
                                                           m_topology->directory() + "/helper",
                                                           m_topology->clientResolvConf());
        std::string error;
        // Without a running helper no later step can work, so the scenario ends here with status
        // 1.
        if (!m_helper->start(error)) {
            line("helper", error, false);
            return 1;
        }
        // getVersion: only shows that calls over the socket work; a failure is recorded but the
        // scenario goes on.
        auto version = m_helper->call("getVersion:", json::array(), error);
        line("helper", "started in the client namespace, getVersion: " + (version ? version->dump() : error),
             bool(version));
        // PASSWORD is filled in from kPassword so the helper's sign-in matches the relay's
        // account.
        const json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                             {{"PASSWORD", kPassword}, {"LOG_LEVEL", "INFO"}});
        const json cn2 = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json");
        line("start",
             "startConfig:cn2:reply: (10.99.0.0/24 and www.e2e.test to \"tunnel\", the rest \"local\")",
             m_helper->startConfig(acc, cn2, error));
        // Waits up to 60 s for either event; IDLE means the run ended without connecting. The
        // statuses are printed before the check so they show in both cases.
        const std::string reached = m_helper->waitForEvent({"CONNECTED", "IDLE"}, 60s);
        printStatuses();
        if (reached != "CONNECTED") {
            line("connect", "no CONNECTED", false);
            return 1;
        }

        // Tunnelled traffic reaches the server from the relay's address, while the local route
        // keeps the client's own address, so the two curl steps check both sides of the split.
        curlStep("curl tunnel", std::string("http://") + Addr::tunnelServer, "/tunnel.txt", Addr::relay,
                 "the relay");
        curlStep("curl local", std::string("http://") + Addr::server, "/local.txt", Addr::client,
                 "the client itself");
        // +short prints only the answer. The step needs both the right address and dnsmasq seeing
        // the query come from the relay.
        auto dig = inClient({"dig", "+time=5", "+tries=2", "+short", Addr::tunnelName});
        const std::string asker = m_topology->dnsClientOf(Addr::tunnelName);
        line("dig",
             std::string(Addr::tunnelName) + " -> " + trim(dig.output) + ", dnsmasq was asked by " + asker +
                 " (through the tunnel)",
             dig.exitCode == 0 && trim(dig.output) == Addr::tunnelServer && asker == Addr::relay);
        // Each packet step takes a fresh snapshot, so serverSaw counts only that step's traffic.
        auto sent = m_topology->serverPackets();
        auto ping = inClient({"ping", "-c", "3", "-i", "0.2", "-W", "5", Addr::tunnelServer});
        std::string summary = "no answer";
        const auto received = ping.output.find(" received");
        // If "rtt " is missing, the inner find returns npos and the outer find from npos also
        // returns npos, so the summary stays "no answer".
        const auto rtt = ping.output.find("= ", ping.output.find("rtt "));
        if (received != std::string::npos && rtt != std::string::npos) {
            // The received count sits between the previous ", " and " received": in "3 packets
            // transmitted, 3 received" this yields "3".
            const auto from = ping.output.rfind(", ", received);
            summary = ping.output.substr(from + 2, received - from - 2) +
                      "/3 answered, rtt min/avg/max/mdev " + trim(ping.output.substr(rtt + 2));
        }
        // Protocol 1 is ICMP, which has no port, hence 0.
        const auto [pinged, pingTunnelled] = serverSaw(sent, 1, 0);
        line("ping", std::string(Addr::tunnelServer) + ": " + summary + ", the server saw " + pinged,
             ping.exitCode == 0 && pingTunnelled);

        // TCP on ports other than the web's, and UDP that is not text: the
        // server names the address each came from.
        sent = m_topology->serverPackets();
        // The banner service sends first, so connecting and reading is enough; an empty banner
        // means nothing arrived.
        const std::string banner = m_topology->banner(Addr::tunnelServer);
        // Protocol 6 is TCP, checked on the banner port only.
        const auto [bannerSaw, bannerTunnelled] = serverSaw(sent, 6, Addr::bannerPort);
        line("banner",
             std::string(Addr::tunnelServer) + ":" + std::to_string(Addr::bannerPort) +
                 " (the server speaks first) -> \"" + banner + "\", the server saw " + bannerSaw +
                 " (through the tunnel)",
             !banner.empty() && bannerTunnelled);
        sent = m_topology->serverPackets();
        // The step needs the tool to exit 0, report "lost=0" for all 20 datagrams, and show that
        // the server saw only the relay.
        auto echo = m_topology->udpEcho(Addr::tunnelServer, 20);
        // Protocol 17 is UDP.
        const auto [echoSaw, echoTunnelled] = serverSaw(sent, 17, Addr::udpEchoPort);
        line("udp echo",
             "20 binary datagrams of 64 bytes to " + std::string(Addr::tunnelServer) + ":" +
                 std::to_string(Addr::udpEchoPort) + ": " + trim(echo.output) + ", the server saw " +
                 echoSaw + " (through the tunnel)",
             echo.exitCode == 0 && echo.output.find("lost=0") != std::string::npos && echoTunnelled);
        sent = m_topology->serverPackets();
        // Upload and reverse (-R) download share one snapshot, so the TCP check covers both
        // directions.
        const std::string up = iperf({}), down = iperf({"-R"});
        const auto [tcpSaw, tcpTunnelled] = serverSaw(sent, 6, Addr::iperfPort);
        sent = m_topology->serverPackets();
        // UDP at 10 Mbit/s in 1200-byte datagrams, taken under its own snapshot so its sources
        // stay apart from the TCP ones.
        const std::string udp = iperf({"-u", "-b", "10M", "-l", "1200"});
        const auto [udpSaw, udpTunnelled] = serverSaw(sent, 17, Addr::iperfPort);
        line("iperf3",
             "TCP up " + (up.empty() ? "failed" : up) + ", TCP down " + (down.empty() ? "failed" : down) +
                 " on :" + std::to_string(Addr::iperfPort) + ", the server saw " + tcpSaw + "; UDP " +
                 (udp.empty() ? "failed" : udp) + ", the server saw " + udpSaw +
                 " (2 s each, through the tunnel)",
             !up.empty() && !down.empty() && !udp.empty() && tcpTunnelled && udpTunnelled);

        // Only statuses posted after this count can satisfy the wait below, so an IDLE from before
        // the stop cannot end it early.
        const size_t seen = m_helper->statuses().size();
        line("stop", "disconnect:", m_helper->disconnect(error));
        const bool idle = m_helper->waitForEvent({"IDLE"}, hxtest::HelperProcess::kStopLimit, seen) == "IDLE";
        printStatuses();
        if (!idle) line("stop", "no IDLE", false);
        // The whole state text must match the snapshot from before the start; any leftover route,
        // address or resolver line fails the step.
        const bool restored = m_topology->clientState() == before;
        line("restored",
             restored ? "addresses, routes and resolv.conf restored"
                      : "the client namespace differs from before the start",
             restored);
        // The first helper and relay are ended before the application stage, which starts its own
        // helper and relay through AppE2eSetup.
        m_helper->closeAndWait();
        m_relay.reset();
        appStage();
        // Failures from appStage also count here, because line() records them in the same counter.
        return g_failed == 0 ? 0 : 1;
    }

    // The application itself under Xvfb: it signs in against hx-backend, clicks its switch, and the
    // real helper (started by its socket in the client namespace) takes the engine to the relay. Then
    // the user starts the application again against the same helper, whose channel still holds the
    // first run's last status: its first click must connect all the same.
    void appStage() {
        hxtest::AppE2eSetup setup(*m_topology,
                                  {HX_HELPER_PATH, HX_RELAY_PATH, HX_BACKEND_PATH, HX_E2E_FIXTURES});
        std::string error;
        // Returning line(...) is allowed because both functions return void; the stage stops when
        // setup fails.
        if (!setup.start(error)) return line("app", error, false);
        line("app", "hx-backend on 127.0.0.1 (lines and path node at the relay), hx-relay on " +
                        std::string(Addr::relay) +
                        ":9999, the helper behind its socket in the client namespace");
        const std::string home = setup.directory() + "/home";
        // The XDG runtime directory is expected to be readable only by its owner, hence owner_all
        // on the directory.
        std::filesystem::create_directories(home + "/runtime");
        std::filesystem::permissions(home + "/runtime", std::filesystem::perms::owner_all);
        // Writes the scripted user's document (defaults, account, password and a pictures
        // directory) and returns its path for HX_APP_SCENARIO.
        const auto scenario = [&](const std::string& name, const std::string& pictures) {
            std::filesystem::create_directories(pictures);
            const std::string document = setup.directory() + "/" + name;
            std::ofstream(document) << json{{"defaults", setup.userDefaults()},
                                            {"account", hxtest::AppE2eSetup::kAccount},
                                            {"password", hxtest::AppE2eSetup::kPassword},
                                            {"pictures", pictures}}
                                           .dump();
            return document;
        };
        // Both runs share `home`, so the second run starts with the first run's settings and data;
        // its pictures go to a separate subdirectory.
        runApp("app", scenario("scenario.json", HX_DEMO_PICTURES), home);
        const auto shownAgain = runApp(
            "app again", scenario("scenario-again.json", std::string(HX_DEMO_PICTURES) + "/second-run"), home);
        // Only the second run's card texts are compared with this sequence: off, connecting, on,
        // disconnecting, off again.
        const std::vector<std::string> onAndOff{"未连接", "连接中···", "已连接", "断开中···", "未连接"};
        if (shownAgain != onAndOff)
            line("app again", "the second run's card did not go on and off as the first run's", false);

        const std::string helperLog = setup.helperLog();
        // Counts every "configJson:" in the helper log, searching on from one past each hit; two
        // runs should give exactly 2.
        size_t starts = 0;
        for (auto at = helperLog.find("configJson:"); at != std::string::npos;
             at = helperLog.find("configJson:", at + 1))
            ++starts;
        for (const auto& status : helperStatuses(helperLog)) line("helper", status);
        line("helper", std::to_string(starts) + " start configurations received, one per application run",
             starts == 2);
        int tries = 0, quality = 0;
        for (const auto& r : setup.backendRequests()) {
            const std::string path = r.value("path", "");
            if (path == "/api/accelerate-bff/v1/client/submit_try_acct") {
                ++tries;
                // A missing is_success gives null, which does not equal 1, so that report fails.
                const json success = r["body"].value("is_success", json());
                line("back end", "attempt report, is_success " + success.dump(), success == 1);
            } else if (path == "/api/accelerate-bff/v1/client/acct_quality") {
                ++quality;
                line("back end", "quality report, close_way " + r["body"].value("close_way", json()).dump());
            }
        }
        // Individual quality reports never fail a step; only the totals are checked, one attempt
        // and one quality report per run.
        if (tries != 2 || quality != 2)
            line("back end",
                 std::to_string(tries) + " attempt and " + std::to_string(quality) +
                     " quality reports for two runs",
                 false);
    }

    // One run of the application program under Xvfb with the scripted user of `document`; prints
    // its own lines under `step` and answers the card texts it showed, in order.
    std::vector<std::string> runApp(const std::string& step, const std::string& document,
                                    const std::string& home) {
        // -a lets xvfb-run pick a free display. 2>&1 merges stderr into the pipe, so Qt and
        // sanitizer output is captured and can be printed when the run fails.
        const std::string command = "xvfb-run -a -s '-screen 0 1024x900x24' env HX_APP_SCENARIO='" +
                                    document + "' XDG_CONFIG_HOME='" + home + "/config' XDG_DATA_HOME='" +
                                    home + "/data' XDG_RUNTIME_DIR='" + home +
                                    "/runtime' '" HX_APP_PATH "' 2>&1";
        std::vector<std::string> shown;
        FILE* app = ::popen(command.c_str(), "r");
        if (!app) {
            line(step, "cannot run xvfb-run", false);
            return shown;
        }
        // Card lines look like app: card: "text"; if the closing quote is missing, find returns
        // npos and substr takes the rest of the line.
        static const std::string cardLine = "app: card: \"";
        std::string output;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, app)) {
            std::string text = trim(buffer);
            // A card line also starts with "app: ", so it is both recorded in `shown` and printed
            // below.
            if (text.rfind(cardLine, 0) == 0)
                shown.push_back(text.substr(cardLine.size(), text.find('"', cardLine.size()) - cardLine.size()));
            // The scripted run's own lines; the rest (Qt's and the sanitizers') only when it fails.
            if (text.rfind("app: ", 0) == 0)
                line(step, text.substr(5), text.find("FAILED") == std::string::npos);
            else
                output += text + "\n";
        }
        // pclose returns a wait status. The other output buffered so far is printed only when that
        // status is nonzero, and the step passes only on 0.
        const int status = ::pclose(app);
        if (status != 0) std::printf("%s", output.c_str());
        line(step, "hxaccel_app ended with status " + std::to_string(WEXITSTATUS(status)), status == 0);
        return shown;
    }

    // The statuses the helper posted, as its log has them.
    static std::vector<std::string> helperStatuses(const std::string& log) {
        // Each log line holding this marker yields "posted " plus the payload that follows the
        // marker.
        static const std::string marker = "post kAccStatusChangeMessageNotification ";
        std::vector<std::string> out;
        std::istringstream in(log);
        for (std::string text; std::getline(in, text);) {
            auto at = text.find(marker);
            if (at != std::string::npos) out.push_back("posted " + text.substr(at + marker.size()));
        }
        return out;
    }

private:
    // Members are destroyed in reverse order, so the helper and relay end before the topology they
    // run in.
    std::unique_ptr<hxtest::E2eTopology> m_topology;
    std::unique_ptr<hxtest::RelayProcess> m_relay;
    std::unique_ptr<hxtest::HelperProcess> m_helper;
    // Index of the next status printStatuses() has not printed yet.
    size_t m_printed = 0;
};

}  // namespace

int main() {
    // Exit status 2 keeps "not root" apart from a failed step (1).
    if (::geteuid() != 0) {
        std::fprintf(stderr, "hx-e2e-demo: run as root (it creates network namespaces)\n");
        return 2;
    }
    // Exceptions thrown while building the topology or running the steps end the program with
    // status 1 and the message on stderr.
    try {
        Demo demo;
        const int status = demo.run();
        std::printf("%s\n", status == 0 ? "every step passed" : "some steps failed");
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hx-e2e-demo: %s\n", e.what());
        return 1;
    }
}
