#pragma once
// The application's one owner of the acceleration session: gets the helper installed and connected,
// hands it the start dictionaries, asks it to stop, listens to its doorbells, fetches its messages,
// runs the acceleration status machine with its duration timer, tells the delegates what changed and
// writes the milestones into the VPN log. Main thread only: every reaction hops to the main queue.
//
// Each start names its run, and only the statuses of the run this application started last are
// followed: the helper's channel outlives its runs, the helper and the application, so it may hold an
// earlier run's status, and a run that a new attempt replaces may still report.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace appkit {
class NSTimer;
class NSUserDefaults;
}  // namespace appkit
namespace helper {
class MessageChannelListener;
}

namespace hxapp {

class PrivilegedHelperManager;

enum class EAcceleratorStatus { off = 0, on = 1, connecting = 2, disconnecting = 3 };

class AcceleratorProcessManagerDelegate {
public:
    virtual ~AcceleratorProcessManagerDelegate() = default;
    virtual void accStatusChanged(EAcceleratorStatus status, std::optional<std::int64_t> code) = 0;
    virtual void accAuthorizationCancelled() {}
    virtual void accDurationChanged(const std::string& text) { (void)text; }
};

class AcceleratorProcessManager {
public:
    static constexpr char kGameAccStartTime[] = "kGameAccStartTime";
    static constexpr char kDataUploadisNetWork[] = "kDataUploadisNetWork";

    static AcceleratorProcessManager& shared();
    // An empty channel directory: the helper manager's, looked up (with the defaults) on the first
    // connect, when the doorbells start to matter.
    AcceleratorProcessManager(PrivilegedHelperManager& helper, std::string channelDirectory,
                              appkit::NSUserDefaults& defaults);
    ~AcceleratorProcessManager();
    AcceleratorProcessManager(const AcceleratorProcessManager&) = delete;
    AcceleratorProcessManager& operator=(const AcceleratorProcessManager&) = delete;

    std::function<void()> connectSuccessBlock;
    std::int64_t accingGameId = 0;
    // Written by the status machine (and by tests that put the shell in a state).
    EAcceleratorStatus status = EAcceleratorStatus::off;
    bool isStartContecting = false;
    bool isStopAcc = false;
    bool isAccSuccess = false;
    bool isUserStop = false;
    double accTimeInterval = 0;
    std::optional<nlohmann::json> consoleShareData;
    std::optional<nlohmann::json> consoleStatusData;

    // Held weakly; added once.
    void addDelegate(const std::shared_ptr<AcceleratorProcessManagerDelegate>& delegate);

    // A new attempt begins (the console's click; a connect begins one too): the run started last is
    // no longer followed, and when the engine may still carry it behind an off (the channel was lost
    // while the run went on) it is stopped first. Nothing while the status is on.
    void beginAttempt();
    // The sign-out's stop of a run the status does not show on but the engine may still carry; a run
    // whose stop this application sent already is followed to its end instead.
    void stopRunLeftRunning();

    void connect(std::function<void()> success);
    void startAcceleration(nlohmann::json config, nlohmann::json cn2);
    void stopAcceleration(bool isUserStop);
    void stopAccelerationForLogout();
    // Runs `done` on the main queue once the helper answered the disconnect request of the last stop;
    // with no request outstanding it runs at once.
    void onDisconnectReply(std::function<void()> done);

    // The status machine's entries.
    void handleStatusMessage(const std::optional<nlohmann::json>& payload);
    void handleStatusChange(EAcceleratorStatus newStatus, const std::string& eventName,
                            std::optional<std::int64_t> code);
    void handleConsoleEvent(const std::optional<nlohmann::json>& payload);
    static void appendHelperLog(const std::optional<nlohmann::json>& payload);
    static EAcceleratorStatus statusFromHelper(std::int64_t status);
    // Hours (as many digits as needed), minutes and seconds.
    static std::string formatDuration(double elapsedSeconds);
    void accDurationTimerDown();

    // Seconds since 1970; tests replace it.
    std::function<double()> wallClock;

    // Every stop asked for, in order: the user flag of each stopAcceleration, and the logout stops.
    std::vector<bool> recordedStops;
    int recordedLogoutStops = 0;

private:
    void listenChannelMessages();
    void startListening();
    void fetch(const std::string& identifier, std::function<void(const nlohmann::json&)> handler);
    void handleHelperStatus(const nlohmann::json& payload);
    void dropLastRun();
    void startAccTimer();
    void stopAccTimer();
    void resetAccFlags();
    void notifyDelegates(const std::function<void(AcceleratorProcessManagerDelegate&)>& call);
    void sendDisconnect();

    PrivilegedHelperManager& helper_;
    appkit::NSUserDefaults& defaults_;
    std::vector<std::weak_ptr<AcceleratorProcessManagerDelegate>> delegates_;
    std::string channelDirectory_;
    std::unique_ptr<helper::MessageChannelListener> channel_;
    std::shared_ptr<appkit::NSTimer> accTimer_;
    // From a connect until the delegates heard on or off, or the authorization was cancelled.
    bool attemptUnderWay_ = false;
    std::string runId_;
    // The engine may still carry the run of runId_: its start went out and neither its "IDLE" nor the
    // helper's loss ended it.
    bool runMayRun_ = false;
    // The helper answered the start of runId_: what the channel holds from then on is that run's or
    // came after it.
    bool startAnswered_ = false;
    // A status of runId_ was read since its start.
    bool runStatusRead_ = false;
    int disconnectsPending_ = 0;
    std::vector<std::function<void()>> disconnectWaiters_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace hxapp
