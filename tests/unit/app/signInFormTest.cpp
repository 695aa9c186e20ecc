// The sign-in forms' checks, parameters and answer reading, and the personal centre's account
// summary, as tables.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <optional>
#include <string>
#include <vector>

#include "app/Main/Login/ViewControllers/loginForm.h"
#include "app/Main/Login/ViewControllers/loginInputView.h"
#include "app/Main/PersonalCenter/ViewControllers/mineAccountSummary.h"

namespace hxapp {
namespace {

// One row: the two inputs given to a check and the toast it must return, where an empty optional
// means the form passes.
struct Case {
    std::string first;
    std::string second;
    std::optional<std::string> toast;
};

// Order shown by the rows: an empty field of either kind wins over every other rule. Otherwise the
// account must be 7 to 11 ASCII digits, with no sign, space, newline, letter or full-width digit.
// The password is not checked at all.
TEST(SignInFormTest, AccountFormChecksEmptinessThenSevenToElevenAsciiDigits) {
    const std::optional<std::string> ok;
    const std::string wrong = LoginForm::kAccountText;
    const std::string empty = LoginForm::kEmptyText;
    const std::vector<Case> cases = {
        {"1234567", "p", ok},
        {"13800000000", "any password at all", ok},  // the password is not checked here
        {"123456", "p", wrong},
        {"123456789012", "p", wrong},
        {"+8613800000", "p", wrong},
        {" 1234567", "p", wrong},
        {"1234567 ", "p", wrong},
        {"1234567\n", "p", wrong},
        {"12345a7", "p", wrong},
        {"１２３４５６７", "p", wrong},  // full-width digits
        {"", "p", empty},
        {"1234567", "", empty},
        {"abc", "", empty},  // emptiness comes first
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginForm::checkAccount(c.first, c.second), c.toast) << c.first << " / " << c.second;
}

// User name: 8 to 24 characters from ASCII letters, digits and underscore, with no rule on the
// first character. Password: 6 to 32 characters from the same set, and underscores alone are
// accepted. The user name is checked first, so a row where both are wrong gets only the user
// name's toast.
TEST(SignInFormTest, EnterpriseFormChecksUserNameBeforePassword) {
    const std::optional<std::string> ok;
    const std::string name = LoginForm::kUserNameText;
    const std::string password = LoginForm::kPasswordText;
    // n24 is 23 x's and a 9, exactly 24 characters, so appending one more character makes the
    // 25-character refused case.
    const std::string n8 = "Abcdef_1", n24 = std::string(23, 'x') + "9", p6 = "a_B9cd",
                      p32 = std::string(32, '_');
    const std::vector<Case> cases = {
        {n8, p6, ok},
        {n24, p32, ok},
        {"9starts_with_digit", p6, ok},  // no lower-case-first rule
        {"Abcdef1", p6, name},
        {n24 + "x", p6, name},
        {"abcd-efgh", p6, name},
        {"abcd.efgh", p6, name},
        {"abcd efgh", p6, name},
        {"abcd测试efgh", p6, name},
        {"abcdefgh\n", p6, name},
        {n8, "a_B9c", password},
        {n8, p32 + "_", password},
        {n8, "abc def", password},
        {n8, "abc-def", password},
        {"bad name", "bad", name},  // both wrong: the user name's toast only
        {"", p6, LoginForm::kEmptyText},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginForm::checkEnterprise(c.first, c.second), c.toast) << c.first << " / " << c.second;
    // The quotes around the underscore are plain ASCII double quotes.
    EXPECT_NE(std::string(LoginForm::kUserNameText).find("及\"_\"）"), std::string::npos);
    EXPECT_NE(std::string(LoginForm::kPasswordText).find("及\"_\"）"), std::string::npos);
}

// Both parameter sets have exactly four keys, and a QJsonObject keeps its keys sorted, so the
// expected compact strings list them alphabetically. The password goes out as typed, leading and
// trailing spaces included.
TEST(SignInFormTest, ParametersAreExactlyTheFourEntriesWithTheTextAsTyped) {
    auto account = LoginForm::accountParameters("1380000000", " pass word ");
    EXPECT_EQ(QJsonDocument(account).toJson(QJsonDocument::Compact).toStdString(),
              R"({"client_type":60,"password":" pass word ","phone":"1380000000","product_line":"lumora"})");
    auto enterprise = LoginForm::enterpriseParameters("sub_user_01", "p_w");
    EXPECT_EQ(QJsonDocument(enterprise).toJson(QJsonDocument::Compact).toStdString(),
              R"({"client_type":60,"password":"p_w","product_line":"lumora","user_name":"sub_user_01"})");
}

// Builds a response. A given json becomes the result object and a given message becomes an error
// with code 7; a null json leaves the result default.
HXIOSHttpResponse answer(bool success, const char* json, std::optional<std::string> message = std::nullopt) {
    HXIOSHttpResponse r;
    r.success = success;
    if (json) r.result = QJsonDocument::fromJson(json).object();
    if (message) r.error = HXIOSHttpError{7, *message};
    return r;
}

// A token is read only from a successful answer whose data object holds a string token, and an
// empty string still counts. A number, null, a missing token, non-object data or no body all yield
// none.
TEST(SignInFormTest, OnlyAStringTokenCountsAndFailuresShowTheirMessage) {
    struct TokenCase {
        const char* json;
        std::optional<std::string> token;
    };
    const std::vector<TokenCase> cases = {
        {R"({"data":{"token":"t-1"}})", "t-1"},
        {R"({"data":{"token":""}})", ""},  // a string: the user request refuses it later
        {R"({"data":{"token":42}})", std::nullopt},
        {R"({"data":{"token":null}})", std::nullopt},
        {R"({"data":{}})", std::nullopt},
        {R"({"data":"token"})", std::nullopt},
        {R"({})", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginForm::token(answer(true, c.json)), c.token) << (c.json ? c.json : "none");
    // A failed answer yields no token even when its body carries one.
    EXPECT_EQ(LoginForm::token(answer(false, R"({"data":{"token":"t"}})")), std::nullopt);

    // The failure text is the error's message when there is one, and the generic failed text
    // otherwise.
    EXPECT_EQ(LoginForm::failureText(answer(false, nullptr, "账号或密码错误")), "账号或密码错误");
    EXPECT_EQ(LoginForm::failureText(answer(false, nullptr)), LoginForm::kFailedText);
}

// Keeps ASCII characters from space to tilde, in their original order. Tabs, newlines, carriage
// returns, DEL and every non-ASCII character are dropped, so a string of only non-ASCII characters
// becomes empty.
TEST(SignInFormTest, PasswordSanitiserKeepsPrintableAsciiInOrder) {
    EXPECT_EQ(LoginInputView::printableASCIIOnly("密码 Ab1 中文 ~x"), " Ab1  ~x");
    // The literal is split so that e is not absorbed into the \x7f hex escape, which would
    // otherwise read as one longer escape.
    EXPECT_EQ(LoginInputView::printableASCIIOnly("a\tb\nc\rd\x7f"
                                                 "e"),
              "abcde");
    EXPECT_EQ(LoginInputView::printableASCIIOnly("é€😀"), "");
    EXPECT_EQ(LoginInputView::printableASCIIOnly(""), "");
}

// Builds a user model with uid, agent uid, phone and real-name state set and everything else
// default.
LMUserInfoModel user(const std::string& uid, long long agent, const std::string& phone, long long state) {
    LMUserInfoModel m;
    m.uid = uid;
    m.agent_uid = agent;
    m.phone = phone;
    m.realNameState = state;
    return m;
}

// As the rows show, no user or an empty uid gives an empty name and unverified. Otherwise a
// positive agent uid is the name, and else the phone, so both 0 and -4 fall back to it. State 2 is
// verified, 1 in progress, 3 failed, and 0 or another value such as 5 unverified.
TEST(SignInFormTest, PersonalCentreShowsTheAccountNameAndVerificationState) {
    struct SummaryCase {
        std::optional<LMUserInfoModel> user;
        std::string name;
        std::string status;
        bool verified;
    };
    const std::vector<SummaryCase> cases = {
        {std::nullopt, "", "未认证", false},
        {user("", 37, "138", 2), "", "未认证", false},
        {user("1", 0, "13800000000", 0), "13800000000", "未认证", false},
        {user("1", 37, "13800000000", 2), "37", "已认证", true},
        {user("1", 1, "138", 1), "1", "认证中", false},
        {user("1", -4, "138", 3), "138", "认证失败", false},
        {user("1", 0, "138", 5), "138", "未认证", false},
    };
    for (const auto& c : cases) {
        auto summary = MineAccountSummary::of(c.user);
        EXPECT_EQ(summary.accountName, c.name);
        EXPECT_EQ(summary.status, c.status);
        EXPECT_EQ(summary.verified(), c.verified);
    }
    // The version is prefixed with v; with no version, v is followed by a dash.
    EXPECT_EQ(MineAccountSummary::versionText("1.0.3"), "v1.0.3");
    EXPECT_EQ(MineAccountSummary::versionText(std::nullopt), "v—");
}

}  // namespace
}  // namespace hxapp
