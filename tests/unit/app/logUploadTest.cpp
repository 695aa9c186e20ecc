// The application's log manager against the reference back end: set-up, the two uploads and what
// a successful one removes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KRLog/Classes/krLogManager.h"
#include "app/Main/PersonalCenter/ViewControllers/logUploadViewController.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/lmMacLogManager.h"
#include "app/Utils/Common/lmProgressHUD.h"
#include "platform/appkit/eventSynthesizer.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsUserDefaults.h"
#include "platform/appkit/nsWindow.h"
#include "platform/appkit/snapshot.h"
#include "platform/deviceid/deviceId.h"
#include "tests/peers/backend/backendServer.h"
#include "tests/support/fileFaults.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/qtEnvironment.h"
#include "tests/unit/KRLog/krLogLineDecrypt.h"

namespace hxapp {
namespace {

using appkit::MainQueue;
using appkit::NSUserDefaults;
using hxtest::BackendFault;
using hxtest::BackendServer;
namespace fs = std::filesystem;

// One temporary directory for the whole process. kScratch's initialiser runs during static
// initialisation, so the environment and the device-id sources are in place before any test runs.
QTemporaryDir scratchDir;
// Puts the XDG config, cache and data homes under the scratch directory; this is why the container
// checked later lies under <scratch>/data/hxaccel.
const std::string kScratch = [] {
    std::string root = scratchDir.path().toStdString();
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    // Fixed machine-id and os-release files, so device-id lookups read these files and not the
    // host's.
    std::ofstream(root + "/machine-id") << "5a1f0c2e9b7d4e6f8a3b2c1d0e9f8a7b\n";
    hxplatform::deviceid::setSources({root + "/machine-id", root + "/dmi", root + "/os-release"});
    std::ofstream(root + "/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    return root;
}();

// The path both log kinds are posted to. Faults keyed with "#application" or "#basic" appended
// target one kind only.
constexpr char kUploadPath[] = "/api/log-processing-service/v1/client/all_log/action/upload";

using hxtest::pumpUntil;

// The plain texts of the encrypted lines in `text`; other lines (a share's headings) are skipped.
std::vector<std::string> plainLines(const std::string& text) {
    std::vector<std::string> plain;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Only lines made wholly of lower-case hex digits count as encrypted lines. Headings such
        // as "===== VPN Log =====" contain other characters and are skipped.
        if (line.empty() || line.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        plain.push_back(hxtest::decryptLine(line, KRLogManager::kLineKey, KRLogManager::kLineIV));
    }
    return plain;
}

// Whether each of `tails` ends one of `lines`, in this order.
bool endInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& tails) {
    // Greedy: each line can satisfy only the next pending tail, so the tails must appear in order,
    // though other lines may fall between them. For example, lines ending x, y, z against tails x,
    // z reach next = 2 and give true.
    std::size_t next = 0;
    for (const auto& line : lines)
        if (next < tails.size() && line.size() >= tails[next].size() &&
            line.compare(line.size() - tails[next].size(), std::string::npos, tails[next]) == 0)
            ++next;
    return next == tails.size();
}

// What the completion reported. done is what the waits poll, and it also catches a second call.
struct Result {
    bool done = false;
    bool success = false;
    std::string message;
};

class LogUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& cert = hxtest::TestCertificates::perRun().server("127.0.0.1", "backend.hx.test");
        BackendServer::Options options;
        options.certFile = cert.certFile;
        options.keyFile = cert.keyFile;
        server = std::make_unique<BackendServer>(options);
        server->addUser("cred-upload", nlohmann::json{{"uid", "10001"}, {"phone", "13800000000"}});
        auto& defaults = NSUserDefaults::standardUserDefaults();
        // Sends the log manager's uploads to this test server.
        defaults.setObject(QString::fromStdString(server->baseURL()), LMMacLogManager::kLogServiceURLKey);
        defaults.setObject(QString::fromStdString(hxtest::TestCertificates::perRun().caFile()),
                           LMHttpRequestManager::kCAFileKey);
        // Settings that once replaced the line key and IV: the logs must not follow them.
        defaults.setObject("0123456789abcdef", "kLMLogLineKey");
        defaults.setObject("fedcba9876543210", "kLMLogLineIV");
        // Makes the shared manager exist before the old logs are deleted and the user is set.
        LMMacLogManager::shared();
        // Each test starts with no normal or VPN log files.
        KRLogManager::deleteAllOldNormalLog();
        KRLogManager::deleteOldAllVpnLog();
        LMUserInfoModel user;
        user.phone = "13800000000";
        user.uid = "10001";
        user.login_credential = "cred-upload";
        // The signed-in user: phone and uid name the uploaded files, and the credential goes into
        // the login-credential header.
        LMUserManager::shared().userInfo = user;
    }
    void TearDown() override {
        // Stops the back end and signs the user out, so shared managers start the next test
        // without a user.
        server.reset();
        LMUserManager::shared().userInfo.reset();
    }

