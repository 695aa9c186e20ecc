/*
 * Drives the application through a scripted sign-in, connect and disconnect on a 20 ms QTimer.
 * start arms the timer, and each tick looks at which screen is up and at the console's status
 * card, acts for the current phase and moves on through signIn, main, ready, connecting,
 * connected, stopping and done. Entering a phase resets the clock that the step limit is measured
 * from. recordIfChanged keeps a CardState with a window picture whenever the status text differs
 * from the last one kept. applyUserDefaults and ScenarioDelegate let the application run the same
 * scenario from a JSON document, writing its settings before launch and exiting with the outcome.
 */
#include "tests/support/e2e/appScenario.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/Main/Home/ViewControllers/consoleViewController.h"
#include "app/Main/Login/ViewControllers/loginInputView.h"
#include "app/Main/Login/ViewControllers/loginViewController.h"
#include "app/Main/Splash/mainViewController.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Utils/Common/lmAccSwitchView.h"
#include "app/Utils/Common/lmCustomLabel.h"
#include "app/Utils/Common/lmProgressHUD.h"
#include "app/Utils/Common/lmToastView.h"
#include "app/appDelegate.h"
#include "platform/appkit/clock.h"
#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsSecureTextField.h"
#include "platform/appkit/nsTextField.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/appkit/snapshot.h"

namespace hxtest {

using namespace appkit;
using hxapp::AppDelegate;

namespace {

// The status texts compared with the card's status label: kConnected moves connecting on, and kOff
// is a failure while connecting but the success that ends stopping.
constexpr const char* kOff = "未连接";
constexpr const char* kConnected = "已连接";
// The interval between ticks; QTimer takes whole milliseconds, so it is passed as int 20.
constexpr double kTickMs = 20;
// How long the success HUD of the sign-in may stay over the console before it is put away.
constexpr double kHudPatienceSeconds = 5;

// Null when no window exists or when the main window's content view controller is not a Screen, so
// each phase can ask whether its screen is the one up.
template <class Screen>
std::shared_ptr<Screen> shown() {
    auto windows = NSApplication::shared().windows();
    if (windows.empty()) return nullptr;
    return std::dynamic_pointer_cast<Screen>(AppDelegate::getMainWindow()->contentViewController());
}

// Clicks and pictures are made against this view.
NSView* root() {
    return AppDelegate::getMainWindow()->contentView();
}

// Clicks at the view's centre, converted to root coordinates so the event is hit-tested from the
// top as a real click would be: bounds of 100 by 40 give the point (50, 20).
void click(NSView* view) {
    NSRect b = view->bounds();
    EventSynthesizer::click(root(), view->convertPointToRoot({b.size.width / 2, b.size.height / 2}));
}

// Writes into whichever field is on screen: the secure field for a password input whose text is
// hidden, otherwise the plain field; the text goes in at the line editor's cursor.
void type(hxapp::LoginInputView* input, const std::string& text) {
    NSTextField* field = input->isPassword && !input->isPasswordVisible
                             ? static_cast<NSTextField*>(input->secureTextField)
                             : input->plainTextField;
    field->lineEditor()->insert(QString::fromStdString(text));
}

// The toast is asked first, so its text wins when a toast and the HUD both show; empty when
// neither is in a superview.
std::string shownText() {
    auto& toast = hxapp::LMToastView::shared();
    if (toast.superview() && toast.contentLabel) return toast.contentLabel->stringValue();
    auto& hud = hxapp::LMProgressHUD::shared();
    if (hud.superview() && hud.contentLabel()) return hud.contentLabel()->stringValue();
    return {};
}

// The toast's text, shown or not: it stays in the label until the next toast.
std::string toastLabelText() {
    auto& toast = hxapp::LMToastView::shared();
    return toast.contentLabel ? toast.contentLabel->stringValue() : std::string();
}

// Short names for picture files; any status not listed becomes "other".
std::string slug(const std::string& status) {
    if (status == kOff) return "off";
    if (status == "连接中···") return "connecting";
    if (status == kConnected) return "connected";
    if (status == "断开中···") return "disconnecting";
    return "other";
}

}  // namespace

AppScenario::AppScenario(Options options) : options_(std::move(options)) {}

AppScenario::~AppScenario() = default;

void AppScenario::start(std::function<void(bool)> done) {
    // done_ is stored before the timer runs so that finish can call it from any tick.
    done_ = std::move(done);
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(int(kTickMs));
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { tick(); });
    // Entered before the timer starts, so phaseStart_ is set before the first tick reads it.
    enter(Phase::signIn);
    timer_->start();
}

void AppScenario::say(const std::string& text) const {
    if (onLine) onLine(text);
}

// phaseStart_ is what tick's step limit measures from, so each phase gets its own
// stepLimitSeconds.
void AppScenario::enter(Phase phase) {
    phase_ = phase;
    phaseStart_ = Clock::now();
}

