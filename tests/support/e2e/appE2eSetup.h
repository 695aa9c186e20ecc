// The application's far side on the e2e topology: hx-relay in the relay
// namespace taking the back end's fixture user, hx-backend on loopback whose
// line list and path node point at the relay and whose split flow routes as
// the scenario does, and the real helper behind the socket-activation
// stand-in in the client namespace. What the application needs to find them
// comes as its user defaults.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/peers/childProcess.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/socketActivation.h"

namespace hxtest {

class AppE2eSetup {
public:
    struct Programs {
        std::string helper;
        std::string relay;
        std::string backend;
        std::string fixtures;  // the e2e fixtures directory
    };
    // The sign-in the back end accepts, and the node the console chooses first.
    static constexpr const char* kAccount = "13800000000";
    static constexpr const char* kPassword = "pw-App-e2e-5c1d";
    static constexpr const char* kNodeId = "1001";
    static constexpr int kRelayTcpPort = 9999;  // the port the start configuration names
    static constexpr int kRelayUdpPort = 7001;

    // `hops`: how many relay hops the line's path node lists (the first is
    // the entry); hx-relay listens for each on ports of its own and answers
    // for the whole chain.
    AppE2eSetup(const E2eTopology& topology, Programs programs, size_t hops = 1);
    ~AppE2eSetup();
    AppE2eSetup(const AppE2eSetup&) = delete;
    AppE2eSetup& operator=(const AppE2eSetup&) = delete;

    // Starts the relay, the back end and the helper's activation; false with `error`.
    bool start(std::string& error);

    // The application's settings: back end and its CA, the helper's paths, a private log container.
    nlohmann::json userDefaults() const;
    // The back end's answers as it serves them, and every request it took so far.
    const nlohmann::json& backendAnswers() const { return m_answers; }
    std::vector<nlohmann::json> backendRequests() const;
    // The divert document the split flow carries.
    nlohmann::json divert() const;
    // The relay's name for the fixture user's session on the first node (a plain sign-in; the path
    // node's hop session carries the user in its own fields).
    std::string relayUser() const;
    // Texts no log may hold: the passwords and the session credential.
    std::vector<std::string> secrets() const;
    std::string helperLog() const;
    // Every file the helper and the relay wrote.
    std::vector<std::string> writtenFiles() const;

    const std::string& directory() const { return m_dir; }
    std::string pictureDirectory() const { return m_dir + "/pictures"; }
    SocketActivation& activation() { return *m_activation; }
    RelayProcess& relay() { return *m_relay; }

private:
    void writeBackendFixture();

    const E2eTopology& m_topology;
    Programs m_programs;
    size_t m_hops;
    std::string m_dir;
    nlohmann::json m_answers;
    nlohmann::json m_user;
    std::string m_credential;
    int m_backendPort = 0;
    std::unique_ptr<RelayProcess> m_relay;
    std::unique_ptr<ChildProcess> m_backend;
    std::unique_ptr<SocketActivation> m_activation;
};

}  // namespace hxtest