    Result upload(const std::string& normal, const std::string& vpn, const std::string& normalFile = {},
                  const std::string& vpnFile = {}) {
        Result result;
        LMMacLogManager::shared().uploadLogs(
            normal, vpn,
            [&](bool ok, const std::string& message) {
                EXPECT_FALSE(result.done) << "completion called twice";
                result = {true, ok, message};
            },
            normalFile, vpnFile);
        // If the completion never comes, pumpUntil fails the expectation and the result is
        // returned with done still false.
        EXPECT_TRUE(pumpUntil([&] { return result.done; }));
        return result;
    }

    // Writes a line of each log and reads them back as the screen does.
    void writeAndRead(std::string& normal, std::string& normalFile, std::string& vpn, std::string& vpnFile) {
        KRLogManager::addNormal(2, "app line");
        KRLogManager::addVpn("vpn line");
        // The out-parameter receives the path of the file that was read; a successful upload later
        // deletes exactly that file.
        KRLogManager::getNormalLog([&](const std::string& text) { normal = text; }, &normalFile);
        KRLogManager::getVpnLog([&](const std::string& text) { vpn = text; }, &vpnFile);
        ASSERT_FALSE(normal.empty());
        ASSERT_FALSE(vpn.empty());
    }

    std::unique_ptr<BackendServer> server;
};

TEST_F(LogUploadTest, SetUpUsesAPrivateContainerAndTheApplicationsLogType) {
    std::string container = LMMacLogManager::containerPath();
    // Follows XDG_DATA_HOME from the scratch set-up: <scratch>/data/hxaccel/<group identifier>.
    EXPECT_EQ(container, kScratch + "/data/hxaccel/" + LMMacLogManager::kGroupIdentifier);
    struct stat st {};
    ASSERT_EQ(::stat(container.c_str(), &st), 0);
    // The container must be private to its owner: mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(KRLogManager::vpnLogFolder(), container + "/hxvpnlogs");
    EXPECT_EQ(KRLogManager::config()->fileSize, 20);
    EXPECT_EQ(KRLogManager::logTypeMap().at(2), "应用层日志");
    EXPECT_FALSE(LMMacLogManager::shared().recordingLog);
}

TEST_F(LogUploadTest, LinesAreEncryptedUnderTheFixedKeyAndIV) {
    // Expected: openssl enc -aes-128-cbc -K 527423386d51217a557724336b4e6126
    // -iv 6a25344871264c783921765470325a73 over each plain line, printed as hex.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A fixed clock of 1700000000 together with TZ=UTC makes the timestamp prefix, and so the
    // ciphertext, deterministic. The clock is restored straight after the two writes.
    KRLogManager::setWallClock([] { return std::time_t{1700000000}; });
    KRLogManager::addNormal(2, "app line");  // [2023-11-14 10:13:20]-[应用层日志]:app line
    KRLogManager::addVpn("vpn line");        // [2023-11-14 10:13:20]:vpn line
    KRLogManager::setWallClock({});
    std::string normal, vpn;
    KRLogManager::getNormalLog([&](const std::string& text) { normal = text; });
    KRLogManager::getVpnLog([&](const std::string& text) { vpn = text; });
    EXPECT_EQ(normal,
              "1209c91353a7ba5379e019f41bbdb1c24a5036eec905c9e11b61aeea98c845e2"
              "a861c287790bafdcebbeafd2572c0775669a6e8d76f761b930c81c65961a2488\n");
    EXPECT_EQ(vpn, "1209c91353a7ba5379e019f41bbdb1c2edeb60a7e35a6c081a51473d3e2fc9de\n");
}