// failure_ is set before finish, so a done callback can already read failure().
void AppScenario::fail(const std::string& why) {
    failure_ = why;
    say("FAILED: " + why);
    finish(false);
}

void AppScenario::finish(bool ok) {
    // The guard keeps done_ to one call even if fail and finish both arrive; stopping the timer
    // ends the ticks.
    if (finished_) return;
    finished_ = true;
    enter(Phase::done);
    timer_->stop();
    if (done_) done_(ok);
}

CardState AppScenario::current() const {
    CardState s;
    auto main = shown<hxapp::MainViewController>();
    // With no console shown the state stays default, with an empty status.
    if (!main || !main->consoleVC) return s;
    auto& console = *main->consoleVC;
    s.status = console.statusValueLabel->stringValue();
    s.spinner = !console.statusSpinnerView->isHiddenView();
    s.switchOpen = console.toggleSwitch->isOpen();
    s.switchEnabled = console.toggleSwitch->isEnabled();
    s.cover = console.coverView && !console.coverView->isHiddenView();
    // On a busy machine a 2 s toast can come and go between two looks: one the label holds that no
    // earlier state was given counts too.
    s.toast = shownText();
    // attributedToast_ is the label text at the last kept state, so a different text belongs to a
    // toast that showed and went since then.
    if (s.toast.empty() && toastLabelText() != attributedToast_) s.toast = toastLabelText();
    // Zero until the switch is first clicked.
    s.seconds = clickedAt_ > 0 ? Clock::now() - clickedAt_ : 0;
    return s;
}

bool AppScenario::recordIfChanged() {
    CardState s = current();
    // Only a change of status text keeps a state; a spinner, switch or toast change alone does
    // not. The first call always keeps one.
    if (!states_.empty() && states_.back().status == s.status) return false;
    // Layout first, so the picture shows the state just read.
    root()->layoutSubtreeIfNeeded();
    // States are numbered from 1: a third kept state with the connected status is saved as
    // card-3-connected.png.
    s.png = options_.pictureDirectory + "/card-" + std::to_string(states_.size() + 1) + "-" + slug(s.status) +
            ".png";
    // A failed picture keeps the state without a file name, and describe then leaves out the
    // arrow.
    if (!Snapshot::writePng(root(), s.png)) s.png.clear();
    // The toast now kept with this state is attributed, so current does not report it again with
    // the next one.
    attributedToast_ = toastLabelText();
    states_.push_back(s);
    say("card: " + describe(s));
    return true;
}

std::string AppScenario::describe(const CardState& s) {
    char at[32];
    // One decimal: 1.23 s prints as "1.2 s", giving for example "\"x\" at 1.2 s, spinner, switch
    // on" when the switch is enabled and nothing covers the list.
    std::snprintf(at, sizeof at, "%.1f s", s.seconds);
    std::string text = "\"" + s.status + "\" at " + at + (s.spinner ? ", spinner" : "") + ", switch " +
                       (s.switchOpen ? "on" : "off") + (s.switchEnabled ? "" : " (disabled)") +
                       (s.cover ? ", list covered" : "");
    if (!s.toast.empty()) text += ", shows \"" + s.toast + "\"";
    if (!s.png.empty()) text += " -> " + s.png;
    return text;
}

