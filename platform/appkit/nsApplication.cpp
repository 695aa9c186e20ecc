/*
 * Runs the application's lifetime around a Qt event loop. NSApplicationMain claims the
 * single-instance socket, installs the delegate, runs the loop, and then resets the shared object
 * while QApplication still exists. Quit, Ctrl+Q and SIGTERM all lead into terminate(). It asks the
 * delegate and ends through endTermination(), either at once or after
 * replyToApplicationShouldTerminate. Windows are held weakly, and modal sessions form a stack
 * whose back entry is the one a stop request ends. A later start connects to the local server and
 * sends the reopen word, which leads to reopen() here.
 */
#include "platform/appkit/nsApplication.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QWidget>
#include <algorithm>
#include <cerrno>

#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsLog.h"
#include "platform/appkit/nsWindow.h"

namespace appkit {
namespace {

// The one word a later start sends; accept() compares each trimmed line against it exactly.
constexpr char kReopenMessage[] = "reopen";
// A hand-over says one short word; anything longer is not one of ours.
constexpr qint64 kMaxMessage = 64;

// Self-pipe for SIGTERM: the handler writes to end 1, and a socket notifier on end 0 runs
// terminate() in the main loop. Both are -1 until installQuitTriggers makes the pair; reset()
// keeps them, so a later install reuses them.
int signalPipe[2] = {-1, -1};

// Runs as a signal handler, so it only writes one byte and restores errno for the interrupted
// code. The end is non-blocking, so a full pipe drops the byte instead of stalling, and bytes
// already pending still wake the notifier.
void onTerminateSignal(int) {
    int saved = errno;
    char byte = 't';
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// Filters events for the whole application: a key press matching the platform Quit sequence or
// Ctrl+Q asks to terminate and is consumed, so no widget receives it.
class QuitShortcutFilter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->matches(QKeySequence::Quit) ||
                (key->key() == Qt::Key_Q && (key->modifiers() & Qt::ControlModifier))) {
                NSApplication::shared().terminate();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

struct NSApplication::Impl {
    // One nested runModalForWindow call. loop is null before exec starts and after it returns; a
    // stop in that gap only sets done and response. done makes every later stop a no-op.
    struct ModalSession {
        NSWindow* window = nullptr;
        QEventLoop* loop = nullptr;
        NSModalResponse response = NSModalResponseAbort;
        bool done = false;
    };

    // Weak, so a window dies with its last owner; expired entries are pruned on each addWindow,
    // and windows() skips any that expired since.
    std::vector<std::weak_ptr<NSWindow>> windows;
    std::vector<std::shared_ptr<ModalSession>> modal;
    std::unique_ptr<QLocalServer> server;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    std::unique_ptr<QuitShortcutFilter> quitFilter;

    void prune() {
        std::erase_if(windows, [](const std::weak_ptr<NSWindow>& w) { return w.expired(); });
    }
    void accept(QLocalServer* server) {
        // Each client deletes itself on disconnect. While no full line is buffered, more than
        // kMaxMessage bytes abort it. A full line is read (at most kMaxMessage bytes) and the
        // client is disconnected; only the exact reopen word acts.
        while (QLocalSocket* client = server->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client] {
                if (!client->canReadLine()) {
                    if (client->bytesAvailable() > kMaxMessage) client->abort();
                    return;
                }
                QByteArray line = client->readLine(kMaxMessage).trimmed();
                client->disconnectFromServer();
                if (line == kReopenMessage) NSApplication::shared().reopen();
            });
        }
    }
};

// Function-local static, built on first call and destroyed at process exit, after
// NSApplicationMain's QApplication is gone; reset() therefore drops the Qt objects earlier.
NSApplication& NSApplication::shared() {
    static NSApplication app;
    return app;
}

NSApplication::NSApplication() : impl_(std::make_unique<Impl>()) {}
NSApplication::~NSApplication() = default;

void NSApplication::addWindow(const std::shared_ptr<NSWindow>& window) {
    impl_->prune();
    impl_->windows.push_back(window);
}

std::vector<std::shared_ptr<NSWindow>> NSApplication::windows() const {
    std::vector<std::shared_ptr<NSWindow>> live;
    for (auto& weak : impl_->windows)
        if (auto w = weak.lock()) live.push_back(std::move(w));
    return live;
}

void NSApplication::finishLaunching() {
    if (delegate_) delegate_->applicationWillFinishLaunching();
    if (delegate_) delegate_->applicationDidFinishLaunching();
}

void NSApplication::reopen() {
    auto windows = this->windows();
    // Only whether any live window is visible is passed on; the delegate's return value is not
    // used.
    bool visible = std::any_of(windows.begin(), windows.end(), [](auto& w) { return w->isVisible(); });
    if (delegate_) delegate_->applicationShouldHandleReopen(visible);
}

void NSApplication::terminate() {
    // One question at a time: a second Quit while the first is answered changes nothing.
    if (terminated_ || asking_ || awaitingReply_) return;
    auto reply = NSApplicationTerminateReply::TerminateNow;
    if (delegate_) {
        asking_ = true;
        // Holding a copy keeps the delegate alive even if its callback replaces or clears
        // delegate_.
        auto keep = delegate_;
        reply = keep->applicationShouldTerminate();
        asking_ = false;
    }
    if (reply == NSApplicationTerminateReply::TerminateNow)
        endTermination();
    else if (reply == NSApplicationTerminateReply::TerminateLater)
        awaitingReply_ = true;
}

void NSApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
    // Ignored unless a TerminateLater is pending; false cancels and clears the wait, so the next
    // Quit asks again.
    if (!awaitingReply_) return;
    awaitingReply_ = false;
    if (shouldTerminate) endTermination();
}