TEST_F(LogUploadTest, NothingToUploadSendsNothing) {
    // Both texts are empty, so the completion reports failure and no request reaches the server.
    auto result = upload("", "");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "暂无日志");
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(LogUploadTest, BothUploadsSucceedAndRemoveOnlyTheFilesRead) {
    std::string normal, normalFile, vpn, vpnFile;
    writeAndRead(normal, normalFile, vpn, vpnFile);
    auto result = upload(normal, vpn, normalFile, vpnFile);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "");
    // Exactly the two files that were read are deleted.
    EXPECT_FALSE(fs::exists(normalFile));
    EXPECT_FALSE(fs::exists(vpnFile));
    // Lines after the upload started go to new files.
    KRLogManager::addNormal(2, "later");
    // The later line went to a new file, so exactly one normal log file exists.
    EXPECT_EQ(KRLogManager::getLogFilePaths(false).size(), 1u);

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    // Keyed by log_type: "application" is the normal log, "basic" the VPN log.
    std::map<std::string, hxtest::BackendRequestRecord> byType;
    for (const auto& r : requests) {
        EXPECT_EQ(r.violation, "") << r.toJson().dump();
        EXPECT_EQ(r.path, kUploadPath);
        EXPECT_EQ(r.headers.at("login-credential"), "cred-upload");
        EXPECT_EQ(r.headers.at("user-agent"), LMHttpRequestManager::userAgent());
        byType[r.body.value("log_type", "")] = r;
    }
    ASSERT_EQ(byType.count("application"), 1u);
    ASSERT_EQ(byType.count("basic"), 1u);
    // phone_uid_YYYY-MM-dd hh:mm:ss_kind.log
    auto nameForm = [](const std::string& n, const std::string& kind) {
        const std::string head = "13800000000_10001_", tail = "_" + kind + ".log";
        if (n.size() != head.size() + 19 + tail.size() || n.rfind(head, 0) != 0) return false;
        std::string time = n.substr(head.size(), 19);
        for (std::size_t i = 0; i < time.size(); ++i) {
            char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
            if (expected == '0' ? !std::isdigit(static_cast<unsigned char>(time[i])) : time[i] != expected)
                return false;
        }
        return n.compare(n.size() - tail.size(), std::string::npos, tail) == 0;
    };
    for (const auto& [type, r] : byType) {
        EXPECT_EQ(r.body["encrypted"], "1");
        EXPECT_EQ(r.body["file_type"], "text/plain");
        std::string fileName = r.body["file_name"];
        EXPECT_TRUE(nameForm(fileName, type == "application" ? "normal" : "vpn")) << fileName;
        std::string content = r.body["file_content"];
        EXPECT_EQ(content, type == "application" ? normal : vpn);
        // Only the first encrypted line is decrypted and checked for its kind's marker.
        std::string hex = content.substr(0, content.find('\n'));
        std::string plain = hxtest::decryptLine(hex, KRLogManager::kLineKey, KRLogManager::kLineIV);
        EXPECT_NE(plain.find(type == "application" ? "]-[应用层日志]:app line" : "]:vpn line"),
                  std::string::npos)
            << plain;
    }
}

TEST_F(LogUploadTest, OneFailedKindFailsTheWholeInEitherOrder) {
    for (bool normalFirst : {true, false}) {
        SCOPED_TRACE(normalFirst ? "normal answered first" : "vpn answered first");
        KRLogManager::deleteAllOldNormalLog();
        KRLogManager::deleteOldAllVpnLog();
        server->clearFaults();
        server->clearRequests();
        std::string normal, normalFile, vpn, vpnFile;
        writeAndRead(normal, normalFile, vpn, vpnFile);
        // The normal upload gets a 500 and the VPN upload only a delay. The third field sets which
        // is answered first: with normalFirst the failure comes at once and the VPN answer waits
        // 300; otherwise the failure is the one that waits.
        server->setFault(std::string(kUploadPath) + "#application",
                         BackendFault{500, nlohmann::json{{"message", "down"}}, normalFirst ? 0 : 300});
        if (normalFirst) server->setFault(std::string(kUploadPath) + "#basic", BackendFault{0, nullptr, 300});
        auto result = upload(normal, vpn, normalFile, vpnFile);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, "上传失败");
        // The failed kind's file is kept for a later upload. The VPN upload succeeded, so its file
        // is gone.
        EXPECT_TRUE(fs::exists(normalFile));
        EXPECT_FALSE(fs::exists(vpnFile));
        auto requests = server->requests();
        ASSERT_EQ(requests.size(), 2u);
        // The first recorded request is the kind that was answered first in this round.
        EXPECT_EQ(requests[0].body.value("log_type", ""), normalFirst ? "application" : "basic");
    }
}