void AppScenario::tick() {
    const double inPhase = Clock::now() - phaseStart_;
    // Phases that break fall through to the step-limit check below; phases that return skip it for
    // that tick.
    switch (phase_) {
        case Phase::signIn: {
            // Reaching the console without typing means a session the application already held.
            if (shown<hxapp::MainViewController>()) {
                say(typed_ ? "signed in: the console shows" : "signed in already: the console shows");
                return enter(Phase::main);
            }
            auto login = shown<hxapp::LoginViewController>();
            if (!login) break;
            // typed_ keeps the typing and the click to a single time; later ticks only wait for
            // the console.
            if (!typed_) {
                // Laid out first so the button has the bounds click takes its centre from.
                login->view()->layoutSubtreeIfNeeded();
                type(login->accountInputView, options_.account);
                type(login->passwordInputView, options_.password);
                typed_ = true;
                click(login->loginButton);
                say("sign-in: " + options_.account + " and the password typed, sign-in clicked");
            }
            break;
        }
        case Phase::main: {
            auto main = shown<hxapp::MainViewController>();
            // Waits until the console has chosen a line.
            if (!main || !main->consoleVC || !main->consoleVC->controller->chooseLineModel) break;
            // While a toast or HUD shows, waits up to kHudPatienceSeconds from entering the phase;
            // after that both are put away regardless.
            if (!shownText().empty() && inPhase < kHudPatienceSeconds) break;
            hxapp::LMProgressHUD::hide();
            hxapp::LMToastView::shared().dismiss();
            // The dismissed text is attributed, so the first card state does not report the
            // sign-in toast.
            attributedToast_ = toastLabelText();
            say("console: line \"" + main->consoleVC->controller->chooseLineModel->name + "\" chosen");
            recordIfChanged();
            enter(Phase::ready);
            break;
        }
        case Phase::ready: {
            auto main = shown<hxapp::MainViewController>();
            // Set just before the click: the seconds of every later state count from here.
            clickedAt_ = Clock::now();
            click(main->consoleVC->toggleSwitch);
            say("switch clicked");
            // Keeps the state at once if the click has already changed the status.
            recordIfChanged();
            enter(Phase::connecting);
            break;
        }
        case Phase::connecting:
            // Only a newly kept status is judged; statuses other than the two below keep waiting
            // within the step limit.
            if (recordIfChanged()) {
                if (states_.back().status == kConnected) {
                    enter(Phase::connected);
                    // The connected phase polls proceeded_; whileConnected may hold the run as
                    // long as it likes, otherwise it goes on after 1.0 s.
                    auto proceed = [this] { proceeded_ = true; };
                    if (whileConnected)
                        whileConnected(proceed);
                    else
                        MainQueue::after(1.0, proceed);
                    return;
                }
                if (states_.back().status == kOff)
                    return fail("the card went back to \"未连接\"" +
                                (states_.back().toast.empty() ? "" : ": " + states_.back().toast));
            }
            break;
        case Phase::connected:
            if (recordIfChanged()) return fail("the card left \"已连接\" by itself");
            if (!proceeded_) return;  // the caller's time: no step limit
            click(shown<hxapp::MainViewController>()->consoleVC->toggleSwitch);
            say("switch clicked again");
            recordIfChanged();
            enter(Phase::stopping);
            break;
        case Phase::stopping:
            // Only a kept change to kOff ends the run successfully; anything else waits until the
            // step limit.
            if (recordIfChanged() && states_.back().status == kOff) return finish(true);
            break;
        case Phase::done:
            return;
    }
    // The limit counts from entering the phase and prints whole seconds: 90.4 s shows as "no
    // progress in 90 s".
    if (inPhase > options_.stepLimitSeconds) fail("no progress in " + std::to_string(int(inPhase)) + " s");
}

// Each top-level key becomes one user default; after writing, the store is synchronized and
// LMHttpRequestManager reloads so it uses the new values.
void applyUserDefaults(const nlohmann::json& defaults) {
    auto& store = NSUserDefaults::standardUserDefaults();
    for (const auto& [key, value] : defaults.items()) {
        // Through a one-element array: QJsonValue has no parser of its own.
        auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(nlohmann::json::array({value}).dump()));
        store.setObject(doc.array().at(0), key);
    }
    store.synchronize();
    hxapp::LMHttpRequestManager::shared().reloadSettings();
}

namespace {

// Applies the document's defaults before the base class launches, and starts the scenario after it
// has.
class ScenarioDelegate : public AppDelegate {
public:
    explicit ScenarioDelegate(nlohmann::json document) : document_(std::move(document)) {}

    void applicationWillFinishLaunching() override {
        // Before the base class's launch, which is what reads the settings; without "defaults" an
        // empty object writes nothing.
        applyUserDefaults(document_.value("defaults", nlohmann::json::object()));
        AppDelegate::applicationWillFinishLaunching();
    }

    void applicationDidFinishLaunching() override {
        AppDelegate::applicationDidFinishLaunching();
        AppScenario::Options options;
        // Missing keys give an empty account and password and the current directory for pictures.
        options.account = document_.value("account", "");
        options.password = document_.value("password", "");
        options.pictureDirectory = document_.value("pictures", ".");
        scenario_ = std::make_unique<AppScenario>(options);
        scenario_->onLine = [](const std::string& line) {
            std::printf("app: %s\n", line.c_str());
            // Flushed per line so a reader of stdout sees each step as it happens.
            std::fflush(stdout);
        };
        scenario_->start([](bool ok) {
            // The quality report goes 1.0 s after the stop and the helper connection is reset 1.0 s
            // after "IDLE": both are part of the run.
            MainQueue::after(2.5, [ok] { QCoreApplication::exit(ok ? 0 : 1); });
        });
    }

private:
    nlohmann::json document_;
    std::unique_ptr<AppScenario> scenario_;
};

}  // namespace

std::shared_ptr<NSApplicationDelegate> scenarioDelegateFromEnvironment() {
    const char* path = std::getenv("HX_APP_SCENARIO");
    // Null when the variable is unset or empty.
    if (!path || !*path) return nullptr;
    std::ifstream in(path);
    // Parsing without exceptions yields a discarded value for bad or unreadable input, which fails
    // is_object below and exits with status 2.
    auto document = nlohmann::json::parse(in, nullptr, false);
    if (!document.is_object()) {
        std::fprintf(stderr, "hxaccel_app: HX_APP_SCENARIO is not a JSON document: %s\n", path);
        std::exit(2);
    }
    return std::make_shared<ScenarioDelegate>(std::move(document));
}

}  // namespace hxtest
