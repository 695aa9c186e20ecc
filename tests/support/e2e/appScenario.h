// The application driven as a person would: signs in on the sign-in screen,
// clicks the console's switch, follows the status card until it shows
// "已连接" (or falls back to "未连接"), clicks the switch again and follows
// the card to "未连接". Every card state is kept with a picture of the
// window. It runs on the main thread on the real clock, in a test program or
// inside the application itself (test builds only, see
// scenarioDelegateFromEnvironment).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTimer;

namespace appkit {
class NSApplicationDelegate;
}

namespace hxtest {

struct CardState {
    std::string status;  // the card's status text
    bool spinner = false;
    bool switchOpen = false;
    bool switchEnabled = false;
    bool cover = false;
    std::string toast;  // the toast or HUD text shown with it
    std::string png;    // the picture of the window
    double seconds = 0;  // since the first click on the switch
};

class AppScenario {
public:
    struct Options {
        std::string account;
        std::string password;
        std::string pictureDirectory;
        double stepLimitSeconds = 90;
    };

    explicit AppScenario(Options options);
    ~AppScenario();
    AppScenario(const AppScenario&) = delete;
    AppScenario& operator=(const AppScenario&) = delete;

    // Starts once the application has finished launching; `done` runs once, with the outcome.
    void start(std::function<void(bool ok)> done);
    // Called once when the card shows "已连接"; the stop click waits until `proceed` runs.
    std::function<void(std::function<void()> proceed)> whileConnected;
    // One line per step, for a person to read.
    std::function<void(const std::string&)> onLine;

    bool finished() const { return finished_; }
    const std::string& failure() const { return failure_; }
    const std::vector<CardState>& states() const { return states_; }
    static std::string describe(const CardState& state);

private:
    enum class Phase { signIn, main, ready, connecting, connected, stopping, done };
    void tick();
    void enter(Phase phase);
    bool recordIfChanged();
    CardState current() const;
    void fail(const std::string& why);
    void finish(bool ok);
    void say(const std::string& text) const;

    Options options_;
    std::function<void(bool)> done_;
    std::unique_ptr<QTimer> timer_;
    Phase phase_ = Phase::signIn;
    double phaseStart_ = 0;
    double clickedAt_ = 0;
    bool typed_ = false;
    bool finished_ = false;
    bool proceeded_ = false;
    std::string failure_;
    std::string attributedToast_;
    std::vector<CardState> states_;
};

// The application settings as user defaults, written before the application reads them.
void applyUserDefaults(const nlohmann::json& defaults);

// In test builds the application runs this scenario when HX_APP_SCENARIO names a JSON document
// {"defaults": {...}, "account": ..., "password": ..., "pictures": DIR}: it prints one line per card
// state and ends with status 0 when the card reached "已连接" and went back to "未连接". Null
// when the variable is not set.
std::shared_ptr<appkit::NSApplicationDelegate> scenarioDelegateFromEnvironment();

}  // namespace hxtest