// An upload fails, and taking its lines back into the log fails too, for a while: the next upload
// still carries every line of each log, the failed upload's, those written while it was under way
// and those written after, in that order.
TEST_F(LogUploadTest, AResumeThatFailsForAWhileLosesNoLine) {
    struct Case {
        const char* name;
        // Makes the resume fail until the returned guard goes: given the files the failed upload
        // sent and the newer ones the lines written meanwhile went to.
        std::function<std::shared_ptr<void>(const std::vector<std::string>& sent,
                                            const std::vector<std::string>& newer)>
            fault;
    };
    // Sets each path's bits and returns a guard that restores the saved bits when released. Each
    // case expects PermissionBitsEnforced to report the bits as enforced.
    auto permissions = [](std::vector<std::string> paths, fs::perms perms) {
        std::vector<std::pair<std::string, fs::perms>> saved;
        for (const auto& p : paths) {
            saved.emplace_back(p, fs::status(p).permissions());
            fs::permissions(p, perms);
        }
        auto enforced = std::make_shared<hxtest::PermissionBitsEnforced>();
        EXPECT_TRUE(enforced->isEnforced());
        // A shared_ptr<void> over a dummy int carries the restore as its deleter, so every case
        // returns the same guard type. Errors while restoring are ignored.
        return std::shared_ptr<void>(new int(0), [saved, enforced](int* p) mutable {
            enforced.reset();
            std::error_code gone;
            for (const auto& [path, perms] : saved) fs::permissions(path, perms, gone);
            delete p;
        });
    };
    // The folders holding the given files, for the case that blocks new files.
    auto folders = [](const std::vector<std::string>& files) {
        std::vector<std::string> dirs;
        for (const auto& f : files) dirs.push_back(fs::path(f).parent_path().string());
        return dirs;
    };
    const Case cases[] = {
        {"the sent file cannot be written",
         [&](const auto& sent, const auto&) { return permissions(sent, fs::perms::owner_read); }},
        {"a file written since cannot be read",
         [&](const auto&, const auto& newer) { return permissions(newer, fs::perms::owner_write); }},
        {"the folder takes no new file",
         [&](const auto& sent, const auto&) {
             // Folders without the write bit, so no new file can be created in them.
             return permissions(folders(sent), fs::perms::owner_read | fs::perms::owner_exec);
         }},
        {"the disk is full",
         [](const auto&, const auto&) {
             // The guard keeps the FileSizeLimit in place until the failed completion has arrived.
             auto full = std::make_shared<hxtest::FileSizeLimit>();
             EXPECT_TRUE(full->isSet());
             return std::shared_ptr<void>(full);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KRLogManager::deleteAllOldNormalLog();
        KRLogManager::deleteOldAllVpnLog();
        server->clearFaults();
        server->clearRequests();
        KRLogManager::addNormal(2, "app before");
        KRLogManager::addVpn("vpn before");
        std::string normal, normalFile, vpn, vpnFile;
        KRLogManager::getNormalLog([&](const std::string& text) { normal = text; }, &normalFile);
        KRLogManager::getVpnLog([&](const std::string& text) { vpn = text; }, &vpnFile);
        // Late enough that the fault below is in place when the answers come.
        server->setFault(kUploadPath, BackendFault{500, nlohmann::json{{"message", "down"}}, 500, 2});
        Result failed;
        LMMacLogManager::shared().uploadLogs(
            normal, vpn,
            [&](bool ok, const std::string& message) {
                failed = {true, ok, message};
            },
            normalFile, vpnFile);
        KRLogManager::addNormal(2, "app during");
        KRLogManager::addVpn("vpn during");
        // The newest file of each kind, where the "during" lines went; each must differ from the
        // file the failing upload sent.
        std::vector<std::string> newer = {KRLogManager::getLogFilePaths(false).at(0),
                                          KRLogManager::getLogFilePaths(true).at(0)};
        ASSERT_NE(newer[0], normalFile);
        ASSERT_NE(newer[1], vpnFile);
        ASSERT_FALSE(failed.done);
        {
            // The fault lasts only for this block: its guard is released once the failed
            // completion has arrived.
            auto fault = c.fault({normalFile, vpnFile}, newer);
            ASSERT_TRUE(pumpUntil([&] { return failed.done; }));
        }
        EXPECT_FALSE(failed.success);
        KRLogManager::addNormal(2, "app after");
        KRLogManager::addVpn("vpn after");

        // The next upload, as the screen makes it.
        server->clearRequests();
        KRLogManager::getNormalLog([&](const std::string& text) { normal = text; }, &normalFile);
        KRLogManager::getVpnLog([&](const std::string& text) { vpn = text; }, &vpnFile);
        auto result = upload(normal, vpn, normalFile, vpnFile);
        EXPECT_TRUE(result.success);
        auto requests = server->requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& r : requests) {
            const bool isNormal = r.body.value("log_type", "") == "application";
            // Each kind must carry exactly three lines ending in before, during and after, in that
            // order.
            const auto lines = plainLines(r.body.value("file_content", ""));
            const std::vector<std::string> expected =
                isNormal ? std::vector<std::string>{"]-[应用层日志]:app before", "]-[应用层日志]:app during",
                                                    "]-[应用层日志]:app after"}
                         : std::vector<std::string>{"]:vpn before", "]:vpn during", "]:vpn after"};
            EXPECT_EQ(lines.size(), expected.size()) << r.body.dump();
            EXPECT_TRUE(endInOrder(lines, expected)) << r.body.dump();
        }
    }
}

TEST_F(LogUploadTest, WithoutAUidNoCredentialIsSent) {
    // With an empty uid, the file name starts phone__ and the credential header is left out.
    LMUserManager::shared().userInfo->uid = "";
    // Only VPN text is given, so one request, of type basic, is made and it succeeds.
    auto result = upload("", "0123abcd\n");
    EXPECT_TRUE(result.success);
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].violation, "");
    EXPECT_EQ(requests[0].headers.count("login-credential"), 0u);
    EXPECT_EQ(requests[0].body["log_type"], "basic");
    EXPECT_EQ(requests[0].body["file_name"].get<std::string>().rfind("13800000000__", 0), 0u);
}