void NSApplication::endTermination() {
    // Set first, so a terminate() from inside applicationWillTerminate returns at once. Dropping
    // the server stops later starts from handing over to a process that is ending.
    terminated_ = true;
    if (delegate_) delegate_->applicationWillTerminate();
    impl_->server.reset();
    // Only a running main loop may be told: Qt remembers the request and would end every later loop
    // (a modal one included) at once.
    if (running_) QCoreApplication::exit(0);
}

// The response defaults to Abort. The done check before exec covers a stop made while the window
// was being shown, when there was no loop yet to exit.
NSModalResponse NSApplication::runModalForWindow(NSWindow& window) {
    auto session = std::make_shared<Impl::ModalSession>();
    session->window = &window;
    impl_->modal.push_back(session);
    QWidget* widget = window.widget();
    widget->setWindowModality(Qt::ApplicationModal);
    window.makeKeyAndOrderFront();
    QEventLoop loop;
    session->loop = &loop;
    if (!session->done) loop.exec(QEventLoop::DialogExec);
    session->loop = nullptr;
    // Removed by identity rather than popped, so the stack stays right whichever session ends.
    std::erase(impl_->modal, session);
    widget->setWindowModality(Qt::NonModal);
    return session->response;
}

void NSApplication::stopModalWithCode(NSModalResponse code) {
    // Only the innermost session is stopped, and a second stop leaves the first code in place.
    if (impl_->modal.empty()) return;
    auto& session = impl_->modal.back();
    if (session->done) return;
    session->response = code;
    session->done = true;
    if (session->loop) session->loop->exit();
}

NSWindow* NSApplication::modalWindow() const {
    return impl_->modal.empty() ? nullptr : impl_->modal.back()->window;
}

void NSApplication::windowHidden(NSWindow* window) {
    // A modal window that goes away without stopping its session would leave the loop running
    // forever; the session ends once the current event is done, unless it is stopped by then.
    for (auto& session : impl_->modal) {
        if (session->window != window || session->done) continue;
        // Weak, so the queued block does nothing once the session has ended and been released.
        std::weak_ptr<Impl::ModalSession> weak = session;
        MainQueue::async([weak] {
            auto s = weak.lock();
            // done is checked again here: a stopModal that came between the hide and this block
            // keeps its code.
            if (!s || s->done) return;
            s->done = true;
            s->response = NSModalResponseAbort;
            if (s->loop) s->loop->exit();
        });
    }
}

