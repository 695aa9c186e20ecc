#pragma once
// What the two sign-in screens check, send and read, apart from their views: the form checks in
// their order with the toast each failure shows, the request parameters, and the credential in the
// answer.

#include <QJsonObject>
#include <optional>
#include <string>

#include "app/KRNetwork/hxHttpRequestManager.h"

namespace hxapp {

class LoginForm {
public:
    static constexpr char kAccountLoginPath[] = "/api/user-center/v1/login";
    static constexpr char kEnterpriseLoginPath[] = "/api/user-center/v1/agent/admin/sub_account/login";
    static constexpr char kProductLine[] = "lumora";
    static constexpr int kClientType = 60;

    static constexpr char kEmptyText[] = "请输入账号和密码";
    static constexpr char kAccountText[] = "请输入正确的账号";
    static constexpr char kUserNameText[] =
        "请输入正确的子账号用户名（8~24位字符，小写字母开头，支持大小写字母、数字及\"_\"）";
    static constexpr char kPasswordText[] = "请输入正确的密码（6~32位字符，支持大小写字母、数字及\"_\"）";
    static constexpr char kLoadingText[] = "登录中";
    static constexpr char kFailedText[] = "登录失败";
    static constexpr char kSucceededText[] = "登录成功";

    // Nothing when the form may be sent; else the toast of the first failed check. The password of
    // the account form is not checked.
    static std::optional<std::string> checkAccount(const std::string& phone, const std::string& password);
    static std::optional<std::string> checkEnterprise(const std::string& userName,
                                                      const std::string& password);
    // Whether the whole text matches the pattern (never a part of it, not even before a final line
    // break).
    static bool matchesWhole(const std::string& text, const char* pattern);

    // Sent as typed: no trimming, no hashing.
    static QJsonObject accountParameters(const std::string& phone, const std::string& password);
    static QJsonObject enterpriseParameters(const std::string& userName, const std::string& password);

    // The string at "data" → "token" of a successful answer; nothing when it is missing or no string.
    static std::optional<std::string> token(const HXIOSHttpResponse& response);
    // What a failed answer shows: the error's message, or the general failure without an error.
    static std::string failureText(const HXIOSHttpResponse& response);
};

}  // namespace hxapp