// The screen, offscreen in a window of the application's size over a plain parent, as the personal
// centre shows it.
class LogUploadScreenTest : public LogUploadTest {
protected:
    // Parent controller whose 375×812 view receives the screen.
    struct Host : ViewController {
        appkit::NSView* loadView() override { return new appkit::NSView(appkit::NSMakeRect(0, 0, 375, 812)); }
    };

    void SetUp() override {
        LogUploadTest::SetUp();
        // Capture is off, so the screen opens with its switch off.
        LMMacLogManager::shared().recordingLog = false;
        window = appkit::NSWindow::create(appkit::NSMakeRect(0, 0, 375, 812), 32775);
        // Registered as the main window, so code that looks up the main window finds this one.
        appkit::MainWindowReference::set(window);
        host = std::make_shared<Host>();
        window->setContentViewController(host);
        window->makeKeyAndOrderFront();
        MainQueue::drain();
        shareDir = kScratch + "/share";
        fs::create_directories(shareDir);
        // Shares are written under <scratch>/share, which the share test checks.
        LogUploadViewController::setShareDirectoryForTesting(shareDir);
    }
    void TearDown() override {
        // Removes the screen, then dismisses the HUD and resets the queue, then drops the window.
        // The capture flag and destination chooser are reset because they are shared across tests.
        if (screen) screen->removeFromParentViewController();
        screen.reset();
        LMProgressHUD::shared().dismissView();
        MainQueue::reset();
        appkit::MainWindowReference::set(nullptr);
        window.reset();
        LMMacLogManager::shared().recordingLog = false;
        appkit::NSSharingService::setDestinationChooser({});
        LogUploadTest::TearDown();
    }