std::string NSApplication::defaultInstanceSocketPath(const std::string& name) {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return (dir + "/" + QString::fromStdString(name) + ".sock").toStdString();
}

// First tries for up to a second to connect as a client. An answer means another instance owns the
// path; it is sent the reopen line and false is returned. Otherwise any stale socket is removed
// and a server only this user can reach is opened. A failed listen still returns true: this
// process runs, just without hand-over.
bool NSApplication::claimSingleInstance(const std::string& socketPath) {
    QString path = QString::fromStdString(socketPath);
    {
        QLocalSocket running;
        running.connectToServer(path);
        if (running.waitForConnected(1000)) {
            running.write(QByteArray(kReopenMessage) + "\n");
            running.waitForBytesWritten(1000);
            running.disconnectFromServer();
            return false;
        }
    }
    // Nobody answers: what is left there is a dead instance's socket.
    QLocalServer::removeServer(path);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        NSLog("cannot listen at " + socketPath + " (" + server->errorString().toStdString() +
              "): later starts will not reach this one");
        return true;
    }
    QLocalServer* raw = server.get();
    // The connection's context is the server itself, so the slot goes away when impl_->server is
    // reset.
    QObject::connect(raw, &QLocalServer::newConnection, raw, [this, raw] { impl_->accept(raw); });
    impl_->server = std::move(server);
    return true;
}

void NSApplication::installQuitTriggers() {
    // Each part is made at most once; an existing notifier means the signal path is already in
    // place.
    if (!impl_->quitFilter) {
        impl_->quitFilter = std::make_unique<QuitShortcutFilter>();
        qApp->installEventFilter(impl_->quitFilter.get());
    }
    if (impl_->signalNotifier) return;
    // The socket pair is made once per process and reused after reset. If it cannot be made, the
    // signal path is skipped and only the shortcut works.
    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    ::fcntl(signalPipe[0], F_SETFL, O_NONBLOCK);
    impl_->signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(impl_->signalNotifier.get(), &QSocketNotifier::activated, [this] {
        char bytes[16];
        // Drains every pending byte so the notifier stops firing; several SIGTERMs fold into one
        // terminate().
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        terminate();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminateSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

int NSApplication::run() {
    // Closing the last window does not quit; only termination ends the loop.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    installQuitTriggers();
    finishLaunching();
    // A delegate that terminated during launch means exec is never entered. running_ brackets
    // exec, so endTermination exits only a running loop.
    if (terminated_) return 0;
    running_ = true;
    int code = QApplication::exec();
    running_ = false;
    return code;
}

void NSApplication::reset() {
    // Marks every open modal session done and exits its loop, so each nested runModalForWindow can
    // return. running_ is left as it is.
    for (auto& session : impl_->modal) {
        session->done = true;
        if (session->loop) session->loop->exit();
    }
    delegate_.reset();
    impl_->windows.clear();
    impl_->server.reset();
    // Qt objects go while the Qt application exists; SIGTERM ends the process again.
    if (impl_->signalNotifier) ::signal(SIGTERM, SIG_DFL);
    impl_->signalNotifier.reset();
    impl_->quitFilter.reset();
    terminated_ = asking_ = awaitingReply_ = false;
}

int NSApplicationMain(int argc, char** argv, const std::string& instanceName,
                      const std::function<std::shared_ptr<NSApplicationDelegate>()>& makeDelegate) {
    // The QApplication lives in this frame, and reset() and MainQueue::reset() run before it is
    // destroyed. A second start returns 0 before any delegate is made.
    QApplication qapp(argc, argv);
    auto& app = NSApplication::shared();
    if (!app.claimSingleInstance(NSApplication::defaultInstanceSocketPath(instanceName))) return 0;
    app.setDelegate(makeDelegate());
    int code = app.run();
    // Windows and queued work go while the Qt application still exists.
    app.reset();
    MainQueue::reset();
    return code;
}

}  // namespace appkit
