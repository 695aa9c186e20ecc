#pragma once
// The personal centre, the main screen's second tab: the signed-in account and its verification
// state, settings rows (log upload, the two legal pages, the version) and sign-out after a
// confirmation sheet.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Utils/Common/viewController.h"
#include "platform/appkit/nsClickGestureRecognizer.h"
#include "platform/appkit/nsImageView.h"
#include "platform/appkit/nsTextField.h"

namespace hxapp {

// A click recogniser that opens its web address with the desktop's opener.
class URLClickGestureRecognizer : public appkit::NSClickGestureRecognizer {
public:
    explicit URLClickGestureRecognizer(std::string url);
    const std::string url;
};

class MineViewController : public ViewController, public std::enable_shared_from_this<MineViewController> {
public:
    // User defaults: the scheme and host of the maker's web site, where the legal pages are.
    static constexpr char kWebHostKey[] = "kLMWebHostURL";
    static constexpr char kDefaultWebHost[] = "https://www.lumora.example";
    static constexpr char kLegalTermsPath[] = "/doc/legalterms";
    static constexpr char kPrivacyPath[] = "/doc/privacy";

    struct RowRightType {
        enum class Kind { text, chevron };
        Kind kind = Kind::chevron;
        std::string text;
    };
    struct SettingsRow {
        std::string title;
        RowRightType right;
        std::optional<std::string> url;
    };

    const double topBarHeight = 44;
    const double cardWidth = 343;

    appkit::NSImageView* logoImageView = nullptr;
    appkit::NSView* accountCard = nullptr;
    appkit::NSView* settingsCard = nullptr;
    appkit::NSView* logoutCard = nullptr;
    appkit::NSTextField* accountNameLabel = nullptr;
    appkit::NSImageView* authCheckIV = nullptr;
    appkit::NSTextField* authStatusLabel = nullptr;

    static std::string webHost();
    static std::vector<SettingsRow> settingsRows();

    void loadUserInfo();
    void logUploadTapped() { showLogUpload(); }
    void logoutTapped() { confirmLogout(); }

protected:
    appkit::NSView* loadView() override;
    void viewDidLoad() override;

private:
    void setupUI();
    void setupLogo();
    void setupAccountCard();
    void setupSettingsCard();
    void setupLogoutCard();
    appkit::NSView* makeCard(appkit::NSView* above, double gap);
    appkit::NSView* makeRow(appkit::NSView* card, const std::string& title, appkit::NSView* right);
    appkit::NSView* makeDivider(appkit::NSView* card);
    appkit::NSView* makeAuthStatusView();
    appkit::NSImageView* makeChevronView();
    void showLogUpload();
    void confirmLogout();
};

}  // namespace hxapp