    // Adds a fresh screen under the host, fills the window with it, lays it out and drains the
    // queue, so its first state is settled before any check.
    std::shared_ptr<LogUploadViewController> open() {
        auto upload = std::make_shared<LogUploadViewController>();
        host->addChildViewController(upload);
        host->view()->addSubview(upload->view());
        upload->view()->setFrame(appkit::NSMakeRect(0, 0, 375, 812));
        root()->layoutSubtreeIfNeeded();
        MainQueue::drain();
        return upload;
    }
    appkit::NSView* root() { return window->contentView(); }
    // Clicks the view's centre, converted to root coordinates, then drains the queue so the
    // click's work has run.
    void click(appkit::NSView* view) {
        appkit::EventSynthesizer::click(root(), view->convertPointToRoot({view->bounds().size.width / 2,
                                                                          view->bounds().size.height / 2}));
        MainQueue::drain();
    }
    // True only while the HUD is in a view and shows exactly this text.
    static bool hudShows(const std::string& text) {
        auto& hud = LMProgressHUD::shared();
        return hud.superview() && hud.contentLabel()->stringValue() == text;
    }
    static std::string png(const std::string& name) {
        return std::string(HX_TEST_OUTPUT_DIR) + "/" + name + ".png";
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Asks for the share and waits for the picker (or a HUD) to show.
    std::shared_ptr<appkit::NSSharingServicePicker> share() {
        LMProgressHUD::shared().dismissView();
        click(screen->shareButton);
        // Waits for whichever outcome comes first; the result is null when a HUD showed instead of
        // a picker.
        pumpUntil([] {
            return appkit::NSSharingServicePicker::shownPicker() || hudShows("暂无日志") ||
                   hudShows("日志保存失败");
        });
        return appkit::NSSharingServicePicker::shownPicker();
    }

    std::shared_ptr<appkit::NSWindow> window;
    std::shared_ptr<Host> host;
    std::shared_ptr<LogUploadViewController> screen;
    std::string shareDir;
};

TEST_F(LogUploadScreenTest, TheCardFollowsTheCaptureSwitch) {
    screen = open();
    double top = screen->card->frame().minY();
    auto height = [&] { return screen->card->frame().size.height; };
    double off = height();
    // With capture off, the card's top is at 106 and its divider and button row are hidden.
    EXPECT_EQ(top, 106);
    EXPECT_FALSE(screen->toggle->isOn());
    EXPECT_TRUE(screen->divider->isHiddenView());
    EXPECT_TRUE(screen->buttonRow->isHiddenView());
    EXPECT_TRUE(appkit::Snapshot::writePng(root(), png("log-upload-off")));

    click(screen->toggle);
    EXPECT_TRUE(LMMacLogManager::shared().recordingLog);
    EXPECT_TRUE(screen->isCaptureEnabled);
    EXPECT_FALSE(screen->divider->isHiddenView());
    EXPECT_FALSE(screen->buttonRow->isHiddenView());
    // The open card is the closed height plus 16 + 1 + 16 + 24 = 57.
    const double on = off + 16 + 1 + 16 + 24;
    MainQueue::advance(0.1);
    // Partway through the animation, the height lies strictly between closed and open; after 0.3
    // in all it has reached open.
    EXPECT_GT(height(), off);
    EXPECT_LT(height(), on);
    MainQueue::advance(0.2);
    EXPECT_DOUBLE_EQ(height(), on);
    // Knob frame: x = 40 - 20 - 2 = 18, y = 2, 20×20.
    EXPECT_EQ(screen->toggle->knobLayer()->frame(), appkit::NSMakeRect(40 - 20 - 2, 2, 20, 20));
    EXPECT_TRUE(appkit::Snapshot::writePng(root(), png("log-upload-on")));

    // A new visit reads the switch again and shows the open card at once.
    screen->removeFromParentViewController();
    screen->view()->removeFromSuperview();
    screen = open();
    EXPECT_TRUE(screen->toggle->isOn());
    EXPECT_FALSE(screen->buttonRow->isHiddenView());
    EXPECT_DOUBLE_EQ(height(), on);

    click(screen->toggle);
    EXPECT_FALSE(LMMacLogManager::shared().recordingLog);
    // 0.3 is enough for the closing animation to reach the closed height.
    MainQueue::advance(0.3);
    EXPECT_DOUBLE_EQ(height(), off);
    EXPECT_TRUE(screen->buttonRow->isHiddenView());
}

TEST_F(LogUploadScreenTest, SharingWritesOnePrivateFileThatGoesWithThePicker) {
    LMMacLogManager::shared().recordingLog = true;
    screen = open();
    KRLogManager::addNormal(2, "app line");
    KRLogManager::addVpn("vpn line");
    std::string normal, vpn;
    KRLogManager::getNormalLog([&](const std::string& t) { normal = t; });
    KRLogManager::getVpnLog([&](const std::string& t) { vpn = t; });

    auto picker = share();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(screen->pendingShareFileURL);
    std::string file = *screen->pendingShareFileURL;
    // The file is written in the share directory set in SetUp.
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(shareDir));
    std::string name = fs::path(file).filename().string();
    EXPECT_EQ(name.rfind("13800000000_10001_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 8), "_all.log");
    // VPN section first, then a blank line, then the normal section; each holds the text as
    // getVpnLog and getNormalLog returned it.
    EXPECT_EQ(readFile(file), "===== VPN Log =====\n" + vpn + "\n\n===== Normal Log =====\n" + normal);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Owner-only file: 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(hudShows("获取日志中..."));
    ASSERT_EQ(picker->items(), std::vector<std::string>{file});
    picker->dismiss();
    // Dismissing the picker deletes the file and clears the pending URL.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(screen->pendingShareFileURL);

    // Saving a copy keeps the copy and still removes the shared file.
    std::string copy = kScratch + "/copy.log";
    // The chooser answers with copy.log as the destination, so choosing service 0 saves the copy
    // there.
    appkit::NSSharingService::setDestinationChooser([&](const std::string&) { return copy; });
    picker = share();
    ASSERT_TRUE(picker);
    file = *screen->pendingShareFileURL;
    std::string text = readFile(file);
    picker->chooseService(0);
    EXPECT_EQ(readFile(copy), text);
    EXPECT_FALSE(fs::exists(file));

    // Only the normal log: its section alone.
    KRLogManager::deleteOldAllVpnLog();
    picker = share();
    ASSERT_TRUE(picker);
    // With no VPN log, the file holds only the normal heading and text, without the VPN section.
    EXPECT_EQ(readFile(*screen->pendingShareFileURL), "===== Normal Log =====\n" + normal);
    picker->dismiss();

    // Nothing to share, and a directory that cannot hold the file.
    KRLogManager::deleteAllOldNormalLog();
    EXPECT_FALSE(share());
    EXPECT_TRUE(hudShows("暂无日志"));
    KRLogManager::addNormal(2, "again");
    // A regular file given as the share directory makes writing the share fail.
    std::ofstream(kScratch + "/not-a-dir") << "x";
    LogUploadViewController::setShareDirectoryForTesting(kScratch + "/not-a-dir");
    EXPECT_FALSE(share());
    EXPECT_TRUE(hudShows("日志保存失败"));
    EXPECT_FALSE(screen->pendingShareFileURL);
}

// What an upload that failed tried to send goes with the next upload, and with a share.
TEST_F(LogUploadScreenTest, WhatAFailedUploadTriedToSendGoesWithTheNextUploadOrShare) {
    LMMacLogManager::shared().recordingLog = true;
    screen = open();
    for (bool thenShare : {false, true}) {
        SCOPED_TRACE(thenShare ? "then a share" : "then an upload");
        KRLogManager::deleteAllOldNormalLog();
        KRLogManager::deleteOldAllVpnLog();
        server->clearRequests();
        KRLogManager::addNormal(2, "app before");
        KRLogManager::addVpn("vpn before");
        // Both kinds answer 500 with no delay, so the upload fails at once.
        server->setFault(kUploadPath, BackendFault{500, nlohmann::json{{"message", "down"}}, 0, 2});
        LMProgressHUD::shared().dismissView();
        click(screen->uploadButton);
        ASSERT_TRUE(pumpUntil([] { return hudShows("上传失败"); }));
        KRLogManager::addNormal(2, "app after");
        KRLogManager::addVpn("vpn after");

        // Tails of the lines written before and after the failed upload; the next upload or share
        // must carry both, in order.
        const std::vector<std::string> normal = {"]-[应用层日志]:app before", "]-[应用层日志]:app after"};
        const std::vector<std::string> vpn = {"]:vpn before", "]:vpn after"};
        if (thenShare) {
            auto picker = share();
            ASSERT_TRUE(picker);
            std::string text = readFile(*screen->pendingShareFileURL);
            auto split = text.find("===== Normal Log =====\n");
            ASSERT_NE(split, std::string::npos) << text;
            // Split at the normal heading: the VPN lines come before it.
            EXPECT_TRUE(endInOrder(plainLines(text.substr(0, split)), vpn)) << text;
            EXPECT_TRUE(endInOrder(plainLines(text.substr(split)), normal)) << text;
            picker->dismiss();
            // The share round ends here; the next iteration clears the logs first.
            continue;
        }
        server->clearRequests();
        LMProgressHUD::shared().dismissView();
        click(screen->uploadButton);
        ASSERT_TRUE(pumpUntil([] { return hudShows("上传成功"); }));
        auto requests = server->requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& r : requests) {
            auto lines = plainLines(r.body.value("file_content", ""));
            EXPECT_TRUE(endInOrder(lines, r.body.value("log_type", "") == "application" ? normal : vpn))
                << r.body.dump();
        }
        // Sent: nothing of it is left for the next one.
        KRLogManager::addNormal(2, "app later");
        std::string left;
        KRLogManager::getNormalLog([&](const std::string& t) { left = t; });
        // Only the new line remains, so the successful upload removed the lines it carried.
        EXPECT_EQ(plainLines(left).size(), 1u);
    }
}

// A sign-out while the save dialog runs replaces the window's content, and the screen with it; the
// service then finishes without the screen.
TEST_F(LogUploadScreenTest, AScreenGoneWhileTheDestinationIsChosenIsNotCalled) {
    LMMacLogManager::shared().recordingLog = true;
    screen = open();
    KRLogManager::addNormal(2, "app line");
    auto picker = share();
    ASSERT_TRUE(picker);
    std::string file = *screen->pendingShareFileURL;
    // Watched weakly, to confirm the screen is really destroyed during the save.
    std::weak_ptr<LogUploadViewController> gone = screen;
    // The chooser tears the screen down from inside the save dialog, as replacing the window's
    // content would.
    appkit::NSSharingService::setDestinationChooser([&](const std::string&) -> std::optional<std::string> {
        screen->view()->removeFromSuperview();
        screen->removeFromParentViewController();
        screen.reset();
        return kScratch + "/copy-after-sign-out.log";
    });
    picker->chooseService(0);
    EXPECT_TRUE(gone.expired());
    EXPECT_FALSE(fs::exists(file)) << "the share file goes with its screen";
    EXPECT_FALSE(appkit::NSSharingServicePicker::shownPicker());
}

TEST_F(LogUploadScreenTest, AnUploadFinishedAfterTheScreenClosedShowsInTheWindow) {
    LMMacLogManager::shared().recordingLog = true;
    screen = open();
    KRLogManager::addNormal(2, "app line");
    // The answer comes late enough for the screen to be gone by then.
    server->setFault(std::string(kUploadPath) + "#application", BackendFault{0, nullptr, 3000});
    click(screen->uploadButton);
    // Waits up to 2000 for the upload HUD, which must sit on the screen's own view.
    ASSERT_TRUE(pumpUntil([] { return hudShows("上传中..."); }, 2000));
    EXPECT_EQ(LMProgressHUD::shared().superview(), screen->view());

    // The HUD takes the clicks meanwhile; the screen can still go (its parent closing it).
    screen->view()->removeFromSuperview();
    screen->removeFromParentViewController();
    std::weak_ptr<LogUploadViewController> gone = screen;
    screen.reset();
    EXPECT_TRUE(gone.expired());
    ASSERT_TRUE(pumpUntil([] { return hudShows("上传成功"); }));
    // With the screen gone, the result shows on the window's content view instead.
    EXPECT_EQ(LMProgressHUD::shared().superview(), root());
    ASSERT_EQ(server->requests().size(), 1u);
    // Only the normal log had content, so there is one request, of type application.
    EXPECT_EQ(server->requests()[0].body.value("log_type", ""), "application");
}

}  // namespace
}  // namespace hxapp
